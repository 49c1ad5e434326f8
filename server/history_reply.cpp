#include "server/history_reply.h"

#include "wire/byte_io.h"
#include "wire/decoder_limits.h"
#include "wire/errors.h"
#include "wire/integer_forms.h"
#include "wire/local_type.h"
#include "wire/stream_encoder.h"
#include "wire/type_registry.h"

namespace server {
namespace {

template <typename Record>
base::Result<wire::TypeId> NumberOf() {
  wire::TypeRegistry& registry = wire::TypeRegistry::Global();
  if (const wire::TypeInfo* known = registry.Find(wire::LocalTypeOf<Record>())) return known->id;
  base::Result<const wire::TypeInfo*> described = registry.Describe(wire::LocalTypeOf<Record>());
  if (!described.ok()) return described.error();
  return (*described)->id;
}

void PutUint(std::vector<std::uint8_t>& out, std::uint64_t x) {
  std::uint8_t form[wire::kMaxUintBytes];
  const std::size_t n = wire::PutUint(form, x);
  out.insert(out.end(), form, form + n);
}

}  // namespace

base::Error AppendReplyHead(ReplyKind kind, std::size_t count, std::size_t bytes,
                            std::vector<std::uint8_t>& out) {
  base::Result<wire::TypeId> id = kind == ReplyKind::kHistory ? NumberOf<chat::GetHistoryReply>()
                                                              : NumberOf<chat::SendMessageReply>();
  if (!id.ok()) return id.error();
  // The payload after the count: the type number, the fields, the end marker. Every field delta
  // is 1: History is the first field of GetHistoryReply and follows Success, the first of
  // SendMessageReply. An empty list is left out, as the encoder leaves out every zero value.
  std::uint8_t head[4 * wire::kMaxUintBytes];
  std::size_t n = wire::PutInt(head, *id);
  if (kind == ReplyKind::kPosted) {
    head[n++] = 0x01;  // Success
    head[n++] = 0x01;  // true
  }
  if (count > 0) {
    head[n++] = 0x01;  // History
    n += wire::PutUint(head + n, count);
  }
  const std::uint64_t payload = std::uint64_t{n} + bytes + 1;
  if (payload > wire::kMaxMessageBytes) return wire::errors::MessageTooBig();
  PutUint(out, payload);
  out.insert(out.end(), head, head + n);
  return {};
}

// Keeps the last message written: the encoder's value message comes after the definitions.
class MessageEncoder::Sink final : public wire::ByteSink {
 public:
  wire::IoResult Write(std::span<const std::uint8_t> bytes) override {
    last_.assign(bytes.begin(), bytes.end());
    return {bytes.size(), {}};
  }
  const std::vector<std::uint8_t>& last() const { return last_; }

 private:
  std::vector<std::uint8_t> last_;
};

MessageEncoder::MessageEncoder()
    : sink_(std::make_unique<Sink>()), encoder_(std::make_unique<wire::StreamEncoder>(*sink_)) {}
MessageEncoder::~MessageEncoder() = default;

base::Error MessageEncoder::Encode(const chat::Message& message, std::vector<std::uint8_t>& out) {
  if (base::Error e = encoder_->Encode(message); !e.ok()) return e;
  // A record's value message is its count, its type number and its body: the fields and the end
  // marker, the bytes it has as an element of a list.
  const std::vector<std::uint8_t>& m = sink_->last();
  const wire::UintRead count = wire::ReadUint(m.data(), m.size());
  const std::size_t at = count.length;
  const wire::UintRead id = count.status == wire::UintStatus::kOk
                                ? wire::ReadUint(m.data() + at, m.size() - at)
                                : wire::UintRead{wire::UintStatus::kEmpty, 0, 0};
  if (id.status != wire::UintStatus::kOk) return base::Error::Failure("unreadable message form");
  out.assign(m.begin() + static_cast<std::ptrdiff_t>(at + id.length), m.end());
  return {};
}

}  // namespace server
