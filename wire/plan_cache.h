// The plans a decoder compiles from received definitions, and PlanCache, which keeps them for the
// life of a stream.
//
// Plans are compiled once per stream and type and then reused for every value:
//   - a RecordMatcher pairs one received record definition with one local record, field by name;
//   - a ValuePlan reads values of one received number into one local type;
//   - a SkipPlan reads and drops values of one received number.
// Building is transactional: what a build (with every build inside it) added to the cache stays
// when the outermost one ends well, and is dropped, all of it, when it fails, so the next value of
// that type is compiled afresh and fails the same way.
//
// Internal to wire/: the decoder keeps one per stream.
#ifndef TALKERY_WIRE_PLAN_CACHE_H_
#define TALKERY_WIRE_PLAN_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wire/local_type.h"
#include "wire/predefined_types.h"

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

class PlanCache {
 public:
  // A local type (nullptr: none, for a matcher that skips) and a received number.
  using Key = std::pair<const LocalType*, TypeId>;
  // A top-level value plan and the plans inside it; the top-level one is the last.
  using PlanSet = std::vector<std::unique_ptr<ValuePlan>>;

  // The plan kept for `key` or `id`, or nullptr.
  RecordMatcher* FindMatcher(const Key& key) const;
  const ValuePlan* FindTopPlan(const Key& key) const;
  SkipPlan* FindSkipPlan(TypeId id) const;

  // Within a build: keeps a new plan for `key` or `id`, which has none. A matcher and a skip plan
  // are entered empty, for the build to fill, so that a type that contains itself finds its own.
  RecordMatcher* AddMatcher(const Key& key);
  const ValuePlan* AddTopPlan(const Key& key, std::unique_ptr<PlanSet> plans);
  SkipPlan* AddSkipPlan(TypeId id);

  // Builds nest; when the outermost ends, what they added is kept if `ok`, else dropped.
  void BeginBuild() { ++build_depth_; }
  void EndBuild(bool ok) {
    // Most builds find every plan kept already: nothing to settle, on the path of every value.
    if (--build_depth_ == 0 &&
        (!new_matchers_.empty() || !new_top_plans_.empty() || !new_skip_plans_.empty())) {
      Settle(ok);
    }
  }
  bool building() const { return build_depth_ > 0; }

  // Plans kept: matchers, top-level value plans, skip plans.
  std::size_t size() const { return matchers_.size() + top_plans_.size() + skip_plans_.size(); }

 private:
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<const void*>()(k.first) * 31 + std::hash<TypeId>()(k.second);
    }
  };
  std::unordered_map<Key, std::unique_ptr<RecordMatcher>, KeyHash> matchers_;
  std::unordered_map<Key, std::unique_ptr<PlanSet>, KeyHash> top_plans_;
  std::unordered_map<TypeId, std::unique_ptr<SkipPlan>> skip_plans_;

  // Keeps or drops what the builds that ended added.
  void Settle(bool ok);

  // What the builds in progress have added, to drop again if they fail.
  int build_depth_ = 0;
  std::vector<Key> new_matchers_;
  std::vector<Key> new_top_plans_;
  std::vector<TypeId> new_skip_plans_;
};

}  // namespace wire

#endif  // TALKERY_WIRE_PLAN_CACHE_H_
