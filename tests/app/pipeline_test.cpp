// The pipeline builder's choice of coach layer: the AI coach only when it is enabled and a client can
// be had, reading the dashboard's history when there is a dashboard.

#include "app/pipeline.h"

#include <gtest/gtest.h>

#include "coach/ai_coach.h"
#include "dashboard/server.h"
#include "engine/engine.h"

namespace halvora {
namespace {

TEST(BuildPipeline, AiCoachOnlyWhenEnabledWithAKey) {
  struct Case {
    std::string name;
    ojson ai;
    std::string key;
    std::optional<int> ui_port;
    bool coach;
  } cases[] = {
      {"enabled, key, dashboard", {{"enabled", true}, {"model", "claude-opus-4-6"}}, "sk-ant-1", 0, true},
      {"enabled, key, no dashboard", {{"enabled", true}}, "sk-ant-1", std::nullopt, true},
      {"enabled, no key", {{"enabled", true}}, "", 0, false},
      {"key, not enabled", {{"enabled", false}}, "sk-ant-1", 0, false},
      {"enabled as text is not enabled", {{"enabled", "yes"}}, "sk-ant-1", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.ai = c.ai;
    cfg.anthropic_api_key = c.key;
    // Port 0 asks for any free port; nothing listens before start.
    Pipeline p = build_pipeline(cfg, /*mute=*/true, "replay", c.ui_port);
    ASSERT_EQ(p.coach != nullptr, c.coach);
    if (!c.coach) {
      EXPECT_NE(dynamic_cast<DeterministicCoach*>(&p.engine->coach()), nullptr);
      continue;
    }
    EXPECT_EQ(&p.engine->coach(), p.coach.get());
    EXPECT_EQ(p.coach->settings().model, c.ai.value("model", "claude-haiku-4-5"));
    EXPECT_EQ(p.coach->history, p.ui_server ? &p.ui_server->history() : nullptr);
  }
}

}  // namespace
}  // namespace halvora
