#pragma once
// The context snapshot the AI coach sends with a review: one JSON object taken when the review is
// queued, since the state keeps changing before the call is made. Plain code over the engine's
// records, no I/O; its clock is the event's own time stamp, so a replay gives the same context at
// any speed.

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include <date/date.h>
#include <nlohmann/json.hpp>

#include "alerts/alert.h"
#include "engine/engine.h"
#include "engine/history.h"
#include "engine/state.h"
#include "events/events.h"

namespace halvora {

using ojson = nlohmann::ordered_json;

/// Days of history the coach is shown at most.
inline constexpr std::size_t RECENT_SESSIONS_MAX = 5;

/// Whole number nearest to x, ties to the even one (2.5 -> 2, -3.5 -> -4).
long long round_half_even(double x);

/// x to one decimal as a decimal reading of its exact value would round it, ties to even.
double round_one_decimal(double x);

/// Minutes left of a cooldown that runs past `now`: whole minutes left rounded down, plus one
/// (30 s left gives 1, 60 s gives 2); 0 when no cooldown runs past `now`.
long long cooldown_minutes_left(const SessionState& state, Instant now);

/// The days before `today` from the history, sorted by date, at most five, oldest first. Today's
/// own record (kept current by the dashboard) is left out whether or not it exists yet, and so is
/// anything dated after it. Without a day every record counts as earlier.
ojson recent_sessions(const std::vector<DayRecord>& days, const std::optional<date::year_month_day>& today);

/// The whole snapshot for one reviewed event of the account whose state is given; `fills` are the
/// account's last fills, oldest first; `history` may be null.
ojson coach_context(const Engine& engine, const Event& event, const SessionState& state,
                    const std::vector<Alert>& triggered, const std::deque<Fill>& fills,
                    const SessionHistory* history);

}  // namespace halvora
