// Error texts of the wire encoding layer. Most carry the layer's short prefix "wire: "; the few
// that stand alone are made with base::Error::Failure directly.
#ifndef TALKERY_WIRE_WIRE_ERROR_H_
#define TALKERY_WIRE_WIRE_ERROR_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace wire {

inline constexpr std::string_view kErrorPrefix = "wire: ";

inline base::Error PrefixedError(std::string_view text) {
  std::string s(kErrorPrefix);
  s += text;
  return base::Error::Failure(std::move(s));
}

}  // namespace wire

#endif  // TALKERY_WIRE_WIRE_ERROR_H_
