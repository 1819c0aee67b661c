// The real binary with its dashboard: a port already taken ends the start with two lines; a replay
// keeps serving the page and the state after it is done, until interrupted.

#include <csignal>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/child_process.h"
#include "dashboard/server_test_client.h"

namespace halvora {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using test_support::Child;
using test_support::TempDir;

// This path and the next are macros that the build has to define; without them the file does not
// compile.
const fs::path BINARY = HALVORA_BINARY;
const fs::path SOURCE = HALVORA_SOURCE_DIR;

// Puts HOME inside the temporary directory, so the child does not pick up the files of the user
// running the tests, and points the broker host at the loopback address.
std::map<std::string, std::string> isolated_env(const TempDir& tmp) {
  return {{"HOME", (tmp / "home").string()}, {"XDG_CONFIG_HOME", ""}, {"HALVORA_BROKER_HOST", "127.0.0.1:9"}};
}

// The paths are built from the source directory because the child is started in the temporary one.
// The huge speed shortens the recorded day's waits to almost nothing.
std::vector<std::string> replay_args(int port) {
  return {"--config", (SOURCE / "resources/config.yaml").string(), "--replay",
          (SOURCE / "resources/demo_day.json").string(), "--mute", "--speed", "1e9", "--ui-port",
          std::to_string(port)};
}

TEST(DashboardIntegration, PortInUseEndsTheStartWithTwoLines) {
  TempDir tmp;
  asio::io_context io;
  // Binds and listens at once on a port the system picks. It has to stay in scope until the child
  // has ended, or the port would be free again.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int port = taken.local_endpoint().port();

  Child child(BINARY, replay_args(port), isolated_env(tmp), tmp.path());
  auto r = child.wait();
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 1);
  const std::vector<std::string> expected = {
      "could not start the dashboard on port " + std::to_string(port) + ": Address already in use",
      "Is Halvora already running? Quit it, or pass --ui-port <other>."};
  // The whole list is compared, so an additional line outside the log fails the test too.
  EXPECT_EQ(test_support::non_log_lines(r.err), expected) << r.err;
}

TEST(DashboardIntegration, ReplayKeepsServingUntilInterrupted) {
  TempDir tmp;
  int port = 0;
  {
    asio::io_context io;
    // Used just to learn a free port. The block closes it again before the child starts; a port
    // still held would end the child as in the test above.
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  Child child(BINARY, replay_args(port), isolated_env(tmp), tmp.path());
  const std::string done_line =
      "replay done — dashboard still up at http://127.0.0.1:" + std::to_string(port) + " (Ctrl+C to exit)";
  // Waiting for this line means that the requests below meet a server whose replay is over.
  ASSERT_TRUE(child.wait_until([&] { return child.err_so_far().find(done_line) != std::string::npos; }))
      << child.err_so_far();
  EXPECT_NE(child.err_so_far().find("dashboard at http://127.0.0.1:" + std::to_string(port)), std::string::npos);

  testing::run_on_loop([&](asio::any_io_executor) -> asio::awaitable<void> {
    testing::Reply page = co_await testing::http_request(port, "GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find("__PRESETS__"), std::string::npos);
    auto client = co_await testing::WsClient::connect(port);
    // The first message after connecting is already a full state, with no request needed.
    nlohmann::json state = nlohmann::json::parse(co_await client->read());
    EXPECT_EQ(state["mode"], "replay");
    EXPECT_EQ(state["accounts"].size(), 2u) << "the demo day's two accounts";
    EXPECT_FALSE(state["alerts"].empty()) << "the replay's call-outs reached the feed";
  });

  // A process without a handler for SIGINT is killed by it and could not exit with 0, so this is
  // checked before the signal is sent.
  ASSERT_TRUE(child.catches(SIGINT));
  ::kill(child.pid(), SIGINT);
  auto r = child.wait();
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("\nKestrin stopped.\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace halvora
