// The system's own message for an errno value ("Connection refused"), safe to call from any thread.
#ifndef TALKERY_BASE_SYSTEM_MESSAGE_H_
#define TALKERY_BASE_SYSTEM_MESSAGE_H_

#include <string>

namespace base {

std::string SystemMessage(int error_number);

}  // namespace base

#endif  // TALKERY_BASE_SYSTEM_MESSAGE_H_
