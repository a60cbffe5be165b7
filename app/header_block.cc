#include "app/header_block.h"

#include "app/end_routines.h"
#include "console/files.h"
#include "console/visible_text.h"
#include "mime/address_list.h"
#include "mime/encoded_words.h"
#include "mime/header_rewrite.h"
#include "mime/line_list.h"

namespace quillpost {

namespace {

// "name <address>", the form EnvelopeAddress reads back. A name holding an angle bracket
// would hide the address from it, so such a name is left out.
std::string SenderText(const Mailbox& mailbox) {
  const std::string& name = mailbox.display_name;
  if (name.empty() || name.find_first_of("<>") != std::string::npos) return mailbox.address;
  bool plain = name.find_first_not_of(
                   "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                   "!#$%&'*+-/=?^_`{|}~ ") == std::string::npos;
  if (plain) return name + " <" + mailbox.address + ">";
  return QuotedString(name) + " <" + mailbox.address + ">";
}

void TakeRecipients(Message& message, const std::vector<HeaderField>& fields) {
  std::vector<std::string> recipients;
  std::string first_to;
  std::string first_other;
  for (const HeaderField& field : fields) {
    bool is_to = SameFieldName(field.name, "To");
    if (!is_to && !SameFieldName(field.name, "Cc") && !SameFieldName(field.name, "Bcc")) continue;
    std::vector<std::string> unreadable;
    const size_t before = recipients.size();
    for (const Mailbox& mailbox : ParseAddressList(field.value, &unreadable)) {
      recipients.push_back(mailbox.address);
    }
    for (const std::string& text : unreadable) {
      std::string member = TrimControls(text);
      if (!member.empty()) recipients.push_back(member);
    }
    if (recipients.size() == before) continue;
    std::string& first = is_to ? first_to : first_other;
    if (first.empty()) first = field.value;
  }
  if (recipients.empty()) {
    // An edit that took every recipient out of the block leaves none of its old ones behind.
    message.MailTo.clear();
    message.Recipients.clear();
    message.RecipientsFromHeader = false;
    return;
  }
  message.MailTo = first_to.empty() ? first_other : first_to;
  message.Recipients = std::move(recipients);
  message.RecipientsFromHeader = true;
}

void TakeSender(Message& message, const std::string& value) {
  if (value.empty()) return;
  std::vector<Mailbox> mailboxes = ParseAddressList(value);
  message.MyEmail = mailboxes.empty() ? value : SenderText(mailboxes.front());
}

}  // namespace

void GetHeaderFromFile(Run& run, const std::string& file_name) {
  std::string reason;
  FileHandle file = OpenOwnRegularFile(file_name, OwnFileOpen::kRead, reason);
  HeaderBlock block;
  if (!file.valid() || !ReadHeaderBlock(file.get(), block)) {
    AbortProgram(run, "cannot get header from file " + VisibleText(file_name));
  }
  // Sent as text, a header that never ends would carry its Bcc: lines to every recipient.
  if (block.too_long) AbortProgram(run, "header of " + VisibleText(file_name) + " is too long.");
  // A header line is shown and sent: a control byte in it could steer the terminal or hide a
  // line. Tab is a blank.
  for (size_t i = 0; i < block.lines.size(); ++i) {
    if (HasControlByte(block.lines[i])) {
      AbortProgram(run, "control byte in the header of " + VisibleText(file_name) + ", line " +
                            std::to_string(i + 1) + ".");
    }
  }
  const std::vector<HeaderField> fields = UnfoldHeaderFields(block.lines);
  Message& message = run.message;
  // A recipient given on the command line or typed at the menu wins; the block's own are
  // taken again, so the envelope follows an edited header.
  if (message.MailTo.empty() || message.RecipientsFromHeader) TakeRecipients(message, fields);
  for (const HeaderField& field : fields) {
    if (SameFieldName(field.name, "From")) TakeSender(message, field.value);
    if (SameFieldName(field.name, "Subject")) message.Subject = field.value;
  }
}

}  // namespace quillpost
