#pragma once
// What the AI coach sends: the persona, the tone texts, the system prompt, the reply schema and the
// one Messages API request built from them. Plain text and JSON, no I/O.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvora {

using ojson = nlohmann::ordered_json;

/// The coach's persona when the configuration gives none.
inline constexpr std::string_view DEFAULT_PERSONA =
    "You are the trader's calm, direct discipline coach — a steady voice in their ear, not a cheerleader. "
    "Second person, plain language, never more than a sentence or two.";

inline constexpr std::string_view DEFAULT_COACH_MODEL = "claude-haiku-4-5";
inline constexpr int COACH_MAX_TOKENS = 512;

/// The first line of the user message; the context JSON follows after a blank line.
inline constexpr std::string_view COACH_USER_INTRO = "Here is the current session context. Decide whether to nudge.";

/// The tone text for the configured tone; any tone but "firm" and "brutal" reads as blunt.
std::string_view tone_text(std::string_view tone);

/// The system prompt: the template with the persona, a blank line and the tone text in its first line.
std::string coach_system_prompt(std::string_view persona, std::string_view tone);

/// The JSON Schema the reply must follow: nudge, severity, voice, message.
const ojson& nudge_schema();

/// The user message: the intro, a blank line, and the context indented by two spaces per level with
/// every non-ASCII character as a \u escape.
std::string coach_user_text(const ojson& context);

/// The whole request body: model, max_tokens, system, messages, output_config, in that order.
ojson coach_request(std::string_view model, std::string system, const ojson& context);

}  // namespace halvora
