/*
 * Checks how the program settles where it lives and where its files belong. executable_from turns
 * the platform's answer into a path, is_frozen_at decides from it whether this is an installed
 * copy or a development build, and that flag steers resource_dir_at and data_dir_at.
 * config_path_at then takes the two folders and yields the user's config.yaml, seeding or
 * upgrading it on the way. Platform, home and folders are passed in as arguments, so macOS and
 * Linux layouts are tested side by side, with disk work done under a TempDir.
 */
#include "app/paths.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "app/child_process.h"
#include "platform/log.h"

namespace halvora {
namespace {

using test_support::slurp;
using test_support::TempDir;
using test_support::write_text;

// Frozen means that the executable lies outside the source tree. Only folders are created here,
// not the executables, and build-app does not exist at all, so the decision must cope with paths
// whose last parts are absent.
TEST(Paths, FrozenUnlessTheExecutableIsInsideTheCheckout) {
  TempDir tmp;
  auto checkout = tmp / "work/main";
  fs::create_directories(checkout / "build");
  // "work/main2" starts with the text "work/main", so comparing paths as plain strings would
  // wrongly put it inside the checkout; whole path components have to match.
  fs::create_directories(tmp / "work/main2/bin");
  // The link itself sits outside the checkout, so its row comes out as not frozen only if symlinks
  // are resolved before comparing.
  fs::create_directory_symlink(checkout / "build", tmp / "link-to-build");
  struct Case {
    std::string name;
    fs::path exe;
    fs::path source;
    bool frozen;
  } cases[] = {
      {"build tree", checkout / "build/halvora", checkout, false},
      {"other build tree", checkout / "build-app/halvora", checkout, false},
      {"source given with trailing slash", checkout / "build/halvora", checkout.string() + "/", false},
      {"reached through a symlink", tmp / "link-to-build/halvora", checkout, false},
      {"installed prefix", tmp / "x/bin/halvora", checkout, true},
      {"sibling folder sharing the name prefix", tmp / "work/main2/bin/halvora", checkout, true},
      {"unknown executable", fs::path(), checkout, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_frozen_at(c.exe, c.source), c.frozen);
  }
}

// The executable's location decides installed or development on both platforms; macOS reports it
// through its own call, which may answer with a relative path or one through "..".
TEST(Paths, InstalledOrDevelopmentFromThePlatformsAnswer) {
  TempDir tmp;
  auto checkout = tmp / "src";
  auto bundle_exe = tmp / "Applications/Halvora.app/Contents/MacOS/halvora";
  auto dev_bundle_exe = checkout / "build-app/Halvora.app/Contents/MacOS/halvora";
  fs::create_directories(bundle_exe.parent_path());
  fs::create_directories(dev_bundle_exe.parent_path());
  fs::create_directories(tmp / "usr/bin");
  struct Case {
    std::string name;
    HostOs os;
    // A relative answer is completed with cwd: "Halvora.app/Contents/MacOS/halvora" under
    // tmp/Applications must lead to the same resources as the absolute bundle path.
    fs::path reported, cwd;
    bool frozen;
    fs::path resources;
  } cases[] = {
      {"macOS bundle", HostOs::MacOS, bundle_exe, "/", true, tmp / "Applications/Halvora.app/Contents/Resources"},
      {"macOS bundle through ..", HostOs::MacOS, tmp / "Applications/Halvora.app/Contents/MacOS/../MacOS/halvora",
       "/", true, tmp / "Applications/Halvora.app/Contents/Resources"},
      {"macOS relative answer", HostOs::MacOS, "Halvora.app/Contents/MacOS/halvora", tmp / "Applications", true,
       tmp / "Applications/Halvora.app/Contents/Resources"},
      {"macOS bundle built in the checkout", HostOs::MacOS, dev_bundle_exe, "/", false, checkout / "resources"},
      {"macOS call failed", HostOs::MacOS, "", "/", false, checkout / "resources"},
      {"linux installed", HostOs::Linux, tmp / "usr/bin/halvora", "/", true, tmp / "usr/share/halvora"},
      {"linux build tree", HostOs::Linux, checkout / "build/halvora", "/", false, checkout / "resources"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty answer must stay empty here. Joined to the cwd "/" it would name a place outside
    // the checkout and count as installed, whereas an unknown executable is treated as a
    // development build.
    fs::path exe = executable_from(c.os, c.reported, c.cwd);
    bool frozen = is_frozen_at(exe, checkout);
    EXPECT_EQ(frozen, c.frozen);
    EXPECT_EQ(resource_dir_at(c.os, frozen, exe, checkout), c.resources);
  }
}

TEST(Paths, ResourceAndDataParentFolders) {
  // Installed on Linux, the resources are found from the executable: /opt/x/bin/halvora gives
  // /opt/x/share/halvora and the source folder plays no part. In development it is the other way
  // round.
  EXPECT_EQ(resource_dir_at(HostOs::Linux, true, "/opt/x/bin/halvora", "/src"), fs::path("/opt/x/share/halvora"));
  EXPECT_EQ(resource_dir_at(HostOs::Linux, false, "/src/build/halvora", "/src"), fs::path("/src/resources"));

  struct Case {
    std::string name;
    HostOs os;
    // An empty string stands for an unset variable. Only an absolute value on Linux is used; macOS
    // ignores even that.
    std::string xdg;
    fs::path expected;
  } cases[] = {
      {"XDG_CONFIG_HOME set", HostOs::Linux, "/cfg", "/cfg"},
      {"XDG_CONFIG_HOME unset", HostOs::Linux, "", "/home/t/.config"},
      {"relative XDG_CONFIG_HOME is ignored", HostOs::Linux, "cfg", "/home/t/.config"},
      {"macOS", HostOs::MacOS, "/cfg", "/home/t/Library/Application Support"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(data_parent_at(c.os, "/home/t", c.xdg), c.expected);
  }
}

TEST(Paths, DataFolderIsCreatedOrTakenOverFromTheOldName) {
  struct Case {
    std::string name;
    bool old_present;
    bool new_present;
    bool old_is_file;
    std::string expected_config;  // config.yaml in the new folder afterwards ("" = none)
    bool old_left;
  } cases[] = {
      {"neither folder", false, false, false, "", false},
      {"old folder only: renamed", true, false, false, "old", false},
      {"both: the new one wins, the old stays", true, true, false, "new", true},
      {"new folder only", false, true, false, "new", false},
      {"a file with the old name is not taken over", true, false, true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto parent = tmp / "deep/parent";
    if (c.old_present) {
      // A plain file under the old name must be neither renamed nor removed, since the data folder
      // has to be a directory.
      if (c.old_is_file) write_text(parent / "Kestrin", "not a folder");
      else write_text(parent / "Kestrin/config.yaml", "old");
    }
    if (c.new_present) write_text(parent / "Halvora/config.yaml", "new");

    // In the row with neither folder, deep/parent does not exist either, so the whole chain of
    // folders has to be created.
    auto dir = data_dir_at(true, tmp / "checkout", parent);
    EXPECT_EQ(dir, parent / "Halvora");
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(fs::exists(dir / "config.yaml") ? slurp(dir / "config.yaml") : "", c.expected_config);
    // Tells a rename from a copy: after a takeover the old folder must be gone, while in the row
    // with both it must survive untouched.
    EXPECT_EQ(fs::exists(parent / "Kestrin"), c.old_left);
  }
}

TEST(Paths, DevelopmentDataFolderIsTheCheckout) {
  TempDir tmp;
  EXPECT_EQ(data_dir_at(false, tmp.path(), tmp / "unused"), tmp.path());
  // The parent folder must not even be created in development, or a run from the checkout would
  // leave traces in the user's settings.
  EXPECT_FALSE(fs::exists(tmp / "unused"));
}

TEST(Paths, ConfigIsSeededOnFirstStartAndUpgradedLater) {
  // Must come before the cases, because the failed merge can be seen only through the lines kept
  // in the ring.
  install_log_ring();
  struct Case {
    std::string name;
    std::optional<std::string> user;     // existing config.yaml in the data folder
    std::optional<std::string> shipped;  // config.yaml in the resource folder
    bool resource_is_data;
    bool upgrade_fails;
    std::optional<std::string> expected;  // config.yaml afterwards
    // Zero on a first start, as a fresh copy already equals the shipped file; otherwise one call,
    // even when both folders are the same.
    int upgrades;
  } cases[] = {
      {"first start seeds a copy", std::nullopt, "shipped: 1\n", false, false, "shipped: 1\n", 0},
      {"no shipped file: nothing to seed", std::nullopt, std::nullopt, false, false, std::nullopt, 0},
      {"later start runs the merge, keeps the user's file", "user: 1\n", "shipped: 2\n", false, false, "user: 1\n", 1},
      {"a failed merge is logged and the start goes on", "user: 1\n", "shipped: 2\n", false, true, "user: 1\n", 1},
      {"same folder: nothing copied", "user: 1\n", std::nullopt, true, false, "user: 1\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto data = tmp / "data";
    auto resource = c.resource_is_data ? data : tmp / "share";
    fs::create_directories(data);
    fs::create_directories(resource);
    if (c.user) write_text(data / "config.yaml", *c.user);
    if (c.shipped) write_text(resource / "config.yaml", *c.shipped);

    int upgrades = 0;
    // Stands in for the real merge and writes nothing, so an unchanged "user: 1" shows that
    // config_path_at itself leaves the user's file alone. When it throws, the exception must be
    // caught inside config_path_at, or the case would end at the call.
    auto upgrade = [&](const fs::path& user_file, const fs::path& shipped_file) {
      ++upgrades;
      EXPECT_EQ(user_file, data / "config.yaml");
      EXPECT_EQ(shipped_file, resource / "config.yaml");
      if (c.upgrade_fails) throw std::runtime_error("merge exploded");
    };
    // The ring is shared by all cases, so only lines from this position on belong to the call
    // below.
    auto ring_before = log_ring_lines().size();
    auto target = config_path_at(data, resource, upgrade);

    EXPECT_EQ(target, data / "config.yaml");
    EXPECT_EQ(upgrades, c.upgrades);
    EXPECT_EQ(fs::exists(target), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(slurp(target), *c.expected);
    }
    // Seeding has to copy the shipped file, not move or alter it.
    if (c.shipped) {
      EXPECT_EQ(slurp(resource / "config.yaml"), *c.shipped);
    }
    // Only the configuration file appears: no temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), c.expected ? 1 : 0);
    auto lines = log_ring_lines();
    bool logged = false;
    for (auto i = ring_before; i < lines.size(); ++i) {
      logged |= lines[i].find("ERROR   config migration failed") != std::string::npos;
    }
    // Checked both ways: a failed merge must leave its error line, and the other rows must not log
    // one.
    EXPECT_EQ(logged, c.upgrade_fails);
  }
}

// Uses the real upgrade_config. The user's limit of 2 and its remark win over the shipped 4, while
// the missing coach section is appended after a blank line together with the comment above it. The
// backup keeps the text as it was before the merge.
TEST(Paths, AnInstalledConfigGetsTheNewSettingsAtStart) {
  TempDir tmp;
  write_text(tmp / "share/config.yaml", "rules:\n  max_contracts: 4\n# coach\ncoach:\n  tone: blunt\n");
  write_text(tmp / "data/config.yaml", "rules:\n  max_contracts: 2  # mine\n");
  config_path_at(tmp / "data", tmp / "share", upgrade_config);
  EXPECT_EQ(slurp(tmp / "data/config.yaml"), "rules:\n  max_contracts: 2  # mine\n\n# coach\ncoach:\n  tone: blunt\n");
  EXPECT_EQ(slurp(tmp / "data/config.yaml.pre-upgrade.bak"), "rules:\n  max_contracts: 2  # mine\n");
}

TEST(Paths, SeedingIntoAnUnwritablePlaceFails) {
  TempDir tmp;
  write_text(tmp / "share/config.yaml", "shipped: 1\n");
  // With a file in the folder's place, data/config.yaml cannot be created. Unlike a failed merge,
  // which is only logged, this must reach the caller, because there would be no configuration to
  // start with.
  write_text(tmp / "data", "a file where the folder should be");
  EXPECT_THROW(config_path_at(tmp / "data", tmp / "share", upgrade_config), std::exception);
}

}  // namespace
}  // namespace halvora
