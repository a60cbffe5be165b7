#include "app/credentials.h"

#include <ostream>

#include "console/process.h"
#include "smtp/connector.h"

namespace quillpost {

namespace {

constexpr int kPasswordPromptSeconds = 60;

}  // namespace

bool SecretFromSettings(const Settings& settings, SecretString& secret, std::string& failure) {
  secret.clear();
  // A crash or SIGQUIT from here on must not write the secret into a core file.
  ForbidCoreDumps();
  failure.clear();
  if (!settings.PasswordCommand.empty()) {
    const int seconds = LimitsOf(settings).command;
    switch (FirstOutputLine(settings.PasswordCommand, seconds, secret)) {
      case CommandResult::kOk:
        return true;
      case CommandResult::kTimedOut:
        failure = "passwordcommand did not finish within " + std::to_string(seconds) + " seconds.";
        return false;
      case CommandResult::kTooLong:
        failure = "passwordcommand printed more than 16 KiB.";
        return false;
      case CommandResult::kFailed:
        break;
    }
    failure = "cannot get the password from passwordcommand.";
    return false;
  }
  if (!settings.Password.empty()) {
    secret.append(settings.Password);
    return true;
  }
  return false;
}

bool ObtainSecret(Run& run, SecretString& secret, std::string& failure) {
  const Settings& settings = run.settings();
  if (SecretFromSettings(settings, secret, failure)) return true;
  if (!failure.empty()) return false;
  if (run.keyboard.HasTerminal()) {
    run.out << "password for " << settings.User << ": " << std::flush;
    bool entered =
        run.keyboard.SecretLineInput(secret, settings.PromptSeconds(kPasswordPromptSeconds));
    run.out << "\n" << std::flush;
    if (entered && !secret.empty()) return true;
  }
  failure = "no password for " + settings.User + ".";
  return false;
}

}  // namespace quillpost
