#pragma once
// What the dashboard needs of the live broker connection; the live connection implements it.
// Absent in replay, where nothing connects to the broker.

#include <optional>
#include <string>
#include <string_view>

namespace halvora {

class Controller {
 public:
  virtual ~Controller() = default;
  /// "waiting_token", "connecting", "connected" or "rejected".
  virtual std::string status() const = 0;
  /// One line for the user about the connection; may be empty.
  virtual std::string detail() const = 0;
  /// Takes a session token posted to the dashboard; returns an error text for the user, or nothing
  /// when the token was accepted. Called on the event loop's thread and never waits.
  virtual std::optional<std::string> submit_token(std::string_view token) = 0;
  /// Signs out: forgets the token (memory and env file) and stops the running connection. Never fails.
  virtual void log_out() = 0;
  /// How broker data arrives right now: "stream", or "poll"; empty when there is no feed to speak of.
  virtual std::string feed() const { return ""; }
  /// Why the stream is not carrying the data (empty while streaming, or when polling was chosen).
  virtual std::string feed_reason() const { return ""; }
};

}  // namespace halvora
