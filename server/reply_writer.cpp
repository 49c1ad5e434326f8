/*
 * Gathers replies as an ordered list of parts, each a range of out_ or a pointer to a shared
 * history version. The encoder appends through the sink to out_, and the Add methods cut that
 * buffer wherever shared bytes must come between. Pieces() turns the parts into spans for the
 * write, and Clear() then resets everything but the encoder, whose stream continues.
 */
#include "server/reply_writer.h"

#include <utility>

#include "chat/records.h"

namespace server {

class ReplyWriter::Sink final : public wire::ByteSink {
 public:
  explicit Sink(std::vector<std::uint8_t>& out) : out_(out) {}
  wire::IoResult Write(std::span<const std::uint8_t> bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return {bytes.size(), {}};
  }

 private:
  std::vector<std::uint8_t>& out_;
};

ReplyWriter::ReplyWriter() : sink_(std::make_unique<Sink>(out_)) {}
ReplyWriter::~ReplyWriter() = default;

wire::StreamEncoder& ReplyWriter::Encoder() {
  if (!encoder_) {
    encoder_ = std::make_unique<wire::StreamEncoder>(*sink_);
    encoder_->set_retained_buffer(kRetained);
  }
  return *encoder_;
}

base::Error ReplyWriter::AddLocal(const remote::Response& header, wire::ConstValueRef body) {
  wire::StreamEncoder& encoder = Encoder();
  if (base::Error e = encoder.Encode(header); !e.ok()) return e;
  return encoder.Encode(body);
}

base::Error ReplyWriter::AddShared(const remote::Response& header, ReplyHold hold) {
  wire::StreamEncoder& encoder = Encoder();
  if (base::Error e = encoder.Encode(header); !e.ok()) return e;
  const base::Error defined = hold.kind() == ReplyKind::kHistory
                                  ? encoder.Define<chat::GetHistoryReply>()
                                  : encoder.Define<chat::SendMessageReply>();
  if (!defined.ok()) return defined;
  const HistoryVersion& version = hold.version();
  if (base::Error e = AppendReplyHead(hold.kind(), version.size(), version.encoded_bytes(), out_);
      !e.ok()) {
    return e;
  }
  // Ends the part holding the header and head, so the shared bytes follow them. With 30 bytes in
  // out_ and mark_ at 0, the parts become [0, 30), then the version; kReplyEnd at offset 30 opens
  // the next local stretch.
  CloseLocalStretch();
  // The pointer must outlast the move of the hold into holds_ below, which keeps the version until
  // Clear().
  parts_.push_back({&version, 0, 0});
  out_.push_back(kReplyEnd);
  shared_bytes_ += version.encoded_bytes();
  holds_.push_back(std::move(hold));
  return {};
}

void ReplyWriter::CloseLocalStretch() {
  // Offsets, not pointers, because out_ may reallocate as later replies are added.
  if (out_.size() > mark_) parts_.push_back({nullptr, mark_, out_.size()});
  mark_ = out_.size();
}

const std::vector<std::span<const std::uint8_t>>& ReplyWriter::Pieces() {
  CloseLocalStretch();
  pieces_.clear();
  pieces_.reserve(parts_.size());
  for (const Part& part : parts_) {
    if (part.shared != nullptr) {
      part.shared->Pieces(pieces_);
    } else {
      pieces_.emplace_back(out_.data() + part.begin, part.end - part.begin);
    }
  }
  return pieces_;
}

void ReplyWriter::Clear() {
  parts_.clear();
  holds_.clear();
  pieces_.clear();
  shared_bytes_ = 0;
  mark_ = 0;
  if (out_.capacity() > kRetained) {
    // clear() would keep the capacity; swapping frees it while out_ stays the object the sink
    // refers to.
    std::vector<std::uint8_t>().swap(out_);
  } else {
    out_.clear();
  }
  if (parts_.capacity() > 64) std::vector<Part>().swap(parts_);
  if (holds_.capacity() > 64) std::vector<ReplyHold>().swap(holds_);
  if (pieces_.capacity() > 64) std::vector<std::span<const std::uint8_t>>().swap(pieces_);
}

std::size_t ReplyWriter::retained() const {
  // The encoder counts as its full retention limit, whatever it holds.
  return out_.capacity() + parts_.capacity() * sizeof(Part) +
         holds_.capacity() * sizeof(ReplyHold) +
         pieces_.capacity() * sizeof(std::span<const std::uint8_t>) + (encoder_ ? kRetained : 0);
}

}  // namespace server
