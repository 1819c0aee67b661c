#pragma once
// The dashboard state message: the one JSON object the page draws, rebuilt whole on every push.

#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "alerts/alert.h"
#include "events/events.h"
#include "config/clock.h"
#include "config/config.h"
#include "engine/engine.h"
#include "engine/state.h"
#include "platform/version.h"

namespace halvora {

class AlertDispatcher;
class SessionHistory;

/// Alert ring length and fill ring length the server keeps (newest first).
inline constexpr std::size_t ALERT_RING_SIZE = 50;
inline constexpr std::size_t FILL_RING_SIZE = 80;

/// A newest-first list of feed entries (alerts or fills) that keeps each entry's JSON text beside it:
/// entries never change once in, and every push writes them all, so each is serialized only once.
class FeedRing {
 public:
  /// Puts the entry first.
  void push_front(ojson entry);
  /// Drops the oldest entry.
  void pop_back() { entries_.pop_back(); }
  void clear() { entries_.clear(); }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const ojson& operator[](std::size_t i) const { return entries_[i].value; }
  const ojson& front() const { return entries_.front().value; }
  const ojson& back() const { return entries_.back().value; }
  /// The entry's compact JSON text; empty when the entry holds text that is not UTF-8, which only a
  /// lenient dump can write.
  const std::string& text(std::size_t i) const { return entries_[i].text; }

 private:
  struct Entry {
    ojson value;
    std::string text;
  };
  std::deque<Entry> entries_;
};

/// Everything the message reads besides the engine's states and the configuration.
struct StateSources {
  const Engine& engine;
  const Config& cfg;
  std::string_view mode{};                     // "live" or "replay"
  const AlertDispatcher* dispatcher = nullptr;  // snooze figures; 0 without one
  const FeedRing& alerts;                      // alert entries, newest first
  const FeedRing& fills;                       // fill entries, newest first
  std::optional<Instant> sim_ts{};             // time of the last timed event (the replay clock)
  std::optional<Instant> last_sync{};          // wall clock when the last broker snapshot landed
  Instant wall_now{};                          // the current UTC wall clock
  std::string_view conn_state{};               // controller status in live mode; "replay" in replay
  std::string_view conn_detail{};              // controller detail; empty in replay
  std::string_view conn_feed{};                // "stream" or "poll" while connected live; else empty
  std::string_view conn_feed_reason{};         // why the stream is down, while polling in its place
  bool autostart = false;                      // start at login is on
  bool onboarded = false;                      // the first-run flag file exists
  SessionHistory* history = nullptr;           // observed and read when present
};

/// The server clock: the wall clock in live mode; in replay the last event's time, else the wall clock.
Instant server_now(std::string_view mode, std::optional<Instant> sim_ts, Instant wall_now);

/// ISO 8601 text of a UTC instant with its offset: "2026-03-02T14:30:05.250000+00:00" (no fraction
/// when it is zero).
std::string iso_time(Instant t);

/// Builds the whole message. Also records today in the history (when not syncing, at least one account is
/// known and some account state has a day).
ojson snapshot(const StateSources& src);
/// snapshot(src).dump(), byte for byte, written straight as text with the ring entries as they were
/// serialized when they came in; what a push sends. Throws as the dump does on text that is not UTF-8.
std::string snapshot_text(const StateSources& src);

/// Feed entry for an alert that reached the dashboard at `received` (the server clock).
ojson alert_entry(const Alert& alert, Instant received);
/// Fill-tape entry, after the engine has processed the fill (which attributes its account).
ojson fill_entry(const Fill& fill, const Engine& engine);

/// One account's block, from its state (or an empty state), judged at `now`.
ojson account_block(const Engine& engine, long long aid, const SessionState& state, Instant now);
/// The account's open positions: broker reports when it has any broker figures, else its own books.
ojson positions_for(const Engine& engine, long long aid, const SessionState& state);

/// Global rules plus each named account's effective rules and whether an override governs it.
ojson rules_payload(const Engine& engine, const Config& cfg);
/// Session windows, instrument multipliers and risk rows, in configured order.
ojson structure_payload(const Config& cfg);
/// Tone, speech on/off, widget opacity (whole percent) and edge.
ojson coach_payload(const Config& cfg);

}  // namespace halvora
