#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tcp/byte_stream.h"

namespace quillpost::testing {

/// A certificate and its private key, PEM encoded.
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
  /// SHA-256 over the DER form, lower-case hex without colons.
  std::string fingerprint;
};

/// Throw-away certificates, made with fresh P-256 keys.
struct TestCertificates {
  TestCertificate ca;
  /// Issued by `ca` for DNS:localhost, IP:127.0.0.1 and IP:::1.
  TestCertificate server;
  /// Its own issuer, for DNS:localhost and IP:127.0.0.1.
  TestCertificate self_signed;
};

/// Made on first use and kept for the process: key generation is the slow part.
const TestCertificates& Certificates();

/// `hex` in upper case with a colon between each pair of digits, as tools print fingerprints.
std::string WithColons(const std::string& hex);

/// One connection over a socket pair, whose server end is handed to `handler` in a thread of
/// its own and closed when the handler returns. The server end gives up on a client that stays
/// silent for long, so a broken client fails its test instead of hanging it.
class TlsTestPeer {
 public:
  explicit TlsTestPeer(std::function<void(int fd)> handler);
  /// Joins the server thread; the client stream should be gone by then.
  ~TlsTestPeer();
  TlsTestPeer(const TlsTestPeer&) = delete;
  TlsTestPeer& operator=(const TlsTestPeer&) = delete;

  /// The client's end as a socket stream; only once.
  std::unique_ptr<ByteStream> ClientStream();
  /// Waits until the handler has returned.
  void Join();

 private:
  int client_fd_ = -1;
  std::thread thread_;
};

/// What a TLS server saw of its client.
struct ServerView {
  bool handshake_done = false;
  /// The name the client sent for server name indication; empty when none.
  std::string server_name;
  /// The "tls-exporter" channel binding as the server computes it.
  std::string channel_binding;
};

/// A handler for TlsTestPeer: the server side of a handshake with `certificate`, offering at
/// most `max_version` (0: the library's highest), then `session` on the established
/// connection. `view` is filled in before `session` runs.
std::function<void(int fd)> TlsServer(const TestCertificate& certificate, int max_version,
                                      ServerView* view, std::function<void(SSL*)> session);

/// Reads exactly `size` bytes (less when the client ends first).
std::string ReadExactly(SSL* ssl, size_t size);
/// Writes every byte; false on failure.
bool WriteAll(SSL* ssl, const std::string& data);

}  // namespace quillpost::testing
