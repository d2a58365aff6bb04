/*
 * Tests the writer that holds log entries back until the view can show them, and the logger's
 * entry format. A recording view takes the place of the real control and can claim not to exist.
 * Entries enter through Write, wait in the pending list until a flush has run with the view
 * present, and from then on go to the view. The concurrent cases check that the switch between the
 * two neither loses nor reorders entries.
 */
#include "app/log_sink.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <utility>
#include <thread>

#include "net/logger.hpp"

namespace pricing::app {
namespace {

class RecordingView : public LogView {
 public:
  bool exists() const override { return exists_; }
  void appendText(const std::string& text) override {
    {
      std::lock_guard lock(mu_);
      shown.push_back(text);
    }
    // The hook is emptied before it is called, so an append it causes cannot start it again. It
    // runs after mu_ is released, because such an append takes the same lock.
    if (afterAppend) std::exchange(afterAppend, nullptr)();
  }
  std::vector<std::string> shown;
  bool exists_ = true;
  std::mutex mu_;
  // Runs once, on the thread that made the next append, after the entry was shown.
  std::function<void()> afterAppend;
};

TEST(GuiLogWriter, QueuesUntilFlushedThenAppendsInOrder) {
  RecordingView view;
  GuiLogWriter sink(view);
  std::string buffer = "first\n";
  EXPECT_EQ(sink.Write(buffer), 6u);
  buffer = "XXXXX\n";  // the entry was copied at Write
  sink.Write("second\n");
  EXPECT_TRUE(view.shown.empty());
  EXPECT_EQ(sink.pending(), (std::vector<std::string>{"first\n", "second\n"}));
  sink.flushPendingLogs();
  sink.Write("third\n");
  EXPECT_EQ(view.shown, (std::vector<std::string>{"first\n", "second\n", "third\n"}));
  EXPECT_TRUE(sink.pending().empty());
}

TEST(GuiLogWriter, QueuesWhileTheControlDoesNotExist) {
  RecordingView view;
  view.exists_ = false;
  GuiLogWriter sink(view);
  // A flush without an existing view must not open the way to it: the entry written next still has
  // to wait.
  sink.flushPendingLogs();
  sink.Write("kept\n");
  EXPECT_EQ(sink.pending(), (std::vector<std::string>{"kept\n"}));
}

// The start-up's entries are being shown when the server's thread logs its first line: that line
// must come after all of them, not between them.
TEST(GuiLogWriter, EntryWrittenDuringFlushComesAfterTheHeldBackOnes) {
  RecordingView view;
  GuiLogWriter sink(view);
  for (const char* e : {"config\n", "database\n", "timer\n"}) sink.Write(e);
  // The hook fires inside the first append and joins its thread, so this Write must return while
  // the flush is still going on. A Write that waited for the flush to end would hang the test.
  view.afterAppend = [&] { std::thread([&] { sink.Write("server\n"); }).join(); };
  sink.flushPendingLogs();
  EXPECT_EQ(view.shown, (std::vector<std::string>{"config\n", "database\n", "timer\n", "server\n"}));
  EXPECT_TRUE(sink.ready());
  EXPECT_TRUE(sink.pending().empty());
}

TEST(GuiLogWriter, ConcurrentWritersDuringFlushLoseNothing) {
  RecordingView view;
  GuiLogWriter sink(view);
  net::Logger logger;
  logger.setOutput([&](std::string_view e) { sink.Write(e); });
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  // The writers spin on the flag so that they start together and overlap with the flush; 4 threads
  // with 200 entries each make 800.
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) logger.print("w" + std::to_string(t) + "-" + std::to_string(i));
    });
  go = true;
  sink.flushPendingLogs();
  for (auto& w : writers) w.join();
  // The writers have been joined, so the list can be read without its lock.
  EXPECT_EQ(view.shown.size() + sink.pending().size(), 800u);
  EXPECT_TRUE(sink.pending().empty());
  // Each writer's own entries stay in order.
  std::vector<int> last(4, -1);
  for (const auto& e : view.shown) {
    // For an entry ending in " w2-57" this gives t = 2 and i = 57; stoi stops at the line feed.
    // The lists start at -1 so that entry 0 counts as growth.
    auto w = e.find(" w");
    int t = e[w + 2] - '0';
    int i = std::stoi(e.substr(e.find('-', w) + 1));
    EXPECT_GT(i, last[t]);
    last[t] = i;
  }
}

TEST(LoggerFormat, DatePrefixAndSingleLineFeed) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  // A negative value lets mktime work out daylight saving. Starting from local calendar fields
  // keeps the expected text independent of the machine's time zone.
  tm.tm_isdst = -1;
  std::time_t when = std::mktime(&tm);
  EXPECT_EQ(net::formatLogEntry("数据库初始化成功", when), "2026/01/02 03:04:05 数据库初始化成功\n");
  EXPECT_EQ(net::formatLogEntry("two\nlines\n", when), "2026/01/02 03:04:05 two\nlines\n");
  EXPECT_EQ(net::formatLogEntry("", when), "2026/01/02 03:04:05 \n");
}

}  // namespace
}  // namespace pricing::app
