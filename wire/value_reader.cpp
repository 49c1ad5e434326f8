// Executing compiled plans over the current payload: reading values into local memory, and
// reading and dropping values that have no destination.
#include <algorithm>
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
#include "wire/errors.h"
#include "wire/integer_forms.h"

namespace wire {
namespace {

double FloatFromBits(std::uint64_t bits) {
  return std::bit_cast<double>(std::byteswap(bits));
}

bool FitsFloat32(double d) {
  return std::isnan(d) || std::isinf(d) || std::fabs(d) <= static_cast<double>(FLT_MAX);
}

[[gnu::noinline]] base::Error OutOfRange(const std::string& name) {
  return errors::OutOfRange(name);
}

[[gnu::noinline]] base::Error LengthExceedsInput(const LocalType* element, std::uint64_t count) {
  const bool named =
      element != nullptr && (IsScalarKind(element->kind) || element->kind == Kind::kString);
  return errors::ListExceedsInput(named ? TypeText(*element) : std::string(), count);
}

[[gnu::noinline]] base::Error MapExceedsInput(std::uint64_t count) {
  return errors::MapExceedsInput(count);
}

[[gnu::noinline]] base::Error BadTextLength(const ValuePlan& plan, std::uint64_t count) {
  if (plan.in_list && plan.local->kind == Kind::kString) {
    return errors::Prefixed("length of string exceeds input size (" + std::to_string(count) +
                            " bytes)");
  }
  return errors::Prefixed("bad " + TypeText(*plan.local) +
                          " slice length: " + std::to_string(static_cast<std::int64_t>(count)));
}

[[gnu::noinline]] base::Error ListTooBig(const LocalType& element, std::uint64_t count) {
  return errors::Prefixed(TypeText(element) + " slice too big: " + std::to_string(count) +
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

bool DecoderState::ReadRecord(const RecordMatcher& matcher, char* base) {
  const std::size_t floor = frames_.size();
  return BeginRecord(matcher, base) && Run(floor);
}

bool DecoderState::ReadValue(const ValuePlan& plan, void* value) {
  const std::size_t floor = frames_.size();
  return BeginValue(plan, value) && Run(floor);
}

bool DecoderState::SkipValue(const SkipPlan& plan) {
  const std::size_t floor = frames_.size();
  return BeginSkip(plan) && Run(floor);
}

Frame* DecoderState::NewFrame() {
  Frame* frame = frames_.Push();
  if (frame == nullptr) TooDeep();
  return frame;
}

bool DecoderState::Run(std::size_t floor) {
  return frames_.Run(floor, [this](Frame& frame) { return Step(frame); });
}

// One step of the frame on top: finishes it, or reads one field, element or half an entry. A
// value inside that is not a scalar pushes a frame of its own; `frame` is not touched after that.
bool DecoderState::Step(Frame& frame) {
  switch (frame.op) {
    case Frame::Op::kFields: {
      // Fields read at once are read in a row; one that makes a frame ends the step.
      const RecordMatcher& matcher = *frame.plan.matcher;
      const std::size_t depth = frames_.size();
      for (;;) {
        const RecordMatcher::Entry* entry = nullptr;
        if (!NextField(matcher, frame.index, entry)) return false;
        if (entry == nullptr) {
          frames_.Pop();
          return true;
        }
        const bool ok = entry->plan != nullptr
                            ? BeginValue(*entry->plan, frame.target + entry->offset)
                            : BeginSkip(*entry->skip);
        if (!ok || frames_.size() != depth) return ok;  // `frame` may have moved
      }
    }
    case Frame::Op::kElements: {
      // Elements read at once are read in a row; one that makes a frame ends the step.
      const ValuePlan& plan = *frame.plan.value;
      const ValuePlan& element = *plan.element;
      // Records, the usual elements, are begun without the dispatch on kinds.
      const bool records = element.local->kind == Kind::kRecord;
      const std::size_t depth = frames_.size();
      for (;;) {
        if (frame.index == frame.count) {
          frames_.Pop();
          return true;
        }
        if (in_.at_end()) return Fail(LengthExceedsInput(element.local, frame.count));
        void* slot = frame.index < frame.in_place ? frame.target + frame.index * element.local->size
                                                  : plan.local->list_ops->append(frame.list);
        ++frame.index;
        const bool ok = records ? BeginRecord(*element.matcher, static_cast<char*>(slot))
                                : BeginValue(element, slot);
        if (!ok || frames_.size() != depth) return ok;  // `frame` may have moved
      }
    }
    case Frame::Op::kEntries: {
      const ValuePlan& plan = *frame.plan.value;
      const MapOps& ops = *plan.local->map_ops;
      switch (frame.stage) {
        case 0:
          if (frame.index == frame.count) {
            frames_.Pop();
            return true;
          }
          if (in_.at_end()) return Fail(MapExceedsInput(frame.count));
          frame.entry = ops.make_entry();
          frame.stage = 1;
          return BeginValue(*plan.key, ops.entry_key(frame.entry));
        case 1:
          frame.stage = 2;
          return BeginValue(*plan.element, ops.entry_element(frame.entry));
        default:
          ops.store_entry(frame.target, frame.entry);
          frame.entry = nullptr;
          frame.stage = 0;
          ++frame.index;
          return true;
      }
    }
    case Frame::Op::kSkipElements: {
      const SkipPlan& plan = *frame.plan.skip;
      if (frame.stage == 1) {  // a map entry's key is skipped; its element follows at once
        frame.stage = 0;
        return BeginSkip(*plan.element);
      }
      if (frame.index == frame.count) {
        frames_.Pop();
        return true;
      }
      if (in_.at_end()) {
        return Fail(plan.op == SkipPlan::Op::kMap ? MapExceedsInput(frame.count)
                                                  : LengthExceedsInput(nullptr, frame.count));
      }
      ++frame.index;
      if (plan.op == SkipPlan::Op::kMap) {
        frame.stage = 1;
        return BeginSkip(*plan.key);
      }
      return BeginSkip(*plan.element);
    }
  }
  return false;
}

bool DecoderState::BeginValue(const ValuePlan& plan_in, void* value) {
  const ValuePlan* plan = &plan_in;
  while (plan->local->kind == Kind::kReference) {
    value = plan->local->reference_ops->ensure(value);
    plan = plan->element;
  }
  const LocalType& local = *plan->local;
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
      return StoreInteger(local.width, v, value) || Fail(OutOfRange(plan->name));
    }
    case Kind::kUint: {
      std::uint64_t v = 0;
      if (!ReadUint(v)) return false;
      return StoreInteger(local.width, v, value) || Fail(OutOfRange(plan->name));
    }
    case Kind::kFloat: {
      std::uint64_t bits = 0;
      if (!ReadUint(bits)) return false;
      const double d = FloatFromBits(bits);
      if (local.width == 8) {
        *static_cast<double*>(value) = d;
        return true;
      }
      if (!FitsFloat32(d)) return Fail(OutOfRange(plan->name));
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
      if (!FitsFloat32(real) || !FitsFloat32(imag)) return Fail(OutOfRange(plan->name));
      *static_cast<std::complex<float>*>(value) = {static_cast<float>(real),
                                                   static_cast<float>(imag)};
      return true;
    }
    case Kind::kString:
    case Kind::kBytes: {
      std::uint64_t n = 0;
      if (!ReadUint(n)) return false;
      if (static_cast<std::int64_t>(n) < 0 || n > in_.remaining() || n > kMaxMessageBytes) {
        return Fail(BadTextLength(*plan, n));
      }
      if (local.kind == Kind::kString) {
        CopyText(*static_cast<std::string*>(value), n);
      } else {
        static_cast<std::vector<std::uint8_t>*>(value)->assign(in_.pos(), in_.pos() + n);
      }
      in_.Skip(static_cast<std::size_t>(n));
      return true;
    }
    case Kind::kRecord:
      return BeginRecord(*plan->matcher, static_cast<char*>(value));
    case Kind::kList: {
      if (frames_.full()) return TooDeep();
      std::uint64_t count = 0;
      if (!ReadUint(count)) return false;
      const LocalType& element = *plan->element->local;
      const std::uint64_t size = element.size;
      if (static_cast<std::int64_t>(count) < 0 || count > (kMaxMessageBytes + 1) / size) {
        return Fail(ListTooBig(element, count));
      }
      const ListOps& ops = *local.list_ops;
      if (count == 0) {
        ops.resize(value, 0);
        return true;
      }
      Frame* frame = NewFrame();
      if (frame == nullptr) return false;
      frame->op = Frame::Op::kElements;
      frame->plan.value = plan;
      frame->count = count;
      if (ops.capacity(value) >= count) {
        ops.resize(value, count);
        frame->in_place = count;
      } else {
        // Every element takes a byte at least, so a count beyond the bytes left fails before its
        // end: room is made for what the bytes can hold. Scalars are made all at once, as zeros,
        // and read in place; any other element is made as it is read, while its memory is at
        // hand (making a long list of records or texts first would touch it all twice). Only
        // when a value goes on into a later message (an interface's definitions) does the list
        // grow past that room.
        const std::uint64_t n = std::min<std::uint64_t>(count, in_.remaining());
        ops.clear_and_reserve(value, n);
        if (IsScalarKind(element.kind)) {
          ops.resize(value, n);
          frame->in_place = n;
        } else {
          frame->in_place = 0;
        }
        frame->list = value;
      }
      frame->target = static_cast<char*>(ops.data(value));
      return true;
    }
    case Kind::kArray: {
      if (frames_.full()) return TooDeep();
      std::uint64_t count = 0;
      if (!ReadUint(count)) return false;
      if (count != local.length) return Fail(errors::ArrayLengthMismatch(false));
      if (count == 0) return true;
      Frame* frame = NewFrame();
      if (frame == nullptr) return false;
      frame->op = Frame::Op::kElements;
      frame->plan.value = plan;
      frame->count = count;
      frame->in_place = count;
      frame->target = static_cast<char*>(value);
      return true;
    }
    case Kind::kMap: {
      if (frames_.full()) return TooDeep();
      std::uint64_t count = 0;
      if (!ReadUint(count)) return false;
      if (count == 0) return true;
      Frame* frame = NewFrame();
      if (frame == nullptr) return false;
      frame->op = Frame::Op::kEntries;
      frame->plan.value = plan;
      frame->count = count;
      frame->target = static_cast<char*>(value);
      return true;
    }
    case Kind::kReference:
      break;  // followed above
  }
  return false;
}

bool DecoderState::BeginRecord(const RecordMatcher& matcher, char* base) {
  if (frames_.full()) return TooDeep();
  if (!in_.at_end() && *in_.pos() == 0) {  // an empty record: only its end marker
    in_.Skip(1);
    return true;
  }
  if (IsFlat(matcher)) return ReadFlatFields(matcher, base);
  Frame* frame = NewFrame();
  if (frame == nullptr) return false;
  frame->op = Frame::Op::kFields;
  frame->plan.matcher = &matcher;
  frame->target = base;
  return true;
}

void DecoderState::CopyText(std::string& text, std::size_t n) {
  // Written over where the text is: no temporary string, and a fresh one is made at its size
  // (the operation is handed the capacity, which may be more than n).
  const std::uint8_t* bytes = in_.pos();
  text.resize_and_overwrite(n, [bytes, n](char* out, std::size_t) {
    if (n != 0) std::memcpy(out, bytes, n);
    return n;
  });
}

bool DecoderState::ReadString(const ValuePlan& plan, std::string& text) {
  std::uint64_t n = 0;
  if (!ReadUint(n)) return false;
  if (static_cast<std::int64_t>(n) < 0 || n > in_.remaining() || n > kMaxMessageBytes) {
    return Fail(BadTextLength(plan, n));
  }
  CopyText(text, n);
  in_.Skip(static_cast<std::size_t>(n));
  return true;
}

bool DecoderState::NextField(const RecordMatcher& matcher, std::uint64_t& index,
                             const RecordMatcher::Entry*& entry) {
  if (in_.at_end()) return true;
  std::uint64_t raw = 0;
  if (!ReadUint(raw)) return false;
  const auto delta = static_cast<std::int64_t>(raw);
  if (delta < 0) {
    return Fail(errors::NegativeDelta(matcher.local == nullptr));
  }
  if (delta == 0) return true;  // end marker
  // `index` is one past the last field number read (0: none yet).
  const auto field_count = static_cast<std::int64_t>(matcher.entries.size());
  const std::int64_t field = static_cast<std::int64_t>(index) - 1;
  if (field >= field_count - delta) {
    return Fail(errors::FieldOutOfBounds());
  }
  index = static_cast<std::uint64_t>(field + delta + 1);
  entry = &matcher.entries[static_cast<std::size_t>(field + delta)];
  return true;
}

bool DecoderState::IsFlat(const RecordMatcher& matcher) {
  if (matcher.flat == RecordMatcher::Flat::kUnknown) {
    bool flat = true;
    for (const RecordMatcher::Entry& entry : matcher.entries) {
      if (entry.plan != nullptr) {
        if (!IsFlatKind(entry.plan->local->kind)) flat = false;
      } else {
        switch (entry.skip->op) {
          case SkipPlan::Op::kUint:
          case SkipPlan::Op::kComplex:
          case SkipPlan::Op::kBytes:
          case SkipPlan::Op::kSelfEncoded:
            break;
          default:
            flat = false;
        }
      }
    }
    matcher.flat = flat ? RecordMatcher::Flat::kYes : RecordMatcher::Flat::kNo;
  }
  return matcher.flat == RecordMatcher::Flat::kYes;
}

// The fields are read as a frame of their own would read them, with the same checks and errors;
// the nesting limit has been checked for the record, and none of its fields goes deeper.
bool DecoderState::ReadFlatFields(const RecordMatcher& matcher, char* base) {
  std::uint64_t index = 0;
  for (;;) {
    const RecordMatcher::Entry* entry = nullptr;
    if (!NextField(matcher, index, entry)) return false;
    if (entry == nullptr) return true;
    if (entry->text) {  // the common case, read without the dispatch
      if (!ReadString(*entry->plan, *reinterpret_cast<std::string*>(base + entry->offset))) {
        return false;
      }
    } else if (entry->plan != nullptr) {
      if (!BeginValue(*entry->plan, base + entry->offset)) return false;
    } else if (!BeginSkip(*entry->skip)) {
      return false;
    }
  }
}

// Dropping a value by its skip plan, not by wire::ValueWalker (which walks by the received
// definition, as talkery-dump does): compiled once per type, a plan skips without a lookup per
// value or a call to a visitor. Measured side by side (hostile_bench, the `/skip` rows, CPU per
// byte as a multiple of decoding a history reply of 1 MiB, the median of 3 runs of each build,
// alternating, on one CPU, 2026-12-19), plans against the walker with a visitor that does
// nothing: a history reply 0.48 against 0.60; empty lists at depths 3 to 10000 7.1 to 8.8 against
// 19.6 to 21.5; chains 200 and 10000 deep 16.9 and 14.7 against 25.8 and 26.2; self-referring
// records 100 and 4999 deep 11.7 and 13.0 against 18.4 and 17.5. Only fields each of a fresh
// definition (a plan built per field, used once) went faster by walking: 11.9 against 9.5. In
// hostile_cost_test the walker's worst shape costs 32 times a reply against the plans' 16.
bool DecoderState::BeginSkip(const SkipPlan& plan) {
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
    case SkipPlan::Op::kRecord: {
      if (frames_.full()) return TooDeep();
      if (!in_.at_end() && *in_.pos() == 0) {  // an empty record: only its end marker
        in_.Skip(1);
        return true;
      }
      Frame* frame = NewFrame();
      if (frame == nullptr) return false;
      frame->op = Frame::Op::kFields;
      frame->plan.matcher = plan.matcher;
      return true;
    }
    case SkipPlan::Op::kList:
    case SkipPlan::Op::kArray:
    case SkipPlan::Op::kMap: {
      if (frames_.full()) return TooDeep();
      std::uint64_t count = 0;
      if (!ReadUint(count)) return false;
      if (plan.op == SkipPlan::Op::kArray && (static_cast<std::int64_t>(count) < 0 ||
                                              static_cast<std::int64_t>(count) != plan.length)) {
        return Fail(errors::ArrayLengthMismatch(true));
      }
      if (count == 0) return true;
      if (plan.op != SkipPlan::Op::kMap && plan.element->op == SkipPlan::Op::kUint) {
        return SkipUints(count);
      }
      Frame* frame = NewFrame();
      if (frame == nullptr) return false;
      frame->op = Frame::Op::kSkipElements;
      frame->plan.skip = &plan;
      frame->count = count;
      return true;
    }
  }
  return false;
}

bool DecoderState::SkipUints(std::uint64_t count) {
  std::uint64_t u = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (in_.at_end()) return Fail(LengthExceedsInput(nullptr, count));
    if (!ReadUint(u)) return false;
  }
  return true;
}

