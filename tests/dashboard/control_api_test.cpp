// The control endpoints over real HTTP on 127.0.0.1: sign-out, test alert, start at login, snooze,
// forgiving the day, the diagnostics file, the first-run preset, the voices and the audition.

#include <pthread.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "alerts/dispatcher.h"
#include "app/child_process.h"
#include "dashboard/api_body.h"
#include "dashboard/control_api.h"
#include "dashboard/controller.h"
#include "dashboard/server.h"
#include "dashboard/server_test_client.h"
#include "engine/engine_harness.h"
#include "platform/log.h"
#include "platform/reveal.h"
#include "platform/version.h"
#include "support/log_capture.h"
#include "support/recording_runner.h"

namespace halvora {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::Harness;
using testing::LogCapture;
using testing::http_request;
using testing::RecordingRunner;
using testing::Reply;
using testing::run_on_loop;
using testing::settle;
using test_support::TempDir;

constexpr const char* FOREIGN = "https://evil.example";

class SignOutController : public Controller {
 public:
  std::string status() const override { return "connected"; }
  std::string detail() const override { return ""; }
  std::optional<std::string> submit_token(std::string_view) override { return std::nullopt; }
  void log_out() override { ++log_outs; }
  int log_outs = 0;
};

class FakeSwitch : public StartAtLogin {
 public:
  bool is_enabled() const override { return on; }
  bool enable() override {
    ++calls;
    if (works) on = true;
    return works;
  }
  bool disable() override {
    ++calls;
    if (works) on = false;
    return works;
  }
  bool on = false;
  bool works = true;
  int calls = 0;
};

// A server on a free port with a dispatcher on a still clock, a data folder and recorded children.
struct Rig {
  Harness h;
  TempDir dir;
  RecordingRunner delivery;  // the dispatcher's banners and speech (never started here)
  double clock_s = 1000;
  std::unique_ptr<AlertDispatcher> dispatcher;
  std::unique_ptr<UIServer> ui;
  std::shared_ptr<RecordingRunner> children = std::make_shared<RecordingRunner>();
  SignOutController controller;
  std::shared_ptr<FakeSwitch> autostart = std::make_shared<FakeSwitch>();

  explicit Rig(std::string mode = "live", bool with_dispatcher = true, bool mute = false) {
    UiOptions options;
    options.port = 0;
    options.page = "<html></html>";
    options.data_dir = dir.path();
    ui = std::make_unique<UIServer>(h.engine, h.cfg, mode, options);
    if (with_dispatcher) {
      dispatcher = std::make_unique<AlertDispatcher>(h.cfg.alerts, mute, delivery, [this] { return clock_s; },
                                                     DeliveryPlatform::linux_desktop);
      dispatcher->on_alert = [this](const Alert& a) { ui->note_alert(a); };
      ui->dispatcher = dispatcher.get();
    }
    if (mode == "live") ui->controller = &controller;
    ui->control.runner = children;
    ui->control.start_at_login = autostart;
    ui->control.platform = DeliveryPlatform::linux_desktop;
  }

  asio::awaitable<Reply> post(std::string path, std::string body = "", testing::Headers headers = {}) {
    co_return co_await http_request(ui->port(), "POST", std::move(path), std::move(headers), std::move(body));
  }
  /// The reply's body as JSON.
  asio::awaitable<ojson> post_json(std::string path, std::string body = "") {
    Reply r = co_await post(std::move(path), std::move(body));
    co_return ojson::parse(r.body);
  }
  std::size_t files_in_data_dir() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
  }
};

ojson json_of(const Reply& r) { return ojson::parse(r.body); }

