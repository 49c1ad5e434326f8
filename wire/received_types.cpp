/*
 * Turns each type definition read from a stream into a compact ReceivedType and keeps it in a
 * table under its number. ReceivedTypes leaves the checks to separate calls: CheckNew must accept
 * a number before Add stores its definition, and CountBytes keeps the running total of bytes. The
 * records that describe types pass through the same compaction, so PredefinedReceived hands out
 * the same form as Find.
 */
#include "wire/received_types.h"

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "wire/errors.h"

namespace wire {

// Sums the name sizes first, then copies the names into one buffer. For Message with fields Sender
// and Content that is 7 + 6 + 7 = 20 bytes, with field offsets 7 and 13.
ReceivedType CompactRecord(const RecordDescription& record) {
  ReceivedType type;
  type.kind = ReceivedType::Kind::kRecord;
  std::size_t names = record.Header.Name.size();
  for (const FieldDescription& field : record.Fields)
    names += field.Name.size();
  if (names > 0) type.names = std::make_unique_for_overwrite<char[]>(names);
  std::size_t at = 0;
  auto keep = [&](const std::string& name) {
    // When all names are empty no buffer is allocated, so memcpy must not be reached.
    if (name.empty()) return;
    std::memcpy(type.names.get() + at, name.data(), name.size());
    at += name.size();
  };
  keep(record.Header.Name);
  type.name_size = static_cast<std::uint32_t>(record.Header.Name.size());
  type.field_count = static_cast<std::uint32_t>(record.Fields.size());
  if (type.field_count > 0) type.fields = std::make_unique<ReceivedField[]>(type.field_count);
  for (std::uint32_t i = 0; i < type.field_count; ++i) {
    const FieldDescription& field = record.Fields[i];
    // The offset is taken before keep moves `at` past this name.
    type.fields[i] = {static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(field.Name.size()),
                      field.Id};
    keep(field.Name);
  }
  return type;
}

namespace {

ReceivedType CompactNamed(ReceivedType::Kind kind, const std::string& name) {
  ReceivedType type;
  type.kind = kind;
  if (!name.empty()) {
    type.names = std::make_unique_for_overwrite<char[]>(name.size());
    std::memcpy(type.names.get(), name.data(), name.size());
    type.name_size = static_cast<std::uint32_t>(name.size());
  }
  return type;
}

}  // namespace

int KindsSet(const TypeDefinition& d) {
  return int{d.Array.has_value()} + int{d.List.has_value()} + int{d.Record.has_value()} +
         int{d.Map.has_value()} + int{d.SelfEncoded.has_value()} +
         int{d.SelfEncodedBytes.has_value()} + int{d.SelfEncodedText.has_value()};
}

ReceivedType CompactDefinition(const TypeDefinition& d) {
  using K = ReceivedType::Kind;
  ReceivedType type;
  if (d.Array) {
    type = CompactNamed(K::kArray, d.Array->Header.Name);
    type.element = d.Array->Elem;
    type.length = d.Array->Len;
  } else if (d.Map) {
    type = CompactNamed(K::kMap, d.Map->Header.Name);
    type.key = d.Map->Key;
    type.element = d.Map->Elem;
  } else if (d.List) {
    type = CompactNamed(K::kList, d.List->Header.Name);
    type.element = d.List->Elem;
  } else if (d.Record) {
    type = CompactRecord(*d.Record);
  } else {
    // All three forms become the one kind kSelfEncoded; which of them was set is not kept.
    const std::optional<SelfEncodedDescription>* forms[] = {&d.SelfEncoded, &d.SelfEncodedBytes,
                                                            &d.SelfEncodedText};
    type.kind = K::kUndescribed;
    for (const auto* form : forms) {
      if (*form) {
        type = CompactNamed(K::kSelfEncoded, (*form)->Header.Name);
        break;
      }
    }
  }
  return type;
}

// The table has a slot for each number below 64, so lookup is a plain index. Number 20 gives a
// record and 22 a list of 21, while 2 (int) gives nullptr.
const ReceivedType* PredefinedReceived(TypeId id) {
  // Never destroyed: a detached thread may still decode while the process exits.
  static const auto& types = *[] {
    auto* out = new std::array<ReceivedType, kFirstUserId>;
    // A new ReceivedType has kind kRecord, so an unfilled slot would otherwise pass for a record
    // without fields.
    for (ReceivedType& type : *out)
      type.kind = ReceivedType::Kind::kUndescribed;  // numbers that stand for no record or list
    for (const PredefinedType& p : kPredefinedTypes) {
      ReceivedType& type = (*out)[static_cast<std::size_t>(p.id)];
      if (p.form == PredefinedType::Form::kRecord) {
        RecordDescription description{TypeHeader{std::string(p.name), p.id}, {}};
        for (const PredefinedField& f : p.fields)
          description.Fields.push_back({std::string(f.name), f.id});
        type = CompactRecord(description);
      } else if (p.form == PredefinedType::Form::kList) {
        type = CompactNamed(ReceivedType::Kind::kList, std::string(p.name));
        type.element = p.element;
      }
    }
    return out;
  }();
  if (id < 0 || id >= kFirstUserId) return nullptr;
  const ReceivedType& type = types[static_cast<std::size_t>(id)];
  return type.kind == ReceivedType::Kind::kUndescribed ? nullptr : &type;
}

base::Error ReceivedTypes::CheckNew(TypeId id) const {
  if (id < kFirstUserId || index_.contains(id)) return errors::DuplicateType();
  if (types_.size() >= limits_.max_definitions) {
    return errors::TooManyDefinitions(limits_.max_definitions);
  }
  return {};
}

// Reaching the limit exactly is allowed: with a limit of 100, 60 and then 40 pass and one more
// byte fails. A refused amount is not taken back.
base::Error ReceivedTypes::CountBytes(std::uint64_t bytes) {
  bytes_ += bytes;
  if (bytes_ <= limits_.max_definition_bytes) return {};
  return errors::DefinitionBytes(limits_.max_definition_bytes);
}

base::Error ReceivedTypes::Add(TypeId id, const TypeDefinition& d) {
  const int kinds = KindsSet(d);
  if (kinds != 1) return errors::InvalidDefinition(id, kinds);
  if (d.Record && d.Record->Fields.size() > limits_.max_record_fields) {
    return errors::TooManyFields(d.Record->Fields.size(), limits_.max_record_fields);
  }
  ReceivedType type = CompactDefinition(d);
  // The current size is the position push_back is about to fill. The deque never moves its
  // elements when it grows at the end, so pointers from Find stay valid.
  index_.emplace(id, static_cast<std::uint32_t>(types_.size()));
  types_.push_back(std::move(type));
  return {};
}

}  // namespace wire
