/*
 * Answers each request with a scripted reply once its exact bytes and structure have passed
 * inspection. The server's thread enters through handle(), which calls check() first. A request
 * with problems has them recorded and gets a 400, while a good one leaves its context and system
 * prompt behind and takes the next queued reply or the standing one. Test code sets replies and
 * reads records from other threads, so the queue, the standing reply and the records share one
 * mutex. The reply builders are static and touch no shared state.
 */
#include "support/servers/fake_messages.h"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace halvora::testing {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view USER_INTRO = "Here is the current session context. Decide whether to nudge.\n\n";

// A missing header turns into a visible marker that equals none of the expected values, so absence
// and a wrong value fail the same comparison and the problem text shows which it was.
std::string header_or_none(const TestRequest& r, std::string_view name) {
  return r.header(name).value_or("<none>");
}

}  // namespace

// The standing reply is built before the server member, so a request arriving as soon as the
// server runs already finds an answer.
FakeMessagesApi::FakeMessagesApi(const TestPki& pki, std::string api_key)
    : api_key_(std::move(api_key)),
      always_(nudge(false, "calm", "", "")),
      server_(pki, [this](const TestRequest& request) { return handle(request); }) {}

std::string FakeMessagesApi::host() const { return fmt::format("127.0.0.1:{}", port()); }

void FakeMessagesApi::queue(TestReply reply) {
  std::lock_guard lock(mu_);
  queued_.push_back(std::move(reply));
}

void FakeMessagesApi::always(TestReply reply) {
  std::lock_guard lock(mu_);
  always_ = std::move(reply);
}

TestReply FakeMessagesApi::message(std::string text, std::string stop_reason, std::chrono::milliseconds delay) {
  const ojson body = {{"id", "msg_fake"},
                      {"type", "message"},
                      {"role", "assistant"},
                      {"model", "claude-haiku-4-5-20251001"},
                      {"content", ojson::array({{{"type", "text"}, {"text", std::move(text)}}})},
                      {"stop_reason", std::move(stop_reason)},
                      {"stop_sequence", nullptr},
                      {"usage", {{"input_tokens", 900}, {"output_tokens", 40}}}};
  TestReply reply;
  reply.body = body.dump();
  reply.delay = delay;
  return reply;
}

TestReply FakeMessagesApi::nudge(bool nudge, std::string severity, std::string voice, std::string message_text,
                                 std::chrono::milliseconds delay) {
  // The object is serialized here and again as a string inside the message body, so its quotes
  // arrive escaped. The client must parse twice: first the message, then the text of its content
  // block.
  const ojson object = {
      {"nudge", nudge}, {"severity", std::move(severity)}, {"voice", std::move(voice)}, {"message", std::move(message_text)}};
  return message(object.dump(), "end_turn", delay);
}

TestReply FakeMessagesApi::refusal() {
  return message("I can't help with that request.", "refusal");
}

TestReply FakeMessagesApi::error(int status, std::string type, std::string message_text) {
  const ojson body = {{"type", "error"}, {"error", {{"type", std::move(type)}, {"message", std::move(message_text)}}}};
  TestReply reply;
  reply.status = status;
  reply.body = body.dump();
  return reply;
}

const std::string& FakeMessagesApi::expected_schema_text() {
  // check() compares this text with the raw body, so a changed space, member order or description
  // word here makes every request fail.
  static const std::string text =
      R"({"type":"object","additionalProperties":false,"required":["nudge","severity","voice","message"],)"
      R"("properties":{"nudge":{"type":"boolean","description":"true only if there's something worth saying that )"
      R"(the deterministic alerts don't already cover"},"severity":{"type":"string","enum":["calm","urgent",)"
      R"("critical"]},"voice":{"type":"string","description":"one short spoken line, in the coaching voice; empty )"
      R"(if nudge is false"},"message":{"type":"string","description":"one short notification line; empty if )"
      R"(nudge is false"}}})";
  return text;
}

const std::vector<std::string>& FakeMessagesApi::expected_context_keys() {
  static const std::vector<std::string> keys = {
      "account",        "local_time",          "session_window",      "recent_sessions",
      "in_session",     "day_pnl",             "daily_loss_limit",    "loss_budget_used_pct",
      "trades_today",   "max_trades_per_day",  "consecutive_losses",  "cooldown_minutes_left",
      "recent_fills",   "deterministic_alerts_just_fired"};
  return keys;
}

