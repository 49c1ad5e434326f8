// LineReader: the lines of a byte stream such as standard input, one at a time.
//
// A line ends at a line feed, which is not part of it; one carriage return right before the line
// feed is dropped too. At end of input the bytes after the last line feed form one last line (again
// without one trailing carriage return); empty input yields no line at all. One line with its
// carriage return and line feed must fit in kMaxLineSize bytes: a longer one stops the reader with
// "input: token too long". Bytes read ahead of a line stay buffered for the next call. Once the
// reader has stopped (end of input, a failed read, a line too long) it yields no further line.
#ifndef TALKERY_CLIENT_LINE_READER_H_
#define TALKERY_CLIENT_LINE_READER_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace client {

class ConsoleReader;

// Where a LineReader takes its bytes from.
class InputSource {
 public:
  virtual ~InputSource() = default;
  // Reads at most buffer.size() (at least 1) bytes; returns how many were read, 0 at end of
  // input, or the error that stopped the read.
  virtual base::Result<std::size_t> Read(std::span<char> buffer) = 0;
};

// Standard input: an InputSource over an open file descriptor, which it borrows.
//   - POSIX: the bytes as they are; a read interrupted by a signal is made again, so a signal
//     never loses typed input.
//   - Windows: when the descriptor is a console, the console's UTF-16 characters converted to
//     UTF-8, and Ctrl+Z (0x1A) ends the input after the bytes typed before it on that line;
//     otherwise (a file or a pipe) the bytes as they are, 0x1A included.
// A read of zero bytes is end of input; a failed read is "input: " and the system's message; a
// descriptor with no handle behind it (Windows) fails every read.
class FdInputSource : public InputSource {
 public:
  explicit FdInputSource(int fd);
  ~FdInputSource() override;
  FdInputSource(const FdInputSource&) = delete;
  FdInputSource& operator=(const FdInputSource&) = delete;
  base::Result<std::size_t> Read(std::span<char> buffer) override;

 private:
  int fd_;
  std::unique_ptr<ConsoleReader> console_;  // the console reader, where there is one
};

// Ends the console input of this process from any thread, where the platform lets a waiting read
// be cut short: on Windows the read of the FdInputSource over a console, in progress or to come,
// reports end of input (ConsoleReader::EndInput). Elsewhere, and for input that is no console,
// nothing happens: a read waits for its line.
void EndConsoleInput();

class LineReader {
 public:
  static constexpr std::size_t kInitialBufferSize = 4096;
  static constexpr std::size_t kMaxLineSize = 65536;

  // `source` is borrowed and must outlive the reader.
  explicit LineReader(InputSource& source);

  // The next line, or nothing once the reader has stopped; error() then says why.
  std::optional<std::string> ReadLine();

  // Why the reader stopped: ok at end of input (and while it has not stopped), otherwise the read
  // failure ("input: " and the system's message) or "input: token too long".
  const base::Error& error() const { return error_; }

 private:
  std::string TakeLine(std::size_t end, std::size_t next_start);
  void Stop(base::Error error);

  InputSource& source_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;    // first byte of the current line
  std::size_t end_ = 0;      // end of the bytes read so far
  std::size_t scanned_ = 0;  // bytes before this hold no line feed
  bool at_end_ = false;      // the source reported end of input
  bool stopped_ = false;
  base::Error error_;
};

}  // namespace client

#endif  // TALKERY_CLIENT_LINE_READER_H_
