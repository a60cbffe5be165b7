#include "app/message_form.h"

#include <cstring>
#include <random>
#include <sstream>

#include "app/address_list.h"
#include "app/encoded_words.h"
#include "app/line_list.h"
#include "app/media_types.h"
#include "console/files.h"
#include "console/process.h"

namespace quillpost {

namespace {

constexpr size_t kBlock = 64 * 1024;
constexpr const char* kMediaTypesFile = "/etc/mime.types";

// Classifies what the file holds from its start; false when it cannot be read.
bool ClassifyFile(int fd, TextClassifier& classifier) {
  if (!Rewind(fd)) return false;
  std::string block(kBlock, '\0');
  for (;;) {
    long n = ReadSome(fd, block.data(), block.size());
    if (n < 0) return false;
    if (n == 0) return true;
    classifier.Add(block.data(), static_cast<size_t>(n));
  }
}

std::string Boundary() {
  std::random_device device;
  std::ostringstream text;
  text << "=_quillpost_" << std::hex << device() << device() << "_" << ProcessId();
  return text.str();
}

// A header value's own charset: its text decides, as the message's text decides its own.
std::string CharsetOf(const std::string& value) {
  TextClassifier classifier;
  classifier.Add(value);
  return ChooseCharset(classifier.Result(), LocaleCharset());
}

bool IsAscii(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// An address field: the value as it is when it is ASCII, else its mailboxes with their display
// names in encoded words.
std::string AddressField(const std::string& value) {
  if (IsAscii(value)) return value;
  std::vector<Mailbox> mailboxes = ParseAddressList(value);
  if (mailboxes.empty()) return EncodeHeaderText(value, CharsetOf(value));
  std::string field;
  for (const Mailbox& mailbox : mailboxes) {
    if (!field.empty()) field += ", ";
    field += FormatMailbox(mailbox.display_name, mailbox.address, CharsetOf(mailbox.display_name));
  }
  return field;
}

// "Name: value", folded where it can be, without the final line end (the writer adds it).
std::string Folded(std::string_view name, const std::string& value) {
  std::string line = FoldHeaderLine(name, value);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace

MessageForm MakeMessageForm(const Settings& settings, const Options& options, int message_fd,
                            bool server_has_8bitmime) {
  MessageForm form;
  TextClassifier text;
  ClassifyFile(message_fd, text);
  // The footer is part of the text and shares its labels.
  for (const std::string& line : settings.FooterLines) text.Add(line + "\n");
  const TextClass text_class = text.Result();
  form.charset = ChooseCharset(text_class, LocaleCharset());
  form.encoding = ChooseTransferEncoding(text_class, server_has_8bitmime);
  // A message file with its own header gets no labels of ours: its text goes as it is.
  if (options.HeaderFromFile) {
    form.encoding = text_class.has_8bit ? TransferEncoding::k8Bit : TransferEncoding::k7Bit;
    return form;
  }
  if (options.Attachments.empty()) return form;
  std::vector<std::string> lines;
  LoadLineList(kMediaTypesFile, lines);
  const MediaTypes types(lines);
  for (const std::string& path : options.Attachments) {
    TextClassifier content;
    FileHandle file = OpenNonDirectoryForReading(path);
    if (file.valid()) ClassifyFile(file.get(), content);
    form.attachments.push_back(
        {path, AttachmentType(types, path, content.Result()), AttachmentFileNameParameter(path)});
  }
  form.boundary = Boundary();
  return form;
}

std::vector<std::string> OwnHeaderLines(const std::string& sender, const std::string& recipient,
                                        const std::string& subject, const std::string& date_line,
                                        const std::string& message_id_line) {
  return {Folded("From", AddressField(sender)), Folded("To", AddressField(recipient)),
          Folded("Subject", EncodeHeaderText(subject, CharsetOf(subject))), date_line,
          message_id_line};
}

std::string UnreadableAttachment(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    FileHandle file = OpenNonDirectoryForReading(path);
    if (!file.valid()) {
      return "cannot read attachment " + path + ": " + std::strerror(errno) + ".";
    }
  }
  return "";
}

}  // namespace quillpost
