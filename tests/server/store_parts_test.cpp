// The parts of the Redis store that stand alone: addresses, the bounded reply reader and the
// stream entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/store_address.h"
#include "server/store_reply.h"
#include "server/stream_entry.h"
#include "server_test_support.h"

namespace {

using server::StoreReply;
using servertest::Bytes;

TEST(StoreAddressTest, AcceptsTheFormsRedisClientsUse) {
  struct Case {
    std::string text, host;
    int port;
    std::string path, canonical;
  };
  const std::vector<Case> cases = {
      {"redis://db.example:6380", "db.example", 6380, "", "redis://db.example:6380"},
      {"redis://10.0.0.5", "10.0.0.5", 6379, "", "redis://10.0.0.5:6379"},
      {"redis://[::1]:7000/", "::1", 7000, "", "redis://[::1]:7000"},
      {"unix:///run/redis/redis.sock", "", 0, "/run/redis/redis.sock",
       "unix:///run/redis/redis.sock"},
  };
  for (const Case& c : cases) {
    auto parsed = server::ParseStoreAddress(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().text();
    // A Unix socket address fills only the path, leaving the host empty and the port 0; a TCP
    // address leaves the path empty.
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
    EXPECT_EQ(parsed->socket_path, c.path) << c.text;
    EXPECT_EQ(parsed->Text(), c.canonical);
  }
  // Each text breaks one rule: a missing or unknown scheme, an empty host, a port that is empty,
  // 0, 65536 (one past the 16-bit range) or followed by a letter, a user and password, a database
  // number, an unclosed bracket, a relative or empty socket path.
  for (const char* bad :
       {"db:6379", "redis://", "redis://:6379", "redis://db:", "redis://db:0", "redis://db:65536",
        "redis://db:63x", "redis://user:pw@db:6379", "redis://db:6379/2", "redis://[::1",
        "unix://relative.sock", "unix://", "http://db"}) {
    EXPECT_FALSE(server::ParseStoreAddress(bad).ok()) << bad;
  }
}

// Feeds `bytes` to a reader in pieces of `step` bytes; the replies it made and what is left.
struct ReadOutcome {
  std::vector<StoreReply> replies;
  base::Error error;
};
// Stops at the first error but keeps the replies completed before it. A reply still unfinished
// when the bytes end is no error and is simply absent, so callers must check the number of replies
// too.
ReadOutcome ReadAll(std::string_view bytes, std::size_t step, server::ReplyLimits limits = {}) {
  server::ReplyReader reader(limits);
  ReadOutcome out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t n = std::min(step, bytes.size() - at);
    std::size_t used = 0;
    // Feed may use less than it is given, since it stops at the end of a reply. With all nine
    // replies in one piece, the loop offers the remainder again after each Take.
    while (used < n) {
      auto fed = reader.Feed(Bytes(bytes.substr(at + used, n - used)));
      if (!fed.ok()) {
        out.error = fed.error();
        return out;
      }
      used += *fed;
      if (reader.done()) out.replies.push_back(reader.Take());
      // Without this, a Feed that uses nothing would repeat forever on the same bytes.
      if (*fed == 0) break;
    }
    at += n;
  }
  return out;
}

TEST(ReplyReaderTest, ReadsEveryTypeInAnyPieces) {
  const std::string bytes =
      "+OK\r\n-ERR no such key\r\n:-42\r\n$5\r\nab\r\nc\r\n$0\r\n\r\n$-1\r\n*-1\r\n*0\r\n"
      "*2\r\n*1\r\n$2\r\nid\r\n:7\r\n";
  // Steps of 1 split every length and every CR LF pair, steps of 3 move the cuts around, and the
  // full size puts all the replies into one piece.
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, bytes.size()}) {
    ReadOutcome out = ReadAll(bytes, step);
    ASSERT_TRUE(out.error.ok()) << out.error.text();
    ASSERT_EQ(out.replies.size(), 9u) << step;
    EXPECT_EQ(out.replies[0].type, StoreReply::Type::kStatus);
    EXPECT_EQ(out.replies[0].text, "OK");
    EXPECT_TRUE(out.replies[1].is_error());
    EXPECT_EQ(out.replies[1].text, "ERR no such key");
    EXPECT_EQ(out.replies[2].integer, -42);
    EXPECT_EQ(out.replies[3].text, "ab\r\nc");  // a string may hold any bytes
    // A length of 0 is an empty string and a count of 0 an empty array, while -1 in either place
    // means nil.
    EXPECT_EQ(out.replies[4].type, StoreReply::Type::kString);
    EXPECT_EQ(out.replies[5].type, StoreReply::Type::kNil);
    EXPECT_EQ(out.replies[6].type, StoreReply::Type::kNil);
    EXPECT_EQ(out.replies[7].type, StoreReply::Type::kArray);
    const StoreReply& nested = out.replies[8];
    ASSERT_EQ(nested.elements.size(), 2u);
    EXPECT_EQ(nested.elements[0].elements[0].text, "id");
    EXPECT_EQ(nested.elements[1].integer, 7);
  }
}

