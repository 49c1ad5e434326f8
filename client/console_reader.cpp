#include "client/console_reader.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace client {
namespace {

constexpr unsigned long kOperationAborted = 995;  // ERROR_OPERATION_ABORTED
// What the count holds until the read sets it. A read that CancelSynchronousIo cancels succeeds
// without touching it.
constexpr unsigned long kCountUnset = 0xFFFFFFFF;
constexpr unsigned long kMaxUnitsPerRead = 0x10000;

// How often, and how long, EndInput cancels a read that may only be about to start.
constexpr auto kCancelInterval = std::chrono::milliseconds(10);
constexpr int kCancelAttempts = 500;

}  // namespace

ConsoleReader::ConsoleReader(std::unique_ptr<ConsoleCalls> calls) : calls_(std::move(calls)) {
  unsigned long mode = 0;
  if (calls_->GetMode(&mode)) {
    saved_mode_ = mode;
    const unsigned long wanted = ConsoleInputMode(mode);
    restore_mode_ = wanted != mode && calls_->SetMode(wanted);
  }
}

ConsoleReader::~ConsoleReader() {
  // A console that has gone away refuses the mode; nothing is left to restore then.
  if (restore_mode_) calls_->SetMode(saved_mode_);
}

void ConsoleReader::EndInput() {
  end_requested_.store(true);
  // The reading thread looks at the request before and after each read, so only a read that has
  // started, or is about to, needs cancelling, until it is over.
  for (int attempt = 0; attempt < kCancelAttempts && reading_.load(); ++attempt) {
    calls_->CancelRead();
    std::this_thread::sleep_for(kCancelInterval);
  }
}

base::Result<std::size_t> ConsoleReader::ReadUnits(std::span<char16_t> units) {
  const std::span<char16_t> room =
      units.first(std::min<std::size_t>(units.size(), kMaxUnitsPerRead));
  for (;;) {
    reading_.store(true);
    if (end_requested_.load()) {
      reading_.store(false);
      return std::size_t{0};
    }
    unsigned long read = kCountUnset;
    unsigned long error = 0;
    const bool ok = calls_->Read(room, &read, &error);
    reading_.store(false);
    if (ok && read != kCountUnset && read > 0) return static_cast<std::size_t>(read);
    if (end_requested_.load()) return std::size_t{0};
    // Ctrl+C or Ctrl+Break aborted the read, whether it then succeeded with nothing or failed:
    // what is typed next is still input.
    if (error == kOperationAborted) continue;
    if (!ok) return base::Error::Failure("input: " + calls_->Message(error));
    return std::size_t{0};
  }
}

}  // namespace client
