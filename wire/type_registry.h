// TypeRegistry: the process's type numbers and the definitions that announce them.
//
// Numbers 1 to 24 are predefined (wire/predefined_types.h); the program's own types get numbers
// from 64 upward, in the order in which they are first described, and keep them for the life of
// the registry. Describing a type also builds, once, the definition
// that a stream sends before the type's first value.
//
// One registry serves the whole process (Global()); tests may make their own to start numbering
// afresh. All operations are safe to call from several threads. Lock order: a stream's lock first,
// then the registry's.
#ifndef TALKERY_WIRE_TYPE_REGISTRY_H_
#define TALKERY_WIRE_TYPE_REGISTRY_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "wire/local_type.h"
#include "wire/predefined_types.h"

namespace wire {

// What the registry knows of one described type.
struct TypeInfo {
  TypeId id = 0;
  std::string name;                      // the name it was first described under
  const LocalType* type = nullptr;       // after following references
  std::vector<std::uint8_t> definition;  // body of its definition message; empty if never sent
  bool predefined = false;               // a predefined kind or a list of bytes: never defined
};

class TypeRegistry {
 public:
  TypeRegistry();
  ~TypeRegistry();
  TypeRegistry(const TypeRegistry&) = delete;
  TypeRegistry& operator=(const TypeRegistry&) = delete;

  // The process-wide registry.
  static TypeRegistry& Global();

  // Describes `type` (references followed) under `name` if it has no description yet, numbering it
  // and every type reachable from it that has no number. Returns the same TypeInfo on every call.
  base::Result<const TypeInfo*> Describe(const LocalType& type, std::string_view name);

  // Describes `type` under the name a value handed to an encoder gets: its own declared name.
  base::Result<const TypeInfo*> Describe(const LocalType& type) {
    return Describe(type, OwnName(Underlying(type)));
  }

  // The description of `type` if it has one; takes no lock.
  const TypeInfo* Find(const LocalType& type) const;

  // The text of number `id` in error messages: the predefined kinds' texts, the description text
  // of the program's own types, or "<nil>" when the registry has no type of that number.
  std::string TextOf(TypeId id) const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wire

#endif  // TALKERY_WIRE_TYPE_REGISTRY_H_
