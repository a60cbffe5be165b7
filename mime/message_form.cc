#include "mime/message_form.h"

#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <sstream>

#include "console/ascii.h"
#include "console/files.h"
#include "console/process.h"
#include "console/visible_text.h"
#include "mime/address_list.h"
#include "mime/encoded_words.h"
#include "mime/line_list.h"
#include "mime/media_types.h"

namespace quillpost {

namespace {

constexpr size_t kBlock = 64 * 1024;
constexpr const char* kMediaTypesFile = "/etc/mime.types";

constexpr size_t kMaxLine = 998;

// Classifies what the file holds from `offset` on; false when it cannot be read. With
// `until_binary` it stops once the file is known to be no text (a NUL, or no UTF-8).
bool ClassifyFile(int fd, std::uint64_t offset, TextClassifier& classifier,
                  bool until_binary = false) {
  if (!SeekTo(fd, offset)) return false;
  std::string block(kBlock, '\0');
  for (;;) {
    long n = ReadSome(fd, block.data(), block.size());
    if (n < 0) return false;
    if (n == 0) return true;
    classifier.Add(block.data(), static_cast<size_t>(n));
    if (until_binary && classifier.KnownBinary()) return true;
  }
}

}  // namespace

std::string NewBoundary() {
  std::random_device device;
  std::ostringstream text;
  text << "=_quillpost_" << std::hex << device() << device() << "_" << ProcessId();
  return text.str();
}

namespace {

// The value as FoldedField writes it after "Name: ".
std::string FoldedValue(std::string_view name, const std::string& value) {
  return FoldedField(name, value).substr(name.size() + 2);
}

enum class FieldKind { kAddresses, kStructured, kText };

// How a field's value is read (RFC 5322, RFC 2045): only display names and unstructured text
// may hold encoded-words.
FieldKind KindOf(std::string_view name) {
  static constexpr std::string_view kAddresses[] = {
      "From",          "Sender",    "Reply-To",  "To",         "Cc",         "Bcc",
      "Resent-Sender", "Resent-To", "Resent-Cc", "Resent-Bcc", "Resent-From"};
  static constexpr std::string_view kStructured[] = {
      "Date",     "Message-ID",  "In-Reply-To", "References", "Resent-Date", "Resent-Message-ID",
      "Received", "Return-Path", "MIME-Version"};
  for (std::string_view key : kAddresses) {
    if (SameFieldName(name, key)) return FieldKind::kAddresses;
  }
  for (std::string_view key : kStructured) {
    if (SameFieldName(name, key)) return FieldKind::kStructured;
  }
  const bool content = name.size() > 8 && SameFieldName(name.substr(0, 8), "Content-");
  if (content && !SameFieldName(name, "Content-Description")) return FieldKind::kStructured;
  return FieldKind::kText;
}

bool IsSenderField(std::string_view name) {
  for (std::string_view key : {"From", "Sender", "Resent-From", "Resent-Sender"}) {
    if (SameFieldName(name, key)) return true;
  }
  return false;
}

// Whether an address field's value is one mailbox written as a setting is ("Lee, Ann
// <ann@example.org>"): an address in angle brackets at its end that reads as one.
bool IsWrittenMailbox(std::string_view value) {
  const size_t open = value.find('<');
  if (open == std::string_view::npos || value.find('>', open) != value.size() - 1) return false;
  std::vector<std::string> unreadable;
  return ParseAddressList(value.substr(open), &unreadable).size() == 1 && unreadable.empty();
}

// A field's value as it goes out when it cannot go as written: raw 8-bit text in encoded
// words where the field's kind allows, an address list in a form readers flag written anew;
// none when it stays as it is.
std::optional<std::string> RewrittenValue(std::string_view name, const std::string& value,
                                          bool raw) {
  switch (KindOf(name)) {
    case FieldKind::kText:
      if (!raw) return std::nullopt;
      return EncodeHeaderText(value, HeaderCharset(value), name.size());
    case FieldKind::kStructured:
      return std::nullopt;
    case FieldKind::kAddresses:
      break;
  }
  std::vector<std::string> unreadable;
  ListForm form;
  const std::vector<Mailbox> mailboxes = ParseAddressList(value, &unreadable, false, &form);
  if (!unreadable.empty()) {
    // A sender whose name holds a comma, as in the settings, is one mailbox; any other list
    // written anew would lose the member that could not be read.
    if (IsSenderField(name) && IsWrittenMailbox(value)) {
      return FormatWrittenMailbox(value, name.size());
    }
    return std::nullopt;
  }
  // An ASCII list is rewritten only to cure a form readers flag, and never when that would
  // lose a group's name; an address of 8-bit text cannot be encoded at all.
  if (mailboxes.empty() || (!raw && (!form.obsolete || form.group))) return std::nullopt;
  for (const Mailbox& mailbox : mailboxes) {
    if (!IsAscii(mailbox.address)) return std::nullopt;
  }
  return FormatAddressList(mailboxes, name.size());
}

// Appends one field (its first line and continuation lines, or a line that is no field) as it
// is sent: as written, unless it holds raw 8-bit text that can be encoded or a line too long
// for the wire.
void AppendSendableField(std::span<const std::string> field, std::vector<std::string>& out) {
  const size_t name_length = FieldNameLength(field.front());
  bool raw = false;
  bool overlong = false;
  for (const std::string& line : field) {
    raw = raw || !IsAscii(line);
    // An entry folded before holds its line ends already.
    size_t start = 0;
    while (start <= line.size()) {
      size_t end = line.find_first_of("\r\n", start);
      if (end == std::string::npos) end = line.size();
      overlong = overlong || end - start > kMaxLine;
      start = end + 1;
    }
  }
  const bool addresses =
      name_length > 0 && KindOf(field.front().substr(0, name_length)) == FieldKind::kAddresses;
  if (name_length == 0 || (!raw && !overlong && !addresses)) {
    out.insert(out.end(), field.begin(), field.end());
    return;
  }
  std::string unfolded;
  for (const std::string& line : field) {
    for (char c : line) {
      if (c != '\r' && c != '\n') unfolded += c;
    }
  }
  const std::string name = unfolded.substr(0, name_length);
  std::string value = unfolded.substr(FieldValueStart(unfolded));
  value.erase(0, value.find_first_not_of(" \t"));
  value.erase(value.find_last_not_of(" \t") + 1);
  const std::optional<std::string> encoded = RewrittenValue(name, value, raw);
  if (!encoded && !overlong) {
    out.insert(out.end(), field.begin(), field.end());
    return;
  }
  out.push_back(FoldedField(name, encoded.value_or(value)));
}

}  // namespace

MessageForm MakeMessageForm(const MessageContent& content, bool server_has_8bitmime) {
  const int message_fd = content.fd;
  const TextClassifier* known_text = content.known_text;
  MessageForm form;
  HeaderBlock block;
  // An unreadable file leaves the form as for an empty one: the writer's read fails as well.
  if (content.header_from_file && Rewind(message_fd) && ReadHeaderBlock(message_fd, block)) {
    form.text_offset = block.body_offset;
    form.file_header = std::move(block.lines);
  }
  TextClassifier text;
  if (known_text != nullptr && form.text_offset == 0) {
    text = *known_text;
  } else {
    ClassifyFile(message_fd, form.text_offset, text);
  }
  // The footer is part of the text and shares its labels.
  for (const std::string& line : content.footer_lines) text.Add(line + "\n");
  const TextClass text_class = text.Result();
  form.text_class = text_class;
  form.charset = ChooseCharset(text_class, LocaleCharset());
  form.encoding = ChooseTransferEncoding(text_class, server_has_8bitmime);
  if (block.has_mime_field) {
    // The file says how its text is written, so the text goes exactly as it stands.
    form.encoding = text_class.has_8bit ? TransferEncoding::k8Bit : TransferEncoding::k7Bit;
    if (content.attachments.empty()) {
      form.labels = false;
      return form;
    }
    form.text_fields = TakeContentFields(form.file_header);
  }
  if (content.attachments.empty()) return form;
  std::vector<std::string> lines;
  LoadLineList(kMediaTypesFile, lines);
  const MediaTypes types(lines);
  for (size_t i = 0; i < content.attachments.size(); ++i) {
    const std::string& path = content.attachments[i];
    const std::string& name =
        i < content.attachment_names.size() ? content.attachment_names[i] : path;
    // Only a file whose name says nothing of its type, or says it is text, is read, and only
    // until it shows itself binary: a large archive or image costs no extra pass.
    TextClassifier content;
    const std::string listed = types.TypeFor(name);
    if (listed.empty() || SameIgnoringCase(std::string_view(listed).substr(0, 5), "text/")) {
      std::string reason;
      FileHandle file = OpenRegularFileForReading(path, reason);
      if (file.valid()) ClassifyFile(file.get(), 0, content, true);
    }
    form.attachments.push_back({path,
                                AttachmentType(types, name, content.Result(), LocaleCharset()) +
                                    "; " + AttachmentNameParameter(name),
                                AttachmentFileNameParameter(name)});
  }
  form.boundary = content.boundary.empty() ? NewBoundary() : content.boundary;
  return form;
}

std::vector<std::string> OwnHeaderLines(const std::string& sender, const std::string& recipient,
                                        const std::string& subject, const std::string& date_line,
                                        const std::string& message_id_line) {
  return {FoldedField("From", FormatWrittenMailbox(sender, 4)),
          FoldedField("To", FormatWrittenMailbox(recipient, 2)),
          FoldedField("Subject", EncodeHeaderText(subject, HeaderCharset(subject))), date_line,
          message_id_line};
}

std::vector<std::string> FileHeaderLines(const std::vector<std::string>& block_lines,
                                         HeaderAdditions additions) {
  // What the program adds is its own header, written as it writes that.
  additions.sender = FoldedValue("From", FormatWrittenMailbox(additions.sender, 4));
  if (!additions.subject.empty()) {
    additions.subject = FoldedValue(
        "Subject", EncodeHeaderText(additions.subject, HeaderCharset(additions.subject)));
  }
  const std::vector<std::string> lines = SendableHeader(block_lines, additions);
  std::vector<std::string> out;
  out.reserve(lines.size());
  size_t start = 0;
  while (start < lines.size()) {
    size_t end = start + 1;
    if (FieldNameLength(lines[start]) > 0) {
      while (end < lines.size() && !lines[end].empty() &&
             (lines[end][0] == ' ' || lines[end][0] == '\t')) {
        ++end;
      }
    }
    AppendSendableField(std::span(lines).subspan(start, end - start), out);
    start = end;
  }
  return out;
}

std::string UnreadableAttachment(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    std::string reason;
    if (!OpenRegularFileForReading(path, reason).valid()) {
      return "cannot read attachment " + VisibleText(path) + ": " + reason + ".";
    }
  }
  return "";
}

}  // namespace quillpost
