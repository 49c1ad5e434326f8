/*
 * One mutex guards a map of entries keyed by member address, a list of idle members and a count of
 * open ones. Admit enters a member in all three, SetIdle moves it on or off the list, and Remove
 * takes back what still stands. An evicted entry stays in the map until Remove.
 */
#include "server/connection_registry.h"

#include <utility>

namespace server {

ConnectionRegistry::Admission ConnectionRegistry::Admit(const std::shared_ptr<Member>& member,
                                                        std::shared_ptr<Member>& evicted) {
  std::lock_guard lock(mutex_);
  if (open_ >= limit_) {
    if (idle_.empty()) return Admission::kRefused;
    Entry& victim = entries_.at(idle_.front());
    idle_.pop_front();
    victim.idle = false;
    victim.evicted = true;
    evicted = victim.member.lock();
    // At a limit of 2 with 2 open, the count drops to 1 here and the newcomer restores 2. Remove
    // skips the decrement for an evicted entry, so its place is not given back twice.
    --open_;
  }
  Entry& entry = entries_[member.get()];
  entry.member = member;
  entry.idle = true;
  entry.idle_position = idle_.insert(idle_.end(), member.get());
  ++open_;
  return Admission::kAdmitted;
}

bool ConnectionRegistry::SetIdle(const Member& member, bool idle) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(&member);
  if (it == entries_.end() || it->second.evicted) return false;
  Entry& entry = it->second;
  if (idle && !entry.idle) {
    entry.idle_position = idle_.insert(idle_.end(), &member);
  } else if (!idle && entry.idle) {
    // Erasing other elements leaves a std::list iterator valid, so the stored position needs no
    // search.
    idle_.erase(entry.idle_position);
  }
  entry.idle = idle;
  return true;
}

void ConnectionRegistry::Remove(const Member& member) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(&member);
  if (it == entries_.end()) return;
  if (it->second.idle) idle_.erase(it->second.idle_position);
  if (!it->second.evicted) --open_;
  entries_.erase(it);
}

std::vector<std::shared_ptr<ConnectionRegistry::Member>> ConnectionRegistry::All() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Member>> all;
  all.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) {
    if (auto member = entry.member.lock()) all.push_back(std::move(member));
  }
  return all;
}

std::size_t ConnectionRegistry::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t ConnectionRegistry::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace server
