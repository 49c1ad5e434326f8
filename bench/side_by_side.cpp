// side_by_side: the wire encoding and the remote calls measured next to their peers in one run.
//
// Encoding rows, for a GetHistoryReply of N messages (N = 1, 100, 10000, 1000000):
//   encode/hand      a hand-written length-prefixed encoder of the same records (the floor)
//   encode/wire      wire::StreamEncoder, the definitions already sent on the stream
//   encode/msgpack   msgpack-cxx pack of the same records (each record an array of its fields)
//   encode/protobuf  building the proto3 message from the records, then serializing it
//   decode/hand      the hand-written decoder into a fresh GetHistoryReply (the floor)
//   decode/wire      wire::StreamDecoder into a fresh GetHistoryReply, definitions already read
//   decode/msgpack   msgpack-cxx unpack, then convert into a fresh GetHistoryReply
//   decode/protobuf  parsing into a fresh heap-allocated proto3 message
// Every encoder hands its finished bytes to the same sink, which only looks at them, and keeps its
// output buffer from one iteration to the next, after one untimed message has grown it. The call
// rows are in call_bench.cpp.
//
// tools/bench builds and runs this under both memory conditions and prints the table of ratios.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <msgpack.hpp>
#include <span>
#include <string>
#include <vector>

#include "bench/hand_codec.h"
#include "bench/side_by_side.h"
#include "chat/records.h"
#include "history.pb.h"
#include "wire/stream_decoder.h"
#include "wire/stream_encoder.h"
#include "wire/vector_sink.h"

// msgpack-cxx forms of the chat records: each record an array of its fields in order.
namespace msgpack {
MSGPACK_API_VERSION_NAMESPACE(MSGPACK_DEFAULT_API_NS) {
  namespace adaptor {

  template <>
  struct pack<chat::Message> {
    template <typename Stream>
    packer<Stream>& operator()(packer<Stream>& o, const chat::Message& v) const {
      o.pack_array(2);
      o.pack(v.Sender);
      o.pack(v.Content);
      return o;
    }
  };

  template <>
  struct convert<chat::Message> {
    const msgpack::object& operator()(const msgpack::object& o, chat::Message& v) const {
      if (o.type != type::ARRAY || o.via.array.size != 2) throw type_error();
      o.via.array.ptr[0].convert(v.Sender);
      o.via.array.ptr[1].convert(v.Content);
      return o;
    }
  };

  template <>
  struct pack<chat::GetHistoryReply> {
    template <typename Stream>
    packer<Stream>& operator()(packer<Stream>& o, const chat::GetHistoryReply& v) const {
      o.pack_array(1);
      o.pack(v.History);
      return o;
    }
  };

  template <>
  struct convert<chat::GetHistoryReply> {
    const msgpack::object& operator()(const msgpack::object& o, chat::GetHistoryReply& v) const {
      if (o.type != type::ARRAY || o.via.array.size != 1) throw type_error();
      o.via.array.ptr[0].convert(v.History);
      return o;
    }
  };

  }  // namespace adaptor
}
}  // namespace msgpack

namespace bench {

chat::GetHistoryReply MakeHistory(std::size_t n) {
  chat::GetHistoryReply reply;
  reply.History.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    char sender[16];
    std::snprintf(sender, sizeof sender, "u%07zu", i % 10000000);
    std::string content = "message " + std::to_string(i) + " ";
    while (content.size() < 64)
      content.push_back(static_cast<char>('a' + (content.size() * 7 + i) % 26));
    reply.History.push_back({sender, std::move(content)});
  }
  return reply;
}

namespace {

// Where every encoder hands its finished message: it looks at the bytes and keeps nothing.
class LookingSink final : public wire::ByteSink {
 public:
  wire::IoResult Write(std::span<const std::uint8_t> bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    written += bytes.size();
    return {bytes.size(), {}};
  }
  std::size_t written = 0;
};

// Serves the definitions once, then the same value message for ever. It holds its bytes in
// memory and lends them, as the server's input buffer does with the messages it has received.
class ReplaySource final : public wire::ByteSource {
 public:
  ReplaySource(std::span<const std::uint8_t> definitions, std::span<const std::uint8_t> value)
      : head_(definitions), value_(value) {}

  wire::IoResult Read(std::span<std::uint8_t> out) override {
    const std::span<const std::uint8_t> from = Peek();
    const std::size_t n = std::min(out.size(), from.size());
    std::memcpy(out.data(), from.data(), n);
    Consume(n);
    return {n, {}};
  }
  std::span<const std::uint8_t> Peek() override {
    return (in_head_ ? head_ : value_).subspan(pos_);
  }
  void Consume(std::size_t n) override {
    pos_ += n;
    if (pos_ == (in_head_ ? head_ : value_).size()) {
      in_head_ = false;
      pos_ = 0;
    }
  }

