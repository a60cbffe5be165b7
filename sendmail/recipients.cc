#include "sendmail/recipients.h"

#include <set>

#include "console/ascii.h"
#include "console/visible_text.h"
#include "mime/address_list.h"
#include "mime/encoded_words.h"
#include "mime/header_rewrite.h"
#include "mime/line_list.h"
#include "smtp/envelope.h"

namespace quillpost::sendmail {

namespace {

// The same mailbox in any letter case: local-parts that differ in case alone name one mailbox
// in practice, and a second copy to it is the worse mistake.
std::string MailboxKey(const std::string& address) { return AsciiLowered(address); }

// The "@" that ends the local-part, when there is one (a quoted local-part may hold its own).
size_t DomainAt(const std::string& address) {
  const size_t at = address.rfind('@');
  const size_t quote = address.rfind('"');
  if (at == std::string::npos || (quote != std::string::npos && at < quote)) {
    return std::string::npos;
  }
  return at;
}

std::string Qualified(const std::string& address, const std::string& mail_domain) {
  if (DomainAt(address) != std::string::npos || mail_domain.empty()) return address;
  return address + "@" + mail_domain;
}

// The first address of the header's From: field, local names included.
std::string FromFieldAddress(const std::vector<std::string>& block_lines) {
  for (const HeaderField& field : UnfoldHeaderFields(block_lines)) {
    if (!SameFieldName(field.name, "From")) continue;
    const std::vector<Mailbox> mailboxes = ParseAddressList(field.value, nullptr, true);
    return mailboxes.empty() ? std::string() : mailboxes.front().address;
  }
  return "";
}

}  // namespace

std::vector<std::string> HeaderRecipients(const std::vector<std::string>& block_lines) {
  std::vector<std::string> addresses;
  for (const HeaderField& field : UnfoldHeaderFields(block_lines)) {
    if (!SameFieldName(field.name, "To") && !SameFieldName(field.name, "Cc") &&
        !SameFieldName(field.name, "Bcc")) {
      continue;
    }
    for (std::string& address : ListedAddresses(field.value)) {
      addresses.push_back(std::move(address));
    }
  }
  return addresses;
}

bool IsQualified(const std::string& address) {
  const size_t at = DomainAt(address);
  return at != std::string::npos && at > 0 && at + 1 < address.size();
}

Recipients ResolveRecipients(const std::vector<std::string>& named, const LocalNames& local) {
  Recipients recipients;
  std::set<std::string> seen_valid;
  std::set<std::string> seen_invalid;
  auto add = [&](const std::string& candidate) {
    const std::string address = Qualified(candidate, local.mail_domain);
    if (!IsQualified(address) || !IsSendableAddress(address)) {
      // Shown as named: the user looks for what was written, not what was made of it.
      if (seen_invalid.insert(candidate).second) recipients.invalid.push_back(candidate);
    } else if (seen_valid.insert(MailboxKey(address)).second) {
      recipients.valid.push_back(address);
    }
  };
  for (const std::string& name : named) {
    const std::vector<std::string>* alias = nullptr;
    if (!IsQualified(name) && local.aliases != nullptr) alias = local.aliases->Find(name);
    if (alias == nullptr) {
      add(name);
      continue;
    }
    for (const std::string& address : *alias) add(address);
  }
  return recipients;
}

bool ChooseSender(const std::optional<std::string>& given,
                  const std::optional<std::string>& full_name,
                  const std::vector<std::string>& block_lines, const std::string& my_email,
                  const std::string& mail_domain, Sender& sender, std::string& error) {
  std::string address;
  if (given) {
    // The address alone, or in one pair of angle brackets.
    address = TrimControls(*given);
    if (address.size() >= 2 && address.front() == '<' && address.back() == '>') {
      address = address.substr(1, address.size() - 2);
    }
    if (!address.empty() && !IsSendableAddress(address)) {
      error = "invalid sender address: " + VisibleText(*given);
      return false;
    }
  }
  if (address.empty()) {
    address = FromFieldAddress(block_lines);
    if (!IsSendableAddress(address)) address.clear();
  }
  if (!address.empty()) address = Qualified(address, mail_domain);
  const bool configured = address.empty() || !IsQualified(address);
  if (configured) address = EnvelopeAddress(my_email);
  sender.address = address;
  if (full_name) {
    // As a setting gives a mailbox: the header writer quotes or encodes the name as it needs.
    // A name holding what would end it early there goes as one quoted string.
    const std::string& name = *full_name;
    const bool quote = name.find_first_of("<>\"\\") != std::string::npos;
    sender.from_field = (quote ? QuotedString(name) : name) + " <" + address + ">";
  } else {
    sender.from_field = configured ? my_email : address;
  }
  return true;
}

}  // namespace quillpost::sendmail
