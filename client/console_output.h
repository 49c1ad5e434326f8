// ConsoleOutput: printing to standard output, one write per print.
#ifndef TALKERY_CLIENT_CONSOLE_OUTPUT_H_
#define TALKERY_CLIENT_CONSOLE_OUTPUT_H_

#include <string_view>

namespace client {

// The descriptors of the standard streams.
inline constexpr int kStandardInput = 0;
inline constexpr int kStandardOutput = 1;

class ConsoleOutput {
 public:
  // Prints to `fd`, which is borrowed and must stay open while the object is used.
  explicit ConsoleOutput(int fd) : fd_(fd) {}

  // Writes `text` whole in one write, so that prints from several threads never mix. A write cut
  // short by a signal or by a full pipe is continued; a failed write is ignored.
  //   - POSIX: the bytes as they are.
  //   - Windows: on a console, one console write of the text in UTF-16, every byte that is not
  //     well-formed UTF-8 shown as U+FFFD; to a file or a pipe, the bytes as they are.
  void Print(std::string_view text) const;

 private:
  int fd_;
};

// While it lives, the console behind `fd`, if `fd` is a Windows console, is in the output mode the
// prints rely on (ConsoleOutputMode in console_text.h), and the mode it had is given back at the
// end. Does nothing for a file, a pipe, or on POSIX systems.
class ConsoleOutputSetup {
 public:
  explicit ConsoleOutputSetup(int fd);
  ~ConsoleOutputSetup();
  ConsoleOutputSetup(const ConsoleOutputSetup&) = delete;
  ConsoleOutputSetup& operator=(const ConsoleOutputSetup&) = delete;

 private:
  // Used on Windows only.
  [[maybe_unused]] int fd_;
  [[maybe_unused]] unsigned long saved_mode_ = 0;
  [[maybe_unused]] bool restore_ = false;
};

}  // namespace client

#endif  // TALKERY_CLIENT_CONSOLE_OUTPUT_H_
