// The system's own message for an errno value ("Connection refused"), safe to call from any thread.
#ifndef TALKERY_SHARED_SYSTEM_MESSAGE_H_
#define TALKERY_SHARED_SYSTEM_MESSAGE_H_

#include <string>

namespace shared {

std::string SystemMessage(int error_number);

}  // namespace shared

#endif  // TALKERY_SHARED_SYSTEM_MESSAGE_H_
