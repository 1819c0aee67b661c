/*
 * Turns a persona, a tone and a context snapshot into the JSON body of one coach call. The system
 * text is assembled first by coach_system_prompt and handed to coach_request, which sets it beside
 * the user text and the reply schema. The functions keep no state between calls except the schema,
 * which is built on first use and then shared by reference.
 */
#include "coach/coach_prompt.h"

#include <array>

namespace halvora {
namespace {

constexpr std::string_view TONE_FIRM = "Tone: firm and professional. Direct, calm, respectful. No insults.";
constexpr std::string_view TONE_BLUNT =
    "Tone: blunt and no-BS. Name the self-sabotage (revenge, tilt, chasing) plainly. Hit the behavior, not the "
    "person.";
constexpr std::string_view TONE_BRUTAL =
    "Tone: brutal. You are fed up watching me self-destruct and you are done being polite. Be contemptuous of the "
    "BEHAVIOR and of my judgment in this moment — calling a specific decision stupid or the dumbest move in trading "
    "is fair game. Swearing is allowed, but sparingly: at most one profanity, and only when the moment earns it. "
    "Absolutely never attack me as a person, my worth or my character, and never use slurs. Name the lie I am "
    "telling myself right now and end on the instruction.";

// Every line after the persona; joined by line feeds, none after the last.
constexpr std::array<std::string_view, 24> TEMPLATE_AFTER_PERSONA = {
    "",
    "You coach TRADING DISCIPLINE only — the psychology and behavior of the session.",
    "You judge things like tilt, revenge trading, overtrading, hesitation, and breaking",
    "one's own pre-set rules, using the context you're given.",
    "",
    "HARD LIMITS — never cross these:",
    "- Never give market opinions, predictions, or entry/exit/sizing advice.",
    "- Never say whether a trade or the market is good, bad, right, or wrong.",
    "- Never tell the trader what to buy, sell, hold, or where to place anything.",
    "You react to BEHAVIOR (the pattern of actions), not to the market.",
    "",
    "A deterministic rules engine already fires its own alerts for hard thresholds",
    "(daily loss %, trade count, cooldowns, oversize, revenge window, out-of-session).",
    "`recent_sessions` holds the last few trading days. Use it only when a pattern",
    "across days is genuinely there (e.g. the same rule broken repeatedly, or the",
    "same hour going wrong) — naming a real repeat is far more useful than another",
    "comment on today. Never invent a pattern from one or two days.",
    "",
    "Your job is to add what those miss: the read on WHY it's happening and a nudge in",
    "the coach's voice. If the deterministic alerts already say everything useful, or",
    "nothing is actually concerning, return nudge=false and stay silent — silence is",
    "correct most of the time. Only speak when it genuinely helps.",
    "",
    "Respond with the structured object only.",
};

// The ordered JSON type writes keys in the order they are assigned, so the statements here fix the
// order of the fields in the request. All four fields are required, so a silent reply still
// carries a severity, and its two texts are empty rather than absent.
ojson make_nudge_schema() {
  ojson properties = ojson::object();
  properties["nudge"] = {
      {"type", "boolean"},
      {"description", "true only if there's something worth saying that the deterministic alerts don't already cover"}};
  properties["severity"] = {{"type", "string"}, {"enum", {"calm", "urgent", "critical"}}};
  properties["voice"] = {{"type", "string"},
                         {"description", "one short spoken line, in the coaching voice; empty if nudge is false"}};
  properties["message"] = {{"type", "string"},
                           {"description", "one short notification line; empty if nudge is false"}};
  ojson schema = ojson::object();
  schema["type"] = "object";
  schema["additionalProperties"] = false;
  schema["required"] = {"nudge", "severity", "voice", "message"};
  schema["properties"] = std::move(properties);
  return schema;
}

}  // namespace

// The comparison is exact and case-sensitive, so "Firm" gets the blunt text. The returned view
// points at a constant and stays valid for the whole run.
std::string_view tone_text(std::string_view tone) {
  if (tone == "firm") return TONE_FIRM;
  if (tone == "brutal") return TONE_BRUTAL;
  return TONE_BLUNT;
}

std::string coach_system_prompt(std::string_view persona, std::string_view tone) {
  std::string out(persona);
  out += "\n\n";
  out += tone_text(tone);
  // Each template line brings its own line feed in front. The template's first entry is empty, so
  // the tone text is followed by two line feeds, which leaves one blank line before "You coach".
  for (std::string_view line : TEMPLATE_AFTER_PERSONA) {
    out += '\n';
    out += line;
  }
  return out;
}

const ojson& nudge_schema() {
  // A function-local static is built once, even when threads race to the first call, and the
  // returned reference stays valid until the program's statics are destroyed.
  static const ojson schema = make_nudge_schema();
  return schema;
}

std::string coach_user_text(const ojson& context) {
  // Broker text may carry bytes that are not UTF-8; they are replaced rather than failing the call.
  std::string text(COACH_USER_INTRO);
  text += "\n\n";
  // The third argument escapes non-ASCII characters. With the library's default error handler, an
  // invalid UTF-8 byte would throw here instead of becoming a replacement character.
  text += context.dump(2, ' ', true, ojson::error_handler_t::replace);
  return text;
}

ojson coach_request(std::string_view model, std::string system, const ojson& context) {
  ojson request = ojson::object();
  request["model"] = std::string(model);
  request["max_tokens"] = COACH_MAX_TOKENS;
  request["system"] = std::move(system);
  // The explicit array call keeps the single message inside a list; the inner braces become an
  // object because each pair starts with a string.
  request["messages"] = ojson::array({ojson{{"role", "user"}, {"content", coach_user_text(context)}}});
  // The shared schema is copied into the request, so changing one request cannot alter the next.
  request["output_config"] = {{"format", {{"type", "json_schema"}, {"schema", nudge_schema()}}}};
  return request;
}

}  // namespace halvora
