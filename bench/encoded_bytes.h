// The encoding's bytes written by hand, independently of the code that encodes and decodes them:
// hex byte strings, integer and record forms, and definition messages as a peer writes them.
// Shared by the wire tests and the benchmarks.
#ifndef TALKERY_BENCH_ENCODED_BYTES_H_
#define TALKERY_BENCH_ENCODED_BYTES_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wiretest {

// The short prefix the wire layer puts ahead of most of its error texts.
inline std::string Wired(std::string_view text) {
  return "wire: " + std::string(text);
}

// Bytes from hex text such as "2E 7F 03"; spaces are ignored.
inline std::string Hex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  std::string out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\n') continue;
    if (high < 0) {
      high = nibble(c);
    } else {
      out.push_back(static_cast<char>(high * 16 + nibble(c)));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

// Hex text of `bytes`, for readable failure messages.
inline std::string ToHex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The unsigned integer form, written here without the library's help.
inline std::string U(std::uint64_t x) {
  if (x <= 0x7F) return std::string(1, static_cast<char>(x));
  std::string digits;
  for (; x != 0; x >>= 8)
    digits.insert(digits.begin(), static_cast<char>(x & 0xFF));
  return std::string(1, static_cast<char>(256 - digits.size())) + digits;
}

// The signed integer form.
inline std::string I(std::int64_t i) {
  const auto u = static_cast<std::uint64_t>(i);
  return U(i < 0 ? (~u << 1) | 1 : u << 1);
}

// A text or byte string: its byte count, then its bytes.
inline std::string Str(std::string_view s) {
  return U(s.size()) + std::string(s);
}

// A whole message: the payload's byte count, then the payload.
inline std::string Msg(std::string_view payload) {
  return U(payload.size()) + std::string(payload);
}

// A value message of type `id` with record or single-value body `body`.
inline std::string Value(std::int32_t id, std::string_view body) {
  return Msg(I(id) + std::string(body));
}

// A record body: the present fields as (field number, encoded value) in ascending order, each
// behind its delta, then the end marker.
inline std::string Rec(const std::vector<std::pair<int, std::string>>& fields) {
  std::string out;
  int previous = -1;
  for (const auto& [number, value] : fields) {
    out += U(static_cast<std::uint64_t>(number - previous)) + value;
    previous = number;
  }
  return out + '\0';
}

// A type header record; an empty name and a zero number are left out as zero values.
inline std::string Header(std::string_view name, std::int32_t id) {
  std::vector<std::pair<int, std::string>> fields;
  if (!name.empty()) fields.emplace_back(0, Str(name));
  if (id != 0) fields.emplace_back(1, I(id));
  return Rec(fields);
}

struct FieldDef {
  std::string name;
  std::int32_t id;
};

// A definition message as a peer writes it: the negated number, then a TypeDefinition whose one
// present field (`alternative`) holds `description`.
inline std::string Definition(std::int32_t n, int alternative, std::string_view description) {
  return Msg(I(-n) + Rec({{alternative, std::string(description)}}));
}

// The definition of record `n` named `name` with `fields`; its header carries `header_id`.
inline std::string RecordDef(std::int32_t n, std::string_view name,
                             const std::vector<FieldDef>& fields, std::int32_t header_id) {
  std::vector<std::pair<int, std::string>> parts{{0, Header(name, header_id)}};
  if (!fields.empty()) {
    std::string list = U(fields.size());
    for (const FieldDef& f : fields) {
      std::vector<std::pair<int, std::string>> field;
      if (!f.name.empty()) field.emplace_back(0, Str(f.name));
      if (f.id != 0) field.emplace_back(1, I(f.id));
      list += Rec(field);
    }
    parts.emplace_back(1, list);
  }
  return Definition(n, 2, Rec(parts));
}
inline std::string RecordDef(std::int32_t n, std::string_view name,
                             const std::vector<FieldDef>& fields) {
  return RecordDef(n, name, fields, n);
}

inline std::string ListDef(std::int32_t n, std::string_view name, std::int32_t element) {
  return Definition(n, 1, Rec({{0, Header(name, n)}, {1, I(element)}}));
}

inline std::string ArrayDef(std::int32_t n, std::string_view name, std::int32_t element,
                            std::int64_t length) {
  return Definition(n, 0, Rec({{0, Header(name, n)}, {1, I(element)}, {2, I(length)}}));
}

inline std::string MapDef(std::int32_t n, std::string_view name, std::int32_t key,
                          std::int32_t element) {
  return Definition(n, 3, Rec({{0, Header(name, n)}, {1, I(key)}, {2, I(element)}}));
}

}  // namespace wiretest

#endif  // TALKERY_BENCH_ENCODED_BYTES_H_