TEST(ControlApi, ForeignPagesChangeNothing) {
  Rig rig;
  const Rules rules_before = rig.h.cfg.rules;
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    rig.ui->start(ex);
    const std::vector<std::pair<std::string, std::string>> endpoints = {
        {"/api/logout", ""},
        {"/api/test-alert", ""},
        {"/api/autostart", R"({"enabled": true})"},
        {"/api/snooze", R"({"minutes": 30})"},
        {"/api/reset-today", ""},
        {"/api/diagnostics", ""},
        {"/api/onboard", R"({"firm": 1, "account": 0})"},
        {"/api/voice-test", R"({"voice": "en-gb"})"},
    };
    const testing::Headers foreign = {{"Origin", FOREIGN}};
    for (const auto& endpoint : endpoints) {
      SCOPED_TRACE(endpoint.first);
      Reply r = co_await rig.post(endpoint.first, endpoint.second, foreign);
      EXPECT_EQ(r.status, 403);
    }
    co_await settle();
    EXPECT_EQ(rig.controller.log_outs, 0);
    EXPECT_TRUE(rig.ui->alerts().empty());
    EXPECT_EQ(rig.autostart->calls, 0);
    EXPECT_EQ(rig.dispatcher->snoozes_used(), 0);
    EXPECT_EQ(rig.files_in_data_dir(), 0u) << "no diagnostics file, no first-run flag";
    EXPECT_EQ(rig.h.cfg.rules, rules_before);
    EXPECT_TRUE(rig.children->commands.empty()) << "nothing listed, spoken or revealed";
    co_await rig.ui->stop();
  });
}

TEST(ControlApi, SnoozeClampsAndCancels) {
  Rig rig;
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    rig.ui->start(ex);
    struct Case {
      std::string body;
      int status;
      double left_s;  // for 200
      int used;
    };
    const std::vector<Case> cases = {
        {"{}", 200, 900, 1},
        {R"({"minutes": 0})", 200, 60, 2},
        {R"({"minutes": 240})", 200, 3600, 3},
        {R"({"minutes": 5.5})", 200, 330, 4},
        {R"({"minutes": null})", 200, 900, 5},
        {R"({"minutes": -3})", 200, 60, 6},
        {R"({"minutes": "ten"})", 400, 0, 6},
        {R"({"minutes": true})", 400, 0, 6},
        {"not json", 400, 0, 6},
        {"[]", 400, 0, 6},
        {R"({"cancel": true})", 200, 0, 6},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.body);
      Reply r = co_await rig.post("/api/snooze", c.body);
      EXPECT_EQ(r.status, c.status);
      if (c.status == 200) {
        EXPECT_EQ(json_of(r), (ojson{{"ok", true}, {"snooze_left_s", c.left_s}, {"snoozes_used", c.used}}));
      }
      EXPECT_EQ(rig.dispatcher->snoozes_used(), c.used);
    }
    const ojson got1 = co_await rig.post_json("/api/snooze", R"({"minutes": "ten"})");
    EXPECT_EQ(got1["error"], "minutes must be a number");
    const ojson got2 = co_await rig.post_json("/api/snooze", "x");
    EXPECT_EQ(got2["error"], "invalid JSON");
    co_await rig.ui->stop();
  });

  Rig no_dispatcher("replay", false);
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    no_dispatcher.ui->start(ex);
    Reply r = co_await no_dispatcher.post("/api/snooze", "not even json");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(json_of(r), (ojson{{"error", "no dispatcher"}}));
    co_await no_dispatcher.ui->stop();
  });
}

TEST(ControlApi, TestAlertSaysWhichChannelsFired) {
  struct Case {
    std::string name;
    bool mute;
    bool voice_on;
    bool push_on;
    bool snoozed;
    ojson reply;
    std::size_t in_feed;
  } cases[] = {
      {"every channel", false, true, true, false,
       {{"ok", true}, {"on_screen", true}, {"spoken", true}, {"pushed", true}, {"held", false}}, 2},
      {"voice switched off", false, false, false, false,
       {{"ok", true}, {"on_screen", true}, {"spoken", false}, {"pushed", false}, {"held", false}}, 2},
      {"muted", true, true, true, false,
       {{"ok", true}, {"on_screen", true}, {"spoken", false}, {"pushed", true}, {"held", false}}, 2},
      {"held back by a snooze", false, true, true, true,
       {{"ok", true}, {"on_screen", false}, {"spoken", false}, {"pushed", false}, {"held", true}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig("live", true, c.mute);
    rig.h.cfg.alerts.voice = c.voice_on;
    if (c.push_on) rig.ui->control.push_enabled = [] { return true; };
    if (c.snoozed) rig.dispatcher->snooze(15);
    run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      rig.ui->start(ex);
      // Twice in a row, well inside the 45-second repeat window.
      for (int i = 0; i < 2; ++i) {
        Reply r = co_await rig.post("/api/test-alert");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(json_of(r), c.reply);
      }
      EXPECT_EQ(rig.ui->alerts().size(), c.in_feed);
      if (c.in_feed > 0) {
        EXPECT_EQ(rig.ui->alerts().front()["rule"], "Test");
        EXPECT_EQ(rig.ui->alerts().front()["message"], std::string(TEST_ALERT_MESSAGE));
      }
      co_await rig.ui->stop();
    });
  }
}

