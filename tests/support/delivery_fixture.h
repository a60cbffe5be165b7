#pragma once

#include <memory>
#include <string>

#include "smtp/connector.h"
#include "smtp/delivery_report.h"
#include "tests/support/run_fixture.h"
#include "tests/support/scripted_stream.h"

namespace quillpost::testing {

/// A way to the server over a scripted stream, set up as the program's own connector sets up
/// its connection; a STARTTLS switch goes through `tls`.
class ScriptedConnector : public Connector {
 public:
  /// The one connection runs over `stream`; when it is a ScriptedStream, `script` is its script
  /// (its limits set before the connection was handed over are forgotten).
  ScriptedConnector(const ServerSettings& settings, std::unique_ptr<ByteStream> stream,
                    std::shared_ptr<StreamScript> script = nullptr, StreamLayer tls = {},
                    SecretSource secret = {}, std::string binding = "");

  const ServerSettings& settings() const override { return settings_; }
  const std::string& host() const override { return host_; }
  std::unique_ptr<TtcpBase> Open(DeliveryEvents& events, std::string& address,
                                 std::string& failure) override;
  StreamLayer TlsLayer(DeliveryEvents&) override { return tls_; }
  std::string ChannelBinding() const override { return binding_; }
  bool Secret(SecretString& secret, std::string& failure) override;

  /// Each connection's debug level.
  int debuglevel = 0;

 private:
  const ServerSettings& settings_;
  std::string host_;
  std::unique_ptr<ByteStream> stream_;
  std::shared_ptr<StreamScript> script_;
  StreamLayer tls_;
  SecretSource secret_;
  std::string binding_;
};

/// Delivers the run's message file (as DeliverAll would, once connected) over `script`: the
/// printer's lines go to `f.out`, all but "connected to". The secret comes as the program's
/// own login would ask for it.
DeliveryReport DeliverScripted(RunFixture& f, const std::shared_ptr<StreamScript>& script,
                               StreamLayer tls = {}, const std::string& binding = "");
/// The same over any stream.
DeliveryReport DeliverOver(RunFixture& f, std::unique_ptr<ByteStream> stream,
                           std::shared_ptr<StreamScript> script = nullptr, StreamLayer tls = {},
                           const std::string& binding = "");

}  // namespace quillpost::testing
