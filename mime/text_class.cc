#include "mime/text_class.h"

#include <algorithm>
#include <bit>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "mime/byte_words.h"

namespace quillpost {
namespace {

using words::kHighBits;
using words::kOnes;
constexpr uint64_t kCrs = kOnes * '\r';

// The high bit of each byte of the word that is 8-bit, NUL or CR; only the lowest is a
// position.
constexpr uint64_t SpecialBytes(uint64_t word) {
  return (word & kHighBits) | words::ZeroBytesLowest(word) | words::ZeroBytesLowest(word ^ kCrs);
}

// Non-zero when the 8 bytes at p hold an 8-bit byte, a NUL or a CR.
inline uint64_t Special(const char* p) { return SpecialBytes(words::Load(p)); }

// Skips whole 8-byte words that hold no 8-bit byte, NUL or CR: the stretch where only LFs
// matter. Stops at the first word holding anything else, or where fewer than 8 bytes are left.
// Four words at a time first, with one branch for all four.
const char* SkipPlainWords(const char* p, const char* end) {
  while (end - p >= 32 && (Special(p) | Special(p + 8) | Special(p + 16) | Special(p + 24)) == 0) {
    p += 32;
  }
  while (end - p >= 8 && Special(p) == 0) p += 8;
  return p;
}

// The length of the well-formed UTF-8 sequence of two to four bytes at p, 0 when there is
// none or it is cut by the end of the block.
size_t Utf8SequenceLength(const uint8_t* p, const uint8_t* end) {
  auto in = [](uint8_t c, uint8_t low, uint8_t high) { return c >= low && c <= high; };
  const uint8_t lead = p[0];
  if (in(lead, 0xC2, 0xDF)) return end - p >= 2 && in(p[1], 0x80, 0xBF) ? 2 : 0;
  if (in(lead, 0xE0, 0xEF)) {
    const uint8_t low = lead == 0xE0 ? 0xA0 : 0x80;   // below: an overlong form
    const uint8_t high = lead == 0xED ? 0x9F : 0xBF;  // above: a UTF-16 surrogate
    return end - p >= 3 && in(p[1], low, high) && in(p[2], 0x80, 0xBF) ? 3 : 0;
  }
  if (in(lead, 0xF0, 0xF4)) {
    const uint8_t low = lead == 0xF0 ? 0x90 : 0x80;   // below: an overlong form
    const uint8_t high = lead == 0xF4 ? 0x8F : 0xBF;  // above: past U+10FFFF
    return end - p >= 4 && in(p[1], low, high) && in(p[2], 0x80, 0xBF) && in(p[3], 0x80, 0xBF) ? 4
                                                                                               : 0;
  }
  return 0;
}

}  // namespace

const char* TextClassifier::AddPlainChunks(const char* const begin, const char* const end) {
#ifdef __SSE2__
  // Positions count from `begin`; the line under way started `line_length_` bytes before it.
  ptrdiff_t line_start = -static_cast<ptrdiff_t>(line_length_);
  size_t longest = class_.longest_line;
  const char* p = begin;
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i zero = _mm_setzero_si128();
  for (; end - p >= 64; p += 64) {
    __m128i v[4];
    for (int i = 0; i < 4; ++i) v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p) + i);
    __m128i special = _mm_or_si128(_mm_or_si128(v[0], v[1]), _mm_or_si128(v[2], v[3]));
    for (int i = 0; i < 4; ++i) {
      special =
          _mm_or_si128(special, _mm_or_si128(_mm_cmpeq_epi8(v[i], cr), _mm_cmpeq_epi8(v[i], zero)));
    }
    // The high bit of `special`'s bytes: an 8-bit byte, or a CR or NUL found.
    if (_mm_movemask_epi8(special) != 0) break;
    uint64_t lfs = 0;
    for (int i = 0; i < 4; ++i) {
      lfs |=
          static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v[i], lf))))
          << (16 * i);
    }
    class_.line_ends += static_cast<uint64_t>(std::popcount(lfs));
    const ptrdiff_t base = p - begin;
    // The line that the first LF ends; without one, the line so far, which is no longer than
    // the line will be. No branch on whether the chunk holds an LF: in ordinary text it is a
    // toss-up.
    longest = std::max(longest, static_cast<size_t>(base + std::countr_zero(lfs) - line_start));
    if (longest < 64) [[unlikely]] {
      // Lines between two LFs of the chunk are shorter than 64 bytes: they count only while
      // every line so far is short too.
      for (uint64_t rest = lfs & (lfs - 1); rest != 0; rest &= rest - 1) {
        const int at = std::countr_zero(rest);
        const int before = 63 - std::countl_zero(lfs & ((uint64_t{1} << at) - 1));
        longest = std::max(longest, static_cast<size_t>(at - before - 1));
      }
    }
    line_start = lfs != 0 ? base + 64 - std::countl_zero(lfs) : line_start;
  }
  class_.longest_line = longest;
  line_length_ = static_cast<size_t>((p - begin) - line_start);
  return p;
