/*
 * Converts console text between UTF-16 and UTF-8 and maps console events, modes and handle values.
 * Utf16InputSource::Read pulls units through ReadUnits, passes them to the decoder and serves the
 * resulting bytes from converted_ until they are used up. The decoder keeps a split surrogate pair
 * between reads, so units must reach it in the order they were read. The mode, event and handle
 * functions are plain calculations without state.
 */
#include "client/console_text.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/utf8.h"

namespace client {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Console mode flags, as the system defines them.
constexpr unsigned long kProcessedInput = 0x0001;            // ENABLE_PROCESSED_INPUT
constexpr unsigned long kLineInput = 0x0002;                 // ENABLE_LINE_INPUT
constexpr unsigned long kEchoInput = 0x0004;                 // ENABLE_ECHO_INPUT
constexpr unsigned long kVirtualTerminalInput = 0x0200;      // ENABLE_VIRTUAL_TERMINAL_INPUT
constexpr unsigned long kProcessedOutput = 0x0001;           // ENABLE_PROCESSED_OUTPUT
constexpr unsigned long kWrapAtEolOutput = 0x0002;           // ENABLE_WRAP_AT_EOL_OUTPUT
constexpr unsigned long kDisableNewlineAutoReturn = 0x0008;  // DISABLE_NEWLINE_AUTO_RETURN

bool IsHighSurrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(char16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Callers pass no surrogates, since this does not check for them. U+20AC takes the three-byte
// branch and gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const base::DecodedRune rune = base::DecodeFirstRune(text);
    const char32_t c = rune.valid ? rune.rune : kReplacement;
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600 after the subtraction: the upper bits give 0xD83D, the low ten bits
      // 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    // A malformed byte is skipped alone, so decoding resumes at the very next byte and the loop
    // always advances.
    text.remove_prefix(rune.valid ? rune.size : 1);
  }
  return out;
}

std::string ConsoleInputDecoder::Feed(std::u16string_view units) {
  std::string out;
  if (ended_) return out;
  out.reserve(units.size() * 3);
  for (const char16_t unit : units) {
    if (pending_high_ != 0) {
      // Cleared before the unit is examined: without a partner the high surrogate becomes U+FFFD,
      // and the current unit still goes through the checks below, where it may end the input or be
      // kept as a new high surrogate.
      const char16_t high = std::exchange(pending_high_, 0);
      if (IsLowSurrogate(unit)) {
        AppendUtf8(out, 0x10000 + ((char32_t{high} - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      AppendUtf8(out, kReplacement);
    }
    if (unit == kConsoleEndOfInput) {
      ended_ = true;
      return out;
    }
    if (IsHighSurrogate(unit)) {
      pending_high_ = unit;
    } else if (IsLowSurrogate(unit)) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

std::string ConsoleInputDecoder::Finish() {
  std::string out;
  if (std::exchange(pending_high_, 0) != 0) AppendUtf8(out, kReplacement);
  return out;
}

base::Result<std::size_t> Utf16InputSource::Read(std::span<char> buffer) {
  // Loops because a read can convert to nothing, for example a lone high surrogate; returning 0
  // bytes then would look like end of input.
  while (served_ == converted_.size()) {
    converted_.clear();
    served_ = 0;
    if (at_end_) return std::size_t{0};
    char16_t units[kUnitsPerRead];
    auto read = ReadUnits(std::span<char16_t>(units, kUnitsPerRead));
    if (!read.ok()) return read.error();
    if (*read == 0) {
      at_end_ = true;
      converted_ = decoder_.Finish();
    } else {
      converted_ = decoder_.Feed(std::u16string_view(units, *read));
      // Only noted here: the bytes before the end character are served first, and a later call
      // returns 0 without reading the console again.
      if (decoder_.ended()) at_end_ = true;
    }
  }
  const std::size_t n = std::min(buffer.size(), converted_.size() - served_);
  std::memcpy(buffer.data(), converted_.data() + served_, n);
  served_ += n;
  return n;
}

int NotificationForConsoleEvent(unsigned long event) {
  switch (event) {
    case 0:  // CTRL_C_EVENT
    case 1:  // CTRL_BREAK_EVENT
      return 2;
    case 2:  // CTRL_CLOSE_EVENT
    case 5:  // CTRL_LOGOFF_EVENT
    case 6:  // CTRL_SHUTDOWN_EVENT
      return 15;
    default:
      return 0;
  }
}

unsigned long ConsoleInputMode(unsigned long mode) {
  // Sets three bits and clears one: 0x0200 becomes 0x0007.
  return (mode | kProcessedInput | kLineInput | kEchoInput) & ~kVirtualTerminalInput;
}

unsigned long ConsoleOutputMode(unsigned long mode) {
  return (mode | kProcessedOutput | kWrapAtEolOutput) & ~kDisableNewlineAutoReturn;
}

bool IsStandardHandle(std::intptr_t value) {
  return value != -1 && value != -2 && value != 0;
}

}  // namespace client
