#pragma once
// A CommandRunner that records what would have run instead of starting anything.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/process.h"

namespace halvora::testing {

class RecordingRunner final : public CommandRunner {
 public:
  /// Every command started, in order, and the options each was run with.
  std::vector<Command> commands;
  std::vector<RunOptions> options;
  /// Programs treated as missing: run() throws CommandError for them (nothing is recorded).
  std::vector<std::string> missing;
  /// Result per program; programs not listed exit 0.
  std::map<std::string, CommandResult> results;
  /// Called when a command starts, before it "runs" (may fire more alerts, say).
  std::function<void(const Command&)> on_run;
  /// How many commands were running at once, at most; more than 1 means overlapping delivery.
  int max_in_flight = 0;

  boost::asio::awaitable<CommandResult> run(Command command, RunOptions run_options = {}) override {
    for (const auto& m : missing) {
      if (m == command.program) throw CommandError("cannot run " + m + ": No such file or directory");
    }
    commands.push_back(command);
    options.push_back(run_options);
    ++in_flight_;
    max_in_flight = std::max(max_in_flight, in_flight_);
    if (on_run) on_run(command);
    // A child takes a while: give every other task on the loop a few turns meanwhile.
    for (int i = 0; i < 3; ++i) co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                                           boost::asio::use_awaitable);
    --in_flight_;
    auto it = results.find(command.program);
    co_return it == results.end() ? CommandResult{} : it->second;
  }

  std::vector<std::string> programs() const {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(c.program);
    return out;
  }

 private:
  int in_flight_ = 0;
};

}  // namespace halvora::testing
