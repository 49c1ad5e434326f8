// ValueWalker: walks a value of the stream by its received definition, without a local type, and
// tells a visitor what it meets.
//
// Nesting is followed on the walker's own stack, never by recursion: the call stack stays the
// same however deep the input goes, and the depth is bounded by `max_nesting`. Every byte is read
// once, so a walk costs time proportional to the bytes it reads, and memory proportional to its
// depth.
//
// Every fault is reported through the cursor, with the offset of what is at fault (a count that
// runs past the message, at the count; a field delta out of bounds, at the delta; otherwise where
// reading stopped), in the texts of wire/errors.h. A visitor is told of each value before what
// comes after it is read, so that what it has been told is exactly what could be read.
//
// Internal to wire/ and talkery-dump, which prints every message of a stream as a visitor of it.
#ifndef TALKERY_WIRE_VALUE_WALKER_H_
#define TALKERY_WIRE_VALUE_WALKER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/payload_cursor.h"
#include "wire/predefined_types.h"
#include "wire/received_types.h"

namespace wire {

// What a walk meets, in the order of the bytes. Every member does nothing by default.
class ValueVisitor {
 public:
  virtual ~ValueVisitor() = default;

  // Where the next value stands, told just before it: field `index` of the record open (of the
  // received record's fields), element `index` of the list or array open, or entry `index` of
  // the map open (its key follows BeginEntry, its element EntryElement).
  virtual void Field(const ReceivedType& /*record*/, std::size_t /*index*/) {}
  virtual void Element(std::uint64_t /*index*/) {}
  virtual void BeginEntry(std::uint64_t /*index*/) {}
  virtual void EntryElement(std::uint64_t /*index*/) {}
  virtual void EndEntry() {}

  // A record, list, array or map of type `id`, its fields, elements or entries inside it.
  virtual void BeginRecord(TypeId /*id*/, const ReceivedType& /*type*/) {}
  virtual void EndRecord() {}
  virtual void BeginList(TypeId /*id*/, const ReceivedType& /*type*/, std::uint64_t /*count*/) {}
  virtual void EndList() {}
  virtual void BeginArray(TypeId /*id*/, const ReceivedType& /*type*/, std::uint64_t /*count*/) {}
  virtual void EndArray() {}
  virtual void BeginMap(TypeId /*id*/, const ReceivedType& /*type*/, std::uint64_t /*count*/) {}
  virtual void EndMap() {}

  // A bool, int, uint or float (`id`) as the unsigned form read (an int's sign still folded, a
  // float's bytes reversed), or a complex as two of them.
  virtual void Scalar(TypeId /*id*/, std::uint64_t /*value*/, std::uint64_t /*imag*/) {}
  virtual void Text(std::string_view /*text*/) {}
  // A byte string (kBytesId), or the bytes of a self-encoded type `id`.
  virtual void Bytes(TypeId /*id*/, std::string_view /*bytes*/) {}

  // A value of a dynamic type: absent, or its type's name, then any definitions of its type (which
  // the stream receives), then its type number and the bytes of its value.
  virtual void NilInterface() {}
  virtual void BeginInterface(std::string_view /*name*/) {}
  virtual void EndInterface(TypeId /*id*/, std::string_view /*body*/) {}
};

// The stream a walk reads: the definitions it received, and what comes inside a value of a
// dynamic type.
class WalkStream {
 public:
  virtual ~WalkStream() = default;
  // The definition received for `id`, or nullptr. Predefined numbers are never asked.
  virtual const ReceivedType* Find(TypeId id) = 0;
  // A definition of `id` inside a value of a dynamic type, at the cursor (its number, which began
  // at `id_at`, already read): reads it, leaving the cursor after it. By default a stream
  // receives none here.
  virtual bool Define(PayloadCursor& in, TypeId id, const std::uint8_t* id_at);
  // The message ended after such a definition: the value goes on in the next message, which this
  // starts in the cursor.
  virtual bool NextMessage(PayloadCursor& in);
};

class ValueWalker {
 public:
  // `in` and `stream` are borrowed and must outlive the walker.
  ValueWalker(PayloadCursor& in, WalkStream& stream, int max_nesting)
      : in_(in), stream_(stream), max_nesting_(max_nesting) {}

  // The body of a value message of type `id`, at the cursor: a record's fields, or a zero delta
  // and a single value. `id_at`: where the type number began, the place of a number that stands
  // for no type (nullptr: the cursor).
  bool WalkMessage(TypeId id, ValueVisitor& visitor, const std::uint8_t* id_at = nullptr);

 private:
  struct Frame {
    const ReceivedType* type = nullptr;
    std::int64_t field = -1;  // record: the field read last
    std::uint64_t count = 0;  // list, array, map
    std::uint64_t index = 0;
    std::uint8_t phase = 0;  // map: 0 key next, 1 element next, 2 entry done
  };

  // The type `id` stands for (predefined or received), or nullptr.
  const ReceivedType* Resolve(TypeId id);
  // Starts a value of type `id`: a scalar is read whole, anything else is opened and pushed.
  bool Begin(TypeId id, ValueVisitor& visitor);
  // Goes through the open values until the outermost one is done.
  bool Run(ValueVisitor& visitor);
  void Pop(ValueVisitor& visitor);
  bool Interface(ValueVisitor& visitor);

  PayloadCursor& in_;
  WalkStream& stream_;
  const int max_nesting_;
  std::vector<Frame> stack_;
};

}  // namespace wire

#endif  // TALKERY_WIRE_VALUE_WALKER_H_
