/*
 * Prints the history in one pass, building each line completely before handing it to the output.
 */
#include "client/print_history.h"

#include <string>

#include "client/terminal_safe.h"

namespace client {

void printHistory(const std::vector<chat::Message>& history, const ConsoleOutput& out) {
  if (history.empty()) {
    out.Print("(No messages yet)\n");
    return;
  }
  std::size_t n = 1;
  for (const chat::Message& message : history) {
    std::string line = "[" + std::to_string(n++) + "] ";
    line += TerminalSafe(message.Sender);
    line += ": ";
    line += TerminalSafe(message.Content);
    // Added after the escaping, so it is the only raw line feed in the line.
    line += '\n';
    out.Print(line);
  }
}

}  // namespace client
