#include "client/terminal_safe.h"

#include "base/utf8.h"

namespace client {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendEscape(std::string& out, std::string_view introducer, unsigned value) {
  out.append(introducer);
  out.push_back(kHexDigits[(value >> 4) & 0xF]);
  out.push_back(kHexDigits[value & 0xF]);
}

}  // namespace

std::string TerminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const base::DecodedRune rune = base::DecodeFirstRune(text);
    if (!rune.valid) {
      const auto byte = static_cast<unsigned char>(text[0]);
      // Terminals in 8-bit mode read a bare 0x80 to 0x9F as a C1 control (0x9B starts a
      // control sequence), so those are neutralised too; other malformed bytes are inert.
      if (byte >= 0x80 && byte <= 0x9F) {
        AppendEscape(out, "\\x", byte);
      } else {
        out.push_back(text[0]);
      }
    } else if ((rune.rune < 0x20 && rune.rune != '\t') || rune.rune == 0x7F) {
      AppendEscape(out, "\\x", static_cast<unsigned>(rune.rune));
    } else if (rune.rune >= 0x80 && rune.rune <= 0x9F) {
      AppendEscape(out, "\\u00", static_cast<unsigned>(rune.rune));
    } else {
      out.append(text.substr(0, rune.size));
    }
    text.remove_prefix(rune.size);
  }
  return out;
}

}  // namespace client
