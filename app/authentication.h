#pragma once

#include <string>
#include <vector>

#include "app/run.h"
#include "app/smtp_session.h"

namespace quillpost {

/// The mechanism to log in with, upper case. `auth` "auto": the strongest password mechanism
/// that the server offers, in the order SCRAM-SHA-256-PLUS (only with a channel binding),
/// SCRAM-SHA-256, SCRAM-SHA-1, PLAIN, LOGIN, never a token mechanism; a named one (any case):
/// that one, when offered. Empty when there is none to use.
std::string ChooseMechanism(const std::string& auth, const std::vector<std::string>& offered,
                            bool have_channel_binding);

/// Logs in as the settings' user after the greeting; nothing to do (true) without a user. The
/// secret is fetched only once a mechanism is chosen. Prints why it failed ("server offers no
/// usable AUTH mechanism", "server refused: <last line>") and sends QUIT, except when the
/// connection broke. Ends the run (AbortProgram, after QUIT) when no secret can be had.
/// `channel_binding` holds the encryption's tls-exporter bytes, empty when there are none.
bool Authenticate(Run& run, SmtpSession& session, const std::string& channel_binding);

}  // namespace quillpost
