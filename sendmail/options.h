#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillpost::sendmail {

/// What a run of the sendmail interface is asked to do.
enum class Action {
  kSend,        // a message from standard input (-bm, the default)
  kListQueue,   // -bp, or started as mailq
  kFlushQueue,  // -q
};

/// The command line as the callers of sendmail write it. Written only by ParseOptions.
struct Options {
  Action action = Action::kSend;
  /// Every word that is no option, in order: each an address list of its own.
  std::vector<std::string> recipients;
  bool recipients_from_header = false;   // -t
  bool dot_ends_message = true;          // no -i or -oi
  std::optional<std::string> sender;     // -f or -r, as given
  std::optional<std::string> full_name;  // -F, as given
  bool debug = false;                    // -v
};

/// Reads the words that follow the program's name (or "--sendmail"). Options may stand
/// anywhere before "--"; after it every word is a recipient. "-f", "-r", "-F", "-B", "-N", "-R"
/// and "-V" take their value from the rest of the word or from the next word; "-t", "-i" and
/// "-v" may be written together ("-ti"). Accepted and ignored: any "-oX..." but "-oi", "-B",
/// "-N", "-R", "-V" with their values, "-em" and "-bm". False with `error`, one line for the
/// user, for any other option ("-bs", "-bd", an unknown one) or one without its value.
bool ParseOptions(const std::vector<std::string>& words, Options& options, std::string& error);

}  // namespace quillpost::sendmail
