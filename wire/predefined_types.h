// The types every stream knows without a definition: the scalar kinds, the dynamic (interface)
// kind, and the records that describe types. This table is the one list of them; the type
// registry, the decoder and talkery-dump all read it.
//
// The records' field names never travel (only their numbers do), so the names below are this
// program's own, the same as in wire/type_definition.h.
#ifndef TALKERY_WIRE_PREDEFINED_TYPES_H_
#define TALKERY_WIRE_PREDEFINED_TYPES_H_

#include <cstdint>
#include <span>
#include <string_view>

namespace wire {

using TypeId = std::int32_t;

inline constexpr TypeId kBoolId = 1;
inline constexpr TypeId kIntId = 2;
inline constexpr TypeId kUintId = 3;
inline constexpr TypeId kFloatId = 4;
inline constexpr TypeId kBytesId = 5;
inline constexpr TypeId kStringId = 6;
inline constexpr TypeId kComplexId = 7;
inline constexpr TypeId kInterfaceId = 8;
inline constexpr TypeId kTypeDefinitionId = 16;
inline constexpr TypeId kArrayDescriptionId = 17;
inline constexpr TypeId kTypeHeaderId = 18;
inline constexpr TypeId kListDescriptionId = 19;
inline constexpr TypeId kRecordDescriptionId = 20;
inline constexpr TypeId kFieldDescriptionId = 21;
inline constexpr TypeId kFieldDescriptionListId = 22;
inline constexpr TypeId kMapDescriptionId = 23;
inline constexpr TypeId kSelfEncodedDescriptionId = 24;
// The program's own types are numbered from here; a number below it is never defined on a stream.
inline constexpr TypeId kFirstUserId = 64;

struct PredefinedField {
  std::string_view name;
  TypeId id;
};

struct PredefinedType {
  enum class Form : std::uint8_t {
    kBool,
    kInt,
    kUint,
    kFloat,
    kBytes,
    kString,
    kComplex,
    kInterface,
    kRecord,  // `fields`
    kList,    // of `element`
  };
  TypeId id;
  Form form;
  std::string_view name;
  std::span<const PredefinedField> fields = {};
  TypeId element = 0;
};

namespace predefined_detail {
inline constexpr PredefinedField kTypeDefinition[] = {
    {"Array", kArrayDescriptionId},
    {"List", kListDescriptionId},
    {"Record", kRecordDescriptionId},
    {"Map", kMapDescriptionId},
    {"SelfEncoded", kSelfEncodedDescriptionId},
    {"SelfEncodedBytes", kSelfEncodedDescriptionId},
    {"SelfEncodedText", kSelfEncodedDescriptionId}};
inline constexpr PredefinedField kArrayDescription[] = {
    {"Header", kTypeHeaderId}, {"Elem", kIntId}, {"Len", kIntId}};
inline constexpr PredefinedField kTypeHeader[] = {{"Name", kStringId}, {"Id", kIntId}};
inline constexpr PredefinedField kListDescription[] = {{"Header", kTypeHeaderId}, {"Elem", kIntId}};
inline constexpr PredefinedField kRecordDescription[] = {{"Header", kTypeHeaderId},
                                                         {"Fields", kFieldDescriptionListId}};
inline constexpr PredefinedField kFieldDescription[] = {{"Name", kStringId}, {"Id", kIntId}};
inline constexpr PredefinedField kMapDescription[] = {
    {"Header", kTypeHeaderId}, {"Key", kIntId}, {"Elem", kIntId}};
inline constexpr PredefinedField kSelfEncodedDescription[] = {{"Header", kTypeHeaderId}};

using F = PredefinedType::Form;
inline constexpr PredefinedType kTypes[] = {
    {kBoolId, F::kBool, "bool"},
    {kIntId, F::kInt, "int"},
    {kUintId, F::kUint, "uint"},
    {kFloatId, F::kFloat, "float"},
    {kBytesId, F::kBytes, "bytes"},
    {kStringId, F::kString, "string"},
    {kComplexId, F::kComplex, "complex"},
    {kInterfaceId, F::kInterface, "interface"},
    {kTypeDefinitionId, F::kRecord, "TypeDefinition", kTypeDefinition},
    {kArrayDescriptionId, F::kRecord, "ArrayDescription", kArrayDescription},
    {kTypeHeaderId, F::kRecord, "TypeHeader", kTypeHeader},
    {kListDescriptionId, F::kRecord, "ListDescription", kListDescription},
    {kRecordDescriptionId, F::kRecord, "RecordDescription", kRecordDescription},
    {kFieldDescriptionId, F::kRecord, "FieldDescription", kFieldDescription},
    {kFieldDescriptionListId, F::kList, "[]FieldDescription", {}, kFieldDescriptionId},
    {kMapDescriptionId, F::kRecord, "MapDescription", kMapDescription},
    {kSelfEncodedDescriptionId, F::kRecord, "SelfEncodedDescription", kSelfEncodedDescription},
};
}  // namespace predefined_detail

// Every predefined type, in the order of their numbers.
inline constexpr std::span<const PredefinedType> kPredefinedTypes = predefined_detail::kTypes;

// The predefined type of number `id`, or nullptr.
constexpr const PredefinedType* FindPredefined(TypeId id) {
  for (const PredefinedType& type : kPredefinedTypes) {
    if (type.id == id) return &type;
  }
  return nullptr;
}

}  // namespace wire

#endif  // TALKERY_WIRE_PREDEFINED_TYPES_H_
