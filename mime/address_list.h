#pragma once

#include <span>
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

/// How an address list is written, beyond the mailboxes it holds.
struct ListForm {
  /// A form that readers take but flag as obsolete: a "." in a display name outside quotes,
  /// blanks or comments between the parts of an address, a route, an empty list member.
  bool obsolete = false;
  /// A group ("Friends: a@x, b@y;"): the list written anew from its mailboxes would lose it.
  bool group = false;
};

/// Reads the value of a "To:", "Cc:" or "Bcc:" header (unfolded or not) as an address list:
/// bare addresses, "name <address>" with display names of atoms, quoted strings and dots,
/// comments (nested, with escapes) wherever blanks may stand, groups ("Friends: a@x, b@y;",
/// the group name dropped), obsolete routes ("<@relay:a@x>", dropped), empty list members and
/// blanks around dots. Every mailbox needs a domain, unless `local_names`: then an address may
/// also be a local-part alone (cron's "root", "Cron Daemon <root>"), given without "@". A list
/// member that cannot be read is skipped up to the next comma and its text appended to
/// `unreadable` when given. `form`, when given, learns how the list is written. Linear in the
/// input.
std::vector<Mailbox> ParseAddressList(std::string_view text,
                                      std::vector<std::string>* unreadable = nullptr,
                                      bool local_names = false, ListForm* form = nullptr);

/// A mailbox for a header: "phrase <address>" with the display name written by EncodePhrase
/// in `charset` (`lead` characters before it on its line), or the address alone when there is
/// no display name.
std::string FormatMailbox(std::string_view display_name, std::string_view address,
                          std::string_view charset, size_t lead = 1);

/// The value of an address field (From:, To:, Cc: ...) for the mailboxes, in order, joined by
/// ", ": each as FormatMailbox writes it, its display name in the charset of its own text
/// (HeaderCharset), so that a reader shows every name and address as given and folding keeps
/// each line within 78 characters where the addresses allow. `name_length` is that of the
/// field's name, which shares the first line.
std::string FormatAddressList(std::span<const Mailbox> mailboxes, size_t name_length);

/// One mailbox as a setting, a list file's line or a command-line word gives it, as the value
/// of an address field. The address is what stands between the first "<" (the one after the
/// name, when that is one quoted string) and the next ">" (what follows is dropped), as
/// ParseAddressList reads it when it can; the display name is the text before them, blanks
/// trimmed. A name written as atoms, or as one quoted string, that needs no other form stays
/// as written; any other name is taken as text (a quoted string as its content) and written
/// by FormatMailbox in its own charset, so that text which looks like an encoded-word is shown
/// as it stands, as in a Subject. A value without such brackets is a bare address and goes as
/// it is, unless it is not ASCII and reads as no address list: then it goes as encoded text.
std::string FormatWrittenMailbox(std::string_view value, size_t name_length);

}  // namespace quillpost
