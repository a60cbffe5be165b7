#include "app/credentials.h"

#include <ostream>

#include "console/process.h"

namespace quillpost {

namespace {

constexpr int kPasswordPromptSeconds = 60;

}  // namespace

bool SecretFromSettings(const Settings& settings, SecretString& secret, std::string& failure) {
  secret.clear();
  failure.clear();
  if (!settings.PasswordCommand.empty()) {
    if (FirstOutputLine(settings.PasswordCommand, secret)) return true;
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
