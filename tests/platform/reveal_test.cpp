// Showing a written file in the file manager: the commands per platform and the fallback.

#include "platform/reveal.h"

#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/recording_runner.h"
#include "support/run_async.h"

namespace halvora {
namespace {

namespace asio = boost::asio;
using testing::RecordingRunner;
using testing::run_to_end;

// Whole argument lists are compared, so the order of arguments and the empty one at the end of the
// gdbus call count as much as the program names.
TEST(RevealTest, CommandsPerPlatform) {
  const std::filesystem::path file = "/home/t/.local/share/halvora/diagnostics-20260302-160509.txt";
  EXPECT_EQ(reveal_commands(DeliveryPlatform::mac, file), (std::vector<Command>{{"open", {"-R", file.string()}}}));
  // The Linux commands form an ordered list of attempts: ShowItems points at the file itself,
  // while xdg-open gets only the parent folder and therefore comes second.
  EXPECT_EQ(reveal_commands(DeliveryPlatform::linux_desktop, file),
            (std::vector<Command>{
                {"gdbus",
                 {"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                  "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                  "['file:///home/t/.local/share/halvora/diagnostics-20260302-160509.txt']", ""}},
                {"xdg-open", {"/home/t/.local/share/halvora"}}}));
  // Nothing in a path can end the quoted GVariant string.
  EXPECT_EQ(file_uri("/tmp/it's a \"dir\"/ü.txt"), "file:///tmp/it%27s%20a%20%22dir%22/%C3%BC.txt");
}

TEST(RevealTest, OpenFileCommandIsAnAbsoluteArgument) {
  // A relative name that looks like an option must reach the opener as a plain absolute file.
  const auto cwd = std::filesystem::current_path();
  EXPECT_EQ(open_file_command(DeliveryPlatform::linux_desktop, "-rules config.yaml"),
            (Command{"xdg-open", {file_uri(cwd / "-rules config.yaml")}}));
  EXPECT_EQ(open_file_command(DeliveryPlatform::linux_desktop, "/home/t/My Rules/config.yaml"),
            (Command{"xdg-open", {"file:///home/t/My%20Rules/config.yaml"}}));
  // On the Mac the path goes through unescaped: the space needs no %20 because the path is a
  // single element of the argument list.
  EXPECT_EQ(open_file_command(DeliveryPlatform::mac, "/Users/t/Library/Application Support/Halvora/config.yaml"),
            (Command{"open", {"/Users/t/Library/Application Support/Halvora/config.yaml"}}));
}

TEST(RevealTest, FallsBackToTheFolderAndReportsWhenNothingWorked) {
  asio::io_context io;
  const std::filesystem::path file = "/data/diagnostics-1.txt";
  {
    RecordingRunner runner;
    // Here gdbus starts but exits with status 1, which must lead to the fallback just as a program
    // that cannot be started does.
    runner.results["gdbus"] = CommandResult{1, 0, "no file manager on the bus", "", false};
    run_to_end(io, reveal_file(runner, DeliveryPlatform::linux_desktop, file));
    EXPECT_EQ(runner.programs(), (std::vector<std::string>{"gdbus", "xdg-open"}));
    // Without a limit, a gdbus call that gets no answer would keep the fallback from ever being
    // tried.
    EXPECT_TRUE(runner.options[0].time_limit.has_value());
  }
  {
    RecordingRunner runner;
    // When both attempts fail, the error must name each of them, not just the last one.
    runner.missing = {"gdbus", "xdg-open"};
    try {
      run_to_end(io, reveal_file(runner, DeliveryPlatform::linux_desktop, file));
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("cannot run gdbus"), std::string::npos);
      EXPECT_NE(std::string(e.what()).find("cannot run xdg-open"), std::string::npos);
    }
  }
  {
    RecordingRunner runner;
    // With no result set for gdbus, the runner's default answer counts as a success and xdg-open
    // must stay unused.
    run_to_end(io, reveal_file(runner, DeliveryPlatform::linux_desktop, file));
    EXPECT_EQ(runner.programs(), (std::vector<std::string>{"gdbus"})) << "no fallback after a success";
  }
}

}  // namespace
}  // namespace halvora
