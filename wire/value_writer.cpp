#include "wire/value_writer.h"

#include <bit>
#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "wire/integer_forms.h"
#include "wire/wire_error.h"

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

// The most bytes a scalar field of a flat record takes, delta included: a complex's two floats.
constexpr std::size_t kMaxFlatFieldBytes = 3 * kMaxUintBytes;

bool IsFlatField(Kind kind) {
  switch (kind) {
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat:
    case Kind::kComplex:
    case Kind::kString:
    case Kind::kBytes:
      return true;
    default:
      return false;
  }
}

std::uint8_t* PutFlat(std::uint8_t* w, std::uint64_t x) {
  return w + MessageBuffer::PutSmallOrUint(w, x);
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

std::uint8_t* PutCounted(std::uint8_t* w, const void* bytes, std::size_t n) {
  w = PutFlat(w, n);
  CopyBytes(w, bytes, n);
  return w + n;
}

// The most bytes the value of a flat record at `base` takes.
std::size_t FlatBound(const WritePlan& plan, const char* base) {
  std::size_t bound = plan.flat_bound;
  for (const WritePlan::Field& field : plan.fields) {
    if (field.kind == Kind::kString) {
      bound += reinterpret_cast<const std::string*>(base + field.offset)->size();
    } else if (field.kind == Kind::kBytes) {
      bound += reinterpret_cast<const std::vector<std::uint8_t>*>(base + field.offset)->size();
    }
  }
  return bound;
}

// Writes the fields and end marker of a flat record at `base` into room of FlatBound bytes at `w`;
// returns the end of what it wrote.
std::uint8_t* WriteFlat(const WritePlan& plan, const char* base, std::uint8_t* w) {
  std::int64_t previous = -1;
  for (const WritePlan::Field& field : plan.fields) {
    const void* fp = base + field.offset;
    const auto delta = static_cast<std::uint64_t>(field.number - previous);
    switch (field.kind) {
      case Kind::kString: {
        const auto& s = *static_cast<const std::string*>(fp);
        if (s.empty()) continue;
        w = PutCounted(PutFlat(w, delta), s.data(), s.size());
        break;
      }
      case Kind::kBytes: {
        const auto& b = *static_cast<const std::vector<std::uint8_t>*>(fp);
        if (b.empty()) continue;
        w = PutCounted(PutFlat(w, delta), b.data(), b.size());
        break;
      }
      case Kind::kBool:
        if (!*static_cast<const bool*>(fp)) continue;
        w = PutFlat(w, delta);
        *w++ = 1;
        break;
      case Kind::kInt: {
        const std::int64_t v = LoadInt(field.width, fp);
        if (v == 0) continue;
        w = PutFlat(PutFlat(w, delta), FoldSign(v));
        break;
      }
      case Kind::kUint: {
        const std::uint64_t v = LoadUint(field.width, fp);
        if (v == 0) continue;
        w = PutFlat(PutFlat(w, delta), v);
        break;
      }
      case Kind::kFloat: {
        const double d = LoadFloat(field.width, fp);
        if (d == 0) continue;  // +0 and -0; NaN is not zero
        w = PutFlat(PutFlat(w, delta), FloatBits(d));
        break;
      }
      case Kind::kComplex: {
        const auto c = LoadComplex(field.width, fp);
        if (c.real() == 0 && c.imag() == 0) continue;
        w = PutFlat(PutFlat(PutFlat(w, delta), FloatBits(c.real())), FloatBits(c.imag()));
        break;
      }
      default:
        continue;  // not in a flat record
    }
    previous = field.number;
  }
  *w++ = 0;
  return w;
}

// WriteFlat for a record whose fields are all text: the commonest record, without the dispatch.
[[gnu::always_inline]] inline std::uint8_t* WriteTexts(const WritePlan& plan, const char* base,
                                                       std::uint8_t* w) {
  std::int64_t previous = -1;
  for (const WritePlan::Field& field : plan.fields) {
    const auto& s = *reinterpret_cast<const std::string*>(base + field.offset);
    const std::size_t n = s.size();
    if (n == 0) continue;
    w = PutFlat(w, static_cast<std::uint64_t>(field.number - previous));
    previous = field.number;
    w = PutFlat(w, n);
    CopyBytes(w, s.data(), n);
    w += n;
  }
  *w++ = 0;
  return w;
}

[[gnu::always_inline]] inline std::size_t TextsBound(const WritePlan& plan, const char* base) {
  std::size_t bound = plan.flat_bound;
  for (const WritePlan::Field& field : plan.fields)
    bound += reinterpret_cast<const std::string*>(base + field.offset)->size();
  return bound;
}

class Writer {
 public:
  explicit Writer(MessageBuffer& out) : out_(out) {}

  base::Error Value(const WritePlan& plan, const void* p) {
    const LocalType& t = *plan.type;
    switch (plan.kind) {
      case Kind::kBool:
        out_.AppendByte(*static_cast<const bool*>(p) ? 1 : 0);
        break;
      case Kind::kInt:
        out_.AppendInt(LoadInt(t.width, p));
        break;
      case Kind::kUint:
        out_.AppendUint(LoadUint(t.width, p));
        break;
      case Kind::kFloat:
        out_.AppendUint(FloatBits(LoadFloat(t.width, p)));
        break;
      case Kind::kComplex: {
        const auto c = LoadComplex(t.width, p);
        out_.AppendUint(FloatBits(c.real()));
        out_.AppendUint(FloatBits(c.imag()));
        break;
      }
      case Kind::kBytes: {
        const auto& b = *static_cast<const std::vector<std::uint8_t>*>(p);
        out_.AppendCounted(b.data(), b.size());
        break;
      }
      case Kind::kString: {
        const auto& s = *static_cast<const std::string*>(p);
        out_.AppendCounted(s.data(), s.size());
        break;
      }
      case Kind::kRecord:
        return Record(plan, p);
      case Kind::kList: {
        const std::size_t n = t.list_ops->size(p);
        out_.AppendUint(n);
        return Elements(*plan.element, t.list_ops->cdata(p), n);
      }
      case Kind::kArray:
        out_.AppendUint(t.length);
        return Elements(*plan.element, p, t.length);
      case Kind::kMap:
        return Map(plan, p);
      case Kind::kReference: {
        // Records leave out absent references and lists refuse them before getting here; only a
        // map entry can still hold one.
        const void* referred = t.reference_ops->get(p);
        if (referred == nullptr) return PrefixedError("cannot encode nil value in a map");
        return Value(*plan.element, referred);
      }
    }
    return {};
  }

  base::Error Record(const WritePlan& plan, const void* p) {
    const char* base = static_cast<const char*>(p);
    if (plan.flat) {
      out_.Commit(WriteFlat(plan, base, out_.Claim(FlatBound(plan, base))));
      return {};
    }
    std::int64_t previous = -1;
    for (const WritePlan::Field& field : plan.fields) {
      const void* fp = base + field.offset;
      if (IsZero(*field.plan, fp)) continue;
      out_.AppendUint(static_cast<std::uint64_t>(field.number - previous));
      previous = field.number;
      if (auto err = Value(*field.plan, fp); !err.ok()) return err;
    }
    out_.AppendByte(0);
    return {};
  }

  base::Error Elements(const WritePlan& element, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    const std::size_t stride = element.type->size;
    switch (element.kind) {
      case Kind::kRecord:
        if (element.all_text) {
          // Like a hand-written encoder: the room for every element first, then the bytes.
          std::size_t bound = 0;
          for (std::size_t i = 0; i < n; ++i, p += stride)
            bound += TextsBound(element, p);
          std::uint8_t* w = out_.Claim(bound);
          p = static_cast<const char*>(data);
          for (std::size_t i = 0; i < n; ++i, p += stride)
            w = WriteTexts(element, p, w);
          out_.Commit(w);
          return {};
        }
        if (element.flat) {
          std::size_t bound = 0;
          for (std::size_t i = 0; i < n; ++i, p += stride)
            bound += FlatBound(element, p);
          std::uint8_t* w = out_.Claim(bound);
          p = static_cast<const char*>(data);
          for (std::size_t i = 0; i < n; ++i, p += stride)
            w = WriteFlat(element, p, w);
          out_.Commit(w);
          return {};
        }
        for (std::size_t i = 0; i < n; ++i, p += stride) {
          if (auto err = Record(element, p); !err.ok()) return err;
        }
        return {};
      case Kind::kString:
        for (std::size_t i = 0; i < n; ++i, p += stride) {
          const auto& s = *reinterpret_cast<const std::string*>(p);
          out_.AppendCounted(s.data(), s.size());
        }
        return {};
      case Kind::kReference:
        for (std::size_t i = 0; i < n; ++i, p += stride) {
          const void* referred = element.type->reference_ops->get(p);
          if (referred == nullptr) return PrefixedError("encodeArray: nil element");
          if (auto err = Value(*element.element, referred); !err.ok()) return err;
        }
        return {};
      default:
        for (std::size_t i = 0; i < n; ++i, p += stride) {
          if (auto err = Value(element, p); !err.ok()) return err;
        }
        return {};
    }
  }

  base::Error Map(const WritePlan& plan, const void* p) {
    const LocalType& t = *plan.type;
    out_.AppendUint(t.map_ops->size(p));
    struct Context {
      Writer* writer;
      const WritePlan* plan;
      base::Error error;
    } context{this, &plan, {}};
    t.map_ops->for_each(p, &context, [](void* c, const void* key, const void* element) {
      auto& ctx = *static_cast<Context*>(c);
      ctx.error = ctx.writer->Value(*ctx.plan->key, key);
      if (ctx.error.ok()) ctx.error = ctx.writer->Value(*ctx.plan->element, element);
      return ctx.error.ok();
    });
    return context.error;
  }

 private:
  MessageBuffer& out_;
};

}  // namespace

