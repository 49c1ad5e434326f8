#include "wire/value_writer.h"

#include <bit>
#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "wire/wire_error.h"

namespace wire {
namespace {

// Floating point travels as its 64-bit pattern with the bytes reversed, so that sign and exponent
// come first and trailing zero bytes of the fraction drop away in the unsigned form.
std::uint64_t FloatBits(double d) {
  return std::byteswap(std::bit_cast<std::uint64_t>(d));
}

double LoadFloat(const LocalType& t, const void* p) {
  return t.width == 4 ? static_cast<double>(*static_cast<const float*>(p))
                      : *static_cast<const double*>(p);
}

std::complex<double> LoadComplex(const LocalType& t, const void* p) {
  if (t.width == 8) {
    const auto c = *static_cast<const std::complex<float>*>(p);
    return {c.real(), c.imag()};
  }
  return *static_cast<const std::complex<double>*>(p);
}

std::int64_t LoadInt(const LocalType& t, const void* p) {
  switch (t.width) {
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

std::uint64_t LoadUint(const LocalType& t, const void* p) {
  switch (t.width) {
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
bool IsZero(const LocalType& t, const void* p) {
  switch (t.kind) {
    case Kind::kBool:
      return !*static_cast<const bool*>(p);
    case Kind::kInt:
      return LoadInt(t, p) == 0;
    case Kind::kUint:
      return LoadUint(t, p) == 0;
    case Kind::kFloat:
      return LoadFloat(t, p) == 0;  // +0 and -0; NaN is not zero
    case Kind::kComplex: {
      const auto c = LoadComplex(t, p);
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
      return referred == nullptr || IsZero(*t.element, referred);
    }
  }
  return false;
}

class Writer {
 public:
  explicit Writer(MessageBuffer& out) : out_(out) {}

  base::Error Value(const LocalType& t, const void* p) {
    switch (t.kind) {
      case Kind::kBool:
        out_.AppendByte(*static_cast<const bool*>(p) ? 1 : 0);
        break;
      case Kind::kInt:
        out_.AppendInt(LoadInt(t, p));
        break;
      case Kind::kUint:
        out_.AppendUint(LoadUint(t, p));
        break;
      case Kind::kFloat:
        out_.AppendUint(FloatBits(LoadFloat(t, p)));
        break;
      case Kind::kComplex: {
        const auto c = LoadComplex(t, p);
        out_.AppendUint(FloatBits(c.real()));
        out_.AppendUint(FloatBits(c.imag()));
        break;
      }
      case Kind::kBytes: {
        const auto& b = *static_cast<const std::vector<std::uint8_t>*>(p);
        out_.AppendUint(b.size());
        out_.Append(b.data(), b.size());
        break;
      }
      case Kind::kString: {
        const auto& s = *static_cast<const std::string*>(p);
        out_.AppendUint(s.size());
        out_.Append(s.data(), s.size());
        break;
      }
      case Kind::kRecord:
        return Record(t, p);
      case Kind::kList: {
        const std::size_t n = t.list_ops->size(p);
        out_.AppendUint(n);
        return Elements(*t.element, t.list_ops->cdata(p), n);
      }
      case Kind::kArray:
        out_.AppendUint(t.length);
        return Elements(*t.element, p, t.length);
      case Kind::kMap:
        return Map(t, p);
      case Kind::kReference: {
        // Records leave out absent references and lists refuse them before getting here; only a
        // map entry can still hold one.
        const void* referred = t.reference_ops->get(p);
        if (referred == nullptr) return PrefixedError("cannot encode nil value in a map");
        return Value(*t.element, referred);
      }
    }
    return {};
  }

  base::Error Record(const LocalType& t, const void* p) {
    const RecordLayout& layout = t.layout();
    const char* base = static_cast<const char*>(p);
    std::int64_t previous = -1;
    std::int64_t number = 0;
    for (const FieldLayout& field : layout.fields) {
      if (!field.exported) continue;
      const void* fp = base + field.offset;
      if (!IsZero(*field.type, fp)) {
        out_.AppendUint(static_cast<std::uint64_t>(number - previous));
        previous = number;
        if (auto err = Value(*field.type, fp); !err.ok()) return err;
      }
      ++number;
    }
    out_.AppendByte(0);
    return {};
  }

  base::Error Elements(const LocalType& element, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    for (std::size_t i = 0; i < n; ++i, p += element.size) {
      if (element.kind == Kind::kReference) {
        const void* referred = element.reference_ops->get(p);
        if (referred == nullptr) return PrefixedError("encodeArray: nil element");
        if (auto err = Value(*element.element, referred); !err.ok()) return err;
        continue;
      }
      if (auto err = Value(element, p); !err.ok()) return err;
    }
    return {};
  }

  base::Error Map(const LocalType& t, const void* p) {
    out_.AppendUint(t.map_ops->size(p));
    struct Context {
      Writer* writer;
      const LocalType* type;
      base::Error error;
    } context{this, &t, {}};
    t.map_ops->for_each(p, &context, [](void* c, const void* key, const void* element) {
      auto& ctx = *static_cast<Context*>(c);
      ctx.error = ctx.writer->Value(*ctx.type->key, key);
      if (ctx.error.ok()) ctx.error = ctx.writer->Value(*ctx.type->element, element);
      return ctx.error.ok();
    });
    return context.error;
  }

 private:
  MessageBuffer& out_;
};

}  // namespace

base::Error WriteValueBody(MessageBuffer& out, const LocalType& type, const void* value) {
  Writer writer(out);
  if (type.kind == Kind::kRecord) return writer.Record(type, value);
  out.AppendByte(0);  // the delta of the single field
  return writer.Value(type, value);
}

base::Error WriteRecordBody(MessageBuffer& out, const LocalType& record, const void* value) {
  return Writer(out).Record(record, value);
}

}  // namespace wire
