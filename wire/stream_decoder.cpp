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
  std::mutex mutex;
  DecoderState state;
};

StreamDecoder::StreamDecoder(ByteSource& source, TypeRegistry& registry)
    : StreamDecoder(source, DecoderLimits{}, registry) {}
StreamDecoder::StreamDecoder(ByteSource& source, const DecoderLimits& limits,
                             TypeRegistry& registry)
    : impl_(std::make_unique<Impl>(source, limits, registry)) {}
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
    : registry_(registry), limits_(limits), reader_(source, limits.max_message_bytes) {}

DecoderStats DecoderState::stats() const {
  return stats_;
}

bool DecoderState::Fail(base::Error error) {
  if (error_.ok()) error_ = std::move(error);
  return false;
}

base::Error DecoderState::Decode(ValueRef destination) {
  // Whatever is left of the previous message is dropped: bytes after a value are ignored.
  cur_ = end_;
  error_ = {};
  nesting_ = 0;
  frames_.clear();
  bool after_definition = false;
  for (;;) {
    if (cur_ == end_ && !ReadMessage(after_definition)) return error_;
    const std::uint64_t message_bytes = message_bytes_;
    std::int64_t wide = 0;
    if (!ReadInt(wide)) return error_;
    const auto id = static_cast<TypeId>(static_cast<std::uint32_t>(wide));
    if (id >= 0) {
      if (destination.empty()) {
        DiscardValue(id);
      } else {
        DecodeValue(id, destination);
      }
      return error_;
    }
    // The negation wraps like the 32-bit number it is, so the lowest number reads as a number
    // below 64 and is refused.
    const auto defined = static_cast<TypeId>(0u - static_cast<std::uint32_t>(id));
    if (!ReceiveDefinition(defined, message_bytes)) return error_;
    if (cur_ != end_) return errors::ExtraData();
    after_definition = true;
  }
}

bool DecoderState::ReadMessage(bool after_definition) {
  // A stream may end cleanly between values, never after the definitions that announce one.
  if (!reader_.Next(/*end_allowed=*/!after_definition)) return Fail(reader_.error());
  const std::span<const std::uint8_t> payload = reader_.payload();
  cur_ = payload.data();
  end_ = cur_ + payload.size();
  message_bytes_ = reader_.message_bytes();
  return true;
}

ReceivedType CompactRecord(const RecordDescription& record) {
  ReceivedType type;
  type.kind = ReceivedType::Kind::kRecord;
  std::size_t names = record.Header.Name.size();
  for (const FieldDescription& field : record.Fields)
    names += field.Name.size();
  if (names > 0) type.names = std::make_unique_for_overwrite<char[]>(names);
  std::size_t at = 0;
  auto keep = [&](const std::string& name) {
    if (name.empty()) return;
    std::memcpy(type.names.get() + at, name.data(), name.size());
    at += name.size();
  };
  keep(record.Header.Name);
  type.name_size = static_cast<std::uint32_t>(record.Header.Name.size());
  type.field_count = static_cast<std::uint32_t>(record.Fields.size());
  if (type.field_count > 0) type.fields = std::make_unique<ReceivedField[]>(type.field_count);
  for (std::uint32_t i = 0; i < type.field_count; ++i) {
    const FieldDescription& field = record.Fields[i];
    type.fields[i] = {static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(field.Name.size()),
                      field.Id};
    keep(field.Name);
  }
  return type;
}

namespace {

ReceivedType CompactNamed(ReceivedType::Kind kind, const std::string& name) {
  ReceivedType type;
  type.kind = kind;
  if (!name.empty()) {
    type.names = std::make_unique_for_overwrite<char[]>(name.size());
    std::memcpy(type.names.get(), name.data(), name.size());
    type.name_size = static_cast<std::uint32_t>(name.size());
  }
  return type;
}

int KindsSet(const TypeDefinition& d) {
  return int{d.Array.has_value()} + int{d.List.has_value()} + int{d.Record.has_value()} +
         int{d.Map.has_value()} + int{d.SelfEncoded.has_value()} +
         int{d.SelfEncodedBytes.has_value()} + int{d.SelfEncodedText.has_value()};
}

}  // namespace

bool DecoderState::CountDefinitionBytes(std::uint64_t bytes) {
  definition_bytes_ += bytes;
  if (definition_bytes_ <= limits_.max_definition_bytes) return true;
  return Fail(errors::DefinitionBytes(limits_.max_definition_bytes));
}

bool DecoderState::ReceiveDefinition(TypeId id, std::uint64_t bytes) {
  if (id < kFirstUserId || received_index_.contains(id)) {
    return Fail(errors::DuplicateType());
  }
  if (received_.size() >= limits_.max_definitions) {
    return Fail(errors::TooManyDefinitions(limits_.max_definitions));
  }
  // A definition message counts whole before it is read; one inside a value counts what it took.
  if (bytes != 0 && !CountDefinitionBytes(bytes)) return false;
  const std::uint8_t* start = cur_;
  BeginBuild();
  const RecordMatcher* matcher = MatcherFor(&LocalTypeOf<TypeDefinition>(), kTypeDefinitionId);
  if (!EndBuild(matcher != nullptr)) return false;
  TypeDefinition d;
  if (!ReadRecord(*matcher, reinterpret_cast<char*>(&d))) return false;
  if (bytes == 0 && !CountDefinitionBytes(static_cast<std::uint64_t>(cur_ - start) + 1)) {
    return false;
  }
  const int kinds = KindsSet(d);
  if (kinds != 1) {
    return Fail(errors::InvalidDefinition(id, kinds));
  }
  ReceivedType type;
  using K = ReceivedType::Kind;
  if (d.Record) {
    if (d.Record->Fields.size() > limits_.max_record_fields) {
      return Fail(errors::TooManyFields(d.Record->Fields.size(), limits_.max_record_fields));
    }
    type = CompactRecord(*d.Record);
  } else if (d.Array) {
    type = CompactNamed(K::kArray, d.Array->Header.Name);
    type.element = d.Array->Elem;
    type.length = d.Array->Len;
  } else if (d.List) {
    type = CompactNamed(K::kList, d.List->Header.Name);
    type.element = d.List->Elem;
  } else if (d.Map) {
    type = CompactNamed(K::kMap, d.Map->Header.Name);
    type.key = d.Map->Key;
    type.element = d.Map->Elem;
  } else {
    const SelfEncodedDescription& s = d.SelfEncoded        ? *d.SelfEncoded
                                      : d.SelfEncodedBytes ? *d.SelfEncodedBytes
                                                           : *d.SelfEncodedText;
    type = CompactNamed(K::kSelfEncoded, s.Header.Name);
  }
  received_index_.emplace(id, static_cast<std::uint32_t>(received_.size()));
  received_.push_back(std::move(type));
  return true;
}

bool DecoderState::DecodeValue(TypeId id, ValueRef destination) {
  const LocalType* type = destination.type;
  void* value = destination.value;
  while (type->kind == Kind::kReference) {
    value = type->reference_ops->ensure(value);
    type = type->element;
  }
  if (type->kind == Kind::kRecord) {
    BeginBuild();
    const RecordMatcher* matcher = MatcherFor(type, id);
    if (!EndBuild(matcher != nullptr)) return false;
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
  std::uint64_t delta = 0;
  if (!ReadUint(delta)) return false;
  if (delta != 0) {
    return Fail(errors::NonZeroSingletonDelta());
  }
  return ReadValue(*plan, value);
}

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
