// The inside of a StreamDecoder, in parts with one job each:
//   - a MessageReader frames the stream's messages;
//   - a PayloadCursor reads the current message's payload, and keeps the first failure;
//   - ReceivedTypes keeps the definitions received on the stream;
//   - a PlanCache keeps the plans compiled from them (record matchers, value plans, skip plans),
//     and drops what a failed build added;
//   - a FrameStack holds the records, lists, arrays and maps being read, one inside the other,
//     and runs them, a step at a time, until a value is done.
// DecoderState itself receives definitions and values (stream_decoder.cpp), compiles plans
// (record_matcher.cpp) and makes each step of a plan over the payload (value_reader.cpp).
//
// Neither building nor reading recurses as the input nests: a build keeps a list of the matchers
// and skip plans it has entered but not yet filled, and reading keeps its frames on the
// FrameStack. The call stack stays the same however deep the input goes, in every build; the
// depth is bounded by DecoderLimits::max_nesting alone.
#ifndef TALKERY_WIRE_DECODER_STATE_H_
#define TALKERY_WIRE_DECODER_STATE_H_

#include <cstddef>
#include <cstdint>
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
#include "wire/frame_stack.h"
#include "wire/local_type.h"
#include "wire/message_reader.h"
#include "wire/payload_cursor.h"
#include "wire/plan_cache.h"
#include "wire/received_types.h"
#include "wire/stream_decoder.h"
#include "wire/type_definition.h"
#include "wire/type_registry.h"

namespace wire {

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
  bool ReadUint(std::uint64_t& value) { return in_.ReadUint(value); }
  bool ReadInt(std::int64_t& value) { return in_.ReadInt(value); }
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
  bool SkipInterface();
  bool SkipBytes(const char* bad_length_text);
  bool SkipUints(std::uint64_t count);  // the elements of a list or array of scalars
  bool Fail(base::Error error);

  TypeRegistry& registry_;
  const DecoderLimits limits_;
  MessageReader reader_;

  // The current message's payload, as the reader holds it. Lent bytes are read only until the
  // next call on the source, within one Decode.
  PayloadCursor in_{PayloadCursor::EmptyRead::kEndOfStream};
  std::uint64_t message_bytes_ = 0;  // of the current message, with its count prefix
  FrameStack frames_;

  ReceivedTypes received_;
  PlanCache cache_;

  // The matchers and skip plans the build in progress has entered but not yet filled.
  struct QueuedBuild {
    RecordMatcher* matcher;  // or else `skip`
    SkipPlan* skip;
    TypeId id;
    int depth;
  };
  std::vector<QueuedBuild> queued_;

  DecoderStats stats_;
};

}  // namespace wire

#endif  // TALKERY_WIRE_DECODER_STATE_H_
