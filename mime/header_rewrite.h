#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillpost {

/// The header block at the top of a message file (option -h).
///
/// The block is the run of lines from the file's start that are header fields ("Name:" with a
/// name of printable ASCII other than ':') or their continuation lines (starting with a blank
/// or a tab). It ends:
///  - at an empty line, which belongs to it: the text starts after that line's end;
///  - at any other line that is no field (a body without the empty line): the text starts at
///    that line, which is never taken as header;
///  - at the end of the file or at a Ctrl+Z: the whole file is header, the text is empty (or
///    starts at the Ctrl+Z, and the bytes from there on are the text as they stand).
/// So a file whose first line is empty has no header lines and its text starts after that
/// line; a file whose first line is no field has no header lines and its text is the whole
/// file. Line ends are LF, CR LF or a lone CR.
struct HeaderBlock {
  /// The block's lines as written, without their line ends and without the empty line.
  std::vector<std::string> lines;
  /// Where the text after the block starts, in bytes from the start of the file.
  std::uint64_t body_offset = 0;
  /// The block has "MIME-Version:" or a "Content-..." field: the file labels its own content.
  bool has_mime_field = false;
  /// The block did not end within kMaxHeaderBlockBytes: it is no header to send.
  bool too_long = false;
};

/// Splits `text` (the start of a file, or all of it when `complete`) into its header block.
/// False when `text` is not complete and ends inside the block: more of the file is needed.
bool SplitHeaderBlock(std::string_view text, bool complete, HeaderBlock& block);

/// The most a header block may take. A file whose block runs on longer is read as having none,
/// and marked too long: a header is never held in memory without bound, nor sent as text.
inline constexpr std::uint64_t kMaxHeaderBlockBytes = 1 << 20;

/// Reads the header block from the open file `fd`, from its current position (normally the
/// start). False when the file cannot be read; `block` is then empty.
bool ReadHeaderBlock(int fd, HeaderBlock& block);

/// One field of a header block, unfolded.
struct HeaderField {
  std::string name;   // as written, before the colon
  std::string value;  // after the colon, continuation lines joined on, blanks trimmed off
};

/// The fields of a block's lines, in order. Continuation lines are joined to their field
/// without their line ends (RFC 5322 unfolding); lines that are neither are skipped.
std::vector<HeaderField> UnfoldHeaderFields(const std::vector<std::string>& lines);

/// True when `name` is `key` in any letter case.
bool SameFieldName(std::string_view name, std::string_view key);

/// The length of the field name when `line` starts a header field ("Name:", the name of
/// printable ASCII other than ':', blanks allowed before the colon), else 0.
size_t FieldNameLength(std::string_view line);

/// Where the value of the field `line` starts: after its colon; 0 when it starts no field.
size_t FieldValueStart(std::string_view line);

/// What the program adds to a message file's own header block, each only when it is missing.
struct HeaderAdditions {
  std::string sender;      // the "From:" value (Message::MyEmail)
  std::string subject;     // the "Subject:" value; empty: none was given (-s or the menu)
  std::string date;        // the "Date:" value
  std::string message_id;  // the "Message-ID:" value, with its angle brackets
  std::span<const std::string> header_lines;  // the header file's lines (Settings::HeaderLines)
};

/// The header lines to send for a message file's own header block (`file_header_lines`, as
/// HeaderBlock::lines holds them). The file's lines come first, as written, except every
/// "Bcc:" field with its continuation lines: blind copies are never shown to anyone. Then, in
/// this order: "From:", "Subject:" (only when a subject was given), "Date:" and "Message-ID:"
/// when the block has no such field (any letter case), then the header file's lines, less
/// those that would repeat a field a message may carry only once, or name blind copies. No line
/// ends; the empty line after the header is the caller's.
std::vector<std::string> SendableHeader(const std::vector<std::string>& file_header_lines,
                                        const HeaderAdditions& add);

/// The lines less every "Bcc:" field (any case, blanks before the colon, with its continuation
/// lines): blind copies are never shown to anyone.
std::vector<std::string> WithoutBlindCopies(const std::vector<std::string>& lines);

/// Takes the content fields ("Content-...", with their continuation lines) out of `lines` and
/// returns them, and drops "MIME-Version:": what labels a text of its own, for when that text
/// becomes a part of a message whose header the program labels.
std::vector<std::string> TakeContentFields(std::vector<std::string>& lines);

}  // namespace quillpost
