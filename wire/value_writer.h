// Writing value bodies: the byte forms of every kind, records with field deltas and zero values
// left out, lists, fixed arrays and maps. Used by the stream encoder for value messages and by the
// type registry for the bodies of definitions.
//
// Values are written from write plans: for each local type, its kind, element plans and, for a
// record, only its exported fields with their numbers, so that writing a value walks a compact
// table instead of the record's whole layout. A WritePlans object builds each type's plan once, on
// first use, and keeps it; the stream encoder keeps one for its stream.
#ifndef TALKERY_WIRE_VALUE_WRITER_H_
#define TALKERY_WIRE_VALUE_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "wire/local_type.h"
#include "wire/message_buffer.h"

namespace wire {

// How to write values of one local type.
struct WritePlan {
  struct Field {
    std::size_t offset;     // in the record
    std::int64_t number;    // among the record's exported fields, from 0
    const WritePlan* plan;  // of the field's type
    Kind kind;              // plan->kind, kept here for the flat path
    std::uint8_t width;     // plan->type->width
    // plan->type->list_ops for a list: asked for the list's length before anything else, it is
    // kept one load away.
    const ListOps* list_ops;
  };
  const LocalType* type = nullptr;
  Kind kind = Kind::kBool;
  std::size_t size = 0;                // type->size: the stride of a list of these, one load nearer
  const WritePlan* element = nullptr;  // list, array, map, reference
  const WritePlan* key = nullptr;      // map
  std::vector<Field> fields;           // record: the exported fields in order
  // A record whose exported fields are all scalars, text or byte strings: its values are written
  // straight into the buffer, each field making room for itself.
  bool flat = false;
  // Flat, every exported field is text, and there are fewer than 128 of them: every field's delta
  // is one byte.
  bool short_texts = false;
};

// The plans of every type written so far. Not safe for concurrent use.
class WritePlans {
 public:
  // The plan of `type` (and of every type inside it), built on first use.
  const WritePlan& For(const LocalType& type);

 private:
  std::unordered_map<const LocalType*, std::unique_ptr<WritePlan>> plans_;
};

// Appends the body of a value message for `value` of the planned type (references already
// followed): a record's fields and end marker, or 00 and the value for any other kind. Returns
// false, with `error` set, when the value cannot be written; `error` is untouched otherwise.
//
// Not a returned Error as everywhere else: this is on the path of every message the encoder
// writes, and returning one (made in place) measured 19.8 -> 21.1 ns per one-message reply (+6%;
// side_by_side encode/wire/1, medians of 5 interleaved runs, g++ 12 -O2), nothing at 100 messages.
bool WriteValueBody(MessageBuffer& out, const WritePlan& plan, const void* value,
                    base::Error& error);

// Appends the fields and end marker of a record.
base::Error WriteRecordBody(MessageBuffer& out, const LocalType& record, const void* value);

}  // namespace wire

#endif  // TALKERY_WIRE_VALUE_WRITER_H_
