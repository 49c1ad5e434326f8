// A source over bytes in memory, lent or read in pieces of any size, gives a decoder every message
// of a stream and then its clean end.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "chat/records.h"
#include "wire/span_source.h"
#include "wire/stream_decoder.h"
#include "wire/stream_encoder.h"
#include "wire/type_registry.h"
#include "wire/vector_sink.h"
#include "wire_test_util.h"

namespace wiretest {
namespace {

// What an encoder writes into a VectorSink, a SpanSource over its bytes gives back.
TEST(SpanSource, GivesEveryMessageThenTheEndWhetherItLendsOrNot) {
  const chat::GetHistoryReply first{{{"ann", "hello"}, {"bob", std::string(300, 'x')}}};
  const chat::GetHistoryReply second{{{"cy", ""}}};
  const std::string text(5000, 'y');  // longer than a small read, so read in many pieces
  wire::VectorSink sink;
  wire::TypeRegistry sender;
  wire::StreamEncoder encoder(sink, sender);
  ASSERT_TRUE(encoder.Encode(first).ok());
  const std::size_t first_writes = sink.writes();  // the definitions, then the value
  ASSERT_TRUE(encoder.Encode(second).ok());
  ASSERT_TRUE(encoder.Encode(text).ok());
  EXPECT_EQ(sink.writes(), first_writes + 2);  // one write per message
  const std::vector<std::uint8_t> stream = sink.Take();
  EXPECT_TRUE(sink.bytes().empty());
  EXPECT_EQ(sink.writes(), 0u);

  constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  const wire::SpanSource::Options cases[] = {
      {kAll, true}, {kAll, false}, {1, true}, {1, false}, {7, true}, {0, false},
  };
  for (const wire::SpanSource::Options& options : cases) {
    SCOPED_TRACE("max_read " + std::to_string(options.max_read) +
                 (options.lends ? ", lent" : ", read"));
    wire::SpanSource source(stream, options);
    wire::TypeRegistry receiver;
    wire::StreamDecoder decoder(source, receiver);
    chat::GetHistoryReply a;
    chat::GetHistoryReply b;
    std::string c;
    ASSERT_TRUE(decoder.Decode(a).ok());
    ASSERT_TRUE(decoder.Decode(b).ok());
    ASSERT_TRUE(decoder.Decode(c).ok());
    EXPECT_EQ(a.History, first.History);
    EXPECT_EQ(b.History, second.History);
    EXPECT_EQ(c, text);
    EXPECT_EQ(source.remaining(), 0u);
    std::string more;
    EXPECT_TRUE(decoder.Decode(more).Is(base::Error::Code::kEndOfStream));
  }
}

}  // namespace
}  // namespace wiretest
