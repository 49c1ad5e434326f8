// The chat of one run, from the name prompt to the close: what the console shows and reads, and
// the calls it makes, once the connection is made.
#ifndef TALKERY_CLIENT_CHAT_SESSION_H_
#define TALKERY_CLIENT_CHAT_SESSION_H_

#include "client/console_output.h"
#include "client/line_reader.h"
#include "remote/call_client.h"

namespace client {

// Asks for the name, greets, takes the interrupt and terminate notifications from then on (they
// end the run at the next message prompt), shows the history, and posts each line read until
// "exit", the end of the input, a read error, a failed post or a notification ends the run; then
// closes `callClient`, once, on every one of these ways out.
void RunChat(remote::CallClient& callClient, LineReader& reader, const ConsoleOutput& out);

}  // namespace client

#endif  // TALKERY_CLIENT_CHAT_SESSION_H_
