// LocalType: what the wire encoding knows about a C++ type of this program.
//
// Every type that can be encoded or decoded has exactly one LocalType, a constant built at compile
// time by LocalTypeOf<T>(). It names the type's kind, its size in memory, its element and key
// types, and a small table of type-erased operations (size, resize, iterate ...) generated from
// templates. Records (plain structs) are made known with one WIRE_RECORD declaration beside the
// struct; see wire/record.h. The type registry, the encoder, the decoder and the matchers all work
// from these descriptions and never from the C++ types themselves.
//
// Supported local kinds and their C++ forms:
//   boolean          bool
//   signed integer   int8_t, int16_t, int32_t, int64_t (and the other signed integral types)
//   unsigned integer uint8_t, uint16_t, uint32_t, uint64_t (and the other unsigned integral types)
//   floating point   float, double
//   complex          std::complex<float>, std::complex<double>
//   text             std::string
//   byte string      std::vector<uint8_t>
//   record           a struct declared with WIRE_RECORD
//   list             std::vector<T> (not std::vector<bool>, whose elements have no address)
//   fixed array      std::array<T, N>
//   map              std::map<K, V>, std::unordered_map<K, V>
//   reference        std::unique_ptr<T>, std::optional<T>: written as the value referred to; an
//                    absent reference is left out of a record like a zero value
#ifndef TALKERY_WIRE_LOCAL_TYPE_H_
#define TALKERY_WIRE_LOCAL_TYPE_H_

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wire {

enum class Kind : std::uint8_t {
  kBool,
  kInt,
  kUint,
  kFloat,
  kComplex,
  kBytes,
  kString,
  kRecord,
  kList,
  kArray,
  kMap,
  kReference,
};

// Numbers held in place: a bool, an integer, a float or a complex.
constexpr bool IsScalarKind(Kind kind) {
  return kind <= Kind::kComplex;
}

// Kinds a flat record is made of: scalars, and texts and byte strings (a count and its bytes).
constexpr bool IsFlatKind(Kind kind) {
  return IsScalarKind(kind) || kind == Kind::kString || kind == Kind::kBytes;
}

struct LocalType;

// One field of a record, in declaration order.
struct FieldLayout {
  std::string_view name;
  std::size_t offset;  // byte offset of the field inside the record
  const LocalType* type;
  bool exported;  // the name begins with an upper-case letter: the field takes part on the wire
};

// The layout of a record: its package qualifier ("shared"), its name ("Message") and its fields.
struct RecordLayout {
  std::string_view qualifier;
  std::string_view name;
  std::vector<FieldLayout> fields;
};

// The elements of a list as they lie: `size` of them from `data` on.
struct ConstElements {
  const void* data;
  std::size_t size;
};

// Operations on a std::vector<T>; elements are contiguous with a stride of the element's size.
struct ListOps {
  std::size_t (*size)(const void* list);
  std::size_t (*capacity)(const void* list);
  void (*resize)(void* list, std::size_t n);
  void (*clear_and_reserve)(void* list, std::size_t n);
  void* (*append)(void* list);  // appends one zero element and returns it
  void* (*data)(void* list);
  ConstElements (*elements)(const void* list);  // size and data in one call, for writers
};

// Operations on a std::map or std::unordered_map.
struct MapOps {
  using EntryVisitor = bool (*)(void* context, const void* key, const void* element);
  std::size_t (*size)(const void* map);
  // Calls `visit` for every entry until it returns false; returns false if it did.
  bool (*for_each)(const void* map, void* context, EntryVisitor visit);
  // An entry being read, outside any map: make_entry makes a zero key and element; entry_key and
  // entry_element give their addresses; store_entry moves the entry into the map (replacing an
  // entry with the same key) and frees it; drop_entry frees it unstored.
  void* (*make_entry)();
  void* (*entry_key)(void* entry);
  void* (*entry_element)(void* entry);
  void (*store_entry)(void* map, void* entry);
  void (*drop_entry)(void* entry);
};

// Operations on a std::unique_ptr or std::optional.
struct ReferenceOps {
  const void* (*get)(const void* ref);  // the value referred to, or nullptr when absent
  void* (*ensure)(void* ref);           // the value referred to, made zero first when absent
};

struct LocalType {
  Kind kind;
  std::uint8_t width;  // bytes of a scalar: integers 1 to 8, floats 4 or 8, complex 8 or 16
  std::size_t size;    // sizeof the C++ type
  const LocalType* element = nullptr;  // list, array, reference: the element; map: the element
  const LocalType* key = nullptr;      // map: the key
  std::size_t length = 0;              // array: the declared length
  const RecordLayout& (*layout)() = nullptr;  // record
  const ListOps* list_ops = nullptr;
  const MapOps* map_ops = nullptr;
  const ReferenceOps* reference_ops = nullptr;

  bool IsRecord() const { return kind == Kind::kRecord; }
};

// The type as the program's source names it: "string", "uint64", "[]shared.Message",
// "shared.Message", "map[string]int32", "[4]uint8", "*shared.Message".
std::string TypeText(const LocalType& type);

// The record's or other named type's own name without qualifier ("Message"); empty when the type
// has no name of its own (lists, maps, arrays, scalars).
std::string_view OwnName(const LocalType& type);

// The type after following references (std::unique_ptr, std::optional).
const LocalType& Underlying(const LocalType& type);

namespace internal {

template <typename T>
struct IsVector : std::false_type {};
template <typename E, typename A>
struct IsVector<std::vector<E, A>> : std::true_type {};

template <typename T>
struct IsStdArray : std::false_type {};
template <typename E, std::size_t N>
struct IsStdArray<std::array<E, N>> : std::true_type {};

template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename K, typename V, typename H, typename E, typename A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <typename T>
struct IsReference : std::false_type {};
template <typename E>
struct IsReference<std::unique_ptr<E>> : std::true_type {
  using Element = E;
  static const void* Get(const void* r) { return static_cast<const std::unique_ptr<E>*>(r)->get(); }
  static void* Ensure(void* r) {
    auto& p = *static_cast<std::unique_ptr<E>*>(r);
    if (!p) p = std::make_unique<E>();
    return p.get();
  }
};
template <typename E>
struct IsReference<std::optional<E>> : std::true_type {
  using Element = E;
  static const void* Get(const void* r) {
    auto& o = *static_cast<const std::optional<E>*>(r);
    return o ? &*o : nullptr;
  }
  static void* Ensure(void* r) {
    auto& o = *static_cast<std::optional<E>*>(r);
    if (!o) o.emplace();
    return &*o;
  }
};

template <typename T>
struct IsComplex : std::false_type {};
template <typename F>
struct IsComplex<std::complex<F>> : std::true_type {};

// A record is a type for which WIRE_RECORD declared a layout, found by argument-dependent lookup.
template <typename T>
concept DeclaredRecord = requires(const T* p) {
  { WireRecordLayout(p) } -> std::same_as<const RecordLayout&>;
};

template <typename T>
const RecordLayout& LayoutOf() {
  return WireRecordLayout(static_cast<const T*>(nullptr));
}

template <typename V>
inline constexpr ListOps kListOps = {
    [](const void* l) { return static_cast<const V*>(l)->size(); },
    [](const void* l) { return static_cast<const V*>(l)->capacity(); },
    [](void* l, std::size_t n) { static_cast<V*>(l)->resize(n); },
    [](void* l, std::size_t n) {
      auto& v = *static_cast<V*>(l);
      V().swap(v);
      v.reserve(n);
    },
    [](void* l) -> void* { return &static_cast<V*>(l)->emplace_back(); },
    [](void* l) -> void* { return static_cast<V*>(l)->data(); },
    [](const void* l) {
      const auto& v = *static_cast<const V*>(l);
      return ConstElements{v.data(), v.size()};
    },
};

template <typename M>
using MapEntry = std::pair<typename M::key_type, typename M::mapped_type>;

template <typename M>
inline constexpr MapOps kMapOps = {
    [](const void* m) { return static_cast<const M*>(m)->size(); },
    [](const void* m, void* context, MapOps::EntryVisitor visit) {
      for (const auto& [k, v] : *static_cast<const M*>(m)) {
        if (!visit(context, &k, &v)) return false;
      }
      return true;
    },
    []() -> void* { return new MapEntry<M>(); },
    [](void* e) -> void* { return &static_cast<MapEntry<M>*>(e)->first; },
    [](void* e) -> void* { return &static_cast<MapEntry<M>*>(e)->second; },
    [](void* m, void* e) {
      std::unique_ptr<MapEntry<M>> entry(static_cast<MapEntry<M>*>(e));
      static_cast<M*>(m)->insert_or_assign(std::move(entry->first), std::move(entry->second));
    },
    [](void* e) { delete static_cast<MapEntry<M>*>(e); },
};

template <typename R>
inline constexpr ReferenceOps kReferenceOps = {&IsReference<R>::Get, &IsReference<R>::Ensure};

template <typename T>
constexpr LocalType MakeLocalType();

}  // namespace internal

// The one LocalType of T.
template <typename T>
inline constexpr LocalType kLocalType = internal::MakeLocalType<T>();

template <typename T>
constexpr const LocalType& LocalTypeOf() {
  return kLocalType<std::remove_cv_t<T>>;
}

namespace internal {

template <typename T>
constexpr LocalType MakeLocalType() {
  static_assert(!std::is_same_v<T, std::vector<bool>>,
                "std::vector<bool> has no addressable elements; use std::vector<std::uint8_t> or "
                "a list of a record");
  if constexpr (std::is_same_v<T, bool>) {
    return {.kind = Kind::kBool, .width = 1, .size = sizeof(T)};
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return {.kind = Kind::kInt, .width = sizeof(T), .size = sizeof(T)};
  } else if constexpr (std::is_integral_v<T>) {
    return {.kind = Kind::kUint, .width = sizeof(T), .size = sizeof(T)};
  } else if constexpr (std::is_floating_point_v<T>) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "only float and double are supported");
    return {.kind = Kind::kFloat, .width = sizeof(T), .size = sizeof(T)};
  } else if constexpr (IsComplex<T>::value) {
    static_assert(sizeof(T) == 8 || sizeof(T) == 16, "only complex float and double");
    return {.kind = Kind::kComplex, .width = sizeof(T), .size = sizeof(T)};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return {.kind = Kind::kString, .width = 0, .size = sizeof(T)};
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return {.kind = Kind::kBytes, .width = 0, .size = sizeof(T)};
  } else if constexpr (IsVector<T>::value) {
    return {.kind = Kind::kList,
            .width = 0,
            .size = sizeof(T),
            .element = &kLocalType<typename T::value_type>,
            .list_ops = &kListOps<T>};
  } else if constexpr (IsStdArray<T>::value) {
    return {.kind = Kind::kArray,
            .width = 0,
            .size = sizeof(T),
            .element = &kLocalType<typename T::value_type>,
            .length = std::tuple_size_v<T>};
  } else if constexpr (IsMap<T>::value) {
    return {.kind = Kind::kMap,
            .width = 0,
            .size = sizeof(T),
            .element = &kLocalType<typename T::mapped_type>,
            .key = &kLocalType<typename T::key_type>,
            .map_ops = &kMapOps<T>};
  } else if constexpr (IsReference<T>::value) {
    return {.kind = Kind::kReference,
            .width = 0,
            .size = sizeof(T),
            .element = &kLocalType<typename IsReference<T>::Element>,
            .reference_ops = &kReferenceOps<T>};
  } else if constexpr (DeclaredRecord<T>) {
    return {.kind = Kind::kRecord, .width = 0, .size = sizeof(T), .layout = &LayoutOf<T>};
  } else {
    static_assert(
        DeclaredRecord<T>,
        "this type has no wire form: declare it with WIRE_RECORD or use a supported kind");
    return {};
  }
}

}  // namespace internal
}  // namespace wire

#endif  // TALKERY_WIRE_LOCAL_TYPE_H_
