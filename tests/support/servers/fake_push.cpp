/*
 * Stands in for two notification services and an update document over local HTTPS, keeping what
 * was sent so a test can inspect it. Each server's handler checks the request and builds the
 * answer, and the two notification handlers also store accepted messages under a mutex and wake
 * waiting tests. The push handler first undoes the encodings a client may use: percent escapes in
 * the topic and encoded-words in header values. Tests normally trigger a send, call wait_for(),
 * then read the stored copies.
 */
#include "support/servers/fake_push.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace halvora::testing {
namespace {

// Changes ASCII letters only and ignores the locale, so bytes of UTF-8 text pass through
// unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each digit adds six bits and a byte leaves as soon as eight are held. "TWE=" gives 18 bits, so
// "Ma" comes out and the last two bits are dropped. A length that is not a multiple of four or a
// foreign character gives nullopt, while empty text decodes to empty.
std::optional<std::string> decode_base64(std::string_view text) {
  static constexpr std::string_view DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      if (i + 2 < text.size()) return std::nullopt;  // padding only at the end
      break;
    }
    const auto digit = DIGITS.find(text[i]);
    if (digit == std::string_view::npos) return std::nullopt;
    // Old bits shift out of the top of the unsigned value harmlessly, since at most 12 are still
    // needed at any time.
    bits = (bits << 6) | static_cast<std::uint32_t>(digit);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// An underscore stands for a space and =XX for one byte: "=41" is 4 * 16 + 1 = 65, the letter A. A
// cut-off or non-hex escape fails the whole word, not just that character.
std::optional<std::string> decode_q(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      out += ' ';
    } else if (text[i] == '=') {
      if (i + 2 >= text.size() || hex_value(text[i + 1]) < 0 || hex_value(text[i + 2]) < 0) return std::nullopt;
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool only_blanks(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// The word decoder's walk: an encoded-word that does not decode stays as written; a charset it
// does not know fails the whole value.
std::optional<std::string> decode_words(std::string_view header) {
  std::string out;
  // True only while the last thing consumed was a decoded word, which decides whether blanks
  // before the next one count as text.
  bool between_words = false;
  for (;;) {
    const auto start = header.find("=?");
    if (start == std::string_view::npos) break;
    std::size_t cur = start + 2;
    const auto q = header.find('?', cur);
    if (q == std::string_view::npos) break;
    const std::string charset = lower(header.substr(cur, q - cur));
    cur = q + 1;
    // At least four characters must remain: the encoding letter, a question mark and the closing
    // "?=". This also keeps the two indexed reads below in range.
    if (header.size() < cur + 4) break;
    const char encoding = header[cur++];
    if (header[cur] != '?') break;
    ++cur;
    const auto close = header.find("?=", cur);
    if (close == std::string_view::npos) break;
    const std::string_view text = header.substr(cur, close - cur);
    const std::size_t end = close + 2;
    std::optional<std::string> content;
    if (encoding == 'B' || encoding == 'b') content = decode_base64(text);
    if (encoding == 'Q' || encoding == 'q') content = decode_q(text);
    // An unknown encoding letter lands here too. Only the opening "=?" is copied and skipped, so
    // the walk moves forward and can still find a valid word further on.
    if (!content) {
      between_words = false;
      out += header.substr(0, start + 2);
      header.remove_prefix(start + 2);
      continue;
    }
    // Blanks between two decoded words are dropped, as in "=?utf-8?q?a?= =?utf-8?q?b?=", which
    // becomes "ab". Any other text before a word is kept with its spaces.
    if (start > 0 && (!between_words || !only_blanks(header.substr(0, start)))) out += header.substr(0, start);
    // Tested after decoding, so a word with undecodable content stays as written even if its
    // charset is unknown.
    if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
    out += *content;
    header.remove_prefix(end);
    between_words = true;
  }
  // Each break above ends here, so trailing text and an unfinished word are copied unchanged.
  out += header;
  return out;
}

// "%2F" becomes 2 * 16 + 15 = 47, a slash. Unlike decode_q(), an incomplete or non-hex escape is
// kept as written, and a plus sign stays a plus sign.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The first of a header's names that is present.
std::string first_header(const TestRequest& request, std::initializer_list<std::string_view> names) {
  for (const auto name : names) {
    if (auto value = request.header(name)) return *value;
  }
  return {};
}

// The empty string counts as known because first_header() returns it when no priority header was
// sent. Case is ignored, but the rest must match exactly, so "6" is refused.
bool known_priority(const std::string& priority) {
  static const std::vector<std::string> KNOWN = {"",  "1", "2", "3", "4", "5", "min", "low", "default", "high",
                                                 "max", "urgent"};
  return std::find(KNOWN.begin(), KNOWN.end(), lower(priority)) != KNOWN.end();
}

TestReply bad_request(std::string_view why) { return TestReply::json({{"code", 40000}, {"error", why}}, 400); }

// The predicate runs with the mutex held and is tested before any waiting, so a count already
// reached returns at once. When the limit passes, the result is the predicate's final value.
template <class Pred>
bool wait_bounded(std::mutex& mu, std::condition_variable& cv, std::chrono::milliseconds limit, Pred pred) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, limit, pred);
}

}  // namespace

