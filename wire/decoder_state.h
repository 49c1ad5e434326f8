// The inside of a StreamDecoder: the read buffer and current payload, the definitions received on
// the stream, and the plans compiled from them (record matchers, value plans, skip plans).
//
// Plans are compiled once per stream and type and then reused for every value:
//   - a RecordMatcher pairs one received record definition with one local record, field by name;
//   - a ValuePlan reads values of one received number into one local type;
//   - a SkipPlan reads and drops values of one received number.
// Building is transactional: when a build fails, every matcher and plan it made is dropped again,
// so the next value of that type is compiled afresh and fails the same way.
//
// Neither building nor reading recurses as the input nests: a build keeps a list of the matchers
// and skip plans it has entered but not yet filled, and reading keeps its own stack of frames, one
// per record, list, array or map being read. The call stack stays the same however deep the input
// goes, in every build; the depth is bounded by DecoderLimits::max_nesting alone.
//
// Internal to wire/: Decode and received definitions live in stream_decoder.cpp (messages are
// framed by a MessageReader), plan building in
// record_matcher.cpp, executing plans over a payload in value_reader.cpp.
#ifndef TALKERY_WIRE_DECODER_STATE_H_
#define TALKERY_WIRE_DECODER_STATE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "wire/byte_io.h"
#include "wire/decoder_limits.h"
#include "wire/local_type.h"
#include "wire/message_reader.h"
#include "wire/received_types.h"
#include "wire/stream_decoder.h"
#include "wire/type_definition.h"
#include "wire/type_registry.h"

namespace wire {

struct RecordMatcher;
struct SkipPlan;

// Reads a value of one received number into one local type.
struct ValuePlan {
  const LocalType* local = nullptr;        // the destination's type (a reference type included)
  const ValuePlan* element = nullptr;      // list, array, map: element; reference: referred value
  const ValuePlan* key = nullptr;          // map
  const RecordMatcher* matcher = nullptr;  // record
  bool in_list = false;                    // a text element of a list or array (its own error text)
  std::string name;                        // the name in out-of-range errors
};

// Reads and drops a value of one received number.
struct SkipPlan {
  enum class Op : std::uint8_t {
    kUint,         // booleans, integers, floating point
    kComplex,      // two unsigned integers
    kBytes,        // bytes and text
    kInterface,    // a value of a dynamic type
    kSelfEncoded,  // a byte count and bytes
    kList,
    kArray,
    kMap,
    kRecord,
  };
  Op op = Op::kUint;
  std::int64_t length = 0;                 // array
  const SkipPlan* element = nullptr;       // list, array, map
  const SkipPlan* key = nullptr;           // map
  const RecordMatcher* matcher = nullptr;  // record
};

// One received record definition paired with one local record (or with none, for skipping).
struct RecordMatcher {
  struct Entry {
    std::size_t offset = 0;           // of the local field, when paired
    const ValuePlan* plan = nullptr;  // paired: how to read into the local field
    const SkipPlan* skip = nullptr;   // otherwise: how to drop the received field
    bool text = false;                // paired with a local string (the common case)
  };
  const LocalType* local = nullptr;  // nullptr: a matcher that skips every field
  std::vector<Entry> entries;        // one per received field, in received order
  std::size_t paired = 0;
  std::vector<std::unique_ptr<ValuePlan>> plans;  // owned plans of the paired entries
  // Whether every field is read or dropped at once, without a frame of its own (found on first
  // use, once every plan it refers to is filled): such a record is read in one go.
  enum class Flat : std::uint8_t { kUnknown, kYes, kNo };
  mutable Flat flat = Flat::kUnknown;
};

// One record, list, array or map being read, on the decoder's own stack.
struct Frame {
  enum class Op : std::uint8_t {
    kFields,        // a record: `plan.matcher`, `target` the record (nullptr: skip)
    kElements,      // a list or array: `plan.value`, `target` its elements or the list
    kEntries,       // a map: `plan.value`, `target` the map, `entry` the one being read
    kSkipElements,  // a list, array or map read and dropped: `plan.skip`
  };
  Op op = Op::kFields;
  std::uint8_t stage = 0;  // map entries: 0 before the key, 1 before the element, 2 after both
  // The plan the frame runs: the member `op` names is the one set.
  union Plan {
    const RecordMatcher* matcher = nullptr;
    const ValuePlan* value;
    const SkipPlan* skip;
  } plan;
  char* target = nullptr;
  void* entry = nullptr;
  void* list = nullptr;  // a list whose elements past `in_place` are appended to it
  std::uint64_t count = 0;
  std::uint64_t in_place = 0;  // elements read in place at `target` before any is appended
  std::uint64_t index = 0;     // elements or entries done; records: the last field number read + 1
};

class DecoderState {
 public:
  DecoderState(ByteSource& source, const DecoderLimits& limits, TypeRegistry& registry);

  base::Error Decode(ValueRef destination);
  DecoderStats stats() const;

 private:
  // --- framing (stream_decoder.cpp) ---
  // Reads the next message into the payload. `after_definition`: the stream may not end cleanly.
  bool ReadMessage(bool after_definition);
  // Reads the definition of `id` from the payload; `bytes` is the size of its message, or 0 when it
  // is part of a value's message.
  bool ReceiveDefinition(TypeId id, std::uint64_t bytes);
  bool CountDefinitionBytes(std::uint64_t bytes);
  const ReceivedType* Received(TypeId id) const { return received_.Find(id); }
  bool DecodeValue(TypeId id, ValueRef destination);
  bool DiscardValue(TypeId id);

