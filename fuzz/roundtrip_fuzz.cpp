// A value of a record that uses every kind, built from the fuzzer's bytes, is encoded and decoded
// on a fresh pair of encoder and decoder, and must come back equal. Any difference, crash or
// sanitizer report is a finding.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "wire/record.h"
#include "wire/span_source.h"
#include "wire/stream_decoder.h"
#include "wire/stream_encoder.h"
#include "wire/vector_sink.h"

namespace fuzz {

// Turns fuzzer input into an Every tree, writes it twice through one encoder and checks both
// copies that one decoder reads back. MakeEvery and MakeLeaf draw the fields in a fixed order, so
// equal input gives an equal value. The operator== of Every gives the verdict and leans on Same
// for floating-point fields, where two NaNs match and so do 0.0 and -0.0. A failed encode, decode
// or comparison aborts the process, which libFuzzer reports as a crash.
bool Same(double a, double b) {
  return a == b || (std::isnan(a) && std::isnan(b));
}
// Compares part by part, since the built-in complex comparison would find a NaN in either part
// unequal to itself.
template <typename F>
bool Same(std::complex<F> a, std::complex<F> b) {
  return Same(a.real(), b.real()) && Same(a.imag(), b.imag());
}

struct Leaf {
  std::int32_t A = 0;
  std::string B;
  friend bool operator==(const Leaf&, const Leaf&) = default;
};
WIRE_RECORD(fuzz, Leaf, A, B);

struct Every {
  bool Flag = false;
  std::int8_t I8 = 0;
  std::int16_t I16 = 0;
  std::int32_t I32 = 0;
  std::int64_t I64 = 0;
  std::uint8_t U8 = 0;
  std::uint16_t U16 = 0;
  std::uint32_t U32 = 0;
  std::uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::complex<float> C64;
  std::complex<double> C128;
  std::string Text;
  std::vector<std::uint8_t> Bytes;
  std::vector<std::int64_t> Ints;
  std::vector<std::string> Texts;
  std::array<std::int32_t, 3> Triple{};
  std::map<std::string, std::int32_t> Counts;
  std::unordered_map<std::int64_t, Leaf> ByKey;
  std::unique_ptr<Leaf> Ptr;
  std::optional<std::uint32_t> Maybe;
  std::vector<Leaf> Leaves;
  Leaf Nested;
  std::vector<Every> Children;

