#pragma once
// Plays a recorded fixture through the router, paced by the frames' delays.

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "app/fixture.h"

namespace halvora {

class Router;
class AlertDispatcher;
class UiSink;

/// Seconds between passes of a looping replay.
inline constexpr double LOOP_PAUSE_S = 4.0;
/// Speeds below this count as this, so a delay is never divided by zero.
inline constexpr double MIN_SPEED = 1e-9;

/// Plays the fixture: once, or forever with a clean day between passes when loop is on. The whole
/// fixture is checked before its first frame is played; a frame the router rejects ends the replay
/// with a ReplayError naming the fixture and frame index. The path is taken by value: the coroutine
/// outlives its caller's temporaries.
boost::asio::awaitable<void> run_replay(Router& router, std::filesystem::path fixture_path, double speed,
                                        bool loop, double loop_pause = LOOP_PAUSE_S);

}  // namespace halvora
