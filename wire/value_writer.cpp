#include "wire/value_writer.h"

#include <bit>
#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "wire/errors.h"
#include "wire/integer_forms.h"

namespace wire {
namespace {

// Floating point travels as its 64-bit pattern with the bytes reversed, so that sign and exponent
// come first and trailing zero bytes of the fraction drop away in the unsigned form.
std::uint64_t FloatBits(double d) {
  return std::byteswap(std::bit_cast<std::uint64_t>(d));
}

double LoadFloat(std::uint8_t width, const void* p) {
  return width == 4 ? static_cast<double>(*static_cast<const float*>(p))
                    : *static_cast<const double*>(p);
}

std::complex<double> LoadComplex(std::uint8_t width, const void* p) {
  if (width == 8) {
    const auto c = *static_cast<const std::complex<float>*>(p);
    return {c.real(), c.imag()};
  }
  return *static_cast<const std::complex<double>*>(p);
}

std::int64_t LoadInt(std::uint8_t width, const void* p) {
  switch (width) {
    case 1:
      return *static_cast<const std::int8_t*>(p);
    case 2:
      return *static_cast<const std::int16_t*>(p);
    case 4:
      return *static_cast<const std::int32_t*>(p);
    default:
      return *static_cast<const std::int64_t*>(p);
  }
}

std::uint64_t LoadUint(std::uint8_t width, const void* p) {
  switch (width) {
    case 1:
      return *static_cast<const std::uint8_t*>(p);
    case 2:
      return *static_cast<const std::uint16_t*>(p);
    case 4:
      return *static_cast<const std::uint32_t*>(p);
    default:
      return *static_cast<const std::uint64_t*>(p);
  }
}

// Whether a record field holding `value` is left out of its record.
bool IsZero(const WritePlan& plan, const void* p) {
  const LocalType& t = *plan.type;
  switch (plan.kind) {
    case Kind::kBool:
      return !*static_cast<const bool*>(p);
    case Kind::kInt:
      return LoadInt(t.width, p) == 0;
    case Kind::kUint:
      return LoadUint(t.width, p) == 0;
    case Kind::kFloat:
      return LoadFloat(t.width, p) == 0;  // +0 and -0; NaN is not zero
    case Kind::kComplex: {
      const auto c = LoadComplex(t.width, p);
      return c.real() == 0 && c.imag() == 0;
    }
    case Kind::kBytes:
      return static_cast<const std::vector<std::uint8_t>*>(p)->empty();
    case Kind::kString:
      return static_cast<const std::string*>(p)->empty();
    case Kind::kList:
      return t.list_ops->size(p) == 0;
    case Kind::kRecord:
    case Kind::kArray:
    case Kind::kMap:
      return false;  // always written
    case Kind::kReference: {
      const void* referred = t.reference_ops->get(p);
      return referred == nullptr || IsZero(*plan.element, referred);
    }
  }
  return false;
}

// The room one field of a flat record may take: its delta, then a complex's two floats at most,
// or a count and `n` bytes of text or byte string. Every form is written with room for the longest.
constexpr std::size_t FlatFieldRoom(std::size_t n) {
  return 3 * kMaxUintBytes + n;
}

// memcpy for the short texts of most records, without a library call: two overlapping fixed-size
// copies cover any length between a size and its double.
[[gnu::always_inline]] inline void CopyBytes(std::uint8_t* to, const void* from, std::size_t n) {
  const auto* f = static_cast<const std::uint8_t*>(from);
  if (n >= 16 && n <= 64) {
    if (n <= 32) {
      std::memcpy(to, f, 16);
      std::memcpy(to + n - 16, f + n - 16, 16);
    } else {
      std::memcpy(to, f, 32);
      std::memcpy(to + n - 32, f + n - 32, 32);
    }
  } else if (n >= 8 && n < 16) {
    std::memcpy(to, f, 8);
    std::memcpy(to + n - 8, f + n - 8, 8);
  } else if (n != 0) {  // an empty vector may have no storage
    std::memcpy(to, f, n);
  }
}

// A cursor writing straight into the message buffer, and the end of the room it holds. Kept in
// locals by the loops that use it: the bytes they store could otherwise alias it.
struct Room {
  std::uint8_t* w;
  const std::uint8_t* limit;
};

Room RoomAt(MessageBuffer& out) {
  return {out.Cursor(), out.Limit()};
}

// Makes sure of `n` bytes of room at the cursor, growing the buffer when it must.
[[gnu::always_inline]] inline void Ensure(MessageBuffer& out, Room& room, std::size_t n) {
  if (static_cast<std::size_t>(room.limit - room.w) < n) [[unlikely]] {
    room.w = out.MakeRoom(room.w, n);
    room.limit = out.Limit();
  }
}

std::uint8_t* PutForm(std::uint8_t* w, std::uint64_t x) {
  return w + PutUint(w, x);
}

// A field's delta, then a count and that many bytes: a text or byte-string field.
[[gnu::always_inline]] inline std::uint8_t* PutCountedField(std::uint8_t* w, std::uint64_t delta,
                                                            const void* bytes, std::size_t n) {
  w = PutForm(PutForm(w, delta), n);
  CopyBytes(w, bytes, n);
  return w + n;
}

// Writes a scalar field of a flat record (delta and value) unless it holds its zero value; room for
// FlatFieldRoom(0) is held. Returns the cursor after it, or nullptr when it is left out.
std::uint8_t* PutScalarField(std::uint8_t* w, std::uint64_t delta, const WritePlan::Field& field,
                             const void* fp) {
  switch (field.kind) {
    case Kind::kBool:
      if (!*static_cast<const bool*>(fp)) return nullptr;
      w = PutForm(w, delta);
      *w++ = 1;
      return w;
    case Kind::kInt: {
      const std::int64_t v = LoadInt(field.width, fp);
      if (v == 0) return nullptr;
      return PutForm(PutForm(w, delta), FoldSign(v));
    }
    case Kind::kUint: {
      const std::uint64_t v = LoadUint(field.width, fp);
      if (v == 0) return nullptr;
      return PutForm(PutForm(w, delta), v);
    }
    case Kind::kFloat: {
      const double d = LoadFloat(field.width, fp);
      if (d == 0) return nullptr;  // +0 and -0; NaN is not zero
      return PutForm(PutForm(w, delta), FloatBits(d));
    }
    case Kind::kComplex: {
      const auto c = LoadComplex(field.width, fp);
      if (c.real() == 0 && c.imag() == 0) return nullptr;
      return PutForm(PutForm(PutForm(w, delta), FloatBits(c.real())), FloatBits(c.imag()));
    }
    default:
      return nullptr;  // not in a flat record
  }
}

// The exported fields of a flat record, held in locals by the loops over many records: read from
// the plan, they would be read again after every byte stored.
struct Fields {
  const WritePlan::Field* begin;
  const WritePlan::Field* end;
};

Fields FieldsOf(const WritePlan& plan) {
  return {plan.fields.data(), plan.fields.data() + plan.fields.size()};
}

// Writes the fields and end marker of a flat record at `base`. There is no sizing pass: each field
// makes room for itself before it is written.
[[gnu::always_inline]] inline void WriteFlat(MessageBuffer& out, Fields fields, const char* base,
                                             Room& room) {
  std::int64_t previous = -1;
  for (const WritePlan::Field* field = fields.begin; field != fields.end; ++field) {
    const void* fp = base + field->offset;
    const std::int64_t number = field->number;
    const auto delta = static_cast<std::uint64_t>(number - previous);
    if (field->kind == Kind::kString) {
      const auto& s = *static_cast<const std::string*>(fp);
      const std::size_t n = s.size();
      if (n == 0) continue;
      Ensure(out, room, FlatFieldRoom(n));
      room.w = PutCountedField(room.w, delta, s.data(), n);
    } else if (field->kind == Kind::kBytes) {
      const auto& b = *static_cast<const std::vector<std::uint8_t>*>(fp);
      const std::size_t n = b.size();
      if (n == 0) continue;
      Ensure(out, room, FlatFieldRoom(n));
      room.w = PutCountedField(room.w, delta, b.data(), n);
    } else {
      Ensure(out, room, FlatFieldRoom(0));
      std::uint8_t* w = PutScalarField(room.w, delta, *field, fp);
      if (w == nullptr) continue;
      room.w = w;
    }
    previous = number;
  }
  Ensure(out, room, 1);
  *room.w++ = 0;
}

// Writes `n` flat records from `p` on, in one loop writing straight into the buffer. Out of line,
// so that the loop has the registers to itself.
[[gnu::noinline]] void WriteFlatRecords(MessageBuffer& out, const WritePlan& element, const char* p,
                                        std::size_t n) {
  const std::size_t stride = element.size;
  const Fields fields = FieldsOf(element);
  Room room = RoomAt(out);
  for (std::size_t i = 0; i < n; ++i, p += stride)
    WriteFlat(out, fields, p, room);
  out.Commit(room.w);
}

// WriteFlatRecords for records of texts (a short_texts plan), the commonest: without the dispatch
// on the field's kind, and with each delta a single byte, one more than the empty texts it skips.
[[gnu::noinline]] void WriteTextRecords(MessageBuffer& out, const WritePlan& element, const char* p,
                                        std::size_t n) {
  const std::size_t stride = element.size;
  const Fields fields = FieldsOf(element);
  const char* const end = p + n * stride;
  Room room = RoomAt(out);
  for (; p != end; p += stride) {
    std::uint8_t delta = 1;
    for (const WritePlan::Field* field = fields.begin; field != fields.end; ++field) {
      const auto& s = *reinterpret_cast<const std::string*>(p + field->offset);
      const std::size_t size = s.size();
      if (size == 0) {
        ++delta;
        continue;
      }
      Ensure(out, room, FlatFieldRoom(size));
      *room.w = delta;
      room.w = PutForm(room.w + 1, size);
      CopyBytes(room.w, s.data(), size);
      room.w += size;
      delta = 1;
    }
    Ensure(out, room, 1);
    *room.w++ = 0;
  }
  out.Commit(room.w);
}

// Writes value bodies into `out`. Each step returns whether it succeeded; the failure's error is
// set in `error`, the caller's.
class Writer {
 public:
  Writer(MessageBuffer& out, base::Error& error) : out_(out), error_(error) {}