TEST(ReplyReaderTest, DropsWhatExceedsTheLimitsAndReadsOn) {
  server::ReplyLimits limits;
  limits.max_string = 4;
  limits.max_elements = 2;
  // Far above the 100000 characters sent, so that only the string and element limits can act here.
  limits.max_kept = 1 << 20;
  // A string over the limit, an array with more elements than kept, then an ordinary reply:
  // the reader keeps its place in the stream.
  const std::string big(100000, 'x');
  const std::string bytes =
      "$" + std::to_string(big.size()) + "\r\n" + big + "\r\n" + "*3\r\n:1\r\n:2\r\n:3\r\n+OK\r\n";
  // Pieces of 997 bytes spread the big string over more than 100 Feeds, so skipping it has to
  // carry over from one to the next.
  ReadOutcome out = ReadAll(bytes, 997, limits);
  ASSERT_TRUE(out.error.ok()) << out.error.text();
  ASSERT_EQ(out.replies.size(), 3u);
  EXPECT_TRUE(out.replies[0].oversized);
  // An oversized string is emptied, not cut to its first 4 characters.
  EXPECT_TRUE(out.replies[0].text.empty());
  EXPECT_TRUE(out.replies[1].oversized);
  // The integer of an array is the count the peer announced, even when fewer elements are kept.
  EXPECT_EQ(out.replies[1].integer, 3);
  EXPECT_EQ(out.replies[1].elements.size(), 2u);
  EXPECT_EQ(out.replies[2].text, "OK");

  // The total kept for one reply is bounded too: many small strings stop being kept.
  limits.max_string = 1 << 20;
  // Both other limits are raised out of the way. At 10 characters each, 100 of the 1000 strings
  // already reach the 1000 bytes allowed.
  limits.max_elements = 1 << 20;
  limits.max_kept = 1000;
  std::string many = "*1000\r\n";
  for (int i = 0; i < 1000; ++i)
    many += "$10\r\n0123456789\r\n";
  out = ReadAll(many, many.size(), limits);
  ASSERT_EQ(out.replies.size(), 1u);
  EXPECT_TRUE(out.replies[0].oversized);
  EXPECT_LT(out.replies[0].elements.size(), 100u);
}

TEST(ReplyReaderTest, RefusesBytesThatAreNotTheProtocol) {
  server::ReplyLimits limits;
  // The nested case wraps its integer in four arrays, one more than this depth. The 5000 plus
  // signs never end their line, so only its length can get them refused.
  limits.max_depth = 3;
  for (const std::string& bad :
       {std::string("!x\r\n"), std::string("$abc\r\n"), std::string("$-2\r\n"),
        std::string("*1x\r\n"), std::string(":12\n"), std::string("$3\r\nabcXY"),
        std::string("*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n"), std::string(5000, '+')}) {
    ReadOutcome out = ReadAll(bad, bad.size(), limits);
    EXPECT_FALSE(out.error.ok()) << bad.substr(0, 20);
    EXPECT_TRUE(out.replies.empty()) << bad.substr(0, 20);
  }
}

