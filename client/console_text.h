// The console's side of text: its UTF-16 characters to and from UTF-8, its end-of-input character,
// and which console control events the program takes. Pure code, used by the Windows console and
// tested on every platform.
#ifndef TALKERY_CLIENT_CONSOLE_TEXT_H_
#define TALKERY_CLIENT_CONSOLE_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "client/line_reader.h"

namespace client {

// The character that ends console input where it stands (typed as Ctrl+Z).
inline constexpr char16_t kConsoleEndOfInput = 0x1A;

// `text` in UTF-16 for a console write. Every byte that is not part of well-formed UTF-8 becomes
// U+FFFD, so text from other users can never make the conversion fail.
std::u16string Utf8ToUtf16(std::string_view text);

// Console input as UTF-8, from UTF-16 units that arrive over any number of reads.
class ConsoleInputDecoder {
 public:
  // Converts the units of one read. A high surrogate at the end is kept and joined with the low
  // surrogate that starts the next read; a surrogate without its partner becomes U+FFFD. The
  // end-of-input character ends the input: what came before it is returned, the rest of the read
  // is dropped, and ended() is true from then on (later calls return nothing).
  std::string Feed(std::u16string_view units);
  // At end of input: a kept high surrogate, as U+FFFD; nothing otherwise.
  std::string Finish();
  bool ended() const { return ended_; }

 private:
  char16_t pending_high_ = 0;  // a high surrogate that waits for its low surrogate
  bool ended_ = false;
};

// An InputSource over a console that hands out UTF-16 units: converts them to UTF-8 and serves the
// bytes in pieces of any size. The end-of-input character ends the input after the bytes typed
// before it; a read of zero units is end of input; a failed read is the read's error.
class Utf16InputSource : public InputSource {
 public:
  base::Result<std::size_t> Read(std::span<char> buffer) override;

 protected:
  // Reads at most units.size() units (at least 1): how many were read, 0 at end of input, or
  // the failure.
  virtual base::Result<std::size_t> ReadUnits(std::span<char16_t> units) = 0;

 private:
  static constexpr std::size_t kUnitsPerRead = 4096;

  ConsoleInputDecoder decoder_;
  std::string converted_;   // converted bytes not handed out yet
  std::size_t served_ = 0;  // of converted_
  bool at_end_ = false;
};

// The notification a console control event stands for: 2 (interrupt) for Ctrl+C (event 0) and
// Ctrl+Break (1); 15 (terminate) for closing the console (2), log-off (5) and shutdown (6); 0 for
// any other event, which the program leaves to the system's default handling.
int NotificationForConsoleEvent(unsigned long event);

// The console input mode the console reader works in, from the mode the console is in: line
// input with echo, and Ctrl+C taken by the system as a control event (processed input), so that
// a console left in raw mode by another program does not deliver Enter as a bare "\r" and Ctrl+C
// as a character; key sequences instead of keys (virtual terminal input) off. Other settings
// (insert mode, quick edit) stay as they are.
unsigned long ConsoleInputMode(unsigned long mode);

// The console output mode prints rely on: control characters processed, lines wrapped at the
// window's edge, and a line feed that also returns the cursor to the line's start, whatever a
// parent program set (DISABLE_NEWLINE_AUTO_RETURN). Other settings stay as they are.
unsigned long ConsoleOutputMode(unsigned long mode);

// Whether the value the C runtime gives for a standard stream's handle (_get_osfhandle) stands
// for a handle at all: not INVALID_HANDLE_VALUE (-1), not -2 (the runtime's value for a standard
// stream with no handle behind it, which is also the current thread's pseudo-handle and so passes
// an INVALID_HANDLE_VALUE test), not null (what the system keeps for a missing standard handle).
bool IsStandardHandle(std::intptr_t value);

}  // namespace client

#endif  // TALKERY_CLIENT_CONSOLE_TEXT_H_
