// The client's one thread: tasks posted from any thread, timers, and the wait on the link's
// socket. Every library call, callback and handler call of the client runs here.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "core/session/xmpp_link.h"
#include "core/storage/sql.h"
#include "core/util/log.h"

namespace ombrel {
namespace {

// While a host name is being resolved its completion is checked this often.
constexpr int kResolvePollMilliseconds = 20;

}  // namespace

// ---------------------------------------------------------------------------------------
// Loop

XmppClient::Core::Core() { wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

XmppClient::Core::~Core() {
  if (thread_.joinable()) thread_.detach();  // only when the thread itself released us
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void XmppClient::Core::Start(const std::shared_ptr<Core>& self) {
  std::lock_guard<std::mutex> lock(loop_mutex_);
  self_ = self;
  thread_ = std::thread([self] { self->Run(); });
}

bool XmppClient::Core::stopped() const {
  std::lock_guard<std::mutex> lock(loop_mutex_);
  return stop_;
}

void XmppClient::Core::Stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(loop_mutex_);
    stop_ = true;
    thread = std::move(thread_);
  }
  Wake();
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // the loop ends after the callback that got here returns
  } else {
    thread.join();
  }
}

bool XmppClient::Core::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(loop_mutex_);
    if (stop_) return false;
    tasks_.push_back(std::move(fn));
  }
  Wake();
  return true;
}

void XmppClient::Core::Wake() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  ssize_t ignored = ::write(wake_fd_, &one, sizeof(one));
  (void)ignored;
}

void XmppClient::Core::AddTimer(unsigned seconds, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(loop_mutex_);
    if (stop_) return;
    timers_.emplace(Clock::now() + std::chrono::seconds(seconds), std::move(fn));
  }
  Wake();
}

void XmppClient::Core::Run() {
  std::vector<std::function<void()>> work;
  for (;;) {
    int timeout_ms = -1;
    {
      std::lock_guard<std::mutex> lock(loop_mutex_);
      if (stop_) break;
      const Clock::time_point now = Clock::now();
      while (!timers_.empty() && timers_.begin()->first <= now) {
        work.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
      }
      while (!tasks_.empty()) {
        work.push_back(std::move(tasks_.front()));
        tasks_.pop_front();
      }
      if (!timers_.empty()) {
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - now);
        timeout_ms = static_cast<int>(std::min<int64_t>(wait.count(), 60000));
      }
    }
    if (!work.empty()) {
      for (auto& fn : work) {
        try {
          fn();
        } catch (const sql::Exception& e) {
          log_error("XMPP client: cache error %s", e.message().c_str());
        } catch (const std::exception& e) {
          log_error("XMPP client: a callback failed: %s", e.what());
        }
      }
      work.clear();
      continue;  // collect what the work posted before waiting
    }
    if (phase_ == Phase::kResolving) {
      timeout_ms = timeout_ms < 0 ? kResolvePollMilliseconds
                                  : std::min(timeout_ms, kResolvePollMilliseconds);
    }
    pollfd fds[2];
    nfds_t count = 0;
    fds[count++] = {wake_fd_, POLLIN, 0};
    int link_fd = -1;
    short link_events = 0;
    if (phase_ == Phase::kTcpConnecting) {
      link_fd = tcp_fd_;
      link_events = POLLOUT;
    } else if (session_ && (phase_ == Phase::kNegotiating || phase_ == Phase::kConnected)) {
      link_fd = session_->socket_fd();
      link_events = POLLIN;
    }
    if (link_fd >= 0) fds[count++] = {link_fd, link_events, 0};
    int ready = ::poll(fds, count, timeout_ms);
    if (ready < 0 && errno != EINTR)
      log_error("XMPP client: poll failed: %s", std::strerror(errno));
    if (ready <= 0) {
      if (phase_ == Phase::kResolving) OnResolved();
      continue;
    }
    if (fds[0].revents) {
      uint64_t value;
      ssize_t ignored = ::read(wake_fd_, &value, sizeof(value));
      (void)ignored;
    }
    if (count > 1 && fds[1].revents) {
      if (phase_ == Phase::kTcpConnecting) {
        FinishTcpConnect();
      } else if (session_) {
        session_->recv(0);
      }
    }
    if (phase_ == Phase::kResolving) OnResolved();
  }
  Teardown();
}

void XmppClient::Core::Teardown() {
  DropSession();
  std::deque<std::function<void()>> tasks;
  std::multimap<Clock::time_point, std::function<void()>> timers;
  {
    std::lock_guard<std::mutex> lock(loop_mutex_);
    tasks.swap(tasks_);
    timers.swap(timers_);
  }
  // Connection callbacks still waiting are dropped: their owners may be gone with the
  // session. A send is never left without an outcome: it failed.
  connect_waiters_.clear();
  disconnect_waiters_.clear();
  status_waiters_.clear();
  for (SendCallback& callback : outbox_.DropWaiting()) {
    try {
      callback(false, nullptr);
    } catch (const std::exception& e) {
      log_error("XMPP client: a callback failed: %s", e.what());
    }
  }
}

}  // namespace ombrel
