/*
 * Encoding takes two passes over the history, one adding up the exact size and one writing, so the
 * Put helpers never check for room. Decoding moves one cursor through the input, and the Get
 * helpers test what is left before each read.
 */
#include "bench/hand_codec.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace bench {
namespace {

std::uint8_t* PutLength(std::uint8_t* p, std::size_t n) {
  const auto v = static_cast<std::uint32_t>(n);
  // Writes the host's byte order, which the decoder must share; memcpy because p may be unaligned
  // after a text.
  std::memcpy(p, &v, 4);
  return p + 4;
}

std::uint8_t* PutText(std::uint8_t* p, const std::string& s) {
  p = PutLength(p, s.size());
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

bool GetLength(const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t& n) {
  if (end - p < 4) return false;
  std::memcpy(&n, p, 4);
  p += 4;
  return true;
}

bool GetText(const std::uint8_t*& p, const std::uint8_t* end, std::string& s) {
  std::uint32_t n = 0;
  // Comparing n with the bytes left avoids forming p + n, which could lie past the input.
  if (!GetLength(p, end, n) || static_cast<std::size_t>(end - p) < n) return false;
  s.assign(reinterpret_cast<const char*>(p), n);
  p += n;
  return true;
}

}  // namespace

std::uint8_t* HandBuffer::Prepare(std::size_t n) {
  if (n > capacity_) {
    // Old contents are dropped and the new bytes start uninitialised, so the caller must write all
    // n.
    data_.reset(new std::uint8_t[n]);
    capacity_ = n;
  }
  size_ = n;
  return data_.get();
}

void HandEncode(const chat::GetHistoryReply& reply, HandBuffer& out) {
  // Messages "ab" and "c" as sender and content take 4 + 8 + 3 = 15 bytes.
  std::size_t size = 4;
  for (const chat::Message& m : reply.History)
    size += 8 + m.Sender.size() + m.Content.size();
  std::uint8_t* p = PutLength(out.Prepare(size), reply.History.size());
  for (const chat::Message& m : reply.History) {
    p = PutText(p, m.Sender);
    p = PutText(p, m.Content);
  }
}

bool HandDecode(std::span<const std::uint8_t> in, chat::GetHistoryReply& reply) {
  const std::uint8_t* p = in.data();
  const std::uint8_t* end = p + in.size();
  std::uint32_t count = 0;
  if (!GetLength(p, end, count)) return false;
  // Each message takes at least its two lengths: reserve no more than the input can hold.
  reply.History.reserve(std::min<std::size_t>(count, static_cast<std::size_t>(end - p) / 8));
  for (std::uint32_t i = 0; i < count; ++i) {
    chat::Message& m = reply.History.emplace_back();
    // On failure the records already read, and the one just begun, stay in reply.
    if (!GetText(p, end, m.Sender) || !GetText(p, end, m.Content)) return false;
  }
  return true;
}

}  // namespace bench