#else
  (void)end;
  return begin;
#endif
}

void TextClassifier::Add(const char* data, size_t size) {
  class_.bytes += size;
  const char* p = data;
  const char* const end = data + size;
  // Where whole chunks are tried next: a try that fails at once costs a chunk's checks, so
  // text that is not plain ASCII (CR LF line ends, UTF-8) is tried ever more rarely.
  const char* chunks_from = p;
  size_t chunk_skip = 64;
  while (p < end) {
    if (utf8_due_ == 0 && !after_cr_) {
      if (p >= chunks_from) {
        const char* const stopped = AddPlainChunks(p, end);
        if (end - stopped >= 64) {
          chunk_skip = stopped > p ? 64 : std::min<size_t>(2 * chunk_skip, 64 * 1024);
          chunks_from = stopped + chunk_skip;
        }
        p = stopped;
      }
      if (class_.valid_utf8) {
        p = AddUtf8(p, end);
      } else {
        const char* plain_end = SkipPlainWords(p, end);
        AddPlain(p, plain_end);
        p = plain_end;
      }
      if (p == end) break;
    }
    // What the fast paths leave: a CR, a NUL, a sequence cut by the block end or not
    // well-formed, and in text known to be no UTF-8 any 8-bit byte or line end. In well-formed
    // text that is one byte, then the fast paths go on; in text known to be no UTF-8 the 8-bit
    // bytes come in numbers, so a word's worth.
    const char* stop = p + std::min<ptrdiff_t>(class_.valid_utf8 ? 1 : 8, end - p);
    for (; p < stop; ++p) AddByte(static_cast<uint8_t>(*p));
  }
}

const char* TextClassifier::AddUtf8(const char* begin, const char* end) {
  const auto* p = reinterpret_cast<const uint8_t*>(begin);
  const auto* const stop = reinterpret_cast<const uint8_t*>(end);
  const uint8_t* const origin = p;
  // Positions count from `origin`; the line under way started `line_length_` bytes before it.
  ptrdiff_t line_start = -static_cast<ptrdiff_t>(line_length_);
  size_t longest = class_.longest_line;
  bool has_8bit = class_.has_8bit;
  uint64_t line_ends = 0;
  auto line_ends_at = [&](const uint8_t* lf) {
    longest = std::max(longest, static_cast<size_t>((lf - origin) - line_start));
    line_start = lf + 1 - origin;
    ++line_ends;
  };
  while (p < stop) {
    // In a word, the 7-bit bytes before the first 8-bit byte, CR or NUL go at once, their
    // LFs found by position.
    if (stop - p >= 8) {
      const uint64_t word = words::Load(p);
      const uint64_t special = SpecialBytes(word);
      const int plain = special == 0 ? 8 : words::FirstByte(special);
      if (plain > 0) {
        uint64_t lfs = words::BytesEqual(word, '\n');
        if (plain < 8) lfs &= (uint64_t{1} << (8 * plain)) - 1;
        for (; lfs != 0; lfs &= lfs - 1) line_ends_at(p + words::FirstByte(lfs));
        p += plain;
        continue;
      }
    }
    if (*p < 0x80) {
      if (*p == '\r' || *p == 0) break;
      if (*p == '\n') line_ends_at(p);
      ++p;
      continue;
    }
    // Sequences come in runs (a word in Greek or Cyrillic): the run is taken at once.
    const uint8_t* const run = p;
    while (p < stop && *p >= 0x80) {
      const size_t length = Utf8SequenceLength(p, stop);
      if (length == 0) break;
      p += length;
    }
    if (p == run) break;
    has_8bit = true;
  }
  class_.longest_line = longest;
  class_.has_8bit = has_8bit;
  class_.line_ends += line_ends;
  line_length_ = static_cast<size_t>((p - origin) - line_start);
  return reinterpret_cast<const char*>(p);
}

