#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace quillpost::testing {

/// A server on 127.0.0.1 with a port the system picks. It accepts one connection and runs the
/// handler on it in a thread of its own; the connection is closed when the handler returns.
class FakeTcpServer {
 public:
  using Handler = std::function<void(int fd, const std::atomic<bool>& stopping)>;

  explicit FakeTcpServer(Handler handler);
  /// Tells the handler to stop, closes the listening socket and joins the thread.
  ~FakeTcpServer();
  FakeTcpServer(const FakeTcpServer&) = delete;
  FakeTcpServer& operator=(const FakeTcpServer&) = delete;

  int port() const { return port_; }
  /// Waits until the handler has returned (the client should have closed by then).
  void Join();

  /// Sends all bytes; false when the peer is gone.
  static bool SendAll(int fd, const std::string& bytes);
  /// Everything the peer sends until it closes the connection (or `stopping` is set).
  static std::string ReceiveUntilClosed(int fd, const std::atomic<bool>& stopping);

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

/// A loopback port on which nothing listens: bound by the system and released again.
int UnusedLoopbackPort();

}  // namespace quillpost::testing
