// A pipe whose read end collects what a ConsoleOutput printed to its write end.
#ifndef TALKERY_TESTS_CLIENT_CAPTURED_OUTPUT_H_
#define TALKERY_TESTS_CLIENT_CAPTURED_OUTPUT_H_

#include <string>

#include "client/console_output.h"

namespace client {

class CapturedOutput {
 public:
  CapturedOutput();
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  ConsoleOutput out() const { return ConsoleOutput(write_fd_); }
  // Everything printed since the last call.
  std::string Take();

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

}  // namespace client

#endif  // TALKERY_TESTS_CLIENT_CAPTURED_OUTPUT_H_
