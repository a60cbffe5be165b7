/*
 * Splits recipient text into what is shown and what goes on the envelope, decides whether an
 * address may go on the wire, and gathers what a file's own header takes from the envelope.
 * Address::Of and EnvelopeAddress share one angle-bracket rule. Sendable checks the whole written
 * text for control bytes and the mailbox with IsSendableAddress.
 */
#include "smtp/envelope.h"

#include "console/visible_text.h"

namespace quillpost {

Address Address::Of(std::string_view written) {
  return Address{std::string(written), EnvelopeAddress(written)};
}

bool Address::Sendable() const {
  // A control byte anywhere, a display name's included, would reach the wire in the header.
  return !HasControlByte(written) && IsSendableAddress(mailbox);
}

std::string EnvelopeAddress(std::string_view value) {
  size_t open = value.find('<');
  if (open != std::string_view::npos) {
    size_t close = value.find('>', open + 1);
    if (close != std::string_view::npos) {
      // "Ann <a@b>" gives open 4, close 8, and the three bytes "a@b"; a "<" without a later ">"
      // falls through to the whole value.
      return std::string(value.substr(open + 1, close - open - 1));
    }
  }
  return std::string(value);
}

namespace {

// The value of a "Name: value" line.
std::string FieldValue(const std::string& line) {
  size_t at = line.find(':');
  // Blanks after the colon are skipped, so a line with no colon, or nothing after it, gives an
  // empty value.
  if (at != std::string::npos) at = line.find_first_not_of(' ', at + 1);
  return at == std::string::npos ? std::string() : line.substr(at);
}

}  // namespace

HeaderAdditions FileHeaderAdditions(const Envelope& envelope,
                                    const std::vector<std::string>& header_lines) {
  return {.sender = envelope.sender,
          .subject = envelope.subject,
          .date = FieldValue(envelope.date_line),
          .message_id = FieldValue(envelope.message_id_line),
          .header_lines = header_lines};
}

bool IsSendableAddress(std::string_view address) {
  if (address.empty()) return false;
  for (char c : address) {
    unsigned char u = static_cast<unsigned char>(c);
    // 32 and below covers the blank and every control byte; bytes from 128 up pass, so UTF-8
    // addresses stay sendable.
    if (u <= 32 || u == 127 || c == '<' || c == '>') return false;
  }
  return true;
}

}  // namespace quillpost
