#include "app/replay.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "alerts/dispatcher.h"
#include "app/child_process.h"
#include "broker/router.h"
#include "broker/ui_sink.h"
#include "engine/engine.h"
#include "support/log_capture.h"
#include "support/recording_runner.h"
#include "support/run_async.h"

namespace halvora {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using test_support::TempDir;
using test_support::write_text;

// Every frame a fixture gives, read through its cursor.
std::vector<ReplayFrame> read_all(const Fixture& fixture) {
  std::vector<ReplayFrame> out;
  auto frames = fixture.frames();
  while (auto f = frames.next()) out.push_back(std::move(*f));
  return out;
}

TEST(Fixture, RejectsWhatCannotBePlayedNamingFixtureAndFrame) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // absent: no file at all
    std::string expected;             // after "replay <path>"
  };
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, ": cannot read the fixture"},
      {"a folder", std::nullopt, ": cannot read the fixture"},
      {"not JSON", "[{\"frame\": ", ": not valid JSON (byte 12)"},
      {"empty file", "", ": not valid JSON (byte 1)"},
      {"text after the array", R"([{"frame": {}}] x)", ": not valid JSON (byte 17)"},
      {"not JSON after a faulty frame: the JSON fault wins", R"([{"delay": "soon", "frame": {}}, {"frame": )",
       ": not valid JSON (byte 44)"},
      {"not an array", R"({"frame": {}})", ": the fixture is not a JSON array"},
      {"a bare number", "3", ": the fixture is not a JSON array"},
      {"element not an object", R"([{"frame": {}}, 3])", ": frame 1: not an object"},
      {"element an array of frames", R"([[{"frame": {}}]])", ": frame 0: not an object"},
      {"no frame", R"([{"delay": 1}])", ": frame 0: no \"frame\""},
      {"frame not an object", R"([{"frame": [1]}])", ": frame 0: \"frame\" is not an object"},
      {"a nested frame key does not count", R"([{"note": {"frame": {}}}])", ": frame 0: no \"frame\""},
      {"a repeated key counts by its last value", R"([{"frame": {}, "frame": 2}])",
       ": frame 0: \"frame\" is not an object"},
      {"delay not a number", R"([{"frame": {}}, {"delay": "soon", "frame": {}}])", ": frame 1: \"delay\" is not a number"},
      {"delay a boolean", R"([{"delay": true, "frame": {}}])", ": frame 0: \"delay\" is not a number"},
      {"delay an object", R"([{"frame": {}, "delay": {"s": 1}}])", ": frame 0: \"delay\" is not a number"},
      {"the first faulty frame is named", R"([{"frame": {}}, {"frame": 1}, {"delay": "x", "frame": {}}])",
       ": frame 1: \"frame\" is not an object"},
      // The JSON library reads no number past the range of a double: such a fixture is refused whole
      // before it plays, never part-way through.
      {"a number too large for a double", R"([{"frame": {"e": "props"}}, {"frame": {"d": {"openPnL": 1e999}}}])",
       ": not valid JSON (byte 61)"},
      {"a bare number past the range of a double", "3E9990", ": not valid JSON (byte 6)"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".json");
    if (c.text) write_text(path, *c.text);
    if (std::string_view(c.name) == "a folder") std::filesystem::create_directory(path);
    try {
      Fixture fixture(path);
      ADD_FAILURE() << "no error";
    } catch (const ReplayError& e) {
      EXPECT_EQ(e.what(), "replay " + path.string() + c.expected);
    }
  }
}

