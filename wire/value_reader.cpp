// Executing compiled plans over the current payload: reading values into local memory, and
// reading and dropping values that have no destination.
#include <bit>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "wire/decoder_state.h"
#include "wire/integer_forms.h"
#include "wire/wire_error.h"

namespace wire {
namespace {

constexpr std::uint64_t kMaxBytes = std::uint64_t{1} << 33;
// A list is first allocated for at most this many bytes of elements and grows as elements arrive.
constexpr std::uint64_t kInitialListBytes = 10 << 20;

double FloatFromBits(std::uint64_t bits) {
  return std::bit_cast<double>(std::byteswap(bits));
}

bool FitsFloat32(double d) {
  return std::isnan(d) || std::isinf(d) || std::fabs(d) <= static_cast<double>(FLT_MAX);
}

[[gnu::noinline]] base::Error OutOfRange(const std::string& name) {
  return base::Error::Failure("value for \"" + name + "\" out of range");
}

[[gnu::noinline]] base::Error LengthExceedsInput(const LocalType* element, std::uint64_t count) {
  std::string text = "decoding ";
  if (element != nullptr) {
    switch (element->kind) {
      case Kind::kBool:
      case Kind::kInt:
      case Kind::kUint:
      case Kind::kFloat:
      case Kind::kComplex:
      case Kind::kString:
        text += TypeText(*element) + " ";
        break;
      default:
        break;
    }
  }
  text += "array or slice: length exceeds input size (" + std::to_string(count) + " elements)";
  return PrefixedError(text);
}

[[gnu::noinline]] base::Error MapExceedsInput(std::uint64_t count) {
  return PrefixedError("decoding map: length exceeds input size (" + std::to_string(count) +
                       " entries)");
}

[[gnu::noinline]] base::Error BadTextLength(const ValuePlan& plan, std::uint64_t count) {
  if (plan.in_list && plan.local->kind == Kind::kString) {
    return PrefixedError("length of string exceeds input size (" + std::to_string(count) +
                         " bytes)");
  }
  return PrefixedError("bad " + TypeText(*plan.local) +
                       " slice length: " + std::to_string(static_cast<std::int64_t>(count)));
}

[[gnu::noinline]] base::Error ListTooBig(const LocalType& element, std::uint64_t count) {
  return PrefixedError(TypeText(element) + " slice too big: " + std::to_string(count) +
                       " elements of " + std::to_string(element.size) + " bytes");
}

// Stores `v` at `p` as a Narrow when it fits there.
template <typename Narrow, typename Wide>
bool StoreIfFits(Wide v, void* p) {
  if (v < std::numeric_limits<Narrow>::min() || v > std::numeric_limits<Narrow>::max()) {
    return false;
  }
  *static_cast<Narrow*>(p) = static_cast<Narrow>(v);
  return true;
}

// Stores `v` (std::int64_t or std::uint64_t, as read from the wire) into the local integer of
// `width` bytes and the same signedness at `p` when it fits there.
template <typename T>
bool StoreInteger(std::uint8_t width, T v, void* p) {
  constexpr bool kSigned = std::is_signed_v<T>;
  switch (width) {
    case 1:
      return StoreIfFits<std::conditional_t<kSigned, std::int8_t, std::uint8_t>>(v, p);
    case 2:
      return StoreIfFits<std::conditional_t<kSigned, std::int16_t, std::uint16_t>>(v, p);
    case 4:
      return StoreIfFits<std::conditional_t<kSigned, std::int32_t, std::uint32_t>>(v, p);
    default:
      return StoreIfFits<T>(v, p);
  }
}

}  // namespace

bool DecoderState::ReadUint(std::uint64_t& value) {
  const UintRead r = wire::ReadUint(cur_, remaining());
  switch (r.status) {
    case UintStatus::kOk:
      value = r.value;
      cur_ += r.length;
      return true;
    case UintStatus::kEmpty:
      return Fail(base::EndOfStream());
    case UintStatus::kOutOfRange:
      return Fail(PrefixedError("encoded unsigned integer out of range"));
    case UintStatus::kTruncated:
      return Fail(PrefixedError("invalid uint data length " + std::to_string(r.length) +
                                ": exceeds input size " + std::to_string(remaining() - 1)));
  }
  return false;
}

bool DecoderState::ReadInt(std::int64_t& value) {
  std::uint64_t u = 0;
  if (!ReadUint(u)) return false;
  value = UnfoldSign(u);
  return true;
}

bool DecoderState::ReadRecord(const RecordMatcher& matcher, char* base) {
  return Nested([&] { return ReadFields(matcher, base); });
}

bool DecoderState::ReadFields(const RecordMatcher& matcher, char* base) {
  const auto field_count = static_cast<std::int64_t>(matcher.entries.size());
  std::int64_t field = -1;
  while (cur_ < end_) {
    std::uint64_t raw = 0;
    if (!ReadUint(raw)) return false;
    const auto delta = static_cast<std::int64_t>(raw);
    if (delta < 0) {
      return Fail(PrefixedError(matcher.local != nullptr
                                    ? "decode: corrupted data: negative delta"
                                    : "ignore decode: corrupted data: negative delta"));
    }
    if (delta == 0) break;  // end marker
    if (field >= field_count - delta) {
      return Fail(PrefixedError("bad data: field numbers out of bounds"));
    }
    field += delta;
    const RecordMatcher::Entry& entry = matcher.entries[static_cast<std::size_t>(field)];
    if (entry.plan != nullptr) {
      if (!ReadValue(*entry.plan, base + entry.offset)) return false;
    } else if (!SkipValue(*entry.skip)) {
      return false;
    }
  }
  return true;
}

bool DecoderState::ReadValue(const ValuePlan& plan, void* value) {
  const LocalType& local = *plan.local;
  switch (local.kind) {
    case Kind::kBool: {
      std::uint64_t u = 0;
      if (!ReadUint(u)) return false;
      *static_cast<bool*>(value) = u != 0;
      return true;
    }
    case Kind::kInt: {
      std::int64_t v = 0;
      if (!ReadInt(v)) return false;
      return StoreInteger(local.width, v, value) || Fail(OutOfRange(plan.name));
    }
    case Kind::kUint: {
      std::uint64_t v = 0;
      if (!ReadUint(v)) return false;
      return StoreInteger(local.width, v, value) || Fail(OutOfRange(plan.name));
    }
    case Kind::kFloat: {
      std::uint64_t bits = 0;
      if (!ReadUint(bits)) return false;
      const double d = FloatFromBits(bits);
      if (local.width == 8) {
        *static_cast<double*>(value) = d;
        return true;
      }
      if (!FitsFloat32(d)) return Fail(OutOfRange(plan.name));
      *static_cast<float*>(value) = static_cast<float>(d);
      return true;
    }
    case Kind::kComplex: {
      std::uint64_t real_bits = 0;
      std::uint64_t imag_bits = 0;
      if (!ReadUint(real_bits) || !ReadUint(imag_bits)) return false;
      const double real = FloatFromBits(real_bits);
      const double imag = FloatFromBits(imag_bits);
      if (local.width == 16) {
        *static_cast<std::complex<double>*>(value) = {real, imag};
        return true;
      }
      if (!FitsFloat32(real) || !FitsFloat32(imag)) return Fail(OutOfRange(plan.name));
      *static_cast<std::complex<float>*>(value) = {static_cast<float>(real),
                                                   static_cast<float>(imag)};
      return true;
    }
    case Kind::kString:
    case Kind::kBytes: {
      std::uint64_t n = 0;
      if (!ReadUint(n)) return false;
      if (static_cast<std::int64_t>(n) < 0 || n > remaining() || n >= kMaxBytes) {
        return Fail(BadTextLength(plan, n));
      }
      if (local.kind == Kind::kString) {
        static_cast<std::string*>(value)->assign(reinterpret_cast<const char*>(cur_), n);
      } else {
        static_cast<std::vector<std::uint8_t>*>(value)->assign(cur_, cur_ + n);
      }
      cur_ += n;
      return true;
    }
    case Kind::kRecord:
      return ReadRecord(*plan.matcher, static_cast<char*>(value));
    case Kind::kList:
      return Nested([&] { return ReadList(plan, value); });
    case Kind::kArray:
      return Nested([&] { return ReadArray(plan, value); });
    case Kind::kMap:
      return Nested([&] { return ReadMap(plan, value); });
    case Kind::kReference:
      return ReadValue(*plan.element, local.reference_ops->ensure(value));
  }
  return false;
}

bool DecoderState::ReadList(const ValuePlan& plan, void* list) {
  std::uint64_t count = 0;
  if (!ReadUint(count)) return false;
  const LocalType& element = *plan.element->local;
  const std::uint64_t size = element.size;
  if (static_cast<std::int64_t>(count) < 0 || count > kMaxBytes / size) {
    return Fail(ListTooBig(element, count));
  }
  const ListOps& ops = *plan.local->list_ops;
  const bool in_place = ops.capacity(list) >= count;
  if (in_place) {
    ops.resize(list, count);
  } else {
    const std::uint64_t initial = std::max<std::uint64_t>(1, kInitialListBytes / size);
    ops.clear_and_reserve(list, std::min(count, initial));
  }
  if (in_place) {
    return ReadElements(*plan.element, static_cast<char*>(ops.data(list)), count, nullptr, nullptr);
  }
  return ReadElements(*plan.element, nullptr, count, &ops, list);
}

bool DecoderState::ReadElements(const ValuePlan& element, char* data, std::size_t n,
                                const ListOps* append_to, void* list) {
  const std::size_t size = element.local->size;
  for (std::size_t i = 0; i < n; ++i) {
    if (cur_ == end_) return Fail(LengthExceedsInput(element.local, n));
    void* slot = append_to != nullptr ? append_to->append(list) : data + i * size;
    if (!ReadValue(element, slot)) return false;
  }
  return true;
}

bool DecoderState::ReadArray(const ValuePlan& plan, void* array) {
  std::uint64_t count = 0;
  if (!ReadUint(count)) return false;
  if (count != plan.local->length) return Fail(PrefixedError("length mismatch in decodeArray"));
  return ReadElements(*plan.element, static_cast<char*>(array), count, nullptr, nullptr);
}

bool DecoderState::ReadMap(const ValuePlan& plan, void* map) {
  std::uint64_t count = 0;
  if (!ReadUint(count)) return false;
  struct Context {
    DecoderState* state;
    const ValuePlan* plan;
  } context{this, &plan};
  for (std::uint64_t i = 0; i < count; ++i) {
    if (cur_ == end_) return Fail(MapExceedsInput(count));
    const bool ok = plan.local->map_ops->add(map, &context, [](void* c, void* key, void* element) {
      auto& ctx = *static_cast<Context*>(c);
      return ctx.state->ReadValue(*ctx.plan->key, key) &&
             ctx.state->ReadValue(*ctx.plan->element, element);
    });
    if (!ok) return false;
  }
  return true;
}

bool DecoderState::SkipBytes(const char* bad_length_text) {
  std::uint64_t n = 0;
  if (!ReadUint(n)) return false;
  if (static_cast<std::int64_t>(n) < 0 || n > remaining() || n >= kMaxBytes) {
    return Fail(PrefixedError(bad_length_text));
  }
  cur_ += n;
  return true;
}

bool DecoderState::SkipValue(const SkipPlan& plan) {
  std::uint64_t u = 0;
  switch (plan.op) {
    case SkipPlan::Op::kUint:
      return ReadUint(u);
    case SkipPlan::Op::kComplex:
      return ReadUint(u) && ReadUint(u);
    case SkipPlan::Op::kBytes:
    case SkipPlan::Op::kSelfEncoded:
      return SkipBytes("slice length too large");
    case SkipPlan::Op::kInterface:
      return SkipInterface();
    case SkipPlan::Op::kRecord:
      return ReadRecord(*plan.matcher, nullptr);
    case SkipPlan::Op::kList:
    case SkipPlan::Op::kArray:
    case SkipPlan::Op::kMap:
      return Nested([&] { return SkipElements(plan); });
  }
  return false;
}

bool DecoderState::SkipElements(const SkipPlan& plan) {
  std::uint64_t count = 0;
  if (!ReadUint(count)) return false;
  if (plan.op == SkipPlan::Op::kArray &&
      (static_cast<std::int64_t>(count) < 0 || static_cast<std::int64_t>(count) != plan.length)) {
    return Fail(PrefixedError("length mismatch in ignoreArray"));
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    if (cur_ == end_) {
      return Fail(plan.op == SkipPlan::Op::kMap ? MapExceedsInput(count)
                                                : LengthExceedsInput(nullptr, count));
    }
    if (plan.op == SkipPlan::Op::kMap && !SkipValue(*plan.key)) return false;
    if (!SkipValue(*plan.element)) return false;
  }
  return true;
}

bool DecoderState::SkipInterface() {
  std::uint64_t n = 0;
  if (!ReadUint(n)) return false;
  if (n == 0) return true;  // an absent value
  if (static_cast<std::int64_t>(n) < 0 || n > remaining()) {
    return Fail(PrefixedError("bad interface encoding: name too large for buffer"));
  }
  cur_ += n;
  // The type sequence: definitions of the dynamic type may come first. A writer that sends a
  // definition ends the message there and goes on in the next one, whose count takes the place
  // of the value's own byte count.
  for (;;) {
    std::int64_t wide = 0;
    if (!ReadInt(wide)) return false;
    const auto id = static_cast<TypeId>(static_cast<std::uint32_t>(wide));
    if (id >= 0) break;
    if (!ReceiveDefinition(static_cast<TypeId>(0u - static_cast<std::uint32_t>(id)))) return false;
    if (cur_ != end_) {
      if (!ReadUint(n)) return false;
    } else if (!ReadMessage(true)) {
      return false;
    }
  }
  if (!ReadUint(n)) return false;
  if (static_cast<std::int64_t>(n) < 0 || n > remaining()) {
    return Fail(PrefixedError("bad interface encoding: data length too large for buffer"));
  }
  cur_ += n;
  return true;
}

}  // namespace wire
