/*
 * Runs Deliver over a scripted or caller-supplied byte stream in place of a network connection.
 * ScriptedConnector holds one stream and moves it out on the first Open, so only that connection
 * gets it; the TLS layer, channel binding and secret source come from its constructor. DeliverOver
 * builds the envelope and content from a RunFixture's run and passes the result to Deliver. It
 * prints through a printer whose connected line is silenced.
 */
#include "tests/support/delivery_fixture.h"

#include "app/credentials.h"
#include "app/delivery.h"
#include "app/printer.h"
#include "smtp/client.h"

namespace quillpost::testing {

namespace {

// The delivery's lines as the program prints them once connected.
class ConnectedPrinter : public Printer {
 public:
  using Printer::Printer;
  // Does nothing, so no connected line reaches the run's output while every other event keeps the
  // base printer's handling.
  void OnConnected(const std::string&, const std::string&) override {}
};

}  // namespace

// host_ is mx.example.test when the settings name no SMTP host. settings_ is a reference, so the
// settings must outlive the connector.
ScriptedConnector::ScriptedConnector(const ServerSettings& settings,
                                     std::unique_ptr<ByteStream> stream,
                                     std::shared_ptr<StreamScript> script, StreamLayer tls,
                                     SecretSource secret, std::string binding)
    : settings_(settings),
      host_(settings.SmtpHost.empty() ? "mx.example.test" : settings.SmtpHost),
      stream_(std::move(stream)),
      script_(std::move(script)),
      tls_(std::move(tls)),
      secret_(std::move(secret)),
      binding_(std::move(binding)) {}

std::unique_ptr<TtcpBase> ScriptedConnector::Open(DeliveryEvents&, std::string& address,
                                                  std::string&) {
  auto connection = std::make_unique<TtcpBase>();
  connection->term = false;
  connection->debuglevel = debuglevel;
  connection->Attach(std::move(stream_));
  // Limits put on the script before the connection is handed over do not carry into the delivery.
  if (script_) script_->timeouts.clear();
  // Every Open reports this fixed address and leaves failure untouched.
  address = "192.0.2.1";
  return connection;
}

bool ScriptedConnector::Secret(SecretString& secret, std::string& failure) {
  // Without a secret source the lookup fails with a message naming the configured user, e.g. "no
  // password for ann.".
  if (secret_) return secret_(secret, failure);
  failure = "no password for " + settings_.User + ".";
  return false;
}

DeliveryReport DeliverScripted(RunFixture& f, const std::shared_ptr<StreamScript>& script,
                               StreamLayer tls, const std::string& binding) {
  // The same script goes to the stream and to the connector, so Open can clear its timeouts.
  return DeliverOver(f, std::make_unique<ScriptedStream>(script), script, std::move(tls), binding);
}

DeliveryReport DeliverOver(RunFixture& f, std::unique_ptr<ByteStream> stream,
                           std::shared_ptr<StreamScript> script, StreamLayer tls,
                           const std::string& binding) {
  Run& run = f.run;
  std::string reason;
  FileHandle message = OpenOwnRegularFile(run.settings().TempFileName, OwnFileOpen::kRead, reason);
  ScriptedConnector connector(
      run.settings(), std::move(stream), std::move(script), std::move(tls),
      [&run](SecretString& secret, std::string& failure) {
        return ObtainSecret(run, secret, failure);
      },
      binding);
  // Debug mode gives each connection debug level 3, otherwise 0.
  connector.debuglevel = run.options().DebugMode ? 3 : 0;
  // Called before the envelope and content are taken from the run.
  CompleteMessageIdentity(run);
  const Envelope envelope = EnvelopeOf(run);
  MessageContent content = ContentOf(run, message.get());
  ConnectedPrinter printer(run.out, run.Logger, run.options().DebugMode);
  return Deliver(envelope, content, connector, printer);
}

}  // namespace quillpost::testing
