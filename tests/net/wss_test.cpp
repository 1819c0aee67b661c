// The secure WebSocket client against a real TLS server on 127.0.0.1 with a CA made for the test: text
// both ways, and the servers it must refuse before a single frame is sent.

#include "net/wss.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "net/https.h"
#include "support/run_async.h"
#include "support/servers/test_ca.h"
#include "support/servers/tls_server.h"

namespace halvora::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::TestPki;
using testing::TestReply;
using testing::TlsTestServer;

// Each test gets its own folder, CA and event loop. The client learns which CA to trust through
// the process-wide SSL_CERT_FILE, the variable OpenSSL's default lookup reads, so it must be set
// before a connection is opened.
class WssTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test runs going on at once, and the counter separates tests inside
    // one process.
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() / fmt::format("halvora-wss-{}-{}", ::getpid(), counter++);
    pki_ = testing::make_test_pki(dir_ / "trusted");
    ::setenv("SSL_CERT_FILE", pki_.ca_pem.c_str(), 1);
  }
  void TearDown() override {
    // The server goes first, while its certificate folder still exists.
    server_.reset();
    std::error_code ignored;
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::filesystem::remove_all(dir_, ignored);
  }

  // Echoes every text frame back, upper-cased, once the upgrade is accepted (nothing refuses it).
  TlsTestServer& serve(const TestPki& pki, std::optional<TestReply> refusal = std::nullopt) {
    // The new server is built before the assignment destroys the old one, so a port read before
    // this call is stale afterwards.
    server_ = std::make_unique<TlsTestServer>(pki, [](const testing::TestRequest&) { return TestReply::json({}); });
    testing::TestWsHandler handler;
    // Captured by value, because the handler outlives this call. An empty optional lets the
    // upgrade through; a reply is sent in its place.
    handler.accept = [refusal](const testing::TestRequest&) { return refusal; };
    handler.on_text = [](const std::shared_ptr<testing::TestWsPeer>& peer, const std::string& text) {
      std::string loud = text;
      // toupper is undefined for negative values, which a plain char can hold for bytes above 127.
      for (char& c : loud) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      peer->send(loud);
    };
    server_->set_websocket_handler(std::move(handler));
    return *server_;
  }
  // Needs serve() to have run, since the port comes from the running server.
  std::string url(const std::string& host) const { return fmt::format("wss://{}:{}/v1/websocket", host, server_->port()); }

  std::filesystem::path dir_;
  TestPki pki_;
  asio::io_context io_;
  std::unique_ptr<TlsTestServer> server_;
};

TEST_F(WssTest, TextGoesBothWaysInOrder) {
  serve(pki_);
  // The coroutine refers to the temporary lambda it came from. That lambda lives until the end of
  // this full expression, so the coroutine must be run to its end here and not stored for later.
  const auto replies = testing::run_to_end(io_, [&]() -> asio::awaitable<std::vector<std::string>> {
    auto conn = co_await WssConnection::open(io_.get_executor(), url("127.0.0.1"), 5s);
    co_await conn->write("authorize\n0\n\neyJ");
    co_await conn->write("[]");
    std::vector<std::string> got;
    for (int i = 0; i < 2; ++i) {
      const std::optional<std::string> text = co_await conn->read();
      // An early close becomes a visible "(closed)" in the comparison below instead of an
      // exception.
      got.push_back(text.value_or("(closed)"));
    }
    co_return got;
  }());
  EXPECT_EQ(replies, (std::vector<std::string>{"AUTHORIZE\n0\n\nEYJ", "[]"}));
}

// What opening came to: "ok", "NetError: <text>" or "UpgradeRefused <status>: <text>".
asio::awaitable<std::string> opening(asio::any_io_executor ex, std::string url) {
  try {
    // The connection is dropped at once; only how opening ended matters here.
    co_await WssConnection::open(ex, url, 5s);
  } catch (const UpgradeRefused& e) {
    co_return fmt::format("UpgradeRefused {}: {}", e.status, e.what());
  } catch (const NetError& e) {
    co_return std::string("NetError: ") + e.what();
  }
  co_return "ok";
}

TEST_F(WssTest, ServersThatCannotBeVerifiedOrRefuseTheUpgradeAreNotStreamedFrom) {
  struct Case {
    const char* name;
    std::optional<TestPki> server_pki;  // the trusted one when absent
    // May be true only in a row with its own server_pki, which the loop then dereferences.
    bool trust_its_ca;
    std::optional<TestReply> refusal;
    std::string host;
    std::string scheme;
    std::string expected;  // {} stands for host:port
  };
  TestReply busy;
  busy.status = 503;
  // The first row trusts the server's CA, so only the host name can fail it; the second leaves the
  // CA untrusted.
  const std::vector<Case> cases = {
      {"trusted CA, other host name", testing::make_test_pki(dir_ / "other-name", {"broker.example"}, {}), true, {},
       "localhost", "wss", "NetError: secure connection to {} failed: certificate verify failed"},
      {"self-signed, from no trusted CA", testing::make_untrusted_pki(dir_ / "untrusted"), false, {}, "localhost", "wss",
       "NetError: secure connection to {} failed: certificate verify failed"},
      {"upgrade refused", std::nullopt, false, busy, "127.0.0.1", "wss",
       "UpgradeRefused 503: {} refused the stream (HTTP 503)"},
      {"not a wss address", std::nullopt, false, {}, "127.0.0.1", "https",
       "NetError: cannot send to {}: only wss addresses are supported, not https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.trust_its_ca) ::setenv("SSL_CERT_FILE", c.server_pki->ca_pem.c_str(), 1);
    serve(c.server_pki.value_or(pki_), c.refusal);
    const std::string where = fmt::format("{}:{}", c.host, server_->port());
    const std::string address = fmt::format("{}://{}/v1/websocket", c.scheme, where);
    const std::string got = testing::run_to_end(io_, opening(io_.get_executor(), address));
    std::string expected = c.expected;
    // The port is known only once the server runs, so "{}" becomes, say, "localhost:40123" here. A
    // row without the placeholder would make replace() throw.
    expected.replace(expected.find("{}"), 2, where);
    EXPECT_EQ(got, expected);
    if (c.server_pki) {
      // The upgrade is itself an HTTP request, so an empty list shows that the client stopped at
      // the TLS handshake.
      EXPECT_TRUE(server_->requests().empty()) << "nothing is sent to a server that is not verified";
    }
    ::setenv("SSL_CERT_FILE", pki_.ca_pem.c_str(), 1);
  }
}

}  // namespace
}  // namespace halvora::net
