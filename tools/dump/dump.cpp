#include "tools/dump/dump.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/utf8.h"
#include "wire/errors.h"
#include "wire/integer_forms.h"
#include "wire/message_reader.h"
#include "wire/payload_cursor.h"
#include "wire/predefined_types.h"
#include "wire/received_types.h"
#include "wire/span_source.h"
#include "wire/stream_decoder.h"
#include "wire/type_definition.h"
#include "wire/value_walker.h"

namespace dump {
namespace {

// ---------------------------------------------------------------------------------------------
// Types as the dump knows them: the predefined ones and those defined on the stream.

// What a value printed is.
enum class Kind : std::uint8_t {
  kBool,
  kInt,
  kUint,
  kFloat,
  kBytes,
  kString,
  kComplex,
  kRecord,
  kList,
  kArray,
  kMap,
  kSelfEncoded,
};

// A definition received on the stream: the type it describes, and what of the definition only
// printing needs.
struct TypeInfo {
  wire::ReceivedType type;     // kUndescribed: a definition without any description
  std::int32_t header_id = 0;  // the number in the definition's own header
  int self_form = 0;           // self-encoded: 4 binary, 5 bytes, 6 text
  int descriptions = 0;        // descriptions present in the received definition (1 when sound)
};

using RK = wire::ReceivedType::Kind;
using wire::kFirstUserId;
using wire::kTypeDefinitionId;

// A received definition as the dump keeps it. A sound definition holds exactly one description;
// of several, the first in the order the decoder skips by is used.
TypeInfo FromDefinition(const wire::TypeDefinition& d) {
  TypeInfo t;
  t.type = wire::CompactDefinition(d);
  const std::optional<wire::SelfEncodedDescription>* forms[] = {&d.SelfEncoded, &d.SelfEncodedBytes,
                                                                &d.SelfEncodedText};
  const wire::TypeHeader* header = d.Array    ? &d.Array->Header
                                   : d.Map    ? &d.Map->Header
                                   : d.List   ? &d.List->Header
                                   : d.Record ? &d.Record->Header
                                              : nullptr;
  for (int i = 0; i < 3; ++i) {
    if (header == nullptr && *forms[i]) {
      t.self_form = 4 + i;
      header = &(*forms[i])->Header;
    }
  }
  t.descriptions = wire::KindsSet(d);
  if (header != nullptr) t.header_id = header->Id;
  return t;
}

// ---------------------------------------------------------------------------------------------
// Rendering of received bytes.

// Names (of types and fields) are printed with every value that has them; beyond this many bytes
// only the start is shown, so that one long name cannot multiply the output.
constexpr std::size_t kMaxNameShown = 64;
// Lines deeper than this are not indented further but marked with their depth, so that deep input
// cannot make the output grow with the square of its size.
constexpr int kMaxIndent = 32;

constexpr char kHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, std::uint8_t b) {
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes)
    AppendHexByte(out, static_cast<std::uint8_t>(c));
  return out;
}

void AppendCodePoint(std::string& out, const char* prefix, char32_t c, int digits) {
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHex[(c >> shift) & 15];
}

// Characters that change how a terminal shows what follows them, though they are not controls:
// line and paragraph separators, and the marks and overrides of text direction.
bool IsLayoutControl(char32_t c) {
  return c == 0x2028 || c == 0x2029 || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Escapes `text` so that every byte is shown and none can act on a terminal. `json`: the escapes
// of JSON (the text must be well-formed UTF-8; a malformed byte becomes U+FFFD), else those of C.
// `quoted`: the text goes between quotation marks, which are escaped with the backslash.
void AppendEscaped(std::string& out, std::string_view text, bool json, bool quoted = true) {
  while (!text.empty()) {
    const base::DecodedRune r = base::DecodeFirstRune(text);
    const std::string_view raw = text.substr(0, r.size);
    text.remove_prefix(r.size);
    if (!r.valid) {
      if (json) {
        out += "\\ufffd";
      } else {
        AppendCodePoint(out, "\\x", static_cast<std::uint8_t>(raw[0]), 2);
      }
      continue;
    }
    const char32_t c = r.rune;
    if (!quoted && (c == '"' || c == '\\')) {
      out += raw;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      AppendCodePoint(out, json ? "\\u" : "\\x", c, json ? 4 : 2);
    } else if ((c >= 0x80 && c <= 0x9F) || IsLayoutControl(c)) {
      AppendCodePoint(out, "\\u", c, 4);
    } else {
      out += raw;
    }
  }
}

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const base::DecodedRune r = base::DecodeFirstRune(text);
    if (!r.valid) return false;
    text.remove_prefix(r.size);
  }
  return true;
}

