#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace ombreltest {

// A TCP proxy from 127.0.0.1:<free port> to 127.0.0.1:<target port> that breaks the link on
// purpose: it drops every connection, stalls them, delays them or refuses new ones. One
// thread of its own serves every connection; the destructor stops and joins it and closes
// whatever is open.
class FaultProxy {
 public:
  // Listens at once; throws std::runtime_error when it cannot.
  explicit FaultProxy(int target_port);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }

  // Closes every open connection at once, both sides, with a reset (no closing stream, no
  // data still queued). Returns when they are closed. Later connections are served as usual.
  void Drop();
  // While set, connections are accepted (and connected to the target) but nothing is
  // forwarded in either direction: the bytes wait, as on a stalled link, and flow again
  // when it is cleared. A side that closes its end meanwhile takes its connection down.
  void SetSilent(bool silent);
  // While set, what the client sends still reaches the server, but what the server sends waits
  // in the proxy: an answer held on its way back, lost when the link is dropped meanwhile.
  void SetHoldFromServer(bool hold);
  // Each chunk read is forwarded this long after it was read (0: at once).
  void SetDelay(std::chrono::milliseconds delay);
  // The next n connections are accepted and closed at once, before any byte.
  void RefuseNext(int n);
  // Back to normal: no silence, no hold, no delay, no refusals.
  void Pass();

  // Connections accepted so far, the refused ones included.
  int connections_accepted() const { return accepted_.load(); }

 private:
  struct Settings {
    bool silent = false;
    bool hold_down = false;  // what the server sends waits
    std::chrono::milliseconds delay{0};
    int refuse = 0;
    uint64_t drop_requests = 0;
  };
  void Wake();
  void Run();

  int target_port_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::atomic<int> accepted_{0};

  std::mutex mutex_;
  std::condition_variable drops_done_changed_;
  Settings settings_;
  uint64_t drops_done_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace ombreltest
