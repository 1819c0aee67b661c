// The desktop toolkit is the widget's alone: runs without the widget never map it, and the widget
// asks for its module by name and says plainly when it cannot have it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "app/child_process.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using test_support::Child;
using test_support::non_log_lines;
using test_support::run_child;
using test_support::slurp;
using test_support::TempDir;
using test_support::write_text;

const fs::path BINARY = HALVORA_BINARY;
const fs::path SOURCE = HALVORA_SOURCE_DIR;
const fs::path DEMO_DAY = SOURCE / "resources" / "demo_day.json";

// File names of the desktop stack: GTK, GDK, GLib's GIO, WebKit (and its script engine), the tray
// library, and the shell module itself.
constexpr std::array<std::string_view, 8> DESKTOP_LIBRARIES = {
    "libgtk-", "libgdk-", "libgdk_pixbuf", "libgio-", "libwebkit2gtk", "libjavascriptcoregtk", "libayatana",
    "halvora-shell"};

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// The desktop libraries among `paths` (one file path per entry or line).
std::set<std::string> desktop_libraries_in(const std::string& text) {
  std::set<std::string> found;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    for (auto name : DESKTOP_LIBRARIES) {
      const auto at = line.find(name);
      if (at != std::string::npos && (at == 0 || line[at - 1] == '/' || line[at - 1] == ' ' || line[at - 1] == '\t')) {
        found.insert(line.substr(at, line.find_first_of(" \t(", at) - at));
      }
    }
  }
  return found;
}

std::set<std::string> desktop_libraries_mapped(pid_t pid) {
  return desktop_libraries_in(slurp("/proc/" + std::to_string(pid) + "/maps"));
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Every child gets its own home and no display unless a case names one.
std::map<std::string, std::string> isolated_env(const TempDir& tmp) {
  return {{"HOME", (tmp / "home").string()}, {"XDG_CONFIG_HOME", (tmp / "xdg").string()},
          {"HALVORA_BROKER_HOST", "127.0.0.1:9"}, {"HALVORA_UPDATE_URL", "https://127.0.0.1:9/version.json"},
          {"TRADOVATE_ACCESS_TOKEN", ""}, {"TRADOVATE_USERNAME", ""}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""},
          {"GDK_BACKEND", ""}};
}

// An installed-style copy of the program alone (bin/halvora beside share/halvora), without its module
// unless one is put in place.
fs::path install_alone(const TempDir& tmp) {
  fs::create_directories(tmp / "prefix/bin");
  fs::copy_file(BINARY, tmp / "prefix/bin/halvora");
  fs::create_directories(tmp / "prefix/share/halvora");
  fs::copy_file(SOURCE / "resources" / "config.yaml", tmp / "prefix/share/halvora/config.yaml");
  return tmp / "prefix/bin/halvora";
}

// Runs until the daemon handles Ctrl+C, reads what it maps, then stops it and expects a clean end.
std::set<std::string> mapped_while_running(const fs::path& exe, const std::vector<std::string>& args,
                                           const std::map<std::string, std::string>& env, const TempDir& tmp,
                                           std::string* err = nullptr) {
  Child child(exe, args, env, tmp.path());
  EXPECT_TRUE(child.wait_until([&] { return child.catches(SIGINT); })) << child.err_so_far();
  auto mapped = desktop_libraries_mapped(child.pid());
  ::kill(child.pid(), SIGINT);
  auto r = child.wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  if (err) *err = r.err;
  return mapped;
}