std::string Quoted(std::string_view text, bool json) {
  std::string out = "\"";
  AppendEscaped(out, text, json);
  out += '"';
  return out;
}

bool IsPlainName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '[' || c == ']' || c == '*';
  });
}

// A received name as shown: plain names as they are, others quoted and escaped; long ones cut.
std::string ShownName(std::string_view name, bool json) {
  std::string suffix;
  if (name.size() > kMaxNameShown) {
    suffix = "...(" + std::to_string(name.size()) + " bytes)";
    name = name.substr(0, kMaxNameShown);
  }
  if (json) {
    std::string out = "\"";
    AppendEscaped(out, name, true);
    return out + suffix + "\"";
  }
  if (IsPlainName(name)) return std::string(name) + suffix;
  return Quoted(name, false) + suffix;
}

std::string FloatText(double d, bool json) {
  if (d != d) return json ? "\"NaN\"" : "NaN";
  if (d == std::numeric_limits<double>::infinity()) return json ? "\"+Inf\"" : "+Inf";
  if (d == -std::numeric_limits<double>::infinity()) return json ? "\"-Inf\"" : "-Inf";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  // Always looks like a floating-point number, never like an integer.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

double FloatFromWire(std::uint64_t u) {
  return std::bit_cast<double>(std::byteswap(u));
}

std::string TypeRefText(std::int32_t id) {
  if (const wire::PredefinedType* p = wire::FindPredefined(id); p != nullptr) {
    return std::string(p->name);
  }
  return "type " + std::to_string(id);
}

// ---------------------------------------------------------------------------------------------
// Output of both forms.

struct Scalar {
  Kind kind = Kind::kUint;
  std::uint64_t u = 0;             // bool, uint, the bit pattern of a float
  std::int64_t i = 0;              // int
  double re = 0, im = 0;           // float, complex
  std::string_view bytes;          // bytes, text, self-encoded
  const TypeInfo* type = nullptr;  // self-encoded
};

struct Label {
  enum class Kind : std::uint8_t { kTop, kField, kIndex, kKey, kValue };
  Kind kind = Kind::kTop;
  std::string_view name;  // kField
  std::uint64_t index = 0;
};

class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void Definition(std::uint64_t offset, std::int32_t id, const TypeInfo& t, int depth) = 0;
  virtual void ValueMessage(std::uint64_t offset, std::int32_t id) = 0;
  virtual void Value(const Label& label, int depth, const Scalar& s) = 0;
  // A record, list, array or map; `count` for all but a record. Closed by Close.
  virtual void Open(const Label& label, int depth, const wire::ReceivedType& t,
                    std::uint64_t count) = 0;
  virtual void Close(int depth, Kind kind) = 0;
  virtual void EntryBegin(int depth, std::uint64_t index) = 0;
  virtual void EntryEnd(int depth) = 0;
  virtual void InterfaceNil(const Label& label, int depth) = 0;
  virtual void InterfaceBegin(const Label& label, int depth, std::string_view name) = 0;
  virtual void InterfaceContinued(int depth, std::uint64_t offset) = 0;
  virtual void InterfaceEnd(int depth, std::int32_t id, std::string_view body) = 0;
  virtual void MessageEnd() = 0;
  // Ends whatever is open and reports the error. `message_offset` is where the failing message
  // began (or the stream position).
  virtual void Error(std::uint64_t message_offset, const base::Error& error, std::uint64_t at) = 0;
};

// Buffers output and hands it on in pieces.
class Sink {
 public:
  explicit Sink(Output& out) : out_(out) {}
  ~Sink() { Flush(); }
  std::string& buf() { return buf_; }
  void MaybeFlush() {
    if (buf_.size() >= (64 << 10)) Flush();
  }
  void Flush() {
    if (!buf_.empty()) out_.Write(buf_);
    buf_.clear();
  }

