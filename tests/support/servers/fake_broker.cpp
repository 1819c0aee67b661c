#include "support/servers/fake_broker.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace halvora::testing {

using json = nlohmann::json;

namespace {
// Scripts and counts name the API path without the "/v1" base.
std::string api_path(const TestRequest& request) {
  std::string path = request.path();
  if (path.starts_with("/v1")) path.erase(0, 3);
  return path;
}

TestReply status_only(int status) {
  TestReply r;
  r.status = status;
  return r;
}
}  // namespace

FakeBroker::FakeBroker(const TestPki& pki)
    : server_(pki, [this](const TestRequest& request) { return handle(request); }) {}

std::string FakeBroker::host() const { return fmt::format("127.0.0.1:{}", port()); }

void FakeBroker::set_accounts(json list) {
  std::lock_guard lock(mu_);
  accounts_ = std::move(list);
}
void FakeBroker::set_positions(json list) {
  std::lock_guard lock(mu_);
  positions_ = std::move(list);
}
void FakeBroker::set_cash_balances(json list) {
  std::lock_guard lock(mu_);
  cash_ = std::move(list);
}
void FakeBroker::set_fills(json list) {
  std::lock_guard lock(mu_);
  fills_ = std::move(list);
}
void FakeBroker::add_fill(json fill) {
  std::lock_guard lock(mu_);
  fills_.push_back(std::move(fill));
}
void FakeBroker::set_orders(json list) {
  std::lock_guard lock(mu_);
  orders_ = std::move(list);
}
void FakeBroker::add_order(json order) {
  std::lock_guard lock(mu_);
  orders_.push_back(std::move(order));
}
void FakeBroker::set_contract(long long id, std::string name) {
  std::lock_guard lock(mu_);
  contracts_[id] = std::move(name);
}

json FakeBroker::trade_date(int year, int month, int day) { return {{"year", year}, {"month", month}, {"day", day}}; }

void FakeBroker::standard_day(int year, int month, int day, long long account_id, std::string account_name) {
  set_accounts(json::array({{{"id", account_id}, {"name", account_name}, {"userId", 77}, {"active", true}}}));
  set_cash_balances(json::array({{{"id", 500 + account_id},
                                  {"accountId", account_id},
                                  {"tradeDate", trade_date(year, month, day)},
                                  {"currencyId", 1},
                                  {"amount", 50000.0},
                                  {"realizedPnL", 0.0}}}));
  set_positions(json::array());
  set_fills(json::array());
  set_orders(json::array());
  set_contract(4012, "MNQZ6");
}

json FakeBroker::fill(long long id, long long order_id, const std::string& action, int qty, double price,
                      const std::string& timestamp, long long contract_id, int year, int month, int day) {
  return {{"id", id},
          {"orderId", order_id},
          {"contractId", contract_id},
          {"timestamp", timestamp},
          {"tradeDate", trade_date(year, month, day)},
          {"action", action},
          {"qty", qty},
          {"price", price},
          {"active", true}};
}

void FakeBroker::accept_token(const std::string& token, long long user_id, bool user_id_in_answer) {
  std::lock_guard lock(mu_);
  tokens_[token] = user_id;
  if (!user_id_in_answer) silent_user_.insert(token);
}

void FakeBroker::refuse_all_tokens() {
  std::lock_guard lock(mu_);
  refuse_all_ = true;
  tokens_.clear();
}

void FakeBroker::accept_login(const std::string& name, const std::string& password, long long user_id) {
  std::lock_guard lock(mu_);
  logins_[name] = {password, user_id};
}

void FakeBroker::set_token_lifetime(int seconds) {
  std::lock_guard lock(mu_);
  token_lifetime_s_ = seconds;
}

void FakeBroker::queue(const std::string& path, TestReply reply) {
  std::lock_guard lock(mu_);
  queued_[path].push_back(std::move(reply));
}

void FakeBroker::always(const std::string& path, TestReply reply) {
  std::lock_guard lock(mu_);
  always_[path] = std::move(reply);
}

