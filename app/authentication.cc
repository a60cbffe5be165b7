/*
 * Logs in to the SMTP server with SASL after the greeting. ChooseMechanism picks a mechanism from
 * the server's AUTH list. Authenticate then fetches the secret, builds a SASL client for that
 * mechanism and answers the server's challenges until it gets a final reply. Each response goes
 * out base64-encoded through SendResponse, and the trace shows only a mask. Every failure prints a
 * line and sends QUIT through Fail, except a broken connection, which returns false at once.
 */
#include "app/authentication.h"

#include <memory>
#include <ostream>

#include "app/credentials.h"
#include "app/end_routines.h"
#include "app/sasl.h"
#include "console/secret_string.h"
#include "console/visible_text.h"

namespace quillpost {

namespace {

// A server that keeps challenging is cut off rather than answered for ever.
constexpr int kMaxChallenges = 10;
constexpr const char* kMasked = "****";

// Folds only ASCII a to z and leaves every other byte as it is, so matching never depends on the
// locale.
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Only the offered names are folded, because callers already pass `mechanism` in upper case; an
// offered "scram-sha-1" matches "SCRAM-SHA-1".
bool Offered(const std::vector<std::string>& offered, const std::string& mechanism) {
  for (const std::string& m : offered) {
    if (Upper(m) == mechanism) return true;
  }
  return false;
}

// Returns false so that callers can return its result directly.
bool Fail(Run& run, SmtpSession& session, const std::string& line) {
  run.out << line << "\n" << std::flush;
  session.Quit();
  return false;
}

// One response line: its base64 on the wire, "****" in the trace (an empty response is no
// secret and shows as it is).
Outcome SendResponse(SmtpSession& session, const std::string& prefix,
                     const SecretString& response) {
  // The wire line is built in a SecretString, so the encoded secret never sits in an ordinary
  // string.
  SecretString line;
  line.append(prefix);
  AppendBase64(response.view(), line);
  line.append("\r\n");
  // With prefix "AUTH PLAIN " the trace shows "AUTH PLAIN ****\r\n", or "AUTH PLAIN \r\n" when the
  // response is empty.
  const std::string shown = prefix + (response.empty() ? "" : kMasked) + "\r\n";
  return session.SecretCommand(SmtpCommand::kAuth, line.view(), shown);
}

}  // namespace

std::string ChooseMechanism(const std::string& auth, const std::vector<std::string>& offered,
                            bool have_channel_binding) {
  // A named mechanism has no fallback: "plain" against a server that offers only LOGIN gives "".
  if (auth != "auto") {
    const std::string named = Upper(auth);
    return Offered(offered, named) ? named : "";
  }
  static const char* const kStrongestFirst[] = {"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256",
                                                "SCRAM-SHA-1", "PLAIN", "LOGIN"};
  for (const char* mechanism : kStrongestFirst) {
    // A -PLUS mechanism needs channel-binding bytes, so without them the search falls through to
    // plain SCRAM-SHA-256.
    if (!have_channel_binding && std::string(mechanism).ends_with("-PLUS")) continue;
    if (Offered(offered, mechanism)) return mechanism;
  }
  return "";
}

bool Authenticate(Run& run, SmtpSession& session, const std::string& channel_binding) {
  const Settings& settings = run.settings();
  // With no user there is no login, and the run goes on unauthenticated.
  if (settings.User.empty()) return true;
  const std::string mechanism =
      ChooseMechanism(settings.Auth, session.extensions().auth, !channel_binding.empty());
  if (mechanism.empty()) {
    return Fail(run, session,
                settings.Auth == "auto" ? "server offers no usable AUTH mechanism"
                                        : "server does not offer AUTH " + Upper(settings.Auth));
  }
  SecretString secret;
  std::string failure;
  // QUIT goes out before AbortProgram throws, so the server gets an orderly close.
  if (!ObtainSecret(run, secret, failure)) {
    session.Quit();
    AbortProgram(run, failure);
  }
  SaslLogin login{settings.User, &secret, channel_binding, run.message.SmtpHost, settings.SmtpPort};
  std::string error;
  std::unique_ptr<SaslClient> client = NewSaslClient(mechanism, login, error);
  if (client == nullptr) return Fail(run, session, "AUTH " + mechanism + ": " + error);

  SecretString response;
  Outcome outcome;
  // An initial response rides on the AUTH line itself; otherwise the bare AUTH waits for a 334
  // challenge.
  if (client->InitialResponse(response)) {
    outcome = SendResponse(session, "AUTH " + mechanism + " ", response);
  } else {
    outcome = session.Command(SmtpCommand::kAuth, "AUTH " + mechanism);
  }
  for (int challenges = 0;; ++challenges) {
    if (outcome == Outcome::kBroken) return false;
    if (outcome == Outcome::kRefused) {
      return Fail(run, session, "server refused: " + VisibleText(session.reply().Last()));
    }
    // A 235 still fails when the client has not finished, which is when it has not checked the
    // server's proof.
    if (session.reply().code == 235) {
      if (client->Finished()) return true;
      return Fail(run, session, "AUTH " + mechanism + ": the server did not prove its identity");
    }
    // 334: a challenge, base64 after the code and its blank.
    const std::string last = session.reply().Last();
    std::string challenge;
    // Fails at the tenth challenge, on bad base64, or when the client cannot answer. A reply of
    // four characters or fewer, such as "334 ", gives an empty challenge.
    bool answered =
        challenges < kMaxChallenges &&
        DecodeBase64(last.size() > 4 ? std::string_view(last).substr(4) : "", challenge) &&
        client->Respond(challenge, response);
    if (!answered) {
      // "*" cancels the exchange; the server's answer to it says nothing new.
      if (session.Command(SmtpCommand::kAuth, "*") == Outcome::kBroken) return false;
      return Fail(
          run, session,
          "AUTH " + mechanism + ": cannot answer the server's challenge: " + VisibleText(last));
    }
    // Answers to challenges carry no command prefix, only the base64 text.
    outcome = SendResponse(session, "", response);
  }
}

}  // namespace quillpost
