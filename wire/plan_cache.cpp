/*
 * Owns the compiled plans in three maps and lists the keys each build adds. The Add methods write
 * to both; Settle uses the lists to undo a failed build. Plans live behind unique_ptr, so their
 * addresses hold when a map rehashes.
 */
#include "wire/plan_cache.h"

namespace wire {

RecordMatcher* PlanCache::FindMatcher(const Key& key) const {
  const auto it = matchers_.find(key);
  return it == matchers_.end() ? nullptr : it->second.get();
}

const ValuePlan* PlanCache::FindTopPlan(const Key& key) const {
  const auto it = top_plans_.find(key);
  return it == top_plans_.end() ? nullptr : it->second->back().get();
}

SkipPlan* PlanCache::FindSkipPlan(TypeId id) const {
  const auto it = skip_plans_.find(id);
  return it == skip_plans_.end() ? nullptr : it->second.get();
}

RecordMatcher* PlanCache::AddMatcher(const Key& key) {
  auto& slot = matchers_[key];
  slot = std::make_unique<RecordMatcher>();
  slot->local = key.first;
  new_matchers_.push_back(key);
  return slot.get();
}

const ValuePlan* PlanCache::AddTopPlan(const Key& key, std::unique_ptr<PlanSet> plans) {
  // Taken first, as the move leaves plans null; the set must not be empty.
  const ValuePlan* plan = plans->back().get();
  top_plans_[key] = std::move(plans);
  new_top_plans_.push_back(key);
  return plan;
}

SkipPlan* PlanCache::AddSkipPlan(TypeId id) {
  auto& slot = skip_plans_[id];
  slot = std::make_unique<SkipPlan>();
  new_skip_plans_.push_back(id);
  return slot.get();
}

void PlanCache::Settle(bool ok) {
  if (!ok) {
    for (const Key& key : new_matchers_)
      matchers_.erase(key);
    for (const Key& key : new_top_plans_)
      top_plans_.erase(key);
    for (const TypeId id : new_skip_plans_)
      skip_plans_.erase(id);
  }
  // Cleared on success too, or a later failed build would erase plans already kept.
  new_matchers_.clear();
  new_top_plans_.clear();
  new_skip_plans_.clear();
}

}  // namespace wire
