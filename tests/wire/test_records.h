// Records declared only for the wire tests: every local kind, narrow and wide integer layouts,
// and a record that contains itself through a list.
#ifndef TALKERY_TESTS_WIRE_TEST_RECORDS_H_
#define TALKERY_TESTS_WIRE_TEST_RECORDS_H_

#include <array>
#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/hostile_shapes.h"  // Node, a record that contains itself
#include "wire/record.h"

namespace wiretest {

struct Inner {
  std::int32_t A = 0;
  std::string B;
  friend bool operator==(const Inner&, const Inner&) = default;
};
WIRE_RECORD(wiretest, Inner, A, B);

// One field of every local kind.
struct AllKinds {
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
  std::vector<std::int32_t> Ints;
  std::vector<std::string> Texts;
  std::array<std::int32_t, 3> Triple{};
  std::map<std::string, std::int32_t> Counts;
  std::unordered_map<std::int64_t, Inner> ByKey;
  std::unique_ptr<Inner> Ptr;
  std::optional<std::int32_t> Maybe;
  std::vector<Inner> Inners;
  Inner Nested;

  friend bool operator==(const AllKinds& a, const AllKinds& b) {
    const bool same_ptr = (a.Ptr == nullptr) == (b.Ptr == nullptr) && (!a.Ptr || *a.Ptr == *b.Ptr);
    return same_ptr && a.Flag == b.Flag && a.I8 == b.I8 && a.I16 == b.I16 && a.I32 == b.I32 &&
           a.I64 == b.I64 && a.U8 == b.U8 && a.U16 == b.U16 && a.U32 == b.U32 && a.U64 == b.U64 &&
           a.F32 == b.F32 && a.F64 == b.F64 && a.C64 == b.C64 && a.C128 == b.C128 &&
           a.Text == b.Text && a.Bytes == b.Bytes && a.Ints == b.Ints && a.Texts == b.Texts &&
           a.Triple == b.Triple && a.Counts == b.Counts && a.ByKey == b.ByKey &&
           a.Maybe == b.Maybe && a.Inners == b.Inners && a.Nested == b.Nested;
  }
};
WIRE_RECORD(wiretest, AllKinds, Flag, I8, I16, I32, I64, U8, U16, U32, U64, F32, F64, C64, C128,
            Text, Bytes, Ints, Texts, Triple, Counts, ByKey, Ptr, Maybe, Inners, Nested);

// The same field names at every width, and at the widest width: values written from Wide are
// narrowed when read into Narrow.
struct Narrow {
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
  std::vector<std::int8_t> Smalls;
  std::array<std::uint8_t, 2> Pair{};
};
WIRE_RECORD(wiretest, Narrow, I8, I16, I32, I64, U8, U16, U32, U64, F32, F64, C64, Smalls, Pair);

struct Wide {
  std::int64_t I8 = 0;
  std::int64_t I16 = 0;
  std::int64_t I32 = 0;
  std::int64_t I64 = 0;
  std::uint64_t U8 = 0;
  std::uint64_t U16 = 0;
  std::uint64_t U32 = 0;
  std::uint64_t U64 = 0;
  double F32 = 0;
  double F64 = 0;
  std::complex<double> C64;
  std::vector<std::int64_t> Smalls;
  std::array<std::uint64_t, 2> Pair{};
};
WIRE_RECORD(wiretest, Wide, I8, I16, I32, I64, U8, U16, U32, U64, F32, F64, C64, Smalls, Pair);

// Floating-point and complex fields, whose zero test is numeric.
struct Point {
  double X = 0;
  float Y = 0;
  std::complex<double> Z;
};
WIRE_RECORD(wiretest, Point, X, Y, Z);

// A record whose only field does not take part on the wire.
struct Hidden {
  std::int32_t count = 0;
};
WIRE_RECORD(wiretest, Hidden, count);

// A list whose elements are references, which may be absent.
struct Pointers {
  std::vector<std::unique_ptr<Inner>> Items;
};
WIRE_RECORD(wiretest, Pointers, Items);

// A map and a fixed array as record fields.
struct Holder {
  std::map<std::string, std::int32_t> Counts;
  std::array<std::int32_t, 3> Triple{};
};
WIRE_RECORD(wiretest, Holder, Counts, Triple);

}  // namespace wiretest

#endif  // TALKERY_TESTS_WIRE_TEST_RECORDS_H_
