// The fake broker's user-data WebSocket, driven by Beast's own client over TLS with the test CA, so
// the live tests can trust what it says and when it says it.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/servers/fake_broker.h"
#include "support/servers/test_ca.h"

namespace halvora::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string TOKEN = "eyJws-token-1";

// A client on the test's thread; every wait ends by its deadline, so a broken fake fails the test
// instead of hanging it.
class WsClient {
 public:
  struct Frame {
    beast::error_code error;
    std::string text;
  };

  explicit WsClient(int port, const std::string& target = "/v1/websocket") : ws_(io_, tls_) {
    tls_.set_default_verify_paths();  // SSL_CERT_FILE names the test CA
    ws_.next_layer().set_verify_mode(asio::ssl::verify_peer);
    ws_.next_layer().set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    beast::get_lowest_layer(ws_).connect(endpoint, error_);
    if (error_) return;
    error_ = await([&](auto done) { ws_.next_layer().async_handshake(asio::ssl::stream_base::client, done); });
    if (error_) return;
    const std::string host = fmt::format("127.0.0.1:{}", port);
    error_ = await([&](auto done) { ws_.async_handshake(response_, host, target, done); });
  }
  ~WsClient() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    run_until([&] { return !reading_; }, 1s);
  }

  /// How the upgrade went, and the HTTP answer to it.
  beast::error_code error() const { return error_; }
  int status() const { return response_.result_int(); }

  /// The next frame, or nothing when none came within `limit` (the read stays pending for the next call).
  std::optional<Frame> next(std::chrono::milliseconds limit = 5s) {
    if (!reading_) {
      reading_ = true;
      ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
        reading_ = false;
        got_ = Frame{ec, beast::buffers_to_string(buffer_.data())};
        buffer_.consume(buffer_.size());
      });
    }
    run_until([&] { return got_.has_value(); }, limit);
    return std::exchange(got_, std::nullopt);
  }
  /// The next frame's text, or what happened instead.
  std::string read() {
    const auto frame = next();
    if (!frame) return "<nothing>";
    if (frame->error) return "<error: " + frame->error.message() + ">";
    return frame->text;
  }
  void send(const std::string& text) {
    ASSERT_FALSE(await([&](auto done) { ws_.async_write(asio::buffer(text), done); })) << text;
  }
  /// Sends a request and reads the next frame, which is its answer.
  std::string ask(const std::string& endpoint, int id, const std::string& body = {}) {
    send(fmt::format("{}\n{}\n\n{}", endpoint, id, body));
    return read();
  }

 private:
  template <class Start>
  beast::error_code await(Start start) {
    auto result = std::make_shared<std::optional<beast::error_code>>();
    start([result](beast::error_code ec, auto&&...) { *result = ec; });
    run_until([&] { return result->has_value(); }, 5s);
    return result->value_or(asio::error::timed_out);
  }
  template <class Done>
  void run_until(Done done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    io_.restart();
    while (!done() && Clock::now() < deadline) {
      if (io_.run_one_until(deadline) == 0 && io_.stopped()) break;  // nothing left that could finish it
    }
  }

  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_client};
  websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> ws_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
  bool reading_ = false;
  std::optional<Frame> got_;
  beast::error_code error_;
};

// The payload of an `a[...]` frame.
json messages(const std::string& frame) {
  if (!frame.starts_with("a")) return "not an a-frame: " + frame;
  return json::parse(frame.substr(1), nullptr, false);
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

class FakeBrokerWsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() / fmt::format("halvora-fakews-{}-{}", ::getpid(), counter++);
    pki_ = make_test_pki(dir_);
    ::setenv("SSL_CERT_FILE", pki_.ca_pem.c_str(), 1);
    broker_ = std::make_unique<FakeBroker>(pki_);
    broker_->standard_day();
    broker_->accept_token(TOKEN);
    broker_->ws_heartbeats(false);  // only the heartbeat test wants them between its frames
  }
  void TearDown() override {
    broker_.reset();
    ::unsetenv("SSL_CERT_FILE");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  FakeBroker& broker() { return *broker_; }
  std::unique_ptr<WsClient> open() {
    auto client = std::make_unique<WsClient>(broker_->port());
    EXPECT_FALSE(client->error()) << client->error().message();
    EXPECT_EQ(client->read(), "o");
    return client;
  }
  // Open, authorized and subscribed, its sync answer read.
  std::unique_ptr<WsClient> subscribed() {
    auto client = open();
    EXPECT_EQ(client->ask("authorize", 0, TOKEN), R"(a[{"s":200,"i":0}])");
    EXPECT_EQ(messages(client->ask("user/syncrequest", 1, R"({"users":[77]})"))[0]["s"], 200);
    return client;
  }

  std::filesystem::path dir_;
  TestPki pki_;
  std::unique_ptr<FakeBroker> broker_;
};

