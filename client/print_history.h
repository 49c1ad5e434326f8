// Printing the chat history.
#ifndef TALKERY_CLIENT_PRINT_HISTORY_H_
#define TALKERY_CLIENT_PRINT_HISTORY_H_

#include <vector>

#include "chat/records.h"
#include "client/console_output.h"

namespace client {

// Prints "(No messages yet)" for an empty history; otherwise one line "[n] sender: content" per
// message, numbered from 1 in list order, each line one print. Sender and content come from other
// users, so they are shown through TerminalSafe: control characters appear escaped and cannot act
// on the terminal or start a line of their own; every other byte is written as received.
void printHistory(const std::vector<chat::Message>& history, const ConsoleOutput& out);

}  // namespace client

#endif  // TALKERY_CLIENT_PRINT_HISTORY_H_
