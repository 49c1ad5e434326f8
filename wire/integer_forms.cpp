#include "wire/integer_forms.h"

#include <bit>

namespace wire {

std::size_t PutUint(std::uint8_t* out, std::uint64_t x) {
  if (x <= 0x7F) {
    out[0] = static_cast<std::uint8_t>(x);
    return 1;
  }
  const int n = 8 - std::countl_zero(x) / 8;
  out[0] = static_cast<std::uint8_t>(256 - n);
  for (int i = 0; i < n; ++i)
    out[1 + i] = static_cast<std::uint8_t>(x >> (8 * (n - 1 - i)));
  return static_cast<std::size_t>(n) + 1;
}

std::size_t PutInt(std::uint8_t* out, std::int64_t i) {
  return PutUint(out, FoldSign(i));
}

std::string UintBytes(std::uint64_t x) {
  std::uint8_t buf[kMaxUintBytes];
  return std::string(reinterpret_cast<const char*>(buf), PutUint(buf, x));
}

std::string IntBytes(std::int64_t i) {
  return UintBytes(FoldSign(i));
}

}  // namespace wire
