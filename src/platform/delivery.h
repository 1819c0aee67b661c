#pragma once
// The operating system's commands for a spoken line and a desktop banner, as argument lists.

#include <string>
#include <string_view>

#include "platform/process.h"

namespace halvora {

/// Which desktop's tools deliver call-outs: macOS (say, osascript) or a Linux desktop (espeak-ng, notify-send).
enum class DeliveryPlatform { mac, linux_desktop };

/// The platform this build runs on.
#ifdef __APPLE__
inline constexpr DeliveryPlatform NATIVE_DELIVERY_PLATFORM = DeliveryPlatform::mac;
#else
inline constexpr DeliveryPlatform NATIVE_DELIVERY_PLATFORM = DeliveryPlatform::linux_desktop;
#endif

/// The banner title on every platform.
inline constexpr std::string_view BANNER_TITLE = "Halvora";
/// `say` rate for critical call-outs, words per minute.
inline constexpr std::string_view SAY_CRITICAL_RATE_WPM = "175";
/// espeak-ng speaks 175 words per minute by default, so its critical rate is set above that.
inline constexpr std::string_view ESPEAK_CRITICAL_RATE_WPM = "200";
/// The Notification Center sound of a critical banner.
inline constexpr std::string_view CRITICAL_SOUND = "Sosumi";

/// Text made safe inside an AppleScript string literal: backslashes doubled, then quotes escaped.
std::string applescript_escape(std::string_view text);

/// Text made safe inside the markup a desktop notification service reads: & < > as entities.
/// Quotes stay as they are: text content needs no escape for them, and a service that shows the
/// text raw would print "&apos;" in every "you're".
std::string markup_escape(std::string_view text);

/// `display notification "<message>" with title "Halvora" subtitle "<rule>"` (+ the sound when critical).
std::string notification_script(std::string_view message, std::string_view rule, bool critical);

/// The command that speaks `line`, with the named voice when `voice_name` is not empty.
Command speech_command(DeliveryPlatform platform, std::string_view line, std::string_view voice_name,
                       bool critical);

/// The command that shows a banner with the rule as its heading and the message as its text.
Command banner_command(DeliveryPlatform platform, std::string_view message, std::string_view rule,
                       bool critical);

/// True when a non-zero exit of the platform's delivery commands means nothing reached the trader.
/// On Linux notify-send exits non-zero when no notification service runs; the macOS tools' exit
/// status says nothing useful and is not looked at.
bool exit_status_matters(DeliveryPlatform platform);

}  // namespace halvora
