#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/secret_string.h"
#include "smtp/events.h"
#include "smtp/server_settings.h"
#include "smtp/session.h"
#include "tcp/tcp_base.h"

namespace quillpost {

/// A way to reach the server: its connections, their encryption and the secret to log in with.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual const ServerSettings& settings() const = 0;
  /// The server's name as the user gave it.
  virtual const std::string& host() const = 0;
  /// A connection to the server, encrypted from its first byte when the settings say so; null
  /// when none could be made, with `failure` saying why. `address` is the address reached.
  virtual std::unique_ptr<TtcpBase> Open(DeliveryEvents& events, std::string& address,
                                         std::string& failure) = 0;
  /// The layer STARTTLS puts over the connection; a failure is told as a problem.
  virtual StreamLayer TlsLayer(DeliveryEvents& events) = 0;
  /// The encryption's channel binding (tls-exporter) once it is up; empty without.
  virtual std::string ChannelBinding() const = 0;
  /// The password or token for the login, asked for when first needed. False with `failure`
  /// (which never quotes the secret) when there is none.
  virtual bool Secret(SecretString& secret, std::string& failure) = 0;
};

/// Where a front-end's secret comes from: a command, the settings, a prompt.
using SecretSource = std::function<bool(SecretString& secret, std::string& failure)>;

/// The server of the settings over TCP: every address its name resolves to in turn, each
/// within the time limit, with TLS as the settings say.
class ServerConnector : public Connector {
 public:
  /// `host` is the server to use (the settings' own, or one the user named); `trace` puts the
  /// connection's debug trace on.
  ServerConnector(const ServerSettings& settings, std::string host, SecretSource secret,
                  bool trace);

  /// Looks the name up (also done by Open when not done before). False when it does not
  /// resolve, with `failure` saying so.
  bool Resolve(std::string& failure);

  const ServerSettings& settings() const override { return settings_; }
  const std::string& host() const override { return host_; }
  std::unique_ptr<TtcpBase> Open(DeliveryEvents& events, std::string& address,
                                 std::string& failure) override;
  StreamLayer TlsLayer(DeliveryEvents& events) override;
  std::string ChannelBinding() const override { return channel_binding_; }
  bool Secret(SecretString& secret, std::string& failure) override;

 private:
  const ServerSettings& settings_;
  std::string host_;
  SecretSource secret_;
  bool trace_;
  std::vector<std::string> addresses_;
  bool resolved_ = false;
  std::string channel_binding_;
  std::string tls_error_;  // why the last handshake failed
};

/// The host without the brackets an IPv6 address may stand in ("[::1]" is "::1").
std::string BareHost(const std::string& host);

/// The time limits of a session with these settings.
SessionLimits LimitsOf(const ServerSettings& settings);

}  // namespace quillpost
