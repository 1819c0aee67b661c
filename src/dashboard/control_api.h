#pragma once
// The control endpoints behind the page's buttons: sign out, test alert, start at login, snooze,
// forgive the day, diagnostics file, first-run preset, the voice list and the voice audition. They
// run on the server's event loop and push the new state after every change.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/autostart.h"
#include "platform/delivery.h"
#include "platform/process.h"
#include "platform/voices.h"

namespace halvora {

class RouteTable;
class UIServer;

/// What the control endpoints need of the desktop and the machine, set by the app. Whatever is left
/// unset answers as the comment says.
struct ControlSeams {
  /// Start at login. None: the switch answers that it failed and start at login reads as off.
  std::shared_ptr<StartAtLogin> start_at_login;
  /// Forgets the broker's saved web login without holding up the caller, then answers once, from any
  /// thread, whether anything was cleared; may throw instead of starting. None: there is no native
  /// window whose login could be forgotten (logged at debug as skipped).
  std::function<void(std::function<void(bool cleared)> answer)> clear_web_session;
  /// Whether the push notifier is enabled. None: no push goes out.
  std::function<bool()> push_enabled;
  /// Child processes (revealing the diagnostics file). None: real children.
  std::shared_ptr<CommandRunner> runner;
  /// The voice list and the audition. None: one over `runner`, made on first use and kept.
  std::shared_ptr<VoiceCatalog> voices;
  /// Which desktop's commands and wording apply.
  DeliveryPlatform platform = NATIVE_DELIVERY_PLATFORM;
  /// The wall clock for the diagnostics file's name and first line. None: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
};

/// The first-run flag file in the data folder: once it exists the first-run panel never comes back.
inline constexpr std::string_view ONBOARDED_FLAG_FILE = "onboarded";

/// The test alert's spoken and shown lines.
inline constexpr std::string_view TEST_ALERT_VOICE =
    "This is a test. If you can hear me, I can reach you when it counts.";
inline constexpr std::string_view TEST_ALERT_MESSAGE =
    "Test alert — if you saw this, heard it, and got the push, you're covered.";

/// The sample call-out an audition speaks, in the configured tone ("firm", "blunt", "brutal"; any
/// other tone gets the plain line).
std::string_view toned_sample(std::string_view tone);

/// The hint under the voice picker: what better voices there are and how to get them, worded for the
/// platform.
std::string_view voice_hint(DeliveryPlatform platform, bool has_premium);

/// "diagnostics-20260302-160509.txt" for that local date and time.
std::string diagnostics_file_name(const std::tm& local);

/// `text` with every occurrence of every non-empty secret replaced by "[redacted]", also where a
/// secret stands escaped as JSON or as a log line writes outside text.
std::string redact_secrets(std::string text, const std::vector<std::string>& secrets);

/// Whether a name is exactly the name of a voice in this machine's voice list (listing it first when
/// needed, shared with any listing under way); empty is no voice. For the coach settings' voice check.
/// The seams must outlive the function.
std::function<boost::asio::awaitable<bool>(std::string)> voice_name_check(ControlSeams& seams);

/// Registers every control endpoint on the server's routes. The server must outlive the routes.
void add_control_routes(RouteTable& routes, UIServer& server);

}  // namespace halvora
