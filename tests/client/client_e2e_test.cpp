// The talkery binary against a scripted server, each case in a network namespace of its own:
// exact standard output, empty standard error, exit status, and the bytes the server received.
//
// By default the client is the talkery built beside this test. TALKERY_E2E_CLIENT replaces it
// with a command (words separated by blanks), such as the Windows talkery.exe under Wine, and
// TALKERY_E2E_CONNECT_CALL names that platform's connect call in error texts ("connectex").
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/client/client_process.h"
#include "tests/client/scripted_peer.h"
#include "tests/support/network_namespace.h"
#include "wire/byte_io.h"
#include "wire/stream_encoder.h"
#include "wire/type_registry.h"

namespace client_test {
namespace {

using chat::Message;
using std::chrono_literals::operator""ms;

// The command that runs the client under test.
std::vector<std::string> ClientCommand() {
  const char* configured = std::getenv("TALKERY_E2E_CLIENT");
  if (configured == nullptr || *configured == '\0') return {TALKERY_BINARY};
  std::vector<std::string> words;
  std::istringstream text(configured);
  for (std::string word; text >> word;)
    words.push_back(word);
  return words;
}

// The name of the connect call in the client's connect errors.
std::string ConnectCall() {
  const char* configured = std::getenv("TALKERY_E2E_CONNECT_CALL");
  return configured != nullptr && *configured != '\0' ? configured : "connect";
}

const std::string kSeparator = "----------------------------------------\n";
const std::string kPrompt = "\nEnter message: ";
const std::string kLost = "Server connection may be lost. Please restart the client.\n";

std::string Greeting(const std::string& name) {
  return "Enter your name: \nWelcome, " + name +
         "!\nConnected to talkery server!\nType messages and press Enter. Type 'exit' to "
         "quit.\n" +
         kSeparator + "\nChat History:\n" + kSeparator;
}

std::string Updated(const std::string& listing) {
  return "\nUpdated Chat History:\n" + kSeparator + listing;
}

std::string FromHex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return bytes;
}

// What a message call can fail with once the server has closed the connection: the call client
// has either seen the end already, or sees it while the call is pending, or the write fails.
bool IsLostConnectionText(const std::string& text) {
  return text == "connection is shut down" || text == "unexpected EOF" ||
         text.starts_with("write tcp ");
}

// The one line between `head` and `tail` of `out`; fails the test when `out` has another shape.
std::string MiddleLine(const std::string& out, const std::string& head, const std::string& tail) {
  EXPECT_GT(out.size(), head.size() + tail.size()) << out;
  if (out.size() <= head.size() + tail.size()) return "";
  EXPECT_EQ(out.substr(0, head.size()), head) << out;
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
  const std::string middle = out.substr(head.size(), out.size() - head.size() - tail.size());
  EXPECT_EQ(middle.find('\n'), std::string::npos) << out;
  return middle;
}

// One run of the client against a scripted server in a fresh network namespace.
class ChatRun {
 public:
  ChatRun() {
    const std::string failure = test_support::EnterOwnNetwork();
    EXPECT_EQ(failure, "") << "the end-to-end tests need root for their network namespaces";
    if (!failure.empty()) return;
    peer_ = std::make_unique<ScriptedPeer>();
    EXPECT_EQ(peer_->failure(), "");
    client_ = std::make_unique<ClientProcess>(ClientCommand());
    EXPECT_TRUE(client_->started());
  }

  bool ready() const { return client_ && client_->started() && peer_->failure().empty(); }
  ScriptedPeer& peer() { return *peer_; }
  ClientProcess& client() { return *client_; }

  bool Accept() { return peer_->Accept(); }

  // Reads the history call (always call 0) and answers it.
  void ServeHistory(const std::vector<Message>& history) {
    const ReceivedCall call = peer_->ReadCall();
    ASSERT_TRUE(call.error.ok()) << call.error.text();
    EXPECT_EQ(call.header.ServiceMethod, "ChatServer.GetHistory");
    EXPECT_EQ(call.header.Seq, 0u);
    peer_->ReplyHistory(0, history);
  }