TEST(ControlApi, SignOut) {
  Rig replay("replay");
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    replay.ui->start(ex);
    Reply r = co_await replay.post("/api/logout");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json_of(r), (ojson{{"error", "replay mode — nothing to sign out of"}}));
    co_await replay.ui->stop();
  });

  Rig rig;
  LogCapture ui_log("kestrin.ui");
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    rig.ui->start(ex);
    // No native window: nothing to clear.
    const ojson got3 = co_await rig.post_json("/api/logout");
    EXPECT_EQ(got3, (ojson{{"ok", true}, {"session_cleared", false}}));
    EXPECT_TRUE(ui_log.contains_prefix("web session clear skipped: "));
    rig.ui->control.clear_web_session = [](auto answer) { answer(true); };
    const ojson got4 = co_await rig.post_json("/api/logout");
    EXPECT_EQ(got4, (ojson{{"ok", true}, {"session_cleared", true}}));
    rig.ui->control.clear_web_session = [](auto) { throw std::runtime_error("web view\ngone"); };
    const ojson got5 = co_await rig.post_json("/api/logout");
    EXPECT_EQ(got5, (ojson{{"ok", true}, {"session_cleared", false}}));
    EXPECT_TRUE(ui_log.contains("web session clear skipped: web view\\ngone"));

    // The desktop answers later, from its own thread: the loop goes on serving meanwhile, and the
    // sign-out's reply carries the answer once it comes (a second answer is ignored).
    for (const bool cleared : {true, false}) {
      std::function<void(bool)> pending;
      rig.ui->control.clear_web_session = [&pending](std::function<void(bool)> answer) { pending = std::move(answer); };
      std::optional<ojson> signed_out;
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> { signed_out = co_await rig.post_json("/api/logout"); },
                     asio::detached);
      while (!pending) co_await settle(1);
      Reply meanwhile = co_await rig.post("/api/snooze", R"({"minutes": 1})");
      EXPECT_EQ(meanwhile.status, 200);
      EXPECT_FALSE(signed_out);
      std::thread desktop([&pending, cleared] {
        pending(cleared);
        pending(!cleared);
      });
      desktop.join();
      while (!signed_out) co_await settle(1);
      EXPECT_EQ(*signed_out, (ojson{{"ok", true}, {"session_cleared", cleared}}));
    }
    EXPECT_EQ(rig.controller.log_outs, 5);
    co_await rig.ui->stop();
  });
}

TEST(ControlApi, StartAtLoginSwitch) {
  Rig rig;
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    rig.ui->start(ex);
    const ojson got6 = co_await rig.post_json("/api/autostart", R"({"enabled": true})");
    EXPECT_EQ(got6,
              (ojson{{"ok", true}, {"enabled", true}}));
    EXPECT_TRUE(rig.ui->autostart);
    EXPECT_TRUE(rig.ui->snapshot()["autostart"]);
    const ojson got7 = co_await rig.post_json("/api/autostart", R"({"enabled": false})");
    EXPECT_EQ(got7,
              (ojson{{"ok", true}, {"enabled", false}}));
    EXPECT_FALSE(rig.ui->autostart);

    // A switch that fails is reported through ok, still with status 200.
    rig.autostart->works = false;
    Reply failed = co_await rig.post("/api/autostart", R"({"enabled": true})");
    EXPECT_EQ(failed.status, 200);
    EXPECT_EQ(json_of(failed), (ojson{{"ok", false}, {"enabled", false}}));
    rig.ui->control.start_at_login.reset();
    const ojson got8 = co_await rig.post_json("/api/autostart", R"({"enabled": true})");
    EXPECT_EQ(got8,
              (ojson{{"ok", false}, {"enabled", false}}));
    Reply bad = co_await rig.post("/api/autostart", "on");
    EXPECT_EQ(bad.status, 400);
    co_await rig.ui->stop();
  });
}

