// Trimming of white space around a typed line.
#ifndef TALKERY_BASE_TRIM_H_
#define TALKERY_BASE_TRIM_H_

#include <string_view>

namespace base {

// Whether `rune` has the Unicode White_Space property: U+0009 to U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsWhiteSpace(char32_t rune);

// `text` without the white-space characters at either end. The text is read as UTF-8; a byte that
// is not part of well-formed UTF-8 counts as a character that is not white space, so trimming stops
// there. Nothing inside the text changes. The result views `text`.
std::string_view TrimSpace(std::string_view text);

}  // namespace base

#endif  // TALKERY_BASE_TRIM_H_
