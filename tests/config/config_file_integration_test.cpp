// The real halvora binary started on broken copies of the shipped config.yaml: every start ends, with
// the loader's one-line error or a normal run, inside a bounded address space.

#include <gtest/gtest.h>

#include "app/child_process.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using test_support::non_log_lines;
using test_support::run_child;
using test_support::slurp;
using test_support::TempDir;
using test_support::write_text;

const fs::path BINARY = HALVORA_BINARY;
const fs::path SOURCE = HALVORA_SOURCE_DIR;

// The address space each start may use: room for an ordinary run (whose threads each reserve their own
// stack and allocation arena) but not for a read that grows without bound. A sanitized binary reserves
// terabytes for its shadow memory and cannot run under such a limit; there the hard kill deadline alone
// guards the run.
#if defined(__SANITIZE_ADDRESS__)
constexpr long ADDRESS_SPACE_KB = 0;
#else
constexpr long ADDRESS_SPACE_KB = 1024 * 1024;
#endif

struct Garbled {
  std::string name;
  std::string text;
};

std::string inserted(std::string text, std::size_t at, std::string_view what) {
  return text.insert(std::min(at, text.size()), what);
}

// Truncations at spread-out places (mid-key, mid-quote, mid-comment) and the slips a hand edit makes.
std::vector<Garbled> garbled_copies(const std::string& shipped) {
  std::vector<Garbled> out;
  constexpr int CUTS = 16;
  for (int i = 1; i < CUTS; ++i) {
    const std::size_t at = shipped.size() * static_cast<std::size_t>(i) / CUTS;
    out.push_back({"cut at byte " + std::to_string(at), shipped.substr(0, at)});
  }
  const std::size_t quote = shipped.find('"', shipped.find("timezone:"));
  out.push_back({"cut inside a quoted value", shipped.substr(0, quote + 4)});
  const std::size_t rules = shipped.find("\nrules:") + 1;
  const std::size_t windows = shipped.find("\nsession_windows:") + 1;
  out.push_back({"stray comma and open quote at the top", ", \"0" + shipped});
  out.push_back({"stray comma and open quote before rules", inserted(shipped, rules, ", \"0\n")});
  out.push_back({"stray comma at the end", shipped + ",\n"});
  out.push_back({"stray comma after a list", "- a\n,\n" + shipped});
  out.push_back({"closing bracket alone", inserted(shipped, rules, "]\n")});
  out.push_back({"opening brace alone", inserted(shipped, rules, "{\n")});
  out.push_back({"open flow list", inserted(shipped, windows, "days: [Mon, Tue\n")});
  out.push_back({"unterminated quote", inserted(shipped, rules, "timezone: \"America/Chicago\n")});
  out.push_back({"second document", shipped + "---\nrules: {}\n"});
  out.push_back({"document end then text", shipped + "...\nrules: {}\n"});
  out.push_back({"tab indentation", inserted(shipped, rules + 7, "\tmax_contracts: 2\n")});
  out.push_back({"alias to nothing", inserted(shipped, rules, "extra: *nowhere\n")});
  out.push_back({"colon turned comma", [&] {
                   std::string t = shipped;
                   t[t.find(':', rules)] = ',';
                   return t;
                 }()});
  out.push_back({"bytes that are not text", inserted(shipped, rules, std::string("\xff\xfe\x00\x01\n", 5))});
  out.push_back({"directive after content", shipped + "%YAML 1.2\n"});
  // A few lines that stand for a billion items through aliases repeating aliases.
  std::string laughs = "alerts:\n  push:\n    l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    const std::string prev = "*l" + std::to_string(i - 1);
    laughs += "    l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + prev;
    for (int k = 1; k < 10; ++k) laughs += ", " + prev;
    laughs += "]\n";
  }
  out.push_back({"aliases repeating aliases", laughs});
  return out;
}

std::vector<std::string> bounded(const std::vector<std::string>& args) {
  std::vector<std::string> out{"-c", "if [ \"$0\" -gt 0 ]; then ulimit -v \"$0\"; fi; exec \"$@\"",
                               std::to_string(ADDRESS_SPACE_KB), BINARY.string()};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

TEST(ConfigFileIntegration, EveryBrokenConfigEndsWithTheLoadersErrorInBoundedMemory) {
  auto cases = garbled_copies(slurp(SOURCE / "resources" / "config.yaml"));
  for (auto finding : {"config_yaml-minimal.yaml", "config_yaml-unbounded-memory.yaml"}) {
    cases.push_back({finding, slurp(SOURCE / "fuzz" / "corpus" / "config_yaml" / finding)});
  }
  ASSERT_FALSE(cases.back().text.empty());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path config = tmp / "cfg" / "config.yaml";
    write_text(config, c.text);
    write_text(tmp / "empty.json", "[]");
    const std::map<std::string, std::string> env{
        {"HOME", (tmp / "home").string()}, {"XDG_CONFIG_HOME", ""}, {"HALVORA_BROKER_HOST", "127.0.0.1:9"},
        {"TRADOVATE_ACCESS_TOKEN", ""},    {"TRADOVATE_USERNAME", ""}};
    test_support::Child child("/bin/sh",
                              bounded({"--config", config.string(), "--no-ui", "--mute", "--replay",
                                       (tmp / "empty.json").string()}),
                              env, tmp.path());
    // A guard against a start that never ends, not a measure of its speed.
    const auto r = child.wait(std::chrono::seconds(60));
    ASSERT_TRUE(r.exited) << "ended by signal " << r.signal << "\n" << r.err;
    EXPECT_FALSE(r.err.find("terminate called") != std::string::npos) << r.err;
    if (r.exit_code == 0) continue;  // still a readable configuration: the empty replay ran
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const auto lines = non_log_lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_TRUE(lines[0].starts_with(config.string())) << lines[0];
  }
}

}  // namespace
}  // namespace halvora