const WritePlan& WritePlans::For(const LocalType& type) {
  if (const auto it = plans_.find(&type); it != plans_.end()) return *it->second;
  // Entered before its parts, so that a type that contains itself finds its own plan.
  WritePlan& plan = *(plans_[&type] = std::make_unique<WritePlan>());
  plan.type = &type;
  plan.kind = type.kind;
  switch (type.kind) {
    case Kind::kRecord: {
      std::int64_t number = 0;
      for (const FieldLayout& field : type.layout().fields) {
        if (!field.exported) continue;
        plan.fields.push_back({field.offset, number++, nullptr, field.type->kind, 0});
      }
      std::size_t i = 0;
      for (const FieldLayout& field : type.layout().fields) {
        if (!field.exported) continue;
        WritePlan::Field& f = plan.fields[i++];
        f.plan = &For(*field.type);
        f.width = field.type->width;
      }
      plan.flat = true;
      plan.all_text = true;
      plan.flat_bound = 1;  // the end marker
      for (const WritePlan::Field& field : plan.fields) {
        plan.flat = plan.flat && IsFlatField(field.kind);
        plan.all_text = plan.all_text && field.kind == Kind::kString;
        plan.flat_bound += kMaxFlatFieldBytes;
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

base::Error WriteValueBody(MessageBuffer& out, const WritePlan& plan, const void* value) {
  Writer writer(out);
  if (plan.kind == Kind::kRecord) return writer.Record(plan, value);
  out.AppendByte(0);  // the delta of the single field
  return writer.Value(plan, value);
}

base::Error WriteValueBody(MessageBuffer& out, const LocalType& type, const void* value) {
  WritePlans plans;
  return WriteValueBody(out, plans.For(type), value);
}

base::Error WriteRecordBody(MessageBuffer& out, const LocalType& record, const void* value) {
  WritePlans plans;
  return Writer(out).Record(plans.For(record), value);
}

}  // namespace wire
