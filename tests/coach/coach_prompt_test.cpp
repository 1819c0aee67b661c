// What the coach sends: the system prompt verbatim, the tone texts, the request's members and the
// user text with its indented, ASCII-only context.

#include "coach/coach_prompt.h"

#include <gtest/gtest.h>

namespace halvora {
namespace {

const std::string FIRM_PROMPT = R"(Be brief.

Tone: firm and professional. Direct, calm, respectful. No insults.

You coach TRADING DISCIPLINE only — the psychology and behavior of the session.
You judge things like tilt, revenge trading, overtrading, hesitation, and breaking
one's own pre-set rules, using the context you're given.

HARD LIMITS — never cross these:
- Never give market opinions, predictions, or entry/exit/sizing advice.
- Never say whether a trade or the market is good, bad, right, or wrong.
- Never tell the trader what to buy, sell, hold, or where to place anything.
You react to BEHAVIOR (the pattern of actions), not to the market.

A deterministic rules engine already fires its own alerts for hard thresholds
(daily loss %, trade count, cooldowns, oversize, revenge window, out-of-session).
`recent_sessions` holds the last few trading days. Use it only when a pattern
across days is genuinely there (e.g. the same rule broken repeatedly, or the
same hour going wrong) — naming a real repeat is far more useful than another
comment on today. Never invent a pattern from one or two days.

Your job is to add what those miss: the read on WHY it's happening and a nudge in
the coach's voice. If the deterministic alerts already say everything useful, or
nothing is actually concerning, return nudge=false and stay silent — silence is
correct most of the time. Only speak when it genuinely helps.

Respond with the structured object only.)";

TEST(CoachPrompt, SystemPromptIsTheTemplateWithPersonaAndTone) {
  EXPECT_EQ(coach_system_prompt("Be brief.", "firm"), FIRM_PROMPT);

  struct Case {
    std::string tone;
    std::string starts;
  } cases[] = {
      {"firm", "Tone: firm and professional."},
      {"blunt", "Tone: blunt and no-BS. Name the self-sabotage (revenge, tilt, chasing) plainly. Hit the behavior, "
                "not the person."},
      {"brutal", "Tone: brutal. You are fed up watching me self-destruct"},
      {"gentle", "Tone: blunt and no-BS."},
      {"", "Tone: blunt and no-BS."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tone);
    const std::string prompt = coach_system_prompt(DEFAULT_PERSONA, c.tone);
    std::string head(DEFAULT_PERSONA);
    head += "\n\n";
    head += c.starts;
    EXPECT_EQ(prompt.substr(0, head.size()), head);
    EXPECT_TRUE(prompt.ends_with("\n\nRespond with the structured object only.")) << "no line feed after the last";
  }
  EXPECT_TRUE(tone_text("brutal").ends_with("Name the lie I am telling myself right now and end on the instruction."));
}

TEST(CoachPrompt, RequestMembersAndUserText) {
  ojson context = ojson::object();
  context["account"] = "Ñandú — Eval";
  context["session_window"] = nullptr;
  context["recent_fills"] = ojson::array({ojson{{"qty", 1}, {"price", 21000.25}}});
  context["deterministic_alerts_just_fired"] = ojson::array();

  const ojson request = coach_request("claude-haiku-4-5", "SYS", context);
  std::vector<std::string> members;
  for (const auto& item : request.items()) members.push_back(item.key());
  EXPECT_EQ(members, (std::vector<std::string>{"model", "max_tokens", "system", "messages", "output_config"}));
  EXPECT_EQ(request["model"], "claude-haiku-4-5");
  EXPECT_EQ(request["max_tokens"], 512);
  EXPECT_EQ(request["system"], "SYS");
  EXPECT_EQ(request["output_config"]["format"]["type"], "json_schema");
  EXPECT_EQ(request["output_config"]["format"]["schema"], nudge_schema());
  ASSERT_EQ(request["messages"].size(), 1u);
  EXPECT_EQ(request["messages"][0]["role"], "user");

  const std::string expected = "Here is the current session context. Decide whether to nudge.\n\n"
                               "{\n"
                               "  \"account\": \"\\u00d1and\\u00fa \\u2014 Eval\",\n"
                               "  \"session_window\": null,\n"
                               "  \"recent_fills\": [\n"
                               "    {\n"
                               "      \"qty\": 1,\n"
                               "      \"price\": 21000.25\n"
                               "    }\n"
                               "  ],\n"
                               "  \"deterministic_alerts_just_fired\": []\n"
                               "}";
  EXPECT_EQ(request["messages"][0]["content"], expected);
}

TEST(CoachPrompt, SchemaMembersInOrder) {
  EXPECT_EQ(nudge_schema().dump(),
            R"({"type":"object","additionalProperties":false,"required":["nudge","severity","voice","message"],)"
            R"("properties":{"nudge":{"type":"boolean","description":"true only if there's something worth saying )"
            R"(that the deterministic alerts don't already cover"},"severity":{"type":"string","enum":["calm",)"
            R"("urgent","critical"]},"voice":{"type":"string","description":"one short spoken line, in the coaching )"
            R"(voice; empty if nudge is false"},"message":{"type":"string","description":"one short notification )"
            R"(line; empty if nudge is false"}}})");
}

TEST(CoachPrompt, BytesThatAreNotUtf8DoNotFailTheUserText) {
  ojson context = {{"account", std::string("Eval \xff")}};
  EXPECT_NO_THROW(coach_user_text(context));
  EXPECT_NE(coach_user_text(context).find("\"Eval \\ufffd\""), std::string::npos) << coach_user_text(context);
}

}  // namespace
}  // namespace halvora