  bool Value(const WritePlan& plan, const void* p) {
    const LocalType& t = *plan.type;
    switch (plan.kind) {
      case Kind::kBool:
        out_.AppendByte(*static_cast<const bool*>(p) ? 1 : 0);
        return true;
      case Kind::kInt:
        out_.AppendInt(LoadInt(t.width, p));
        return true;
      case Kind::kUint:
        out_.AppendUint(LoadUint(t.width, p));
        return true;
      case Kind::kFloat:
        out_.AppendUint(FloatBits(LoadFloat(t.width, p)));
        return true;
      case Kind::kComplex: {
        const auto c = LoadComplex(t.width, p);
        out_.AppendUint(FloatBits(c.real()));
        out_.AppendUint(FloatBits(c.imag()));
        return true;
      }
      case Kind::kBytes: {
        const auto& b = *static_cast<const std::vector<std::uint8_t>*>(p);
        out_.AppendCounted(b.data(), b.size());
        return true;
      }
      case Kind::kString: {
        const auto& s = *static_cast<const std::string*>(p);
        out_.AppendCounted(s.data(), s.size());
        return true;
      }
      case Kind::kRecord:
        return Record(plan, p);
      case Kind::kList:
        return List(plan, t.list_ops->elements(p));
      case Kind::kArray:
        out_.AppendUint(t.length);
        return Elements(*plan.element, p, t.length);
      case Kind::kMap:
        return Map(plan, p);
      case Kind::kReference: {
        // Records leave out absent references and lists refuse them before getting here; only a
        // map entry can still hold one.
        const void* referred = t.reference_ops->get(p);
        if (referred == nullptr) return Fail("cannot encode nil value in a map");
        return Value(*plan.element, referred);
      }
    }
    return true;
  }