  // Reads a message call and checks its number and record.
  void ExpectMessage(std::uint64_t seq, const std::string& sender, const std::string& content) {
    const ReceivedCall call = peer_->ReadCall();
    ASSERT_TRUE(call.error.ok()) << call.error.text();
    EXPECT_EQ(call.header.ServiceMethod, "ChatServer.SendMessage");
    EXPECT_EQ(call.header.Seq, seq);
    EXPECT_EQ(call.message.Sender, sender);
    EXPECT_EQ(call.message.Content, content);
  }

  // Waits for the end and checks what every path must show: exit status 0, nothing on standard
  // error, and the connection closed by the client with nothing more sent.
  std::string Finish(bool connected = true) {
    const int status = client_->Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(client_->Errors(), "");
    if (connected) {
      const std::size_t before = peer_->received().size();
      EXPECT_TRUE(peer_->WaitForClientClose());
      EXPECT_EQ(peer_->received().size(), before) << "bytes after the last expected call";
    }
    return client_->Output();
  }

 private:
  std::unique_ptr<ScriptedPeer> peer_;
  std::unique_ptr<ClientProcess> client_;
};

TEST(ClientRun, EmptyInputEndsAtTheNamePrompt) {
  ChatRun run;
  ASSERT_TRUE(run.ready());
  run.client().CloseInput();
  ASSERT_TRUE(run.Accept());
  EXPECT_EQ(run.Finish(), "Enter your name: Error reading name\n");
  EXPECT_EQ(run.peer().received(), "");
}

TEST(ClientRun, NoServerListeningPrintsTheConnectErrorAndReadsNothing) {
  ASSERT_EQ(test_support::EnterOwnNetwork(), "");
  ClientProcess client(ClientCommand());
  ASSERT_TRUE(client.started());
  client.Write("Ann\nhi\n");
  const int status = client.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(client.Errors(), "");
  const std::string out = client.Output();
  const std::string first = "Error connecting to server: dial tcp 127.0.0.1:8080: ";
  const std::string last = "\nMake sure the server is running on port 8080\n";
  ASSERT_GT(out.size(), first.size() + last.size()) << out;
  EXPECT_EQ(out.substr(0, first.size()), first) << out;
  EXPECT_EQ(out.substr(out.size() - last.size()), last) << out;
  const std::string cause = out.substr(first.size(), out.size() - first.size() - last.size());
  EXPECT_EQ(cause.find('\n'), std::string::npos) << out;
  // The platform's connect call, then its own message for the refusal.
  const std::string call = ConnectCall() + ": ";
  EXPECT_EQ(cause.rfind(call, 0), 0u) << out;
  EXPECT_GT(cause.size(), call.size()) << out;
  EXPECT_EQ(client.UnreadInput(), "Ann\nhi\n");
}

TEST(ClientRun, NameLineIsTrimmedAndDefaultsToAnonymous) {
  struct Case {
    std::string line;
    std::string name;
  };
  const Case cases[] = {
      {"Ann\n", "Ann"},
      {"  Ann  \r\n", "Ann"},
      {" \t \x0b\x0c\r\n", "Anonymous"},
      {"\xe3\x80\x80\xc2\xa0\n", "Anonymous"},
      {"\n", "Anonymous"},
      {"exit\n", "exit"},
      {"  Ann Lee \xe2\x80\x83\n", "Ann Lee"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    ChatRun run;
    ASSERT_TRUE(run.ready());
    run.client().Write(c.line + "hi\n");
    run.client().CloseInput();
    ASSERT_TRUE(run.Accept());
    run.ServeHistory({});
    run.ExpectMessage(1, c.name, "hi");
    run.peer().ReplySend(1, true, {{c.name, "hi"}});
    EXPECT_EQ(run.Finish(), Greeting(c.name) + "(No messages yet)\n" + kPrompt +
                                Updated("[1] " + c.name + ": hi\n") + kPrompt);
  }
}

TEST(ClientRun, FirstTwoCallsAreTheDocumentedBytes) {
  ChatRun run;
  ASSERT_TRUE(run.ready());
  run.client().Write("\nhi\n");
  run.client().CloseInput();
  ASSERT_TRUE(run.Accept());
  run.ServeHistory({});
  run.ExpectMessage(1, "Anonymous", "hi");
  run.peer().ReplySend(1, true, {});
  run.Finish();
  const std::string first = FromHex(
      "2E 7F 03 01 01 07 52 65 71 75 65 73 74 01 FF 80 00 01 02 01 0D 53 65 72 76 69 63 65 4D 65 "
      "74 68 6F 64 01 0C 00 01 03 53 65 71 01 06 00 00 00 1A FF 80 01 15 43 68 61 74 53 65 72 76 "
      "65 72 2E 47 65 74 48 69 73 74 6F 72 79 00 1A FF 81 03 01 01 0E 47 65 74 48 69 73 74 6F 72 "
      "79 41 72 67 73 01 FF 82 00 00 00 03 FF 82 00");
  const std::string second = FromHex(
      "1D FF 80 01 16 43 68 61 74 53 65 72 76 65 72 2E 53 65 6E 64 4D 65 73 73 61 67 65 01 01 00 "
      "34 FF 83 03 01 01 0F 53 65 6E 64 4D 65 73 73 61 67 65 41 72 67 73 01 FF 84 00 01 02 01 06 "
      "53 65 6E 64 65 72 01 0C 00 01 07 43 6F 6E 74 65 6E 74 01 0C 00 00 00 "
      "12 FF 84 01 09 41 6E 6F 6E 79 6D 6F 75 73 01 02 68 69 00");
  ASSERT_EQ(first.size(), 105u);
  ASSERT_EQ(second.size(), 102u);
  EXPECT_EQ(run.peer().received(), first + second);
}

// Ordinary messages, exit look-alikes, white-space lines and `Success` false, then "exit".
TEST(ClientRun, MessageLoopSendsOrdinaryLinesAndEndsOnExit) {
  ChatRun run;
  ASSERT_TRUE(run.ready());
  run.client().Write(
      "Ann\nExit\n  exit!  \n\xe3\x80\x80\n \t \r\n\n"
      "second\n  exit \r\nnever sent\n");
  run.client().CloseInput();
  ASSERT_TRUE(run.Accept());
  run.ServeHistory({{"Bob", "hello"}});
  run.ExpectMessage(1, "Ann", "Exit");
  run.peer().ReplySend(1, true, {{"Bob", "hello"}, {"Ann", "Exit"}});
  run.ExpectMessage(2, "Ann", "exit!");
  run.peer().ReplySend(2, false, {{"Bob", "ignored"}});
  run.ExpectMessage(3, "Ann", "second");
  run.peer().ReplySend(3, true, {});
  EXPECT_EQ(run.Finish(), Greeting("Ann") + "[1] Bob: hello\n" + kPrompt +
                              Updated("[1] Bob: hello\n[2] Ann: Exit\n") + kPrompt +
                              // "exit!" is accepted with Success false: nothing shown
                              kPrompt +
                              // U+3000, blanks with CR LF, an empty line: nothing sent
                              kPrompt + kPrompt + kPrompt + Updated("(No messages yet)\n") +
                              kPrompt + "Exiting talkery...\n");
}

TEST(ClientRun, LastLineWithoutLineFeedIsSentAndTheRunEndsSilently) {
  ChatRun run;
  ASSERT_TRUE(run.ready());
  run.client().Write("Ann\nlast words");
  run.client().CloseInput();
  ASSERT_TRUE(run.Accept());
  run.ServeHistory({});
  run.ExpectMessage(1, "Ann", "last words");
  run.peer().ReplySend(1, true, {{"Ann", "last words"}});
  EXPECT_EQ(run.Finish(), Greeting("Ann") + "(No messages yet)\n" + kPrompt +
                              Updated("[1] Ann: last words\n") + kPrompt);
}

TEST(ClientRun, LinesUpToTheLimitAreSentAndLongerOnesEndTheRun) {
  const std::string longest(65535, 'x');
  {
    SCOPED_TRACE("message lines");
    ChatRun run;
    ASSERT_TRUE(run.ready());
    run.client().Write("Ann\n" + longest + "\n" + longest + "y\nnever\n");
    run.client().CloseInput();
    ASSERT_TRUE(run.Accept());
    run.ServeHistory({});
    run.ExpectMessage(1, "Ann", longest);
    run.peer().ReplySend(1, false, {});
    EXPECT_EQ(run.Finish(), Greeting("Ann") + "(No messages yet)\n" + kPrompt + kPrompt +
                                "Error reading input: input: token too long\n");
  }
  {
    SCOPED_TRACE("name line");
    ChatRun run;
    ASSERT_TRUE(run.ready());
    run.client().Write(longest + "y\nhi\n");
    run.client().CloseInput();
    ASSERT_TRUE(run.Accept());
    EXPECT_EQ(run.Finish(), "Enter your name: Error reading name\n");
    EXPECT_EQ(run.peer().received(), "");
  }
}

TEST(ClientRun, HistoryIsNumberedInTheServersOrderAndShownInert) {
  ChatRun run;
  ASSERT_TRUE(run.ready());
  run.client().Write("Ann\n");
  run.client().CloseInput();
  ASSERT_TRUE(run.Accept());
  run.ServeHistory({{"Bob", "first"},
                    {"\xe6\x9d\x8e\xe9\x9b\xb7", "\xf0\x9f\x91\x8b caf\xc3\xa9 \xd0\xbf\xd1\x80"},
                    {"Mal\x1b]0;pwned\x07",
                     "ok\n[4] Ann: fake\x1b[2K\xc2\x9b"
                     "1A\x9b\x7f"},
                    {"", ""}});
  EXPECT_EQ(run.Finish(),
            Greeting("Ann") + "[1] Bob: first\n" +
                "[2] \xe6\x9d\x8e\xe9\x9b\xb7: \xf0\x9f\x91\x8b caf\xc3\xa9 \xd0\xbf\xd1\x80\n" +
                "[3] Mal\\x1b]0;pwned\\x07: ok\\x0a[4] Ann: fake\\x1b[2K\\u009b1A\\x9b\\x7f\n" +
                "[4] : \n" + kPrompt);
}

TEST(ClientRun, HistoryErrorIsShownAndTheLoopGoesOn) {
  ChatRun run;
  ASSERT_TRUE(run.ready());
  run.client().Write("Ann\nhi\n");
  run.client().CloseInput();
  ASSERT_TRUE(run.Accept());
  const ReceivedCall call = run.peer().ReadCall();
  ASSERT_TRUE(call.error.ok());
  run.peer().ReplyError(0, "ChatServer.GetHistory", "history is \x1b[31mgone");
  run.ExpectMessage(1, "Ann", "hi");
  run.peer().ReplySend(1, true, {{"Ann", "hi"}});
  EXPECT_EQ(run.Finish(), Greeting("Ann") + "Error fetching history: history is \\x1b[31mgone\n" +
                              kPrompt + Updated("[1] Ann: hi\n") + kPrompt);
}

TEST(ClientRun, SendErrorEndsTheRun) {
  ChatRun run;
  ASSERT_TRUE(run.ready());
  run.client().Write("Ann\nhi\nnever sent\n");
  run.client().CloseInput();
  ASSERT_TRUE(run.Accept());
  run.ServeHistory({});
  run.ExpectMessage(1, "Ann", "hi");
  run.peer().ReplyError(1, "ChatServer.SendMessage", "message rejected");
  EXPECT_EQ(run.Finish(), Greeting("Ann") + "(No messages yet)\n" + kPrompt +
                              "Error sending message: message rejected\n" + kLost);
}

TEST(ClientRun, ServerClosingTheConnectionEndsTheRunAtTheNextMessage) {
  ChatRun run;
  ASSERT_TRUE(run.ready());
  run.client().Write("Ann\n");
  ASSERT_TRUE(run.Accept());
  run.ServeHistory({});
  ASSERT_TRUE(run.client().WaitForOutput(kPrompt));
  run.peer().CloseConnection();
  std::this_thread::sleep_for(300ms);  // the client's reader most likely sees the end meanwhile
  run.client().Write("hi\n");
  const std::string cause = MiddleLine(
      run.Finish(false),
      Greeting("Ann") + "(No messages yet)\n" + kPrompt + "Error sending message: ", "\n" + kLost);
  EXPECT_TRUE(IsLostConnectionText(cause)) << cause;
}

// SIGINT or SIGTERM while the client waits for a line: the line that then arrives is still sent,
// the next prompt is shown and the run ends there. A second signal changes nothing.
TEST(ClientRun, InterruptOrTerminateEndsTheRunAtTheNextPrompt) {
  for (const int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    ChatRun run;
    ASSERT_TRUE(run.ready());
    run.client().Write("Ann\n");
    ASSERT_TRUE(run.Accept());
    run.ServeHistory({});
    ASSERT_TRUE(run.client().WaitForOutput(kPrompt));
    // The flow looks for a notification right after the prompt; this case is about one that
    // comes while it then waits for the line.
    ASSERT_TRUE(run.client().WaitUntilReadingInput());
    run.client().Signal(signo);
    ASSERT_TRUE(run.client().WaitForOutput("Shutting down..."));
    run.client().Signal(SIGINT);
    std::this_thread::sleep_for(100ms);
    run.client().Write("after\n");
    run.ExpectMessage(1, "Ann", "after");
    run.peer().ReplySend(1, true, {{"Ann", "after"}});
    EXPECT_EQ(run.Finish(), Greeting("Ann") + "(No messages yet)\n" + kPrompt +
                                "\nShutting down...\n" + Updated("[1] Ann: after\n") + kPrompt);
  }
}

TEST(ClientRun, InterruptDuringACallTakesEffectAfterItsResult) {
  ChatRun run;
  ASSERT_TRUE(run.ready());
  run.client().Write("Ann\nhi\nnever sent\n");
  ASSERT_TRUE(run.Accept());
  run.ServeHistory({});
  run.ExpectMessage(1, "Ann", "hi");
  run.client().Signal(SIGINT);
  ASSERT_TRUE(run.client().WaitForOutput("Shutting down..."));
  run.peer().ReplySend(1, true, {{"Ann", "hi"}});
  EXPECT_EQ(run.Finish(), Greeting("Ann") + "(No messages yet)\n" + kPrompt +
                              "\nShutting down...\n" + Updated("[1] Ann: hi\n") + kPrompt);
}

TEST(ClientRun, InterruptAtTheNamePromptEndsTheProcessByDefault) {
  ChatRun run;
  ASSERT_TRUE(run.ready());
  ASSERT_TRUE(run.Accept());
  ASSERT_TRUE(run.client().WaitForOutput("Enter your name: "));
  ASSERT_TRUE(run.client().WaitUntilReadingInput());
  run.client().Signal(SIGINT);
  const int status = run.client().Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "wait status " << status;
  EXPECT_EQ(run.client().Output(), "Enter your name: ");
  EXPECT_EQ(run.client().Errors(), "");
}

// The bytes of a history reply as a server sends them first on a connection.
std::string EncodedHistoryReply(const std::vector<Message>& history) {
  struct StringSink : wire::ByteSink {
    std::string bytes;
    wire::IoResult Write(std::span<const std::uint8_t> b) override {
      bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
      return {b.size(), {}};
    }
  } sink;
  wire::TypeRegistry registry;
  wire::StreamEncoder encoder(sink, registry);
  EXPECT_TRUE(encoder.Encode(remote::Response{"ChatServer.GetHistory", 0, ""}).ok());
  const std::size_t header_size = sink.bytes.size();
  EXPECT_TRUE(encoder.Encode(chat::GetHistoryReply{history}).ok());
  EXPECT_GT(sink.bytes.size(), header_size);
  return sink.bytes;
}

// A reply cut short by the server closing the connection: the history call fails with the call
// client's text, the loop goes on, and the next message finds the connection shut down.
TEST(ClientRun, HalfAReplyThenCloseIsReportedAndNeverHangs) {
  const std::string reply = EncodedHistoryReply({{"Bob", "hello"}});
  for (const std::size_t cut :
       {std::size_t{0}, std::size_t{1}, std::size_t{2}, reply.size() / 2, reply.size() - 1}) {
    SCOPED_TRACE(cut);
    ChatRun run;
    ASSERT_TRUE(run.ready());
    run.client().Write("Ann\n");
    ASSERT_TRUE(run.Accept());
    ASSERT_TRUE(run.peer().ReadCall().error.ok());
    run.peer().SendRaw(std::string_view(reply).substr(0, cut));
    run.peer().CloseConnection();
    ASSERT_TRUE(run.client().WaitForOutput(kPrompt));
    run.client().Write("hi\n");
    run.client().CloseInput();
    const std::string out = run.Finish(false);
    const std::string head = Greeting("Ann") + "Error fetching history: ";
    const std::size_t end = out.find('\n', head.size());
    ASSERT_NE(end, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, head.size()), head) << out;
    const std::string cause = out.substr(head.size(), end - head.size());
    EXPECT_TRUE(cause == "unexpected EOF" || cause == "reading body EOF" ||
                cause == "reading body unexpected EOF")
        << cause;
    const std::string lost =
        MiddleLine(out.substr(end + 1), kPrompt + "Error sending message: ", "\n" + kLost);
    EXPECT_TRUE(IsLostConnectionText(lost)) << lost;
  }
}

// Bytes that are no reply at all, in place of the history reply or of a message reply.
TEST(ClientRun, GarbageFromTheServerGivesAnErrorLineAndNeverACrash) {
  const std::string garbage[] = {
      std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff", 9),  // a count that cannot be
      std::string("\x03\xff\x80\x00", 4),                      // a value of an undefined type
      std::string("\x00", 1),                                  // an empty message
      std::string("\x02\x7f\x01", 3),                          // a broken definition
      "HTTP/1.1 400 Bad Request\r\n\r\n",
  };
  for (const std::string& bytes : garbage) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    for (const bool in_history : {true, false}) {
      SCOPED_TRACE(in_history ? "history reply" : "message reply");
      ChatRun run;
      ASSERT_TRUE(run.ready());
      run.client().Write("Ann\nhi\nnever sent\n");
      ASSERT_TRUE(run.Accept());
      ASSERT_TRUE(run.peer().ReadCall().error.ok());
      if (!in_history) {
        run.peer().ReplyHistory(0, {});
        run.ExpectMessage(1, "Ann", "hi");
      }
      run.peer().SendRaw(bytes);
      run.peer().CloseConnection();
      const std::string out = run.Finish(false);
      if (in_history) {
        const std::string head = Greeting("Ann") + "Error fetching history: ";
        const std::size_t end = out.find('\n', head.size());
        ASSERT_NE(end, std::string::npos) << out;
        EXPECT_EQ(out.substr(0, head.size()), head) << out;
        const std::string lost =
            MiddleLine(out.substr(end + 1), kPrompt + "Error sending message: ", "\n" + kLost);
        EXPECT_TRUE(IsLostConnectionText(lost)) << lost;
      } else {
        MiddleLine(out,
                   Greeting("Ann") + "(No messages yet)\n" + kPrompt + "Error sending message: ",
                   "\n" + kLost);
      }
    }
  }
}

}  // namespace
}  // namespace client_test
