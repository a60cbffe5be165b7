#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillpost {

/// What one streaming pass over a message text found out.
struct TextClass {
  bool has_8bit = false;     ///< some byte is 0x80 or above
  bool valid_utf8 = true;    ///< the whole text is well-formed UTF-8 (no overlongs, surrogates)
  bool has_nul = false;      ///< some byte is 0
  bool has_lone_cr = false;  ///< some CR is not followed by LF (a CR at the very end included)
  size_t longest_line = 0;   ///< octets in the longest line, its line end not counted
  uint64_t bytes = 0;        ///< octets in all
  uint64_t line_ends = 0;    ///< LFs and CRs: each may become a CR LF on the wire
};

/// Learns a TextClass from a text fed in blocks that may be split anywhere (inside a CR LF
/// pair or a UTF-8 sequence too). Line ends are LF, CR LF and lone CR. 7-bit text without
/// CR or NUL is scanned a word at a time, so plain text costs little more than finding its LFs;
/// well-formed UTF-8 a sequence at a time.
class TextClassifier {
 public:
  /// Takes the next block of the text.
  void Add(const char* data, size_t size);
  void Add(std::string_view text) { Add(text.data(), text.size()); }
  /// What the text given so far holds; a UTF-8 sequence still open counts as ill-formed, and
  /// a CR at the end as a lone CR.
  TextClass Result() const;
  /// Whether what came so far already rules out text: a NUL, or ill-formed UTF-8 (a sequence
  /// that the next block may still complete does not count).
  bool KnownBinary() const { return class_.has_nul || !class_.valid_utf8; }

 private:
  // Takes 64-byte chunks of 7-bit text without CR or NUL, as long as they come; returns where
  // it stopped. Lines are measured from the chunks' LF positions, without a branch per line.
  const char* AddPlainChunks(const char* begin, const char* end);
  // Counts the lines of a stretch that holds no CR, NUL or 8-bit byte.
  void AddPlain(const char* p, const char* end);
  // Takes whole well-formed UTF-8 sequences, 7-bit bytes and LFs up to the first CR, NUL or
  // anything else; returns where it stopped.
  const char* AddUtf8(const char* begin, const char* end);
  void AddByte(uint8_t c);
  void EndLine();

  TextClass class_;
  size_t line_length_ = 0;
  bool after_cr_ = false;
  // The UTF-8 sequence under way: continuation bytes still due, and the range allowed for the
  // next one (narrower after E0, ED, F0 and F4, which is how overlongs and surrogates fail).
  int utf8_due_ = 0;
  uint8_t utf8_low_ = 0x80;
  uint8_t utf8_high_ = 0xBF;
};

/// The Content-Transfer-Encoding a text is sent with.
enum class TransferEncoding { k7Bit, k8Bit, kQuotedPrintable };

/// "7bit", "8bit" or "quoted-printable".
std::string_view TransferEncodingName(TransferEncoding encoding);

/// The charset parameter for a text: "us-ascii" for 7-bit text, "utf-8" for valid UTF-8, else
/// `locale_charset` when it names a character set that uses 8-bit bytes one to a character or
/// in a multibyte form of its own (not ASCII, not a UTF or 7-bit ISO-2022 form, and a
/// well-formed MIME token), else "unknown-8bit".
std::string ChooseCharset(const TextClass& text, std::string_view locale_charset);

/// quoted-printable when a line is longer than 998 octets, the text holds NUL or a lone CR,
/// or it is 8-bit and the server lacks 8BITMIME; else 8bit for 8-bit text, else 7bit.
TransferEncoding ChooseTransferEncoding(const TextClass& text, bool server_has_8bitmime);

}  // namespace quillpost
