// Shared by the side-by-side benchmark's files: the test data and the registration of the calls.
#ifndef TALKERY_BENCH_SIDE_BY_SIDE_H_
#define TALKERY_BENCH_SIDE_BY_SIDE_H_

#include <cstddef>
#include <cstdint>

#include "chat/records.h"

namespace bench {

// A history of `n` messages, all different: an 8-byte Sender and a 64-byte Content each.
chat::GetHistoryReply MakeHistory(std::size_t n);

// Registers the call rows: calls to a talkery-server (the binary named by TALKERY_SERVER) and a
// raw TCP exchange of the same byte sizes.
void RegisterCallBenchmarks();

}  // namespace bench

#endif  // TALKERY_BENCH_SIDE_BY_SIDE_H_
