// Running a test in a network of its own.
#ifndef TALKERY_TESTS_CLIENT_NETWORK_NAMESPACE_H_
#define TALKERY_TESTS_CLIENT_NETWORK_NAMESPACE_H_

#include <string>

namespace client_test {

// Moves the calling thread into a new, empty network namespace with its loopback interface up, so
// that port 8080 there belongs to this test alone; processes it starts afterwards live there too.
// Needs root. Returns an empty text on success, otherwise what failed.
std::string EnterFreshNetworkNamespace();

}  // namespace client_test

#endif  // TALKERY_TESTS_CLIENT_NETWORK_NAMESPACE_H_
