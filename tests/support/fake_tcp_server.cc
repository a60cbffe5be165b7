/*
 * Provides a one-connection TCP server on the loopback interface for tests. The constructor binds
 * port 0 so the system picks a free port, listens with a backlog of one, and starts a thread that
 * accepts once and runs the handler. That thread and the helpers wait in 50 ms poll steps against
 * the shared stopping_ flag. This lets the destructor set the flag and join without hanging.
 */
#include "tests/support/fake_tcp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillpost::testing {

namespace {

int BoundLoopbackSocket(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads back the chosen port.
  addr.sin_port = 0;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "cannot bind a loopback socket";
    // On failure the descriptor is returned as it is, possibly -1, and port keeps its old value.
    return fd;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Waits for the fd in short steps so that a stopping server never hangs in a wait.
bool Ready(int fd, short events, const std::atomic<bool>& stopping) {
  while (!stopping) {
    struct pollfd p {
      fd, events, 0
    };
    int r = ::poll(&p, 1, 50);
    if (r > 0) return true;
    // EINTR retries the poll; any other error ends the wait as not ready.
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

}  // namespace

FakeTcpServer::FakeTcpServer(Handler handler) {
  listener_ = BoundLoopbackSocket(port_);
  if (::listen(listener_, 1) != 0) ADD_FAILURE() << "listen failed";
  thread_ = std::thread([this, handler = std::move(handler)] {
    // Returns without accepting when stopping_ is set before a client connects.
    if (!Ready(listener_, POLLIN, stopping_)) return;
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    handler(fd, stopping_);
    ::close(fd);
  });
}

FakeTcpServer::~FakeTcpServer() {
  // Set before joining, so a handler waiting in Ready sees it within 50 ms.
  stopping_ = true;
  Join();
  ::close(listener_);
}

void FakeTcpServer::Join() {
  if (thread_.joinable()) thread_.join();
}

bool FakeTcpServer::SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error rather than raise SIGPIPE.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string FakeTcpServer::ReceiveUntilClosed(int fd, const std::atomic<bool>& stopping) {
  std::string received;
  char buffer[4096];
  while (Ready(fd, POLLIN, stopping)) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero means the peer closed; a negative result also ends reading.
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  return received;
}

int UnusedLoopbackPort() {
  int port = 0;
  int fd = BoundLoopbackSocket(port);
  ::close(fd);
  return port;
}

}  // namespace quillpost::testing
