/*
 * Answers questions about a type from its LocalType description alone. TypeText recurses through
 * element and key types and ends at scalars, texts, byte strings and records; a record's fields
 * are not visited, so one that contains itself through a list still ends.
 */
#include "wire/local_type.h"

#include <string>

namespace wire {
namespace {

std::string ScalarText(const char* base, unsigned bits) {
  return base + std::to_string(bits);
}

}  // namespace

std::string TypeText(const LocalType& type) {
  switch (type.kind) {
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      // Widths are in bytes and names in bits: width 8 gives "int64".
      return ScalarText("int", type.width * 8u);
    case Kind::kUint:
      return ScalarText("uint", type.width * 8u);
    case Kind::kFloat:
      return ScalarText("float", type.width * 8u);
    case Kind::kComplex:
      // The width covers both parts, so two 8-byte doubles give "complex128".
      return ScalarText("complex", type.width * 8u);
    case Kind::kBytes:
      return "[]uint8";
    case Kind::kString:
      return "string";
    case Kind::kRecord: {
      const RecordLayout& layout = type.layout();
      std::string text(layout.qualifier);
      if (!text.empty()) text += '.';
      text += layout.name;
      return text;
    }
    case Kind::kList:
      return "[]" + TypeText(*type.element);
    case Kind::kArray:
      return "[" + std::to_string(type.length) + "]" + TypeText(*type.element);
    case Kind::kMap:
      return "map[" + TypeText(*type.key) + "]" + TypeText(*type.element);
    case Kind::kReference:
      return "*" + TypeText(*type.element);
  }
  return "?";
}

std::string_view OwnName(const LocalType& type) {
  return type.kind == Kind::kRecord ? type.layout().name : std::string_view();
}

const LocalType& Underlying(const LocalType& type) {
  const LocalType* t = &type;
  // A loop, because a reference may refer to another reference; any other type is returned as it
  // is.
  while (t->kind == Kind::kReference)
    t = t->element;
  return *t;
}

}  // namespace wire
