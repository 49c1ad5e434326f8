// The unsigned and signed integer forms: the byte tables, shortest forms at every length boundary,
// and every way reading a form can fail.
#include "wire/integer_forms.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "wire_test_util.h"

namespace wiretest {
namespace {

using wire::ReadUint;
using wire::UintStatus;

// The result points into s, so callers pass a named string that outlives the read, not a
// temporary.
const std::uint8_t* Data(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

struct UintCase {
  std::uint64_t value;
  const char* hex;
};

// Values up to 127 are a single byte holding the value itself. Above that, the first byte is 256
// minus the number of big-endian bytes that follow: 2^32 needs five, so it begins with FB (251).
TEST(IntegerForms, UnsignedTableBothWays) {
  const UintCase cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7F"},
      {128, "FF 80"},
      {255, "FF FF"},
      {256, "FE 01 00"},
      {65535, "FE FF FF"},
      {std::uint64_t{1} << 32, "FB 01 00 00 00 00"},
      {std::numeric_limits<std::uint64_t>::max(), "F8 FF FF FF FF FF FF FF FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string bytes = Hex(c.hex);
    EXPECT_EQ(ToHex(wire::UintBytes(c.value)), ToHex(bytes));

    std::uint8_t out[wire::kMaxUintBytes];
    // This must hold before going on, because the next check takes bytes.size() bytes from out,
    // which are set only if PutUint wrote that many.
    ASSERT_EQ(wire::PutUint(out, c.value), bytes.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), bytes.size()), bytes);

    const auto read = ReadUint(Data(bytes), bytes.size());
    ASSERT_EQ(read.status, UintStatus::kOk);
    EXPECT_EQ(read.value, c.value);
    EXPECT_EQ(read.length, bytes.size());
  }
}

struct IntCase {
  std::int64_t value;
  const char* hex;
};

// The sign is folded into the lowest bit before the unsigned form is written: n becomes 2n when it
// is not negative and -2n - 1 when it is. So 63 gives 126 and -64 gives 127, which still fit one
// byte, while 64 gives 128 and needs FF 80.
TEST(IntegerForms, SignedTableBothWays) {
  const IntCase cases[] = {
      {0, "00"},
      {1, "02"},
      {-1, "01"},
      {2, "04"},
      {-2, "03"},
      {63, "7E"},
      {-64, "7F"},
      {1000, "FE 07 D0"},
      {64, "FF 80"},
      {-65, "FF 81"},
      {65, "FF 82"},
      {-66, "FF 83"},
      {66, "FF 84"},
      {127, "FF FE"},
      {-128, "FF FF"},
      {128, "FE 01 00"},
      {-129, "FE 01 01"},
      {-1000, "FE 07 CF"},
      {std::numeric_limits<std::int64_t>::max(), "F8 FF FF FF FF FF FF FF FE"},
      {std::numeric_limits<std::int64_t>::min(), "F8 FF FF FF FF FF FF FF FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string bytes = Hex(c.hex);
    EXPECT_EQ(ToHex(wire::IntBytes(c.value)), ToHex(bytes));

    std::uint8_t out[wire::kMaxUintBytes];
    ASSERT_EQ(wire::PutInt(out, c.value), bytes.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), bytes.size()), bytes);

    // ReadUint returns the folded number, so UnfoldSign has to be applied before comparing with
    // the signed value.
    const auto read = ReadUint(Data(bytes), bytes.size());
    ASSERT_EQ(read.status, UintStatus::kOk);
    EXPECT_EQ(wire::UnfoldSign(read.value), c.value);
  }
}

// Around every byte-length boundary the writer picks the shortest form and the reader inverts it.
TEST(IntegerForms, ShortestFormAtEveryLengthBoundary) {
  for (int bits = 0; bits < 64; ++bits) {
    const std::uint64_t p = std::uint64_t{1} << bits;
    for (std::uint64_t x : {p - 1, p, p + 1}) {
      SCOPED_TRACE(x);
      const std::string bytes = wire::UintBytes(x);
      EXPECT_EQ(ToHex(bytes), ToHex(U(x)));
      const auto read = ReadUint(Data(bytes), bytes.size());
      ASSERT_EQ(read.status, UintStatus::kOk);
      EXPECT_EQ(read.value, x);

      const auto i = static_cast<std::int64_t>(x);
      // Negating as unsigned wraps instead of overflowing: for x = 2^63, 0 - x is 2^63 again, and
      // both casts give the smallest int64.
      const auto negated = static_cast<std::int64_t>(0 - x);
      EXPECT_EQ(wire::UnfoldSign(wire::FoldSign(i)), i);
      EXPECT_EQ(wire::UnfoldSign(wire::FoldSign(negated)), negated);
    }
  }
}

// Here 5 is spread over two bytes, 00 05. The length of 3 covers the first byte and those two,
// leaving 77 for the next read.
TEST(IntegerForms, ReadingAcceptsLongerFormsAndStopsAtTheForm) {
  const std::string bytes = Hex("FE 00 05 77");
  const auto read = ReadUint(Data(bytes), bytes.size());
  ASSERT_EQ(read.status, UintStatus::kOk);
  EXPECT_EQ(read.value, 5u);
  EXPECT_EQ(read.length, 3u);

  const std::string padded = Hex("F8 00 00 00 00 00 00 00 01");
  EXPECT_EQ(ReadUint(Data(padded), padded.size()).value, 1u);
}

// A first byte asking for more than eight bytes is out of range whatever follows: 80 asks for 128
// and F7 for nine, which that row does supply. For a truncated form the length leaves out the
// first byte, so FE 01 reports 2, whereas on success it covers the whole form.
TEST(IntegerForms, ReadingFailures) {
  struct Case {
    const char* hex;
    UintStatus status;
    std::size_t length;  // for kTruncated: the bytes the form needs
  } cases[] = {
      {"", UintStatus::kEmpty, 0},
      {"80", UintStatus::kOutOfRange, 0},
      {"81 00", UintStatus::kOutOfRange, 0},
      {"F7 00 00 00 00 00 00 00 00 00", UintStatus::kOutOfRange, 0},
      {"FF", UintStatus::kTruncated, 1},
      {"FE 01", UintStatus::kTruncated, 2},
      {"F8 FF FF FF FF FF FF FF", UintStatus::kTruncated, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::string bytes = Hex(c.hex);
    const auto read = ReadUint(Data(bytes), bytes.size());
    EXPECT_EQ(read.status, c.status);
    if (c.status == UintStatus::kTruncated) {
      EXPECT_EQ(read.length, c.length);
    }
  }
}

}  // namespace
}  // namespace wiretest
