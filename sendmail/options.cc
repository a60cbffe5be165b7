#include "sendmail/options.h"

#include "console/visible_text.h"

namespace quillpost::sendmail {

namespace {

// Options whose value the interface takes but has no use for: body type, delivery status
// notifications, what a bounce returns, the envelope's id.
bool IgnoredWithValue(char letter) {
  return letter == 'B' || letter == 'N' || letter == 'R' || letter == 'V';
}

bool IsFlagCluster(const std::string& word) {
  return word.size() > 1 && word.find_first_not_of("tiv", 1) == std::string::npos;
}

}  // namespace

bool ParseOptions(const std::vector<std::string>& words, Options& options, std::string& error) {
  options = Options{};
  bool ended = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (ended || word.empty() || word[0] != '-') {
      options.recipients.push_back(word);
      continue;
    }
    if (word == "--") {
      ended = true;
      continue;
    }
    const char letter = word.size() > 1 ? word[1] : '\0';
    if (letter == 'f' || letter == 'r' || letter == 'F' || IgnoredWithValue(letter)) {
      std::string value = word.substr(2);
      if (value.empty()) {
        if (i + 1 == words.size()) {
          error = "option -" + std::string(1, letter) + " needs a value";
          return false;
        }
        value = words[++i];
      }
      if (letter == 'F') {
        options.full_name = value;
      } else if (!IgnoredWithValue(letter)) {
        options.sender = value;
      }
    } else if (IsFlagCluster(word)) {
      for (char flag : word.substr(1)) {
        if (flag == 't') options.recipients_from_header = true;
        if (flag == 'i') options.dot_ends_message = false;
        if (flag == 'v') options.debug = true;
      }
    } else if (letter == 'o' && word.size() > 2) {
      // Every other -o sets something of a daemon's that a sender of one message has not.
      if (word == "-oi") options.dot_ends_message = false;
    } else if (word == "-bm" || word == "-em") {
      // Deliver as usual; report errors by the exit code, which is what this interface does.
    } else if (word == "-bp") {
      options.action = Action::kListQueue;
    } else if (word == "-q") {
      options.action = Action::kFlushQueue;
    } else {
      error = (letter == 'b' ? "option " : "unknown option ") + VisibleText(word) +
              (letter == 'b' ? " is not supported" : "");
      return false;
    }
  }
  return true;
}

}  // namespace quillpost::sendmail