 private:
  Output& out_;
  std::string buf_;
};

// The readable form: one line per definition, field and value, nesting by indentation.
class TextEmitter final : public Emitter {
 public:
  explicit TextEmitter(Sink& sink) : sink_(sink), out_(sink.buf()) {}

  void Definition(std::uint64_t offset, std::int32_t id, const TypeInfo& t, int depth) override {
    if (depth == 0) {
      out_ += '@' + std::to_string(offset) + ' ';
    } else {
      Indent(depth);
    }
    out_ += "define " + std::to_string(id) + ": ";
    const wire::ReceivedType& type = t.type;
    const std::string name = ShownName(type.name(), false);
    switch (type.kind) {
      case RK::kRecord:
        out_ += "record " + name;
        break;
      case RK::kList:
        out_ += "list " + name + " of " + TypeRefText(type.element);
        break;
      case RK::kArray:
        out_ += "array " + name + " of " + TypeRefText(type.element) + ", length " +
                std::to_string(type.length);
        break;
      case RK::kMap:
        out_ +=
            "map " + name + " from " + TypeRefText(type.key) + " to " + TypeRefText(type.element);
        break;
      case RK::kSelfEncoded:
        out_ += std::string(t.self_form == 4   ? "self-encoded binary "
                            : t.self_form == 5 ? "self-encoded bytes "
                                               : "self-encoded text ") +
                name;
        break;
      case RK::kUndescribed:
        out_ += "no description";
        break;
    }
    if (type.kind != RK::kUndescribed && t.header_id != id) {
      out_ += " (header number " + std::to_string(t.header_id) + ")";
    }
    if (t.descriptions > 1) {
      out_ += " (and " + std::to_string(t.descriptions - 1) + " more descriptions, not used)";
    }
    out_ += '\n';
    for (std::uint32_t i = 0; i < type.field_count; ++i) {
      Indent(depth + 1);
      out_ += ShownName(type.FieldName(type.fields[i]), false) + ": " +
              TypeRefText(type.fields[i].id) + '\n';
    }
    sink_.MaybeFlush();
  }

  void ValueMessage(std::uint64_t offset, std::int32_t id) override {
    out_ += '@' + std::to_string(offset) + " value " + std::to_string(id);
  }

  void Value(const Label& label, int depth, const Scalar& s) override {
    Begin(label, depth);
    switch (s.kind) {
      case Kind::kBool:
        out_ += s.u != 0 ? "true" : "false";
        break;
      case Kind::kInt:
        out_ += std::to_string(s.i);
        break;
      case Kind::kUint:
        out_ += std::to_string(s.u);
        break;
      case Kind::kFloat:
        out_ += FloatText(s.re, false);
        break;
      case Kind::kComplex:
        out_ += "complex(" + FloatText(s.re, false) + ", " + FloatText(s.im, false) + ")";
        break;
      case Kind::kString:
        AppendQuoted(s.bytes);
        break;
      case Kind::kBytes:
        out_ += "bytes(" + std::to_string(s.bytes.size()) + ")";
        if (!s.bytes.empty()) out_ += ' ' + Hex(s.bytes);
        break;
      case Kind::kSelfEncoded:
        out_ += "self-encoded " + ShownName(s.type->type.name(), false) + ' ';
        if (s.type->self_form == 6) {
          AppendQuoted(s.bytes);
        } else {
          out_ += "bytes(" + std::to_string(s.bytes.size()) + ")";
          if (!s.bytes.empty()) out_ += ' ' + Hex(s.bytes);
        }
        break;
      default:
        break;
    }
    out_ += '\n';
    sink_.MaybeFlush();
  }

  void Open(const Label& label, int depth, const wire::ReceivedType& t,
            std::uint64_t count) override {
    Begin(label, depth);
    const std::string name = ShownName(t.name(), false);
    switch (t.kind) {
      case RK::kRecord:
        out_ += "record " + name;
        break;
      case RK::kList:
        out_ +=
            "list " + name + ", " + std::to_string(count) + (count == 1 ? " element" : " elements");
        break;
      case RK::kArray:
        out_ += "array " + name + ", " + std::to_string(count) +
                (count == 1 ? " element" : " elements");
        break;
      case RK::kMap:
        out_ += "map " + name + ", " + std::to_string(count) + (count == 1 ? " entry" : " entries");
        break;
      default:
        break;
    }
    out_ += '\n';
    sink_.MaybeFlush();
  }

