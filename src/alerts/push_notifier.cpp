#include "alerts/push_notifier.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "net/https.h"
#include "platform/errors.h"
#include "platform/log.h"

namespace halvora {
namespace {

namespace asio = boost::asio;
using ojson = nlohmann::ordered_json;

// An encoded-word may be at most 75 characters: "=?UTF-8?B?" + base64 of 45 bytes (60) + "?=" is 72.
constexpr std::size_t WORD_BYTES = 45;

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// A setting as text: YAML may have read a numeric topic as a number.
std::string setting_text(const ojson& push, const char* key) {
  const auto it = push.find(key);
  if (it == push.end()) return {};
  if (it->is_string()) return trimmed(it->get<std::string>());
  if (it->is_number()) return it->dump();
  return {};
}

// A topic goes into the address as one path segment, whatever characters it holds.
std::string path_segment(std::string_view topic) {
  std::string out;
  for (const unsigned char c : topic) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += DIGITS[(group >> 18) & 63];
    out += DIGITS[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? DIGITS[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? DIGITS[group & 63] : '=';
  }
  return out;
}

bool plain_ascii(std::string_view text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f) return false;
  }
  return true;
}

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

PushStyle push_style(std::string_view severity) {
  if (severity == "calm") return {"default", "warning", "🟡"};
  if (severity == "urgent") return {"high", "rotating_light", "🟠"};
  if (severity == "critical") return {"urgent", "rotating_light", "🔴"};
  return {"default", "warning", ""};
}

std::string header_text(std::string_view text) {
  if (plain_ascii(text)) return std::string(text);
  std::string out;
  while (!text.empty()) {
    std::size_t cut = std::min(text.size(), WORD_BYTES);
    // Never split a character: decoders take each word's bytes as text of their own.
    while (cut < text.size() && cut > 1 && continuation_byte(text[cut])) --cut;
    if (!out.empty()) out += ' ';
    out += "=?UTF-8?B?" + base64(text.substr(0, cut)) + "?=";
    text.remove_prefix(cut);
  }
  return out;
}

ojson discord_body(const Alert& alert) {
  ojson body;
  body["content"] = fmt::format("{} **{}** — {}", push_style(alert.severity).mark, alert.rule, alert.message);
  // An account name or a coaching line with "@everyone" must not ping the channel.
  body["allowed_mentions"] = {{"parse", ojson::array()}};
  return body;
}

// Held by every send in flight, so neither a stop nor the notifier's end pulls state from under one.
struct PushNotifier::Shared {
  asio::any_io_executor ex;
  std::unique_ptr<net::HttpsClient> client;
  std::map<std::uint64_t, std::unique_ptr<asio::cancellation_signal>> sends;
  std::uint64_t next_id = 0;
  // stop() sleeps on it (it never expires) until the last send ends and cancels the wait.
  std::unique_ptr<asio::steady_timer> idle;
  bool closing = false;
  std::shared_ptr<spdlog::logger> log = get_logger("kestrin.push");
};

namespace {

struct Targets {
  std::string ntfy, discord;
};

// ntfy first; a failure there ends this alert's sending, so Discord is tried only after ntfy answered.
asio::awaitable<void> send_alert(std::shared_ptr<PushNotifier::Shared> shared, Targets targets, Alert alert) {
  const PushStyle style = push_style(alert.severity);
  try {
    if (!targets.ntfy.empty() && shared->client) {
      net::Request request;
      request.method = "POST";
      request.url = targets.ntfy;
      request.headers = {{"Title", header_text("Halvora — " + alert.rule)},
                         {"Priority", std::string(style.priority)},
                         {"Tags", std::string(style.tags)}};
      request.body = alert.message;
      // Any status counts as sent: the answer is not read.
      co_await shared->client->send(std::move(request));
    }
    if (!targets.discord.empty() && shared->client) {
      // Built here rather than by post_json, which would sort the members.
      net::Request request;
      request.method = "POST";
      request.url = targets.discord;
      request.headers = {{"Content-Type", "application/json"}};
      request.body = discord_body(alert).dump(-1, ' ', false, ojson::error_handler_t::replace);
      co_await shared->client->send(std::move(request));
    }
  } catch (const net::NetError& e) {
    shared->log->debug("push failed: {}", log_text(e.what()));
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    shared->log->debug("push failed: cancelled at shutdown");
  }
}

}  // namespace

PushNotifier::PushNotifier(const ojson& push, PushOptions options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
  const std::string topic = setting_text(push, "ntfy_topic");
  // Only a scheme makes a topic an address: "http-trades" is a topic.
  if (starts_with_ci(topic, "https://")) {
    ntfy_url_ = topic;
  } else if (starts_with_ci(topic, "http://")) {
    ntfy_problem_ =
        "ntfy: the server named in alerts.push.ntfy_topic uses http://, which Halvora cannot send to "
        "(https:// only) — ntfy pushes are off";
  } else if (!topic.empty()) {
    ntfy_url_ = options_.ntfy_base + "/" + path_segment(topic);
  }
  const std::string webhook = setting_text(push, "discord_webhook");
  if (starts_with_ci(webhook, "https://")) {
    discord_url_ = webhook;
  } else if (!webhook.empty()) {
    discord_problem_ = "discord: alerts.push.discord_webhook is not an https:// address — Discord pushes are off";
  }
}

// Sends under way keep their own state; without a client they post nothing further.
PushNotifier::~PushNotifier() { shared_->client.reset(); }

void PushNotifier::start(asio::any_io_executor ex) {
  for (const std::string* problem : {&ntfy_problem_, &discord_problem_}) {
    if (!problem->empty()) shared_->log->warn("{}", *problem);
  }
  if (!enabled() || shared_->client) return;
  shared_->ex = ex;
  shared_->closing = false;
  shared_->idle = std::make_unique<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  net::ClientOptions client_options;
  client_options.deadline = options_.deadline;
  shared_->client = std::make_unique<net::HttpsClient>(std::move(ex), client_options);
  std::vector<std::string_view> on;
  if (!ntfy_url_.empty()) on.push_back("ntfy");
  if (!discord_url_.empty()) on.push_back("discord");
  shared_->log->info("push notifications on ({})", fmt::join(on, ", "));
}

asio::awaitable<void> PushNotifier::stop() {
  if (!shared_->client) co_return;
  shared_->closing = true;
  while (!shared_->sends.empty()) co_await shared_->idle->async_wait(asio::as_tuple(asio::use_awaitable));
  shared_->client.reset();
}

void PushNotifier::cancel_sends() {
  // Each send then ends with operation_aborted and removes its own entry.
  for (auto& [id, signal] : shared_->sends) signal->emit(asio::cancellation_type::terminal);
}

void PushNotifier::on_alert(const Alert& alert) {
  if (!enabled() || !shared_->client || shared_->closing) return;
  const std::uint64_t id = shared_->next_id++;
  auto& signal = *(shared_->sends[id] = std::make_unique<asio::cancellation_signal>());
  asio::co_spawn(shared_->ex, send_alert(shared_, Targets{ntfy_url_, discord_url_}, alert),
                 asio::bind_cancellation_slot(signal.slot(), [shared = shared_, id](std::exception_ptr error) {
                   if (error) shared->log->debug("push failed: {}", log_text(what_of(error)));
                   // The signal is still in use while this runs; let it go afterwards.
                   asio::post(shared->ex, [shared, id] {
                     shared->sends.erase(id);
                     if (shared->sends.empty()) shared->idle->cancel();
                   });
                 }));
}

std::size_t PushNotifier::sends_in_flight() const { return shared_->sends.size(); }

}  // namespace halvora
