#pragma once
// What the live-link tests share: the fake broker with its test CA, a clock on which minutes pass in
// milliseconds, and helpers to run a coroutine and see how it ended.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <date/tz.h>

#include "app/child_process.h"
#include "live/tradovate.h"
#include "support/servers/fake_broker.h"

namespace halvora::testing {

/// Waits are scaled down (by 1000 unless told): the code under test asks for 8 s, the test waits 8 ms,
/// and both monotonic time and UTC time run that much faster. Every requested wait is recorded.
class ScaledClock final : public LiveClock {
 public:
  explicit ScaledClock(double scale = 0.001)
      : scale_(scale), start_(std::chrono::steady_clock::now()),
        start_utc_(std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now())) {}

  double monotonic() const override { return 1000.0 + elapsed() / scale_; }
  Instant utc_now() const override {
    return start_utc_ + std::chrono::microseconds(static_cast<long long>(elapsed() / scale_ * 1e6));
  }
  boost::asio::awaitable<void> sleep(double seconds) override {
    sleeps.push_back(seconds);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(0.0, seconds) * scale_)));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }

  std::vector<double> sleeps;

 private:
  double elapsed() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }
  double scale_;
  std::chrono::steady_clock::time_point start_;
  Instant start_utc_;
};

/// A fake broker with a fresh CA that this process trusts, and the broker host pointed at it.
class BrokerEnv {
 public:
  BrokerEnv() : pki_(make_test_pki(dir_.path() / "pki")) {
    ::setenv("SSL_CERT_FILE", pki_.ca_pem.c_str(), 1);
    broker_ = std::make_unique<FakeBroker>(pki_);
    ::setenv("HALVORA_BROKER_HOST", broker_->host().c_str(), 1);
    // A daemon started live checks for updates at once: keep that on this machine. A name, not an
    // address, so the lookup thread is part of every such run, as it is for the trader.
    ::setenv("HALVORA_UPDATE_URL", "https://localhost:9/version.json", 1);
  }
  ~BrokerEnv() {
    ::unsetenv("HALVORA_UPDATE_URL");
    ::unsetenv("HALVORA_BROKER_HOST");
    ::unsetenv("SSL_CERT_FILE");
  }
  FakeBroker& broker() { return *broker_; }
  const test_support::TempDir& dir() const { return dir_; }
  const TestPki& pki() const { return pki_; }

 private:
  test_support::TempDir dir_;
  TestPki pki_;
  std::unique_ptr<FakeBroker> broker_;
};

/// A loopback port free a moment ago, for a dashboard the test starts.
inline int free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

/// Today as the New York desk counts it, so the fake day is today wherever the test runs.
inline date::year_month_day desk_today() {
  const auto local = date::make_zoned("America/New_York", std::chrono::system_clock::now()).get_local_time();
  return date::year_month_day{date::floor<date::days>(local)};
}

/// A scripted answer: status, body, headers, and how long the broker takes over it.
inline TestReply answer(int status, std::string body = {}, Headers headers = {},
                        std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  TestReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.delay = delay;
  return r;
}

/// The connection closes without an answer.
inline TestReply dropped() {
  TestReply r;
  r.drop = true;
  return r;
}

/// How an awaited operation ended: "ok", "AuthError: <text>", "RateLimited: <seconds>" or "error: <text>".
template <class T>
boost::asio::awaitable<std::string> outcome(boost::asio::awaitable<T> op) {
  std::string result = "ok";
  try {
    co_await std::move(op);
  } catch (const AuthError& e) {
    result = std::string("AuthError: ") + e.what();
  } catch (const RateLimited& e) {
    result = "RateLimited: " + std::to_string(e.retry_after);
  } catch (const std::exception& e) {
    result = std::string("error: ") + e.what();
  }
  co_return result;
}

}  // namespace halvora::testing
