/*
 * Walks a value by the types the stream has received and reports its parts to a ValueVisitor in
 * wire order. WalkMessage starts on a message's value, Begin reads a leaf whole or pushes a frame
 * for a record, list, array or map, and Run advances the top frame until the stack is empty.
 * Nesting lives in `stack_`, not in recursive calls. A failure returns false at once, so the
 * visitor may have seen begin calls that get no matching end.
 */
#include "wire/value_walker.h"

#include "wire/errors.h"

namespace wire {

// Fails the walk, so with this implementation Interface() stops at the first negative type number.
bool WalkStream::Define(PayloadCursor& in, TypeId, const std::uint8_t*) {
  return in.Fail(errors::InterfaceInDefinition());
}

bool WalkStream::NextMessage(PayloadCursor& in) {
  return in.Fail(errors::MessageEndsInValue());
}

// Null means the number is undefined; both callers turn that into an error.
const ReceivedType* ValueWalker::Resolve(TypeId id) {
  if (id > 0 && id < kFirstUserId) return PredefinedReceived(id);
  return stream_.Find(id);
}

bool ValueWalker::WalkMessage(TypeId id, ValueVisitor& visitor, const std::uint8_t* id_at) {
  // A walk that failed leaves its frames behind, and Run would go on with them.
  stack_.clear();
  const bool scalar = id >= kBoolId && id <= kInterfaceId;
  const ReceivedType* type = scalar ? nullptr : Resolve(id);
  if (!scalar && type == nullptr) {
    return in_.FailAt(id_at != nullptr ? id_at : in_.pos(),
                      errors::UndefinedType(std::to_string(id)));
  }
  // A record at the top starts directly with its fields' deltas; any other value has a zero delta
  // before it. The record's frame still counts towards the nesting limit tested in Begin.
  if (type != nullptr && type->kind == ReceivedType::Kind::kRecord) {
    visitor.BeginRecord(id, *type);
    stack_.push_back(Frame{type});
  } else {
    const std::uint8_t* delta_at = in_.pos();
    std::uint64_t delta = 0;
    if (!in_.ReadUint(delta)) return false;
    if (delta != 0) return in_.FailAt(delta_at, errors::NonZeroSingletonDelta());
    if (!Begin(id, visitor)) return false;
  }
  return Run(visitor);
}

bool ValueWalker::Begin(TypeId id, ValueVisitor& visitor) {
  std::uint64_t u = 0;
  std::uint64_t imag = 0;
  std::string_view bytes;
  switch (id) {
    case kBoolId:
    case kIntId:
    case kUintId:
    case kFloatId:
      // Signed integers and floats too are handed over as the unsigned number read; the visitor
      // has to decode them by `id`.
      if (!in_.ReadUint(u)) return false;
      visitor.Scalar(id, u, 0);
      return true;
    case kComplexId:
      if (!in_.ReadUint(u) || !in_.ReadUint(imag)) return false;
      visitor.Scalar(id, u, imag);
      return true;
    case kBytesId:
      if (!in_.ReadCounted(bytes, "a byte string")) return false;
      visitor.Bytes(id, bytes);
      return true;
    case kStringId:
      if (!in_.ReadCounted(bytes, "a text")) return false;
      visitor.Text(bytes);
      return true;
    case kInterfaceId:
      return Interface(visitor);
    default:
      break;
  }
  const ReceivedType* type = Resolve(id);
  if (type == nullptr) return in_.Fail(errors::UndefinedType(std::to_string(id)));
  using K = ReceivedType::Kind;
  switch (type->kind) {
    case K::kSelfEncoded:
      if (!in_.ReadCounted(bytes, "a self-encoded value")) return false;
      visitor.Bytes(id, bytes);
      return true;
    case K::kUndescribed:
      return in_.Fail(errors::CannotSkip(std::to_string(id)));
    case K::kRecord:
    case K::kList:
    case K::kArray:
    case K::kMap:
      break;
  }
  // With a limit of 2, a record holding a list passes (one frame is open), but a list inside that
  // list fails (two are).
  if (static_cast<int>(stack_.size()) >= max_nesting_) {
    return in_.Fail(errors::NestingTooDeep(max_nesting_));
  }
  Frame frame{type};
  if (type->kind != K::kRecord) {
    const std::uint8_t* count_at = in_.pos();
    if (!in_.ReadUint(frame.count)) return false;
    // The sign test comes first because a count of 2^64 - 1 turns into -1 when cast. List and map
    // counts are not checked here: Run fails them once the bytes run out.
    if (type->kind == K::kArray && (static_cast<std::int64_t>(frame.count) < 0 ||
                                    static_cast<std::int64_t>(frame.count) != type->length)) {
      return in_.FailAt(count_at, errors::ArrayLengthMismatch(/*skipping=*/true));
    }
  }
  switch (type->kind) {
    case K::kRecord:
      visitor.BeginRecord(id, *type);
      break;
    case K::kList:
      visitor.BeginList(id, *type, frame.count);
      break;
    case K::kArray:
      visitor.BeginArray(id, *type, frame.count);
      break;
    default:
      visitor.BeginMap(id, *type, frame.count);
      break;
  }
  // May move the frames, so a reference to one that Run holds is dead after Begin.
  stack_.push_back(frame);
  return true;
}

bool ValueWalker::Run(ValueVisitor& visitor) {
  using K = ReceivedType::Kind;
  while (!stack_.empty()) {
    Frame& f = stack_.back();
    const K kind = f.type->kind;
    if (kind == K::kRecord) {
      // The record ends at its end marker, or with the message.
      if (in_.at_end()) {
        Pop(visitor);
        continue;
      }
      const std::uint8_t* delta_at = in_.pos();
      std::uint64_t delta = 0;
      if (!in_.ReadUint(delta)) return false;
      if (static_cast<std::int64_t>(delta) < 0) {
        return in_.FailAt(delta_at, errors::NegativeDelta(/*skipping=*/true));
      }
      if (delta == 0) {
        Pop(visitor);
        continue;
      }
      const auto fields = static_cast<std::int64_t>(f.type->field_count);
      // `f.field` is the number of the last field read. With 3 fields and field 0 read, a delta of
      // 2 reaches field 2, while 3 is refused (0 >= 3 - 3). Subtracting keeps a huge delta from
      // overflowing the sum.
      if (f.field >= fields - static_cast<std::int64_t>(delta)) {
        return in_.FailAt(delta_at, errors::FieldOutOfBounds());
      }
      f.field += static_cast<std::int64_t>(delta);
      const std::size_t index = static_cast<std::size_t>(f.field);
      const ReceivedType& record = *f.type;
      visitor.Field(record, index);
      if (!Begin(record.fields[index].id, visitor)) return false;  // `f` may have moved
      continue;
    }
    // Phase 1 means the key is done and the element is due, phase 2 that both are done. This
    // precedes the count test so that the last entry still gets its EndEntry.
    if (kind == K::kMap && f.phase != 0) {
      if (f.phase == 1) {
        f.phase = 2;
        const TypeId element = f.type->element;
        visitor.EntryElement(f.index);
        if (!Begin(element, visitor)) return false;
      } else {
        visitor.EndEntry();
        f.phase = 0;
        ++f.index;
      }
      continue;
    }
    if (f.index == f.count) {
      Pop(visitor);
      continue;
    }
    // Bounds the work a false count can cause: 1000 booleans announced with 3 bytes left fail at
    // the fourth.
    if (in_.at_end()) {
      return in_.Fail(kind == K::kMap ? errors::MapExceedsInput(f.count)
                                      : errors::ListExceedsInput({}, f.count));
    }
    if (kind == K::kMap) {
      f.phase = 1;
      const TypeId key = f.type->key;
      visitor.BeginEntry(f.index);
      if (!Begin(key, visitor)) return false;
    } else {
      // The index moves on before Begin, which may invalidate `f`.
      const std::uint64_t index = f.index++;
      const TypeId element = f.type->element;
      visitor.Element(index);
      if (!Begin(element, visitor)) return false;
    }
  }
  return true;
}

void ValueWalker::Pop(ValueVisitor& visitor) {
  // Copied first, as the frame is gone after the pop.
  const ReceivedType::Kind kind = stack_.back().type->kind;
  stack_.pop_back();
  switch (kind) {
    case ReceivedType::Kind::kRecord:
      visitor.EndRecord();
      break;
    case ReceivedType::Kind::kList:
      visitor.EndList();
      break;
    case ReceivedType::Kind::kArray:
      visitor.EndArray();
      break;
    default:
      visitor.EndMap();
      break;
  }
}

// A value of a dynamic type: its type's name, the definitions of its type (which may end the
// message, the value then going on in the next one), its type number and its bytes.
bool ValueWalker::Interface(ValueVisitor& visitor) {
  std::string_view name;
  if (!in_.ReadCounted(name, "an interface's type name")) return false;
  if (name.empty()) {
    visitor.NilInterface();
    return true;
  }
  visitor.BeginInterface(name);
  for (;;) {
    const std::uint8_t* id_at = in_.pos();
    TypeId id = 0;
    if (!in_.ReadTypeId(id)) return false;
    // The value's bytes go to the visitor unwalked, and its type number is not looked up here.
    if (id >= 0) {
      std::string_view body;
      if (!in_.ReadCounted(body, "an interface's value")) return false;
      visitor.EndInterface(id, body);
      return true;
    }
    // Number -65 announces the definition of type 65; negating as unsigned avoids signed overflow
    // at the lowest value.
    const auto defined = static_cast<TypeId>(0u - static_cast<std::uint32_t>(id));
    if (!stream_.Define(in_, defined, id_at)) return false;
    // Either way the loop next reads a type number, so NextMessage must leave the cursor at one.
    if (!in_.at_end()) {
      std::uint64_t count = 0;  // the value's byte count, which the walk does not need
      if (!in_.ReadUint(count)) return false;
      continue;
    }
    // The writer ended the message after the definition; the value goes on in the next one.
    if (!stream_.NextMessage(in_)) return false;
  }
}

}  // namespace wire
