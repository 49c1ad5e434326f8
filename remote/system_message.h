// The system's own message for an errno value ("Connection refused"), safe to call from any thread.
#ifndef TALKERY_REMOTE_SYSTEM_MESSAGE_H_
#define TALKERY_REMOTE_SYSTEM_MESSAGE_H_

#include <string>

namespace remote {

std::string SystemMessage(int error_number);

}  // namespace remote

#endif  // TALKERY_REMOTE_SYSTEM_MESSAGE_H_