StoreReply String(std::string text) {
  StoreReply r;
  r.type = StoreReply::Type::kString;
  r.text = std::move(text);
  return r;
}
StoreReply Array(std::vector<StoreReply> elements) {
  StoreReply r;
  r.type = StoreReply::Type::kArray;
  // Counted before the move below empties the vector.
  r.integer = static_cast<std::int64_t>(elements.size());
  r.elements = std::move(elements);
  return r;
}
// An entry as Redis returns it: an array of the ID and a flat array of names and values in turn,
// so the second field's value is elements[1].elements[3].
StoreReply Entry(std::string id, std::vector<std::string> fields) {
  std::vector<StoreReply> values;
  for (std::string& f : fields)
    values.push_back(String(std::move(f)));
  return Array({String(std::move(id)), Array(std::move(values))});
}

TEST(StreamEntryTest, TakesOnlyPostsInTheFormThisServerWrites) {
  server::Limits limits;
  limits.max_content = 10;
  limits.max_sender = 5;
  // Content comes before sender here: the order of the two fields does not matter.
  auto ok = server::DecodeEntry(Entry("17-3", {"content", "hi", "sender", "ann"}), limits);
  ASSERT_TRUE(ok.post.has_value()) << ok.problem;
  EXPECT_EQ(ok.post->Sender, "ann");
  EXPECT_EQ(ok.post->Content, "hi");
  EXPECT_EQ(ok.id, (server::EntryId{17, 3}));

  StoreReply integer_value = Entry("1-1", {"sender", "ann", "content", "x"});
  // Only the type changes; the text stays a valid "x", so the type alone must cause the refusal.
  integer_value.elements[1].elements[3].type = StoreReply::Type::kInteger;
  StoreReply oversized = Entry("1-1", {"sender", "ann", "content", ""});
  // Empty text with the flag set is what the reader leaves of a string over its limit.
  oversized.elements[1].elements[3].oversized = true;
  const std::vector<StoreReply> foreign = {
      Entry("1-1", {"sender", "ann"}),
      Entry("1-1", {"sender", "ann", "content", "hi", "extra", "x"}),
      Entry("1-1", {"sender", "ann", "sender", "bob"}),
      Entry("1-1", {"user", "ann", "content", "hi"}),
      Entry("1-1", {"sender", "ann", "content", "01234567890"}),  // over the content limit
      Entry("1-1", {"sender", "annabel", "content", "hi"}),       // over the sender limit
      Entry("1-1", {"sender", "ann", "content", "  "}),
      Entry("1-1", {"sender", " ann", "content", "hi"}),  // untrimmed
      integer_value,
      oversized,
  };
  // These have a readable ID but no acceptable post, so the ID is still reported beside the
  // problem and a caller can move past the entry.
  for (const StoreReply& entry : foreign) {
    auto decoded = server::DecodeEntry(entry, limits);
    EXPECT_FALSE(decoded.post.has_value());
    EXPECT_FALSE(decoded.problem.empty());
    EXPECT_EQ(decoded.id, (server::EntryId{1, 1})) << "still skipped by its ID";
  }
  // No ID can be had from these: a bare string, an array without the fields, and an ID that is not
  // two numbers.
  for (const StoreReply& broken :
       {String("1-1"), Array({String("1-1")}), Entry("one", {"sender", "a", "content", "b"})}) {
    auto decoded = server::DecodeEntry(broken, limits);
    EXPECT_FALSE(decoded.post.has_value());
    EXPECT_FALSE(decoded.id.has_value());
  }
}

TEST(StreamEntryTest, IdsOrderAndParse) {
  EXPECT_LT(server::ParseEntryId("5-9"), server::ParseEntryId("6-0"));
  // The parts compare as numbers; as text, "5-10" would sort before "5-9".
  EXPECT_LT(server::ParseEntryId("5-9"), server::ParseEntryId("5-10"));
  EXPECT_EQ(server::ParseEntryId("1700000000000-12")->Text(), "1700000000000-12");
  // The last one starts with 2 to the power of 64, one more than an unsigned 64-bit number holds,
  // and must be refused rather than wrap to 0.
  for (const char* bad : {"", "5", "5-", "-5", "a-1", "1-1-1", "18446744073709551616-0"}) {
    EXPECT_FALSE(server::ParseEntryId(bad).has_value()) << bad;
  }
}

}  // namespace