 private:
  std::span<const std::uint8_t> head_;
  std::span<const std::uint8_t> value_;
  bool in_head_ = true;
  std::size_t pos_ = 0;
};

void ProtobufBuild(const chat::GetHistoryReply& reply, talkery_bench::GetHistoryReply& pb) {
  pb.mutable_history()->Reserve(static_cast<int>(reply.History.size()));
  for (const chat::Message& m : reply.History) {
    talkery_bench::Message* out = pb.add_history();
    out->set_sender(m.Sender);
    out->set_content(m.Content);
  }
}

// Everything one N needs, made once before any benchmark runs.
struct Fixture {
  chat::GetHistoryReply reply;
  std::vector<std::uint8_t> wire_definitions;
  std::vector<std::uint8_t> wire_value;
  HandBuffer hand;
  std::string msgpack;
  std::string protobuf;
};

std::map<std::size_t, std::unique_ptr<Fixture>>& Fixtures() {
  static auto* fixtures = new std::map<std::size_t, std::unique_ptr<Fixture>>();
  return *fixtures;
}

const Fixture& FixtureFor(std::size_t n) {
  auto& slot = Fixtures()[n];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  Fixture& f = *slot;
  f.reply = MakeHistory(n);
  {
    wire::VectorSink sink;
    wire::StreamEncoder encoder(sink);
    (void)encoder.Encode(f.reply);
    f.wire_definitions = sink.bytes();
    sink.Clear();
    (void)encoder.Encode(f.reply);
    f.wire_value = sink.bytes();
  }
  HandEncode(f.reply, f.hand);
  msgpack::sbuffer packed;
  msgpack::pack(packed, f.reply);
  f.msgpack.assign(packed.data(), packed.size());
  talkery_bench::GetHistoryReply pb;
  ProtobufBuild(f.reply, pb);
  pb.SerializeToString(&f.protobuf);
  return f;
}

void EncodeWire(benchmark::State& state, std::size_t n) {
  const Fixture& f = FixtureFor(n);
  LookingSink sink;
  wire::StreamEncoder encoder(sink);
  // Untimed: the definitions go out, and the encoder's buffer grows.
  if (!encoder.Encode(f.reply).ok()) state.SkipWithError("encode failed");
  for (auto _ : state) {
    if (!encoder.Encode(f.reply).ok()) state.SkipWithError("encode failed");
  }
}

void EncodeHand(benchmark::State& state, std::size_t n) {
  const Fixture& f = FixtureFor(n);
  LookingSink sink;
  HandBuffer out;
  HandEncode(f.reply, out);  // untimed, like the wire encoder's first message: the buffer grows
  for (auto _ : state) {
    HandEncode(f.reply, out);
    sink.Write(out.bytes());
  }
}

void EncodeMsgpack(benchmark::State& state, std::size_t n) {
  const Fixture& f = FixtureFor(n);
  LookingSink sink;
  msgpack::sbuffer out;
  msgpack::pack(out, f.reply);  // untimed: the buffer grows
  for (auto _ : state) {
    out.clear();
    msgpack::pack(out, f.reply);
    sink.Write({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()});
  }
}

void EncodeProtobuf(benchmark::State& state, std::size_t n) {
  const Fixture& f = FixtureFor(n);
  LookingSink sink;
  std::string out;
  {
    talkery_bench::GetHistoryReply pb;  // untimed: the output string grows
    ProtobufBuild(f.reply, pb);
    pb.SerializeToString(&out);
  }
  for (auto _ : state) {
    talkery_bench::GetHistoryReply pb;
    ProtobufBuild(f.reply, pb);
    pb.SerializeToString(&out);
    sink.Write({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()});
  }
}

void DecodeWire(benchmark::State& state, std::size_t n) {
  const Fixture& f = FixtureFor(n);
  ReplaySource source(f.wire_definitions, f.wire_value);
  wire::StreamDecoder decoder(source);
  for (auto _ : state) {
    chat::GetHistoryReply out;
    if (!decoder.Decode(out).ok() || out.History.size() != n) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.History.data());
  }
}

void DecodeHand(benchmark::State& state, std::size_t n) {
  const Fixture& f = FixtureFor(n);
  for (auto _ : state) {
    chat::GetHistoryReply out;
    if (!HandDecode(f.hand.bytes(), out) || out.History.size() != n)
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.History.data());
  }
}

void DecodeMsgpack(benchmark::State& state, std::size_t n) {
  const Fixture& f = FixtureFor(n);
  for (auto _ : state) {
    chat::GetHistoryReply out;
    msgpack::object_handle handle = msgpack::unpack(f.msgpack.data(), f.msgpack.size());
    handle.get().convert(out);
    if (out.History.size() != n) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.History.data());
  }
}

void DecodeProtobuf(benchmark::State& state, std::size_t n) {
  const Fixture& f = FixtureFor(n);
  for (auto _ : state) {
    auto out = std::make_unique<talkery_bench::GetHistoryReply>();
    if (!out->ParseFromArray(f.protobuf.data(), static_cast<int>(f.protobuf.size())) ||
        static_cast<std::size_t>(out->history_size()) != n) {
      state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(out.get());
  }
}

void RegisterEncodingBenchmarks() {
  using Fn = void (*)(benchmark::State&, std::size_t);
  const std::pair<const char*, Fn> rows[] = {
      {"encode/hand", EncodeHand},       {"encode/wire", EncodeWire},
      {"encode/msgpack", EncodeMsgpack}, {"encode/protobuf", EncodeProtobuf},
      {"decode/hand", DecodeHand},       {"decode/wire", DecodeWire},
      {"decode/msgpack", DecodeMsgpack}, {"decode/protobuf", DecodeProtobuf},
  };
  for (const std::size_t n :
       {std::size_t{1}, std::size_t{100}, std::size_t{10000}, std::size_t{1000000}}) {
    for (const auto& [name, fn] : rows) {
      benchmark::RegisterBenchmark((std::string(name) + "/" + std::to_string(n)).c_str(),
                                   [fn = fn, n](benchmark::State& state) { fn(state, n); })
          ->UseRealTime();
    }
  }
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  bench::RegisterEncodingBenchmarks();
  bench::RegisterCallBenchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
