#include "base/utf8.h"

#include <cstdint>

namespace base {
namespace {

constexpr DecodedRune kInvalid{0, 1, false};

bool IsContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

}  // namespace

DecodedRune DecodeFirstRune(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t size = 0;
  char32_t rune = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    rune = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    rune = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    rune = b0 & 0x07;
    min = 0x10000;
  } else {
    return kInvalid;  // continuation byte, 0xC0/0xC1 (always overlong) or 0xF5 and above
  }
  if (text.size() < size) return kInvalid;
  for (std::size_t i = 1; i < size; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (!IsContinuation(b)) return kInvalid;
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return kInvalid;
  return {rune, size, true};
}

DecodedRune DecodeLastRune(std::string_view text) {
  const std::size_t end = text.size();
  const auto last = static_cast<unsigned char>(text[end - 1]);
  if (last < 0x80) return {last, 1, true};
  // Walk back over continuation bytes to the byte that may start the last character; a
  // character is at most four bytes long.
  std::size_t start = end - 1;
  const std::size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && IsContinuation(static_cast<unsigned char>(text[start])))
    --start;
  const DecodedRune rune = DecodeFirstRune(text.substr(start));
  if (!rune.valid || start + rune.size != end) return kInvalid;
  return rune;
}

}  // namespace base
