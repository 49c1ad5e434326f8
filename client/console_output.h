// ConsoleOutput: printing to standard output, one write per print.
#ifndef TALKERY_CLIENT_CONSOLE_OUTPUT_H_
#define TALKERY_CLIENT_CONSOLE_OUTPUT_H_

#include <string_view>

namespace client {

class ConsoleOutput {
 public:
  // Prints to `fd`, which is borrowed and must stay open while the object is used.
  explicit ConsoleOutput(int fd) : fd_(fd) {}

  // Writes `text` whole in one write, so that prints from several threads never mix. A write cut
  // short by a signal or by a full pipe is continued; a failed write is ignored.
  void Print(std::string_view text) const;

 private:
  int fd_;
};

}  // namespace client

#endif  // TALKERY_CLIENT_CONSOLE_OUTPUT_H_
