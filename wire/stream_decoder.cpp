/*
 * Decodes one value per call from a stream of messages, each opening with a type number. Negative
 * numbers carry definitions, which are added to the received types until a message with a number
 * of zero or above brings the value itself. The value is then read through a matcher or plan built
 * for its type, into the destination or, without one, past it. Steps report failure as false and
 * leave the error in the input cursor, from which Decode returns it.
 */
#include "wire/stream_decoder.h"

#include <cstring>
#include <span>

#include "wire/decoder_state.h"
#include "wire/errors.h"
#include "wire/integer_forms.h"

namespace wire {

class StreamDecoder::Impl {
 public:
  Impl(ByteSource& source, const DecoderLimits& limits, TypeRegistry& registry)
      : state(source, limits, registry) {}
  // Held for a whole Decode, reads from the source included, so a stats call waits for a running
  // one.
  std::mutex mutex;
  DecoderState state;
};

StreamDecoder::StreamDecoder(ByteSource& source, TypeRegistry& registry)
    : StreamDecoder(source, DecoderLimits{}, registry) {}
StreamDecoder::StreamDecoder(ByteSource& source, const DecoderLimits& limits,
                             TypeRegistry& registry)
    : impl_(std::make_unique<Impl>(source, limits, registry)) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
StreamDecoder::~StreamDecoder() = default;

base::Error StreamDecoder::Decode(ValueRef destination) {
  std::lock_guard lock(impl_->mutex);
  return impl_->state.Decode(destination);
}

DecoderStats StreamDecoder::stats() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state.stats();
}

DecoderState::DecoderState(ByteSource& source, const DecoderLimits& limits, TypeRegistry& registry)
    : registry_(registry),
      limits_(limits),
      reader_(source, limits.max_message_bytes),
      frames_(limits.max_nesting),
      received_(limits) {}

// Takes no lock itself; StreamDecoder::stats holds the mutex around it.
DecoderStats DecoderState::stats() const {
  return stats_;
}

bool DecoderState::Fail(base::Error error) {
  return in_.Fail(std::move(error));
}

base::Error DecoderState::Decode(ValueRef destination) {
  // Whatever is left of the previous message is dropped: bytes after a value are ignored.
  in_.SkipToEnd();
  in_.ClearError();
  frames_.DropAbove(0);
  bool after_definition = false;
  for (;;) {
    if (in_.at_end() && !ReadMessage(after_definition)) return in_.error();
    const std::uint64_t message_bytes = message_bytes_;
    TypeId id = 0;
    if (!in_.ReadTypeId(id)) return in_.error();
    // A negative number defines its opposite: -65 defines type 65, and the loop goes on to the
    // next message.
    if (id >= 0) {
      if (destination.empty()) {
        DiscardValue(id);
      } else {
        DecodeValue(id, destination);
      }
      // The bool results above can be dropped, since the cursor holds the error.
      return in_.error();
    }
    // The negation wraps like the 32-bit number it is, so the lowest number reads as a number
    // below 64 and is refused.
    const auto defined = static_cast<TypeId>(0u - static_cast<std::uint32_t>(id));
    if (!ReceiveDefinition(defined, message_bytes)) return in_.error();
    if (!in_.at_end()) return errors::ExtraData();
    after_definition = true;
  }
}

bool DecoderState::ReadMessage(bool after_definition) {
  // A stream may end cleanly between values, never after the definitions that announce one.
  if (!reader_.Next(/*end_allowed=*/!after_definition)) {
    return in_.FailAtOffset(reader_.error_offset(), reader_.error());
  }
  in_.Start(reader_.payload(), reader_.payload_offset());
  message_bytes_ = reader_.message_bytes();
  return true;
}

bool DecoderState::CountDefinitionBytes(std::uint64_t bytes) {
  if (base::Error error = received_.CountBytes(bytes); !error.ok()) return Fail(std::move(error));
  return true;
}

// A nonzero `bytes` is the size of a whole definition message; zero marks a definition met inside
// a value.
bool DecoderState::ReceiveDefinition(TypeId id, std::uint64_t bytes) {
  if (base::Error error = received_.CheckNew(id); !error.ok()) return Fail(std::move(error));
  // A definition message counts whole before it is read; one inside a value counts what it took.
  if (bytes != 0 && !CountDefinitionBytes(bytes)) return false;
  const std::uint8_t* start = in_.pos();
  BeginBuild();
  const RecordMatcher* matcher = MatcherFor(&LocalTypeOf<TypeDefinition>(), kTypeDefinitionId);
  // EndBuild runs on failure too, closing what BeginBuild opened, and the return keeps a null
  // matcher from being dereferenced below.
  if (!EndBuild(matcher != nullptr)) return false;
  TypeDefinition d;
  if (!ReadRecord(*matcher, reinterpret_cast<char*>(&d))) return false;
  // Measures what the record took from the payload, plus one: 40 bytes read count as 41.
  if (bytes == 0 && !CountDefinitionBytes(static_cast<std::uint64_t>(in_.pos() - start) + 1)) {
    return false;
  }
  if (base::Error error = received_.Add(id, d); !error.ok()) return Fail(std::move(error));
  return true;
}

bool DecoderState::DecodeValue(TypeId id, ValueRef destination) {
  const LocalType* type = destination.type;
  void* value = destination.value;
  // Each turn strips one reference level, so a reference to a reference to a record takes two and
  // ends at the record.
  while (type->kind == Kind::kReference) {
    value = type->reference_ops->ensure(value);
    type = type->element;
  }
  if (type->kind == Kind::kRecord) {
    BeginBuild();
    const RecordMatcher* matcher = MatcherFor(type, id);
    if (!EndBuild(matcher != nullptr)) return false;
    // Local fields A and B against a sent C pair nothing and are refused; a record without fields
    // on either side passes.
    if (matcher->paired == 0 && !type->layout().fields.empty()) {
      const ReceivedType* d = Received(id);
      if (d != nullptr && d->kind == ReceivedType::Kind::kRecord && d->field_count > 0) {
        return Fail(errors::Prefixed("type mismatch: no fields matched compiling decoder for " +
                                     std::string(type->layout().name)));
      }
    }
    return ReadRecord(*matcher, static_cast<char*>(value));
  }
  BeginBuild();
  const ValuePlan* plan = TopValuePlanFor(*type, id);
  if (!EndBuild(plan != nullptr)) return false;
  // Values other than records follow an unsigned number that must be zero.
  std::uint64_t delta = 0;
  if (!ReadUint(delta)) return false;
  if (delta != 0) {
    return Fail(errors::NonZeroSingletonDelta());
  }
  return ReadValue(*plan, value);
}

// Mirrors DecodeValue without a local type. The build opened here is closed separately in each
// branch.
bool DecoderState::DiscardValue(TypeId id) {
  const ReceivedType* received = Received(id);
  BeginBuild();
  if (received != nullptr && received->kind == ReceivedType::Kind::kRecord) {
    const RecordMatcher* matcher = MatcherFor(nullptr, id);
    if (!EndBuild(matcher != nullptr)) return false;
    return ReadRecord(*matcher, nullptr);
  }
  const SkipPlan* plan = SkipPlanFor(id);
  if (!EndBuild(plan != nullptr)) return false;
  std::uint64_t delta = 0;
  if (!ReadUint(delta)) return false;
  if (delta != 0) {
    return Fail(errors::NonZeroSingletonDelta());
  }
  return SkipValue(*plan);
}

}  // namespace wire
