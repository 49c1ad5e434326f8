// The records that describe types on the wire.
//
// A definition message carries one TypeDefinition, in which exactly one field is present. These
// records have predefined numbers (16 to 24) and are themselves ordinary records of the encoding:
// their field names never travel, only their field numbers, so the names below are this program's
// own (they appear only in out-of-range errors about a received definition).
#ifndef TALKERY_WIRE_TYPE_DEFINITION_H_
#define TALKERY_WIRE_TYPE_DEFINITION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/record.h"

namespace wire {

struct TypeHeader {  // 18
  std::string Name;
  std::int32_t Id = 0;
};
WIRE_RECORD(wire, TypeHeader, Name, Id);

struct ArrayDescription {  // 17
  TypeHeader Header;
  std::int32_t Elem = 0;
  std::int64_t Len = 0;
};
WIRE_RECORD(wire, ArrayDescription, Header, Elem, Len);

struct ListDescription {  // 19
  TypeHeader Header;
  std::int32_t Elem = 0;
};
WIRE_RECORD(wire, ListDescription, Header, Elem);

struct FieldDescription {  // 21
  std::string Name;
  std::int32_t Id = 0;
};
WIRE_RECORD(wire, FieldDescription, Name, Id);

struct RecordDescription {  // 20
  TypeHeader Header;
  std::vector<FieldDescription> Fields;  // 22
};
WIRE_RECORD(wire, RecordDescription, Header, Fields);

struct MapDescription {  // 23
  TypeHeader Header;
  std::int32_t Key = 0;
  std::int32_t Elem = 0;
};
WIRE_RECORD(wire, MapDescription, Header, Key, Elem);

struct SelfEncodedDescription {  // 24
  TypeHeader Header;
};
WIRE_RECORD(wire, SelfEncodedDescription, Header);

struct TypeDefinition {  // 16
  std::optional<ArrayDescription> Array;
  std::optional<ListDescription> List;
  std::optional<RecordDescription> Record;
  std::optional<MapDescription> Map;
  std::optional<SelfEncodedDescription> SelfEncoded;       // the type writes its own bytes
  std::optional<SelfEncodedDescription> SelfEncodedBytes;  // a byte form
  std::optional<SelfEncodedDescription> SelfEncodedText;   // a text form

  // The name in the header of whichever description is present, or empty.
  const std::string* HeaderName() const;
};
WIRE_RECORD(wire, TypeDefinition, Array, List, Record, Map, SelfEncoded, SelfEncodedBytes,
            SelfEncodedText);

}  // namespace wire

#endif  // TALKERY_WIRE_TYPE_DEFINITION_H_
