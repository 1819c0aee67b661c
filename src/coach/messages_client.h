#pragma once
// The AI service's Messages API as the coach needs it: one request body in, the reply object out.
// The HTTPS client does the wire; this layer adds the service's headers and reads its answers.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace halvora {

using ojson = nlohmann::ordered_json;

namespace net {
class HttpsClient;
}

/// A failed call: the service could not be reached, refused the request, or answered with something
/// that is not a reply. The text is for the log and never carries the key.
class MessagesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// One Messages API call. Lives on the event loop's thread.
class MessagesApi {
 public:
  virtual ~MessagesApi() = default;
  /// Sends the request body and returns the reply object. Throws MessagesError on any failure; a
  /// cancellation of the awaiting coroutine ends the call at once (operation_aborted).
  virtual boost::asio::awaitable<ojson> create(const ojson& request) = 0;
};

inline constexpr std::string_view ANTHROPIC_VERSION = "2023-06-01";
/// The whole exchange with the service, connection included.
inline constexpr std::chrono::seconds MESSAGES_DEADLINE{30};

/// The Messages API over HTTPS, authenticated with the key (sent only in its own header).
class HttpsMessagesClient final : public MessagesApi {
 public:
  /// host is "host" or "host:port". The HTTPS session is made on the loop of the first call.
  HttpsMessagesClient(std::string api_key, std::string host,
                      std::chrono::milliseconds deadline = MESSAGES_DEADLINE);
  ~HttpsMessagesClient() override;

  boost::asio::awaitable<ojson> create(const ojson& request) override;

  /// "https://<host>/v1/messages".
  const std::string& url() const { return url_; }

 private:
  std::string key_;
  std::string url_;
  std::chrono::milliseconds deadline_;
  std::unique_ptr<net::HttpsClient> https_;
};

/// The service's HTTP answer as the reply object. Throws MessagesError, never quoting the key, for a
/// refusal (status outside 2xx) or a body that is not a JSON object.
ojson read_messages_answer(int status, const std::string& body, const std::string& key);

/// The AI service's host: HALVORA_AI_HOST when set, else the service's own.
std::string ai_service_host();

/// Why an HALVORA_AI_HOST value is not "host" or "host:port", or nothing when it is.
std::optional<std::string> ai_host_problem(std::string_view host);

/// The key with surrounding whitespace removed.
std::string trimmed_api_key(std::string_view raw);

/// A client for the key, or nothing after a warning ("kestrin.ai") that says why and that the
/// program runs deterministic-only: no key, a key with a control character in it, or a host
/// override that cannot be used. The key itself is never logged.
std::shared_ptr<MessagesApi> build_client(std::string_view api_key);

}  // namespace halvora