  void Close(int, Kind) override {}
  void EntryBegin(int, std::uint64_t) override {}
  void EntryEnd(int) override {}

  void InterfaceNil(const Label& label, int depth) override {
    Begin(label, depth);
    out_ += "interface nil\n";
  }
  void InterfaceBegin(const Label& label, int depth, std::string_view name) override {
    Begin(label, depth);
    out_ += "interface " + ShownName(name, false) + '\n';
  }
  void InterfaceContinued(int depth, std::uint64_t offset) override {
    Indent(depth + 1);
    out_ += "(continued in the message at @" + std::to_string(offset) + ")\n";
  }
  void InterfaceEnd(int depth, std::int32_t id, std::string_view body) override {
    Indent(depth + 1);
    out_ += "value of " + TypeRefText(id) + ", bytes(" + std::to_string(body.size()) + ")";
    if (!body.empty()) out_ += ' ' + Hex(body);
    out_ += '\n';
    sink_.MaybeFlush();
  }

  void MessageEnd() override { sink_.MaybeFlush(); }

  void Error(std::uint64_t message_offset, const base::Error& error, std::uint64_t at) override {
    // A value message whose first line is still open ends it first.
    if (!out_.empty() && out_.back() != '\n') out_ += '\n';
    out_ += '@' + std::to_string(message_offset) + " error at byte " + std::to_string(at) + ": ";
    AppendEscaped(out_, error.text(), false, /*quoted=*/false);
    out_ += '\n';
  }

 private:
  void Indent(int depth) {
    if (depth > kMaxIndent) {
      out_.append(static_cast<std::size_t>(kMaxIndent) * 2, ' ');
      out_ += '(' + std::to_string(depth) + ") ";
    } else {
      out_.append(static_cast<std::size_t>(depth) * 2, ' ');
    }
  }
  void Begin(const Label& label, int depth) {
    if (label.kind == Label::Kind::kTop) {
      out_ += ": ";
      return;
    }
    Indent(depth);
    switch (label.kind) {
      case Label::Kind::kField:
        out_ += ShownName(label.name, false);
        break;
      case Label::Kind::kIndex:
        out_ += '[' + std::to_string(label.index) + ']';
        break;
      case Label::Kind::kKey:
        out_ += '[' + std::to_string(label.index) + "] key";
        break;
      case Label::Kind::kValue:
        out_ += '[' + std::to_string(label.index) + "] value";
        break;
      case Label::Kind::kTop:
        break;
    }
    out_ += ": ";
  }
  void AppendQuoted(std::string_view text) {
    out_ += '"';
    AppendEscaped(out_, text, false);
    out_ += '"';
  }

  Sink& sink_;
  std::string& out_;
};

// One JSON object per message, on a line of its own.
class JsonEmitter final : public Emitter {
 public:
  explicit JsonEmitter(Sink& sink) : sink_(sink), out_(sink.buf()) {}