TEST(Fixture, ReadsFramesInOrderWithDelaysAsNumbersOrNumericText) {
  TempDir dir;
  write_text(dir / "f.json", "\xEF\xBB\xBF" R"( [{"frame": {"e": "clock"}}, {"delay": 2.5, "frame": {}},
                                  {"delay": " 1.25 ", "frame": {"e": "a \"]}\" b\\"}},
                                  {"delay": null, "frame": {"d": [{"x": [1, {}]}]}, "note": "}x"},
                                  {"frame": 1, "frame": {"e": "last wins"}, "delay": "x", "delay": 3}] )");
  const Fixture fixture(dir / "f.json");
  EXPECT_EQ(fixture.size(), 5u);
  for (int pass = 0; pass < 2; ++pass) {  // a looping replay reads it again
    SCOPED_TRACE(pass);
    const auto frames = read_all(fixture);
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0].delay_s, 0.0);
    EXPECT_EQ(frames[0].frame, json({{"e", "clock"}}));
    EXPECT_EQ(frames[1].delay_s, 2.5);
    EXPECT_EQ(frames[2].delay_s, 1.25);
    EXPECT_EQ(frames[2].frame, json({{"e", "a \"]}\" b\\"}}));
    EXPECT_EQ(frames[3].delay_s, 0.0);
    EXPECT_EQ(frames[3].frame, json::parse(R"({"d": [{"x": [1, {}]}]})"));
    EXPECT_EQ(frames[4].delay_s, 3.0);
    EXPECT_EQ(frames[4].frame, json({{"e", "last wins"}}));
  }
  write_text(dir / "empty.json", " [ ] ");
  const Fixture empty(dir / "empty.json");
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_TRUE(read_all(empty).empty());
}

// The broker's figures travel in frames like any other entity: the check takes them, and every frame
// reads back as the JSON library reads it, odd member values and all (they are judged later, not here).
TEST(Fixture, TakesTheBrokersFiguresAsFrames) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"plain figures",
       R"([{"frame": {"e": "props", "d": {"entityType": "userAccountAutoLiq", "entity": {"id": 1,
            "dailyLossAutoLiq": 1000, "trailingMaxDrawdown": null, "trailingMaxDrawdownMode": "EOD",
            "changesLocked": false}}}},
          {"delay": 0.5, "frame": {"e": "props", "d": {"entityType": "cashBalanceSnapshot", "entity": {
            "accountId": 1, "timestamp": "2026-12-15T14:00:00Z", "openPnL": -420.25, "netLiq": "49579.75",
            "realizedPnL": "abc", "initialMargin": {"v": [1e300, -0.0]}, "errorText": ""}}}},
          {"delay": "1", "frame": {"e": "props", "d": {"entityType": "marginSnapshot", "entity": {"id": 1,
            "autoLiqLevel": 48000, "totalUsedMargin": true}}}}])"},
      {"numbers only the library reads",
       R"([{"frame": {"e": "props", "d": {"entityType": "cashBalanceSnapshot", "entity": {"accountId": 1,
            "openPnL": 18446744073709551616, "netLiq": 1E-400, "netLiqSOD": -9223372036854775809}}}},
          {"delay": 2, "frame": {"e": "props", "d": {"entityType": "marginSnapshot", "entity": {"id": 1,
            "autoLiqLevel": 1e308}}}},
          {"delay": 0, "frame": {"e": "props", "d": {"entityType": "userAccountAutoLiq", "entity": {"id": 1}}}}])"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir / "figures.json", c.text);
    const Fixture fixture(dir / "figures.json");
    const json library = json::parse(c.text);
    ASSERT_EQ(fixture.size(), library.size());
    const auto frames = read_all(fixture);
    ASSERT_EQ(frames.size(), library.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].frame.dump(), library[i]["frame"].dump()) << "frame " << i;
    }
    EXPECT_EQ(frames[1].delay_s, library[1]["delay"].get<double>());
  }
}

class CountingUi final : public UiSink {
 public:
  std::function<void()> on_event;
  int events = 0, resets = 0;
  void note_event(const Event&) override {
    ++events;
    if (on_event) on_event();
  }
  void note_sync() override {}
  void push() override {}
  void reset() override { ++resets; }
};

