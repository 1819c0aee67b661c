#pragma once
// Stand-ins for the services the program pushes to and reads from, on 127.0.0.1 over TLS with the
// test CA: an ntfy server, a Discord webhook and the update document's web server.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/servers/test_ca.h"
#include "support/servers/tls_server.h"

namespace halvora::testing {

/// A header value as ntfy's server reads it: RFC 2047 encoded-words (UTF-8 or US-ASCII, "B" or
/// "Q") decoded, blanks between two adjacent words dropped; a value that does not decode is taken
/// raw (so raw UTF-8 comes through as it is).
std::string decode_header_words(std::string_view value);

/// One message as ntfy would publish it.
struct NtfyMessage {
  std::string topic;  // the path without its leading "/", percent-decoded
  std::string title, priority, tags, message;
  std::string raw_title;  // the Title header as it came
  std::chrono::steady_clock::time_point arrived;
};

/// Publishes like ntfy: POST/PUT /<topic>, Title/Priority/Tags headers (and their aliases), the body
/// as the message. A priority ntfy does not know gets 400, as ntfy answers it.
class FakeNtfy {
 public:
  explicit FakeNtfy(const TestPki& pki);
  /// "https://127.0.0.1:<port>"
  std::string base_url() const;
  std::vector<NtfyMessage> messages() const;
  /// Waits (bounded) until at least n messages arrived; false when they did not.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  /// Every answer waits this long first (a slow or hanging server).
  void set_delay(std::chrono::milliseconds delay);
  TlsTestServer& server() { return server_; }

 private:
  TestReply handle(const TestRequest& request);

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<NtfyMessage> messages_;
  std::chrono::milliseconds delay_{0};
  TlsTestServer server_;
};

/// A Discord webhook: POST /api/webhooks/<id>/<token> with a JSON body holding `content`; answers
/// 204 (400 for a body Discord would refuse).
class FakeDiscord {
 public:
  explicit FakeDiscord(const TestPki& pki);
  /// "https://127.0.0.1:<port>/api/webhooks/<id>/<token>"
  std::string webhook_url(std::string_view id = "1234", std::string_view token = "s3cret-webhook-token") const;
  /// The bodies of the posts it accepted, in order.
  std::vector<nlohmann::ordered_json> posts() const;
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  TlsTestServer& server() { return server_; }

 private:
  TestReply handle(const TestRequest& request);

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<nlohmann::ordered_json> posts_;
  TlsTestServer server_;
};

/// Serves the update document at /version.json; every other path is 404.
class FakeUpdateServer {
 public:
  explicit FakeUpdateServer(const TestPki& pki);
  std::string url() const;
  /// What the next GETs receive: the body as it is, with this content type and status.
  void serve(std::string body, std::string content_type = "application/json", int status = 200);
  void serve_json(const nlohmann::json& document) { serve(document.dump()); }
  std::size_t fetches() const;
  TlsTestServer& server() { return server_; }

 private:
  mutable std::mutex mu_;
  TestReply reply_;
  TlsTestServer server_;
};

}  // namespace halvora::testing
