// Running a test in a network of its own: tests that need localhost:8080 use it so that they
// never collide with each other or with a server a person runs.
#ifndef TALKERY_TESTS_SUPPORT_NETWORK_NAMESPACE_H_
#define TALKERY_TESTS_SUPPORT_NETWORK_NAMESPACE_H_

#include <string>

namespace test_support {

// Moves the calling thread into a new, empty network namespace with its loopback interface up, so
// that port 8080 there belongs to this test alone; processes it starts afterwards live there too.
// Needs root. Returns an empty text on success, otherwise what failed.
std::string EnterOwnNetwork();

}  // namespace test_support

#endif  // TALKERY_TESTS_SUPPORT_NETWORK_NAMESPACE_H_