  bool Record(const WritePlan& plan, const void* p) {
    const char* base = static_cast<const char*>(p);
    if (plan.flat) {
      Room room = RoomAt(out_);
      WriteFlat(out_, FieldsOf(plan), base, room);
      out_.Commit(room.w);
      return true;
    }
    std::int64_t previous = -1;
    for (const WritePlan::Field& field : plan.fields) {
      const void* fp = base + field.offset;
      const auto delta = static_cast<std::uint64_t>(field.number - previous);
      if (field.kind == Kind::kList) {
        // The list's length tells both whether it is left out and its count: asked for once.
        const ConstElements list = field.list_ops->elements(fp);
        if (list.size == 0) continue;
        out_.AppendUint(delta);
        if (!List(*field.plan, list)) return false;
      } else {
        if (IsZero(*field.plan, fp)) continue;
        out_.AppendUint(delta);
        if (!Value(*field.plan, fp)) return false;
      }
      previous = field.number;
    }
    out_.AppendByte(0);
    return true;
  }

  // A list of the planned type: its count, then its elements.
  bool List(const WritePlan& plan, ConstElements list) {
    const void* data = list.data;
    const std::size_t n = list.size;
    out_.AppendUint(n);
    const WritePlan& element = *plan.element;
    // The commonest list, a history, goes straight to its loop (Elements would find it too, for
    // arrays, but a call later: 28 instructions more on a message of one record).
    if (element.short_texts) {
      WriteTextRecords(out_, element, static_cast<const char*>(data), n);
      return true;
    }
    return Elements(element, data, n);
  }

