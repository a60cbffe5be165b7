/*
 * Resolves the server's name once, then tries each resolved address in turn and returns the first
 * connection that succeeds. With implicit TLS the connection is encrypted from its first byte;
 * with STARTTLS the session applies TlsLayer later. TlsLayer's closure stores the channel binding
 * and the last handshake error in the connector. Open therefore clears both before it tries any
 * address, and reads the error back when an attempt fails. The same network time limit, via
 * LimitsOf, bounds name lookup, connecting and the handshake.
 */
#include "smtp/connector.h"

#include "tcp/tcp_client.h"
#include "tcp/tls_stream.h"

namespace quillpost {

// Only strings longer than the two brackets are stripped: "[]" comes back unchanged.
std::string BareHost(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

SessionLimits LimitsOf(const ServerSettings& settings) {
  SessionLimits limits;
  // A limit of zero or less leaves both the command and end-of-data limits at the SessionLimits
  // defaults.
  if (settings.NetworkTimeout > 0) limits.command = limits.end_of_data = settings.NetworkTimeout;
  return limits;
}

ServerConnector::ServerConnector(const ServerSettings& settings, std::string host,
                                 SecretSource secret, bool trace)
    : settings_(settings), host_(std::move(host)), secret_(std::move(secret)), trace_(trace) {}

bool ServerConnector::Resolve(std::string& failure) {
  // A lookup that found nothing is not remembered, so the next call looks the name up again.
  if (resolved_) return true;
  // Name lookup is bounded by the network time limit too.
  TtcpBase resolver;
  resolver.SetTimeout(LimitsOf(settings_).command);
  addresses_ = resolver.ResolveAll(host_);
  if (addresses_.empty()) {
    failure = "name does not resolve";
    return false;
  }
  resolved_ = true;
  return true;
}

StreamLayer ServerConnector::TlsLayer(DeliveryEvents& events) {
  return [this, &events](std::unique_ptr<ByteStream> inner) -> std::unique_ptr<ByteStream> {
    TlsOptions options;
    options.host = BareHost(host_);
    options.trust_file = settings_.TlsTrustFile;
    options.fingerprint = settings_.TlsFingerprint;
    std::string error;
    // The whole handshake within the limit, however slowly its bytes trickle in.
    inner->SetDeadline(LimitsOf(settings_).command);
    std::unique_ptr<TlsStream> stream = StartTls(std::move(inner), options, error);
    if (stream == nullptr) {
      tls_error_ = "TLS: " + error;
      events.OnProblem(tls_error_);
      return nullptr;
    }
    stream->SetDeadline(0);
    events.OnDebug("TLS: " + stream->Description());
    // Kept for ChannelBinding(), which answers from this value until the next Open clears it.
    channel_binding_ = stream->ChannelBinding();
    return stream;
  };
}

std::unique_ptr<TtcpBase> ServerConnector::Open(DeliveryEvents& events, std::string& address,
                                                std::string& failure) {
  if (!Resolve(failure)) return nullptr;
  // A previous session's binding or handshake error must not be taken as this one's.
  channel_binding_.clear();
  tls_error_.clear();
  const SessionLimits limits = LimitsOf(settings_);
  for (size_t i = 0; i < addresses_.size(); ++i) {
    std::unique_ptr<TtcpClient> client;
    try {
      // When the constructor throws, client stays null, so the failure falls back to the
      // exception's text.
      client = std::make_unique<TtcpClient>(settings_.SmtpPort, addresses_[i]);
      if (trace_) client->debuglevel = 3;
      client->term = false;
      client->SetTimeout(limits.command);
      if (settings_.Tls == TlsMode::kImplicit) client->SetStreamLayer(TlsLayer(events));
      client->bInit();
      client->bConnect();
    } catch (const std::exception& error) {
      // One address of several may be down or unreachable: the next is tried. The reason is
      // the one the user can act on: the socket's, or the encryption's.
      failure = !tls_error_.empty()                         ? tls_error_
                : client && !client->ConnectError().empty() ? client->ConnectError()
                                                            : error.what();
      continue;
    }
    address = addresses_[i];
    return client;
  }
  return nullptr;
}

bool ServerConnector::Secret(SecretString& secret, std::string& failure) {
  // Without a secret source, the failure names the user but never a secret.
  if (secret_) return secret_(secret, failure);
  failure = "no password for " + settings_.User + ".";
  return false;
}

}  // namespace quillpost
