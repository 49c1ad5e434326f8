// Feeds arbitrary bytes to talkery-dump, in its readable and its JSON form. Any crash, hang,
// sanitizer report or runaway allocation is a finding, and so is output out of proportion to the
// input: a byte of input prints at most one line, and a line has at most a few hundred bytes (names
// are cut, indentation stops growing).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "tools/dump/dump.h"

namespace {

class MemorySource final : public wire::ByteSource {
 public:
  MemorySource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  wire::IoResult Read(std::span<std::uint8_t> out) override {
    if (size_ == 0) return {0, base::EndOfStream()};
    // Short reads, so that messages arrive in pieces.
    const std::size_t n = std::min({out.size(), size_, std::size_t{7}});
    std::memcpy(out.data(), data_, n);
    data_ += n;
    size_ -= n;
    return {n, {}};
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

class CountingOutput final : public dump::Output {
 public:
  void Write(std::string_view text) override { bytes += text.size(); }
  std::size_t bytes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const bool json : {false, true}) {
    MemorySource source(data, size);
    CountingOutput out;
    dump::Options options;
    options.json = json;
    const dump::Outcome outcome = dump::Dump(source, out, options);
    if (outcome.error_offset > size || out.bytes > 1024 * size + 4096) std::abort();
  }
  return 0;
}
