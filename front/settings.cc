#include "front/settings.h"

#include <cstdlib>

#include "console/ascii.h"
#include "console/find_file.h"
#include "console/process.h"
#include "ini/ini_files.h"
#include "smtp/connector.h"
#include "tcp/tls_stream.h"

namespace quillpost {

namespace {

constexpr size_t kMaxSecret = 16 * 1024;

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A whole number in [low, high], digits only; `fallback` when the key is absent.
int WholeNumberSetting(TAsciiIniFile& ini, const char* key, int fallback, int low, int high) {
  const std::string absent = "\x01";
  std::string text = ini.ReadString("global", key, absent);
  if (text == absent) return fallback;
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    throw EIniFileError(std::string("bad value for ") + key);
  }
  int value = std::stoi(text);
  if (value < low || value > high) throw EIniFileError(std::string("bad value for ") + key);
  return value;
}

TlsMode TlsSetting(TAsciiIniFile& ini, int port) {
  const std::string absent = "\x01";
  std::string text = AsciiLowered(ini.ReadString("global", "tls", absent));
  if (text == absent) {
    // The ports that mean TLS: submission with STARTTLS, and submission over TLS.
    if (port == 465) return TlsMode::kImplicit;
    if (port == 587) return TlsMode::kStartTls;
    return TlsMode::kOff;
  }
  if (text == "off") return TlsMode::kOff;
  if (text == "starttls") return TlsMode::kStartTls;
  if (text == "implicit") return TlsMode::kImplicit;
  throw EIniFileError("bad value for tls");
}

// The settings that guard a connection and a login, checked before anything is sent. Empty when
// they can work, else the reason.
std::string SecuritySettingsError(const Settings& settings) {
  const std::string& path = settings.ConfigFileName;
  if (!settings.TlsFingerprint.empty() && !ValidFingerprint(settings.TlsFingerprint)) {
    return "invalid tlsfingerprint in " + path + ".";
  }
  // A pinned certificate or trusted roots with TLS off would protect nothing, in silence.
  if (settings.Tls == TlsMode::kOff) {
    if (!settings.TlsFingerprint.empty())
      return "tlsfingerprint needs tls, set tls in " + path + ".";
    if (!settings.TlsTrustFile.empty()) return "tlstrustfile needs tls, set tls in " + path + ".";
  }
  static const char* const kMechanisms[] = {"auto",  "scram-sha-256", "plain",
                                            "login", "xoauth2",       "oauthbearer"};
  bool known = false;
  for (const char* mechanism : kMechanisms) known = known || settings.Auth == mechanism;
  if (!known) return "invalid auth in " + path + ".";
  if (settings.User.empty()) return "";
  // A password or token is never sent over an unencrypted connection.
  if (settings.Tls == TlsMode::kOff) {
    return "will not send a password without TLS, set tls in " + path + ".";
  }
  if (!settings.Password.empty() && settings.PasswordCommand.empty() && IsReadableByOthers(path)) {
    return "password in " + path + " is readable by others.";
  }
  return "";
}

// The user's state directory (XDG): $XDG_STATE_HOME when absolute, else ~/.local/state.
std::string DefaultQueueDir() {
  std::string state = Environment("XDG_STATE_HOME");
  if (state.empty() || state[0] != '/') {
    const std::string home = Environment("HOME");
    if (home.empty()) return "";
    state = home + "/.local/state";
  }
  return state + "/quillpost/queue";
}

// A control byte (or, for a host name, a blank) would reach the wire inside a command.
bool HoldsControlByte(const std::string& text, bool blank_too) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127 || (blank_too && c == ' ')) return true;
  }
  return false;
}

}  // namespace

bool FindSettingsFile(Settings& settings,
                      const std::function<void(const std::string& path)>& passed_over,
                      std::string& error) {
  // The configuration names the editor, a command that is run: one planted in a shared
  // directory by someone else must not run as the caller.
  auto own = [&passed_over](const std::string& path) {
    if (IsOwnUnsharedFile(path)) return true;
    passed_over(path);
    return false;
  };
  if (FindConfigFile(settings.ConfigFileName, "quillpost", own)) return true;
  error = "cannot find " + settings.ConfigFileName + "!";
  return false;
}

bool ReadSettingsFile(Settings& settings, std::string& error) {
  bool ok = true;
  try {
    TAsciiIniFile ini(settings.ConfigFileName);
    settings.MyEmail = ini.ReadString("global", "myemail", "an email");
    settings.MyHost = ini.ReadString("global", "myhost", "some.host");
    settings.SmtpHost = ini.ReadString("global", "smtphost", "");
    settings.EditorName = ini.ReadString("global", "editor", "tedit.exe");
    settings.HeaderFileName = ini.ReadString("global", "header", "");
    settings.FooterFileName = ini.ReadString("global", "footer", "");
    settings.SmtpPort = WholeNumberSetting(ini, "smtpport", 25, 1, 65535);
    settings.NetworkTimeout = WholeNumberSetting(ini, "timeout", 0, 1, 100000000);
    settings.PromptTimeout = WholeNumberSetting(ini, "prompttimeout", 0, 1, 100000000);
    settings.Tls = TlsSetting(ini, settings.SmtpPort);
    // What was added beside the short texts is read whole: a path has no length limit, and a
    // secret (an OAuth token runs to thousands of characters) is never cut.
    settings.TlsTrustFile = ini.ReadLongString("global", "tlstrustfile", "");
    settings.TlsFingerprint = ini.ReadLongString("global", "tlsfingerprint", "");
    settings.User = ini.ReadLongString("global", "user", "");
    settings.Auth = AsciiLowered(ini.ReadString("global", "auth", "auto"));
    settings.Password = ini.ReadLongString("global", "password", "");
    settings.PasswordCommand = ini.ReadLongString("global", "passwordcommand", "");
    settings.QueueDir = ini.ReadLongString("global", "queuedir", "");
    if (settings.QueueDir.empty()) settings.QueueDir = DefaultQueueDir();
    settings.QueueLifetimeDays = WholeNumberSetting(ini, "queuelifetime", 5, 1, 100000);
    settings.AliasesFileName = ini.ReadString("global", "aliases", "");
    settings.MailDomain = ini.ReadString("global", "maildomain", "");
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    error = "cannot open ini file " + settings.ConfigFileName + "! ";
  } else if (HoldsControlByte(settings.MyEmail, false)) {
    error = "invalid myemail in " + settings.ConfigFileName + ".";
  } else if (HoldsControlByte(settings.MyHost, true)) {
    error = "invalid myhost in " + settings.ConfigFileName + ".";
  } else {
    error = SecuritySettingsError(settings);
  }
  // Past this a value is no secret or name but a mistake (or a file read by accident).
  for (const auto& [key, value] :
       {std::pair<const char*, const std::string*>{"user", &settings.User},
        {"password", &settings.Password},
        {"passwordcommand", &settings.PasswordCommand},
        {"tlsfingerprint", &settings.TlsFingerprint}}) {
    if (error.empty() && value->size() > kMaxSecret) {
      error = std::string("invalid ") + key + " in " + settings.ConfigFileName + ".";
    }
  }
  // The password is in memory from here on: no core file may hold it.
  if (!settings.Password.empty()) ForbidCoreDumps();
  return error.empty();
}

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
        failure = "passwordcommand printed more than " + std::to_string(kMaxCommandOutput / 1024) +
                  " KiB.";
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

}  // namespace quillpost
