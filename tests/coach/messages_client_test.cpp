// The coach over real HTTPS against the fake Messages API on 127.0.0.1 (test CA through
// SSL_CERT_FILE): the request as the service must receive it, each kind of answer, a slow service,
// and what build_client accepts. The key never shows up in a log line or an error text.

#include "coach/messages_client.h"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "app/child_process.h"
#include "coach/coach_context.h"
#include "coach/coach_rig.h"
#include "support/run_async.h"
#include "support/servers/fake_messages.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::CoachRig;
using testing::FakeMessagesApi;
using testing::TestReply;

const std::string KEY = "sk-ant-test-0123456789";

/// Sets a variable for the test's length and restores the old value.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class CoachOverHttps : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  testing::TestPki pki = testing::make_test_pki(dir.path() / "pki");
  EnvVar trust{"SSL_CERT_FILE", pki.ca_pem.string()};
  FakeMessagesApi fake{pki, KEY};

  // A whole context as the engine makes it (the fake checks its keys).
  static ojson engine_context() {
    testing::Harness h;
    Event e = Fill{testing::ny("10:00"), 1, testing::NQ, "Buy", 1, 100.0, 0, 0};
    h.send(e);
    return coach_context(h.engine, e, h.state(), {}, {}, nullptr);
  }

  // What one call ends in: "fired", "quiet", or "error: <text>".
  std::string call(CoachRig& rig, const ojson& context = engine_context()) {
    try {
      testing::run_to_end(rig.io, rig.coach->coach_once(0, context));
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
    return rig.fired.empty() ? "quiet" : "fired";
  }
};

TEST_F(CoachOverHttps, RequestOnTheWire) {
  CoachRig rig(ojson::object(), std::make_shared<HttpsMessagesClient>(KEY, fake.host()));
  rig.h.cfg.tone = "brutal";
  ojson context = engine_context();
  context["account"] = "Ñandú";  // not ASCII
  EXPECT_EQ(call(rig, context), "quiet");

  EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("x-api-key"), KEY);
  // The context text carries the \u escape; inside the body's string its backslash is escaped again.
  EXPECT_NE(requests[0].body.find(R"(\\u00d1and\\u00fa)"), std::string::npos) << requests[0].body;
  ASSERT_EQ(fake.contexts().size(), 1u);
  EXPECT_EQ(fake.contexts()[0], context);
  EXPECT_EQ(fake.system_prompts(), std::vector<std::string>{coach_system_prompt(DEFAULT_PERSONA, "brutal")});
}

TEST_F(CoachOverHttps, TheFakeRefusesARequestThatBreaksTheContract) {
  boost::asio::io_context io;  // outlives the client, whose connections live on it
  HttpsMessagesClient client(KEY, fake.host());
  ojson request = coach_request("claude-haiku-4-5", "SYS", ojson{{"account", "x"}});
  request.erase("output_config");
  try {
    testing::run_to_end(io, client.create(request));
    ADD_FAILURE() << "a 400 is a failed call";
  } catch (const MessagesError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("HTTP 400: invalid_request_error: ")) << e.what();
  }
  EXPECT_FALSE(fake.problems().empty());
}

TEST_F(CoachOverHttps, EachKindOfAnswer) {
  struct Case {
    std::string name;
    TestReply reply;
    std::string outcome;
    std::string debug_line;
  } cases[] = {
      {"end_turn with a nudge", FakeMessagesApi::nudge(true, "urgent", "Breathe.", "Tilt."), "fired", ""},
      {"stop_sequence reads like any answer",
       FakeMessagesApi::message(R"({"nudge":true,"severity":"calm","voice":"Easy.","message":"Easy."})",
                                "stop_sequence"),
       "fired", ""},
      {"end_turn, silence", FakeMessagesApi::nudge(false, "calm", "", ""), "quiet", ""},
      {"max_tokens cuts the object", FakeMessagesApi::message(R"({"nudge":true,"sev)", "max_tokens"), "quiet",
       R"(AI coach returned non-JSON: {"nudge":true,"sev)"},
      {"refusal", FakeMessagesApi::refusal(), "quiet", "AI coach declined (refusal)"},
      {"text that is not JSON", FakeMessagesApi::message("Keep going!"), "quiet",
       "AI coach returned non-JSON: Keep going!"},
      {"authentication refused, key echoed back",
       FakeMessagesApi::error(401, "authentication_error", "invalid x-api-key " + KEY),
       "error: HTTP 401: authentication_error: invalid x-api-key [key]", ""},
      {"overloaded", FakeMessagesApi::error(529, "overloaded_error", "Overloaded"),
       "error: HTTP 529: overloaded_error: Overloaded", ""},
      {"rate limited, no error object", [] {
         TestReply r;
         r.status = 429;
         r.body = "slow down";
         return r;
       }(),
       "error: HTTP 429: slow down", ""},
      {"an answer that is not JSON", [] {
         TestReply r;
         r.body = "<html>gateway</html>";
         return r;
       }(),
       "error: the answer is not a JSON object: <html>gateway</html>", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log("kestrin.ai");
    CoachRig rig(ojson::object(), std::make_shared<HttpsMessagesClient>(KEY, fake.host()));
    fake.queue(c.reply);
    const std::string outcome = call(rig);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(outcome.find(KEY), std::string::npos);
    EXPECT_EQ(log.at(spdlog::level::debug),
              c.debug_line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.debug_line});
  }
  EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
}

