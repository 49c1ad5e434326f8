// ClientProcess: the real talkery binary, run with its standard streams on pipes.
#ifndef TALKERY_TESTS_CLIENT_CLIENT_PROCESS_H_
#define TALKERY_TESTS_CLIENT_CLIENT_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace client_test {

class ClientProcess {
 public:
  // Starts the program `command` names (its first word, with the others as its arguments) with an
  // empty environment, and SIGINT, SIGTERM and SIGPIPE at their default handling whatever the
  // test process does with them.
  explicit ClientProcess(const std::vector<std::string>& command);
  ~ClientProcess();  // kills the process if it still runs
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // Standard input.
  void Write(std::string_view bytes);
  void CloseInput();
  // Bytes written to standard input that the client has not read; call after it has ended.
  std::string UnreadInput();

  void Signal(int signo);

  // Waits up to `timeout` until the process's main thread is blocked reading standard input.
  // Where the system does not show that, it waits a fixed short time instead.
  bool WaitUntilReadingInput(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Waits up to `timeout` until standard output holds `text` at least `times` times.
  bool WaitForOutput(std::string_view text, int times = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Waits up to `timeout` for the process to end and returns its wait status, or -1 when it was
  // still running (it is then killed). Standard output and error are complete afterwards.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::string Output();
  std::string Errors();

 private:
  void Collect(int fd, std::string& into);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdin_read_fd_ = -1;  // a copy of the client's end, to see what it left unread
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  std::string errors_;
  std::thread output_reader_;
  std::thread error_reader_;
};

}  // namespace client_test

#endif  // TALKERY_TESTS_CLIENT_CLIENT_PROCESS_H_
