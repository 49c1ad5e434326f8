// Every error text of the wire layer, in one place: the decoder, the encoder, the type registry
// and talkery-dump all make their errors here, so that one fault reads the same wherever it is
// found.
//
// Most texts carry the layer's prefix "wire: ". A few stand alone because callers and peers know
// them as they are: "invalid message length", "extra data in buffer", "invalid nesting depth" and
// `value for "NAME" out of range`. Texts that a limit of DecoderLimits ends with name the limit in
// brackets, e.g. "(max_definitions)".
#ifndef TALKERY_WIRE_ERRORS_H_
#define TALKERY_WIRE_ERRORS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace wire::errors {

inline constexpr std::string_view kPrefix = "wire: ";

// "wire: " and `text`: a fault described by its text alone.
base::Error Prefixed(std::string_view text);

// --- framing ---
// A count above the encoding's own bound ("invalid message length"), or above a tighter
// max_message_bytes (the limit named).
base::Error MessageTooLarge(std::uint64_t payload_bytes, std::uint64_t max_payload_bytes);
base::Error UintOutOfRange();
// An unsigned integer of `length` bytes with only `left` bytes after its length byte.
base::Error UintTruncated(int length, std::size_t left);
// Bytes after a definition in its message.
base::Error ExtraData();
// A message of no bytes where a type number must begin (talkery-dump; the decoder reads it as the
// end of the stream).
base::Error EmptyMessage();
// A value's first byte missing: its message ends where the value must begin (the value walker; the
// decoder reads an empty rest of a message as the end of the stream).
base::Error MessageEndsInValue();

// --- received definitions ---
base::Error DuplicateType();
base::Error TooManyDefinitions(std::size_t max_definitions);
base::Error DefinitionBytes(std::uint64_t max_definition_bytes);
base::Error TooManyFields(std::size_t fields, std::size_t max_record_fields);
// A definition that sets `kinds` kinds (0, or more than 1).
base::Error InvalidDefinition(std::int64_t id, int kinds);
// An interface value inside the bytes of a definition (the value walker, for talkery-dump, which
// checks a definition's bytes before it receives it).
base::Error InterfaceInDefinition();

// --- values ---
// Nesting deeper than `max_nesting`: the encoding's own bound keeps its own text.
base::Error NestingTooDeep(int max_nesting);
base::Error NonZeroSingletonDelta();
// `skipping`: read with no local record to pair it with.
base::Error NegativeDelta(bool skipping);
base::Error FieldOutOfBounds();
// `type_text`: the type's name, or "type N".
base::Error UndefinedType(std::string_view type_text);
base::Error CannotSkip(std::string_view type_text);
base::Error ArrayLengthMismatch(bool skipping);
// A list of `count` elements, or a map of `count` entries, that the message cannot hold.
// `element_text`: the element's type when the local element is a scalar or text, else empty.
base::Error ListExceedsInput(std::string_view element_text, std::uint64_t count);
base::Error MapExceedsInput(std::uint64_t count);
// A count of `count` bytes that the message cannot hold, of text or bytes read without a local
// destination that names them (the value walker). `what`: "a text", "a byte string", ...
base::Error CountedExceedsInput(std::string_view what, std::uint64_t count, std::size_t left);
base::Error OutOfRange(std::string_view field_name);
base::Error InterfaceNameTooLarge();
base::Error InterfaceDataTooLarge();

// --- encoding ---
base::Error NilValue();
base::Error MessageTooBig();

}  // namespace wire::errors

#endif  // TALKERY_WIRE_ERRORS_H_
