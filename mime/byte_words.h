#pragma once

// Eight bytes of text at a time in a 64-bit word: the scans of message text look at words, not
// bytes, where a line or a stretch is long.

#include <bit>
#include <cstdint>
#include <cstring>

namespace quillpost::words {

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighBits = 0x8080808080808080ULL;

/// The eight bytes at p, the first in the lowest bits: a byte's position is its bit index / 8.
inline uint64_t Load(const void* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

/// The high bit of each byte that is 0. Above the lowest such byte others may be set too, so
/// only the lowest is a position; as a yes/no answer it is exact.
constexpr uint64_t ZeroBytesLowest(uint64_t word) { return (word - kOnes) & ~word & kHighBits; }

/// The high bit of every byte that is 0, and of no other.
constexpr uint64_t ZeroBytes(uint64_t word) {
  constexpr uint64_t kLow7 = ~kHighBits;
  return ~(((word & kLow7) + kLow7) | word | kLow7);
}

/// The same for bytes equal to c.
constexpr uint64_t BytesEqual(uint64_t word, uint8_t c) { return ZeroBytes(word ^ (kOnes * c)); }

/// The index of the byte that holds the lowest set bit.
inline int FirstByte(uint64_t bits) { return std::countr_zero(bits) / 8; }

}  // namespace quillpost::words
