// Decoding of UTF-8 one character at a time, for code that must treat malformed bytes as data.
#ifndef TALKERY_BASE_UTF8_H_
#define TALKERY_BASE_UTF8_H_

#include <cstddef>
#include <string_view>

namespace base {

// One decoded character. When `valid` is false the text at that position is not well-formed
// UTF-8 (a stray continuation byte, a truncated or overlong sequence, a surrogate or a value above
// U+10FFFF); `size` is then 1 and `rune` is meaningless: the caller treats that one byte on its
// own and decodes again from the next byte.
struct DecodedRune {
  char32_t rune = 0;
  std::size_t size = 0;
  bool valid = false;
};

// Decodes the character that starts at the front of `text`. `text` must not be empty.
DecodedRune DecodeFirstRune(std::string_view text);

// Decodes the character that ends at the back of `text`. `text` must not be empty. A byte that
// does not end a well-formed character is reported invalid with size 1.
DecodedRune DecodeLastRune(std::string_view text);

}  // namespace base

#endif  // TALKERY_BASE_UTF8_H_
