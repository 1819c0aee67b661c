// The login window's hand-off: what is posted to the token endpoint, how failures and repeats answer.

#include "shell/login_logic.h"

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace halvora::shell {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Starts with eyJ like the other tokens below, so one search for that prefix finds any of them in
// the log.
const std::string TOKEN = "eyJhbGciOiJIUzI1NiJ9.payload.sig";

// Answers one request on 127.0.0.1 with `response` and keeps what it read.
struct OneShotServer {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor already listens when its constructor
  // returns, so a client may connect before the thread reaches accept. It is declared after io
  // because it is built from it.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string request;
  std::thread thread;

  explicit OneShotServer(std::string response) {
    // The response is captured by copy because the parameter is gone once the constructor returns,
    // while the thread may still need it.
    thread = std::thread([this, response] {
      tcp::socket socket(io);
      acceptor.accept(socket);
      asio::streambuf buf;
      // read_until may take in bytes beyond the blank line, so the buffer can already hold part of
      // the body. That is why everything is copied and the loop below counts the total size.
      asio::read_until(socket, buf, "\r\n\r\n");
      request.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      const auto header_end = request.find("\r\n\r\n") + 4;
      const auto length_at = request.find("Content-Length: ");
      // 16 is the length of "Content-Length: ", and stoul stops at the carriage return after the
      // digits.
      const std::size_t length = std::stoul(request.substr(length_at + 16));
      boost::system::error_code ec;
      // The body may arrive in several pieces, so reading goes on until headers and body are
      // complete or the connection ends.
      while (request.size() < header_end + length && !ec) {
        char chunk[512];
        const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
        request.append(chunk, n);
      }
      asio::write(socket, asio::buffer(response));
    });
  }
  int port() const { return acceptor.local_endpoint().port(); }
  /// The request as read, once the answer has gone out.
  const std::string& finish() {
    // The join makes the request readable without a lock, since the thread has finished writing
    // it. The check allows a second call, which the destructor makes after a test has called
    // finish itself.
    if (thread.joinable()) thread.join();
    return request;
  }
  // Destroying a std::thread that is still joinable would end the whole program.
  ~OneShotServer() { finish(); }
};

TEST(TokenPostTest, PostsTheTokenToTheLoopbackEndpoint) {
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}");
  const auto answer = post_token(server.port(), TOKEN);
  const std::string& request = server.finish();
  EXPECT_EQ(answer, (nlohmann::json{{"ok", true}}));
  EXPECT_TRUE(request.starts_with("POST /api/token HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos);
  EXPECT_NE(request.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(request.find("Origin:"), std::string::npos);
  // The body is compared as exact text, so the order of the two keys matters as well.
  EXPECT_TRUE(request.ends_with(R"({"token":")" + TOKEN + R"(","source":"embedded-login"})"));
}

TEST(TokenPostTest, FailuresSayWhetherTheDashboardAnswered) {
  {
    OneShotServer server("HTTP/1.1 400 Bad Request\r\nContent-Length: 26\r\n\r\n{\"error\":\"token rejected\"}");
    try {
      post_token(server.port(), TOKEN);
      ADD_FAILURE() << "an error status must fail";
    } catch (const TokenPostError& e) {
      // Any HTTP status means that the dashboard answered, even one that reports an error.
      EXPECT_TRUE(e.answered);
      EXPECT_EQ(std::string(e.what()).find(TOKEN), std::string::npos);
    }
  }
  int closed_port;
  {
    asio::io_context io;
    // Binds a free port to learn its number. The inner scope then closes the acceptor, so a
    // connection to that port is refused.
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = probe.local_endpoint().port();
  }
  try {
    post_token(closed_port, TOKEN);
    ADD_FAILURE() << "nothing listens";
  } catch (const TokenPostError& e) {
    EXPECT_FALSE(e.answered);
    EXPECT_NE(std::string(e.what()), "");
  }
}

TEST(LoginSubmitterTest, PostsOnceAcceptsOnceAndNeverRepostsARefusedToken) {
  // Shared by the three submitters below, so a token posted by one window is known to the next.
  PostedTokens posted;
  std::vector<std::string> sent;
  nlohmann::json next_answer = {{"ok", true}};
  bool fail_answered = false;
  // The lambda captures by reference, so setting fail_answered later changes the answer for
  // submitters created afterwards too.
  auto poster = [&](int port, const std::string& token) -> nlohmann::json {
    EXPECT_EQ(port, 4741);
    sent.push_back(token);
    if (fail_answered) throw TokenPostError("HTTP Error 400: Bad Request", true);
    return next_answer;
  };
  int closed = 0;
  testing::LogCapture log("kestrin.connect");

  LoginSubmitter first(4741, posted, poster, [&] { ++closed; });
  // Rejected before the poster is called: sent holds only TOKEN further down.
  EXPECT_EQ(first.submit("  not-a-token "), (nlohmann::json{{"ok", false}, {"error", "not a token"}}));
  EXPECT_EQ(first.submit(" " + TOKEN + "\n"), (nlohmann::json{{"ok", true}}));
  EXPECT_TRUE(first.done());
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(first.submit("eyJanother"), (nlohmann::json{{"ok", true}})) << "done: nothing more is posted";
  EXPECT_EQ(sent, std::vector<std::string>{TOKEN});
  EXPECT_TRUE(log.contains("embedded login captured a token — going live, closing window"));

  // The broker later refuses that token; the silent re-capture finds the same one in the page again.
  LoginSubmitter silent(4741, posted, poster, [&] { ++closed; });
  const auto repeat = silent.submit(TOKEN);
  // The default is true, so an answer without an "ok" field would fail here as well.
  EXPECT_EQ(repeat.value("ok", true), false);
  EXPECT_FALSE(silent.done()) << "a repeat counts as not done, so the visible login opens";
  EXPECT_EQ(sent.size(), 1u);

  // A refused fresh token is remembered too; a failure is a warning without the token in it.
  fail_answered = true;
  LoginSubmitter third(4741, posted, poster, [&] { ++closed; });
  const auto refused = third.submit("eyJfresh");
  EXPECT_EQ(refused, (nlohmann::json{{"ok", false}, {"error", "HTTP Error 400: Bad Request"}}));
  // An answered failure marks the token as posted, so it is not sent a second time.
  EXPECT_TRUE(posted.contains("eyJfresh"));
  EXPECT_TRUE(log.contains("token submit failed: HTTP Error 400: Bad Request"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.text.find("eyJ"), std::string::npos) << line.text;
  // Only the accepted token closed a window; the repeat and the refusal left theirs open.
  EXPECT_EQ(closed, 1);
}

TEST(LoginSubmitterTest, AnUnreachableDashboardIsTriedAgain) {
  PostedTokens posted;
  int calls = 0;
  // The close callback may be null: the second submit succeeds without one.
  LoginSubmitter submitter(4741, posted, [&](int, const std::string&) -> nlohmann::json {
    if (++calls == 1) throw TokenPostError("Connection refused", false);
    return {{"ok", true}};
  }, nullptr);
  EXPECT_EQ(submitter.submit(TOKEN), (nlohmann::json{{"ok", false}, {"error", "Connection refused"}}));
  // With answered set to false the token is not remembered, so the same submitter may post it
  // again.
  EXPECT_FALSE(posted.contains(TOKEN));
  EXPECT_EQ(submitter.submit(TOKEN), (nlohmann::json{{"ok", true}}));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace halvora::shell
