#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillpost {

/// One mailbox of an address list.
struct Mailbox {
  /// The display name as written: quotes and escapes undone, comments gone, the words joined
  /// by one space where blanks or comments stood between them. Encoded-words are not decoded.
  std::string display_name;
  /// local-part@domain (or a local name alone, see ParseAddressList) as it goes into the
  /// envelope: blanks and comments gone, a quoted local-part kept quoted (with only '"' and '\'
  /// escaped), a domain literal in brackets (letters, digits, '.', ':' and '-' only).
  std::string address;

  bool operator==(const Mailbox&) const = default;
};

/// Reads the value of a "To:", "Cc:" or "Bcc:" header (unfolded or not) as an address list:
/// bare addresses, "name <address>" with display names of atoms, quoted strings and dots,
/// comments (nested, with escapes) wherever blanks may stand, groups ("Friends: a@x, b@y;",
/// the group name dropped), obsolete routes ("<@relay:a@x>", dropped), empty list members and
/// blanks around dots. Every mailbox needs a domain, unless `local_names`: then an address may
/// also be a local-part alone (cron's "root", "Cron Daemon <root>"), given without "@". A list
/// member that cannot be read is skipped up to the next comma and its text appended to
/// `unreadable` when given. Linear in the input.
std::vector<Mailbox> ParseAddressList(std::string_view text,
                                      std::vector<std::string>* unreadable = nullptr,
                                      bool local_names = false);

/// A mailbox for a header: "phrase <address>" with the display name written by EncodePhrase
/// in `charset`, or the address alone when there is no display name.
std::string FormatMailbox(std::string_view display_name, std::string_view address,
                          std::string_view charset);

}  // namespace quillpost
