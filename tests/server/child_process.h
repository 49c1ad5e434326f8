// A program run by a test, with its standard input and output on pipes and its standard error in a
// file.
#ifndef TALKERY_TESTS_SERVER_CHILD_PROCESS_H_
#define TALKERY_TESTS_SERVER_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace servertest {

class ChildProcess {
 public:
  // Starts `path` with `arguments`; standard error goes to `stderr_path`. Empty on failure.
  static std::unique_ptr<ChildProcess> Start(const std::string& path,
                                             const std::vector<std::string>& arguments,
                                             const std::string& stderr_path = "/dev/null");
  // Kills the program if it still runs.
  ~ChildProcess();

  bool Write(const std::string& text);
  void CloseInput();
  // Reads standard output until `marker` has appeared, the output ends, or `timeout` passes;
  // returns what was read up to and including the marker (or all of it without one).
  std::string ReadUntil(const std::string& marker,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Signal(int number);
  // Waits for the program to end; its exit status, or -1 when it did not exit normally in time.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  pid_t pid() const { return pid_; }

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string unread_;
};

// The whole of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// A field of /proc/PID/status ("VmRSS", "VmHWM"), in KiB; -1 when it is not there.
long StatusKib(pid_t pid, const std::string& field);

}  // namespace servertest

#endif  // TALKERY_TESTS_SERVER_CHILD_PROCESS_H_
