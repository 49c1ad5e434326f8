#include "client/chat_session.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/trim.h"
#include "chat/methods.h"
#include "client/console_signals.h"
#include "client/interrupt_watcher.h"
#include "client/print_history.h"
#include "client/terminal_safe.h"

namespace client {
namespace {

constexpr std::string_view kSeparator = "----------------------------------------\n";

// The text of a call's error as shown to the user. It may be a text sent by the server, so it is
// shown terminal-safe like the history.
std::string ShownError(const base::Error& error) {
  return TerminalSafe(error.text());
}

// Calls one of the chat service's methods; its declaration fixes the name and both records.
template <typename Args, typename Reply>
base::Error CallMethod(remote::CallClient& callClient, const chat::Method<Args, Reply>& method,
                       const Args& args, Reply& reply) {
  return callClient.Call(method.name, args, reply);
}

void fetchHistory(remote::CallClient& callClient, const ConsoleOutput& out) {
  const chat::GetHistoryArgs args;
  chat::GetHistoryReply reply;
  const base::Error error = CallMethod(callClient, chat::kGetHistory, args, reply);
  if (!error.ok()) {
    out.Print("Error fetching history: " + ShownError(error) + "\n");
    return;
  }
  printHistory(reply.History, out);
}

// The part of the run between a successful connect and the close: name prompt, greeting, history
// and the message loop. Every return leads to the one close in RunChat.
void RunSession(remote::CallClient& callClient, LineReader& reader, const ConsoleOutput& out) {
  out.Print("Enter your name: ");
  const std::optional<std::string> nameLine = reader.ReadLine();
  if (!nameLine) {
    out.Print("Error reading name\n");
    return;
  }
  std::string userName(base::TrimSpace(*nameLine));
  if (userName.empty()) userName = "Anonymous";

  out.Print("\nWelcome, " + userName + "!\n");
  out.Print("Connected to talkery server!\n");
  out.Print("Type messages and press Enter. Type 'exit' to quit.\n");
  out.Print(kSeparator);

  // From here on interrupt and terminate are taken by the program and end the run at the next
  // prompt. Should the subscription fail, their default handling simply stays in place.
  auto sigChan = std::make_shared<NotificationQueue>(1);
  auto exitChan = std::make_shared<ExitQueue>(1);
  [[maybe_unused]] const base::Error subscribed = SubscribeInterrupts(sigChan);
  // Without a watcher (no thread to spare) notifications are still taken but end nothing.
  [[maybe_unused]] const bool watching = StartInterruptWatcher(sigChan, exitChan, out);

  out.Print("\nChat History:\n");
  out.Print(kSeparator);
  fetchHistory(callClient, out);

  for (;;) {
    out.Print("\nEnter message: ");
    if (exitChan->Poll()) return;

    const std::optional<std::string> line = reader.ReadLine();
    if (!line) {
      if (!reader.error().ok()) out.Print("Error reading input: " + reader.error().text() + "\n");
      return;
    }
    const std::string_view text = base::TrimSpace(*line);
    if (text == "exit") {
      out.Print("Exiting talkery...\n");
      return;
    }
    if (text.empty()) continue;

    const chat::SendMessageArgs args{.Sender = userName, .Content = std::string(text)};
    chat::SendMessageReply reply;
    const base::Error error = CallMethod(callClient, chat::kSendMessage, args, reply);
    if (!error.ok()) {
      out.Print("Error sending message: " + ShownError(error) + "\n");
      out.Print("Server connection may be lost. Please restart the client.\n");
      return;
    }
    if (reply.Success) {
      out.Print("\nUpdated Chat History:\n");
      out.Print(kSeparator);
      printHistory(reply.History, out);
    }
  }
}

}  // namespace

void RunChat(remote::CallClient& callClient, LineReader& reader, const ConsoleOutput& out) {
  RunSession(callClient, reader, out);
  [[maybe_unused]] const base::Error closed = callClient.Close();
}

}  // namespace client
