#pragma once
// Sends every call-out that passes the dispatcher off the machine: to the trader's phone through an
// ntfy topic and/or to a chat channel through a Discord webhook. Best effort: one background task
// per alert, failures logged at debug and forgotten, nothing ever waits for it.
//
// The topic and the webhook address are secrets (anyone holding them can read or post): they never
// reach a log line or an error text. The client's errors name only the host.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "alerts/alert.h"

namespace spdlog {
class logger;
}

namespace halvora {

namespace net {
class HttpsClient;
}

/// The public ntfy service; a topic that is not a full address is posted to under it.
inline constexpr std::string_view NTFY_BASE_URL = "https://ntfy.sh";
/// Limit on each push request, connection included.
inline constexpr std::chrono::milliseconds PUSH_DEADLINE{5000};

struct PushOptions {
  std::string ntfy_base{NTFY_BASE_URL};
  std::chrono::milliseconds deadline = PUSH_DEADLINE;
};

/// How one severity looks on each service.
struct PushStyle {
  std::string_view priority;  // ntfy Priority
  std::string_view tags;      // ntfy Tags (shown as emoji)
  std::string_view mark;      // in front of the Discord line; empty for an unknown severity
};

/// The style of "calm", "urgent", "critical"; any other severity gets "default", "warning", no mark.
PushStyle push_style(std::string_view severity);

/// A header value that survives any HTTP hop: plain ASCII as it is, anything else as RFC 2047
/// encoded-words (UTF-8, base64, cut on character boundaries), which ntfy decodes.
std::string header_text(std::string_view text);

/// The Discord webhook body for an alert; mentions in it ping nobody.
nlohmann::ordered_json discord_body(const Alert& alert);

/// Lives on the event loop's thread; every member is called from it.
class PushNotifier {
 public:
  /// `push` is the alert settings' push map (ntfy_topic, discord_webhook; both optional).
  explicit PushNotifier(const nlohmann::ordered_json& push, PushOptions options = {});
  PushNotifier(const PushNotifier&) = delete;
  PushNotifier& operator=(const PushNotifier&) = delete;
  ~PushNotifier();

  /// At least one target can be sent to.
  bool enabled() const { return !ntfy_url_.empty() || !discord_url_.empty(); }

  /// Opens the client and says which targets are on. A target that cannot be reached (an http://
  /// server) is named once, at WARNING, here.
  void start(boost::asio::any_io_executor ex);
  /// Takes no new alerts, lets the sends under way finish (each request is bounded by its
  /// deadline, so the last call-outs before an exit still arrive), then closes the client. Nothing
  /// goes out once it has returned.
  boost::asio::awaitable<void> stop();
  /// Cancels the sends under way (a stop in a hurry); each is logged at debug as not sent.
  void cancel_sends();
  /// The dispatcher's hook: starts one background send of the alert and returns at once. Does
  /// nothing before start, after stop, or when not enabled.
  void on_alert(const Alert& alert);

  /// Sends started and not yet over (for tests).
  std::size_t sends_in_flight() const;

  /// The state every send in flight holds on to (defined in the source file).
  struct Shared;

 private:
  std::string ntfy_url_;
  std::string discord_url_;
  // Why a configured target is off (told at start), empty when none is.
  std::string ntfy_problem_;
  std::string discord_problem_;
  PushOptions options_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace halvora
