// Result<T>: a value or the Error that prevented it.
#ifndef TALKERY_BASE_RESULT_H_
#define TALKERY_BASE_RESULT_H_

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

// Holds either a value or an error; whether the value is present alone decides ok(). Both
// constructors convert implicitly, so a function can return a T or an Error directly. Callers
// check ok() before value(), * or ->, since only an assert stands behind that rule.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) { assert(!error_.ok()); }  // NOLINT

  bool ok() const { return value_.has_value(); }
  // After success this is the default Error, whose own ok() is true.
  const Error& error() const { return error_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  // Chosen for std::move(result).value(), so a move-only T can be moved out.
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace base

#endif  // TALKERY_BASE_RESULT_H_
