#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tcp/byte_stream.h"

namespace quillpost::socket_binding {

// The only place that speaks to the socket interface. A failed call writes its label, ": "
// and the system's description of the error to standard error, e.g.
// "Connect(): Connection refused"; a time-out reads "Connection timed out".

/// Prepares the socket layer; always possible on this system.
bool SockInit();
/// A new IPv4 stream socket, or -1 after "Socket(): ...".
int OpenSocket();
/// Connects within `timeout_seconds` (0 or less: no bound); false after "Connect(): ..." .
bool Connect(int fd, uint32_t address_network_order, uint16_t port, int timeout_seconds);
/// Closes a socket; the result is of no interest.
void CloseSocket(int fd);
/// The first IPv4 address of a host, in network byte order, or nothing; the lookup is given up
/// after `timeout_seconds` (0 or less: no bound) with "Resolve(): Connection timed out".
std::optional<std::array<uint8_t, 4>> ResolveIPv4(const std::string& name, int timeout_seconds);
/// A stream over a connected socket, which it owns.
std::unique_ptr<ByteStream> MakeSocketStream(int fd);

}  // namespace quillpost::socket_binding
