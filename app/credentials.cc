/*
 * Gets the login secret: first from what the settings give, then from a terminal prompt that
 * echoes nothing, and otherwise fails with a reason.
 */
#include "app/credentials.h"

#include <ostream>

#include "console/process.h"
#include "smtp/connector.h"

namespace quillpost {

namespace {

constexpr int kPasswordPromptSeconds = 60;

}  // namespace

bool ObtainSecret(Run& run, SecretString& secret, std::string& failure) {
  const Settings& settings = run.settings();
  if (SecretFromSettings(settings, secret, failure)) return true;
  // A reason with no secret means a configured source failed, so no prompt is tried.
  if (!failure.empty()) return false;
  if (run.keyboard.HasTerminal()) {
    run.out << "password for " << settings.User << ": " << std::flush;
    bool entered =
        run.keyboard.SecretLineInput(secret, settings.PromptSeconds(kPasswordPromptSeconds));
    run.out << "\n" << std::flush;
    // An empty entry, or no entry in time, falls through to the failure.
    if (entered && !secret.empty()) return true;
  }
  failure = "no password for " + settings.User + ".";
  return false;
}

}  // namespace quillpost
