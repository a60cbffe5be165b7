#include "tcp/socket_binding.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "console/signals.h"
#include "console/std_err.h"

namespace quillpost::socket_binding {

namespace {

std::string g_last_error;

void PrintSocketError(const char* label, int err) {
  g_last_error = std::string(label) + ": " + std::strerror(err);
  WriteErrorLine(g_last_error);
}

using Clock = std::chrono::steady_clock;

// Waits until the socket is ready for `events`; false with errno ETIMEDOUT when the
// time runs out first. The deadline is fixed at the start, so a trickle of signals cannot
// stretch it.
bool WaitUntil(int fd, short events, std::optional<Clock::time_point> deadline) {
  // A run told to stop waits for nothing more; checked before the wait too, for a signal that
  // came between two calls.
  if (StopRequested()) {
    errno = EINTR;
    return false;
  }
  if (!deadline) {
    struct pollfd p {
      fd, events, 0
    };
    int r;
    while ((r = ::poll(&p, 1, -1)) < 0 && errno == EINTR && !StopRequested()) {
    }
    return r > 0;
  }
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    struct pollfd p {
      fd, events, 0
    };
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    if (r > 0) return true;
    // Told to stop: the wait ends here, as a failed call.
    if (r < 0 && (errno != EINTR || StopRequested())) return false;
  }
}

bool Expired(const std::optional<Clock::time_point>& limit) {
  return limit && Clock::now() >= *limit;
}

std::optional<Clock::time_point> After(int seconds) {
  if (seconds <= 0) return std::nullopt;
  return Clock::now() + std::chrono::seconds(seconds);
}

class SocketStream : public ByteStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override { CloseSocket(fd_); }
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  // Each transfer is tried first and waited for only when the socket is not ready: one system
  // call per transfer in the common case. The deadline is checked before every try, so a peer
  // that never stops sending cannot outlast it either.
  long Receive(char* buffer, size_t size) override {
    const auto limit = Limit();
    for (;;) {
      if (Expired(limit)) return Fail(ETIMEDOUT);
      ssize_t n = ::recv(fd_, buffer, size, MSG_DONTWAIT);
      if (n >= 0) return static_cast<long>(n);
      if (errno == EINTR && !StopRequested()) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(errno);
      // Waiting on the server with nothing to send: what it sends is acknowledged at once, or
      // a server that gathers its small writes (Nagle) would hold the rest of its replies
      // until our delayed acknowledgement, 40 ms later.
      int one = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      if (!WaitUntil(fd_, POLLIN, limit)) return Fail(errno);
    }
  }

  bool Send(const char* data, size_t size) override {
    const auto limit = Limit();
    while (size > 0) {
      if (Expired(limit)) return Refuse(ETIMEDOUT);
      ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        data += n;
        size -= static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR && !StopRequested()) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Refuse(errno);
      if (!WaitUntil(fd_, POLLOUT, limit)) return Refuse(errno);
    }
    return true;
  }

  void SetTimeout(int seconds) override { timeout_ = seconds; }
  void SetDeadline(int seconds) override { deadline_ = After(seconds); }
  int LastError() const override { return last_error_; }
  bool Ready() const override {
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

 private:
  long Fail(int err) {
    last_error_ = err;
    return -1;
  }
  bool Refuse(int err) {
    last_error_ = err;
    return false;
  }

  // The earlier of this call's own limit and the deadline of the whole exchange.
  std::optional<Clock::time_point> Limit() const {
    auto own = After(timeout_);
    if (!own) return deadline_;
    if (!deadline_) return own;
    return std::min(*own, *deadline_);
  }

  int fd_;
  int timeout_ = 0;
  int last_error_ = 0;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace

bool SockInit() { return true; }

const std::string& LastErrorLine() { return g_last_error; }

// The socket address of a numeric IPv4 or IPv6 address text, or false when it is none.
bool NumericAddress(const std::string& address, uint16_t port, struct sockaddr_storage& out,
                    socklen_t& length) {
  struct addrinfo hints {};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  if (::getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return false;
  }
  std::memcpy(&out, found->ai_addr, found->ai_addrlen);
  length = found->ai_addrlen;
  ::freeaddrinfo(found);
  if (out.ss_family == AF_INET) {
    reinterpret_cast<struct sockaddr_in*>(&out)->sin_port = htons(port);
  } else {
    reinterpret_cast<struct sockaddr_in6*>(&out)->sin6_port = htons(port);
  }
  return true;
}

bool IsIPv6Literal(const std::string& address) {
  struct in6_addr bytes;
  return ::inet_pton(AF_INET6, address.c_str(), &bytes) == 1;
}

int OpenSocket(const std::string& address) {
  int family = IsIPv6Literal(address) ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) PrintSocketError("Socket()", errno);
  return fd;
}

