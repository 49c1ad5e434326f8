// FrameStack: the records, lists, arrays and maps a decoder is reading, one inside the other, on
// a stack of its own instead of the call stack.
//
// Each frame is what one of them still has to read, with the plan that reads it. The stack never
// holds more than `max_nesting` frames: past that, Push refuses. Run steps the frame on top until
// the stack is back where a value began; a step reads a little of the frame on top and may push a
// frame (a value inside it) or pop it (its end). A frame dropped before its end (a failed read)
// gives back the map entry it was reading.
//
// Internal to wire/: the decoder keeps one per stream.
#ifndef TALKERY_WIRE_FRAME_STACK_H_
#define TALKERY_WIRE_FRAME_STACK_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wire/plan_cache.h"

namespace wire {

// One record, list, array or map being read.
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

class FrameStack {
 public:
  explicit FrameStack(int max_nesting) : max_nesting_(max_nesting) {}

  // Frames held: the depth of the value being read.
  std::size_t size() const { return frames_.size(); }
  int depth() const { return static_cast<int>(frames_.size()); }
  // Whether one more frame fits.
  bool full() const { return depth() >= max_nesting_; }
  Frame& back() { return frames_.back(); }

  // A new frame on top, or nullptr when the stack is full.
  Frame* Push() {
    if (full()) return nullptr;
    // Made in place: a frame built elsewhere and copied in costs a stalled copy per level.
    return &frames_.emplace_back();
  }
  // Drops the frame on top, with the map entry it was reading, if any.
  void Pop() {
    Frame& frame = frames_.back();
    if (frame.entry != nullptr) frame.plan.value->local->map_ops->drop_entry(frame.entry);
    frames_.pop_back();
  }
  // Drops every frame above the first `floor`.
  void DropAbove(std::size_t floor) {
    while (frames_.size() > floor)
      Pop();
  }

  // Calls `step(frame on top)` until no more than `floor` frames are left. When a step fails,
  // drops the frames above `floor` and returns false.
  template <typename Step>
  bool Run(std::size_t floor, Step&& step) {
    while (frames_.size() > floor) {
      if (!step(frames_.back())) {
        DropAbove(floor);
        return false;
      }
    }
    return true;
  }

 private:
  const int max_nesting_;
  std::vector<Frame> frames_;
};

}  // namespace wire

#endif  // TALKERY_WIRE_FRAME_STACK_H_
