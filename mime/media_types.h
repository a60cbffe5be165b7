#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mime/text_class.h"

namespace quillpost {

/// The media types of a mime.types file, looked up by file name extension.
class MediaTypes {
 public:
  /// Reads the file's lines: "type/subtype ext1 ext2 ..." separated by blanks, "#" starting a
  /// comment to the line end. A line whose first field is no type/subtype is skipped; an
  /// extension listed twice keeps its first type.
  explicit MediaTypes(const std::vector<std::string>& lines);

  /// The type for the extension of the file name (after its last "." in the name after its
  /// last "/", case ignored; a hidden file's leading "." starts no extension); empty when the
  /// extension is unknown or there is none.
  std::string TypeFor(std::string_view file_name) const;

 private:
  std::unordered_map<std::string, std::string> types_;  // lower-case extension to type
};

/// The Content-Type of an attachment: the type its extension is listed with, else
/// "text/plain; charset=us-ascii" or "text/plain; charset=utf-8" when its content is 7-bit or
/// UTF-8 text without NUL, else "application/octet-stream". A listed text/... type gets the
/// charset its content calls for, chosen as the message text's is (ChooseCharset with
/// `locale_charset`), unless the content holds a NUL. `content` may be the class of a first
/// part of the file only, once that part showed it binary (a NUL, or no UTF-8).
std::string AttachmentType(const MediaTypes& types, std::string_view file_name,
                           const TextClass& content, std::string_view locale_charset = {});

/// The filename parameter for an attachment's Content-Disposition, for the name in `path`
/// after its last "/": filename="name" (with "\" before '"' and '\') for printable ASCII
/// without "=?" (which readers would decode as an encoded-word), else filename*=utf-8''name
/// percent-encoded (the charset unknown-8bit when the name is no valid UTF-8). A value too
/// long for one folded line is cut into numbered continuations (filename*0=...,
/// filename*1=...) of at most 70 characters each, joined by "; " so that FoldHeaderLine can
/// fold between them, and cut between whole characters only.
std::string AttachmentFileNameParameter(std::string_view path);

/// The name parameter for an attachment's Content-Type, for readers that know no RFC 2231
/// filename: name="name" (escaped as above) for printable ASCII without "=?" that folding can
/// fit on lines of 78, else the name as encoded-words (in the charset of its own text) inside
/// the quotes, separated by blanks where folding may cut, each short enough that every folded
/// line stays within 78.
std::string AttachmentNameParameter(std::string_view path);

}  // namespace quillpost