TEST(ControlApi, ResetTodayKeepsTheMoney) {
  Rig rig;
  rig.h.buy(1, 100, "10:00");
  rig.h.sell(1, 99, "10:01");
  SessionState& state = *rig.h.engine.states.find(0);
  ASSERT_EQ(state.trades_today, 1);
  const double pnl = state.realized_pnl;
  ASSERT_LT(pnl, 0);
  LogCapture ui_log("kestrin.ui");
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    rig.ui->start(ex);
    const ojson got9 = co_await rig.post_json("/api/reset-today");
    EXPECT_EQ(got9, (ojson{{"ok", true}}));
    co_await rig.ui->stop();
  });
  EXPECT_EQ(state.trades_today, 0);
  EXPECT_EQ(state.consecutive_losses, 0);
  EXPECT_EQ(state.realized_pnl, pnl);
  EXPECT_TRUE(ui_log.contains("today's counters reset by the user (trades/streak/cooldown/flags cleared; P&L kept)"));
}

// Runs `body` on a thread with a stack of `bytes`, as small as a secondary thread's may be (512 KB is
// the macOS default, and the daemon's loop runs on such a thread in widget mode).
void on_small_stack(std::size_t bytes, std::function<void()> body) {
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(::pthread_create(&thread, &attr, run, &body), 0);
  ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attr);
}

// A body nested deeper than any endpoint needs is refused before it is read; copying or writing out
// such a value would go one call deeper per level and end the daemon on a small stack.
TEST(ControlApi, DeeplyNestedBodiesAreRefusedOnASmallStack) {
  const std::string deep = std::string(30000, '[') + std::string(30000, ']');
  const std::string at_limit = std::string(MAX_BODY_DEPTH - 1, '[') + std::string(MAX_BODY_DEPTH - 1, ']');
  const std::string past_limit = std::string(MAX_BODY_DEPTH, '[') + std::string(MAX_BODY_DEPTH, ']');
  const std::string refused = "invalid JSON — nested more than 32 levels deep";
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"snooze minutes", "/api/snooze", R"({"minutes": )" + deep + "}", 400},
      {"sign-in token", "/api/token", R"({"token": )" + deep + "}", 400},
      {"a rule", "/api/rules", R"({"daily_loss_limit": )" + deep + "}", 400},
      {"first-run preset (an unreadable body counts as empty there)", "/api/onboard", R"({"firm": )" + deep + "}",
       400},
      {"nothing but opening brackets", "/api/coach", std::string(60 * 1024, '['), 400},
      {"one level past the bound", "/api/snooze", R"({"minutes": 5, "x": )" + past_limit + "}", 400},
      {"right at the bound", "/api/snooze", R"({"minutes": 5, "x": )" + at_limit + "}", 200},
      {"brackets inside text do not count", "/api/snooze", R"({"minutes": 5, "note": ")" + deep + R"("})", 200},
  };
  on_small_stack(512 * 1024, [&] {
    Rig rig;
    run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      rig.ui->start(ex);
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = co_await rig.post(c.path, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 400) {
          EXPECT_EQ(json_of(r), ojson({{"error", refused}}));
        }
      }
      EXPECT_EQ(rig.dispatcher->snoozes_used(), 2) << "only the bodies within the bound snoozed";
      co_await rig.ui->stop();
    });
  });
}

