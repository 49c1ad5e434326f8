// The system's own message for an errno value ("Connection refused"), safe to call from any thread.
#ifndef TALKERY_BASE_SYSTEM_MESSAGE_H_
#define TALKERY_BASE_SYSTEM_MESSAGE_H_

#include <string>

namespace base {

std::string SystemMessage(int error_number);

// Windows only: the system's own message for a Win32 or Winsock error code, as FormatMessage
// gives it, in UTF-8 and without the line break that ends it.
std::string WindowsMessage(unsigned long code);

}  // namespace base

#endif  // TALKERY_BASE_SYSTEM_MESSAGE_H_
