#include "tests/support/fault_proxy.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombreltest {
namespace {

using Clock = std::chrono::steady_clock;

// Reading stops while this much waits to be forwarded in one direction.
constexpr size_t kQueueLimit = 1 << 20;
constexpr size_t kReadSize = 64 * 1024;
// A bound on how long Drop waits for the proxy's thread.
constexpr auto kDropLimit = std::chrono::seconds(10);

struct Chunk {
  Clock::time_point due;
  std::string data;
  size_t sent = 0;
};

// One direction of a connection: bytes read from `from`, queued, written to `to`.
struct Direction {
  int from = -1;
  int to = -1;
  std::deque<Chunk> queue;
  size_t queued = 0;
  bool eof = false;   // `from` has closed its sending side
  bool shut = false;  // that end of stream was passed on to `to`
};

struct Link {
  int client = -1;
  int server = -1;
  Direction up;    // client to server
  Direction down;  // server to client
  bool dead = false;
};

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Closes with a reset: the peer sees the connection break, not a clean end.
void CloseWithReset(int fd) {
  if (fd < 0) return;
  linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
}

int ConnectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Loopback: the answer (accepted or refused) is immediate.
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads what `from` has; false when the connection must go down.
bool ReadInto(Direction& d, std::chrono::milliseconds delay) {
  char buffer[kReadSize];
  ssize_t n;
  do {
    n = recv(d.from, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    d.queue.push_back(Chunk{Clock::now() + delay, std::string(buffer, static_cast<size_t>(n))});
    d.queued += static_cast<size_t>(n);
    return true;
  }
  if (n == 0) {
    d.eof = true;
    return true;
  }
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

// Writes the chunks that are due; false when the connection must go down.
bool WriteDue(Direction& d) {
  const auto now = Clock::now();
  while (!d.queue.empty() && d.queue.front().due <= now) {
    Chunk& chunk = d.queue.front();
    ssize_t n =
        send(d.to, chunk.data.data() + chunk.sent, chunk.data.size() - chunk.sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    chunk.sent += static_cast<size_t>(n);
    d.queued -= static_cast<size_t>(n);
    if (chunk.sent < chunk.data.size()) return true;
    d.queue.pop_front();
  }
  return true;
}

bool Due(const Direction& d, Clock::time_point now) {
  return !d.queue.empty() && d.queue.front().due <= now;
}

// Passes a finished direction's end of stream on to the other side.
void ShutIfDone(Direction& d) {
  if (d.eof && d.queue.empty() && !d.shut) {
    shutdown(d.to, SHUT_WR);
    d.shut = true;
  }
}

}  // namespace

FaultProxy::FaultProxy(int target_port) : target_port_(target_port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fault proxy: socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;  // the system picks a free port
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      pipe2(wake_fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    const std::string why = strerror(errno);
    close(listen_fd_);
    throw std::runtime_error("fault proxy: cannot listen: " + why);
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Run(); });
}

FaultProxy::~FaultProxy() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  Wake();
  thread_.join();
  close(listen_fd_);
  close(wake_fds_[0]);
  close(wake_fds_[1]);
}

void FaultProxy::Drop() {
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t request = ++settings_.drop_requests;
  lock.unlock();
  Wake();
  lock.lock();
  if (!drops_done_changed_.wait_for(lock, kDropLimit, [&] { return drops_done_ >= request; })) {
    throw std::runtime_error("fault proxy: the drop was not carried out");
  }
}

void FaultProxy::SetSilent(bool silent) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.silent = silent;
  }
  Wake();
}

void FaultProxy::SetHoldFromServer(bool hold) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.hold_down = hold;
  }
  Wake();
}

void FaultProxy::SetDelay(std::chrono::milliseconds delay) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.delay = std::max(delay, std::chrono::milliseconds(0));
  }
  Wake();
}

void FaultProxy::RefuseNext(int n) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.refuse = std::max(n, 0);
  }
  Wake();
}

void FaultProxy::Pass() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.silent = false;
    settings_.hold_down = false;
    settings_.delay = std::chrono::milliseconds(0);
    settings_.refuse = 0;
  }
  Wake();
}

void FaultProxy::Wake() {
  const char byte = 1;
  // A full pipe already holds a wake-up.
  [[maybe_unused]] ssize_t n = write(wake_fds_[1], &byte, 1);
}

