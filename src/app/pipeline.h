#pragma once
// The processing pipeline and the two run sequences (live and replay).

#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"

namespace halvora {

/// The live run: pipeline, dispatcher worker, live connection, dashboard; ends only by cancellation or error.
/// The stop path always runs; an error passes on after it.
boost::asio::awaitable<void> main_live(Config& cfg, bool mute, std::optional<int> ui_port);

/// The replay run: plays the fixture through the same pipeline; returns after one pass unless looping
/// (or, with a dashboard and no loop, keeps serving until cancelled). The stop path always runs.
boost::asio::awaitable<void> main_replay(Config& cfg, std::filesystem::path fixture, double speed, bool mute,
                                         std::optional<int> ui_port, bool loop);

}  // namespace halvora
