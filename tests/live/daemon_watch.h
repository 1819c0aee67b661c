#pragma once
// What the tests of the real binary on a live day share: a reader of the dashboard's pushes on a thread of
// its own, a bounded wait for a condition, and counts over the daemon's log.

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "dashboard/server_test_client.h"

namespace halvora::testing {

/// Keeps the newest state the dashboard pushed, every alert message and every connection state seen.
class DashboardWatch {
 public:
  using json = nlohmann::json;

  explicit DashboardWatch(int port) {
    thread_ = std::thread([this, port] {
      run_on_loop(
          [this, port](boost::asio::any_io_executor) -> boost::asio::awaitable<void> {
            auto ws = co_await WsClient::connect(port);
            while (!stop_) {
              const std::string frame = co_await ws->read();
              json state = json::parse(frame, nullptr, false);
              if (!state.is_object()) continue;
              std::lock_guard lock(mu_);
              for (const auto& a : state["alerts"]) {
                if (a.is_object()) alerts_.insert(a.value("message", ""));
              }
              if (state["conn"].is_object()) states_.insert(state["conn"].value("state", ""));
              latest_ = std::move(state);
            }
          },
          std::chrono::seconds(600));
    });
  }
  ~DashboardWatch() {
    stop_ = true;
    thread_.join();
  }
  DashboardWatch(const DashboardWatch&) = delete;
  DashboardWatch& operator=(const DashboardWatch&) = delete;

  json latest() const {
    std::lock_guard lock(mu_);
    return latest_;
  }
  bool saw_alert_containing(const std::string& text) const {
    std::lock_guard lock(mu_);
    for (const auto& m : alerts_) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }
  bool saw_state(const std::string& state) const {
    std::lock_guard lock(mu_);
    return states_.contains(state);
  }
  std::string feed() const {
    const json s = latest();
    if (!s.is_object() || s["conn"].value("state", "") != "connected") return "";
    return s["conn"].value("feed", "");
  }
  /// The first account's block of the newest state (null before there is one).
  json account() const {
    const json s = latest();
    if (!s.is_object() || !s["accounts"].is_array() || s["accounts"].empty()) return nullptr;
    return s["accounts"][0];
  }

 private:
  mutable std::mutex mu_;
  json latest_;
  std::set<std::string> alerts_;
  std::set<std::string> states_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

/// Whether `ready` holds within `limit`, looked at every 20 ms.
template <class Pred>
bool within(std::chrono::milliseconds limit, Pred ready) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

/// Lines of the log that hold every one of the texts.
inline std::size_t lines_with(const std::string& log, std::string_view a, std::string_view b = {}) {
  std::size_t n = 0;
  std::size_t start = 0;
  while (start < log.size()) {
    auto end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + start, end - start);
    n += line.find(a) != std::string_view::npos && (b.empty() || line.find(b) != std::string_view::npos);
    start = end + 1;
  }
  return n;
}

}  // namespace halvora::testing
