// Error texts of the wire encoding layer. Most carry the layer's short prefix "wire: "; the few
// that stand alone are made with shared::Error::Failure directly.
#ifndef TALKERY_WIRE_WIRE_ERROR_H_
#define TALKERY_WIRE_WIRE_ERROR_H_

#include <string>
#include <string_view>

#include "shared/error.h"

namespace wire {

inline constexpr std::string_view kErrorPrefix = "wire: ";

inline shared::Error PrefixedError(std::string_view text) {
  std::string s(kErrorPrefix);
  s += text;
  return shared::Error::Failure(std::move(s));
}

}  // namespace wire

#endif  // TALKERY_WIRE_WIRE_ERROR_H_
