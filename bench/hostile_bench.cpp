// Decoding cost of hostile shapes against an ordinary reply of the same size.
//
// Each benchmark decodes one stream (its definitions and one value message, about 1 MiB) on a fresh
// decoder, the way a peer's first message would be read. The ordinary case is a GetHistoryReply of
// 1 MiB; the hostile ones are the shapes of bench/hostile_shapes.h, read into chat::Message
// (the hostile value is a field it lacks, so it is skipped), skipped whole, or, for the records
// that contain themselves, read into a local record of that shape. After the runs a table gives
// each one's time per byte as a multiple of the history reply's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/hostile_shapes.h"
#include "chat/records.h"
#include "wire/span_source.h"
#include "wire/stream_decoder.h"

namespace bench {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The size of each stream: 1 MiB, or HOSTILE_BENCH_BYTES when set (to time a slow decoder).
std::size_t StreamBytes() {
  const char* text = std::getenv("HOSTILE_BENCH_BYTES");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : kMiB;
}

enum class Into { kHistory, kMessage, kNode, kSkip };

template <typename T>
void DecodeEach(benchmark::State& state, const std::string& stream) {
  for (auto _ : state) {
    // Read, not lent: the decoder copies every message, as from a socket.
    wire::SpanSource source({reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()},
                            {.lends = false});
    wire::TypeRegistry registry;
    wire::StreamDecoder decoder(source, registry);
    T out;
    base::Error err;
    if constexpr (std::is_same_v<T, void*>) {
      err = decoder.Skip();
    } else {
      err = decoder.Decode(out);
    }
    if (!err.ok()) state.SkipWithError(err.text().c_str());
    benchmark::DoNotOptimize(&out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

void Run(benchmark::State& state, const std::string& stream, Into into) {
  switch (into) {
    case Into::kHistory:
      return DecodeEach<chat::GetHistoryReply>(state, stream);
    case Into::kMessage:
      return DecodeEach<chat::Message>(state, stream);
    case Into::kNode:
      return DecodeEach<wiretest::NodeMessage>(state, stream);
    case Into::kSkip:
      return DecodeEach<void*>(state, stream);
  }
}

struct Shape {
  std::string name;
  std::string stream;
  Into into;
};

std::vector<Shape>& Shapes() {
  static std::vector<Shape> shapes;
  return shapes;
}

void AddShapes() {
  using namespace wiretest;
  auto& s = Shapes();
  const std::size_t kMiB = StreamBytes();
  s.push_back({"history_reply/decode", HistoryReply(kMiB), Into::kHistory});
  s.push_back({"history_reply/skip", HistoryReply(kMiB), Into::kSkip});
  for (int depth : {3, 199, 200, 1000, 10000}) {
    const std::string stream = EmptyListsAtDepth(depth, kMiB);
    s.push_back(
        {"empty_lists_at_depth_" + std::to_string(depth) + "/decode", stream, Into::kMessage});
    s.push_back({"empty_lists_at_depth_" + std::to_string(depth) + "/skip", stream, Into::kSkip});
  }
  for (int depth : {200, 10000}) {
    const std::string stream = DeepChains(depth, kMiB);
    s.push_back({"chains_" + std::to_string(depth) + "_deep/decode", stream, Into::kMessage});
    s.push_back({"chains_" + std::to_string(depth) + "_deep/skip", stream, Into::kSkip});
  }
  for (int depth : {100, 4999}) {
    const std::string stream = DeepRecords(depth, kMiB);
    const std::string name = "self_records_" + std::to_string(depth) + "_deep";
    s.push_back({name + "/decode_node", stream, Into::kNode});
    s.push_back({name + "/decode", stream, Into::kMessage});
    s.push_back({name + "/skip", stream, Into::kSkip});
  }
  const std::string fresh = ManyFreshDefinitions(4000);
  s.push_back({"fields_each_a_fresh_definition_4000/decode", fresh, Into::kMessage});
  s.push_back({"fields_each_a_fresh_definition_4000/skip", fresh, Into::kSkip});
  for (const Shape& shape : s) {
    benchmark::RegisterBenchmark(
        shape.name.c_str(),
        [&shape](benchmark::State& state) { Run(state, shape.stream, shape.into); })
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime();
  }
}

// Prints the usual table, then each benchmark's time per byte over the history reply's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      std::string name = run.benchmark_name();
      if (const auto at = name.find("/process_time"); at != std::string::npos) name.resize(at);
      std::size_t bytes = 0;
      for (const Shape& shape : Shapes()) {
        if (shape.name == name) bytes = shape.stream.size();
      }
      per_byte_[name] = run.GetAdjustedCPUTime() / static_cast<double>(bytes);
      order_.push_back(name);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto decode = per_byte_.find("history_reply/decode");
    if (decode == per_byte_.end()) return;
    std::printf("\n%-50s %10s %16s\n", "shape", "bytes", "x history decode");
    for (const std::string& name : order_) {
      std::size_t bytes = 0;
      for (const Shape& shape : Shapes()) {
        if (shape.name == name) bytes = shape.stream.size();
      }
      std::printf("%-50s %10zu %16.2f\n", name.c_str(), bytes, per_byte_[name] / decode->second);
    }
  }

 private:
  std::map<std::string, double> per_byte_;
  std::vector<std::string> order_;
};

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::AddShapes();
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
