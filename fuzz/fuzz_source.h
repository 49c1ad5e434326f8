// A byte source over the fuzzer's input that hands out short reads, as a socket would.
#ifndef TALKERY_FUZZ_FUZZ_SOURCE_H_
#define TALKERY_FUZZ_FUZZ_SOURCE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/error.h"
#include "wire/byte_io.h"

namespace fuzz {

class FuzzSource : public wire::ByteSource {
 public:
  FuzzSource(const std::uint8_t* data, std::size_t size, std::size_t piece = 777)
      : data_(data), size_(size), piece_(piece) {}
  wire::IoResult Read(std::span<std::uint8_t> out) override {
    if (pos_ == size_) return {0, base::EndOfStream()};
    const std::size_t n = std::min({out.size(), size_ - pos_, piece_});
    std::memcpy(out.data(), data_ + pos_, n);
    pos_ += n;
    return {n, {}};
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// Whether `err` ends the stream: every error does, as for a connection.
inline bool Ends(const base::Error& err) {
  return !err.ok();
}

}  // namespace fuzz

#endif  // TALKERY_FUZZ_FUZZ_SOURCE_H_