json props(const std::string& type, json entity) {
  return {{"e", "props"}, {"d", {{"entityType", type}, {"entity", std::move(entity)}}}};
}

// One account, one losing NQ round trip of $100 and an oversize entry.
std::string small_day() {
  json frames = json::array({
      {{"frame", props("account", {{"id", 1}, {"name", "Eval A"}})}},
      {{"frame", props("contract", {{"id", 7}, {"name", "NQZ6"}})}},
      {{"delay", 0.02}, {"frame", props("fill", {{"id", 1}, {"accountId", 1}, {"contractId", 7},
                                                 {"timestamp", "2026-12-15T14:00:00Z"}, {"action", "Buy"},
                                                 {"qty", 9}, {"price", 100}})}},
      {{"delay", "0.02"}, {"frame", props("fill", {{"id", 2}, {"accountId", 1}, {"contractId", 7},
                                                   {"timestamp", "2026-12-15T14:01:00Z"}, {"action", "Sell"},
                                                   {"qty", 9}, {"price", 99.5}})}},
  });
  return frames.dump();
}

class ReplayTest : public ::testing::Test {
 protected:
  ReplayTest() {
    cfg.instruments = {{"NQ", 20.0}};
    dispatcher.on_alert = [this](const Alert& a) { fired.push_back(a.key); };
  }
  Config cfg;
  testing::RecordingRunner runner;
  AlertDispatcher dispatcher{cfg.alerts, true, runner, [] { return 0.0; }};
  Engine engine{cfg, nullptr};
  CountingUi ui;
  Router router{engine, dispatcher, &ui};
  std::vector<std::string> fired;
  TempDir dir;
  asio::io_context io;
};

TEST_F(ReplayTest, OnePassPlaysEveryFrameAndSumsUp) {
  testing::LogCapture log("kestrin.replay");
  write_text(dir / "day.json", small_day());
  testing::run_to_end(io, run_replay(router, dir / "day.json", 2.0, false));
  EXPECT_EQ(ui.events, 4);
  EXPECT_EQ(fired, (std::vector<std::string>{"oversize:7@1"}));  // merged with out-of-session
  EXPECT_EQ(log.at(spdlog::level::info),
            (std::vector<std::string>{"replaying 4 frames from " + (dir / "day.json").string(),
                                      "replay complete — 1 account(s), day PnL $-90, trades 1"}));
}

TEST_F(ReplayTest, EmptyFixtureCompletesAtOnce) {
  testing::LogCapture log("kestrin.replay");
  write_text(dir / "empty.json", "[]");
  testing::run_to_end(io, run_replay(router, dir / "empty.json", 1.0, false));
  EXPECT_EQ(log.at(spdlog::level::info),
            (std::vector<std::string>{"replaying 0 frames from " + (dir / "empty.json").string(),
                                      "replay complete — 0 account(s), day PnL $0, trades 0"}));
}

// Behind its schedule a fast replay never waits, but other work on the loop (an interrupt, the
// dashboard) still gets its turn while the frames are played.
TEST_F(ReplayTest, AFastReplayStillLeavesTheLoopTurnsForOtherWork) {
  constexpr int FRAMES = 20000;
  json frames = json::array();
  for (int i = 0; i < FRAMES; ++i) frames.push_back({{"delay", 1}, {"frame", props("account", {{"id", 1}})}});
  write_text(dir / "long.json", frames.dump());
  // Other work on the loop: a timer that looks every millisecond until the replay is through. The
  // fixture is checked whole before the first frame plays, so early looks may all see nothing played.
  std::vector<int> seen;
  asio::steady_timer tick(io);
  std::function<void()> look = [&] {
    tick.expires_after(std::chrono::milliseconds(1));
    tick.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      seen.push_back(ui.events);
      if (ui.events < FRAMES) look();
    });
  };
  look();
  testing::run_to_end(io, run_replay(router, dir / "long.json", 1e9, false));
  EXPECT_EQ(ui.events, FRAMES);
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](int n) { return n > 0 && n < FRAMES; }))
      << "the timer ran " << seen.size() << " times, never while frames were playing";
}