void TextClassifier::AddPlain(const char* p, const char* end) {
  while (p < end) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', end - p));
    if (lf == nullptr) {
      line_length_ += end - p;
      return;
    }
    line_length_ += lf - p;
    EndLine();
    p = lf + 1;
  }
}

void TextClassifier::AddByte(uint8_t c) {
  if (c >= 0x80) class_.has_8bit = true;
  if (class_.valid_utf8) {
    if (utf8_due_ > 0) {
      if (c >= utf8_low_ && c <= utf8_high_) {
        --utf8_due_;
        utf8_low_ = 0x80;
        utf8_high_ = 0xBF;
      } else {
        class_.valid_utf8 = false;
        utf8_due_ = 0;
      }
    } else if (c >= 0x80) {
      if (c >= 0xC2 && c <= 0xDF) {
        utf8_due_ = 1;
      } else if (c >= 0xE0 && c <= 0xEF) {
        utf8_due_ = 2;
        if (c == 0xE0) utf8_low_ = 0xA0;   // below: an overlong form
        if (c == 0xED) utf8_high_ = 0x9F;  // above: a UTF-16 surrogate
      } else if (c >= 0xF0 && c <= 0xF4) {
        utf8_due_ = 3;
        if (c == 0xF0) utf8_low_ = 0x90;   // below: an overlong form
        if (c == 0xF4) utf8_high_ = 0x8F;  // above: past U+10FFFF
      } else {
        class_.valid_utf8 = false;
      }
    }
  }
  if (after_cr_) {
    after_cr_ = false;
    if (c == '\n') return;  // the CR already ended the line
    class_.has_lone_cr = true;
  }
  switch (c) {
    case '\n':
      EndLine();
      break;
    case '\r':
      EndLine();
      after_cr_ = true;
      break;
    case '\0':
      class_.has_nul = true;
      ++line_length_;
      break;
    default:
      ++line_length_;
  }
}

void TextClassifier::EndLine() {
  ++class_.line_ends;
  class_.longest_line = std::max(class_.longest_line, line_length_);
  line_length_ = 0;
}

TextClass TextClassifier::Result() const {
  TextClass result = class_;
  if (utf8_due_ > 0) result.valid_utf8 = false;
  if (after_cr_) result.has_lone_cr = true;
  result.longest_line = std::max(result.longest_line, line_length_);
  return result;
}

std::string_view TransferEncodingName(TransferEncoding encoding) {
  switch (encoding) {
    case TransferEncoding::k7Bit:
      return "7bit";
    case TransferEncoding::k8Bit:
      return "8bit";
    case TransferEncoding::kQuotedPrintable:
      return "quoted-printable";
  }
  return "7bit";
}

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Whether text labelled with this locale character set could be read back by its receiver:
// the name must be a MIME token, and the set must be one whose bytes may be 8-bit. ASCII is
// out (the text is 8-bit), and so are the UTFs (the text is no valid UTF-8, and the others are
// no fit for a byte stream) and the 7-bit ISO-2022 forms.
bool IsEightBitCharset(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  std::string lower;
  for (char c : name) {
    if (c <= ' ' || c >= 0x7F || std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr) return false;
    lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  static constexpr std::string_view kSevenBit[] = {"ansi_x3.4-1968", "us-ascii", "ascii", "646",
                                                   "iso646-us",      "utf-7"};
  for (std::string_view seven_bit : kSevenBit) {
    if (lower == seven_bit) return false;
  }
  return !StartsWith(lower, "utf") && !StartsWith(lower, "ucs") && !StartsWith(lower, "iso-2022") &&
         !StartsWith(lower, "iso2022");
}

}  // namespace

std::string ChooseCharset(const TextClass& text, std::string_view locale_charset) {
  if (!text.has_8bit) return "us-ascii";
  if (text.valid_utf8) return "utf-8";
  if (IsEightBitCharset(locale_charset)) return std::string(locale_charset);
  return "unknown-8bit";
}

TransferEncoding ChooseTransferEncoding(const TextClass& text, bool server_has_8bitmime) {
  if (text.longest_line > 998 || text.has_nul || text.has_lone_cr ||
      (text.has_8bit && !server_has_8bitmime)) {
    return TransferEncoding::kQuotedPrintable;
  }
  return text.has_8bit ? TransferEncoding::k8Bit : TransferEncoding::k7Bit;
}

}  // namespace quillpost
