// The HTTPS client against a real TLS server on 127.0.0.1 whose CA is made for the test and trusted
// through SSL_CERT_FILE.

#include "net/https.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/run_async.h"
#include "support/servers/test_ca.h"
#include "support/servers/tls_server.h"

namespace halvora::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::make_test_pki;
using testing::make_untrusted_pki;
using testing::run_to_end;
using testing::TestPki;
using testing::TestReply;
using testing::TestRequest;
using testing::TlsTestServer;

const std::string TOKEN = "tok-s3cret-42";

TestReply ok_reply(const TestRequest&) { return TestReply::json({{"ok", true}}); }

class HttpsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() / fmt::format("halvora-net-{}-{}", ::getpid(), counter++);
    pki_ = make_test_pki(dir_ / "trusted");
    trust(pki_);
  }
  void TearDown() override {
    server_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // OpenSSL reads the variable when a client loads its default paths, so set it before the client exists.
  static void trust(const TestPki& pki) { ::setenv("SSL_CERT_FILE", pki.ca_pem.c_str(), 1); }

  TlsTestServer& serve(testing::TestHandler handler, std::optional<TestPki> pki = std::nullopt) {
    server_ = std::make_unique<TlsTestServer>(pki ? *pki : pki_, std::move(handler));
    return *server_;
  }
  std::string url(const std::string& host, const std::string& target = "/") const {
    return fmt::format("https://{}:{}{}", host, server_->port(), target);
  }
  std::string authority(const std::string& host) const { return fmt::format("{}:{}", host, server_->port()); }

  Response fetch(HttpsClient& client, Request request) { return run_to_end(io_, client.send(std::move(request))); }

  // The NetError text of an exchange that must fail.
  std::string failure(HttpsClient& client, Request request) {
    try {
      fetch(client, std::move(request));
    } catch (const NetError& e) {
      return e.what();
    }
    ADD_FAILURE() << "the exchange did not fail with NetError";
    return {};
  }

  std::filesystem::path dir_;
  TestPki pki_;
  asio::io_context io_;
  std::unique_ptr<TlsTestServer> server_;
};

TEST_F(HttpsClientTest, GetAndPostJsonRoundTrip) {
  serve([](const TestRequest& req) {
    TestReply reply = TestReply::json({{"seen", req.method + " " + req.path()}}, req.method == "POST" ? 201 : 200);
    reply.headers = {{"Content-Type", "application/json"}, {"X-Request-Id", "r-7"}};
    return reply;
  });
  // A name is verified against the certificate's DNS name, a literal against its IP address.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    HttpsClient client(io_.get_executor());
    Response got = fetch(client, Request::get(url(host, "/v1/account/list?id=7&name=a%20b")).bearer(TOKEN));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(nlohmann::json::parse(got.body), (nlohmann::json{{"seen", "GET /v1/account/list"}}));
    EXPECT_EQ(got.header("x-request-id"), "r-7");
    EXPECT_EQ(got.header("CONTENT-TYPE"), "application/json");
    EXPECT_EQ(got.header("X-Missing"), std::nullopt);

    Response posted = fetch(client, Request::post_json(url(host, "/v1/order/place"), {{"qty", 2}, {"symbol", "MESZ6"}}));
    EXPECT_EQ(posted.status, 201);

    const auto seen = server_->requests();
    ASSERT_GE(seen.size(), 2u);
    const TestRequest& get = seen[seen.size() - 2];
    EXPECT_EQ(get.query("id"), "7");
    EXPECT_EQ(get.query("name"), "a b");
    EXPECT_EQ(get.header("authorization"), "Bearer " + TOKEN);
    EXPECT_EQ(get.header("Host"), authority(host));
    EXPECT_EQ(get.header("User-Agent"), "Halvora");
    const TestRequest& post = seen.back();
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(post.body), (nlohmann::json{{"qty", 2}, {"symbol", "MESZ6"}}));
  }
}

