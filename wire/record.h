// WIRE_RECORD: the one declaration that makes a struct a record of the wire encoding.
//
//   namespace shared {
//   struct Message {
//     std::string Sender;
//     std::string Content;
//   };
//   WIRE_RECORD(shared, Message, Sender, Content);
//   }  // namespace shared
//
// The first argument is the package qualifier used in type texts ("shared.Message"), the second
// the struct, then its fields in declaration order. The declaration must sit in the struct's own
// namespace. Fields travel under their own names; a field takes part in the encoding only if its
// name begins with an upper-case letter. A struct without fields is declared as
// WIRE_RECORD(shared, GetHistoryArgs).
#ifndef TALKERY_WIRE_RECORD_H_
#define TALKERY_WIRE_RECORD_H_

#include <cstddef>
#include <string_view>

#include "wire/local_type.h"

namespace wire::internal {

template <typename Record, typename Field>
FieldLayout MakeFieldLayout(std::string_view name, const Record& probe, const Field& field) {
  const auto offset = static_cast<std::size_t>(reinterpret_cast<const char*>(&field) -
                                               reinterpret_cast<const char*>(&probe));
  const bool exported = !name.empty() && name.front() >= 'A' && name.front() <= 'Z';
  return FieldLayout{name, offset, &LocalTypeOf<Field>(), exported};
}

}  // namespace wire::internal

#define WIRE_RECORD_PARENS ()
#define WIRE_RECORD_EXPAND(...) \
  WIRE_RECORD_EXPAND3(WIRE_RECORD_EXPAND3(WIRE_RECORD_EXPAND3(WIRE_RECORD_EXPAND3(__VA_ARGS__))))
#define WIRE_RECORD_EXPAND3(...) \
  WIRE_RECORD_EXPAND2(WIRE_RECORD_EXPAND2(WIRE_RECORD_EXPAND2(WIRE_RECORD_EXPAND2(__VA_ARGS__))))
#define WIRE_RECORD_EXPAND2(...) \
  WIRE_RECORD_EXPAND1(WIRE_RECORD_EXPAND1(WIRE_RECORD_EXPAND1(WIRE_RECORD_EXPAND1(__VA_ARGS__))))
#define WIRE_RECORD_EXPAND1(...) __VA_ARGS__
#define WIRE_RECORD_FOR_EACH_FIELD(...) \
  __VA_OPT__(WIRE_RECORD_EXPAND(WIRE_RECORD_FIELD_STEP(__VA_ARGS__)))
#define WIRE_RECORD_FIELD_STEP(field, ...)                       \
  ::wire::internal::MakeFieldLayout(#field, probe, probe.field), \
      __VA_OPT__(WIRE_RECORD_FIELD_AGAIN WIRE_RECORD_PARENS(__VA_ARGS__))
#define WIRE_RECORD_FIELD_AGAIN() WIRE_RECORD_FIELD_STEP

// The layout is made on first use and never destroyed, so that a thread still decoding while the
// process exits (a detached reader thread) never sees it go.
#define WIRE_RECORD(package, Type, ...)                                                            \
  [[maybe_unused]] inline const ::wire::RecordLayout& WireRecordLayout(const Type*) {              \
    static const ::wire::RecordLayout* const layout = [] {                                         \
      [[maybe_unused]] const Type probe{};                                                         \
      return new ::wire::RecordLayout{#package, #Type, {WIRE_RECORD_FOR_EACH_FIELD(__VA_ARGS__)}}; \
    }();                                                                                           \
    return *layout;                                                                                \
  }                                                                                                \
  static_assert(true, "a WIRE_RECORD declaration ends with a semicolon")

#endif  // TALKERY_WIRE_RECORD_H_
