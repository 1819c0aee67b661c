// Whole-file reads and atomic writes.

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config_fixtures.h"
#include "platform/files.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;

// status() follows a symlink, so the mode comes from the link's target. The mask keeps the set-id
// and sticky bits as well as the nine rwx bits.
fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

TEST(Files, WriteReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const auto p = dir.path() / "data.json";
  write_file_atomic(p, "first\n");
  EXPECT_EQ(read_file(p), "first\n");
  // The length is passed because a plain const char* would end at the NUL and give 6 characters.
  // Here 6 for the first word, 1 for the NUL and 8 for the rest make 15.
  write_file_atomic(p, std::string("second\0with nul", 15));
  EXPECT_EQ(read_file(p), std::string("second\0with nul", 15));
  write_file_atomic(p, "");
  EXPECT_EQ(read_file(p), "");
  // ElementsAre matches the whole listing, so a temporary file left by one of the three writes
  // would show up as a second name.
  EXPECT_THAT(dir.names(), ElementsAre("data.json"));
}

TEST(Files, Permissions) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<fs::perms> existing;
    std::optional<fs::perms> given;
    fs::perms expected;
  } cases[] = {
      {"given on a new file", std::nullopt, fs::perms::owner_read | fs::perms::owner_write,
       fs::perms::owner_read | fs::perms::owner_write},
      {"existing file keeps its own", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
       std::nullopt, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read},
      {"given beats existing", fs::perms::all, fs::perms::owner_read | fs::perms::owner_write,
       fs::perms::owner_read | fs::perms::owner_write},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = dir.path() / ("f" + std::to_string(n++));
    if (c.existing) {
      dir.write(p.filename().string(), "old");
      // The mode is set explicitly once the file exists, so the starting point doesn't depend on
      // the process umask.
      fs::permissions(p, *c.existing);
    }
    write_file_atomic(p, "new", c.given);
    EXPECT_EQ(mode_of(p), c.expected);
    EXPECT_EQ(read_file(p), "new");
  }
  // A new file without given permissions takes the usual default.
  const auto plain = dir.path() / "plain";
  write_file_atomic(plain, "x");
  // The umask can only be read by setting it, so it is zeroed and put back at once. With a mask of
  // 022, for example, the expected mode is 0666 & ~022 = 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<mode_t>(mode_of(plain)), 0666 & ~mask);
}

TEST(Files, SymlinkIsKeptAndItsTargetReplaced) {
  TempDir dir;
  const auto target = dir.write("real/config.yaml", "old");
  fs::create_symlink(target, dir.path() / "config.yaml");
  // If the write replaced the link itself, both checks below would fail: the link would be a plain
  // file and the target would still hold the old text.
  write_file_atomic(dir.path() / "config.yaml", "new");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "config.yaml"));
  EXPECT_EQ(read_file(target), "new");
}

TEST(Files, ErrorsNameThePathAndLeaveNothingBehind) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void()> action;
    std::string expected;
  } cases[] = {
      {"read a missing file", [&] { read_file(dir.path() / "missing"); }, "cannot read '" + (dir.path() / "missing").string() + "'"},
      {"read a folder", [&] { read_file(dir.path()); }, "Is a directory"},
      {"write into a missing folder", [&] { write_file_atomic(dir.path() / "no" / "file", "x"); },
       "cannot write '" + (dir.path() / "no" / "file").string() + "'"},
      {"write over a folder", [&] { fs::create_directory(dir.path() / "sub"); write_file_atomic(dir.path() / "sub", "x"); },
       "cannot write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.action();
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.expected));
    }
  }
  // The one entry is the folder created by the last case's own action. A temporary or partial file
  // from a failed write would be listed beside it.
  EXPECT_THAT(dir.names(), ElementsAre("sub"));
}

}  // namespace
}  // namespace halvora
