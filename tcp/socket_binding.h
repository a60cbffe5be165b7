#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tcp/byte_stream.h"

namespace quillpost::socket_binding {

// The only place that speaks to the socket interface. A failed call writes its label, ": "
// and the system's description of the error to standard error, e.g.
// "Connect(): Connection refused"; a time-out reads "Connection timed out".

/// Prepares the socket layer; always possible on this system.
bool SockInit();

/// The last line the socket-error printer wrote ("Connect(): Connection refused").
const std::string& LastErrorLine();
/// Whether the text is an IPv6 address ("::1", "2001:db8::25").
bool IsIPv6Literal(const std::string& address);
/// A new stream socket for the numeric address's family, or -1 after "Socket(): ...".
int OpenSocket(const std::string& address);
/// Connects to a numeric IPv4 or IPv6 address within `timeout_seconds` (0 or less: no bound);
/// false after "Connect(): ...".
bool Connect(int fd, const std::string& address, uint16_t port, int timeout_seconds);
/// Closes a socket; the result is of no interest.
void CloseSocket(int fd);
/// Every address of a host (IPv4 and IPv6), as numeric texts in the resolver's order, or none;
/// the lookup is given up after `timeout_seconds` (0 or less: no bound) with
/// "Resolve(): Connection timed out".
std::vector<std::string> Resolve(const std::string& name, int timeout_seconds);
/// A stream over a connected socket, which it owns.
std::unique_ptr<ByteStream> MakeSocketStream(int fd);

}  // namespace quillpost::socket_binding
