/*
 * Exercises SessionHistory, which keeps one trading record per date, derives clean-day streaks
 * from those records and stores them as JSON. Days go in through observe() and come back through
 * stats(), days() or the text of the file. The file tests feed one instance, then often construct
 * another on the same path to see what was really saved. A file that cannot be fully read is
 * copied aside at construction, so the copy exists before a later observe() rewrites the original.
 */
#include "engine/history.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/files.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;

struct Observation {
  const char* day;
  long long trades;
  double pnl;
  long long breaks;
};

// A fresh folder per test, removed afterwards.
class TempDir {
 public:
  // The process id keeps test processes running side by side apart, and clearing the path first
  // drops what an interrupted run left behind. Two instances alive in one test would share a
  // folder, and the first one destroyed would delete it for both, so the loops let one go out of
  // scope before making the next.
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() / ("halvora-history-" + std::string(info->name()) + "-" +
                                         std::to_string(::getpid()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string slurp(const fs::path& p) { return read_file(p); }

// In the first case the 2nd and the 4th are clean with a no-trade day between them, a run of 2;
// the break on the 5th resets it and the 6th starts again at 1. The no-trade day is left out of
// the 4 traded days.
TEST(SessionHistoryStats, CleanRunsSkipDaysWithoutTrades) {
  struct Case {
    const char* name;
    std::vector<Observation> days;
    const char* expected;  // stats without "recent"
  } cases[] = {
      {"neutral day joins two clean days; a break ends the run",
       {{"2026-03-02", 3, 100, 0}, {"2026-03-03", 0, 0, 0}, {"2026-03-04", 2, 50, 0}, {"2026-03-05", 4, -80, 1},
        {"2026-03-06", 1, 20, 0}},
       R"({"streak":1,"best":2,"clean_days":3,"traded_days":4})"},
      {"empty history", {}, R"({"streak":0,"best":0,"clean_days":0,"traded_days":0})"},
      {"observed out of order, judged in date order",
       {{"2026-03-04", 2, 50, 0}, {"2026-03-02", 1, 10, 2}, {"2026-03-03", 1, 10, 0}},
       R"({"streak":2,"best":2,"clean_days":2,"traded_days":3})"},
      {"a trailing no-trade day keeps the streak",
       {{"2026-03-02", 1, 10, 0}, {"2026-03-03", 1, 10, 0}, {"2026-03-04", 0, 0, 0}},
       R"({"streak":2,"best":2,"clean_days":2,"traded_days":2})"},
      {"latest traded day broken", {{"2026-03-02", 1, 10, 0}, {"2026-03-03", 1, 10, 3}},
       R"({"streak":0,"best":1,"clean_days":1,"traded_days":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHistory h;
    for (const auto& o : c.days) h.observe(o.day, o.trades, o.pnl, o.breaks);
    ojson s = h.stats("2026-03-06");
    s.erase("recent");
    // Comparing dumps makes key order part of the check; parsing the expected text first only
    // evens out spacing.
    EXPECT_EQ(s.dump(), ojson::parse(c.expected).dump());
  }
}

TEST(SessionHistoryStats, RecentIsTheLastSevenDaysOldestFirst) {
  SessionHistory h;
  // Day 1 must drop off the list of seven. Days 3 and 6 get no trades because d % 3 is 0, and the
  // factor 10.004 leaves a fraction to round: day 4 is 40.016 and shows as 40.02.
  for (int d = 1; d <= 8; ++d) h.observe(fmt::format("2026-03-{:02}", d), d % 3, d * 10.004, d == 5 ? 2 : 0);
  const ojson recent = h.stats()["recent"];
  ASSERT_EQ(recent.size(), 7u);
  EXPECT_EQ(recent.front()["date"], "2026-03-02");
  EXPECT_EQ(recent.back()["date"], "2026-03-08");
  EXPECT_EQ(recent[2].dump(), R"({"date":"2026-03-04","pnl":40.02,"clean":true,"breaks":0,"trades":1})");
  EXPECT_EQ(recent[3].dump(), R"({"date":"2026-03-05","pnl":50.02,"clean":false,"breaks":2,"trades":2})");
  // No trades means not clean, even with a break count of 0.
  EXPECT_EQ(recent[1].dump(), R"({"date":"2026-03-03","pnl":30.01,"clean":false,"breaks":0,"trades":0})");
}

TEST(SessionHistoryFile, WritesCompactSpacedJsonOnlyOnChange) {
  TempDir dir;
  const fs::path file = dir.path() / "nested" / "history.json";
  {
    SessionHistory h(file);
    // Construction alone writes nothing; the first observe() has to create the "nested" folder as
    // well as the file.
    EXPECT_FALSE(fs::exists(file));
    h.observe("2026-03-02", 3, 120.456, 0);
    EXPECT_EQ(slurp(file),
              R"({"days": {"2026-03-02": {"date": "2026-03-02", "trades": 3, "pnl": 120.46, "rule_breaks": 0, "clean": true}}})");
    // The same numbers again must not touch the file: make it recognisable and see that it stays.
    write_file_atomic(file, "sentinel");
    // The unrounded 120.456 comes in again, so it must count as equal to the record that was
    // written as 120.46.
    h.observe("2026-03-02", 3, 120.456, 0);
    EXPECT_EQ(slurp(file), "sentinel");
    h.observe("2026-03-02", 4, 100, 0);
    EXPECT_NE(slurp(file), "sentinel");
    h.observe("2026-03-03", 1, -5, 1);
  }
  SessionHistory again(file);
  ASSERT_EQ(again.days().size(), 2u);
  EXPECT_EQ(again.days()[0], (DayRecord{"2026-03-02", 4, 100, 0, true}));
  EXPECT_EQ(again.days()[1], (DayRecord{"2026-03-03", 1, -5, 1, false}));
  EXPECT_FALSE(again.backup_path().has_value());
}

TEST(SessionHistoryFile, LaterObservationNeverLowersTheDaysBreakCount) {
  TempDir dir;
  const fs::path file = dir.path() / "history.json";
  {
    SessionHistory h(file);
    h.observe("2026-03-02", 4, -300, 2);
  }
  // A restart mid-day seeds the counters without the breaks.
  SessionHistory h(file);
  h.observe("2026-03-02", 5, -250, 0);
  ASSERT_EQ(h.days().size(), 1u);
  // Trades and P&L follow the latest observation, while the break count keeps the larger of stored
  // and observed: 2 against 0 stays 2, and the later 3 raises it. The day stays unclean with it.
  EXPECT_EQ(h.days()[0], (DayRecord{"2026-03-02", 5, -250, 2, false}));
  h.observe("2026-03-02", 5, -250, 3);
  EXPECT_EQ(h.days()[0].rule_breaks, 3);
  EXPECT_EQ(SessionHistory(file).days()[0].rule_breaks, 3);
}

TEST(SessionHistoryFile, UnusableFileIsCopiedAsideBeforeBeingReplaced) {
  struct Case {
    const char* name;
    const char* content;
    // Records that survive loading. In the whole-number case just the last one does:
    // 9223372036854775807 is the largest signed 64-bit value, while the others are too large or
    // one below the smallest.
    std::size_t days_kept;
  } cases[] = {
      {"not JSON", "{\"days\": {\"2026-03-02\": ", 0},
      {"root not an object", "[1, 2]", 0},
      {"days not an object", R"({"days": [1]})", 0},
      {"one bad record among good ones",
       R"({"days": {"2026-03-01": {"date": "2026-03-01", "trades": "x"}, "2026-03-02": {"date": "2026-03-02", "trades": 2, "pnl": 5.5, "rule_breaks": 0, "clean": true}}})",
       1},
      {"numbers no whole number holds",
       R"({"days": {"2026-03-01": {"trades": 1e300, "pnl": 1, "rule_breaks": 0}, "2026-03-02": {"trades": 1, "pnl": 1, "rule_breaks": 18446744073709551615}, "2026-03-04": {"trades": -9223372036854775809, "pnl": 1, "rule_breaks": 0}, "2026-03-06": {"trades": 9223372036854775807, "pnl": 1, "rule_breaks": 0}}})",
       1},
      {"a number beyond a double", R"({"days": {"2026-03-05": {"trades": 1, "pnl": 1e400, "rule_breaks": 0}}})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / "history.json";
    write_file_atomic(file, c.content);
    SessionHistory h(file);
    EXPECT_EQ(h.days().size(), c.days_kept);
    ASSERT_TRUE(h.backup_path().has_value());
    EXPECT_EQ(*h.backup_path(), dir.path() / "history.json.bad");
    EXPECT_EQ(slurp(*h.backup_path()), c.content);
    // No case uses this date, so the rewritten file must hold exactly one day more than was kept,
    // and the copy must stay as it was.
    h.observe("2026-03-03", 1, 10, 0);
    EXPECT_EQ(SessionHistory(file).days().size(), c.days_kept + 1);
    EXPECT_EQ(slurp(dir.path() / "history.json.bad"), c.content);
  }
}

TEST(SessionHistoryFile, AnEarlierCopyIsNeverOverwritten) {
  TempDir dir;
  const fs::path file = dir.path() / "history.json";
  write_file_atomic(dir.path() / "history.json.bad", "older");
  write_file_atomic(file, "newer{");
  SessionHistory h(file);
  // Comparing the optional with a path also fails when it is empty, so no separate has_value()
  // check is needed.
  EXPECT_EQ(h.backup_path(), dir.path() / "history.json.bad.1");
  EXPECT_EQ(slurp(dir.path() / "history.json.bad"), "older");
  EXPECT_EQ(slurp(dir.path() / "history.json.bad.1"), "newer{");
}

TEST(SessionHistoryFile, MissingOrEmptyDaysStartEmptyWithoutCopy) {
  // A missing, empty or null "days" counts as a valid empty history, unlike the array that the
  // copy-aside test feeds in.
  for (const char* content : {R"({})", R"({"days": {}})", R"({"days": null})"}) {
    SCOPED_TRACE(content);
    TempDir dir;
    write_file_atomic(dir.path() / "history.json", content);
    SessionHistory h(dir.path() / "history.json");
    EXPECT_TRUE(h.days().empty());
    EXPECT_FALSE(h.backup_path().has_value());
  }
  TempDir dir;
  SessionHistory missing(dir.path() / "history.json");
  EXPECT_TRUE(missing.days().empty());
  EXPECT_FALSE(fs::exists(dir.path() / "history.json"));
}

TEST(SessionHistoryFile, WriteFailureKeepsTheRecordInMemory) {
  TempDir dir;
  // A plain file where the folder should be: the folder cannot be made, the write fails.
  write_file_atomic(dir.path() / "blocker", "x");
  SessionHistory h(dir.path() / "blocker" / "history.json");
  // The failed write must not escape as an exception, or the test would end here.
  h.observe("2026-03-02", 2, 10, 0);
  ASSERT_EQ(h.days().size(), 1u);
  EXPECT_EQ(h.stats()["clean_days"], 1);
}

}  // namespace
}  // namespace halvora
