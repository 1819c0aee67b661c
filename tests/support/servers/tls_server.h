#pragma once
// An HTTPS/1.1 server for tests: 127.0.0.1, a port the OS picks, its own thread and io_context, a
// scriptable handler and a record of every request, and WebSocket upgrades (text frames) for
// services that push.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/servers/test_ca.h"

namespace halvora::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct TestRequest {
  std::string method, target, body;  // target with query
  Headers headers;

  /// The target without the query.
  std::string path() const;
  /// The first header of that name, case-insensitive.
  std::optional<std::string> header(std::string_view name) const;
  /// The first query parameter of that key, percent-decoded ("?id=7" -> "7").
  std::optional<std::string> query(std::string_view key) const;
};

struct TestReply {
  int status = 200;
  std::string body;
  Headers headers;                     // "Content-Type: application/json" unless given
  std::chrono::milliseconds delay{0};  // answer this much later (other connections go on meanwhile)
  bool drop = false;                   // close the connection without any answer
  bool reset = false;                  // abort the connection (TCP reset) without any answer
  /// When not empty: these bytes go out in place of an answer, then the connection closes
  /// (malformed or cut-short answers).
  std::string raw;

  static TestReply json(const nlohmann::json& j, int status = 200);
};

using TestHandler = std::function<TestReply(const TestRequest&)>;

/// One accepted WebSocket as its handler sees it. Every call is thread-safe and returns at once;
/// once the socket has ended (or the server is gone) calls do nothing.
class TestWsPeer {
 public:
  using Clock = std::chrono::steady_clock;
  /// Runs on the server's thread when a frame's write is over: when the write was handed to the
  /// socket (or given up), and whether the frame went out.
  using Written = std::function<void(Clock::time_point started, bool ok)>;

  /// One text frame, behind everything sent before.
  void send(std::string text, Written written = {});
  /// A normal WebSocket close, behind everything sent before.
  void close();
  /// The TCP connection closes at once, without a frame; whatever is still queued is dropped.
  void drop();
  /// As drop(), as a TCP reset (linger zero).
  void reset();
  /// `text` goes out every `every`, counted from now, until changed; zero or less stops it.
  void repeat(std::string text, std::chrono::milliseconds every);
  /// False once the socket is closing or closed, from either side.
  bool is_open() const;

  struct Core;  // the part the server's thread shares
  explicit TestWsPeer(std::shared_ptr<Core> core);

 private:
  std::shared_ptr<Core> core_;
};

/// The WebSocket side of a TlsTestServer. Every callback runs on the server's thread.
struct TestWsHandler {
  /// Asked for each upgrade request: nullopt accepts it, a reply refuses it (sent as any reply).
  /// Left empty, upgrade requests go to the plain handler like any other request.
  std::function<std::optional<TestReply>(const TestRequest&)> accept;
  std::function<void(const std::shared_ptr<TestWsPeer>&)> on_open;
  std::function<void(const std::shared_ptr<TestWsPeer>&, const std::string&)> on_text;
  /// Once per opened socket when it has ended, unless the server is destroyed first.
  std::function<void(const std::shared_ptr<TestWsPeer>&)> on_closed;
};

/// Keep-alive is supported (a "Connection: close" reply header ends the connection after the
/// answer). The handler runs on the server's thread; a handler that throws answers 500.
class TlsTestServer {
 public:
  TlsTestServer(const TestPki& pki, TestHandler handler);
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;
  /// Stops and joins; safe with connections and WebSockets open and answers pending.
  ~TlsTestServer();

  int port() const;
  /// Thread-safe; requests already being handled keep the old handler.
  void set_handler(TestHandler handler);
  /// Thread-safe; sockets already open keep the old handler.
  void set_websocket_handler(TestWsHandler handler);
  /// Every request received so far, upgrade requests included, in order (a thread-safe copy).
  std::vector<TestRequest> requests() const;
  /// TCP connections accepted so far, whether or not their handshake succeeded.
  std::size_t connections_accepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvora::testing
