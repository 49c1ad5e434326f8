// Compiling plans from received definitions: record matchers, value plans and skip plans.
#include <array>
#include <string>
#include <string_view>

#include "wire/decoder_state.h"
#include "wire/errors.h"

namespace wire {
namespace {

// The records that describe types have fixed layouts; a peer never defines them. They serve as
// both the received and the local description when a definition is read.
const ReceivedType* PredefinedRecord(TypeId id) {
  // The predefined list, number 22, is turned away here along with the scalars.
  const ReceivedType* type = PredefinedReceived(id);
  return type != nullptr && type->kind == ReceivedType::Kind::kRecord ? type : nullptr;
}

// The same test by which MakeFieldLayout marks a local field as exported; an empty name fails it.
bool BeginsUpper(std::string_view name) {
  return !name.empty() && name.front() >= 'A' && name.front() <= 'Z';
}

const FieldLayout* FindField(const RecordLayout& layout, std::string_view name) {
  for (const FieldLayout& field : layout.fields) {
    if (field.exported && field.name == name) return &field;
  }
  return nullptr;
}

bool IsSelfEncoded(const ReceivedType& d) {
  return d.kind == ReceivedType::Kind::kSelfEncoded;
}

// Error texts are formed out of line so that the recursive builders keep small stack frames.
[[gnu::noinline]] base::Error NotARecord(const LocalType* local) {
  // `local` is null for a matcher that only skips, which has no type to name.
  return errors::Prefixed("type mismatch in decoder: want struct type " +
                          (local != nullptr ? TypeText(*local) : std::string("struct {}")) +
                          "; got non-struct");
}

[[gnu::noinline]] base::Error EmptyFieldName(const ReceivedType& r) {
  return errors::Prefixed("empty name for remote field of type " + std::string(r.name()));
}

[[gnu::noinline]] base::Error WrongType(const LocalType& local, const ReceivedType& r,
                                        const ReceivedField& f) {
  return errors::Prefixed("wrong type (" + TypeText(local) + ") for received field " +
                          std::string(r.name()) + "." + std::string(r.FieldName(f)));
}

[[gnu::noinline]] base::Error Undefined(const TypeRegistry& registry, TypeId id) {
  return errors::UndefinedType(registry.TextOf(id));
}

[[gnu::noinline]] base::Error CannotSkip(const TypeRegistry& registry, TypeId id) {
  return errors::CannotSkip(registry.TextOf(id));
}

}  // namespace

bool DecoderState::TooDeep() {
  return Fail(errors::NestingTooDeep(limits_.max_nesting));
}

void DecoderState::BeginBuild() {
  cache_.BeginBuild();
}

// The queue is dropped only once the cache reports no build under way. `ok` is handed back
// unchanged.
bool DecoderState::EndBuild(bool ok) {
  cache_.EndBuild(ok);
  if (!cache_.building()) queued_.clear();
  return ok;
}

// The slot may still be empty when MatcherSlot returns it; FinishBuilds fills it and everything it
// leads to. A caller therefore gets a complete matcher or nullptr.
const RecordMatcher* DecoderState::MatcherFor(const LocalType* local, TypeId id) {
  const RecordMatcher* matcher = MatcherSlot(local, id, frames_.depth());
  return matcher != nullptr && FinishBuilds() ? matcher : nullptr;
}

const SkipPlan* DecoderState::SkipPlanFor(TypeId id) {
  const SkipPlan* plan = SkipSlot(id, frames_.depth());
  return plan != nullptr && FinishBuilds() ? plan : nullptr;
}

// Returns the matcher for this pair of local type and number, queueing it for BuildMatcher if it
// is new. The pointer can be stored at once, but the entries are there only after FinishBuilds has
// run.
RecordMatcher* DecoderState::MatcherSlot(const LocalType* local, TypeId id, int depth) {
  const PlanCache::Key key{local, id};
  // The lookup comes before the depth test, so a type that refers back to itself ends here instead
  // of running into the nesting limit.
  if (RecordMatcher* found = cache_.FindMatcher(key); found != nullptr) return found;
  // A matcher that only skips is part of the skip plan that asked for it, which already counts
  // as one level of nesting.
  if (local != nullptr) {
    if (depth >= limits_.max_nesting) {
      TooDeep();
      return nullptr;
    }
    ++depth;
  }
  // Entered before it is built, so that a record that contains itself reuses it.
  RecordMatcher* matcher = cache_.AddMatcher(key);
  ++stats_.matchers_built;
  queued_.push_back({matcher, nullptr, id, depth});
  return matcher;
}

// Every new plan counts as one level, scalars included. Starting at depth 0, a list of lists of
// int needs three levels, so max_nesting 3 admits it and 2 refuses it at the int, unless the int's
// plan is already cached.
SkipPlan* DecoderState::SkipSlot(TypeId id, int depth) {
  if (SkipPlan* found = cache_.FindSkipPlan(id); found != nullptr) return found;
  if (depth >= limits_.max_nesting) {
    TooDeep();
    return nullptr;
  }
  // Entered before it is built, so that a type that contains itself reuses it.
  SkipPlan* plan = cache_.AddSkipPlan(id);
  ++stats_.skip_plans_built;
  queued_.push_back({nullptr, plan, id, depth + 1});
  return plan;
}

bool DecoderState::FinishBuilds() {
  // The last entered is filled first, so that failures are found in the order a depth-first
  // build would find them.
  while (!queued_.empty()) {
    // Copied out before the build, since BuildMatcher and BuildSkipPlan push to the same queue and
    // may move its elements.
    const QueuedBuild next = queued_.back();
    queued_.pop_back();
    const bool ok = next.matcher != nullptr ? BuildMatcher(*next.matcher, next.id, next.depth)
                                            : BuildSkipPlan(*next.skip, next.id, next.depth);
    if (!ok) {
      queued_.clear();
      return false;
    }
  }
  return true;
}

// Makes one entry per received field, in the order received, each with either a value plan or a
// skip plan. If Sender and Extra are received for a local record of Sender and Content, Sender
// gets a plan, Extra a skip, `paired` becomes 1 and Content has no entry.
bool DecoderState::BuildMatcher(RecordMatcher& matcher, TypeId id, int depth) {
  const LocalType* local = matcher.local;
  const ReceivedType* received = nullptr;
  // A predefined number that is no record, such as 6, thus fails as a non-struct rather than as an
  // unknown type id.
  if (id >= 1 && id <= kSelfEncodedDescriptionId) {  // predefined numbers
    received = PredefinedRecord(id);
  } else {
    const ReceivedType* definition = Received(id);
    if (definition == nullptr) return Fail(errors::Prefixed("unknown type id or corrupted data"));
    if (definition->kind == ReceivedType::Kind::kRecord) received = definition;
  }
  if (received == nullptr) return Fail(NotARecord(local));

  matcher.entries.resize(received->field_count);
  for (std::size_t i = 0; i < received->field_count; ++i) {
    const ReceivedField& field = received->fields[i];
    const std::string_view name = received->FieldName(field);
    if (name.empty()) return Fail(EmptyFieldName(*received));
    const FieldLayout* target = nullptr;
    // Without a local record, or for a name that cannot match an exported field, the field goes
    // straight to skipping.
    if (local != nullptr && BeginsUpper(name)) target = FindField(local->layout(), name);
    RecordMatcher::Entry& entry = matcher.entries[i];
    if (target == nullptr) {
      entry.skip = SkipSlot(field.id, depth);
      if (entry.skip == nullptr) return false;
      continue;
    }
    // Must come before ValuePlanFor, which follows the received definition's element and key
    // without checking that there is one.
    if (!IsCompatible(*target->type, field.id)) {
      return Fail(WrongType(*target->type, *received, field));
    }
    // The plans belong to matcher.plans; the entry only points at the outermost one.
    entry.plan =
        ValuePlanFor(*target->type, field.id, std::string(name), false, matcher.plans, depth);
    if (entry.plan == nullptr) return false;
    entry.offset = target->offset;
    entry.text = entry.plan->local->kind == Kind::kString;
    ++matcher.paired;
  }
  return true;
}

bool DecoderState::IsCompatible(const LocalType& local, TypeId id) {
  std::unordered_map<const LocalType*, TypeId> in_progress;
  return IsCompatibleIn(local, id, in_progress);
}

// Walks the local type and the received number together. `in_progress` ends the recursion of types
// that contain themselves: a local type met again fits only if it meets the same number. Entries
// stay for the whole call, so this also holds side by side: a map whose key and element are the
// same local list type needs the same number for both.
bool DecoderState::IsCompatibleIn(const LocalType& local, TypeId id,
                                  std::unordered_map<const LocalType*, TypeId>& in_progress) {
  if (const auto it = in_progress.find(&local); it != in_progress.end()) return it->second == id;
  in_progress.emplace(&local, id);
  const ReceivedType* d = Received(id);
  using K = ReceivedType::Kind;
  // No local type writes its own bytes, so a received self-encoded type fits none.
  if (d != nullptr && IsSelfEncoded(*d)) return false;
  switch (local.kind) {
    case Kind::kBool:
      return id == kBoolId;
    case Kind::kInt:
      return id == kIntId;
    case Kind::kUint:
      return id == kUintId;
    case Kind::kFloat:
      return id == kFloatId;
    case Kind::kComplex:
      return id == kComplexId;
    case Kind::kString:
      return id == kStringId;
    case Kind::kBytes:
      return id == kBytesId;
    case Kind::kReference:
      // A reference has no counterpart in the received type, so its target is held against the
      // same number.
      return IsCompatibleIn(*local.element, id, in_progress);
    case Kind::kList:
      // Decided by the number alone, without consulting `d`.
      if (id == kFieldDescriptionListId) {
        return IsCompatibleIn(*local.element, kFieldDescriptionId, in_progress);
      }
      return d != nullptr && d->kind == K::kList &&
             IsCompatibleIn(*local.element, d->element, in_progress);
    case Kind::kArray:
      return d != nullptr && d->kind == K::kArray &&
             d->length == static_cast<std::int64_t>(local.length) &&
             IsCompatibleIn(*local.element, d->element, in_progress);
    case Kind::kMap:
      return d != nullptr && d->kind == K::kMap &&
             IsCompatibleIn(*local.key, d->key, in_progress) &&
             IsCompatibleIn(*local.element, d->element, in_progress);
    // Even number 2 (int) passes here; BuildMatcher then refuses it with NotARecord.
    case Kind::kRecord:
      return true;  // the record's own pairing decides
  }
  return false;
}

// Builds the plan for one value and, first, the plans of its parts. IsCompatible must have
// accepted the pair, because `d` is used unchecked below. A failure in any part returns nullptr.
const ValuePlan* DecoderState::ValuePlanFor(const LocalType& local, TypeId id, std::string name,
                                            bool in_list,
                                            std::vector<std::unique_ptr<ValuePlan>>& owner,
                                            int depth) {
  // Recursion here follows the local type's own structure, which the program fixed; every record
  // inside it is queued instead.
  auto plan = std::make_unique<ValuePlan>();
  plan->local = &local;
  plan->in_list = in_list;
  const ReceivedType* d = Received(id);
  switch (local.kind) {
    case Kind::kReference:
      plan->element = ValuePlanFor(*local.element, id, name, in_list, owner, depth);
      if (plan->element == nullptr) return nullptr;
      break;
    case Kind::kList: {
      // For the predefined list the element number is known, and `d` is not touched.
      const TypeId element = id == kFieldDescriptionListId ? kFieldDescriptionId : d->element;
      // The prefix grows with each level: a list of lists in Rows names its innermost value
      // "element of element of Rows". Map keys and elements keep the map's own name.
      plan->element =
          ValuePlanFor(*local.element, element, "element of " + name, true, owner, depth);
      if (plan->element == nullptr) return nullptr;
      break;
    }
    case Kind::kArray:
      plan->element =
          ValuePlanFor(*local.element, d->element, "element of " + name, true, owner, depth);
      if (plan->element == nullptr) return nullptr;
      break;
    case Kind::kMap:
      plan->key = ValuePlanFor(*local.key, d->key, name, false, owner, depth);
      plan->element = ValuePlanFor(*local.element, d->element, name, false, owner, depth);
      if (plan->key == nullptr || plan->element == nullptr) return nullptr;
      break;
    case Kind::kRecord:
      // The matcher may still be unfilled; the plan needs only its address until FinishBuilds
      // runs.
      plan->matcher = MatcherSlot(&local, id, depth);
      if (plan->matcher == nullptr) return nullptr;
      break;
    default:
      break;
  }
  plan->name = std::move(name);
  // Parts were added by the calls above, so the plan for the whole value ends up last in `owner`.
  owner.push_back(std::move(plan));
  return owner.back().get();
}

// Prefers the registry's text, then the name the peer sent, and falls back to a fixed phrase when
// neither exists.
std::string DecoderState::ReceivedTypeText(TypeId id) const {
  std::string text = registry_.TextOf(id);
  if (text != "<nil>") return text;
  if (const ReceivedType* d = Received(id); d != nullptr && !d->name().empty()) {
    return std::string(d->name());
  }
  return "unknown type";
}

// Like a field's plan, but for a whole value, and cached by local type and number. Failures leave
// no top plan in the cache.
const ValuePlan* DecoderState::TopValuePlanFor(const LocalType& local, TypeId id) {
  const PlanCache::Key key{&local, id};
  if (const ValuePlan* found = cache_.FindTopPlan(key); found != nullptr) return found;
  if (!IsCompatible(local, id)) {
    Fail(errors::Prefixed("decoding into local type " + TypeText(local) +
                          ", received remote type " + ReceivedTypeText(id)));
    return nullptr;
  }
  // Held locally until the build succeeds, so an early return frees the plans made so far.
  auto owner = std::make_unique<PlanCache::PlanSet>();
  const ValuePlan* plan = ValuePlanFor(local, id, TypeText(local), false, *owner, frames_.depth());
  // The plan is cached only after the queue is drained, so a cached plan never points to a matcher
  // still waiting to be built.
  if (plan == nullptr || !FinishBuilds()) return nullptr;
  return cache_.AddTopPlan(key, std::move(owner));
}

// Fills a slot that other plans may already point to, hence in place. The number alone settles
// scalars and interfaces; other types need their received definition.
bool DecoderState::BuildSkipPlan(SkipPlan& slot, TypeId id, int depth) {
  SkipPlan* plan = &slot;
  switch (id) {
    case kBoolId:
    case kIntId:
    case kUintId:
    case kFloatId:
      plan->op = SkipPlan::Op::kUint;
      return true;
    case kComplexId:
      plan->op = SkipPlan::Op::kComplex;
      return true;
    case kBytesId:
    case kStringId:
      plan->op = SkipPlan::Op::kBytes;
      return true;
    case kInterfaceId:
      plan->op = SkipPlan::Op::kInterface;
      return true;
    default:
      break;
  }
  const ReceivedType* d = Received(id);
  if (d == nullptr) return Fail(Undefined(registry_, id));
  switch (d->kind) {
    case ReceivedType::Kind::kArray:
      plan->op = SkipPlan::Op::kArray;
      plan->length = d->length;
      // For a list 65 whose element is 65 again, as for an array, SkipSlot finds the plan being
      // built, and `element` points back to it.
      plan->element = SkipSlot(d->element, depth);
      return plan->element != nullptr;
    case ReceivedType::Kind::kMap:
      plan->op = SkipPlan::Op::kMap;
      plan->key = SkipSlot(d->key, depth);
      if (plan->key == nullptr) return false;
      plan->element = SkipSlot(d->element, depth);
      return plan->element != nullptr;
    case ReceivedType::Kind::kList:
      plan->op = SkipPlan::Op::kList;
      plan->element = SkipSlot(d->element, depth);
      return plan->element != nullptr;
    case ReceivedType::Kind::kRecord:
      plan->op = SkipPlan::Op::kRecord;
      // With no local type, BuildMatcher gives every field a skip plan.
      plan->matcher = MatcherSlot(nullptr, id, depth);
      return plan->matcher != nullptr;
    case ReceivedType::Kind::kSelfEncoded:
      plan->op = SkipPlan::Op::kSelfEncoded;
      return true;
    case ReceivedType::Kind::kUndescribed:
      break;
  }
  // Reached only by a definition that describes no type.
  return Fail(CannotSkip(registry_, id));
}

}  // namespace wire
