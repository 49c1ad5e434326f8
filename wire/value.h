// ValueRef and ConstValueRef: a value of any local type, seen through its LocalType.
//
// The encoder and decoder take values in this type-erased form so that the layers above them (the
// call client and its codec) can carry argument and reply records of any type. A reference holds a
// borrowed pointer; the referred value must outlive every use of the reference.
#ifndef TALKERY_WIRE_VALUE_H_
#define TALKERY_WIRE_VALUE_H_

#include <type_traits>

#include "wire/local_type.h"

namespace wire {

struct ValueRef {
  const LocalType* type = nullptr;
  void* value = nullptr;

  bool empty() const { return value == nullptr; }
};

struct ConstValueRef {
  const LocalType* type = nullptr;
  const void* value = nullptr;

  ConstValueRef() = default;
  ConstValueRef(const LocalType* t, const void* v) : type(t), value(v) {}
  ConstValueRef(ValueRef r) : type(r.type), value(r.value) {}  // NOLINT: widening is safe

  bool empty() const { return value == nullptr; }
};

template <typename T>
ValueRef Ref(T& value) {
  return ValueRef{&LocalTypeOf<T>(), &value};
}

template <typename T>
ConstValueRef ConstRef(const T& value) {
  return ConstValueRef{&LocalTypeOf<T>(), &value};
}

// A reference to an absent value of type T: what a null pointer of T would be.
template <typename T>
ConstValueRef NullRef() {
  return ConstValueRef{&LocalTypeOf<T>(), nullptr};
}

}  // namespace wire

#endif  // TALKERY_WIRE_VALUE_H_
