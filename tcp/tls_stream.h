#pragma once

#include <memory>
#include <string>

#include "tcp/byte_stream.h"

namespace quillpost {

/// How the server's certificate is checked.
struct TlsOptions {
  /// The server as configured: a host name, or an IPv4 or IPv6 literal (without brackets). A
  /// name is sent as SNI and must match the certificate; an address must be one of its IP
  /// entries. With a fingerprint a name is still sent, but neither is checked.
  std::string host;
  /// A PEM file of trusted CA certificates; empty: the system's default roots.
  std::string trust_file;
  /// SHA-256 of the server's certificate (see ValidFingerprint). When set, exactly that
  /// certificate is accepted and any other refused, whatever its chain and names.
  std::string fingerprint;
};

/// Whether `text` is a SHA-256 fingerprint: 64 hexadecimal digits in either case, any number
/// of colons between them ignored.
bool ValidFingerprint(const std::string& text);

/// TLS (1.2 or later) over another byte stream, which it owns. Time limits and deadlines are
/// those of the inner stream, so they bound every record and the closing alert too. Receive
/// returns 0 once the peer has ended the session or closed the connection. On destruction a
/// closing alert is sent when the session is still sound, without waiting for the reply.
class TlsStream : public ByteStream {
 public:
  /// The protocol and cipher agreed, e.g. "TLSv1.3, TLS_AES_256_GCM_SHA384".
  virtual std::string Description() const = 0;
  /// The "tls-exporter" channel binding (RFC 9266): 32 bytes. Empty when the session cannot
  /// give a safe one (TLS 1.2 without the extended master secret).
  virtual std::string ChannelBinding() const = 0;
};

/// Runs the client handshake over `inner` and checks the server's certificate. Returns the
/// encrypted stream; on failure returns nullptr (the inner stream is closed) and `error` holds
/// the cause for the user, e.g. "certificate verify failed: self-signed certificate",
/// "certificate verify failed: hostname mismatch", "certificate fingerprint mismatch",
/// "handshake failed: connection closed". A failure of the inner stream itself has been
/// reported on standard error by that stream.
std::unique_ptr<TlsStream> StartTls(std::unique_ptr<ByteStream> inner, const TlsOptions& options,
                                    std::string& error);

}  // namespace quillpost
