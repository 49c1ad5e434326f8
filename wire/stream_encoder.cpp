#include "wire/stream_encoder.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "wire/errors.h"
#include "wire/message_buffer.h"
#include "wire/value_writer.h"

namespace wire {
namespace {

// Kinds that are never defined on a stream: their values begin with a predefined number.
bool NeedsNoDefinition(const LocalType& type) {
  switch (type.kind) {
    case Kind::kRecord:
    case Kind::kList:
    case Kind::kArray:
    case Kind::kMap:
      return false;
    default:
      return true;
  }
}

}  // namespace

class StreamEncoder::Impl {
 public:
  Impl(ByteSink& sink, TypeRegistry& registry) : sink_(sink), registry_(registry) {}

  [[gnu::always_inline]] base::Error Encode(ConstValueRef value) {
    std::lock_guard lock(mutex_);
    if (value.empty()) return errors::NilValue();
    const LocalType* type = value.type;
    const void* p = value.value;
    while (type->kind == Kind::kReference) {
      p = type->reference_ops->get(p);
      if (p == nullptr) return errors::NilValue();
      type = type->element;
    }

    const Known* known = &last_known_;
    if (type != last_type_) {  // a stream mostly writes one type after another
      known = Find(*type);
      if (known == nullptr) return std::exchange(error_, {});
    }
    buffer_.ResetTo(known->id_form, known->id_length);
    if (!WriteValueBody(buffer_, *known->plan, p, error_)) return std::exchange(error_, {});
    return WriteMessage();
  }

  base::Error Define(const LocalType& type) {
    std::lock_guard lock(mutex_);
    const LocalType* t = &type;
    while (t->kind == Kind::kReference)
      t = t->element;
    if (NeedsNoDefinition(*t)) return {};
    if (Find(*t) == nullptr) return std::exchange(error_, {});
    return {};
  }

  void set_retained_buffer(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    retained_ = bytes;
  }

  std::size_t buffer_capacity() {
    std::lock_guard lock(mutex_);
    return buffer_.capacity();
  }

 private:
  // A type whose values this stream has written: its number, written out once, and its plan.
  struct Known {
    Known() = default;
    Known(TypeId id, const WritePlan& plan)
        : id_length(static_cast<std::uint8_t>(PutInt(id_form, id))), plan(&plan) {}

    std::uint8_t id_form[kMaxUintBytes] = {};
    std::uint8_t id_length = 0;
    const WritePlan* plan = nullptr;
  };

  // The number and plan of `type`, announcing it first when this stream has not yet, and kept as
  // the last type written. Returns nullptr, with error_ set, when it cannot be announced.
  const Known* Find(const LocalType& type) {
    const Known* known = nullptr;
    if (const auto it = known_.find(&type); it != known_.end()) {
      known = &it->second;
    } else {
      const TypeId id = Announce(type);
      if (!error_.ok()) return nullptr;
      known = &known_.try_emplace(&type, id, plans_.For(type)).first->second;
    }
    last_type_ = &type;
    last_known_ = *known;
    return known;
  }

  // Writes the definitions `type` still needs on this stream and returns its number.
  TypeId Announce(const LocalType& type) {
    if (auto it = announced_.find(&type); it != announced_.end()) return it->second;
    if (!Send(type) && error_.ok()) {
      const TypeInfo* info = Info(type);
      const TypeId id = info != nullptr ? info->id : 0;
      announced_[&type] = id;
      return id;
    }
    const auto it = announced_.find(&type);
    return it == announced_.end() ? 0 : it->second;
  }

  // The registry's description of `type`: looked up without a lock once described, described
  // (under the registry's lock) the first time. Sets the Encode's error when it cannot be.
  const TypeInfo* Info(const LocalType& type) {
    if (const TypeInfo* known = registry_.Find(type)) return known;
    auto described = registry_.Describe(type);
    if (described.ok()) return *described;
    if (error_.ok()) error_ = described.error();
    return nullptr;
  }

  // Sends the definition of `type` and then, depth first, those of the types it refers to, each
  // once per stream. Reports whether it wrote the definition of `type` itself.
  bool Send(const LocalType& type) {
    if (!error_.ok() || NeedsNoDefinition(type) || announced_.contains(&type)) return false;
    const TypeInfo* described = Info(type);
    if (described == nullptr) return false;
    const TypeInfo& info = *described;
    if (info.predefined) return false;  // the records that describe types are never defined
    buffer_.Reset();
    buffer_.AppendInt(-static_cast<std::int64_t>(info.id));
    buffer_.Append(info.definition.data(), info.definition.size());
    WriteDefinition();
    if (!error_.ok()) return false;
    announced_[&type] = info.id;

    switch (type.kind) {
      case Kind::kRecord:
        for (const FieldLayout& field : type.layout().fields) {
          if (field.exported) Send(Underlying(*field.type));
        }
        break;
      case Kind::kList:
      case Kind::kArray:
        Send(Underlying(*type.element));
        break;
      case Kind::kMap:
        Send(Underlying(*type.key));
        Send(Underlying(*type.element));
        break;
      default:
        break;
    }
    return true;
  }

  // Hands the buffered message to the sink as count and payload in one write.
  [[gnu::always_inline]] base::Error WriteMessage() {
    if (buffer_.payload_size() > kMaxMessageBytes) {
      buffer_.Reset(retained_ + 1);
      return errors::MessageTooBig();
    }
    IoResult result = sink_.Write(buffer_.Frame());
    buffer_.Reset(retained_ + 1);
    if (result.error.ok()) return {};
    return std::move(result.error);
  }

  // WriteMessage for the definitions: within one Encode the first error is the one kept.
  void WriteDefinition() {
    if (auto err = WriteMessage(); !err.ok() && error_.ok()) error_ = std::move(err);
  }

  ByteSink& sink_;
  TypeRegistry& registry_;
  std::mutex mutex_;
  std::unordered_map<const LocalType*, TypeId> announced_;
  std::unordered_map<const LocalType*, Known> known_;  // nodes stay put: pointers stay valid
  const LocalType* last_type_ = nullptr;
  Known last_known_{};
  WritePlans plans_;
  MessageBuffer buffer_;
  std::size_t retained_ = kMaxMessageBytes;  // a buffer larger than this is given back
  base::Error error_;  // of the definitions or the value being written; cleared when returned
};

StreamEncoder::StreamEncoder(ByteSink& sink, TypeRegistry& registry)
    : impl_(std::make_unique<Impl>(sink, registry)) {}
StreamEncoder::~StreamEncoder() = default;

base::Error StreamEncoder::Encode(ConstValueRef value) {
  return impl_->Encode(value);
}

base::Error StreamEncoder::Define(const LocalType& type) {
  return impl_->Define(type);
}

void StreamEncoder::set_retained_buffer(std::size_t bytes) {
  impl_->set_retained_buffer(bytes);
}

std::size_t StreamEncoder::buffer_capacity() const {
  return impl_->buffer_capacity();
}

}  // namespace wire
