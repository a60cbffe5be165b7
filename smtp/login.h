#pragma once

#include <string>
#include <vector>

#include "smtp/connector.h"
#include "smtp/events.h"
#include "smtp/session.h"

namespace quillpost {

/// The mechanism to log in with, upper case. `auth` "auto": the strongest password mechanism
/// that the server offers, in the order SCRAM-SHA-256-PLUS (only with a channel binding),
/// SCRAM-SHA-256, SCRAM-SHA-1, PLAIN, LOGIN, never a token mechanism; a named one (any case):
/// that one, when offered. Empty when there is none to use.
std::string ChooseMechanism(const std::string& auth, const std::vector<std::string>& offered,
                            bool have_channel_binding);

/// Logs in as the settings' user after the greeting; nothing to do (true) without a user. The
/// secret is fetched from the connector only once a mechanism is chosen. On failure the problem
/// is told ("server offers no usable AUTH mechanism", "server refused: <last line>", why there
/// is no secret), QUIT is sent unless the connection broke, and `failure` says why for the
/// record.
bool Authenticate(SmtpSession& session, Connector& connector, DeliveryEvents& events,
                  std::string& failure);

}  // namespace quillpost
