// Send-to-acknowledgement time of a text message through the core, against a bare gloox
// client's round trip for the same stanza through the same server, in the same run.
//
// One Prosody (the test server with the project's echo module) on loopback. Three senders
// take turns, one message at a time, each waiting for its own echo before the next send:
// - ChatManager::SendMessageW: the local copy is written in the cache while the stanza
//   travels (SendMessageW returns once it is written); on the echo, the echo is stored in the
//   local copy's place before the callback, so both writes are in the time measured;
// - XmppClient::SendStanza: the XMPP client alone, no local copy written; it too stores the
//   echo (through the chat manager's sink) before the callback;
// - a bare gloox client (another user) sending the same stanza text and waiting for its echo.
// The figures: each sender's median and mean in ms from the call to its acknowledgement, and
// each core sender's median (and mean) over the bare client's median (and mean) of the same run:
// the cost of the core's writes and threads on top of one round trip through the server. The
// goal is a median ratio for ChatManager::SendMessageW of at most 1.3 on a quiet machine.
// The core's log lines go to /dev/null while it runs (their cost is still counted).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "core/model/message.h"
#include "core/net/transport_config.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "core/session/xmpp_client.h"
#include "core/util/unique_id.h"
#include "tests/support/bare_xmpp_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xmpp_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using ombrel::Message;

constexpr int kWarmUp = 30;
constexpr int kMessages = 1000;
constexpr auto kWait = std::chrono::seconds(20);

// One acknowledgement; later calls of the same callback (a late echo) are ignored.
class Ack {
 public:
  Ack() : promise_(std::make_shared<std::promise<bool>>()), future_(promise_->get_future()) {}
  std::function<void(bool, std::unique_ptr<Message>)> Callback() const {
    auto promise = promise_;
    auto done = std::make_shared<std::atomic<bool>>(false);
    return [promise, done](bool ok, std::unique_ptr<Message>) {
      if (!done->exchange(true)) promise->set_value(ok);
    };
  }
  bool Wait() { return future_.wait_for(kWait) == std::future_status::ready && future_.get(); }

 private:
  std::shared_ptr<std::promise<bool>> promise_;
  std::future<bool> future_;
};

struct Series {
  const char* name;
  std::vector<double> ms;
  int failures = 0;

  double Median() const {
    std::vector<double> v = ms;
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  double Mean() const {
    return ms.empty() ? 0 : std::accumulate(ms.begin(), ms.end(), 0.0) / ms.size();
  }
};

// Times one send from its start to its acknowledgement.
void Measure(Series* series, bool record, const std::function<bool()>& send_and_wait) {
  const Clock::time_point start = Clock::now();
  const bool ok = send_and_wait();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!record) return;
  if (ok) {
    series->ms.push_back(ms);
  } else {
    ++series->failures;
  }
}

std::string Stanza(const std::string& content, const std::string& tracking_id) {
  return Message::XmppTextMessage(Message::kChannelTypeIM, "im-bench", "u2", content, tracking_id);
}

// Standard output to /dev/null and back, so the core's log lines do not drown the figures.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      close(null);
    }
  }
  ~QuietStdout() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
    }
  }

 private:
  int saved_ = -1;
};

}  // namespace

int main() {
  Series through_chat{"ChatManager::SendMessageW", {}};
  Series through_client{"XmppClient::SendStanza", {}};
  Series bare_series{"bare gloox client", {}};
  {
    QuietStdout quiet;
    ombreltest::XmppPeer server({{"u1", "pw1"}, {"u2", "pw2"}, {"u3", "pw3"}});
    ombreltest::TempDir dir;
    auto* director = new ombrel::Director;
    if (!director->Init(
            ombrel::User("u1", "ann", "Ann", "", "", ombrel::User::kStateDefault, false),
            ombrel::Team("t1", "acme", "Acme"), 0, ombrel::Token("u1", "http", "pw1", "secret"),
            dir.path().string(), "", "bench", "3", "bench")) {
      std::fprintf(stderr, "cannot open the cache\n");
      return 1;
    }
    ombrel::Director::ResetDefaultDirector(director);
    server.PointCoreAt(server.port());
    std::shared_ptr<ombrel::XmppClient> xmpp = ombrel::XmppClient::Shared();
    xmpp->set_connect_timeout(30);
    std::promise<bool> connected;
    xmpp->Connect(
        [&connected](bool ok, ombrel::XmppClient::AuthResult) { connected.set_value(ok); });
    if (!connected.get_future().get()) {
      std::fprintf(stderr, "the core did not connect\n");
      return 1;
    }

    ombreltest::BareXmppClient::Options options;
    options.uid = "u3";
    options.password = "pw3";
    options.port = server.port();
    options.ca_file = server.ca_file();
    ombreltest::BareXmppClient bare(options);
    if (!bare.Connect()) {
      std::fprintf(stderr, "the bare client did not connect\n");
      return 1;
    }

    ombrel::ChatManager* chat = ombrel::ChatManager::DefaultManager();
    for (int i = 0; i < kWarmUp + kMessages; ++i) {
      const bool record = i >= kWarmUp;
      const std::string content = "benchmark message " + std::to_string(i);
      Measure(&through_chat, record, [&] {
        Ack ack;
        chat->SendMessageW(*Message::TextMessageForIM("im-bench", "u2", content), ack.Callback());
        return ack.Wait();
      });
      Measure(&through_client, record, [&] {
        Ack ack;
        const std::string id = std::to_string(ombrel::UniqueTimestamp());
        xmpp->SendStanza(Stanza(content, id), id, ack.Callback());
        return ack.Wait();
      });
      Measure(&bare_series, record, [&] {
        const std::string id = std::to_string(ombrel::UniqueTimestamp());
        bare.SendRaw(Stanza(content, id));
        const bool echoed = bare.WaitFor(ombreltest::StanzaWith("message", "client_message_id", id),
                                         kWait) != nullptr;
        bare.ClearReceived();
        return echoed;
      });
    }
    xmpp.reset();
    ombrel::XmppClient::ResetShared(nullptr);
    ombrel::Director::ResetDefaultDirector(nullptr);
  }

  std::printf("send to acknowledgement, %d messages each, one at a time, taking turns:\n",
              kMessages);
  for (const Series* s : {&through_chat, &through_client, &bare_series}) {
    std::printf("  %-28s median %7.3f ms  mean %7.3f ms  failed %d\n", s->name, s->Median(),
                s->Mean(), s->failures);
  }
  const double bare_median = bare_series.Median();
  const double bare_mean = bare_series.Mean();
  for (const Series* s : {&through_chat, &through_client}) {
    std::printf("ratio %s / bare: median %.2f, mean %.2f\n", s->name,
                bare_median > 0 ? s->Median() / bare_median : 0.0,
                bare_mean > 0 ? s->Mean() / bare_mean : 0.0);
  }
  return 0;
}
