#include "base/system_message.h"

#include <string.h>

namespace base {
namespace {

// strerror_r comes in two forms: the GNU one returns the text, the POSIX one fills the buffer.
[[maybe_unused]] const char* Pick(const char* gnu_result, const char*) {
  return gnu_result;
}
[[maybe_unused]] const char* Pick(int posix_result, const char* buffer) {
  return posix_result == 0 ? buffer : nullptr;
}

}  // namespace

std::string SystemMessage(int error_number) {
  char buffer[256] = {};
  const char* text = Pick(strerror_r(error_number, buffer, sizeof buffer), buffer);
  if (text == nullptr || *text == '\0') return "errno " + std::to_string(error_number);
  return text;
}

}  // namespace base
