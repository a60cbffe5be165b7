#pragma once

#include <string>

namespace quillpost {

/// How the connection is encrypted: not at all, after STARTTLS, or from its first byte.
enum class TlsMode { kOff, kStartTls, kImplicit };

/// What a session with the server is set up from; read-only for the core.
struct ServerSettings {
  std::string MyHost;    // the name sent with EHLO
  std::string SmtpHost;  // as configured; a front-end may name another for the delivery
  int SmtpPort = 25;
  int NetworkTimeout = 0;       // seconds; 0: the defaults of the dialogue
  TlsMode Tls = TlsMode::kOff;  // default by port: implicit on 465, STARTTLS on 587
  std::string TlsTrustFile;     // PEM roots in place of the system's; empty: the system's
  std::string TlsFingerprint;   // SHA-256 of the one certificate accepted; empty: chain check
  std::string User;             // login name; empty: no login
  std::string Auth = "auto";    // auto, or one mechanism: scram-sha-256, plain, login, ...
};

}  // namespace quillpost
