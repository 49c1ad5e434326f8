// Standard input on Windows: a console is read as UTF-16 and converted; a file or a pipe is read
// as bytes.
#include <windows.h>

#include <io.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/system_message.h"
#include "client/console_reader.h"
#include "client/console_text.h"
#include "client/line_reader.h"

namespace client {
namespace {

base::Error ReadFailure(DWORD code) {
  return base::Error::Failure("input: " + base::WindowsMessage(code));
}

// The handle behind `fd`, or nullptr when there is none.
HANDLE HandleOf(int fd) {
  const std::intptr_t value = _get_osfhandle(fd);
  return IsStandardHandle(value) ? reinterpret_cast<HANDLE>(value) : nullptr;
}

class WindowsConsoleCalls final : public ConsoleCalls {
 public:
  explicit WindowsConsoleCalls(HANDLE console) : console_(console) {}
  ~WindowsConsoleCalls() override {
    if (reader_thread_ != nullptr) CloseHandle(reader_thread_);
  }

  bool Read(std::span<char16_t> units, unsigned long* read, unsigned long* error) override {
    NoteReaderThread();
    DWORD count = *read;
    SetLastError(ERROR_SUCCESS);
    const BOOL ok =
        ReadConsoleW(console_, units.data(), static_cast<DWORD>(units.size()), &count, nullptr);
    *error = GetLastError();
    *read = count;
    return ok != FALSE;
  }

  void CancelRead() override {
    std::lock_guard lock(mutex_);
    if (reader_thread_ != nullptr) CancelSynchronousIo(reader_thread_);
  }

  bool GetMode(unsigned long* mode) override {
    DWORD value = 0;
    if (!GetConsoleMode(console_, &value)) return false;
    *mode = value;
    return true;
  }

  bool SetMode(unsigned long mode) override { return SetConsoleMode(console_, mode) != FALSE; }

  std::string Message(unsigned long error) override { return base::WindowsMessage(error); }

 private:
  // The thread that reads, for CancelSynchronousIo (which needs THREAD_TERMINATE access).
  void NoteReaderThread() {
    std::lock_guard lock(mutex_);
    if (reader_thread_ != nullptr && reader_id_ == GetCurrentThreadId()) return;
    if (reader_thread_ != nullptr) CloseHandle(reader_thread_);
    reader_id_ = GetCurrentThreadId();
    reader_thread_ = OpenThread(THREAD_TERMINATE, FALSE, reader_id_);
  }

  HANDLE console_;
  std::mutex mutex_;
  HANDLE reader_thread_ = nullptr;  // guarded by mutex_
  DWORD reader_id_ = 0;             // guarded by mutex_
};

// The console reader of standard input, for EndConsoleInput.
struct LiveReader {
  std::mutex mutex;
  ConsoleReader* reader = nullptr;  // guarded by mutex
};

LiveReader& TheLiveReader() {
  // Never destroyed: the console's control handler may use it until the process ends.
  static auto* live = new LiveReader;
  return *live;
}

}  // namespace

FdInputSource::FdInputSource(int fd) : fd_(fd) {
  const HANDLE handle = HandleOf(fd);
  DWORD mode = 0;
  if (handle != nullptr && GetConsoleMode(handle, &mode)) {
    console_ = std::make_unique<ConsoleReader>(std::make_unique<WindowsConsoleCalls>(handle));
    LiveReader& live = TheLiveReader();
    std::lock_guard lock(live.mutex);
    live.reader = console_.get();
  }
}

FdInputSource::~FdInputSource() {
  if (!console_) return;
  LiveReader& live = TheLiveReader();
  std::lock_guard lock(live.mutex);
  if (live.reader == console_.get()) live.reader = nullptr;
}

base::Result<std::size_t> FdInputSource::Read(std::span<char> buffer) {
  if (console_) return console_->Read(buffer);
  const HANDLE handle = HandleOf(fd_);
  if (handle == nullptr) return ReadFailure(ERROR_INVALID_HANDLE);
  DWORD read = 0;
  const DWORD room = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), INT_MAX));
  if (!ReadFile(handle, buffer.data(), room, &read, nullptr)) {
    const DWORD code = GetLastError();
    // A pipe whose writer has gone is the end of the input, not a failure.
    if (code == ERROR_BROKEN_PIPE) return std::size_t{0};
    return ReadFailure(code);
  }
  return static_cast<std::size_t>(read);
}

void EndConsoleInput() {
  LiveReader& live = TheLiveReader();
  std::lock_guard lock(live.mutex);
  if (live.reader != nullptr) live.reader->EndInput();
}

}  // namespace client