bool DecoderState::SkipBytes(const char* bad_length_text) {
  std::uint64_t n = 0;
  if (!ReadUint(n)) return false;
  if (static_cast<std::int64_t>(n) < 0 || n > in_.remaining() || n > kMaxMessageBytes) {
    return Fail(errors::Prefixed(bad_length_text));
  }
  in_.Skip(static_cast<std::size_t>(n));
  return true;
}

bool DecoderState::SkipInterface() {
  std::uint64_t n = 0;
  if (!ReadUint(n)) return false;
  if (n == 0) return true;  // an absent value
  if (static_cast<std::int64_t>(n) < 0 || n > in_.remaining()) {
    return Fail(errors::InterfaceNameTooLarge());
  }
  in_.Skip(static_cast<std::size_t>(n));
  // The type sequence: definitions of the dynamic type may come first. A writer that sends a
  // definition ends the message there and goes on in the next one, whose count takes the place
  // of the value's own byte count.
  for (;;) {
    TypeId id = 0;
    if (!in_.ReadTypeId(id)) return false;
    if (id >= 0) break;
    if (!ReceiveDefinition(static_cast<TypeId>(0u - static_cast<std::uint32_t>(id)), 0)) {
      return false;
    }
    if (!in_.at_end()) {
      if (!ReadUint(n)) return false;
    } else if (!ReadMessage(true)) {
      return false;
    }
  }
  if (!ReadUint(n)) return false;
  if (static_cast<std::int64_t>(n) < 0 || n > in_.remaining()) {
    return Fail(errors::InterfaceDataTooLarge());
  }
  in_.Skip(static_cast<std::size_t>(n));
  return true;
}

}  // namespace wire
