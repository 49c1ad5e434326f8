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
// Internal to wire/: framing and Decode live in stream_decoder.cpp, plan building in
// record_matcher.cpp, executing plans over a payload in value_reader.cpp.
#ifndef TALKERY_WIRE_DECODER_STATE_H_
#define TALKERY_WIRE_DECODER_STATE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "wire/byte_io.h"
#include "wire/decoder_limits.h"
#include "wire/local_type.h"
#include "wire/stream_decoder.h"
#include "wire/type_definition.h"
#include "wire/type_registry.h"

namespace wire {

// Every this many nesting levels, the work goes on on a fresh thread's stack (see Nested).
inline constexpr int kLevelsPerStack = 200;

// Runs `step` on a new thread and waits for it. Returns false if no thread could be started.
bool RunOnFreshStack(const std::function<void()>& step);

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
  };
  const LocalType* local = nullptr;  // nullptr: a matcher that skips every field
  std::vector<Entry> entries;        // one per received field, in received order
  std::size_t paired = 0;
  std::vector<std::unique_ptr<ValuePlan>> plans;  // owned plans of the paired entries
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
  bool ReadCount(std::uint64_t& count, bool after_definition);
  bool ReadFromSource(std::uint8_t* out, std::size_t n);
  bool ReceiveDefinition(TypeId id);
  bool DecodeValue(TypeId id, ValueRef destination);
  bool DiscardValue(TypeId id);

  // --- plan building (record_matcher.cpp) ---
  const RecordMatcher* MatcherFor(const LocalType* local, TypeId id);
  bool IsCompatible(const LocalType& local, TypeId id);
  bool IsCompatibleIn(const LocalType& local, TypeId id,
                      std::unordered_map<const LocalType*, TypeId>& in_progress);
  const ValuePlan* ValuePlanFor(const LocalType& local, TypeId id, std::string name, bool in_list,
                                std::vector<std::unique_ptr<ValuePlan>>& owner);
  const ValuePlan* TopValuePlanFor(const LocalType& local, TypeId id);
  const SkipPlan* SkipPlanFor(TypeId id);
  const TypeDefinition* Received(TypeId id) const;
  std::string ReceivedTypeText(TypeId id) const;
  void BeginBuild();
  bool EndBuild(bool ok);
  // Runs `step` one nesting level deeper and returns its result. Past limits_.max_nesting levels it
  // fails with "invalid nesting depth" instead. Every kLevelsPerStack levels the step runs on a
  // fresh thread while this one waits, so that input nested thousands of levels deep cannot
  // overflow a stack, whatever the frame sizes of the build.
  template <typename Step>
  auto Nested(Step&& step) -> decltype(step());
  const RecordMatcher* BuildMatcher(const LocalType* local, TypeId id);
  const SkipPlan* BuildSkipPlan(TypeId id);

  // --- executing plans (value_reader.cpp) ---
  bool ReadUint(std::uint64_t& value);
  bool ReadInt(std::int64_t& value);
  bool ReadRecord(const RecordMatcher& matcher, char* base);
  bool ReadFields(const RecordMatcher& matcher, char* base);
  bool ReadValue(const ValuePlan& plan, void* value);
  bool ReadList(const ValuePlan& plan, void* list);
  bool ReadArray(const ValuePlan& plan, void* array);
  bool ReadMap(const ValuePlan& plan, void* map);
  // Reads n elements into data[0..n), or appends them to `list` when `append_to` is given.
  bool ReadElements(const ValuePlan& element, char* data, std::size_t n, const ListOps* append_to,
                    void* list);
  bool SkipValue(const SkipPlan& plan);
  bool SkipElements(const SkipPlan& plan);
  bool SkipInterface();
  bool SkipBytes(const char* bad_length_text);
  bool Fail(base::Error error);
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - cur_); }

  ByteSource& source_;
  TypeRegistry& registry_;
  const DecoderLimits limits_;

  // Bytes read from the source ahead of the current message.
  std::unique_ptr<std::uint8_t[]> read_buffer_;
  std::size_t read_pos_ = 0;
  std::size_t read_end_ = 0;

  // The current message's payload and the read position in it.
  std::vector<std::uint8_t> payload_;
  const std::uint8_t* cur_ = nullptr;
  const std::uint8_t* end_ = nullptr;

  base::Error error_;
  int nesting_ = 0;  // builds or values in progress, one inside the other

  std::unordered_map<TypeId, TypeDefinition> received_;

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
  std::vector<MatcherKey> new_matchers_;
  std::vector<MatcherKey> new_top_plans_;
  std::vector<TypeId> new_skip_plans_;

  DecoderStats stats_;
};

template <typename Step>
auto DecoderState::Nested(Step&& step) -> decltype(step()) {
  using Result = decltype(step());
  if (nesting_ >= limits_.max_nesting) {
    Fail(base::Error::Failure("invalid nesting depth"));
    return Result{};
  }
  ++nesting_;
  Result result{};
  if (nesting_ % kLevelsPerStack != 0) {
    result = step();
  } else if (!RunOnFreshStack([&] { result = step(); })) {
    Fail(base::Error::Failure("invalid nesting depth"));
  }
  --nesting_;
  return result;
}

}  // namespace wire

#endif  // TALKERY_WIRE_DECODER_STATE_H_