TEST(ControlApi, DiagnosticsFileHoldsNoSecret) {
  Rig rig;
  Config& cfg = rig.h.cfg;
  cfg.creds.access_token = "eyJhbGciOiJIUzI1NiJ9.session-token";
  cfg.creds.password = R"(pa"ss\word)";
  cfg.creds.sec = "3f1c9a7e-api-secret";
  cfg.anthropic_api_key = "sk-ant-api03-secretkey";
  // The topic as typed with blanks around it; the notifier uses (and anything may show) it trimmed.
  cfg.alerts.push = {{"ntfy_topic", " halvora-private-topic-93\t"}, {"discord_webhook", "https://discord.example/api/webhooks/77/hook-token"}};
  // Secrets where they must never be, to prove the file is scrubbed: an override key shown as JSON
  // (the password with its quote and backslash escaped) and log lines, one escaped for the log.
  cfg.account_rule_overrides[cfg.creds.password] = {{"max_contracts", 2}};
  install_log_ring();
  get_logger("kestrin.push")->info("posting to {} and ntfy {}", cfg.alerts.push["discord_webhook"].get<std::string>(),
                                   "halvora-private-topic-93");
  get_logger("kestrin.live")->warn("token {} key {} sec {}", cfg.creds.access_token, cfg.anthropic_api_key, cfg.creds.sec);
  get_logger("kestrin.live")->warn("password {}", log_text(cfg.creds.password + "\n"));
  LogCapture ui_log("kestrin.ui");

  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    rig.ui->start(ex);
    Reply r = co_await rig.post("/api/diagnostics");
    EXPECT_EQ(r.status, 200);
    const ojson reply = json_of(r);
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["shown_in"], "your file manager");
    const fs::path file = reply["path"].get<std::string>();
    EXPECT_EQ(file.parent_path(), rig.dir.path());
    EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex(R"(diagnostics-\d{8}-\d{6}\.txt)")));

    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = test_support::slurp(file);
    for (const std::string& secret :
         {cfg.creds.access_token, cfg.creds.password, std::string(R"(pa\"ss\\word)"), cfg.creds.sec,
          cfg.anthropic_api_key, std::string("halvora-private-topic-93"),
          cfg.alerts.push["discord_webhook"].get<std::string>(), std::string("hook-token")}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    EXPECT_TRUE(text.starts_with("Halvora diagnostics — v" + std::string(HALVORA_VERSION) + " — ")) << text;
    EXPECT_NE(text.find("\nmode=live conn=connected\ntz=America/New_York env=demo\nrules={"), std::string::npos);
    EXPECT_NE(text.find("\noverrides={\"[redacted]\":{\"max_contracts\":2}}\n"), std::string::npos);
    EXPECT_NE(text.find("\nsnoozes_used=0\n\n── recent log ──\n"), std::string::npos);
    EXPECT_NE(text.find("posting to [redacted] and ntfy [redacted]"), std::string::npos);
    EXPECT_FALSE(text.ends_with("\n"));

    // Shown in the file manager without holding up the reply.
    co_await settle();
    EXPECT_EQ(rig.children->commands.size(), 1u);
    if (!rig.children->commands.empty()) {
      EXPECT_EQ(rig.children->commands[0], reveal_commands(DeliveryPlatform::linux_desktop, file)[0]);
    }

    // A file manager that cannot show it costs a log line, not the reply.
    rig.children->commands.clear();
    rig.children->missing = {"gdbus", "xdg-open"};
    Reply unrevealed = co_await rig.post("/api/diagnostics");
    EXPECT_EQ(unrevealed.status, 200);
    EXPECT_EQ(json_of(unrevealed)["ok"], true);
    co_await settle();
    EXPECT_TRUE(ui_log.contains_prefix("could not reveal diagnostics: cannot run gdbus"));
    co_await rig.ui->stop();
  });
}

TEST(ControlApi, DiagnosticsWriteFailureIs500) {
  Rig rig;
  fs::remove_all(rig.dir.path());  // the data folder is gone
  LogCapture ui_log("kestrin.ui");
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    rig.ui->start(ex);
    Reply r = co_await rig.post("/api/diagnostics");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(json_of(r), (ojson{{"error", "could not write the file"}}));
    co_await settle();
    EXPECT_TRUE(rig.children->commands.empty()) << "nothing to reveal";
    co_await rig.ui->stop();
  });
  EXPECT_TRUE(ui_log.contains_prefix("could not write diagnostics: "));
}