// If decoding fails on an unknown charset, the caller gets the whole value as sent, including
// words that did decode.
std::string decode_header_words(std::string_view value) {
  if (value.find("=?") == std::string_view::npos) return std::string(value);
  return decode_words(value).value_or(std::string(value));
}

// ---- ntfy ----

FakeNtfy::FakeNtfy(const TestPki& pki) : server_(pki, [this](const TestRequest& request) { return handle(request); }) {}

std::string FakeNtfy::base_url() const { return fmt::format("https://127.0.0.1:{}", server_.port()); }

TestReply FakeNtfy::handle(const TestRequest& request) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mu_);
    // Copied in a block of its own so the lock is released before the mutex is taken again below;
    // one thread must not lock it twice.
    delay = delay_;
  }
  if (request.method != "POST" && request.method != "PUT") return bad_request("publish with POST or PUT");
  NtfyMessage message;
  message.arrived = std::chrono::steady_clock::now();
  // Drops the leading slash before decoding, so "/my%20topic" names the topic "my topic".
  message.topic = percent_decoded(request.path().substr(1));
  message.raw_title = first_header(request, {"Title", "X-Title", "ti", "t"});
  message.title = decode_header_words(message.raw_title);
  message.priority = decode_header_words(first_header(request, {"Priority", "X-Priority", "prio", "p"}));
  message.tags = decode_header_words(first_header(request, {"Tags", "X-Tags", "tag", "ta"}));
  message.message = request.body;
  TestReply reply;
  // A refused priority is answered but not stored, so wait_for() does not count it.
  if (!known_priority(message.priority)) {
    reply = bad_request("invalid priority");
  } else {
    // The reply has to be built first, because the message is moved into the list just below.
    reply = TestReply::json({{"id", "m1"}, {"event", "message"}, {"topic", message.topic}, {"message", message.message}});
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(message));
    arrived_.notify_all();
  }
  // The message is already stored by now, so a test can see it before the client receives a
  // delayed answer.
  reply.delay = delay;
  return reply;
}

std::vector<NtfyMessage> FakeNtfy::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

// Counts everything stored since the server was created, not new arrivals since the call.
bool FakeNtfy::wait_for(std::size_t n, std::chrono::milliseconds limit) const {
  return wait_bounded(mu_, arrived_, limit, [&] { return messages_.size() >= n; });
}

void FakeNtfy::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

// ---- Discord ----

FakeDiscord::FakeDiscord(const TestPki& pki)
    : server_(pki, [this](const TestRequest& request) { return handle(request); }) {}

// The handler looks only at the path prefix, so any id and token given here reach it.
std::string FakeDiscord::webhook_url(std::string_view id, std::string_view token) const {
  return fmt::format("https://127.0.0.1:{}/api/webhooks/{}/{}", server_.port(), id, token);
}

TestReply FakeDiscord::handle(const TestRequest& request) {
  if (request.method != "POST" || !request.path().starts_with("/api/webhooks/")) {
    return TestReply::json({{"message", "404: Not Found"}, {"code", 0}}, 404);
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object()) return TestReply::json({{"message", "The request body contains invalid JSON."}}, 400);
  // Presence of either member is enough, whatever it holds.
  if (!body.contains("content") && !body.contains("embeds")) {
    return TestReply::json({{"message", "Cannot send an empty message"}, {"code", 50006}}, 400);
  }
  {
    std::lock_guard lock(mu_);
    posts_.push_back(std::move(body));
    arrived_.notify_all();
  }
  TestReply reply;
  reply.status = 204;
  return reply;
}

std::vector<nlohmann::ordered_json> FakeDiscord::posts() const {
  std::lock_guard lock(mu_);
  return posts_;
}

bool FakeDiscord::wait_for(std::size_t n, std::chrono::milliseconds limit) const {
  return wait_bounded(mu_, arrived_, limit, [&] { return posts_.size() >= n; });
}

// ---- update document ----

FakeUpdateServer::FakeUpdateServer(const TestPki& pki)
    : server_(pki, [this](const TestRequest& request) {
        if (request.method != "GET" || request.path() != "/version.json") {
          TestReply missing;
          missing.status = 404;
          missing.body = "<html>not found</html>";
          missing.headers = {{"Content-Type", "text/html"}};
          return missing;
        }
        // The reply is read per request, so a serve() call takes effect from the next fetch.
        std::lock_guard lock(mu_);
        return reply_;
      }) {}

std::string FakeUpdateServer::url() const { return fmt::format("https://127.0.0.1:{}/version.json", server_.port()); }

// Status, body and headers change under one lock, so a fetch cannot see parts of two documents.
void FakeUpdateServer::serve(std::string body, std::string content_type, int status) {
  std::lock_guard lock(mu_);
  reply_.status = status;
  reply_.body = std::move(body);
  reply_.headers = {{"Content-Type", std::move(content_type)}};
}

// Counted from the server's request log by path alone, so a request with another method counts
// although it was answered 404.
std::size_t FakeUpdateServer::fetches() const {
  std::size_t n = 0;
  for (const auto& request : server_.requests()) n += request.path() == "/version.json" ? 1 : 0;
  return n;
}

}  // namespace halvora::testing