// An echoed key must not survive in part either: the text is cut after the key is taken out.
TEST(MessagesAnswer, NoPartOfAnEchoedKeyReachesTheErrorText) {
  struct Case {
    std::string name;
    int status;
    std::string body;
  } cases[] = {
      {"key across the 200-byte cut of an error body", 401, std::string(190, 'x') + KEY},
      {"key across the 80-byte cut of a non-JSON answer", 200, std::string(75, 'x') + KEY},
      {"key escaped inside the error object", 401,
       R"({"error":{"type":"authentication_error","message":"bad \u0073k-ant-test-0123456789"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read_messages_answer(c.status, c.body, KEY);
      ADD_FAILURE() << "the answer is an error";
    } catch (const MessagesError& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.find(KEY.substr(0, 5)), std::string::npos) << text;
      EXPECT_NE(text.find("[key]"), std::string::npos) << text;
    }
  }
}

TEST_F(CoachOverHttps, SlowServiceFailsTheCallAtTheDeadline) {
  CoachRig rig(ojson::object(), std::make_shared<HttpsMessagesClient>(KEY, fake.host(), 300ms));
  fake.queue(FakeMessagesApi::nudge(true, "calm", "Late.", "Late.", 3s));
  EXPECT_EQ(call(rig), "error: " + fake.host() + " did not answer within 0.3s");
  EXPECT_TRUE(rig.fired.empty());
}

TEST_F(CoachOverHttps, StopAbandonsASlowCall) {
  LogCapture log("kestrin.ai");
  CoachRig rig(ojson{{"min_seconds_between", 0}}, std::make_shared<HttpsMessagesClient>(KEY, fake.host()));
  fake.always(FakeMessagesApi::nudge(true, "calm", "Late.", "Late.", 5s));
  SessionState s(0);
  s.consecutive_losses = 1;
  rig.coach->start(rig.io.get_executor());
  rig.review_fill(testing::ny("10:00"), 0, s);
  // Until the request has reached the fake, then stop.
  testing::run_to_end(rig.io, [&]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 500 && fake.requests().empty(); ++i) {
      tick.expires_after(10ms);
      co_await tick.async_wait(boost::asio::use_awaitable);
    }
    co_await rig.coach->stop();
  }());
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_FALSE(rig.coach->running());
  EXPECT_TRUE(rig.fired.empty());
  EXPECT_TRUE(log.at(spdlog::level::err).empty()) << log.all();
}

TEST_F(CoachOverHttps, BuildClientTakesATrimmedKeyOrSaysWhyNot) {
  struct Case {
    std::string name, key;
    std::optional<std::string> host;  // HALVORA_AI_HOST; the fake's when absent
    std::string warning;              // empty: a client comes back
  } cases[] = {
      {"no key", "", std::nullopt, "AI coach enabled but ANTHROPIC_API_KEY is not set — running deterministic-only"},
      {"blank key", " \t\r\n", std::nullopt,
       "AI coach enabled but ANTHROPIC_API_KEY is not set — running deterministic-only"},
      {"key with a line break inside", "sk-ant-1\r\nX-Other: 1", std::nullopt,
       "AI coach enabled but ANTHROPIC_API_KEY contains a control character, so it cannot be sent — running "
       "deterministic-only"},
      {"host override that is not host:port", KEY, "127.0.0.1:99999",
       "AI coach enabled but its client is unavailable (HALVORA_AI_HOST is not host or host:port: a port that is not "
       "1 to 65535) — running deterministic-only"},
      {"host override with a path", KEY, "example.com/v1",
       "AI coach enabled but its client is unavailable (HALVORA_AI_HOST is not host or host:port: characters a host "
       "name cannot have) — running deterministic-only"},
      {"key with blanks around it", "  " + KEY + "\r\n", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar host("HALVORA_AI_HOST", c.host.value_or(fake.host()));
    LogCapture log("kestrin.ai");
    auto client = build_client(c.key);
    if (!c.warning.empty()) {
      EXPECT_EQ(client, nullptr);
      EXPECT_EQ(log.at(spdlog::level::warn), std::vector<std::string>{c.warning});
      EXPECT_EQ(log.all().find("sk-ant"), std::string::npos) << "the key is never logged";
      continue;
    }
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(log.all().empty());
    CoachRig rig(ojson::object(), std::move(client));  // the rig's loop outlives the client
    EXPECT_EQ(call(rig), "quiet");
    EXPECT_TRUE(fake.problems().empty()) << "the trimmed key went out: " << ::testing::PrintToString(fake.problems());
  }
  ::unsetenv("HALVORA_AI_HOST");
  EXPECT_EQ(ai_service_host(), "api.anthropic.com");
}

}  // namespace
}  // namespace halvora
