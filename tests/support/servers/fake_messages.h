#pragma once
// A stand-in for the AI service's Messages API on 127.0.0.1: scripted replies (every stop reason, a
// refusal, error statuses, text that is not JSON, slow answers) and a check of every request against
// the wire contract: method and path, the three headers, the body's members in order, max_tokens,
// the reply schema byte for byte and the context indented by two with \u escapes. A request that
// breaks the contract is answered 400, as the real service would, and its problems are recorded.

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/servers/test_ca.h"
#include "support/servers/tls_server.h"

namespace halvora::testing {

class FakeMessagesApi {
 public:
  using ojson = nlohmann::ordered_json;

  /// Requests must carry `api_key` in x-api-key.
  FakeMessagesApi(const TestPki& pki, std::string api_key);

  int port() const { return server_.port(); }
  /// "127.0.0.1:<port>", what HALVORA_AI_HOST names.
  std::string host() const;

  // ---- scripted answers; every setter is thread-safe ----
  /// The next well-formed request gets this reply (queued replies go first, in order).
  void queue(TestReply reply);
  /// The reply when nothing is queued; at first a silent one (nudge false).
  void always(TestReply reply);

  /// A message reply whose one text block holds `text`.
  static TestReply message(std::string text, std::string stop_reason = "end_turn",
                           std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  /// A message reply holding the structured object.
  static TestReply nudge(bool nudge, std::string severity, std::string voice, std::string message,
                         std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  /// The service declines: stop_reason "refusal", text that does not follow the schema.
  static TestReply refusal();
  /// An error status with the service's error object.
  static TestReply error(int status, std::string type, std::string message);

  // ---- what arrived ----
  std::vector<TestRequest> requests() const { return server_.requests(); }
  /// Every way a request so far broke the wire contract; empty when none did.
  std::vector<std::string> problems() const;
  /// The context object of each well-formed request, in order.
  std::vector<ojson> contexts() const;
  /// The system prompt of each well-formed request, in order.
  std::vector<std::string> system_prompts() const;

  /// The reply schema as the service must receive it (compact JSON, members in order).
  static const std::string& expected_schema_text();
  /// The context's keys in the order they must come.
  static const std::vector<std::string>& expected_context_keys();

 private:
  TestReply handle(const TestRequest& request);
  /// The contract's problems with one request; fills `context` and `system` when it has none.
  std::vector<std::string> check(const TestRequest& request, ojson& context, std::string& system) const;

  const std::string api_key_;
  mutable std::mutex mu_;
  std::deque<TestReply> queued_;
  TestReply always_;
  std::vector<std::string> problems_;
  std::vector<ojson> contexts_;
  std::vector<std::string> systems_;
  TlsTestServer server_;  // last: its thread calls handle() until it is gone
};

}  // namespace halvora::testing
