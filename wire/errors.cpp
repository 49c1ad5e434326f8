/*
 * Turns the facts of a fault, such as counts, limits and type names, into a base::Error holding
 * the finished text. Numbers and names are first joined into one string; Prefixed then has Text
 * put kPrefix in front and hands the result to base::Error::Failure. Texts that stand without the
 * prefix go to base::Error::Failure directly. Nothing is kept between calls, so the functions can
 * be called in any order.
 */
#include "wire/errors.h"

#include <string>

#include "wire/decoder_limits.h"

namespace wire::errors {
namespace {

std::string Text(std::string_view text) {
  std::string s;
  // Room for both parts is reserved first, so the appends do not reallocate.
  s.reserve(kPrefix.size() + text.size());
  s.append(kPrefix).append(text);
  return s;
}

std::string Number(std::uint64_t n) {
  return std::to_string(n);
}

}  // namespace

base::Error Prefixed(std::string_view text) {
  return base::Error::Failure(Text(text));
}

base::Error MessageTooLarge(std::uint64_t payload_bytes, std::uint64_t max_payload_bytes) {
  // The encoding's own bound is tested first and on the payload, so a count above it gets the
  // fixed text whatever max_payload_bytes is.
  if (payload_bytes > kMaxMessageBytes) return base::Error::Failure("invalid message length");
  return Prefixed("message of " + Number(payload_bytes) + " bytes exceeds the limit of " +
                  Number(max_payload_bytes) + " bytes (max_message_bytes)");
}

base::Error UintOutOfRange() {
  return Prefixed("encoded unsigned integer out of range");
}

base::Error UintTruncated(int length, std::size_t left) {
  // A length of 4 with 2 bytes left reads "wire: invalid uint data length 4: exceeds input size
  // 2".
  return Prefixed("invalid uint data length " + std::to_string(length) + ": exceeds input size " +
                  Number(left));
}

base::Error ExtraData() {
  return base::Error::Failure("extra data in buffer");
}

base::Error EmptyMessage() {
  return Prefixed("empty message");
}

base::Error MessageEndsInValue() {
  return Prefixed("the message ends where a value must begin");
}

base::Error DuplicateType() {
  return Prefixed("duplicate type received");
}

base::Error TooManyDefinitions(std::size_t max_definitions) {
  return Prefixed("more than " + Number(max_definitions) +
                  " type definitions received on one stream (max_definitions)");
}

base::Error DefinitionBytes(std::uint64_t max_definition_bytes) {
  return Prefixed("type definitions of more than " + Number(max_definition_bytes) +
                  " bytes received on one stream (max_definition_bytes)");
}

base::Error TooManyFields(std::size_t fields, std::size_t max_record_fields) {
  return Prefixed("record definition of " + Number(fields) + " fields exceeds the limit of " +
                  Number(max_record_fields) + " fields (max_record_fields)");
}

base::Error InvalidDefinition(std::int64_t id, int kinds) {
  // Any count but 0 takes the second text, so a definition with exactly one kind must not come
  // here.
  return Prefixed("invalid definition of type " + std::to_string(id) + ": " +
                  (kinds == 0 ? "no kind set" : "more than one kind set"));
}

base::Error InterfaceInDefinition() {
  return Prefixed("an interface value inside a definition");
}

base::Error NestingTooDeep(int max_nesting) {
  // max_nesting is named only when it is tighter than kMaxNesting; at or above that, the
  // encoding's own bound is the one reported.
  if (max_nesting >= kMaxNesting) return base::Error::Failure("invalid nesting depth");
  return base::Error::Failure("invalid nesting depth: more than " + std::to_string(max_nesting) +
                              " levels (max_nesting)");
}

base::Error NonZeroSingletonDelta() {
  return Prefixed("decode: corrupted data: non-zero delta for singleton");
}

base::Error NegativeDelta(bool skipping) {
  return Prefixed(skipping ? "ignore decode: corrupted data: negative delta"
                           : "decode: corrupted data: negative delta");
}

base::Error FieldOutOfBounds() {
  return Prefixed("bad data: field numbers out of bounds");
}

base::Error UndefinedType(std::string_view type_text) {
  // The view is copied into a std::string because a literal and a string_view have no operator+.
  return Prefixed("bad data: undefined type " + std::string(type_text));
}

base::Error CannotSkip(std::string_view type_text) {
  return Prefixed("bad data: ignore can't handle type " + std::string(type_text));
}

base::Error ArrayLengthMismatch(bool skipping) {
  return Prefixed(skipping ? "length mismatch in ignoreArray" : "length mismatch in decodeArray");
}

base::Error ListExceedsInput(std::string_view element_text, std::uint64_t count) {
  std::string text = "decoding ";
  // The space goes in with the element's name, so an empty name leaves no double space: "uint64"
  // and 5 give "wire: decoding uint64 array or slice: length exceeds input size (5 elements)".
  if (!element_text.empty()) text.append(element_text).append(" ");
  return Prefixed(text + "array or slice: length exceeds input size (" + Number(count) +
                  " elements)");
}

base::Error MapExceedsInput(std::uint64_t count) {
  return Prefixed("decoding map: length exceeds input size (" + Number(count) + " entries)");
}

base::Error CountedExceedsInput(std::string_view what, std::uint64_t count, std::size_t left) {
  // "a text", 300 and 12 give "wire: a text of 300 bytes exceeds the 12 bytes left in the
  // message".
  return Prefixed(std::string(what) + " of " + Number(count) + " bytes exceeds the " +
                  Number(left) + " bytes left in the message");
}

base::Error OutOfRange(std::string_view field_name) {
  return base::Error::Failure("value for \"" + std::string(field_name) + "\" out of range");
}

base::Error InterfaceNameTooLarge() {
  return Prefixed("bad interface encoding: name too large for buffer");
}

base::Error InterfaceDataTooLarge() {
  return Prefixed("bad interface encoding: data length too large for buffer");
}

base::Error NilValue() {
  return Prefixed("cannot encode nil value");
}

base::Error MessageTooBig() {
  return Prefixed("encoder: message too big");
}

}  // namespace wire::errors
