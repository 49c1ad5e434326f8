// Making text from other chat users safe to show on a terminal.
#ifndef TALKERY_CLIENT_TERMINAL_SAFE_H_
#define TALKERY_CLIENT_TERMINAL_SAFE_H_

#include <string>
#include <string_view>

namespace client {

// `text` with every byte or character that a terminal would act upon shown in an inert, visible
// form, so that received text cannot move the cursor, rewrite earlier lines, set the window title,
// write the clipboard or start a line of its own:
//   - C0 controls except horizontal tab, and DEL, become "\xHH" (ESC is "\x1b", LF is "\x0a");
//   - the C1 controls U+0080 to U+009F, written as well-formed UTF-8, become "\u0080" to "\u009f";
//   - a lone byte 0x80 to 0x9F that is not part of well-formed UTF-8 becomes "\xHH".
// Every other byte is kept exactly: well-formed UTF-8 of any script, tabs, backslashes, and other
// malformed bytes.
std::string TerminalSafe(std::string_view text);

}  // namespace client

#endif  // TALKERY_CLIENT_TERMINAL_SAFE_H_
