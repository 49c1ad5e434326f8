#include "wire/type_registry.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "wire/errors.h"
#include "wire/message_buffer.h"
#include "wire/type_definition.h"
#include "wire/value_writer.h"

namespace wire {
namespace {

// The described types by local type, for lookups that take no lock: an open-addressing table
// whose slots are only ever filled, never changed or emptied. One writer at a time (the registry
// holds its lock) fills a slot's value before publishing its key, so a reader that sees the key
// sees the value. A full table is replaced by one twice its size; replaced tables stay alive until
// the index goes, because a reader may still be probing one.
class LookupIndex {
 public:
  LookupIndex() : current_(Grow(16)) {}

  const TypeInfo* Find(const LocalType* key) const {
    const Table& table = *current_.load(std::memory_order_acquire);
    for (std::size_t i = Hash(key) & table.mask;; i = (i + 1) & table.mask) {
      const LocalType* slot_key = table.slots[i].key.load(std::memory_order_acquire);
      if (slot_key == key) return table.slots[i].value.load(std::memory_order_relaxed);
      if (slot_key == nullptr) return nullptr;
    }
  }

  // Adds `key`, which the index does not hold yet. Callers serialize calls to Insert.
  void Insert(const LocalType* key, const TypeInfo* value) {
    Table* table = current_.load(std::memory_order_relaxed);
    if ((count_ + 1) * 2 > table->mask + 1) {
      Table* bigger = Grow((table->mask + 1) * 2);
      for (std::size_t i = 0; i <= table->mask; ++i) {
        const LocalType* k = table->slots[i].key.load(std::memory_order_relaxed);
        if (k != nullptr) Place(*bigger, k, table->slots[i].value.load(std::memory_order_relaxed));
      }
      current_.store(bigger, std::memory_order_release);
      table = bigger;
    }
    Place(*table, key, value);
    ++count_;
  }

 private:
  struct Slot {
    std::atomic<const LocalType*> key{nullptr};
    std::atomic<const TypeInfo*> value{nullptr};
  };
  struct Table {
    std::size_t mask;
    std::unique_ptr<Slot[]> slots;
  };

  static std::size_t Hash(const LocalType* key) {
    // Layouts are at least 8-byte aligned; mix the address so neighbours spread out.
    return static_cast<std::size_t>(
        (reinterpret_cast<std::uintptr_t>(key) >> 3) * 0x9E3779B97F4A7C15ull >> 17);
  }

  static void Place(Table& table, const LocalType* key, const TypeInfo* value) {
    std::size_t i = Hash(key) & table.mask;
    while (table.slots[i].key.load(std::memory_order_relaxed) != nullptr)
      i = (i + 1) & table.mask;
    table.slots[i].value.store(value, std::memory_order_relaxed);
    table.slots[i].key.store(key, std::memory_order_release);
  }

  Table* Grow(std::size_t size) {
    tables_.push_back(std::make_unique<Table>(Table{size - 1, std::make_unique<Slot[]>(size)}));
    return tables_.back().get();
  }

  std::vector<std::unique_ptr<Table>> tables_;  // every table made, the current one last
  std::atomic<Table*> current_;
  std::size_t count_ = 0;
};

// The local type of each predefined number that describes types (the records and their list).
const LocalType* DescribingType(TypeId id) {
  switch (id) {
    case kTypeDefinitionId:
      return &LocalTypeOf<TypeDefinition>();
    case kArrayDescriptionId:
      return &LocalTypeOf<ArrayDescription>();
    case kTypeHeaderId:
      return &LocalTypeOf<TypeHeader>();
    case kListDescriptionId:
      return &LocalTypeOf<ListDescription>();
    case kRecordDescriptionId:
      return &LocalTypeOf<RecordDescription>();
    case kFieldDescriptionId:
      return &LocalTypeOf<FieldDescription>();
    case kFieldDescriptionListId:
      return &LocalTypeOf<std::vector<FieldDescription>>();
    case kMapDescriptionId:
      return &LocalTypeOf<MapDescription>();
    case kSelfEncodedDescriptionId:
      return &LocalTypeOf<SelfEncodedDescription>();
    default:
      return nullptr;
  }
}

TypeId PredefinedIdOf(Kind kind) {
  switch (kind) {
    case Kind::kBool:
      return kBoolId;
    case Kind::kInt:
      return kIntId;
    case Kind::kUint:
      return kUintId;
    case Kind::kFloat:
      return kFloatId;
    case Kind::kComplex:
      return kComplexId;
    case Kind::kBytes:
      return kBytesId;
    case Kind::kString:
      return kStringId;
    default:
      return 0;
  }
}

// The name a record field's type is described under: its own declared name, else its type text.
std::string FieldTypeName(const LocalType& type) {
  const LocalType& u = Underlying(type);
  const std::string_view own = OwnName(u);
  return own.empty() ? TypeText(u) : std::string(own);
}

}  // namespace

class TypeRegistry::Impl {
 public:
  struct Entry {
    TypeInfo info;
    TypeDefinition definition;  // the structure the definition's bytes are made from
    std::string text;           // the text of this number in error messages
  };