  // Written out because a defaulted comparison would compare Ptr by address, which differs for two
  // separately allocated leaves, and would hold NaN unequal to NaN. Children come back through
  // this operator, level by level.
  friend bool operator==(const Every& a, const Every& b) {
    // The first test demands that both pointers are null or neither is, so checking a.Ptr alone is
    // enough before both are dereferenced.
    const bool same_ptr = (a.Ptr == nullptr) == (b.Ptr == nullptr) && (!a.Ptr || *a.Ptr == *b.Ptr);
    return same_ptr && a.Flag == b.Flag && a.I8 == b.I8 && a.I16 == b.I16 && a.I32 == b.I32 &&
           a.I64 == b.I64 && a.U8 == b.U8 && a.U16 == b.U16 && a.U32 == b.U32 && a.U64 == b.U64 &&
           Same(a.F32, b.F32) && Same(a.F64, b.F64) && Same(a.C64, b.C64) && Same(a.C128, b.C128) &&
           a.Text == b.Text && a.Bytes == b.Bytes && a.Ints == b.Ints && a.Texts == b.Texts &&
           a.Triple == b.Triple && a.Counts == b.Counts && a.ByKey == b.ByKey &&
           a.Maybe == b.Maybe && a.Leaves == b.Leaves && a.Nested == b.Nested &&
           a.Children == b.Children;
  }
};
// A field added to Every belongs in this list, in operator== and in MakeEvery; without the last
// two it is not compared or keeps its default in each run.
WIRE_RECORD(fuzz, Every, Flag, I8, I16, I32, I64, U8, U16, U32, U64, F32, F64, C64, C128, Text,
            Bytes, Ints, Texts, Triple, Counts, ByKey, Ptr, Maybe, Leaves, Nested, Children);

// Once the input is used up, ConsumeIntegral yields the type's smallest value and the string is
// empty, so the leaf is then {-2147483648, ""} and not a zero Leaf.
Leaf MakeLeaf(FuzzedDataProvider& in) {
  Leaf leaf;
  leaf.A = in.ConsumeIntegral<std::int32_t>();
  leaf.B = in.ConsumeRandomLengthString(32);
  return leaf;
}

Every MakeEvery(FuzzedDataProvider& in, int depth) {
  Every e;
  e.Flag = in.ConsumeBool();
  e.I8 = in.ConsumeIntegral<std::int8_t>();
  e.I16 = in.ConsumeIntegral<std::int16_t>();
  e.I32 = in.ConsumeIntegral<std::int32_t>();
  e.I64 = in.ConsumeIntegral<std::int64_t>();
  e.U8 = in.ConsumeIntegral<std::uint8_t>();
  e.U16 = in.ConsumeIntegral<std::uint16_t>();
  e.U32 = in.ConsumeIntegral<std::uint32_t>();
  e.U64 = in.ConsumeIntegral<std::uint64_t>();
  e.F32 = in.ConsumeFloatingPoint<float>();
  e.F64 = in.ConsumeFloatingPoint<double>();
  e.C64 = {in.ConsumeFloatingPoint<float>(), in.ConsumeFloatingPoint<float>()};
  e.C128 = {in.ConsumeFloatingPoint<double>(), in.ConsumeFloatingPoint<double>()};
  e.Text = in.ConsumeRandomLengthString(64);
  // The length is drawn first; fewer bytes come back when the input holds less than that.
  e.Bytes = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 64));
  for (int n = in.ConsumeIntegralInRange(0, 8); n > 0; --n)
    e.Ints.push_back(in.ConsumeIntegral<std::int64_t>());
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n)
    e.Texts.push_back(in.ConsumeRandomLengthString(16));
  for (auto& t : e.Triple)
    t = in.ConsumeIntegral<std::int32_t>();
  // The right side of the assignment is evaluated first, so the number is drawn before its key. A
  // repeated key overwrites: keys "a", "b", "a" leave two entries.
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n)
    e.Counts[in.ConsumeRandomLengthString(8)] = in.ConsumeIntegral<std::int32_t>();
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n)
    e.ByKey[in.ConsumeIntegral<std::int64_t>()] = MakeLeaf(in);
  if (in.ConsumeBool()) {
    // A reference to a zero value travels as no value at all, and comes back absent.
    Leaf leaf = MakeLeaf(in);
    // Only a leaf with A == 0 and an empty B leaves Ptr null; A == 0 with B "x" is kept.
    if (!(leaf == Leaf{})) e.Ptr = std::make_unique<Leaf>(std::move(leaf));
  }
  if (in.ConsumeBool()) {
    const auto maybe = in.ConsumeIntegral<std::uint32_t>();
    // Zero is left out for the same reason as above: an optional holding 0 and an empty one
    // compare unequal.
    if (maybe != 0) e.Maybe = maybe;
  }
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n)
    e.Leaves.push_back(MakeLeaf(in));
  e.Nested = MakeLeaf(in);
  // Bounds the tree: depths 0 to 2 may have two children each and depth 3 has none, so at most 1 +
  // 2 + 4 + 8 = 15 records.
  if (depth < 3) {
    for (int n = in.ConsumeIntegralInRange(0, 2); n > 0; --n)
      e.Children.push_back(MakeEvery(in, depth + 1));
  }
  return e;
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const fuzz::Every value = fuzz::MakeEvery(in, 0);
  // The registries only number and name types; each run's encoder still sends every definition
  // to its fresh decoder.
  static wire::TypeRegistry writer_registry;
  static wire::TypeRegistry reader_registry;
  wire::VectorSink sink;
  wire::StreamEncoder encoder(sink, writer_registry);
  // Twice: the second value goes without definitions, and is read over the plans the first one
  // built.
  for (int round = 0; round < 2; ++round) {
    const base::Error written = encoder.Encode(value);
    if (!written.ok()) {
      std::fprintf(stderr, "encode failed: %s\n", written.text().c_str());
      std::abort();
    }
  }
  wire::SpanSource source(sink.bytes());
  wire::StreamDecoder decoder(source, reader_registry);
  for (int round = 0; round < 2; ++round) {
    // A new record each round, so that nothing read in the first round can stand in for a field
    // the second one fails to deliver.
    fuzz::Every back;
    const base::Error read = decoder.Decode(back);
    if (!read.ok()) {
      std::fprintf(stderr, "decode failed: %s\n", read.text().c_str());
      std::abort();
    }
    if (!(back == value)) {
      std::fprintf(stderr, "the value read differs from the value written\n");
      std::abort();
    }
  }
  return 0;
}