TEST_F(FakeBrokerWsTest, AuthorizeAnswersAsTheTokenAndTheScriptSay) {
  auto client = open();
  EXPECT_EQ(client->ask("user/syncrequest", 0, R"({"users":[77]})"), R"(a[{"s":401,"i":0,"d":"Access is denied"}])");

  struct Case {
    const char* what;
    std::function<void(FakeBroker&)> script;
    std::string token, want;
  };
  const std::vector<Case> cases = {
      {"accepted token", {}, TOKEN, R"(a[{"s":200,"i":1}])"},
      {"unknown token", {}, "eyJother", R"(a[{"s":401,"i":2,"d":"Access is denied"}])"},
      {"scripted 429", [](FakeBroker& b) { b.ws_authorize_status(429); }, TOKEN, R"(a[{"s":429,"i":3}])"},
      {"scripted 401 beats a good token", [](FakeBroker& b) { b.ws_authorize_status(401); }, TOKEN,
       R"(a[{"s":401,"i":4,"d":"Access is denied"}])"},
      {"ticket", [](FakeBroker& b) {
         b.ws_authorize_status(0);
         b.ws_authorize_ticket(30, true);
       }, TOKEN,
       R"(a[{"s":200,"i":5,"d":{"p-ticket":"tkt","p-time":30,"p-captcha":true}}])"},
      {"the ticket came once", {}, TOKEN, R"(a[{"s":200,"i":6}])"},
      {"every token refused", [](FakeBroker& b) { b.refuse_all_tokens(); }, TOKEN,
       R"(a[{"s":401,"i":7,"d":"Access is denied"}])"},
  };
  int id = 1;
  for (const auto& c : cases) {
    if (c.script) c.script(broker());
    EXPECT_EQ(client->ask("authorize", id++, c.token), c.want) << c.what;
  }
  // The last refusal took the socket's authorization back.
  EXPECT_EQ(client->ask("user/syncrequest", id, R"({"users":[77]})"),
            fmt::format(R"(a[{{"s":401,"i":{},"d":"Access is denied"}}])", id));
  EXPECT_EQ(broker().ws_count("authorize"), cases.size());
  EXPECT_EQ(broker().ws_count("user/syncrequest"), 2u);
  EXPECT_EQ(broker().ws_subscribed(), 0u);
}

TEST_F(FakeBrokerWsTest, SyncRequestAnswersTheDayAndPushesReachSubscribers) {
  const json fill = FakeBroker::fill(9001, 8001, "Buy", 2, 21500.25, "2026-12-15T14:30:00.000Z");
  broker().add_fill(fill);
  auto client = open();
  auto bystander = open();  // open, never subscribed

  // Heartbeats and unreadable frames get no answer: the next frame answers the request after them.
  client->send("[]");
  client->send("not a request");
  client->send("authorize\nseven\n\n" + TOKEN);
  EXPECT_EQ(client->ask("order/list", 9), R"(a[{"s":404,"i":9,"d":"not found"}])");
  EXPECT_EQ(client->ask("authorize", 10, TOKEN), R"(a[{"s":200,"i":10}])");
  EXPECT_EQ(broker().ws_subscribed(), 0u);

  const json answer = messages(client->ask("user/syncrequest", 11, R"({"users":[77],"splitResponses":true})"));
  ASSERT_TRUE(answer.is_array() && answer.size() == 1) << answer;
  EXPECT_EQ(answer[0]["s"], 200);
  EXPECT_EQ(answer[0]["i"], 11);
  const json& sync = answer[0]["d"];
  EXPECT_EQ(sync["fills"], json::array({fill}));
  EXPECT_EQ(sync["users"], json::parse(R"([{"id":77,"name":"trader"}])"));
  EXPECT_EQ(sync["accounts"][0]["name"], "APEX-50K-0001");
  EXPECT_EQ(sync["cashBalances"][0]["amount"], 50000.0);
  EXPECT_EQ(sync["contracts"], json::parse(R"([{"id":4012,"name":"MNQZ6","contractMaturityId":6727}])"));
  for (const char* key : {"positions", "orders", "accountRiskStatuses", "orderVersions", "fillPairs"}) {
    EXPECT_EQ(sync[key], json::array()) << key;
  }
  EXPECT_EQ(broker().ws_subscribed(), 1u);
  EXPECT_EQ(broker().ws_received().front(), "[]");
  EXPECT_EQ(broker().ws_received().at(1), "not a request");
  EXPECT_EQ(broker().ws_count("authorize"), 1u);  // the one with a bad id was unreadable

  const json second = FakeBroker::fill(9002, 8002, "Sell", 2, 21510.0, "2026-12-15T14:35:00.000Z");
  const auto before = Clock::now();
  const auto handed = broker().ws_push_entity("fill", second);
  EXPECT_LE(before, handed);
  EXPECT_LE(handed, Clock::now());
  EXPECT_EQ(client->read(), R"(a[{"e":"props","d":{"entityType":"fill","eventType":"Created","entity":)" +
                                second.dump() + "}}]");

  broker().ws_push_many(json::array({{{"e", "clock"}, {"d", "t1"}}, {{"e", "md"}, {"d", "q"}}}));
  EXPECT_EQ(messages(client->read()), json::parse(R"([{"e":"clock","d":"t1"},{"e":"md","d":"q"}])"));
  broker().ws_push({{"e", "props"}, {"d", {{"entityType", "order"}, {"eventType", "Deleted"}, {"entity", {{"id", 8002}}}}}});
  EXPECT_EQ(messages(client->read())[0]["d"]["eventType"], "Deleted");

  // A shutdown goes to every open socket, and leaves it open.
  broker().ws_shutdown("Maintenance");
  for (auto* c : {client.get(), bystander.get()}) {
    const json shutdown = messages(c->read());
    EXPECT_EQ(shutdown[0]["e"], "shutdown");
    EXPECT_EQ(shutdown[0]["d"]["reasonCode"], "Maintenance");
  }
  EXPECT_EQ(broker().ws_open(), 2u);
}