  bool Elements(const WritePlan& element, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    const std::size_t stride = element.size;
    switch (element.kind) {
      case Kind::kRecord:
        if (element.short_texts) {
          WriteTextRecords(out_, element, p, n);
          return true;
        }
        if (element.flat) {
          WriteFlatRecords(out_, element, p, n);
          return true;
        }
        for (std::size_t i = 0; i < n; ++i, p += stride) {
          if (!Record(element, p)) return false;
        }
        return true;
      case Kind::kString:
        for (std::size_t i = 0; i < n; ++i, p += stride) {
          const auto& s = *reinterpret_cast<const std::string*>(p);
          out_.AppendCounted(s.data(), s.size());
        }
        return true;
      case Kind::kReference:
        for (std::size_t i = 0; i < n; ++i, p += stride) {
          const void* referred = element.type->reference_ops->get(p);
          if (referred == nullptr) return Fail("encodeArray: nil element");
          if (!Value(*element.element, referred)) return false;
        }
        return true;
      default:
        for (std::size_t i = 0; i < n; ++i, p += stride) {
          if (!Value(element, p)) return false;
        }
        return true;
    }
  }

  bool Map(const WritePlan& plan, const void* p) {
    const LocalType& t = *plan.type;
    out_.AppendUint(t.map_ops->size(p));
    struct Context {
      Writer* writer;
      const WritePlan* plan;
    } context{this, &plan};
    return t.map_ops->for_each(p, &context, [](void* c, const void* key, const void* element) {
      auto& ctx = *static_cast<Context*>(c);
      return ctx.writer->Value(*ctx.plan->key, key) &&
             ctx.writer->Value(*ctx.plan->element, element);
    });
  }

 private:
  bool Fail(const char* text) {
    error_ = errors::Prefixed(text);
    return false;
  }

  MessageBuffer& out_;
  base::Error& error_;
};

}  // namespace

const WritePlan& WritePlans::For(const LocalType& type) {
  if (const auto it = plans_.find(&type); it != plans_.end()) return *it->second;
  // Entered before its parts, so that a type that contains itself finds its own plan.
  WritePlan& plan = *(plans_[&type] = std::make_unique<WritePlan>());
  plan.type = &type;
  plan.kind = type.kind;
  plan.size = type.size;
  switch (type.kind) {
    case Kind::kRecord: {
      std::int64_t number = 0;
      for (const FieldLayout& field : type.layout().fields) {
        if (!field.exported) continue;
        plan.fields.push_back(
            {field.offset, number++, nullptr, field.type->kind, 0, field.type->list_ops});
      }
      std::size_t i = 0;
      for (const FieldLayout& field : type.layout().fields) {
        if (!field.exported) continue;
        WritePlan::Field& f = plan.fields[i++];
        f.plan = &For(*field.type);
        f.width = field.type->width;
      }
      plan.flat = true;
      plan.short_texts = plan.fields.size() <= 0x7F;  // every delta one byte
      for (const WritePlan::Field& field : plan.fields) {
        plan.flat = plan.flat && IsFlatKind(field.kind);
        plan.short_texts = plan.short_texts && field.kind == Kind::kString;
      }
      break;
    }
    case Kind::kList:
    case Kind::kArray:
    case Kind::kReference:
      plan.element = &For(*type.element);
      break;
    case Kind::kMap:
      plan.key = &For(*type.key);
      plan.element = &For(*type.element);
      break;
    default:
      break;
  }
  return plan;
}

bool WriteValueBody(MessageBuffer& out, const WritePlan& plan, const void* value,
                    base::Error& error) {
  Writer writer(out, error);
  if (plan.kind == Kind::kRecord) return writer.Record(plan, value);
  out.AppendByte(0);  // the delta of the single field
  return writer.Value(plan, value);
}

base::Error WriteRecordBody(MessageBuffer& out, const LocalType& record, const void* value) {
  WritePlans plans;
  base::Error error;
  Writer(out, error).Record(plans.For(record), value);
  return error;
}

}  // namespace wire
