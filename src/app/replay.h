#pragma once
// Plays a recorded fixture through the router, paced by the frames' delays.

#include <filesystem>
#include <stdexcept>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace halvora {

class Router;
class AlertDispatcher;
class UiSink;

/// Seconds between passes of a looping replay.
inline constexpr double LOOP_PAUSE_S = 4.0;
/// Speeds below this count as this, so a delay is never divided by zero.
inline constexpr double MIN_SPEED = 1e-9;

/// A fixture that cannot be played; the text names the fixture and, where known, the frame index.
class ReplayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ReplayFrame {
  double delay_s = 0;        // gap after the previous frame, at speed 1
  nlohmann::json frame;      // one broker message, handed unchanged to the router
};

/// Reads and checks the whole fixture: a JSON array of objects, each with an object "frame" and an
/// optional numeric (or numeric text) "delay". Throws ReplayError.
std::vector<ReplayFrame> load_fixture(const std::filesystem::path& fixture_path);

/// Plays the fixture: once, or forever with a clean day between passes when loop is on.
/// A frame the router rejects ends the replay with a ReplayError naming the fixture and frame index.
/// The path is taken by value: the coroutine outlives its caller's temporaries.
boost::asio::awaitable<void> run_replay(Router& router, std::filesystem::path fixture_path, double speed,
                                        bool loop, double loop_pause = LOOP_PAUSE_S);

}  // namespace halvora
