// Encode and decode throughput of the wire encoding, with a memcpy of the same bytes as the floor.
//
// The value is a record holding a list of N records with two text fields of 8 and 64 bytes. Each
// benchmark reports bytes per second over the encoded value message, so the three can be compared
// directly: encode / memcpy and decode / memcpy are the costs of the encoding over a plain copy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "wire/record.h"
#include "wire/stream_decoder.h"
#include "wire/stream_encoder.h"
#include "wire/vector_sink.h"

namespace bench {

struct Item {
  std::string Name;
  std::string Text;
};
WIRE_RECORD(bench, Item, Name, Text);

struct Batch {
  std::vector<Item> Items;
};
WIRE_RECORD(bench, Batch, Items);

namespace {

Batch MakeBatch(std::size_t n) {
  Batch batch;
  batch.Items.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = "user" + std::to_string(i % 10000);
    name.resize(8, '_');
    std::string text(64, static_cast<char>('a' + i % 26));
    batch.Items.push_back({std::move(name), std::move(text)});
  }
  return batch;
}

// Counts the bytes written without keeping them: what a socket or buffered writer would take.
class CountingSink : public wire::ByteSink {
 public:
  wire::IoResult Write(std::span<const std::uint8_t> bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    written_ += bytes.size();
    return {bytes.size(), {}};
  }
  std::size_t written_ = 0;
};

// Serves the definitions once, then the same value message for ever.
class ReplaySource : public wire::ByteSource {
 public:
  ReplaySource(std::vector<std::uint8_t> definitions, std::vector<std::uint8_t> value)
      : head_(std::move(definitions)), value_(std::move(value)) {}

  wire::IoResult Read(std::span<std::uint8_t> out) override {
    const std::vector<std::uint8_t>& from = in_head_ ? head_ : value_;
    const std::size_t n = std::min(out.size(), from.size() - pos_);
    std::memcpy(out.data(), from.data() + pos_, n);
    pos_ += n;
    if (pos_ == from.size()) {
      in_head_ = false;
      pos_ = 0;
    }
    return {n, {}};
  }

 private:
  std::vector<std::uint8_t> head_;
  std::vector<std::uint8_t> value_;
  bool in_head_ = true;
  std::size_t pos_ = 0;
};

std::vector<std::uint8_t> EncodedValue(const Batch& batch, std::vector<std::uint8_t>* definitions) {
  // The definitions go out once, before the first value: the second value is the message alone.
  wire::VectorSink sink;
  wire::StreamEncoder encoder(sink);
  if (!encoder.Encode(batch).ok()) return {};
  std::vector<std::uint8_t> all = sink.Take();
  if (!encoder.Encode(batch).ok()) return {};
  std::vector<std::uint8_t> value = sink.Take();
  if (definitions != nullptr) definitions->assign(all.begin(), all.end() - value.size());
  return value;
}

void BM_Encode(benchmark::State& state) {
  const Batch batch = MakeBatch(static_cast<std::size_t>(state.range(0)));
  CountingSink sink;
  wire::StreamEncoder encoder(sink);
  if (!encoder.Encode(batch).ok()) state.SkipWithError("encode failed");
  const std::size_t message = EncodedValue(batch, nullptr).size();
  for (auto _ : state) {
    const base::Error err = encoder.Encode(batch);
    if (!err.ok()) state.SkipWithError(err.text().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message));
}

void BM_Decode(benchmark::State& state) {
  const Batch batch = MakeBatch(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> definitions;
  std::vector<std::uint8_t> value = EncodedValue(batch, &definitions);
  const std::size_t message = value.size();
  ReplaySource source(std::move(definitions), std::move(value));
  wire::StreamDecoder decoder(source);
  for (auto _ : state) {
    Batch out;  // a fresh destination each time, as a caller of a remote method would have
    const base::Error err = decoder.Decode(out);
    if (!err.ok()) state.SkipWithError(err.text().c_str());
    benchmark::DoNotOptimize(out.Items.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message));
}

void BM_Memcpy(benchmark::State& state) {
  const std::vector<std::uint8_t> value =
      EncodedValue(MakeBatch(static_cast<std::size_t>(state.range(0))), nullptr);
  std::vector<std::uint8_t> copy(value.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), value.data(), value.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value.size()));
}

BENCHMARK(BM_Memcpy)->Arg(100)->Arg(10000)->Arg(1000000);
BENCHMARK(BM_Encode)->Arg(100)->Arg(10000)->Arg(1000000);
BENCHMARK(BM_Decode)->Arg(100)->Arg(10000)->Arg(1000000);

}  // namespace
}  // namespace bench

BENCHMARK_MAIN();