TEST(DesktopModuleIntegration, RunsWithoutTheWidgetMapNoDesktopLibrary) {
  FILE* pipe = ::popen(("ldd " + BINARY.string()).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string ldd;
  std::array<char, 4096> buf{};
  while (size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) ldd.append(buf.data(), n);
  ASSERT_EQ(::pclose(pipe), 0) << ldd;
  ASSERT_TRUE(contains(ldd, "libstdc++")) << ldd;  // ldd did list the libraries
  EXPECT_EQ(desktop_libraries_in(ldd), std::set<std::string>{}) << ldd;

  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool installed;
    std::map<std::string, std::string> env;
    std::string logged;  // a line the run must log
  } cases[] = {
      {"live run without the dashboard", {"--no-ui"}, false, {}, ""},
      {"replay with the dashboard",
       {"--replay", DEMO_DAY.string(), "--loop", "--mute", "--ui-port", std::to_string(free_port())},
       false, {}, ""},
      {"installed copy without a display", {"--ui-port", std::to_string(free_port())}, true, {},
       "no display for the floating widget — running in the foreground"},
      {"installed copy with a display but no module", {"--ui-port", std::to_string(free_port())}, true,
       {{"DISPLAY", ":0"}}, "could not be loaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto env = isolated_env(tmp);
    for (const auto& [k, v] : c.env) env[k] = v;
    fs::path exe = BINARY;
    std::vector<std::string> args = c.args;
    if (c.installed) {
      exe = install_alone(tmp);
    } else {
      write_text(tmp / "cfg/config.yaml", "environment: demo\n");
      args.insert(args.begin(), {"--config", (tmp / "cfg/config.yaml").string()});
    }
    std::string err;
    EXPECT_EQ(mapped_while_running(exe, args, env, tmp, &err), std::set<std::string>{}) << err;
    if (!c.logged.empty()) {
      EXPECT_TRUE(contains(err, c.logged)) << err;
    }
  }
}

TEST(DesktopModuleIntegration, WidgetAskedForByNameEndsWhenItsModuleCannotLoad) {
  struct Case {
    std::string name;
    std::string module_text;  // what stands in the module's place ("" = nothing)
    std::string reason;       // the loader's own words
  } cases[] = {
      {"module missing", "", "No such file or directory"},
      {"module is not a library", std::string(200, '#') + "\n", "invalid ELF header"},
  };
  for (const auto& c : cases) {
    for (std::string flag : {"--widget", "--app"}) {
      SCOPED_TRACE(c.name + " with " + flag);
      TempDir tmp;
      const fs::path exe = install_alone(tmp);
      const fs::path module = tmp / "prefix/lib/halvora/halvora-shell.so";
      if (!c.module_text.empty()) write_text(module, c.module_text);
      auto env = isolated_env(tmp);
      env["DISPLAY"] = ":0";  // named, so the module is wanted; it never gets as far as opening it
      auto r = run_child(exe, {flag, "--replay", DEMO_DAY.string(), "--mute", "--ui-port", std::to_string(free_port())},
                         env, tmp.path());
      EXPECT_EQ(r.exit_code, 1) << r.err;
      const auto lines = non_log_lines(r.err);
      ASSERT_EQ(lines.size(), 1u) << r.err;
      EXPECT_TRUE(contains(lines[0], "the floating widget's desktop module " + module.string())) << lines[0];
      EXPECT_TRUE(contains(lines[0], c.reason)) << lines[0];
    }
  }
}

// The build's module loads with every symbol bound (the program exports what it calls), so the widget
// gets as far as the display, which here does not exist.
TEST(DesktopModuleIntegration, BuiltModuleLoadsAndWidgetEndsWithoutADisplay) {
  TempDir tmp;
  auto env = isolated_env(tmp);
  env["DISPLAY"] = ":65000";  // named but with no server behind it
  write_text(tmp / "cfg/config.yaml", "environment: demo\n");
  auto r = run_child(BINARY,
                     {"--config", (tmp / "cfg/config.yaml").string(), "--widget", "--replay", DEMO_DAY.string(),
                      "--mute", "--ui-port", std::to_string(free_port())},
                     env, tmp.path());
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(non_log_lines(r.err),
            std::vector<std::string>{"the floating widget needs a graphical desktop, and no display could be opened "
                                     "(is DISPLAY or WAYLAND_DISPLAY set?)"})
      << r.err;
}

}  // namespace
}  // namespace halvora
