// ConsoleReader: standard input when it is a Windows console, read in UTF-16 in the console's line
// mode. The console's calls sit behind ConsoleCalls, so that tests on every platform can play the
// console with what Windows documents for each call.
#ifndef TALKERY_CLIENT_CONSOLE_READER_H_
#define TALKERY_CLIENT_CONSOLE_READER_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "client/console_text.h"

namespace client {

// The console calls the reader makes, on the console's input handle.
class ConsoleCalls {
 public:
  virtual ~ConsoleCalls() = default;
  // ReadConsoleW into `units`: whether it succeeded. `*read` is left as the call left it (the
  // reader sets it first, so a count the call did not touch can be told apart), and `*error` is
  // the thread's last error after the call, which is cleared before it.
  virtual bool Read(std::span<char16_t> units, unsigned long* read, unsigned long* error) = 0;
  // Cancels the read in progress on the thread that reads (CancelSynchronousIo). May be called
  // from any thread, also when no read is in progress.
  virtual void CancelRead() = 0;
  // GetConsoleMode and SetConsoleMode of the input handle.
  virtual bool GetMode(unsigned long* mode) = 0;
  virtual bool SetMode(unsigned long mode) = 0;
  // The system's message for an error code, in UTF-8 on one line.
  virtual std::string Message(unsigned long error) = 0;
};

class ConsoleReader final : public Utf16InputSource {
 public:
  // Puts the console in line mode with echo and with Ctrl+C taken by the system
  // (ConsoleInputMode), whatever mode an earlier program left it in.
  explicit ConsoleReader(std::unique_ptr<ConsoleCalls> calls);
  // Gives the console back the mode it had.
  ~ConsoleReader() override;
  ConsoleReader(const ConsoleReader&) = delete;
  ConsoleReader& operator=(const ConsoleReader&) = delete;

  // Ends the input, from any thread: the read in progress, if any, is cancelled and reports the
  // end of input (characters it had delivered are still served first), and so does every later
  // read. Returns once no read is in progress any more, or after about 5 s if the console does
  // not let the read be cancelled.
  void EndInput();

 protected:
  // One console read: what it delivered, 0 at end of input, or its failure ("input: " and the
  // system's message). A read that Ctrl+C or Ctrl+Break aborted (it delivers nothing and leaves
  // ERROR_OPERATION_ABORTED) is made again: the console's control event reaches the program its
  // own way, and only a read of zero characters ends the input.
  base::Result<std::size_t> ReadUnits(std::span<char16_t> units) override;

 private:
  std::unique_ptr<ConsoleCalls> calls_;
  unsigned long saved_mode_ = 0;
  bool restore_mode_ = false;
  std::atomic<bool> end_requested_{false};
  std::atomic<bool> reading_{false};
};

}  // namespace client

#endif  // TALKERY_CLIENT_CONSOLE_READER_H_