  Impl() {
    auto predefined = [&](const LocalType& type, TypeId id, std::string name) {
      auto entry = std::make_unique<Entry>();
      entry->info = TypeInfo{id, name, &type, {}, true};
      entry->text = std::move(name);
      by_id[id] = entry.get();
      index.Insert(&type, &entry->info);
      entries[&type] = std::move(entry);
    };
    for (const PredefinedType& p : kPredefinedTypes) {
      if (const LocalType* type = DescribingType(p.id))
        predefined(*type, p.id, std::string(p.name));
    }
  }

  base::Result<const TypeInfo*> Describe(const LocalType& type, std::string_view name) {
    std::lock_guard lock(mutex);
    std::vector<Entry*> created;
    base::Error failure;
    Entry* entry = DescribeLocked(Underlying(type), name, created, failure);
    if (entry == nullptr) {
      // Numbers handed out stay handed out; the half-made descriptions go.
      for (Entry* e : created) {
        by_id.erase(e->info.id);
        entries.erase(e->info.type);
      }
      return failure;
    }
    for (Entry* e : created)
      Finish(*e);
    for (Entry* e : created)
      index.Insert(e->info.type, &e->info);  // visible to lookups only once finished
    return &entry->info;
  }

  const TypeInfo* Find(const LocalType& type) const { return index.Find(&Underlying(type)); }

  std::string TextOf(TypeId id) const {
    switch (id) {
      case kBoolId:
        return "bool";
      case kIntId:
        return "int";
      case kUintId:
        return "uint";
      case kFloatId:
        return "float";
      case kBytesId:
        return "bytes";
      case kStringId:
        return "string";
      case kComplexId:
        return "complex";
      case kInterfaceId:
        return "interface";
      default:
        break;
    }
    if (id >= 9 && id <= 15) return "_reserved1";
    std::lock_guard lock(mutex);
    const auto it = by_id.find(id);
    return it == by_id.end() ? "<nil>" : it->second->text;
  }

 private:
  void Assign(Entry& e) {
    e.info.id = next_id++;
    by_id[e.info.id] = &e;
  }
  void AssignIfZero(Entry& e) {
    if (e.info.id == 0) Assign(e);
  }

  Entry& Make(const LocalType& type, std::string_view name, std::vector<Entry*>& created) {
    auto owned = std::make_unique<Entry>();
    Entry& e = *owned;
    e.info.name = std::string(name);
    e.info.type = &type;
    entries[&type] = std::move(owned);
    created.push_back(&e);
    return e;
  }