TEST_F(FakeBrokerWsTest, HeartbeatsComeEachIntervalUntilSwitchedOff) {
  broker().ws_heartbeat_interval(20ms);
  broker().ws_heartbeats(true);
  auto client = open();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client->read(), "h");

  broker().ws_heartbeats(false);
  // One may have been on its way already.
  for (int i = 0; i < 3 && client->next(100ms); ++i) {
  }
  EXPECT_FALSE(client->next(300ms)) << "a heartbeat after they were switched off";

  broker().ws_heartbeats(true);
  EXPECT_EQ(client->read(), "h");
}

TEST_F(FakeBrokerWsTest, EndingsReachTheClient) {
  struct Case {
    const char* what;
    std::function<void(FakeBroker&)> end;
    std::string frame_before;  // empty: none
    bool clean;                // a WebSocket close, not a cut connection
  };
  const std::vector<Case> cases = {
      {"close frame", [](FakeBroker& b) { b.ws_close_frame(3000, "Go away!"); }, R"(c[3000,"Go away!"])", true},
      {"drop", [](FakeBroker& b) { b.ws_drop(); }, "", false},
      {"reset", [](FakeBroker& b) { b.ws_reset(); }, "", false},
  };
  for (const auto& c : cases) {
    auto client = subscribed();
    c.end(broker());
    if (!c.frame_before.empty()) {
      EXPECT_EQ(client->read(), c.frame_before) << c.what;
    }
    const auto last = client->next();
    ASSERT_TRUE(last) << c.what;
    EXPECT_TRUE(last->error) << c.what;
    EXPECT_EQ(last->error == websocket::error::closed, c.clean) << c.what << ": " << last->error.message();
    EXPECT_TRUE(eventually([&] { return broker().ws_open() == 0; })) << c.what;
  }
  EXPECT_EQ(broker().ws_connections(), cases.size());

  // The server goes with a socket open.
  auto client = subscribed();
  broker_.reset();
  const auto last = client->next();
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->error);
}

TEST_F(FakeBrokerWsTest, RefusedUpgradesAnswerWithTheirStatus) {
  broker().ws_refuse_upgrade(503);
  WsClient refused(broker().port());
  EXPECT_EQ(refused.error(), websocket::error::upgrade_declined);
  EXPECT_EQ(refused.status(), 503);

  broker().ws_refuse_upgrade(0);
  WsClient elsewhere(broker().port(), "/v1/other");
  EXPECT_EQ(elsewhere.status(), 404);

  TestReply drop;
  drop.drop = true;
  broker().queue("/websocket", drop);
  WsClient dropped(broker().port());
  EXPECT_TRUE(dropped.error());

  auto accepted = open();
  EXPECT_EQ(broker().ws_connections(), 1u);
  EXPECT_EQ(broker().count("/websocket"), 3u);  // every upgrade request is on record
}

}  // namespace
}  // namespace halvora::testing
