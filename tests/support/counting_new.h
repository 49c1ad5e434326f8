// A replacement of the global operator new that counts, for the test programs that measure what
// code allocates: the bytes live at once, their high-water mark, and the largest single request.
//
// A program gets it by compiling counting_new.cpp among its own sources (talkery_counting_new_test
// in CMake). The thread sanitizer's runtime defines the global operator new itself: under it
// nothing is counted and kTracksNew is false, so tests skip what they cannot measure.
#ifndef TALKERY_TESTS_SUPPORT_COUNTING_NEW_H_
#define TALKERY_TESTS_SUPPORT_COUNTING_NEW_H_

#include <cstddef>
#include <cstdint>

namespace testsupport {

#if defined(__SANITIZE_THREAD__)
#define TALKERY_COUNTING_NEW 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TALKERY_COUNTING_NEW 0
#endif
#endif
#ifndef TALKERY_COUNTING_NEW
#define TALKERY_COUNTING_NEW 1
#endif

inline constexpr bool kTracksNew = TALKERY_COUNTING_NEW;

// Bytes allocated through operator new and not yet freed.
std::int64_t LiveBytes();
// The most LiveBytes() has been since the last ResetHighWater().
std::int64_t HighWaterBytes();
// Starts a new high-water mark at the bytes live now.
void ResetHighWater();
// The largest single request since the last ResetLargestRequest().
std::size_t LargestRequest();
void ResetLargestRequest();

}  // namespace testsupport

#endif  // TALKERY_TESTS_SUPPORT_COUNTING_NEW_H_
