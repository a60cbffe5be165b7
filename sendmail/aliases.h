#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quillpost::sendmail {

/// The local names of the file that the setting `aliases` names: lines "name: address,
/// address...", and a line "default: address..." for every other local name. A line that
/// begins with "#" is a comment ("#" elsewhere is part of the text); a line without ":" or
/// with an empty name is passed over. Names compare without regard to ASCII letter case; the
/// first line of a name counts. The addresses are read as an address list (display names,
/// quoted strings and comments allowed) and are never looked up again.
class Aliases {
 public:
  Aliases() = default;
  /// From the file's text; lines end at LF, CR LF or a lone CR.
  static Aliases Parse(std::string_view text);
  /// Reads the file. False with `reason` when it cannot be read.
  static bool Load(const std::string& path, Aliases& aliases, std::string& reason);

  /// The addresses for local name `name`: its own line's, else the default line's; null when
  /// neither is there. An address of a line that cannot be read is given as written, so that it
  /// is refused rather than lost.
  const std::vector<std::string>* Find(std::string_view name) const;

 private:
  std::map<std::string, std::vector<std::string>> names_;  // by the name in lower case
  bool has_default_ = false;
  std::vector<std::string> default_;
};

/// The addresses an address list names, in order, local names (without "@") included; a member
/// that cannot be read is given as written, trimmed, so that it is refused by name.
std::vector<std::string> ListedAddresses(std::string_view list);

}  // namespace quillpost::sendmail
