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
#include "wire/span_source.h"

namespace {

class CountingOutput final : public dump::Output {
 public:
  void Write(std::string_view text) override { bytes += text.size(); }
  std::size_t bytes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const bool json : {false, true}) {
    // Short reads, so that messages arrive in pieces.
    wire::SpanSource source({data, size}, {.max_read = 7, .lends = false});
    CountingOutput out;
    dump::Options options;
    options.json = json;
    const dump::Outcome outcome = dump::Dump(source, out, options);
    if (outcome.error_offset > size || out.bytes > 1024 * size + 4096) std::abort();
  }
  return 0;
}
