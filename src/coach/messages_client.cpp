/*
 * Sends a request body to the Messages API and turns the HTTP answer into a reply object or a
 * MessagesError. build_client vets the key and the host before it makes a client; create then
 * posts the body and passes status and text to read_messages_answer. Error texts go through
 * without_key and, where they quote the service, through short_detail. The HTTPS session is made
 * on the first call and reused by later ones.
 */
#include "coach/messages_client.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "config/config.h"
#include "net/https.h"
#include "platform/log.h"

namespace halvora {
namespace {

namespace asio = boost::asio;

// Error texts quote the service's answer this far at most.
constexpr std::size_t DETAIL_MAX = 200;

// Taking an unsigned byte matters: the bytes of multi-byte UTF-8 characters are 0x80 and above and
// must not count as negative, or they would be blanked as control characters.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// At most `max` bytes of the text, never ending inside a UTF-8 sequence, control characters as blanks.
std::string short_detail(std::string_view text, std::size_t max = DETAIL_MAX) {
  std::size_t end = std::min(text.size(), max);
  // text[end] is the first byte to be dropped. If it continues a character, the cut moves back to
  // that character's start: with max 80 and a two-byte character at bytes 79 and 80, end goes from
  // 80 to 79 and the whole character is left out.
  if (end < text.size()) {
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  }
  std::string out(text.substr(0, end));
  std::replace_if(out.begin(), out.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); }, ' ');
  if (end < text.size()) out += "…";
  return out;
}

// The key never leaves in an error text, even when a server echoes it back.
std::string without_key(std::string text, const std::string& key) {
  // An empty key would match at every position, and the loop below would insert text without end.
  if (key.empty()) return text;
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), "[key]");
  }
  return text;
}

// "authentication_error: invalid x-api-key" from the service's error object, else the body's start.
// The key is taken out before anything is cut: a cut through an echoed key would leave part of it.
std::string error_detail(const std::string& raw_body, const std::string& key) {
  const std::string body = without_key(raw_body, key);
  // With exceptions switched off, text that is not JSON gives a discarded value, which fails the
  // is_object test and leads to the plain-text fallback.
  const ojson parsed = ojson::parse(body, nullptr, false);
  if (parsed.is_object()) {
    const auto it = parsed.find("error");
    if (it != parsed.end() && it->is_object()) {
      // Decoded strings again: an escaped character can hide the key from the raw text.
      const std::string type =
          it->value("type", ojson()).is_string() ? without_key((*it)["type"].get<std::string>(), key) : "";
      // A field that is missing or not a string reads as empty, so an oddly shaped error object
      // cannot throw from here.
      const std::string message =
          it->value("message", ojson()).is_string() ? without_key((*it)["message"].get<std::string>(), key) : "";
      if (!type.empty() || !message.empty()) {
        return short_detail(type.empty() ? message : message.empty() ? type : type + ": " + message);
      }
    }
  }
  // Reached when the body is not a JSON object, has no error object, or has one without a usable
  // type and message.
  return short_detail(body);
}

bool host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

}  // namespace

HttpsMessagesClient::HttpsMessagesClient(std::string api_key, std::string host, std::chrono::milliseconds deadline)
    : key_(std::move(api_key)), url_("https://" + host + "/v1/messages"), deadline_(deadline) {}

// Defined here because the header only forward-declares net::HttpsClient, and the unique_ptr needs
// the complete type to delete it.
HttpsMessagesClient::~HttpsMessagesClient() = default;

// The coroutine keeps only a reference to the request, so the caller must keep the object alive
// until the call has been awaited.
asio::awaitable<ojson> HttpsMessagesClient::create(const ojson& request) {
  // The executor is known only inside a running coroutine, so the session cannot be made in the
  // constructor. Later calls keep using the executor of the first one.
  if (!https_) {
    net::ClientOptions options;
    options.deadline = deadline_;
    options.max_body = 1024 * 1024;  // a reply of 512 tokens is a few kilobytes
    https_ = std::make_unique<net::HttpsClient>(co_await asio::this_coro::executor, options);
  }
  net::Request req;
  req.method = "POST";
  req.url = url_;
  req.headers = {{"x-api-key", key_},
                 {"anthropic-version", std::string(ANTHROPIC_VERSION)},
                 {"content-type", "application/json"}};
  req.body = request.dump(-1, ' ', false, ojson::error_handler_t::replace);

  net::Response res;
  try {
    // Only NetError is translated; other exceptions, such as a cancellation, pass through to the
    // awaiting caller unchanged.
    res = co_await https_->send(std::move(req));
  } catch (const net::NetError& e) {
    throw MessagesError(without_key(e.what(), key_));
  }
  co_return read_messages_answer(res.status, res.body, key_);
}