TEST_F(ReplayTest, AFaultyFixtureIsRefusedBeforeAnyFramePlays) {
  std::string text = small_day();
  text.insert(text.size() - 1, R"(, {"delay": "later", "frame": {}})");
  write_text(dir / "late_fault.json", text);
  EXPECT_THROW(testing::run_to_end(io, run_replay(router, dir / "late_fault.json", 1e9, false)), ReplayError);
  EXPECT_EQ(ui.events, 0);
  EXPECT_TRUE(fired.empty());
}

TEST_F(ReplayTest, AFrameTheRouterRejectsEndsTheReplayNamingIt) {
  json frames = json::array({{{"frame", props("account", {{"id", 1}})}},
                             {{"frame", props("fill", {{"id", 5}, {"contractId", 7}, {"qty", "many"}})}}});
  write_text(dir / "bad.json", frames.dump());
  try {
    testing::run_to_end(io, run_replay(router, dir / "bad.json", 1.0, false));
    ADD_FAILURE() << "no error";
  } catch (const ReplayError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("replay " + (dir / "bad.json").string() + ": frame 1: "))
        << e.what();
  }
  EXPECT_EQ(ui.events, 1);
}

// Delays are gaps at speed 1: 0, 2 and 2 seconds at speed 2 put the frames at about 0, 1 and 2 s.
// The pacer keeps a schedule, so each frame is measured from the start; the bounds are wide on purpose
// (a busy machine may be late, never early).
TEST_F(ReplayTest, FramesArePacedByTheirDelaysOverTheSpeed) {
  json frames = json::array({{{"delay", 0}, {"frame", props("account", {{"id", 1}, {"name", "A"}})}},
                             {{"delay", 2}, {"frame", props("account", {{"id", 2}, {"name", "B"}})}},
                             {{"delay", "2"}, {"frame", props("account", {{"id", 3}, {"name", "C"}})}}});
  write_text(dir / "paced.json", frames.dump());
  std::vector<std::chrono::steady_clock::time_point> seen;
  ui.on_event = [&] { seen.push_back(std::chrono::steady_clock::now()); };
  const auto start = std::chrono::steady_clock::now();
  testing::run_to_end(io, run_replay(router, dir / "paced.json", 2.0, false));
  ASSERT_EQ(seen.size(), 3u);
  auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
  EXPECT_LT(secs(seen[0] - start), 0.5) << "a zero delay is not waited for";
  for (std::size_t i = 1; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(secs(seen[i] - start), 0.98 * static_cast<double>(i));
    EXPECT_LT(secs(seen[i] - start), static_cast<double>(i) + 2.0);
  }
}

TEST_F(ReplayTest, LoopingGivesEveryPassACleanDayAndFiresAgain) {
  write_text(dir / "day.json", small_day());
  asio::cancellation_signal stop;
  ui.on_event = [&] {
    if (ui.events == 8) stop.emit(asio::cancellation_type::terminal);  // after the second pass
  };
  std::exception_ptr ended;
  asio::co_spawn(io, run_replay(router, dir / "day.json", 1000.0, true, 0.01),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) { ended = e; }));
  io.run();
  ASSERT_TRUE(ended);  // the loop never ends on its own; the cancellation ends it
  try {
    std::rethrow_exception(ended);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_EQ(ui.resets, 1);
  EXPECT_EQ(fired, (std::vector<std::string>{"oversize:7@1", "oversize:7@1"}));
  EXPECT_EQ(engine.state_for(1).trades_today, 1);       // the second pass started from a clean day
  EXPECT_EQ(engine.account_name(1), "Eval A");          // names survive the reset
}

}  // namespace
}  // namespace halvora