// Collects as many problems as it can in one pass, but returns early once a later step would have
// nothing valid to read. The outputs may be partly filled when problems are returned, so handle()
// uses them only when the list is empty.
std::vector<std::string> FakeMessagesApi::check(const TestRequest& r, ojson& context, std::string& system) const {
  std::vector<std::string> out;
  if (r.method != "POST" || r.target != "/v1/messages") out.push_back("request line " + r.method + " " + r.target);
  if (header_or_none(r, "x-api-key") != api_key_) out.push_back("x-api-key is not the key");
  if (header_or_none(r, "anthropic-version") != "2023-06-01") {
    out.push_back("anthropic-version " + header_or_none(r, "anthropic-version"));
  }
  if (header_or_none(r, "content-type") != "application/json") {
    out.push_back("content-type " + header_or_none(r, "content-type"));
  }
  if (r.header("anthropic-beta")) out.push_back("a beta header on the generally available form");

  // With exceptions off, broken JSON yields a discarded value, which is not an object and so falls
  // into the next branch.
  const ojson body = ojson::parse(r.body, nullptr, false);
  if (!body.is_object()) {
    out.push_back("body is not a JSON object");
    return out;
  }
  std::vector<std::string> members;
  for (const auto& item : body.items()) members.push_back(item.key());
  const std::vector<std::string> wanted = {"model", "max_tokens", "system", "messages", "output_config"};
  // The ordered JSON type keeps members as they were sent, so this comparison catches a wrong
  // order as well as a missing or extra member.
  if (members != wanted) out.push_back("body members " + body.dump());
  // The default for a missing member is null, which is not a string, so the indexing on the right
  // runs only when the member exists. Indexing a const object by an absent key is not allowed.
  if (!body.value("model", ojson()).is_string() || body["model"].get<std::string>().empty()) out.push_back("no model");
  if (body.value("max_tokens", ojson()) != 512) out.push_back("max_tokens is not 512");
  if (body.value("system", ojson()).is_string()) system = body["system"].get<std::string>();
  else out.push_back("system is not text");

  // The schema, byte for byte, closes the body.
  const std::string tail = R"(,"output_config":{"format":{"type":"json_schema","schema":)" + expected_schema_text() + "}}}";
  // Compared on the raw text, because parsing would hide differences in spacing. The three braces
  // after the schema close format, output_config and the body, so nothing may follow them.
  if (!r.body.ends_with(tail)) out.push_back("output_config is not the json_schema format with the reply schema");

  const ojson messages = body.value("messages", ojson());
  // The order of these tests matters: the size is known to be one before element 0 is read, and
  // that element is known to be an object before its members are looked up.
  if (!messages.is_array() || messages.size() != 1 || !messages[0].is_object() ||
      messages[0].value("role", ojson()) != "user" || !messages[0].value("content", ojson()).is_string()) {
    out.push_back("messages is not one user message with text content");
    return out;
  }
  const std::string content = messages[0]["content"].get<std::string>();
  if (!content.starts_with(USER_INTRO)) {
    out.push_back("user text does not open with the intro and a blank line");
    return out;
  }
  const std::string json_text = content.substr(USER_INTRO.size());
  context = ojson::parse(json_text, nullptr, false);
  if (!context.is_object()) {
    out.push_back("context is not a JSON object");
    return out;
  }
  if (context.dump(2, ' ', true) != json_text) out.push_back("context is not indented by two with \\u escapes");
  std::vector<std::string> keys;
  for (const auto& item : context.items()) keys.push_back(item.key());
  if (keys != expected_context_keys()) out.push_back("context keys " + fmt::format("{}", fmt::join(keys, ",")));
  return out;
}

TestReply FakeMessagesApi::handle(const TestRequest& request) {
  ojson context;
  std::string system;
  // Runs before the lock is taken, since it reads only the request, the constant key and fixed
  // texts.
  auto found = check(request, context, system);
  std::lock_guard lock(mu_);
  if (!found.empty()) {
    problems_.insert(problems_.end(), found.begin(), found.end());
    // All problems are recorded but only the first is sent back. Returning here leaves the queue
    // untouched, so a bad request does not use up a scripted reply.
    return error(400, "invalid_request_error", found.front());
  }
  // Both lists grow together under one lock, so the same index in each belongs to the same
  // request.
  contexts_.push_back(std::move(context));
  systems_.push_back(std::move(system));
  if (!queued_.empty()) {
    TestReply reply = std::move(queued_.front());
    queued_.pop_front();
    return reply;
  }
  // Returned as a copy, so the standing reply can serve any number of requests.
  return always_;
}

std::vector<std::string> FakeMessagesApi::problems() const {
  std::lock_guard lock(mu_);
  return problems_;
}

std::vector<FakeMessagesApi::ojson> FakeMessagesApi::contexts() const {
  std::lock_guard lock(mu_);
  return contexts_;
}

std::vector<std::string> FakeMessagesApi::system_prompts() const {
  std::lock_guard lock(mu_);
  return systems_;
}

}  // namespace halvora::testing
