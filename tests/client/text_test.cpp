// Trimming and terminal-safe escaping of typed and received text.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/trim.h"
#include "base/utf8.h"
#include "client/terminal_safe.h"

namespace client {
namespace {

// Encodes by hand, independently of the base library under test. U+3000 takes the third branch:
// 0xE0 | 3, then 0x80 | 0 twice, giving E3 80 80. Surrogates and values above U+10FFFF are not
// checked for, so callers must pass valid characters.
std::string Utf8(char32_t rune) {
  std::string out;
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    // For U+0085, 0x85 >> 6 is 2 and the low six bits are 5, giving C2 85.
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
  return out;
}

TEST(TrimSpace, RemovesEveryWhiteSpaceCharacterAtBothEnds) {
  std::vector<char32_t> white = {0x09, 0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Adds the run U+2000 to U+200A, eleven characters, to the single ones above.
  for (char32_t r = 0x2000; r <= 0x200A; ++r)
    white.push_back(r);
  for (const char32_t r : white) {
    const std::string ws = Utf8(r);
    // Two characters in front check that trimming repeats, and the one between "a" and "b" must
    // survive.
    EXPECT_EQ(base::TrimSpace(ws + ws + "a" + ws + "b" + ws), "a" + ws + "b")
        << std::hex << static_cast<std::uint32_t>(r);
    // With nothing but white space, trimming from both ends must meet at an empty string.
    EXPECT_EQ(base::TrimSpace(ws), "") << std::hex << static_cast<std::uint32_t>(r);
  }
}

TEST(TrimSpace, KeepsCharactersWithoutTheWhiteSpaceProperty) {
  // Neighbours of the white-space ranges, and characters often mistaken for white space.
  const char32_t kept[] = {0x00,   0x08,   0x0E,   0x1F,   0x21,   0x7F,   0x84,   0x86,
                           0x9F,   0xA1,   0x167F, 0x1681, 0x180E, 0x1FFF, 0x200B, 0x2027,
                           0x202A, 0x202E, 0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF};
  for (const char32_t r : kept) {
    const std::string c = Utf8(r);
    // The plain spaces around `c` make the trimming run right up to it from both sides, where it
    // must stop.
    EXPECT_EQ(base::TrimSpace(" " + c + " "), c) << std::hex << static_cast<std::uint32_t>(r);
  }
}

TEST(TrimSpace, StopsAtBytesThatAreNotWellFormedUtf8) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Trimming works on whole characters from either end. In "\x80\xe3\x80\x80" the last three bytes
  // must be recognised as U+3000 and removed, though the stray byte before them is also a
  // continuation byte. In "\xe3\x80\x80\xe3\x80" the first three go and the incomplete rest stays.
  const Case cases[] = {
      {"  Ann  \r", "Ann"},
      {" \xff ", "\xff"},
      {"\x80 x \x80", "\x80 x \x80"},
      {" \xc0\xa0 ", "\xc0\xa0"},            // overlong encoding of a space
      {"x\xe3\x80", "x\xe3\x80"},            // U+3000 cut short
      {"\xe3\x80\x80\xe3\x80", "\xe3\x80"},  // whole U+3000, then a cut-short one
      {"\x80\xe3\x80\x80", "\x80"},          // a stray continuation byte before U+3000
      {"a b", "a b"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(base::TrimSpace(c.in), c.want) << c.in;
}

TEST(Utf8, DecodesWellFormedAndRejectsMalformedSequences) {
  struct Case {
    std::string in;
    bool valid;
    char32_t rune;
    std::size_t size;
  };
  // Malformed rows expect size 1 whatever their length, so a caller can step over one bad byte and
  // try again. Their rune of 0 is a filler that is not compared.
  const Case cases[] = {
      {"a", true, 'a', 1},
      {"\xc2\x85", true, 0x85, 2},
      {"\xe2\x82\xac", true, 0x20AC, 3},
      {"\xf0\x9f\x98\x80", true, 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", true, 0x10FFFF, 4},
      {"\xf4\x90\x80\x80", false, 0, 1},  // above U+10FFFF
      {"\xed\xa0\x80", false, 0, 1},      // a surrogate
      {"\xe0\x80\xaf", false, 0, 1},      // overlong
      {"\xc1\xbf", false, 0, 1},          // overlong
      {"\xe2\x82", false, 0, 1},          // cut short
      {"\x9b", false, 0, 1},
      {"\xff", false, 0, 1},
  };
  for (const Case& c : cases) {
    const base::DecodedRune first = base::DecodeFirstRune(c.in);
    EXPECT_EQ(first.valid, c.valid) << c.in;
    EXPECT_EQ(first.size, c.size) << c.in;
    if (c.valid) {
      EXPECT_EQ(static_cast<std::uint32_t>(first.rune), static_cast<std::uint32_t>(c.rune)) << c.in;
    }
    // The extra lead byte in front checks that decoding from the end stays within the last
    // character: "\xe2\xc2\x85" must give U+0085 with size 2. With "\x9b" it forms E2 9B, still
    // one byte short of a character, so the result stays malformed with size 1.
    const base::DecodedRune last = base::DecodeLastRune("\xe2" + c.in);
    EXPECT_EQ(last.valid, c.valid) << c.in;
    EXPECT_EQ(last.size, c.size) << c.in;
    if (c.valid) {
      EXPECT_EQ(static_cast<std::uint32_t>(last.rune), static_cast<std::uint32_t>(c.rune)) << c.in;
    }
  }
}

TEST(TerminalSafe, EscapesControlsAndKeepsEverythingElse) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"\x1b]52;c;aGk=\x1b\\", "\\x1b]52;c;aGk=\\x1b\\"},
      {"ok\n[2] Mallory: fake", "ok\\x0a[2] Mallory: fake"},
      {"a\rb", "a\\x0db"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"tab\there", "tab\there"},
      {"\xc2\x9b"
       "31m",
       "\\u009b31m"},  // C1 control sequence introducer as a character
      {"\xc2\x85", "\\u0085"},
      {"\x9b"
       "31m",
       "\\x9b31m"},               // the same as a lone 8-bit byte
      {"\xe2\x9b", "\xe2\\x9b"},  // a cut-short sequence: its lead byte is kept as is
      {"\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80 \xe4\xbd\xa0\xe5\xa5\xbd",
       "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80 \xe4\xbd\xa0\xe5\xa5\xbd"},
      {"\xff\xfe\xc3(\xa0", "\xff\xfe\xc3(\xa0"},
      {"back\\slash", "back\\slash"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TerminalSafe(c.in), c.want) << c.in;
}

// Whatever the input, the output holds no byte a terminal acts upon: no C0 control but tab, no
// DEL, and bytes 0x80 to 0x9F only inside well-formed characters from U+00A0 up.
TEST(TerminalSafe, OutputNeverCarriesAControlForRandomInput) {
  // The fixed seed repeats the same inputs from run to run with a given standard library, so a
  // failure can be reproduced.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 24);
  for (int round = 0; round < 20000; ++round) {
    std::string in;
    // The length is drawn once, when the loop starts; a draw of 0 tests the empty input.
    for (int i = length(random); i > 0; --i)
      in += static_cast<char>(byte(random));
    const std::string out = TerminalSafe(in);
    std::string_view rest = out;
    while (!rest.empty()) {
      const base::DecodedRune r = base::DecodeFirstRune(rest);
      const auto b = static_cast<unsigned char>(rest[0]);
      // C0 controls and DEL decode as valid one-byte characters, so this branch covers them along
      // with encoded C1 controls.
      if (r.valid) {
        EXPECT_FALSE((r.rune < 0x20 && r.rune != '\t') || (r.rune >= 0x7F && r.rune <= 0x9F))
            << "input " << testing::PrintToString(in);
      } else {
        // A byte outside any character may remain if it is not in the C1 range: a lone E2 passes,
        // a lone 9B does not.
        EXPECT_FALSE(b >= 0x80 && b <= 0x9F) << "input " << testing::PrintToString(in);
      }
      // The size is 1 for a malformed byte, so the walk moves on and ends.
      rest.remove_prefix(r.size);
    }
  }
}

}  // namespace
}  // namespace client