  void Definition(std::uint64_t offset, std::int32_t id, const TypeInfo& t, int depth) override {
    if (depth > 0) Comma();
    const wire::ReceivedType& type = t.type;
    out_ += "{\"offset\":" + std::to_string(offset) + ",\"define\":" + std::to_string(id) +
            ",\"kind\":";
    switch (type.kind) {
      case RK::kRecord:
        out_ += "\"record\"";
        break;
      case RK::kList:
        out_ += "\"list\",\"elem\":" + std::to_string(type.element);
        break;
      case RK::kArray:
        out_ += "\"array\",\"elem\":" + std::to_string(type.element) +
                ",\"length\":" + std::to_string(type.length);
        break;
      case RK::kMap:
        out_ += "\"map\",\"key\":" + std::to_string(type.key) +
                ",\"elem\":" + std::to_string(type.element);
        break;
      case RK::kSelfEncoded:
        out_ += t.self_form == 4   ? "\"self-encoded binary\""
                : t.self_form == 5 ? "\"self-encoded bytes\""
                                   : "\"self-encoded text\"";
        break;
      case RK::kUndescribed:
        out_ += "null";
        break;
    }
    if (type.kind != RK::kUndescribed) {
      out_ += ",\"name\":" + ShownName(type.name(), true) +
              ",\"header_id\":" + std::to_string(t.header_id);
    }
    if (type.kind == RK::kRecord) {
      out_ += ",\"fields\":[";
      for (std::uint32_t i = 0; i < type.field_count; ++i) {
        if (i > 0) out_ += ',';
        out_ += "{\"name\":" + ShownName(type.FieldName(type.fields[i]), true) +
                ",\"type\":" + std::to_string(type.fields[i].id) + '}';
      }
      out_ += ']';
    }
    if (t.descriptions > 1) out_ += ",\"descriptions\":" + std::to_string(t.descriptions);
    out_ += '}';
    if (depth == 0) out_ += '\n';
    sink_.MaybeFlush();
  }

  void ValueMessage(std::uint64_t offset, std::int32_t id) override {
    out_ += "{\"offset\":" + std::to_string(offset) + ",\"value\":" + std::to_string(id);
    closers_ = "}";
    first_.assign(1, false);
  }

  void Value(const Label& label, int, const Scalar& s) override {
    Begin(label);
    switch (s.kind) {
      case Kind::kBool:
        out_ += s.u != 0 ? "true" : "false";
        break;
      case Kind::kInt:
        out_ += std::to_string(s.i);
        break;
      case Kind::kUint:
        out_ += std::to_string(s.u);
        break;
      case Kind::kFloat:
        out_ += FloatText(s.re, true);
        break;
      case Kind::kComplex:
        out_ += "{\"real\":" + FloatText(s.re, true) + ",\"imag\":" + FloatText(s.im, true) + '}';
        break;
      case Kind::kString:
        AppendText(s.bytes);
        break;
      case Kind::kBytes:
        out_ += "{\"hex\":\"" + Hex(s.bytes) + "\"}";
        break;
      case Kind::kSelfEncoded:
        if (s.type->self_form == 6) {
          AppendText(s.bytes);
        } else {
          out_ += "{\"hex\":\"" + Hex(s.bytes) + "\"}";
        }
        break;
      default:
        break;
    }
    sink_.MaybeFlush();
  }

  void Open(const Label& label, int, const wire::ReceivedType& t, std::uint64_t) override {
    if (label.kind == Label::Kind::kTop) {
      out_ += ",\"type\":" + ShownName(t.name(), true);
    }
    Begin(label);
    if (t.kind == RK::kRecord) {
      Push('{', '}');
    } else {
      Push('[', ']');
    }
  }
  void Close(int, Kind) override { Pop(); }
  void EntryBegin(int, std::uint64_t) override {
    Comma();
    out_ += '{';  // the key's label comes with the key, once it could be read
    closers_ += '}';
    first_.push_back(false);
  }
  void EntryEnd(int) override { Pop(); }

  void InterfaceNil(const Label& label, int) override {
    Begin(label);
    out_ += "null";
  }
  void InterfaceBegin(const Label& label, int, std::string_view name) override {
    Begin(label);
    out_ += "{\"interface\":" + ShownName(name, true) + ",\"definitions\":";
    closers_ += '}';
    first_.push_back(false);
    Push('[', ']');
  }
  void InterfaceContinued(int, std::uint64_t) override {}
  void InterfaceEnd(int, std::int32_t id, std::string_view body) override {
    Pop();  // the definitions
    out_ += ",\"type\":" + std::to_string(id) + ",\"hex\":\"" + Hex(body) + '"';
    Pop();
  }

  void MessageEnd() override {
    Pop();
    out_ += '\n';
    sink_.MaybeFlush();
  }

  void Error(std::uint64_t message_offset, const base::Error& error, std::uint64_t at) override {
    if (closers_.empty()) {
      out_ += "{\"offset\":" + std::to_string(message_offset);
    } else {
      // Close what the failing message left open, back to its own object.
      while (closers_.size() > 1)
        Pop();
      closers_.clear();
      first_.clear();
    }
    out_ += ",\"error\":\"";
    AppendEscaped(out_, error.text(), true);
    out_ += "\",\"at\":" + std::to_string(at) + "}\n";
  }

