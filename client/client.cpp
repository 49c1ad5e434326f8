// talkery: the console chat client.
//
// Connects to the chat server on this machine, asks for the user's name, shows the chat history,
// then posts every line the user types and shows the updated history the server sends back. Every
// way a run ends returns from main, so the exit status is always 0.
#include <memory>
#include <string_view>

#include "client/chat_session.h"
#include "client/console_output.h"
#include "client/console_signals.h"
#include "client/line_reader.h"
#include "remote/call_client.h"

namespace client {
namespace {

constexpr std::string_view kNetwork = "tcp";
constexpr std::string_view kEndpoint = "localhost:8080";

}  // namespace
}  // namespace client

int main() {
  // A write to a closed standard output (or a connection the server dropped) must fail like any
  // other write instead of ending the process.
  client::IgnoreBrokenPipes();

  const client::ConsoleOutputSetup outputSetup(client::kStandardOutput);
  const client::ConsoleOutput out(client::kStandardOutput);
  auto connected = remote::CallClient::Connect(client::kNetwork, client::kEndpoint);
  if (!connected.ok()) {
    out.Print("Error connecting to server: " + connected.error().text() + "\n");
    out.Print("Make sure the server is running on port 8080\n");
    return 0;
  }
  const std::unique_ptr<remote::CallClient> callClient = std::move(connected).value();

  client::FdInputSource input(client::kStandardInput);
  client::LineReader reader(input);
  client::RunChat(*callClient, reader, out);
  return 0;
}
