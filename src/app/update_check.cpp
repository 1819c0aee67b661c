#include "app/update_check.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "alerts/dispatcher.h"
#include "config/config.h"
#include "net/https.h"
#include "platform/log.h"
#include "platform/version.h"

namespace halvora {
namespace {

namespace asio = boost::asio;
using std::chrono::system_clock;

std::string_view strip(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

bool starts_with_https(std::string_view text) {
  constexpr std::string_view SCHEME = "https://";
  if (text.size() <= SCHEME.size()) return false;
  for (std::size_t i = 0; i < SCHEME.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != SCHEME[i]) return false;
  }
  return true;
}

// The document's "version" as text: a number is taken as it is written.
std::string latest_of(const nlohmann::json& document) {
  const auto it = document.find("version");
  if (it == document.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

bool is_aborted(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

}  // namespace

std::vector<std::uint64_t> _tuple(std::string_view text) {
  text = strip(text);
  std::vector<std::uint64_t> numbers;
  while (true) {
    const auto dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    std::uint64_t number = 0;
    const char* end = piece.data() + piece.size();
    const auto [stop, error] = std::from_chars(piece.data(), end, number);
    // Digits only: no sign, no blank, nothing after them, and no overflow.
    if (piece.empty() || piece.front() < '0' || piece.front() > '9' || error != std::errc() || stop != end) {
      return {0};
    }
    numbers.push_back(number);
    if (dot == std::string_view::npos) return numbers;
    text.remove_prefix(dot + 1);
  }
}

std::string download_address(const nlohmann::json& document) {
  const auto it = document.find("url");
  if (it == document.end() || !it->is_string()) return std::string(HOME_URL);
  const auto& url = it->get_ref<const std::string&>();
  if (!starts_with_https(url) || url.size() >= MAX_DOWNLOAD_URL || has_control_character(url)) {
    return std::string(HOME_URL);
  }
  // A scheme in any letter case is https (schemes are case-free), but openers and the page's links
  // are not all so forgiving: the address goes on with its scheme in the usual lower case.
  return "https" + url.substr(5);
}

std::optional<std::string> update_url_override() {
  const char* url = std::getenv(std::string(UPDATE_URL_NAME).c_str());
  if (url == nullptr || *url == '\0') return std::nullopt;
  return std::string(url);
}

UpdateCheckOptions::UpdateCheckOptions() : url(update_url_override().value_or(std::string(UPDATE_URL))) {}

// The running loop's handle: its cancellation signal, and a timer stop() sleeps on until the loop's
// completion handler wakes it.
struct UpdateCheck::Task {
  explicit Task(const asio::any_io_executor& ex) : done(ex, asio::steady_timer::time_point::max()) {}
  asio::cancellation_signal cancel;
  asio::steady_timer done;
  bool running = true;
};

UpdateCheck::UpdateCheck(AlertDispatcher& dispatcher, UpdateCheckOptions options)
    : dispatcher_(dispatcher), options_(std::move(options)), log_(get_logger("kestrin.version")) {}

UpdateCheck::~UpdateCheck() {
  // A loop still running (the event loop died first) must not find this object later.
  if (task_ && task_->running) task_->cancel.emit(asio::cancellation_type::terminal);
}

void UpdateCheck::start(asio::any_io_executor ex) {
  if (task_ && task_->running) return;
  task_ = std::make_shared<Task>(ex);
  asio::co_spawn(ex, _loop(), asio::bind_cancellation_slot(task_->cancel.slot(), [log = log_, task = task_](std::exception_ptr error) {
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const boost::system::system_error& e) {
                       if (!is_aborted(e)) log->debug("update check ended: {}", log_text(e.what()));
                     } catch (const std::exception& e) {
                       log->debug("update check ended: {}", log_text(e.what()));
                     }
                   }
                   task->running = false;
                   task->done.cancel();
                 }));
}

asio::awaitable<void> UpdateCheck::stop() {
  if (!task_) co_return;
  const auto task = task_;
  if (task->running) task->cancel.emit(asio::cancellation_type::terminal);
  while (task->running) co_await task->done.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> UpdateCheck::_loop() {
  for (;;) {
    co_await check_once();
    co_await _sleep_until(options_.wall_clock() + options_.every);
  }
}

asio::awaitable<void> UpdateCheck::_sleep_until(system_clock::time_point due) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto now = options_.wall_clock();
    if (now >= due) co_return;
    // A clock set back must not stretch the wait beyond one interval.
    if (due - now > options_.every) due = now + options_.every;
    const auto left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(due - now);
    timer.expires_after(std::min(left, options_.slice));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> UpdateCheck::check_once() {
  try {
    net::ClientOptions client_options;
    client_options.deadline = options_.deadline;
    client_options.max_body = UPDATE_MAX_BODY;
    client_options.max_idle_per_host = 0;  // twelve hours apart: nothing worth keeping open
    net::HttpsClient client(co_await asio::this_coro::executor, client_options);
    const net::Response response = co_await client.send(net::Request::get(options_.url));
    if (response.status < 200 || response.status > 299) {
      throw std::runtime_error(fmt::format("the update document answered with status {}", response.status));
    }
    consider(response.body);
  } catch (const boost::system::system_error& e) {
    if (is_aborted(e)) throw;  // the loop is being stopped
    log_->debug("update check skipped: {}", log_text(e.what()));
  } catch (const std::exception& e) {
    log_->debug("update check skipped: {}", log_text(e.what()));
  }
  ++checks_done_;
}

void UpdateCheck::consider(const std::string& body) {
  // Whatever the content type says, the body is read as JSON.
  const nlohmann::json document = nlohmann::json::parse(body);
  if (!document.is_object()) throw std::runtime_error("the update document is not a JSON object");
  const std::string latest(strip(latest_of(document)));
  // Only a version newer than this build and than the last one announced: a cached older document
  // served now and then must not bring back a notice already given.
  if (!(_tuple(latest) > _tuple(HALVORA_VERSION))) return;
  if (announced_ && !(_tuple(latest) > _tuple(*announced_))) return;
  // Announced before firing: an update dropped by a snooze is not announced again in this run.
  announced_ = latest;
  dispatcher_.fire(Alert{"update:" + latest, "calm", "Update", "",
                         fmt::format("Halvora {} is out (you're on {}). Download: {}", latest, HALVORA_VERSION,
                                     download_address(document)),
                         ""});
}

}  // namespace halvora