 private:
  void Comma() {
    if (first_.empty()) return;
    if (first_.back()) {
      first_.back() = false;
    } else {
      out_ += ',';
    }
  }
  void Push(char open, char close) {
    out_ += open;
    closers_ += close;
    first_.push_back(true);
  }
  void Pop() {
    if (closers_.empty()) return;
    out_ += closers_.back();
    closers_.pop_back();
    first_.pop_back();
  }
  void Begin(const Label& label) {
    switch (label.kind) {
      case Label::Kind::kTop:
        out_ += ",\"data\":";
        break;
      case Label::Kind::kField:
        Comma();
        out_ += ShownName(label.name, true) + ':';
        break;
      case Label::Kind::kIndex:
        Comma();
        break;
      case Label::Kind::kKey:
        out_ += "\"key\":";
        break;
      case Label::Kind::kValue:
        out_ += ",\"value\":";
        break;
    }
  }
  // Text that is well-formed UTF-8 is a JSON string; other text is shown by its bytes.
  void AppendText(std::string_view text) {
    if (IsValidUtf8(text)) {
      out_ += Quoted(text, true);
    } else {
      out_ += "{\"invalid_utf8\":\"" + Hex(text) + "\"}";
    }
  }

  Sink& sink_;
  std::string& out_;
  std::string closers_;      // the closing brackets of what is open, innermost last
  std::vector<bool> first_;  // per open container: nothing written in it yet
};

// ---------------------------------------------------------------------------------------------
// Walking values.

// The definitions received on one stream, kept for printing and for walking.
class StreamTypes {
 public:
  const TypeInfo* Info(std::int32_t id) const {
    const auto it = received_.find(id);
    return it == received_.end() ? nullptr : &it->second;
  }
  bool contains(std::int32_t id) const { return received_.contains(id); }
  std::size_t size() const { return received_.size(); }
  const TypeInfo& Add(std::int32_t id, TypeInfo info) {
    return received_.emplace(id, std::move(info)).first->second;
  }

 private:
  std::unordered_map<std::int32_t, TypeInfo> received_;
};

// Tells the emitter what the walk meets, each value with its label and depth.
class EmitVisitor final : public wire::ValueVisitor {
 public:
  EmitVisitor(Emitter& em, const StreamTypes& types) : em_(em), types_(types) {}

  // The depth of the value of a dynamic type being read: its definitions are one deeper.
  int interface_depth() const { return interface_depth_; }

  void Field(const wire::ReceivedType& record, std::size_t index) override {
    label_ = {Label::Kind::kField, record.FieldName(record.fields[index]), 0};
  }
  void Element(std::uint64_t index) override { label_ = {Label::Kind::kIndex, {}, index}; }
  void BeginEntry(std::uint64_t index) override {
    em_.EntryBegin(depth_, index);
    label_ = {Label::Kind::kKey, {}, index};
  }
  void EntryElement(std::uint64_t index) override { label_ = {Label::Kind::kValue, {}, index}; }
  void EndEntry() override { em_.EntryEnd(depth_); }

  void BeginRecord(wire::TypeId, const wire::ReceivedType& type) override { Open(type, 0); }
  void BeginList(wire::TypeId, const wire::ReceivedType& type, std::uint64_t count) override {
    Open(type, count);
  }
  void BeginArray(wire::TypeId, const wire::ReceivedType& type, std::uint64_t count) override {
    Open(type, count);
  }
  void BeginMap(wire::TypeId, const wire::ReceivedType& type, std::uint64_t count) override {
    Open(type, count);
  }
  void EndRecord() override { Close(Kind::kRecord); }
  void EndList() override { Close(Kind::kList); }
  void EndArray() override { Close(Kind::kArray); }
  void EndMap() override { Close(Kind::kMap); }