TEST(ControlApi, OnboardAppliesAPresetOnce) {
  Rig rig;
  const fs::path config = rig.dir / "config" / "config.yaml";
  const std::string config_text =
      "environment: demo  # broker side\n"
      "rules:\n"
      "  daily_loss_limit: 300   # my own line\n"
      "  max_trades_per_day: 9\n"
      "  max_consecutive_losses: 3\n"
      "  cooldown_minutes: 15\n"
      "  revenge_window_seconds: 120\n"
      "  max_contracts: 3\n";
  test_support::write_text(config, config_text);
  rig.h.cfg.source_path = config;
  const Rules before = rig.h.cfg.rules;
  LogCapture ui_log("kestrin.ui");
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    rig.ui->start(ex);
    struct Case {
      std::string name;
      std::string body;
    };
    const std::vector<Case> refused = {
        {"account past the firm's list", R"({"firm": 1, "account": 3})"},
        {"firm past the table", R"({"firm": 3, "account": 0})"},
        {"negative", R"({"firm": -1, "account": 0})"},
        {"missing account", R"({"firm": 1})"},
        {"text index", R"({"firm": "1", "account": 0})"},
        {"fraction", R"({"firm": 1, "account": 0.5})"},
        {"unreadable body", "not json"},
    };
    for (const auto& c : refused) {
      SCOPED_TRACE(c.name);
      Reply r = co_await rig.post("/api/onboard", c.body);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(json_of(r), (ojson{{"error", "unknown preset"}}));
    }
    EXPECT_FALSE(fs::exists(rig.dir / "onboarded"));
    EXPECT_EQ(rig.h.cfg.rules, before);
    EXPECT_EQ(test_support::slurp(config), config_text);

    Reply r = co_await rig.post("/api/onboard", R"({"firm": 1, "account": 0})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json_of(r), (ojson{{"ok", true}, {"applied", "Topstep 50K Combine"}}));
    co_await rig.ui->stop();
  });
  const Rules& rules = rig.h.cfg.rules;
  EXPECT_EQ(rules.daily_loss_limit, 800);
  EXPECT_EQ(rules.max_contracts, 5);
  EXPECT_EQ(rules.max_trades_per_day, 5);
  EXPECT_EQ(rules.max_consecutive_losses, 2);
  EXPECT_EQ(rules.cooldown_minutes, 30);
  EXPECT_EQ(rules.revenge_window_seconds, 180);
  EXPECT_EQ(test_support::slurp(rig.dir / "onboarded"), "1");
  EXPECT_EQ(test_support::slurp(config),
            "environment: demo  # broker side\n"
            "rules:\n"
            "  daily_loss_limit: 800   # my own line\n"
            "  max_trades_per_day: 5\n"
            "  max_consecutive_losses: 2\n"
            "  cooldown_minutes: 30\n"
            "  revenge_window_seconds: 180\n"
            "  max_contracts: 5\n");
  EXPECT_TRUE(ui_log.contains("first-run preset applied: Topstep 50K Combine (your limit $800 vs firm $1000)"));
}

TEST(ControlApi, OnboardSkipOnlyWritesTheFlag) {
  Rig rig;
  const Rules before = rig.h.cfg.rules;
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    rig.ui->start(ex);
    const ojson got10 = co_await rig.post_json("/api/onboard", R"({"skip": true, "firm": 0, "account": 0})");
    EXPECT_EQ(got10,
              (ojson{{"ok", true}, {"applied", nullptr}}));
    co_await rig.ui->stop();
  });
  EXPECT_EQ(rig.h.cfg.rules, before);
  EXPECT_TRUE(fs::exists(rig.dir / "onboarded"));
}

