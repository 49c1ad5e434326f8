/*
 * Narrows a view from the front, then from the back, one decoded character at a time, without
 * copying.
 */
#include "base/trim.h"

#include "base/utf8.h"

namespace base {

bool IsWhiteSpace(char32_t rune) {
  switch (rune) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view text) {
  // The empty check also meets the decoder's precondition; text of white space alone is used up
  // here.
  while (!text.empty()) {
    const DecodedRune first = DecodeFirstRune(text);
    if (!first.valid || !IsWhiteSpace(first.rune)) break;
    // Drops the whole encoded character: three bytes for U+3000.
    text.remove_prefix(first.size);
  }
  while (!text.empty()) {
    const DecodedRune last = DecodeLastRune(text);
    if (!last.valid || !IsWhiteSpace(last.rune)) break;
    text.remove_suffix(last.size);
  }
  return text;
}

}  // namespace base
