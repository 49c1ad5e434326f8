#include "wire/stream_decoder.h"

#include <algorithm>
#include <cstring>

#include "wire/decoder_state.h"
#include "wire/integer_forms.h"
#include "wire/message_prefix.h"
#include "wire/wire_error.h"

namespace wire {
namespace {

constexpr std::size_t kReadBufferSize = 4096;
// Payloads below this size are read into one allocation of their exact size; larger ones grow in
// pieces of this size as their bytes arrive, so a false count reserves nothing up front.
constexpr std::size_t kPayloadPiece = 10 << 20;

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
    : source_(source),
      registry_(registry),
      limits_(limits),
      read_buffer_(new std::uint8_t[kReadBufferSize]) {}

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
  bool after_definition = false;
  for (;;) {
    if (cur_ == end_ && !ReadMessage(after_definition)) return error_;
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
    if (!ReceiveDefinition(defined)) return error_;
    if (cur_ != end_) return base::Error::Failure("extra data in buffer");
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

bool DecoderState::ReadCount(std::uint64_t& count, bool after_definition) {
  std::uint8_t first = 0;
  if (read_pos_ == read_end_) {
    IoResult r = source_.Read({read_buffer_.get(), kReadBufferSize});
    read_pos_ = 0;
    read_end_ = r.count;
    if (r.count == 0) {
      if (r.error.ok() || r.error.Is(base::Error::Code::kEndOfStream)) {
        return Fail(after_definition ? base::UnexpectedEndOfStream() : base::EndOfStream());
      }
      return Fail(r.error);
    }
  }
  first = read_buffer_[read_pos_++];
  if (first <= 0x7F) {
    count = first;
    return true;
  }
  const std::size_t n = 256 - first;
  if (n > 8) return Fail(PrefixedError("encoded unsigned integer out of range"));
  std::uint8_t bytes[8];
  if (!ReadFromSource(bytes, n)) return false;
  count = 0;
  for (std::size_t i = 0; i < n; ++i)
    count = (count << 8) | bytes[i];
  return true;
}

bool DecoderState::ReadMessage(bool after_definition) {
  std::uint64_t count = 0;
  if (!ReadCount(count, after_definition)) return false;
  if (count > limits_.max_message_bytes) {
    return Fail(MessageTooLargeError(count, limits_.max_message_bytes));
  }
  const auto size = static_cast<std::size_t>(count);
  if (payload_.capacity() > kPayloadPiece && size < kPayloadPiece) {
    std::vector<std::uint8_t>().swap(payload_);  // give a past large message's memory back
  }
  if (size < kPayloadPiece) {
    payload_.resize(size);
    if (!ReadFromSource(payload_.data(), size)) return false;
  } else {
    payload_.clear();
    while (payload_.size() < size) {
      const std::size_t have = payload_.size();
      const std::size_t piece = std::min(kPayloadPiece, size - have);
      payload_.resize(have + piece);
      if (!ReadFromSource(payload_.data() + have, piece)) return false;
    }
  }
  cur_ = payload_.data();
  end_ = cur_ + payload_.size();
  return true;
}

bool DecoderState::ReceiveDefinition(TypeId id) {
  if (id < kFirstUserId || received_.contains(id)) {
    return Fail(PrefixedError("duplicate type received"));
  }
  BeginBuild();
  const RecordMatcher* matcher = MatcherFor(&LocalTypeOf<TypeDefinition>(), kTypeDefinitionId);
  if (!EndBuild(matcher != nullptr)) return false;
  TypeDefinition definition;
  if (!ReadRecord(*matcher, reinterpret_cast<char*>(&definition))) return false;
  received_.emplace(id, std::move(definition));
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
      const auto it = received_.find(id);
      if (it != received_.end() && it->second.Record && !it->second.Record->Fields.empty()) {
        return Fail(PrefixedError("type mismatch: no fields matched compiling decoder for " +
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
    return Fail(PrefixedError("decode: corrupted data: non-zero delta for singleton"));
  }
  return ReadValue(*plan, value);
}

bool DecoderState::DiscardValue(TypeId id) {
  const RecordDescription* record = nullptr;
  if (const auto it = received_.find(id); it != received_.end() && it->second.Record) {
    record = &*it->second.Record;
  }
  BeginBuild();
  if (record != nullptr) {
    const RecordMatcher* matcher = MatcherFor(nullptr, id);
    if (!EndBuild(matcher != nullptr)) return false;
    return ReadRecord(*matcher, nullptr);
  }
  const SkipPlan* plan = SkipPlanFor(id);
  if (!EndBuild(plan != nullptr)) return false;
  std::uint64_t delta = 0;
  if (!ReadUint(delta)) return false;
  if (delta != 0) {
    return Fail(PrefixedError("decode: corrupted data: non-zero delta for singleton"));
  }
  return SkipValue(*plan);
}

}  // namespace wire
