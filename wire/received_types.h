// ReceivedTypes: the table of type definitions received on one stream.
//
// Each definition is kept compactly (its one kind, the numbers it refers to, its names in one
// allocation) for the life of the stream, and only within the limits a peer may not pass: numbers
// of the program's own range defined once each, at most max_definitions of them,
// max_definition_bytes of definitions in all, and max_record_fields fields in one record. Every
// refusal is an error that names what was refused; a definition refused is not kept.
//
// Internal to wire/: the decoder keeps one per stream.
#ifndef TALKERY_WIRE_RECEIVED_TYPES_H_
#define TALKERY_WIRE_RECEIVED_TYPES_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "wire/decoder_limits.h"
#include "wire/predefined_types.h"
#include "wire/type_definition.h"

namespace wire {

// A received definition, kept compactly: its one kind, the numbers it refers to, and its names.
struct ReceivedField {
  std::uint32_t name_offset = 0;  // in the type's names
  std::uint32_t name_size = 0;
  TypeId id = 0;
};
struct ReceivedType {
  // kUndescribed: a definition that describes no type (talkery-dump keeps one to print it; the
  // table refuses it); no value can be read by it.
  enum class Kind : std::uint8_t { kArray, kList, kRecord, kMap, kSelfEncoded, kUndescribed };
  Kind kind = Kind::kRecord;
  TypeId element = 0;  // array, list, map
  TypeId key = 0;      // map
  std::uint32_t field_count = 0;
  std::uint32_t name_size = 0;
  std::int64_t length = 0;        // array
  std::unique_ptr<char[]> names;  // the header's name, then each field's name
  std::unique_ptr<ReceivedField[]> fields;

  std::string_view name() const { return {names.get(), name_size}; }
  std::string_view FieldName(const ReceivedField& f) const {
    return {names.get() + f.name_offset, f.name_size};
  }
};

// The compact form of a received record definition.
ReceivedType CompactRecord(const RecordDescription& record);
// The compact form of the type a definition describes: of several, the first of array, map, list,
// record and the self-encoded forms; of none, kUndescribed.
ReceivedType CompactDefinition(const TypeDefinition& definition);
// How many descriptions `definition` holds (a sound one holds exactly one).
int KindsSet(const TypeDefinition& definition);
// The predefined records and lists (the records that describe types), as received definitions;
// nullptr for any other number.
const ReceivedType* PredefinedReceived(TypeId id);

class ReceivedTypes {
 public:
  explicit ReceivedTypes(const DecoderLimits& limits) : limits_(limits) {}

  // The definition of `id`, or nullptr when none was received.
  const ReceivedType* Find(TypeId id) const {
    const auto it = index_.find(id);
    return it == index_.end() ? nullptr : &types_[it->second];
  }
  std::size_t size() const { return types_.size(); }

  // Whether a definition of `id` may come: a number of the program's own range, not defined yet,
  // and room for one more definition.
  base::Error CheckNew(TypeId id) const;
  // Counts `bytes` more of definitions received; an error once they pass max_definition_bytes.
  base::Error CountBytes(std::uint64_t bytes);
  // Keeps `definition` as the definition of `id` (for which CheckNew found room): it must set
  // exactly one kind, and a record must have at most max_record_fields fields.
  base::Error Add(TypeId id, const TypeDefinition& definition);

 private:
  const DecoderLimits limits_;
  // In the order received, and where each number's is.
  std::deque<ReceivedType> types_;
  std::unordered_map<TypeId, std::uint32_t> index_;
  std::uint64_t bytes_ = 0;
};

}  // namespace wire

#endif  // TALKERY_WIRE_RECEIVED_TYPES_H_