  // Numbers `type` and everything reachable from it. A record takes its number before its
  // fields' types; a list, array or map after its element types.
  // Returns nullptr, with `failure` set, when a type cannot be described.
  Entry* DescribeLocked(const LocalType& type, std::string_view name, std::vector<Entry*>& created,
                        base::Error& failure) {
    if (auto it = entries.find(&type); it != entries.end()) return it->second.get();
    if (const TypeId id = PredefinedIdOf(type.kind); id != 0) {
      auto owned = std::make_unique<Entry>();
      owned->info = TypeInfo{id, std::string(name), &type, {}, true};
      Entry* e = owned.get();
      entries[&type] = std::move(owned);
      return e;
    }
    Entry& e = Make(type, name, created);
    switch (type.kind) {
      case Kind::kRecord: {
        Assign(e);
        RecordDescription record;
        for (const FieldLayout& field : type.layout().fields) {
          if (!field.exported) continue;
          Entry* fe =
              DescribeLocked(Underlying(*field.type), FieldTypeName(*field.type), created, failure);
          if (fe == nullptr) return nullptr;
          AssignIfZero(*fe);
          record.Fields.push_back({std::string(field.name), fe->info.id});
        }
        if (record.Fields.empty() && !type.layout().fields.empty()) {
          failure = errors::Prefixed("type " + TypeText(type) + " has no exported fields");
          return nullptr;
        }
        e.definition.Record = std::move(record);
        break;
      }
      case Kind::kList: {
        const LocalType& element = Underlying(*type.element);
        Entry* ee = DescribeLocked(element, OwnName(element), created, failure);
        if (ee == nullptr) return nullptr;
        AssignIfZero(e);
        AssignIfZero(*ee);
        e.definition.List = ListDescription{{}, ee->info.id};
        break;
      }
      case Kind::kArray: {
        Entry* ee = DescribeLocked(Underlying(*type.element), "", created, failure);
        if (ee == nullptr) return nullptr;
        AssignIfZero(e);
        e.definition.Array =
            ArrayDescription{{}, ee->info.id, static_cast<std::int64_t>(type.length)};
        break;
      }
      case Kind::kMap: {
        Entry* ke = DescribeLocked(Underlying(*type.key), "", created, failure);
        if (ke == nullptr) return nullptr;
        Entry* ee = DescribeLocked(Underlying(*type.element), "", created, failure);
        if (ee == nullptr) return nullptr;
        AssignIfZero(e);
        e.definition.Map = MapDescription{{}, ke->info.id, ee->info.id};
        break;
      }
      default:
        break;
    }
    return &e;
  }

  // Fills in the headers, the definition's bytes and the description text once every number
  // reachable from the type is known.
  void Finish(Entry& e) {
    const TypeHeader header{e.info.name, e.info.id};
    TypeDefinition& d = e.definition;
    const LocalType& type = *e.info.type;
    if (d.Record) {
      d.Record->Header = header;
      e.text = std::string(type.layout().name) + " struct {";
      for (const FieldLayout& field : type.layout().fields) {
        if (field.exported)
          e.text += " " + std::string(field.name) + " " + TypeText(*field.type) + ";";
      }
      e.text += " }";
    } else if (d.List) {
      d.List->Header = header;
      e.text = TypeText(type);
    } else if (d.Array) {
      d.Array->Header = header;
      e.text = TypeText(type);
    } else if (d.Map) {
      d.Map->Header = header;
      e.text = TypeText(type);
    }
    MessageBuffer buffer;
    const base::Error err = WriteRecordBody(buffer, LocalTypeOf<TypeDefinition>(), &d);
    (void)err;  // a TypeDefinition always has exported fields and no absent list elements
    const auto body = buffer.payload();
    e.info.definition.assign(body.begin(), body.end());
  }

  mutable std::mutex mutex;
  std::unordered_map<const LocalType*, std::unique_ptr<Entry>> entries;
  std::map<TypeId, const Entry*> by_id;
  TypeId next_id = kFirstUserId;
  LookupIndex index;
};

TypeRegistry::TypeRegistry() : impl_(std::make_unique<Impl>()) {}
TypeRegistry::~TypeRegistry() = default;

TypeRegistry& TypeRegistry::Global() {
  static TypeRegistry* const registry =
      new TypeRegistry();  // never destroyed: threads may outlive main
  return *registry;
}

base::Result<const TypeInfo*> TypeRegistry::Describe(const LocalType& type, std::string_view name) {
  return impl_->Describe(type, name);
}

const TypeInfo* TypeRegistry::Find(const LocalType& type) const {
  return impl_->Find(type);
}

std::string TypeRegistry::TextOf(TypeId id) const {
  return impl_->TextOf(id);
}

const std::string* TypeDefinition::HeaderName() const {
  if (Array) return &Array->Header.Name;
  if (List) return &List->Header.Name;
  if (Record) return &Record->Header.Name;
  if (Map) return &Map->Header.Name;
  if (SelfEncoded) return &SelfEncoded->Header.Name;
  if (SelfEncodedBytes) return &SelfEncodedBytes->Header.Name;
  if (SelfEncodedText) return &SelfEncodedText->Header.Name;
  return nullptr;
}

}  // namespace wire
