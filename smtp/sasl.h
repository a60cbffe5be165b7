#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "console/secret_string.h"
#include "mime/base64.h"

namespace quillpost {

/// The client side of one SASL exchange, in the mechanism's own bytes (the base64 of the SMTP
/// dialogue is the caller's).
class SaslClient {
 public:
  virtual ~SaslClient() = default;
  /// The response sent with the AUTH command itself. False when the mechanism waits for the
  /// server to speak first (LOGIN) or cannot begin.
  virtual bool InitialResponse(SecretString& response) = 0;
  /// The response to the server's challenge. False when it cannot be answered: the exchange is
  /// to be cancelled.
  virtual bool Respond(std::string_view challenge, SecretString& response) = 0;
  /// Whether the client's side is complete; for SCRAM, that the server proved it knows the
  /// password. A success reply before that is no success.
  virtual bool Finished() const = 0;
};

/// What a mechanism logs in with.
struct SaslLogin {
  std::string user;
  const SecretString* secret = nullptr;  // the password or OAuth token; not owned
  std::string channel_binding;           // tls-exporter bytes; empty: none
  std::string host;                      // the server as configured, for OAUTHBEARER
  int port = 0;
};

/// A client for `mechanism` (upper case: SCRAM-SHA-256-PLUS, SCRAM-SHA-256, SCRAM-SHA-1,
/// PLAIN, LOGIN, XOAUTH2, OAUTHBEARER). Null, with `error` saying why, when it cannot be made.
std::unique_ptr<SaslClient> NewSaslClient(const std::string& mechanism, const SaslLogin& login,
                                          std::string& error);

}  // namespace quillpost