void FaultProxy::Run() {
  std::list<Link> links;
  auto kill = [](Link& link) {
    CloseWithReset(link.client);
    CloseWithReset(link.server);
    link.client = link.server = -1;
    link.dead = true;
  };

  for (;;) {
    Settings settings;
    uint64_t drops_done;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) break;
      settings = settings_;
      drops_done = drops_done_;
    }
    if (settings.drop_requests > drops_done) {
      for (Link& link : links) kill(link);
      links.clear();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        drops_done_ = settings.drop_requests;
      }
      drops_done_changed_.notify_all();
    }

    // What each socket waits for; a link has its client at 2 + 2i and its server at 3 + 2i.
    const auto now = Clock::now();
    std::vector<pollfd> fds = {{wake_fds_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    Clock::time_point next_due = Clock::time_point::max();
    for (Link& link : links) {
      for (int side = 0; side < 2; ++side) {
        const int fd = side == 0 ? link.client : link.server;
        Direction& reading = side == 0 ? link.up : link.down;
        Direction& writing = side == 0 ? link.down : link.up;
        short events = 0;
        if (!reading.eof) {
          if (settings.silent) {
            events |= POLLRDHUP;  // only to notice a side that goes away
          } else if (reading.queued < kQueueLimit) {
            events |= POLLIN;
          }
        }
        const bool held = settings.hold_down && &writing == &link.down;
        if (!settings.silent && !held && !writing.queue.empty()) {
          if (Due(writing, now)) {
            events |= POLLOUT;
          } else {
            next_due = std::min(next_due, writing.queue.front().due);
          }
        }
        // A socket with nothing left to read or write would only report its hang-up again.
        const bool finished = reading.eof && writing.shut;
        fds.push_back({finished ? -1 : fd, events, 0});
      }
    }

    int timeout_ms = 1000;
    if (next_due != Clock::time_point::max()) {
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_due - now).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(wait, 0, timeout_ms));
    }
    int ready = poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }

    // What was set while waiting applies to everything read from now on.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      settings.silent = settings_.silent;
      settings.hold_down = settings_.hold_down;
      settings.delay = settings_.delay;
    }
    if (fds[0].revents & POLLIN) {
      char drain[64];
      while (read(wake_fds_[0], drain, sizeof drain) > 0) {
      }
    }

    size_t index = 2;
    for (Link& link : links) {
      for (int side = 0; side < 2 && !link.dead; ++side) {
        const short revents = fds[index + side].revents;
        if (revents == 0) continue;
        Direction& reading = side == 0 ? link.up : link.down;
        Direction& writing = side == 0 ? link.down : link.up;
        if (revents & POLLERR) {
          kill(link);
        } else if (settings.silent) {
          if (revents & (POLLRDHUP | POLLHUP)) kill(link);
        } else {
          if ((revents & (POLLIN | POLLHUP | POLLRDHUP)) && !reading.eof &&
              !ReadInto(reading, settings.delay)) {
            kill(link);
          } else if ((revents & POLLOUT) && !(settings.hold_down && &writing == &link.down) &&
                     !WriteDue(writing)) {
            kill(link);
          }
        }
      }
      index += 2;
    }
    // Chunks that fell due without a poll event (the delay elapsed) and ends of stream.
    for (Link& link : links) {
      if (link.dead || settings.silent) continue;
      for (Direction* d : {&link.up, &link.down}) {
        if (settings.hold_down && d == &link.down) continue;
        if (Due(*d, Clock::now()) && !WriteDue(*d)) {
          kill(link);
          break;
        }
        ShutIfDone(*d);
      }
      if (!link.dead && link.up.shut && link.down.shut) {
        close(link.client);
        close(link.server);
        link.dead = true;
      }
    }
    links.remove_if([](const Link& link) { return link.dead; });

    if (fds[1].revents & POLLIN) {
      for (;;) {
        int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
          if (errno == EINTR) continue;
          break;
        }
        accepted_.fetch_add(1);
        bool refuse = false;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (settings_.refuse > 0) {
            --settings_.refuse;
            refuse = true;
          }
        }
        int server = refuse ? -1 : ConnectTo(target_port_);
        if (server < 0) {
          close(client);
          continue;
        }
        SetNonBlocking(client);
        SetNonBlocking(server);
        Link link;
        link.client = client;
        link.server = server;
        link.up.from = link.down.to = client;
        link.up.to = link.down.from = server;
        links.push_back(std::move(link));
      }
    }
  }

  for (Link& link : links) kill(link);
  // A Drop waiting on a proxy that is going away is released too.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    drops_done_ = settings_.drop_requests;
  }
  drops_done_changed_.notify_all();
}

}  // namespace ombreltest
