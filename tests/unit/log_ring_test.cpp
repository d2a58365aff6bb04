/*
 * Checks the in-memory log ring and the handler that serves it over HTTP. The ring tests add
 * formatted log lines, ask for what came after a sequence number and compare only the numbers
 * returned. A separate table covers the function that strips an entry's date prefix and shortens
 * its text. The route test fills a ring, calls the handler directly with hand-built requests and
 * compares the start of the JSON body, stopping before the entry's time because that value is not
 * fixed.
 */
#include "net/log_ring.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handler/log_handler.hpp"

namespace pricing::net {
namespace {

std::vector<uint64_t> seqs(const std::vector<LogRing::Entry>& entries) {
  std::vector<uint64_t> out;
  for (const auto& e : entries) out.push_back(e.seq);
  return out;
}

// The ring keeps the newest entries with numbers that only grow, and serves what came after a
// number: from the oldest kept when the number fell out of the ring, nothing past the newest.
TEST(LogRing, KeepsTheNewestAndServesWhatCameAfter) {
  LogRing ring(3);
  EXPECT_EQ(ring.lastSeq(), 0u);
  EXPECT_TRUE(ring.since(0, 10).empty());
  for (int i = 1; i <= 5; ++i) ring.add("2026/12/17 08:00:0" + std::to_string(i) + " line " + std::to_string(i) + "\n");
  EXPECT_EQ(ring.lastSeq(), 5u);
  struct Case {
    uint64_t after;
    size_t limit;
    std::vector<uint64_t> want;
  };
  // The limit counts from the oldest match, so {0, 2} gives 3 and 4, not 4 and 5, and a caller can
  // go on from the last number it received. A number past the newest, such as 99, gives an empty
  // list.
  const Case cases[] = {
      {0, 10, {3, 4, 5}},  // 1 and 2 dropped
      {1, 10, {3, 4, 5}},  {3, 10, {4, 5}}, {4, 1, {5}}, {5, 10, {}}, {99, 10, {}}, {0, 2, {3, 4}}, {0, 0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(seqs(ring.since(c.after, c.limit)), c.want) << c.after << "/" << c.limit;
  auto last = ring.since(4, 1);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].text, "line 5");
  // Only the shape of the time is checked: 24 characters ending in Z.
  EXPECT_EQ(last[0].at.size(), std::string("2026-12-17T08:00:00.000Z").size()) << last[0].at;
  EXPECT_EQ(last[0].at.back(), 'Z');
}

TEST(LogRing, EntryTextLosesThePrefixAndIsCutAtACharacter) {
  struct Case {
    const char* name;
    std::string entry;
    size_t limit;
    std::string want;
  };
  // The limit is in bytes and the ellipsis comes on top of it. "ab价格" takes 2 + 3 + 3 bytes: a
  // limit of 4 falls inside the third character, which is dropped whole, while 5 falls just after
  // it and keeps it.
  const Case cases[] = {
      {"plain", "2026/12/17 08:00:00 配置加载成功\n", 100, "配置加载成功"},
      {"no prefix", "free text\n", 100, "free text"},
      {"no line feed", "2026/12/17 08:00:00 x", 100, "x"},
      {"multi-line message keeps its inner line feeds", "2026/12/17 08:00:00 a\nb\n", 100, "a\nb"},
      {"cut inside a three-byte character", "2026/12/17 08:00:00 ab价格", 4, "ab…"},
      {"cut right after a character", "2026/12/17 08:00:00 ab价格", 5, "ab价…"},
  };
  for (const Case& c : cases) EXPECT_EQ(logEntryText(c.entry, c.limit), c.want) << c.name;
}

}  // namespace
}  // namespace pricing::net

namespace pricing::handler {
namespace {

net::Request getLog(const std::string& query) {
  net::Request req;
  req.method = "GET";
  req.path = "/api/log";
  req.rawQuery = query;
  return req;
}

// The route's parameters: bad ones get code 400 naming the parameter; good ones the entries after
// `after`, at most `limit`, and the newest number.
TEST(LogRoute, ParametersAndAnswer) {
  net::LogRing ring;
  ring.add("2026/12/17 08:00:00 first <a>\n");
  ring.add("2026/12/17 08:00:01 second\n");
  LogHandler handler(ring);
  struct Case {
    const char* query;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"after=x", "{\"code\":400,\"message\":\"after: not a sequence number: x\"}\n"},
      {"after=-1", "{\"code\":400,\"message\":\"after: not a sequence number: -1\"}\n"},
      {"limit=0", "{\"code\":400,\"message\":\"limit: not a number from 1 to 5000: 0\"}\n"},
      {"limit=5001", "{\"code\":400,\"message\":\"limit: not a number from 1 to 5000: 5001\"}\n"},
      {"limit=1e3", "{\"code\":400,\"message\":\"limit: not a number from 1 to 5000: 1e3\"}\n"},
      {"", "{\"code\":200,\"message\":\"success\",\"data\":{\"entries\":[{\"seq\":1,\"at\":\""},
      {"after=1", "{\"code\":200,\"message\":\"success\",\"data\":{\"entries\":[{\"seq\":2,\"at\":\""},
      {"after=2", "{\"code\":200,\"message\":\"success\",\"data\":{\"entries\":[],\"last\":2}}\n"},
  };
  for (const Case& c : cases) {
    net::Response res;
    handler.GetLog(getLog(c.query), res);
    EXPECT_EQ(res.status, 200) << c.query;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The HTTP status stays 200 even for a bad parameter; the error code is in the body.
    EXPECT_EQ(res.body.rfind(c.wantPrefix, 0), 0u) << c.query << "\n" << res.body;
  }
  net::Response one;
  handler.GetLog(getLog("limit=1"), one);
  // One entry is returned but "last" is still 2, which tells the caller that more is waiting.
  EXPECT_NE(one.body.find("\"text\":\"first \\u003ca\\u003e\"}],\"last\":2}}"), std::string::npos) << one.body;
}

}  // namespace
}  // namespace pricing::handler
