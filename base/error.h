// Error values shared by every layer of talkery.
//
// An Error is either "no error" (the default) or one line of text. A few errors have a fixed
// identity that callers test for (end of stream, shutdown, a server's text); they are told apart by
// their Code, never by comparing texts. Errors are plain values: cheap to copy, safe to hand across
// threads, and no exception ever carries one. An Error returned must be looked at: the compiler
// refuses to drop one silently (cast to void where dropping it is the intent, and say why).
//
// Re-wrapping an error with context goes through WithPrefix, which keeps its code.
#ifndef TALKERY_BASE_ERROR_H_
#define TALKERY_BASE_ERROR_H_

#include <string>
#include <string_view>
#include <utility>

namespace base {

class [[nodiscard]] Error {
 public:
  enum class Code : unsigned char {
    kOk,
    kFailure,                // any error described by its text alone
    kEndOfStream,            // "EOF": the stream ended cleanly where a message was due
    kUnexpectedEndOfStream,  // "unexpected EOF": the stream ended inside a message
    kShutdown,               // "connection is shut down"
    kServer,                 // a text sent by the peer in a reply header, carried unchanged
  };

  // No error.
  Error() = default;

  static Error Failure(std::string text) { return Error(Code::kFailure, std::move(text)); }
  static Error Server(std::string text) { return Error(Code::kServer, std::move(text)); }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  const std::string& text() const { return text_; }

  bool Is(Code code) const { return code_ == code; }

  // The same error with `prefix` in front of its text; the code is kept.
  Error WithPrefix(std::string_view prefix) const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  friend Error EndOfStream();
  friend Error UnexpectedEndOfStream();
  friend Error ShutdownError();
  Error(Code code, std::string text) : code_(code), text_(std::move(text)) {}

  Code code_ = Code::kOk;
  std::string text_;
};

// "EOF"
Error EndOfStream();
// "unexpected EOF"
Error UnexpectedEndOfStream();
// "connection is shut down"
Error ShutdownError();

}  // namespace base

#endif  // TALKERY_BASE_ERROR_H_