void FakeBroker::clear_scripts() {
  std::lock_guard lock(mu_);
  queued_.clear();
  always_.clear();
}

void FakeBroker::slow_down(const std::string& path, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delays_[path] = delay;
}

std::size_t FakeBroker::count(const std::string& path) const {
  std::size_t n = 0;
  for (const auto& r : server_.requests()) n += api_path(r) == path;
  return n;
}

std::optional<std::string> FakeBroker::bearer(const TestRequest& request) const {
  auto value = request.header("Authorization");
  if (!value || !value->starts_with("Bearer ")) return std::nullopt;
  return value->substr(7);
}

// Called with mu_ held.
json FakeBroker::issue_token(long long user_id, bool user_id_in_answer) {
  const std::string token = fmt::format("eyJissued.{}.{}", user_id, ++issued_);
  tokens_[token] = user_id;
  const auto expires = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()) +
                       std::chrono::seconds(token_lifetime_s_);
  json answer = {{"accessToken", token}, {"expirationTime", fmt::format("{:%FT%T}Z", expires)}};
  if (user_id_in_answer) answer["userId"] = user_id;
  return answer;
}

TestReply FakeBroker::handle(const TestRequest& request) {
  TestReply reply = scripted_or_day(request);
  std::lock_guard lock(mu_);
  if (auto d = delays_.find(api_path(request)); d != delays_.end()) reply.delay = std::max(reply.delay, d->second);
  return reply;
}

TestReply FakeBroker::scripted_or_day(const TestRequest& request) {
  {
    std::lock_guard lock(mu_);
    const std::string path = api_path(request);
    if (auto q = queued_.find(path); q != queued_.end() && !q->second.empty()) {
      TestReply reply = std::move(q->second.front());
      q->second.pop_front();
      return reply;
    }
    if (auto a = always_.find(path); a != always_.end()) return a->second;
  }
  return day_answer(request);
}

TestReply FakeBroker::day_answer(const TestRequest& request) {
  std::lock_guard lock(mu_);
  const std::string path = request.path();
  constexpr const char* base = "/v1";
  if (!path.starts_with(base)) return TestReply::json({{"error", "not found"}}, 404);
  const std::string p = path.substr(3);

  if (p == "/auth/accesstokenrequest") {
    json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) return TestReply::json({{"errorText", "bad request"}});
    auto it = logins_.find(body.value("name", ""));
    if (it == logins_.end() || it->second.first != body.value("password", "")) {
      return TestReply::json(
          {{"errorText", "Incorrect username or password. Please try again, noting that passwords are case-sensitive."}});
    }
    return TestReply::json(issue_token(it->second.second));
  }

  const auto token = bearer(request);
  const bool known = token && tokens_.contains(*token) && !refuse_all_;

  if (p == "/auth/renewaccesstoken") {
    // The broker answers a dead session with an empty body.
    if (!known) return status_only(200);
    return TestReply::json(issue_token(tokens_.at(*token), !silent_user_.contains(*token)));
  }
  if (!known) return status_only(401);

  if (p == "/user/list") return TestReply::json(json::array({{{"id", tokens_.at(*token)}, {"name", "trader"}}}));
  if (p == "/account/list") return TestReply::json(accounts_);
  if (p == "/position/list") return TestReply::json(positions_);
  if (p == "/cashBalance/list") return TestReply::json(cash_);
  if (p == "/fill/list") return TestReply::json(fills_);
  if (p == "/order/list") return TestReply::json(orders_);
  if (p == "/contract/item") {
    const auto id = request.query("id");
    if (!id) return TestReply::json({{"errorText", "id required"}}, 400);
    auto it = contracts_.find(std::stoll(*id));
    if (it == contracts_.end()) return TestReply::json(nullptr);
    return TestReply::json({{"id", it->first}, {"name", it->second}, {"contractMaturityId", 6727}});
  }
  return TestReply::json({{"error", "not found"}}, 404);
}

}  // namespace halvora::testing
