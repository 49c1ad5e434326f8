// Error values: fixed identities with their texts, prefixes that keep the identity.
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ErrorTest, FixedErrorsHaveTheirCodesAndTexts) {
  struct Case {
    Error error;
    Error::Code code;
    const char* text;
  };
  const Case cases[] = {
      {Error(), Error::Code::kOk, ""},
      {EndOfStream(), Error::Code::kEndOfStream, "EOF"},
      {UnexpectedEndOfStream(), Error::Code::kUnexpectedEndOfStream, "unexpected EOF"},
      {ShutdownError(), Error::Code::kShutdown, "connection is shut down"},
      {Error::Server("no such method"), Error::Code::kServer, "no such method"},
      {Error::Failure("short write"), Error::Code::kFailure, "short write"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.code(), c.code) << c.text;
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.ok(), c.code == Error::Code::kOk);
  }
  // A server text that happens to read "EOF" is still the server's, not an end of stream.
  EXPECT_FALSE(Error::Server("EOF") == EndOfStream());
}

TEST(ErrorTest, WithPrefixKeepsTheCode) {
  const Error prefixed = EndOfStream().WithPrefix("reading: ");
  EXPECT_EQ(prefixed.text(), "reading: EOF");
  EXPECT_TRUE(prefixed.Is(Error::Code::kEndOfStream));
}

}  // namespace
}  // namespace base
