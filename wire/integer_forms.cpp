/*
 * Encodes into a full-size stack buffer and copies out only the bytes PutUint counts.
 */
#include "wire/integer_forms.h"

namespace wire {

std::string UintBytes(std::uint64_t x) {
  std::uint8_t buf[kMaxUintBytes];
  return std::string(reinterpret_cast<const char*>(buf), PutUint(buf, x));
}

std::string IntBytes(std::int64_t i) {
  return UintBytes(FoldSign(i));
}

}  // namespace wire