TEST_F(HttpsClientTest, AnyStatusIsAnAnswer) {
  for (const int status : {204, 302, 401, 404, 429, 500, 503}) {
    SCOPED_TRACE(status);
    serve([status](const TestRequest&) {
      TestReply reply;
      reply.status = status;
      if (status != 204) reply.body = "{\"error\":\"nope\"}";
      return reply;
    });
    HttpsClient client(io_.get_executor());
    Response got = fetch(client, Request::get(url("localhost")));
    EXPECT_EQ(got.status, status);
    EXPECT_EQ(got.body, status == 204 ? "" : "{\"error\":\"nope\"}");
  }
}

TEST_F(HttpsClientTest, KeptAliveConnectionIsReused) {
  serve(ok_reply);
  HttpsClient client(io_.get_executor());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch(client, Request::get(url("localhost"))).status, 200);
  EXPECT_EQ(server_->connections_accepted(), 1u);
  EXPECT_EQ(client.connections_opened(), 1u);

  // A server that ends the connection after its answer leaves nothing to reuse.
  server_->set_handler([](const TestRequest&) {
    TestReply reply = TestReply::json({{"ok", true}});
    reply.headers = {{"Connection", "close"}};
    return reply;
  });
  EXPECT_EQ(fetch(client, Request::get(url("localhost"))).status, 200);
  EXPECT_EQ(fetch(client, Request::get(url("localhost"))).status, 200);
  EXPECT_EQ(client.connections_opened(), 2u);

  // close() lets the idle connections go.
  server_->set_handler(ok_reply);
  EXPECT_EQ(fetch(client, Request::get(url("localhost"))).status, 200);
  client.close();
  EXPECT_EQ(fetch(client, Request::get(url("localhost"))).status, 200);
  EXPECT_EQ(client.connections_opened(), 4u);
}

TEST_F(HttpsClientTest, ConcurrentSendsUseTheirOwnConnections) {
  serve(ok_reply);
  HttpsClient client(io_.get_executor());
  int answered = 0;
  auto one = [&]() -> asio::awaitable<void> {
    Response got = co_await client.send(Request::get(url("localhost")));
    if (got.status == 200) ++answered;
  };
  auto both = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    co_await (one() && one());
  };
  run_to_end(io_, both());
  EXPECT_EQ(answered, 2);
  EXPECT_EQ(server_->connections_accepted(), 2u);

  // Both went back to the pool: two more sequential requests open nothing new.
  fetch(client, Request::get(url("localhost")));
  fetch(client, Request::get(url("localhost")));
  EXPECT_EQ(client.connections_opened(), 2u);
}

TEST_F(HttpsClientTest, KeptAliveConnectionDroppedBeforeAnAnswerIsRetriedOnce) {
  // Answers, then drops the next request (as a server timing out an idle connection would), then answers.
  std::atomic<int> calls{0};
  serve([&calls](const TestRequest&) {
    TestReply reply = TestReply::json({{"n", calls.load()}});
    reply.drop = calls++ == 1;
    return reply;
  });
  HttpsClient client(io_.get_executor());
  fetch(client, Request::get(url("localhost")));
  EXPECT_EQ(fetch(client, Request::get(url("localhost"))).body, "{\"n\":2}");
  EXPECT_EQ(server_->requests().size(), 3u);
  EXPECT_EQ(server_->connections_accepted(), 2u);

  // Once only: a retry that is dropped as well fails.
  server_->set_handler([](const TestRequest&) {
    TestReply reply;
    reply.drop = true;
    return reply;
  });
  EXPECT_EQ(failure(client, Request::get(url("localhost"))), authority("localhost") + " closed the connection");
  EXPECT_EQ(server_->requests().size(), 5u);
}

