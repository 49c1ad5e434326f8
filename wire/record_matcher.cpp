// Compiling plans from received definitions: record matchers, value plans and skip plans.
#include <array>
#include <string>
#include <system_error>
#include <thread>

#include "wire/decoder_state.h"
#include "wire/wire_error.h"

namespace wire {
namespace {

// The records that describe types have fixed layouts; a peer never defines them. They serve as
// both the received and the local description when a definition is read.
RecordDescription Describing(const char* name, TypeId id,
                             std::initializer_list<FieldDescription> fields) {
  return RecordDescription{TypeHeader{name, id}, fields};
}

const RecordDescription* PredefinedRecord(TypeId id) {
  // Never destroyed: a detached thread may still decode while the process exits.
  static const auto& records = *new std::array<RecordDescription, 9>{
      Describing("TypeDefinition", kTypeDefinitionId,
                 {{"Array", kArrayDescriptionId},
                  {"List", kListDescriptionId},
                  {"Record", kRecordDescriptionId},
                  {"Map", kMapDescriptionId},
                  {"SelfEncoded", kSelfEncodedDescriptionId},
                  {"SelfEncodedBytes", kSelfEncodedDescriptionId},
                  {"SelfEncodedText", kSelfEncodedDescriptionId}}),
      Describing("ArrayDescription", kArrayDescriptionId,
                 {{"Header", kTypeHeaderId}, {"Elem", kIntId}, {"Len", kIntId}}),
      Describing("TypeHeader", kTypeHeaderId, {{"Name", kStringId}, {"Id", kIntId}}),
      Describing("ListDescription", kListDescriptionId,
                 {{"Header", kTypeHeaderId}, {"Elem", kIntId}}),
      Describing("RecordDescription", kRecordDescriptionId,
                 {{"Header", kTypeHeaderId}, {"Fields", kFieldDescriptionListId}}),
      Describing("FieldDescription", kFieldDescriptionId, {{"Name", kStringId}, {"Id", kIntId}}),
      RecordDescription{},  // 22 is the list of field descriptions, not a record
      Describing("MapDescription", kMapDescriptionId,
                 {{"Header", kTypeHeaderId}, {"Key", kIntId}, {"Elem", kIntId}}),
      Describing("SelfEncodedDescription", kSelfEncodedDescriptionId, {{"Header", kTypeHeaderId}}),
  };
  if (id < kTypeDefinitionId || id > kSelfEncodedDescriptionId || id == kFieldDescriptionListId) {
    return nullptr;
  }
  return &records[static_cast<std::size_t>(id - kTypeDefinitionId)];
}

bool BeginsUpper(const std::string& name) {
  return !name.empty() && name.front() >= 'A' && name.front() <= 'Z';
}

const FieldLayout* FindField(const RecordLayout& layout, const std::string& name) {
  for (const FieldLayout& field : layout.fields) {
    if (field.exported && field.name == name) return &field;
  }
  return nullptr;
}

bool IsSelfEncoded(const TypeDefinition& d) {
  return d.SelfEncoded || d.SelfEncodedBytes || d.SelfEncodedText;
}

// Error texts are formed out of line so that the recursive builders keep small stack frames.
[[gnu::noinline]] base::Error NotARecord(const LocalType* local) {
  return PrefixedError("type mismatch in decoder: want struct type " +
                       (local != nullptr ? TypeText(*local) : std::string("struct {}")) +
                       "; got non-struct");
}

[[gnu::noinline]] base::Error EmptyFieldName(const RecordDescription& r) {
  return PrefixedError("empty name for remote field of type " + r.Header.Name);
}

[[gnu::noinline]] base::Error WrongType(const LocalType& local, const RecordDescription& r,
                                        const FieldDescription& f) {
  return PrefixedError("wrong type (" + TypeText(local) + ") for received field " + r.Header.Name +
                       "." + f.Name);
}

[[gnu::noinline]] base::Error Undefined(const TypeRegistry& registry, TypeId id) {
  return PrefixedError("bad data: undefined type " + registry.TextOf(id));
}

[[gnu::noinline]] base::Error CannotSkip(const TypeRegistry& registry, TypeId id) {
  return PrefixedError("bad data: ignore can't handle type " + registry.TextOf(id));
}

}  // namespace

const TypeDefinition* DecoderState::Received(TypeId id) const {
  const auto it = received_.find(id);
  return it == received_.end() ? nullptr : &it->second;
}

void DecoderState::BeginBuild() {
  ++build_depth_;
}

bool DecoderState::EndBuild(bool ok) {
  if (--build_depth_ > 0) return ok;
  if (!ok) {
    for (const auto& key : new_matchers_)
      matchers_.erase(key);
    for (const auto& key : new_top_plans_)
      top_plans_.erase(key);
    for (const TypeId id : new_skip_plans_)
      skip_plans_.erase(id);
  }
  new_matchers_.clear();
  new_top_plans_.clear();
  new_skip_plans_.clear();
  return ok;
}

bool RunOnFreshStack(const std::function<void()>& step) {
  try {
    std::thread(step).join();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

const RecordMatcher* DecoderState::MatcherFor(const LocalType* local, TypeId id) {
  const MatcherKey key{local, id};
  if (const auto it = matchers_.find(key); it != matchers_.end()) return it->second.get();
  // A matcher that only skips is part of the skip plan that asked for it, which already counts
  // as one level of nesting.
  if (local == nullptr) return BuildMatcher(local, id);
  return Nested([&] { return BuildMatcher(local, id); });
}

const RecordMatcher* DecoderState::BuildMatcher(const LocalType* local, TypeId id) {
  const MatcherKey key{local, id};

  // Entered before it is built, so that a record that contains itself reuses it.
  auto& slot = matchers_[key];
  slot = std::make_unique<RecordMatcher>();
  RecordMatcher* matcher = slot.get();
  new_matchers_.push_back(key);
  ++stats_.matchers_built;
  matcher->local = local;

  const RecordDescription* received = nullptr;
  if (id >= 1 && id <= kSelfEncodedDescriptionId) {  // predefined numbers
    received = PredefinedRecord(id);
  } else {
    const TypeDefinition* definition = Received(id);
    if (definition == nullptr) {
      Fail(PrefixedError("unknown type id or corrupted data"));
      return nullptr;
    }
    if (definition->Record) received = &*definition->Record;
  }
  if (received == nullptr) {
    Fail(NotARecord(local));
    return nullptr;
  }

  matcher->entries.resize(received->Fields.size());
  for (std::size_t i = 0; i < received->Fields.size(); ++i) {
    const FieldDescription& field = received->Fields[i];
    if (field.Name.empty()) {
      Fail(EmptyFieldName(*received));
      return nullptr;
    }
    const FieldLayout* target = nullptr;
    if (local != nullptr && BeginsUpper(field.Name))
      target = FindField(local->layout(), field.Name);
    RecordMatcher::Entry& entry = matcher->entries[i];
    if (target == nullptr) {
      entry.skip = SkipPlanFor(field.Id);
      if (entry.skip == nullptr) return nullptr;
      continue;
    }
    if (!IsCompatible(*target->type, field.Id)) {
      Fail(WrongType(*target->type, *received, field));
      return nullptr;
    }
    entry.plan = ValuePlanFor(*target->type, field.Id, field.Name, false, matcher->plans);
    if (entry.plan == nullptr) return nullptr;
    entry.offset = target->offset;
    ++matcher->paired;
  }
  return matcher;
}

bool DecoderState::IsCompatible(const LocalType& local, TypeId id) {
  std::unordered_map<const LocalType*, TypeId> in_progress;
  return IsCompatibleIn(local, id, in_progress);
}

bool DecoderState::IsCompatibleIn(const LocalType& local, TypeId id,
                                  std::unordered_map<const LocalType*, TypeId>& in_progress) {
  if (const auto it = in_progress.find(&local); it != in_progress.end()) return it->second == id;
  in_progress.emplace(&local, id);
  const TypeDefinition* d = Received(id);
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
      return IsCompatibleIn(*local.element, id, in_progress);
    case Kind::kList:
      if (id == kFieldDescriptionListId) {
        return IsCompatibleIn(*local.element, kFieldDescriptionId, in_progress);
      }
      return d != nullptr && d->List && IsCompatibleIn(*local.element, d->List->Elem, in_progress);
    case Kind::kArray:
      return d != nullptr && d->Array && d->Array->Len == static_cast<std::int64_t>(local.length) &&
             IsCompatibleIn(*local.element, d->Array->Elem, in_progress);
    case Kind::kMap:
      return d != nullptr && d->Map && IsCompatibleIn(*local.key, d->Map->Key, in_progress) &&
             IsCompatibleIn(*local.element, d->Map->Elem, in_progress);
    case Kind::kRecord:
      return true;  // the record's own pairing decides
  }
  return false;
}

const ValuePlan* DecoderState::ValuePlanFor(const LocalType& local, TypeId id, std::string name,
                                            bool in_list,
                                            std::vector<std::unique_ptr<ValuePlan>>& owner) {
  auto plan = std::make_unique<ValuePlan>();
  plan->local = &local;
  plan->in_list = in_list;
  const TypeDefinition* d = Received(id);
  switch (local.kind) {
    case Kind::kReference:
      plan->element = ValuePlanFor(*local.element, id, name, in_list, owner);
      if (plan->element == nullptr) return nullptr;
      break;
    case Kind::kList: {
      const TypeId element = id == kFieldDescriptionListId ? kFieldDescriptionId : d->List->Elem;
      plan->element = ValuePlanFor(*local.element, element, "element of " + name, true, owner);
      if (plan->element == nullptr) return nullptr;
      break;
    }
    case Kind::kArray:
      plan->element =
          ValuePlanFor(*local.element, d->Array->Elem, "element of " + name, true, owner);
      if (plan->element == nullptr) return nullptr;
      break;
    case Kind::kMap:
      plan->key = ValuePlanFor(*local.key, d->Map->Key, name, false, owner);
      plan->element = ValuePlanFor(*local.element, d->Map->Elem, name, false, owner);
      if (plan->key == nullptr || plan->element == nullptr) return nullptr;
      break;
    case Kind::kRecord:
      plan->matcher = MatcherFor(&local, id);
      if (plan->matcher == nullptr) return nullptr;
      break;
    default:
      break;
  }
  plan->name = std::move(name);
  owner.push_back(std::move(plan));
  return owner.back().get();
}

std::string DecoderState::ReceivedTypeText(TypeId id) const {
  std::string text = registry_.TextOf(id);
  if (text != "<nil>") return text;
  if (const TypeDefinition* d = Received(id); d != nullptr) {
    if (const std::string* name = d->HeaderName(); name != nullptr && !name->empty()) return *name;
  }
  return "unknown type";
}

const ValuePlan* DecoderState::TopValuePlanFor(const LocalType& local, TypeId id) {
  const MatcherKey key{&local, id};
  if (const auto it = top_plans_.find(key); it != top_plans_.end()) {
    return it->second->back().get();
  }
  if (!IsCompatible(local, id)) {
    Fail(PrefixedError("decoding into local type " + TypeText(local) + ", received remote type " +
                       ReceivedTypeText(id)));
    return nullptr;
  }
  auto owner = std::make_unique<PlanSet>();
  const ValuePlan* plan = ValuePlanFor(local, id, TypeText(local), false, *owner);
  if (plan == nullptr) return nullptr;
  top_plans_.emplace(key, std::move(owner));
  new_top_plans_.push_back(key);
  return plan;
}

const SkipPlan* DecoderState::SkipPlanFor(TypeId id) {
  if (const auto it = skip_plans_.find(id); it != skip_plans_.end()) return it->second.get();
  return Nested([&] { return BuildSkipPlan(id); });
}

const SkipPlan* DecoderState::BuildSkipPlan(TypeId id) {
  // Entered before it is built, so that a type that contains itself reuses it.
  auto& slot = skip_plans_[id];
  slot = std::make_unique<SkipPlan>();
  SkipPlan* plan = slot.get();
  new_skip_plans_.push_back(id);
  ++stats_.skip_plans_built;

  switch (id) {
    case kBoolId:
    case kIntId:
    case kUintId:
    case kFloatId:
      plan->op = SkipPlan::Op::kUint;
      return plan;
    case kComplexId:
      plan->op = SkipPlan::Op::kComplex;
      return plan;
    case kBytesId:
    case kStringId:
      plan->op = SkipPlan::Op::kBytes;
      return plan;
    case kInterfaceId:
      plan->op = SkipPlan::Op::kInterface;
      return plan;
    default:
      break;
  }
  const TypeDefinition* d = Received(id);
  if (d == nullptr) {
    Fail(Undefined(registry_, id));
    return nullptr;
  }
  if (d->Array) {
    plan->op = SkipPlan::Op::kArray;
    plan->length = d->Array->Len;
    plan->element = SkipPlanFor(d->Array->Elem);
    return plan->element != nullptr ? plan : nullptr;
  }
  if (d->Map) {
    plan->op = SkipPlan::Op::kMap;
    plan->key = SkipPlanFor(d->Map->Key);
    if (plan->key == nullptr) return nullptr;
    plan->element = SkipPlanFor(d->Map->Elem);
    return plan->element != nullptr ? plan : nullptr;
  }
  if (d->List) {
    plan->op = SkipPlan::Op::kList;
    plan->element = SkipPlanFor(d->List->Elem);
    return plan->element != nullptr ? plan : nullptr;
  }
  if (d->Record) {
    plan->op = SkipPlan::Op::kRecord;
    plan->matcher = MatcherFor(nullptr, id);
    return plan->matcher != nullptr ? plan : nullptr;
  }
  if (IsSelfEncoded(*d)) {
    plan->op = SkipPlan::Op::kSelfEncoded;
    return plan;
  }
  Fail(CannotSkip(registry_, id));
  return nullptr;
}

}  // namespace wire
