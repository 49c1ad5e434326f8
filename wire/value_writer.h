// Writing value bodies: the byte forms of every kind, records with field deltas and zero values
// left out, lists, fixed arrays and maps. Used by the stream encoder for value messages and by the
// type registry for the bodies of definitions.
#ifndef TALKERY_WIRE_VALUE_WRITER_H_
#define TALKERY_WIRE_VALUE_WRITER_H_

#include "base/error.h"
#include "wire/local_type.h"
#include "wire/message_buffer.h"

namespace wire {

// Appends the body of a value message for `value` of `type` (references already followed): a
// record's fields and end marker, or 00 and the value for any other kind.
base::Error WriteValueBody(MessageBuffer& out, const LocalType& type, const void* value);

// Appends the fields and end marker of a record.
base::Error WriteRecordBody(MessageBuffer& out, const LocalType& record, const void* value);

}  // namespace wire

#endif  // TALKERY_WIRE_VALUE_WRITER_H_
