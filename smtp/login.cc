/*
 * Picks an AUTH mechanism, fetches the secret, and drives a SASL client through the server's
 * challenges on an SMTP session. Login::Run does the choosing and builds the client, then Exchange
 * sends the first response either inline or after an empty 334 and loops on 334 challenges until
 * 235, a refusal or a lost connection. Fail reports the problem, keeps the first failure text and
 * sends QUIT.
 */
#include "smtp/login.h"

#include <memory>

#include "console/ascii.h"
#include "console/secret_string.h"
#include "console/visible_text.h"
#include "smtp/sasl.h"

namespace quillpost {

namespace {

// A server that keeps challenging is cut off rather than answered for ever.
constexpr int kMaxChallenges = 10;
constexpr const char* kMasked = "****";
// The longest "AUTH <mechanism> <initial response>" sent as one line.
constexpr size_t kMaxAuthLine = 500;

// Names are compared ignoring case, so a server offering "plain" matches "PLAIN".
bool Offered(const std::vector<std::string>& offered, const std::string& mechanism) {
  for (const std::string& m : offered) {
    if (SameIgnoringCase(m, mechanism)) return true;
  }
  return false;
}

// One response line: its base64 on the wire, "****" in the trace (an empty response is no
// secret and shows as it is).
Outcome SendResponse(SmtpSession& session, const std::string& prefix,
                     const SecretString& response) {
  SecretString line;
  line.append(prefix);
  AppendBase64(response.view(), line);
  line.append("\r\n");
  // The trace line keeps the prefix but masks the base64, so the secret never reaches debug
  // output.
  const std::string shown = prefix + (response.empty() ? "" : kMasked) + "\r\n";
  return session.SecretCommand(SmtpCommand::kAuth, line.view(), shown);
}

class Login {
 public:
  Login(SmtpSession& session, Connector& connector, DeliveryEvents& events, std::string& failure)
      : session_(session), connector_(connector), events_(events), failure_(failure) {}

  bool Run() {
    const ServerSettings& settings = connector_.settings();
    // Without a user the server is never asked and the secret never fetched.
    if (settings.User.empty()) return true;
    const std::string mechanism = ChooseMechanism(settings.Auth, session_.extensions().auth,
                                                  !connector_.ChannelBinding().empty());
    if (mechanism.empty()) {
      return Fail(settings.Auth == "auto"
                      ? "server offers no usable AUTH mechanism"
                      : "server does not offer AUTH " + AsciiUppered(settings.Auth));
    }
    SecretString secret;
    std::string why;
    if (!connector_.Secret(secret, why)) return Fail(why);
    SaslLogin login{settings.User, &secret, connector_.ChannelBinding(), connector_.host(),
                    settings.SmtpPort};
    std::string error;
    std::unique_ptr<SaslClient> client = NewSaslClient(mechanism, login, error);
    if (client == nullptr) return Fail("AUTH " + mechanism + ": " + error);
    return Exchange(mechanism, *client);
  }

 private:
  bool Exchange(const std::string& mechanism, SaslClient& client) {
    SecretString response;
    Outcome outcome;
    const bool initial = client.InitialResponse(response);
    // A command line holds 512 octets: a longer initial response (an OAuth2 token runs to
    // thousands) goes after the server's empty challenge instead (RFC 4954, section 4).
    const size_t line = 6 + mechanism.size() + (response.size() + 2) / 3 * 4;
    if (initial && line <= kMaxAuthLine) {
      outcome = SendResponse(session_, "AUTH " + mechanism + " ", response);
    } else {
      outcome = session_.Command(SmtpCommand::kAuth, "AUTH " + mechanism);
      // The response follows only a 334; any other reply falls to the loop below.
      if (initial && outcome == Outcome::kAccepted && session_.reply().code == 334) {
        outcome = SendResponse(session_, "", response);
      }
    }
    for (int challenges = 0;; ++challenges) {
      // No QUIT and no problem is told here: the session cannot carry one.
      if (outcome == Outcome::kBroken || outcome == Outcome::kOutOfStep) {
        failure_ = "connection lost";
        return false;
      }
      if (outcome == Outcome::kRefused) {
        // The raw line is recorded before Fail, which then keeps it rather than the visible text.
        failure_ = session_.reply().Last();
        return Fail("server refused: " + VisibleText(session_.reply().Last()));
      }
      if (session_.reply().code == 235) {
        // A 235 is trusted only when the client has finished its own side, as a SCRAM client
        // checking the server's proof.
        if (client.Finished()) return true;
        return Fail("AUTH " + mechanism + ": the server did not prove its identity");
      }
      // 334: a challenge, base64 after the code and its blank.
      const std::string last = session_.reply().Last();
      std::string challenge;
      // The first 334 is seen with the count at 0, so ten challenges are answered and an eleventh
      // is cancelled; "334" alone yields an empty challenge.
      bool answered =
          challenges < kMaxChallenges &&
          DecodeBase64(last.size() > 4 ? std::string_view(last).substr(4) : "", challenge) &&
          client.Respond(challenge, response);
      if (!answered) {
        // "*" cancels the exchange; the server's answer to it says nothing new.
        if (session_.Command(SmtpCommand::kAuth, "*") == Outcome::kBroken) {
          failure_ = "connection lost";
          return false;
        }
        return Fail("AUTH " + mechanism +
                    ": cannot answer the server's challenge: " + VisibleText(last));
      }
      outcome = SendResponse(session_, "", response);
    }
  }

  bool Fail(const std::string& problem) {
    events_.OnProblem(problem);
    // The first recorded reason wins over later ones.
    if (failure_.empty()) failure_ = problem;
    session_.Quit();
    return false;
  }

  SmtpSession& session_;
  Connector& connector_;
  DeliveryEvents& events_;
  std::string& failure_;
};

}  // namespace

std::string ChooseMechanism(const std::string& auth, const std::vector<std::string>& offered,
                            bool have_channel_binding) {
  if (auth != "auto") {
    const std::string named = AsciiUppered(auth);
    // A named mechanism is upper-cased and taken only when offered; token mechanisms are reachable
    // this way alone.
    return Offered(offered, named) ? named : "";
  }
  static const char* const kStrongestFirst[] = {"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256",
                                                "SCRAM-SHA-1", "PLAIN", "LOGIN"};
  for (const char* mechanism : kStrongestFirst) {
    // -PLUS mechanisms are skipped without a binding, so SCRAM-SHA-256 comes next.
    if (!have_channel_binding && std::string(mechanism).ends_with("-PLUS")) continue;
    if (Offered(offered, mechanism)) return mechanism;
  }
  return "";
}

bool Authenticate(SmtpSession& session, Connector& connector, DeliveryEvents& events,
                  std::string& failure) {
  return Login(session, connector, events, failure).Run();
}

}  // namespace quillpost
