// The integer forms of the wire encoding, used for every count, field delta, type number and
// integer on a stream.
//
// Unsigned form: a value up to 0x7F is its own single byte; a larger value is one byte 256 - n
// followed by its n significant bytes, most significant first (n = 1 to 8).
// Signed form: the sign is folded into bit 0 (i >= 0: i << 1; i < 0: ~i << 1 | 1), then written in
// the unsigned form.
#ifndef TALKERY_WIRE_INTEGER_FORMS_H_
#define TALKERY_WIRE_INTEGER_FORMS_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace wire {

// The longest form: a length byte and eight value bytes.
inline constexpr std::size_t kMaxUintBytes = 9;

// The n significant bytes of `x` written after one length byte: n = 1 to 8 for x > 0x7F.
inline int SignificantBytes(std::uint64_t x) {
  return 8 - std::countl_zero(x) / 8;
}

// Stores `x` as 8 bytes, most significant first, at `out`.
inline void PutBigEndian64(std::uint8_t* out, std::uint64_t x) {
  if constexpr (std::endian::native == std::endian::little) x = std::byteswap(x);
  std::memcpy(out, &x, 8);
}

// Writes the shortest unsigned form of `x` into `out` and returns its length. `out` must have room
// for kMaxUintBytes whatever the form's length: a long form is written with one 8-byte store, so
// the bytes after it are overwritten.
inline std::size_t PutUint(std::uint8_t* out, std::uint64_t x) {
  if (x <= 0x7F) {
    *out = static_cast<std::uint8_t>(x);
    return 1;
  }
  const int n = SignificantBytes(x);
  out[0] = static_cast<std::uint8_t>(256 - n);
  PutBigEndian64(out + 1, x << (8 * (8 - n)));  // the n bytes first, zeros after them
  return static_cast<std::size_t>(n) + 1;
}

inline std::uint64_t FoldSign(std::int64_t i) {
  return i < 0 ? (~static_cast<std::uint64_t>(i) << 1) | 1 : static_cast<std::uint64_t>(i) << 1;
}

inline std::size_t PutInt(std::uint8_t* out, std::int64_t i) {
  return PutUint(out, FoldSign(i));
}
inline std::int64_t UnfoldSign(std::uint64_t u) {
  return (u & 1) ? static_cast<std::int64_t>(~(u >> 1)) : static_cast<std::int64_t>(u >> 1);
}

// Convenience for tests and tools: the form as a byte string.
std::string UintBytes(std::uint64_t x);
std::string IntBytes(std::int64_t i);

enum class UintStatus {
  kOk,
  kEmpty,       // no byte at all
  kOutOfRange,  // first byte 0x80 to 0xF7
  kTruncated,   // fewer bytes than the length byte announces
};

struct UintRead {
  UintStatus status;
  std::uint64_t value;  // when kOk
  std::size_t length;   // bytes taken when kOk; bytes the form needs (n) when kTruncated
};

// Reads one unsigned form from [data, data + size). Longer forms than needed are accepted.
inline UintRead ReadUint(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {UintStatus::kEmpty, 0, 0};
  const std::uint8_t b = data[0];
  if (b <= 0x7F) return {UintStatus::kOk, b, 1};
  const std::size_t n = 256 - b;
  if (n > 8) return {UintStatus::kOutOfRange, 0, 0};
  if (size - 1 < n) return {UintStatus::kTruncated, 0, n};
  std::uint64_t x = 0;
  for (std::size_t i = 1; i <= n; ++i)
    x = (x << 8) | data[i];
  return {UintStatus::kOk, x, n + 1};
}

}  // namespace wire

#endif  // TALKERY_WIRE_INTEGER_FORMS_H_