bool Connect(int fd, const std::string& address, uint16_t port, int timeout_seconds) {
  struct sockaddr_storage addr {};
  socklen_t length = 0;
  if (!NumericAddress(address, port, addr, length)) {
    PrintSocketError("Connect()", EINVAL);
    return false;
  }
  // Non-blocking, so that the attempt has a limit; the socket stays so afterwards, and the
  // stream waits with poll before each transfer.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int r = ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), length);
  if (r != 0 && errno == EINPROGRESS) {
    if (!WaitUntil(fd, POLLOUT, After(timeout_seconds))) {
      PrintSocketError("Connect()", errno);
      return false;
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      PrintSocketError("Connect()", err);
      return false;
    }
    r = 0;
  }
  if (r != 0) {
    PrintSocketError("Connect()", errno);
    return false;
  }
  // Commands and the end of the data go out at once; gathering is done by the client.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

void CloseSocket(int fd) {
  if (fd >= 0) ::close(fd);
}

namespace {

// Every address of a lookup's answer in numeric form, each once, in the answer's order.
std::vector<std::string> NumericAddresses(const struct addrinfo* found) {
  std::vector<std::string> addresses;
  for (const struct addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0,
                      NI_NUMERICHOST) != 0) {
      continue;
    }
    bool seen = false;
    for (const std::string& known : addresses) seen = seen || known == text;
    if (!seen) addresses.push_back(text);
  }
  return addresses;
}

}  // namespace

std::vector<std::string> Resolve(const std::string& name, int timeout_seconds) {
  // An address given as one needs no name server: converted here, it starts no lookup thread,
  // whose end would load the unwinding library into the process.
  struct addrinfo numeric_hints {};
  numeric_hints.ai_family = AF_UNSPEC;
  numeric_hints.ai_socktype = SOCK_STREAM;
  numeric_hints.ai_flags = AI_NUMERICHOST;
  struct addrinfo* numeric = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &numeric_hints, &numeric) == 0) {
    std::vector<std::string> addresses = NumericAddresses(numeric);
    ::freeaddrinfo(numeric);
    return addresses;
  }
  // The lookup runs in the background so that a name server that never answers cannot hold the
  // run beyond its time limit. A lookup given up on cannot be stopped: it keeps its request,
  // which therefore lives on the heap and is left to it.
  struct Lookup {
    std::string name;
    struct addrinfo hints {};
    struct gaicb request {};
  };
  auto lookup = std::make_unique<Lookup>();
  lookup->name = name;
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->request.ar_name = lookup->name.c_str();
  lookup->request.ar_request = &lookup->hints;
  struct gaicb* list[] = {&lookup->request};
  if (::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) return {};
  const auto limit = After(timeout_seconds);
  while (::gai_error(&lookup->request) == EAI_INPROGRESS) {
    struct timespec wait {};
    const struct timespec* wait_for = nullptr;
    if (limit) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*limit - Clock::now());
      if (left.count() <= 0) {
        if (::gai_cancel(&lookup->request) != EAI_CANCELED) lookup.release();
        PrintSocketError("Resolve()", ETIMEDOUT);
        return {};
      }
      wait.tv_sec = left.count() / 1000000000;
      wait.tv_nsec = left.count() % 1000000000;
      wait_for = &wait;
    }
    ::gai_suspend(list, 1, wait_for);
  }
  struct addrinfo* found = lookup->request.ar_result;
  std::vector<std::string> addresses;
  if (::gai_error(&lookup->request) == 0) addresses = NumericAddresses(found);
  if (found != nullptr) ::freeaddrinfo(found);
  return addresses;
}

std::unique_ptr<ByteStream> MakeSocketStream(int fd) { return std::make_unique<SocketStream>(fd); }

}  // namespace quillpost::socket_binding
