// BufferedWriter: collects writes in a fixed buffer and hands them on in as few writes as it can.
//
// Write copies into the buffer; only when bytes do not fit is the buffer filled and flushed, and a
// remainder larger than the whole buffer goes to the destination in one write of its own. Flush
// hands everything held to the destination in one write. The first failure of the destination
// (also a write that takes fewer bytes without saying why: "short write") is recorded and never
// cleared: every later Write and Flush returns it at once and sends nothing. Not safe for
// concurrent use.
#ifndef TALKERY_REMOTE_BUFFERED_WRITER_H_
#define TALKERY_REMOTE_BUFFERED_WRITER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "wire/byte_io.h"

namespace remote {

class BufferedWriter final : public wire::ByteSink {
 public:
  static constexpr std::size_t kSize = 4096;

  // `destination` is borrowed and must outlive the writer.
  explicit BufferedWriter(wire::ByteSink& destination) : destination_(destination) {}
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  // Accepts `bytes`; the count is what was accepted, less than asked only with an error.
  wire::IoResult Write(std::span<const std::uint8_t> bytes) override;
  base::Error Flush();

  std::size_t buffered() const { return held_; }

 private:
  wire::ByteSink& destination_;
  std::array<std::uint8_t, kSize> buffer_{};
  std::size_t held_ = 0;
  base::Error error_;  // the first failure; never cleared
};

}  // namespace remote

#endif  // TALKERY_REMOTE_BUFFERED_WRITER_H_
