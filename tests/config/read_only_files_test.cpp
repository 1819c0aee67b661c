// A settings file the trader made read-only stays as it is: every writer refuses it, says so, and
// leaves no backup or temporary file behind. Permissions do not bind root, which runs the suite, so
// each write runs in a child process that has become nobody.

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config_blocks.h"
#include "config/config_edit.h"
#include "config/config_fixtures.h"
#include "config/migrate.h"
#include "platform/files.h"
#include "support/log_capture.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

constexpr uid_t NOBODY = 65534;
constexpr gid_t NOGROUP = 65534;

// What the child reports through its exit status.
enum Outcome { REFUSED_AND_WARNED = 10, WRITTEN = 11, REFUSED_SILENTLY = 12, NOT_NOBODY = 13 };

// Runs `write` as nobody in a forked child; `write` answers whether the file was saved. The warnings
// of `logger` must then name the file that could not be written.
int as_nobody(const std::string& logger, const std::function<bool()>& write) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(NOGROUP) != 0 || ::setuid(NOBODY) != 0) ::_exit(NOT_NOBODY);
    LogCapture log(logger, spdlog::level::warn);
    bool saved = false;
    try {
      saved = write();
    } catch (const std::exception& e) {
      get_logger(logger)->warn("{}", e.what());
    }
    if (saved) ::_exit(WRITTEN);
    for (const auto& w : log.warnings()) {
      if (w.find("Permission denied") != std::string::npos) ::_exit(REFUSED_AND_WARNED);
    }
    ::_exit(REFUSED_SILENTLY);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr const char* CONFIG =
    "rules:\n"
    "  daily_loss_limit: 300\n"
    "instruments:\n"
    "  NQ:\n"
    "    multiplier: 20\n";

constexpr const char* SHIPPED =
    "rules:\n"
    "  daily_loss_limit: 300\n"
    "  max_trades_per_day: 9\n"
    "instruments:\n"
    "  NQ:\n"
    "    multiplier: 20\n";

TEST(ReadOnlyFiles, EveryWriterRefusesAFileThisUserMayNotWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody; as a plain user the file modes bind anyway";
  struct Case {
    const char* name;
    const char* file;
    const char* logger;
    std::function<bool(Config&)> write;
  };
  const std::vector<Case> cases = {
      {"a rule through the line rewriter", "config.yaml", "kestrin.ui",
       [](Config& cfg) { return persist_config(cfg, {{"daily_loss_limit", 500}}); }},
      {"a section through the block writer", "config.yaml", "kestrin.ui",
       [](Config& cfg) { return replace_yaml_block(cfg, "instruments", instruments_block({{"ES", 50}})); }},
      {"a top-level setting", "config.yaml", "kestrin.ui",
       [](Config& cfg) { return persist_top_level(cfg, "feed", YamlValue("poll")); }},
      {"the account rule overrides", "account_rules.json", "kestrin.ui",
       [](Config& cfg) {
         cfg.account_rule_overrides["50K"] = {{"max_contracts", 2}};
         return persist_overrides(cfg);
       }},
      {"the upgrade merge", "config.yaml", "kestrin.migrate",
       [](Config& cfg) { return !migrate_config(*cfg.source_path, cfg.source_path->parent_path() / "shipped.yaml").empty(); }},
      {"the env file", ".env", "kestrin.ui",
       [](Config& cfg) {
         write_file_atomic(cfg.source_path->parent_path() / ".env", "TRADOVATE_ACCESS_TOKEN=t\n",
                           fs::perms::owner_read | fs::perms::owner_write);
         return true;
       }},
  };
  for (const auto& c : cases) {
    for (const bool read_only : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (read_only ? ", read-only" : ", writable"));
      TempDir dir;
      const auto config = dir.write("config.yaml", CONFIG);
      dir.write("shipped.yaml", SHIPPED);
      dir.write("account_rules.json", "{}\n");
      dir.write(".env", "# mine\n");
      // nobody owns the folder, so replacing a file by renaming over it is open to it.
      for (const auto& p : {dir.path(), config, dir.path() / "account_rules.json", dir.path() / ".env"}) {
        ASSERT_EQ(::chown(p.c_str(), NOBODY, NOGROUP), 0);
      }
      const auto target = dir.path() / c.file;
      fs::permissions(target, read_only ? fs::perms(0444) : fs::perms(0644));
      const std::string before = read_file(target);
      const auto names = dir.names();

      Config cfg;
      cfg.source_path = config;
      const int outcome = as_nobody(c.logger, [&] { return c.write(cfg); });

      if (!read_only) {
        // The same write as nobody goes through where the file allows it: the child really is nobody.
        EXPECT_EQ(outcome, WRITTEN);
        EXPECT_NE(read_file(target), before);
        continue;
      }
      EXPECT_EQ(outcome, REFUSED_AND_WARNED);
      EXPECT_EQ(read_file(target), before);
      EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask, fs::perms(0444));
      EXPECT_EQ(dir.names(), names) << "no backup and no temporary file";
    }
  }
}

}  // namespace
}  // namespace halvora