ojson read_messages_answer(int status, const std::string& body, const std::string& key) {
  // Redirects count as refusals too, since anything outside 200 to 299 throws.
  if (status < 200 || status > 299) {
    throw MessagesError(without_key(fmt::format("HTTP {}: {}", status, error_detail(body, key)), key));
  }
  ojson reply = ojson::parse(body, nullptr, false);
  if (!reply.is_object()) {
    throw MessagesError(
        without_key(fmt::format("the answer is not a JSON object: {}", short_detail(without_key(body, key), 80)), key));
  }
  return reply;
}

std::string ai_service_host() { return ai_host_override().value_or(std::string(AI_SERVICE_HOST)); }

// Splits the value into name and port, then checks each. The bracketed form comes first because an
// IPv6 address has colons of its own: "[::1]:8443" gives the name "::1" and the port "8443".
std::optional<std::string> ai_host_problem(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos || close == 1) return "an unclosed or empty [address]";
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return "text after the [address]";
    if (!after.empty()) port = after.substr(1);
    // A lone colon leaves port empty, which further down means "no port given", so it has to be
    // refused here.
    if (after == ":") return "an empty port";
    name = host.substr(1, close - 1);
    if (!std::all_of(name.begin(), name.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; })) {
      return "not an address inside the brackets";
    }
  } else {
    // The split is at the first colon. "a:1:2" therefore yields the port "1:2", which the number
    // check refuses, and a bare "::1" fails for want of a host name.
    const auto colon = host.find(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
      if (port.empty()) return "an empty port";
    }
    if (name.empty()) return "no host name";
    if (!std::all_of(name.begin(), name.end(), host_char)) return "characters a host name cannot have";
  }
  if (!port.empty()) {
    unsigned number = 0;
    const auto [stop, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The number must use up the whole text, so "443x" is refused. 70000 parses but fails the
    // range test, and a number too large for the type sets the error code.
    if (error != std::errc() || stop != port.data() + port.size() || number < 1 || number > 65535) {
      return "a port that is not 1 to 65535";
    }
  }
  return std::nullopt;
}

std::string trimmed_api_key(std::string_view raw) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!raw.empty() && blank(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && blank(raw.back())) raw.remove_suffix(1);
  return std::string(raw);
}

// A null result tells the caller to run without the coach; unusable settings are logged here
// rather than thrown.
std::shared_ptr<MessagesApi> build_client(std::string_view api_key) {
  const auto log = get_logger("kestrin.ai");
  const std::string key = trimmed_api_key(api_key);
  if (key.empty()) {
    log->warn("AI coach enabled but ANTHROPIC_API_KEY is not set — running deterministic-only");
    return nullptr;
  }
  // A line break or other control character would end or split the request's header.
  if (std::any_of(key.begin(), key.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); })) {
    log->warn("AI coach enabled but ANTHROPIC_API_KEY contains a control character, so it cannot be sent — "
              "running deterministic-only");
    return nullptr;
  }
  // The host is checked before a client exists, so a bad override gives one warning here instead
  // of a failure on each call. The warning names the setting and the problem, not the value.
  const std::string host = ai_service_host();
  if (auto problem = ai_host_problem(host)) {
    log->warn("AI coach enabled but its client is unavailable ({} is not host or host:port: {}) — running "
              "deterministic-only",
              AI_HOST_NAME, *problem);
    return nullptr;
  }
  return std::make_shared<HttpsMessagesClient>(key, host);
}

}  // namespace halvora