  void Scalar(wire::TypeId id, std::uint64_t value, std::uint64_t imag) override {
    struct Scalar s;
    s.u = value;
    switch (id) {
      case wire::kBoolId:
        s.kind = Kind::kBool;
        break;
      case wire::kIntId:
        s.kind = Kind::kInt;
        s.i = wire::UnfoldSign(value);
        break;
      case wire::kFloatId:
        s.kind = Kind::kFloat;
        s.re = FloatFromWire(value);
        break;
      case wire::kComplexId:
        s.kind = Kind::kComplex;
        s.re = FloatFromWire(value);
        s.im = FloatFromWire(imag);
        break;
      default:
        s.kind = Kind::kUint;
        break;
    }
    em_.Value(TakeLabel(), depth_, s);
  }
  void Text(std::string_view text) override {
    struct Scalar s;
    s.kind = Kind::kString;
    s.bytes = text;
    em_.Value(TakeLabel(), depth_, s);
  }
  void Bytes(wire::TypeId id, std::string_view bytes) override {
    struct Scalar s;
    s.bytes = bytes;
    if (id == wire::kBytesId) {
      s.kind = Kind::kBytes;
    } else {
      s.kind = Kind::kSelfEncoded;
      s.type = types_.Info(id);
    }
    em_.Value(TakeLabel(), depth_, s);
  }

  void NilInterface() override { em_.InterfaceNil(TakeLabel(), depth_); }
  void BeginInterface(std::string_view name) override {
    interface_depth_ = depth_;
    em_.InterfaceBegin(TakeLabel(), depth_, name);
  }
  void EndInterface(wire::TypeId id, std::string_view body) override {
    em_.InterfaceEnd(interface_depth_, id, body);
  }

 private:
  Label TakeLabel() { return std::exchange(label_, Label{}); }
  void Open(const wire::ReceivedType& type, std::uint64_t count) {
    em_.Open(TakeLabel(), depth_, type, count);
    ++depth_;
  }
  void Close(Kind kind) {
    --depth_;
    em_.Close(depth_, kind);
  }

  Emitter& em_;
  const StreamTypes& types_;
  Label label_;  // of the value told next (the top one's, when none was told)
  int depth_ = 0;
  int interface_depth_ = 0;
};

// A stream whose values are walked without receiving anything: the bytes of a definition.
class DefinitionStream final : public wire::WalkStream {
 public:
  const wire::ReceivedType* Find(wire::TypeId) override { return nullptr; }
};

class Dumper final : public wire::WalkStream {
 public:
  Dumper(wire::ByteSource& input, Emitter& emitter, const Options& options)
      : reader_(input, options.limits.max_message_bytes),
        emitter_(emitter),
        limits_(options.limits),
        visitor_(emitter, types_),
        walker_(in_, *this, options.limits.max_nesting),
        definition_walker_(in_, definition_stream_, options.limits.max_nesting) {}

  Outcome Run() {
    Outcome outcome;
    for (;;) {
      // A definition announces a value: a stream that stops before it was cut short.
      if (!reader_.Next(/*end_allowed=*/!after_definition_)) {
        message_offset_ = reader_.offset();
        if (reader_.error().Is(base::Error::Code::kEndOfStream)) return outcome;
        return Stop(outcome, reader_.error(), reader_.error_offset());
      }
      if (!Message()) return Stop(outcome, in_.error(), in_.error_offset());
      ++outcome.messages;
    }
  }

  // The walk's stream: the definitions received, and those inside a value of a dynamic type.
  const wire::ReceivedType* Find(wire::TypeId id) override {
    const TypeInfo* info = types_.Info(id);
    return info == nullptr ? nullptr : &info->type;
  }
  bool Define(wire::PayloadCursor& in, wire::TypeId id, const std::uint8_t* id_at) override {
    return ReceiveDefinition(id, visitor_.interface_depth() + 1, in.OffsetOf(id_at), id_at);
  }
  bool NextMessage(wire::PayloadCursor& in) override {
    if (!reader_.Next(/*end_allowed=*/false)) {
      return in.FailAtOffset(reader_.error_offset(), reader_.error());
    }
    StartPayload();
    emitter_.InterfaceContinued(visitor_.interface_depth(), reader_.offset());
    return true;
  }

 private:
  Outcome Stop(Outcome outcome, base::Error error, std::uint64_t at) {
    emitter_.Error(message_offset_, error, at);
    outcome.error = std::move(error);
    outcome.error_offset = at;
    return outcome;
  }