  // --- plan building (record_matcher.cpp) ---
  // The entry points: each returns a finished plan (built now if need be), or nullptr on failure.
  const RecordMatcher* MatcherFor(const LocalType* local, TypeId id);
  const ValuePlan* TopValuePlanFor(const LocalType& local, TypeId id);
  const SkipPlan* SkipPlanFor(TypeId id);
  // Within a build: the plan, entered (and queued to be filled) if it is new. `depth` is the
  // nesting of what asks for it.
  RecordMatcher* MatcherSlot(const LocalType* local, TypeId id, int depth);
  SkipPlan* SkipSlot(TypeId id, int depth);
  // Fills every queued matcher and skip plan.
  bool FinishBuilds();
  bool BuildMatcher(RecordMatcher& matcher, TypeId id, int depth);
  bool BuildSkipPlan(SkipPlan& plan, TypeId id, int depth);
  bool IsCompatible(const LocalType& local, TypeId id);
  bool IsCompatibleIn(const LocalType& local, TypeId id,
                      std::unordered_map<const LocalType*, TypeId>& in_progress);
  const ValuePlan* ValuePlanFor(const LocalType& local, TypeId id, std::string name, bool in_list,
                                std::vector<std::unique_ptr<ValuePlan>>& owner, int depth);
  std::string ReceivedTypeText(TypeId id) const;
  void BeginBuild();
  bool EndBuild(bool ok);
  bool TooDeep();

  // --- executing plans (value_reader.cpp) ---
  bool ReadUint(std::uint64_t& value) {
    if (cur_ < end_ && *cur_ <= 0x7F) {  // the one-byte form, most counts and deltas
      value = *cur_++;
      return true;
    }
    return ReadLongUint(value);
  }
  bool ReadLongUint(std::uint64_t& value);
  bool ReadInt(std::int64_t& value);
  // Read (or drop) one whole value.
  bool ReadRecord(const RecordMatcher& matcher, char* base);
  bool ReadValue(const ValuePlan& plan, void* value);
  bool SkipValue(const SkipPlan& plan);
  // Start a value: a scalar is read at once, anything else makes a frame for Run to go on with.
  bool BeginValue(const ValuePlan& plan, void* value);
  bool BeginSkip(const SkipPlan& plan);
  // A record: an empty or flat one is read at once, any other makes a frame.
  bool BeginRecord(const RecordMatcher& matcher, char* base);
  // A string value: its length and bytes.
  [[gnu::always_inline]] inline bool ReadString(const ValuePlan& plan, std::string& text);
  [[gnu::always_inline]] inline void CopyText(std::string& text, std::size_t n);
  // The entry of the next field of a record, or nullptr at its end; `index` as in Frame.
  [[gnu::always_inline]] inline bool NextField(const RecordMatcher& matcher, std::uint64_t& index,
                                               const RecordMatcher::Entry*& entry);
  static bool IsFlat(const RecordMatcher& matcher);
  // Reads the fields of a record whose matcher is flat, up to its end marker.
  bool ReadFlatFields(const RecordMatcher& matcher, char* base);
  Frame* NewFrame();  // a frame one level deeper, or nullptr past the nesting limit
  // Steps the frames above `floor` until they are done; on failure drops them.
  bool Run(std::size_t floor);
  bool Step(Frame& frame);
  void PopFrame();
  bool SkipInterface();
  bool SkipBytes(const char* bad_length_text);
  bool SkipUints(std::uint64_t count);  // the elements of a list or array of scalars
  bool Fail(base::Error error);
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - cur_); }

  TypeRegistry& registry_;
  const DecoderLimits limits_;
  MessageReader reader_;

  // The current message's payload, as the reader holds it, and the read position in it. Lent
  // bytes are read only until the next call on the source, within one Decode.
  const std::uint8_t* cur_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  std::uint64_t message_bytes_ = 0;  // of the current message, with its count prefix

  base::Error error_;
  int nesting_ = 0;  // values being read, one inside the other
  std::vector<Frame> frames_;

  ReceivedTypes received_;

  struct PairHash {
    std::size_t operator()(const std::pair<const LocalType*, TypeId>& k) const {
      return std::hash<const void*>()(k.first) * 31 + std::hash<TypeId>()(k.second);
    }
  };
  using MatcherKey = std::pair<const LocalType*, TypeId>;
  std::unordered_map<MatcherKey, std::unique_ptr<RecordMatcher>, PairHash> matchers_;
  // A top-level plan and the plans inside it; the top-level one is the last.
  using PlanSet = std::vector<std::unique_ptr<ValuePlan>>;
  std::unordered_map<MatcherKey, std::unique_ptr<PlanSet>, PairHash> top_plans_;
  std::unordered_map<TypeId, std::unique_ptr<SkipPlan>> skip_plans_;

  // What the build in progress has added to the caches, to drop again if it fails.
  int build_depth_ = 0;
  struct QueuedBuild {
    RecordMatcher* matcher;  // or else `skip`
    SkipPlan* skip;
    TypeId id;
    int depth;
  };
  std::vector<QueuedBuild> queued_;
  std::vector<MatcherKey> new_matchers_;
  std::vector<MatcherKey> new_top_plans_;
  std::vector<TypeId> new_skip_plans_;

  DecoderStats stats_;
};

}  // namespace wire

#endif  // TALKERY_WIRE_DECODER_STATE_H_