const std::string ESPEAK_LIST =
    "Pty Language       Age/Gender VoiceName          File                 Other Languages\n"
    " 2  en-gb           --/M      English_(Great_Britain) gmw/en               (en 2)\n"
    " 5  en-us           --/F      us-mbrola-1        mb/mb-us1            (en 8)\n"
    " 5  en-gb-x-rp      --/M      English_(Received_Pronunciation) gmw/en-GB-x-rp       (en-gb 4)(en 5)\n";

TEST(ControlApi, VoicesAndAudition) {
  Rig rig;
  rig.children->results["espeak-ng"] = CommandResult{0, 0, "", ESPEAK_LIST, false};
  rig.h.cfg.alerts.voice_name = "en-gb";
  rig.h.cfg.tone = "brutal";
  LogCapture ui_log("kestrin.ui");
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    rig.ui->start(ex);
    Reply list = co_await http_request(rig.ui->port(), "GET", "/api/voices");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(json_of(list),
              (ojson{{"voices",
                      {{{"name", "en-gb"}, {"locale", "en_GB"}, {"quality", 1}, {"label", "English (Great Britain)"}},
                       {{"name", "en-gb-x-rp"},
                        {"locale", "en_GB"},
                        {"quality", 1},
                        {"label", "English (Received Pronunciation)"}}}},
                     {"current", "en-gb"},
                     {"has_premium", false},
                     {"hint", std::string(voice_hint(DeliveryPlatform::linux_desktop, false))}}));

    // The check the coach settings use: exact names from the same list only.
    auto is_voice = voice_name_check(rig.ui->control);
    const bool listed = co_await is_voice("en-gb-x-rp");
    const bool display_name = co_await is_voice("English_(Great_Britain)");
    const bool empty = co_await is_voice("");
    EXPECT_TRUE(listed);
    EXPECT_FALSE(display_name);
    EXPECT_FALSE(empty);

    const std::string line(toned_sample("brutal"));
    struct Case {
      std::string name;
      std::string body;
      int status;
      ojson reply;
      std::vector<std::string> spoken;  // the audition's arguments; empty: nothing spoken
    };
    const std::vector<Case> cases = {
        {"listed voice", R"({"voice": "en-gb-x-rp"})", 200,
         {{"ok", true}, {"spoke", line}, {"voice", "en-gb-x-rp"}}, {"-v", "en-gb-x-rp", "--", line}},
        {"configured voice when none asked", R"({"voice": ""})", 200,
         {{"ok", true}, {"spoke", line}, {"voice", "en-gb"}}, {"-v", "en-gb", "--", line}},
        {"a path from the page", R"({"voice": "../../../../tmp/evil"})", 400,
         {{"error", "unknown voice — pick one from the list"}}, {}},
        {"not a name", R"({"voice": 7})", 400, {{"error", "unknown voice — pick one from the list"}}, {}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      rig.children->commands.clear();
      Reply r = co_await rig.post("/api/voice-test", c.body);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(json_of(r), c.reply);
      std::vector<std::vector<std::string>> spoken;
      for (const auto& cmd : rig.children->commands) {
        if (cmd.program == "espeak-ng" && cmd.args != std::vector<std::string>{"--voices=en"}) spoken.push_back(cmd.args);
      }
      if (c.spoken.empty()) {
        EXPECT_TRUE(spoken.empty());
      } else {
        EXPECT_EQ(spoken, (std::vector<std::vector<std::string>>{c.spoken}));
      }
    }

    // The system voice; then a speech command that fails.
    rig.h.cfg.alerts.voice_name.clear();
    const ojson got11 = co_await rig.post_json("/api/voice-test", "unreadable");
    EXPECT_EQ(got11,
              (ojson{{"ok", true}, {"spoke", line}, {"voice", "system default"}}));
    rig.children->results["espeak-ng"] = CommandResult{1, 0, "no audio device", "", false};
    Reply failed = co_await rig.post("/api/voice-test");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(json_of(failed), (ojson{{"error", "could not speak"}}));
    EXPECT_TRUE(ui_log.contains("voice audition failed: exited with status 1: no audio device"));
    co_await rig.ui->stop();
  });
}

}  // namespace
}  // namespace halvora