  void StartPayload() { in_.Start(reader_.payload(), reader_.payload_offset()); }

  bool Message() {
    message_offset_ = reader_.offset();
    StartPayload();
    const std::uint8_t* begin = in_.pos();
    if (in_.at_end()) return in_.Fail(wire::errors::EmptyMessage());
    std::int32_t id = 0;
    if (!in_.ReadTypeId(id)) return false;
    if (id < 0) {
      const auto defined = static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(id));
      // A message holds one definition and nothing after it; its bytes count with the prefix.
      definition_bytes_ += reader_.message_bytes();
      if (!ReceiveDefinition(defined, /*depth=*/0, message_offset_, begin)) return false;
      if (!in_.at_end()) return in_.Fail(wire::errors::ExtraData());
      after_definition_ = true;
      return true;
    }
    after_definition_ = false;
    emitter_.ValueMessage(message_offset_, id);
    if (!walker_.WalkMessage(id, visitor_, begin)) return false;
    emitter_.MessageEnd();
    return true;
  }

  // Reads a definition of `defined` from the current position: checks its bytes as a value of
  // the record that describes types, decodes it, keeps it and prints it.
  // `id_at`: where the definition's negative number begins.
  bool ReceiveDefinition(std::int32_t defined, int depth, std::uint64_t offset,
                         const std::uint8_t* id_at) {
    if (defined < kFirstUserId || types_.contains(defined)) {
      return in_.FailAt(id_at, wire::errors::DuplicateType());
    }
    if (types_.size() >= limits_.max_definitions) {
      return in_.FailAt(id_at, wire::errors::TooManyDefinitions(limits_.max_definitions));
    }
    const std::uint8_t* start = in_.pos();
    wire::ValueVisitor quiet;
    if (!definition_walker_.WalkMessage(kTypeDefinitionId, quiet)) return false;
    const auto body = static_cast<std::uint64_t>(in_.pos() - start);
    if (depth > 0) definition_bytes_ += body;
    if (definition_bytes_ > limits_.max_definition_bytes) {
      return in_.FailAt(id_at, wire::errors::DefinitionBytes(limits_.max_definition_bytes));
    }
    // The checked bytes, as a value message of the predefined number, through the decoder.
    std::vector<std::uint8_t> message(wire::kMaxUintBytes);
    message.resize(wire::PutUint(message.data(), body + 1));
    message.push_back(static_cast<std::uint8_t>(wire::FoldSign(kTypeDefinitionId)));
    message.insert(message.end(), start, in_.pos());
    wire::SpanSource source(message);  // lends: the decoder reads the message where it lies
    wire::StreamDecoder decoder(source, limits_);
    wire::TypeDefinition definition;
    if (base::Error e = decoder.Decode(definition); !e.ok()) {
      return in_.FailAt(start, std::move(e));  // the definition as a whole is at fault
    }
    TypeInfo info = FromDefinition(definition);
    if (info.type.field_count > limits_.max_record_fields) {
      return in_.FailAt(
          start, wire::errors::TooManyFields(info.type.field_count, limits_.max_record_fields));
    }
    const TypeInfo& stored = types_.Add(defined, std::move(info));
    emitter_.Definition(offset, defined, stored, depth);
    return true;
  }

  wire::MessageReader reader_;
  Emitter& emitter_;
  const wire::DecoderLimits limits_;
  StreamTypes types_;
  std::uint64_t definition_bytes_ = 0;
  bool after_definition_ = false;
  std::uint64_t message_offset_ = 0;

  wire::PayloadCursor in_;
  EmitVisitor visitor_;
  wire::ValueWalker walker_;
  DefinitionStream definition_stream_;
  wire::ValueWalker definition_walker_;
};

}  // namespace

Outcome Dump(wire::ByteSource& input, Output& out, const Options& options) {
  Sink sink(out);
  std::unique_ptr<Emitter> emitter;
  if (options.json) {
    emitter = std::make_unique<JsonEmitter>(sink);
  } else {
    emitter = std::make_unique<TextEmitter>(sink);
  }
  Dumper dumper(input, *emitter, options);
  return dumper.Run();
}

}  // namespace dump
