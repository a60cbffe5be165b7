#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sendmail/aliases.h"

namespace quillpost::sendmail {

/// Every address of the To:, Cc: and Bcc: fields of a header block (each such field, repeated
/// ones too, in order), local names included; see ListedAddresses.
std::vector<std::string> HeaderRecipients(const std::vector<std::string>& block_lines);

/// Where an address without "@" leads: its alias (or the default alias) when there is an
/// aliases file, and then "@" + `mail_domain` when it still has none and that is set.
struct LocalNames {
  const Aliases* aliases = nullptr;
  std::string mail_domain;
};

/// The recipients of one message.
struct Recipients {
  std::vector<std::string> valid;    // addresses to send to, each once, in order
  std::vector<std::string> invalid;  // as named, each once, in order: refused for good
};

/// Whether an address has a local-part, an "@" and a domain (a quoted local-part may hold an
/// "@" of its own).
bool IsQualified(const std::string& address);

/// Resolves the addresses named (command line first, then header) into those to send to. A
/// local name is looked up in the aliases (whose addresses are not looked up again); one still
/// without "@" gets the mail domain, or is invalid. An address that cannot go on the wire
/// (blanks, angle brackets, control bytes) is invalid. An address named twice, in any letter
/// case, is kept once (as first named).
Recipients ResolveRecipients(const std::vector<std::string>& named, const LocalNames& local);

/// Who a message is from.
struct Sender {
  std::string address;     // for the envelope (MAIL FROM)
  std::string from_field;  // the From: value for a message that has none
};

/// The envelope sender: `given` (-f or -r; an address, bare or in angle brackets), else
/// the first address of the header's From: field, else `my_email`'s address. One without "@"
/// gets "@" + `mail_domain`, or, without that, `my_email`'s address stands in (aliases are for
/// recipients only). A From: address that cannot go on the wire gives way to `my_email` too.
/// The From: value carries the sender with `full_name` (-F) as its display name; without one,
/// `my_email` as configured when that is the sender, else the address alone. False with
/// `error` when `given` cannot go on the wire.
bool ChooseSender(const std::optional<std::string>& given,
                  const std::optional<std::string>& full_name,
                  const std::vector<std::string>& block_lines, const std::string& my_email,
                  const std::string& mail_domain, Sender& sender, std::string& error);

}  // namespace quillpost::sendmail