TEST_F(HttpsClientTest, PostOnAKeptAliveConnectionThatIsDroppedIsNeverSentTwice) {
  // The server reads the POST and then drops the connection: it may well have acted on it.
  std::atomic<int> calls{0};
  serve([&calls](const TestRequest&) {
    TestReply reply = TestReply::json({{"n", calls.load()}});
    reply.drop = calls++ == 1;
    return reply;
  });
  HttpsClient client(io_.get_executor());
  fetch(client, Request::get(url("localhost")));
  EXPECT_EQ(failure(client, Request::post_json(url("localhost", "/topic"), {{"m", "once"}})),
            authority("localhost") + " closed the connection");
  const auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen.back().method, "POST");
  EXPECT_EQ(server_->connections_accepted(), 1u);
}

TEST_F(HttpsClientTest, FailuresAreWordedForAPerson) {
  struct Case {
    std::string name;
    TestReply reply;
    ClientOptions options;
    std::string expected;  // "{host}" is the host:port of the URL
  };
  auto reply_with = [](auto&& change) {
    TestReply reply = TestReply::json({{"ok", true}});
    change(reply);
    return reply;
  };
  ClientOptions small_body;
  small_body.max_body = 1024;
  ClientOptions short_deadline;
  short_deadline.deadline = 300ms;
  const std::vector<Case> cases = {
      {"dropped without an answer", reply_with([](TestReply& r) { r.drop = true; }), {},
       "{host} closed the connection"},
      {"cut short", reply_with([](TestReply& r) { r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"; }),
       {}, "{host} closed the connection"},
      {"not HTTP", reply_with([](TestReply& r) { r.raw = "SSH-2.0-OpenSSH_9.2\r\n\r\n"; }), {},
       "{host} sent a malformed answer"},
      {"body over the limit", reply_with([](TestReply& r) { r.body = std::string(4096, 'x'); }), small_body,
       "answer from {host} is too large"},
      {"slow answer", reply_with([](TestReply& r) { r.delay = 5s; }), short_deadline,
       "{host} did not answer within 0.3s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve([reply = c.reply](const TestRequest&) { return reply; });
    HttpsClient client(io_.get_executor(), c.options);
    const std::string text = failure(client, Request::post_json(url("localhost"), {{"a", 1}}).bearer(TOKEN));
    EXPECT_EQ(text, fmt::format(fmt::runtime(c.expected), fmt::arg("host", authority("localhost"))));
    EXPECT_EQ(text.find(TOKEN), std::string::npos);
  }
}

TEST_F(HttpsClientTest, UnverifiableServersAreRefused) {
  struct Case {
    std::string name;
    TestPki server_pki;
    bool trust_its_ca;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"self-signed, from no trusted CA", make_untrusted_pki(dir_ / "untrusted"), false, "localhost"},
      {"trusted CA, other host name", make_test_pki(dir_ / "other-name", {"broker.example"}, {}), true, "localhost"},
      {"trusted CA, address not in the certificate", make_test_pki(dir_ / "name-only", {"localhost"}, {}), true,
       "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.trust_its_ca) trust(c.server_pki);
    serve(ok_reply, c.server_pki);
    HttpsClient client(io_.get_executor());
    const std::string text = failure(client, Request::get(url(c.host)).bearer(TOKEN));
    EXPECT_EQ(text, "secure connection to " + authority(c.host) + " failed: certificate verify failed");
    EXPECT_TRUE(server_->requests().empty());
    trust(pki_);
  }
}

TEST_F(HttpsClientTest, UnreachableOrInvalidAddresses) {
  int closed_port = 0;
  {
    asio::ip::tcp::acceptor probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  const std::string closed = fmt::format("127.0.0.1:{}", closed_port);
  struct Case {
    std::string url;
    std::string expected_start;
  };
  const std::vector<Case> cases = {
      {"https://" + closed + "/v1", "could not reach " + closed + ": Connection refused"},
      {fmt::format("https://[::1]:{}/", closed_port), fmt::format("could not reach [::1]:{}: ", closed_port)},
      {"http://localhost/v1", "cannot send to localhost: only https addresses are supported"},
      {"https://localhost:0/", "invalid port"},
      {"https://localhost:99999/", "invalid port"},
      {"https://me:pa55word@localhost/", "an https address must not carry credentials"},
      {"localhost/v1", "not an https address"},
  };
  HttpsClient client(io_.get_executor());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string text = failure(client, Request::get(c.url));
    EXPECT_EQ(text.substr(0, c.expected_start.size()), c.expected_start) << text;
    EXPECT_EQ(text.find("pa55word"), std::string::npos);
  }
}

TEST_F(HttpsClientTest, CancellingTheCallerEndsTheExchange) {
  struct Case {
    std::string name;
    bool while_answer_awaited;  // else at once, before the connection is made
  };
  const std::vector<Case> cases = {{"at once", false}, {"while the answer is awaited", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::cancellation_signal cancel;
    auto cancel_on_loop = [&] { asio::post(io_, [&] { cancel.emit(asio::cancellation_type::terminal); }); };
    serve([&](const TestRequest&) {
      if (c.while_answer_awaited) cancel_on_loop();
      TestReply reply = TestReply::json({{"late", true}});
      reply.delay = 30s;
      return reply;
    });
    ClientOptions options;
    options.deadline = 20s;  // far beyond the cancellation; it only bounds a broken test
    HttpsClient client(io_.get_executor(), options);

    std::exception_ptr ended;
    bool done = false;
    asio::co_spawn(io_, client.send(Request::get(url("localhost"))),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Response) {
                     done = true;
                     ended = e;
                   }));
    if (!c.while_answer_awaited) cancel_on_loop();
    io_.restart();
    io_.run();

    ASSERT_TRUE(done);
    try {
      std::rethrow_exception(ended);
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    } catch (...) {
      ADD_FAILURE() << "ended with something other than operation_aborted";
    }

    // The cancelled connection was closed, not kept: the next request opens a new one.
    server_->set_handler(ok_reply);
    const std::size_t opened = client.connections_opened();
    EXPECT_EQ(fetch(client, Request::get(url("localhost"))).status, 200);
    EXPECT_EQ(client.connections_opened(), opened + 1);
  }
}

TEST_F(HttpsClientTest, DestroyingTheClientMidExchangeIsSafe) {
  auto client = std::make_unique<HttpsClient>(io_.get_executor());
  serve([&](const TestRequest&) {
    asio::post(io_, [&] { client.reset(); });
    TestReply reply = TestReply::json({{"ok", true}});
    reply.delay = 100ms;
    return reply;
  });
  Response got = run_to_end(io_, client->send(Request::get(url("localhost"))));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(client, nullptr);
}

}  // namespace
}  // namespace halvora::net

namespace halvora::net {
namespace {

// Whether each thread of this process blocks SIGINT, by thread id.
std::map<std::string, bool> sigint_blocked_by_thread() {
  std::map<std::string, bool> threads;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("SigBlk:")) continue;
      const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
      threads[task.path().filename().string()] = (blocked & (1ull << (SIGINT - 1))) != 0;
    }
  }
  return threads;
}

TEST_F(HttpsClientTest, TheLookupThreadNeverTakesAnInterrupt) {
  serve(ok_reply);
  // A fresh loop: its resolver thread starts with the first lookup of a name and lives as long as it.
  asio::io_context io;
  const auto before = sigint_blocked_by_thread();
  HttpsClient client(io.get_executor());
  EXPECT_EQ(run_to_end(io, client.send(Request::get(url("localhost")))).status, 200);
  int started = 0;
  for (const auto& [thread, blocked] : sigint_blocked_by_thread()) {
    if (before.contains(thread)) continue;
    ++started;
    EXPECT_TRUE(blocked) << "thread " << thread;
  }
  EXPECT_EQ(started, 1);
}

}  // namespace
}  // namespace halvora::net
