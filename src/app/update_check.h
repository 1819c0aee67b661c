#pragma once
// The update check: reads the product's small version document at start and every 12 hours, and
// raises one calm call-out with the download address when a newer build is out. Every failure is
// silent (one debug line); nothing else in the program depends on it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace spdlog {
class logger;
}

namespace halvora {

class AlertDispatcher;

/// The product's update document, and where to send the trader when it names no download address.
inline constexpr std::string_view UPDATE_URL = "https://halvora.app/version.json";
inline constexpr std::string_view HOME_URL = "https://halvora.app/";
inline constexpr std::chrono::seconds CHECK_EVERY_S{43200};
inline constexpr std::chrono::seconds UPDATE_DEADLINE_S{15};
/// A longer document is not read.
inline constexpr std::size_t UPDATE_MAX_BODY = 64 * 1024;
/// A download address this long or longer is not shown.
inline constexpr std::size_t MAX_DOWNLOAD_URL = 512;

/// A version text as numbers for comparison ("0.10.0" -> 0,10,0). Surrounding blanks are ignored;
/// an empty text, a piece that is not all digits, or a number too large gives the single number 0.
/// Compare the results as sequences: the first difference decides, a prefix is the smaller.
std::vector<std::uint64_t> _tuple(std::string_view text);

/// The document's "url" when it is safe to put in front of the trader: text, https (the scheme in any
/// letter case, given back in lower case), shorter than MAX_DOWNLOAD_URL, no control characters.
/// Anything else (absent included) gives HOME_URL.
std::string download_address(const nlohmann::json& document);

/// HALVORA_UPDATE_URL from the process environment, or nothing when unset or empty.
std::optional<std::string> update_url_override();

struct UpdateCheckOptions {
  /// The document's address: HALVORA_UPDATE_URL when set, else UPDATE_URL.
  std::string url;
  std::chrono::system_clock::duration every = CHECK_EVERY_S;
  /// How long the sleep goes without looking at the wall clock. The steady clock stands still
  /// while the machine sleeps, so the 12 hours are measured on the wall clock in slices.
  std::chrono::steady_clock::duration slice = std::chrono::minutes(1);
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] { return std::chrono::system_clock::now(); };
  std::chrono::milliseconds deadline = UPDATE_DEADLINE_S;

  UpdateCheckOptions();
};

/// Lives on the event loop's thread, like the dispatcher it fires through.
class UpdateCheck {
 public:
  explicit UpdateCheck(AlertDispatcher& dispatcher, UpdateCheckOptions options = {});
  UpdateCheck(const UpdateCheck&) = delete;
  UpdateCheck& operator=(const UpdateCheck&) = delete;
  ~UpdateCheck();

  /// Starts the loop as a task: the first check at once, then one every `every`.
  void start(boost::asio::any_io_executor ex);
  /// Cancels the loop and waits until it has ended. Returns at once when it never started.
  boost::asio::awaitable<void> stop();

  /// One fetch and comparison; a failure is logged at debug and swallowed.
  boost::asio::awaitable<void> check_once();
  /// The last version announced in this run.
  const std::optional<std::string>& announced() const { return announced_; }
  /// Checks finished so far, whatever their outcome (for tests).
  std::size_t checks_done() const { return checks_done_; }
  /// Reads a fetched document and announces a newer version; throws on a document that is not a
  /// JSON object. Public so that documents can be fed in without a server.
  void consider(const std::string& body);

 private:
  struct Task;
  boost::asio::awaitable<void> _loop();
  boost::asio::awaitable<void> _sleep_until(std::chrono::system_clock::time_point due);

  AlertDispatcher& dispatcher_;
  UpdateCheckOptions options_;
  std::optional<std::string> announced_;
  std::size_t checks_done_ = 0;
  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<Task> task_;
};

}  // namespace halvora
