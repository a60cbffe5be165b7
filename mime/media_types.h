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
/// UTF-8 text without NUL, else "application/octet-stream".
std::string AttachmentType(const MediaTypes& types, std::string_view file_name,
                           const TextClass& content);

/// The filename parameter for an attachment's Content-Disposition, for the name in `path`
/// after its last "/": filename="name" (with "\" before '"' and '\') for printable ASCII,
/// else filename*=utf-8''name percent-encoded (the charset unknown-8bit when the name is no
/// valid UTF-8). A value too long for one folded line is cut into numbered continuations
/// (filename*0=..., filename*1=...) of at most 70 characters each, joined by "; " so that
/// FoldHeaderLine can fold between them.
std::string AttachmentFileNameParameter(std::string_view path);

}  // namespace quillpost
