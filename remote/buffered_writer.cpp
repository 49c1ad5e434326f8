#include "remote/buffered_writer.h"

#include <algorithm>
#include <cstring>

namespace remote {
namespace {

base::Error ShortWrite() {
  return base::Error::Failure("short write");
}

}  // namespace

wire::IoResult BufferedWriter::Write(std::span<const std::uint8_t> bytes) {
  std::size_t accepted = 0;
  while (bytes.size() > kSize - held_ && error_.ok()) {
    std::size_t taken = 0;
    if (held_ == 0) {
      // Nothing held: a large write goes straight through, in one piece.
      const wire::IoResult result = destination_.Write(bytes);
      taken = std::min(result.count, bytes.size());
      error_ = result.error;
      // A destination that takes less without an error would make no progress here.
      if (error_.ok() && taken < bytes.size()) error_ = ShortWrite();
    } else {
      taken = kSize - held_;
      std::memcpy(buffer_.data() + held_, bytes.data(), taken);
      held_ += taken;
      (void)Flush();  // a failure stays in error_, which ends the loop
    }
    accepted += taken;
    bytes = bytes.subspan(taken);
  }
  if (!error_.ok()) return {accepted, error_};
  if (!bytes.empty()) std::memcpy(buffer_.data() + held_, bytes.data(), bytes.size());
  held_ += bytes.size();
  return {accepted + bytes.size(), {}};
}

base::Error BufferedWriter::Flush() {
  if (!error_.ok()) return error_;
  if (held_ == 0) return {};
  const wire::IoResult result =
      destination_.Write(std::span<const std::uint8_t>(buffer_.data(), held_));
  const std::size_t written = std::min(result.count, held_);
  base::Error error = result.error;
  if (error.ok() && written < held_) error = ShortWrite();
  if (!error.ok()) {
    // Keep what did not leave at the front; it never leaves now, but the count stays true.
    std::memmove(buffer_.data(), buffer_.data() + written, held_ - written);
    held_ -= written;
    error_ = error;
    return error_;
  }
  held_ = 0;
  return {};
}

}  // namespace remote
