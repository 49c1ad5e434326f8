/*
 * Makes the errors with a fixed identity, and copies of an error with context put before the text.
 */
#include "base/error.h"

namespace base {

// On a no-error value the copy still reports ok(), yet carries the prefix as its text.
Error Error::WithPrefix(std::string_view prefix) const {
  std::string text;
  text.reserve(prefix.size() + text_.size());
  text.append(prefix).append(text_);
  return Error(code_, std::move(text));
}

Error EndOfStream() {
  return Error(Error::Code::kEndOfStream, "EOF");
}
Error UnexpectedEndOfStream() {
  return Error(Error::Code::kUnexpectedEndOfStream, "unexpected EOF");
}
Error ShutdownError() {
  return Error(Error::Code::kShutdown, "connection is shut down");
}

}  // namespace base
