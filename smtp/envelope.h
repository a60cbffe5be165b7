#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mime/header_rewrite.h"

namespace quillpost {

/// One recipient as the front-end read it, taken apart once.
struct Address {
  /// As given (a list line or a word, trimmed): shown to the user and written in "To:".
  std::string written;
  /// For the envelope: the text inside the first pair of angle brackets when `written` holds
  /// one, else all of it.
  std::string mailbox;

  /// Takes `written` apart.
  static Address Of(std::string_view written);
  /// Whether the mailbox can go on the wire: not empty, and no blank, "<", ">" or control byte
  /// that could end the command or smuggle parameters into it; and no control byte but Tab in
  /// what is written either, which goes into the header.
  bool Sendable() const;
};

/// The address for the envelope: the text inside the first pair of angle brackets when the
/// value holds one, else the whole value.
std::string EnvelopeAddress(std::string_view value);

/// Whether an envelope address can go on the wire (see Address::Sendable).
bool IsSendableAddress(std::string_view address);

/// Who sends a message to whom, and what its own header says of it.
struct Envelope {
  /// The sender as configured or taken from the header: "name <address>" or the address.
  std::string sender{};
  /// One transaction each, in order.
  std::vector<Address> recipients{};
  std::string subject{};          // with its own header (-h) only what was given; may be empty
  std::string date_line{};        // "Date: ..."
  std::string message_id_line{};  // "Message-ID: <...>"
};

/// What a message file's own header (-h) gets from the envelope when it lacks it: the sender,
/// the subject when one was given, the Date and Message-ID, and the header file's lines.
HeaderAdditions FileHeaderAdditions(const Envelope& envelope,
                                    const std::vector<std::string>& header_lines);

}  // namespace quillpost
