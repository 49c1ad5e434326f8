#include "wire/stream_decoder.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "wire/decoder_state.h"
#include "wire/errors.h"
#include "wire/integer_forms.h"
#include "wire/message_prefix.h"

namespace wire {
namespace {

// Bytes are read from a source that does not lend them in reads of this size; a message that
// fits here whole is then decoded where it lies. Made on the first read: a decoder whose source
// lends it every message never has one.
constexpr std::size_t kReadBufferSize = 64 << 10;
// A payload is first read in a piece of at most this size, then in pieces as large as what has
// arrived so far.
constexpr std::size_t kFirstPiece = 64 << 10;
// Memory kept for payloads after one larger than this has gone.
constexpr std::size_t kPayloadPiece = 1 << 20;

}  // namespace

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
    : source_(source), registry_(registry), limits_(limits) {}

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

bool DecoderState::ReadFromSource(std::uint8_t* out, std::size_t n) {
  if (n == 0) return true;  // an empty payload may have no storage at all
  const std::size_t buffered = std::min(n, read_end_ - read_pos_);
  std::memcpy(out, read_buffer_.get() + read_pos_, buffered);
  read_pos_ += buffered;
  out += buffered;
  n -= buffered;
  while (n > 0) {
    IoResult r;
    if (n >= kReadBufferSize) {
      r = source_.Read({out, n});  // large reads bypass the buffer
      out += r.count;
      n -= r.count;
    } else {
      r = source_.Read({read_buffer_.get(), kReadBufferSize});
      read_pos_ = 0;
      read_end_ = r.count;
      const std::size_t take = std::min(n, read_end_);
      std::memcpy(out, read_buffer_.get(), take);
      read_pos_ = take;
      out += take;
      n -= take;
    }
    if (n > 0 && (r.count == 0 || !r.error.ok())) {
      const bool ended = r.error.ok() || r.error.Is(base::Error::Code::kEndOfStream);
      return Fail(ended ? base::UnexpectedEndOfStream() : r.error);
    }
  }
  return true;
}

bool DecoderState::BorrowMessage() {
  const std::span<const std::uint8_t> held = source_.Peek();
  if (held.empty()) return false;
  const MessagePrefix prefix = ParseMessagePrefix(held, limits_.max_message_bytes);
  if (prefix.status != MessagePrefix::Status::kComplete) return false;
  // The count is trusted only as far as the bytes the source holds: a message that does not
  // end within them is read, and its payload grows only as its bytes arrive.
  const std::uint64_t bytes = prefix.prefix_bytes + prefix.payload_bytes;
  if (held.size() < bytes) return false;
  source_.Consume(static_cast<std::size_t>(bytes));
  cur_ = held.data() + prefix.prefix_bytes;
  end_ = held.data() + bytes;
  message_bytes_ = bytes;
  return true;
}

bool DecoderState::ReadMessage(bool after_definition) {
  // Bytes read ahead come first; after them, a message the source holds whole is not copied.
  if (read_pos_ == read_end_ && BorrowMessage()) return true;
  if (!read_buffer_) read_buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufferSize);
  // The count prefix: parsed where it lies in the read buffer, with more bytes read behind the
  // ones there until it is whole.
  MessagePrefix prefix;
  for (;;) {
    const std::size_t have = read_end_ - read_pos_;
    prefix = ParseMessagePrefix({read_buffer_.get() + read_pos_, have}, limits_.max_message_bytes);
    if (prefix.status == MessagePrefix::Status::kComplete) break;
    if (prefix.status == MessagePrefix::Status::kError) return Fail(prefix.error);
    std::memmove(read_buffer_.get(), read_buffer_.get() + read_pos_, have);
    read_pos_ = 0;
    read_end_ = have;
    const IoResult r = source_.Read({read_buffer_.get() + have, kReadBufferSize - have});
    read_end_ += r.count;
    if (r.count == 0) {
      if (r.error.ok() || r.error.Is(base::Error::Code::kEndOfStream)) {
        const bool clean = have == 0 && !after_definition;
        return Fail(clean ? base::EndOfStream() : base::UnexpectedEndOfStream());
      }
      return Fail(r.error);
    }
  }
  read_pos_ += prefix.prefix_bytes;
  message_bytes_ = prefix.prefix_bytes + prefix.payload_bytes;

  const auto size = static_cast<std::size_t>(prefix.payload_bytes);
  if (read_end_ - read_pos_ >= size) {  // already whole in the read buffer: read it there
    cur_ = read_buffer_.get() + read_pos_;
    end_ = cur_ + size;
    read_pos_ += size;
    return true;
  }
  if (payload_capacity_ > kPayloadPiece && size < kPayloadPiece) {
    payload_.reset();  // give a past large message's memory back
    payload_capacity_ = 0;
  }
  // The payload grows as its bytes arrive, at most doubling each time: a count that promises more
  // than is sent costs no more than twice what was sent. Its bytes are written before they are
  // read, so the storage is not cleared first.
  std::size_t have = 0;
  while (have < size) {
    const std::size_t piece = std::min(size - have, std::max(have, kFirstPiece));
    if (have + piece > payload_capacity_) {
      auto larger = std::make_unique_for_overwrite<std::uint8_t[]>(have + piece);
      if (have > 0) std::memcpy(larger.get(), payload_.get(), have);
      payload_ = std::move(larger);
      payload_capacity_ = have + piece;
    }
    if (!ReadFromSource(payload_.get() + have, piece)) return false;
    have += piece;
  }
  cur_ = payload_.get();
  end_ = cur_ + size;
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
