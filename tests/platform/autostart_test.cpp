// Start at login on a Linux desktop: the XDG autostart entry, its folder and its Exec quoting.

#include "platform/autostart.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/log_capture.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the X's in the buffer it is given, so the template has to be a writable string
// and not a literal.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "halvora-autostart-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Both variables are passed in as values, so the cases need not change the environment of the test
// process.
TEST(XdgAutostartTest, FolderFollowsXdgConfigHome) {
  struct Case {
    std::string name;
    // nullopt stands for a variable that is not set, which the table keeps apart from one set to
    // an empty string.
    std::optional<std::string_view> xdg;
    std::optional<std::string_view> home;
    // nullopt means that no folder can be worked out, as when neither variable is there.
    std::optional<fs::path> folder;
  } cases[] = {
      {"XDG_CONFIG_HOME wins", "/cfg", "/home/t", fs::path("/cfg/autostart")},
      {"unset: ~/.config", std::nullopt, "/home/t", fs::path("/home/t/.config/autostart")},
      {"empty counts as unset", "", "/home/t", fs::path("/home/t/.config/autostart")},
      {"relative is ignored", "cfg", "/home/t", fs::path("/home/t/.config/autostart")},
      {"no home at all", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(xdg_autostart_folder(c.xdg, c.home), c.folder);
  }
}

// An argument is quoted only when it needs it: a space, a newline or an empty value brings quotes,
// while a percent sign is merely doubled, because a single one starts a field code in Exec. In the
// escaping row the one backslash of the input becomes two by quoting and four by the value's own
// escaping.
TEST(XdgAutostartTest, ExecArgumentsSurviveQuoting) {
  struct Case {
    std::string arg;
    std::string written;
  } cases[] = {
      {"/usr/bin/halvora", "/usr/bin/halvora"},
      {"--widget", "--widget"},
      {"/home/t/My Apps/halvora", R"("/home/t/My Apps/halvora")"},
      // Quoting escapes " ` $ \ with a backslash; the value's own escaping then doubles every backslash.
      {R"(/opt/a"b$c`d\e)", R"("/opt/a\\"b\\$c\\`d\\\\e")"},
      {"/opt/100%/halvora", "/opt/100%%/halvora"},
      {"/opt/line\nbreak", R"("/opt/line\nbreak")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(desktop_exec_arg(c.arg), c.written);
  }
}

TEST(XdgAutostartTest, EnableWritesOneEntryAndDisableRemovesIt) {
  TempDir dir;
  // Neither of the two lower levels exists yet, so enable() has to create both.
  const fs::path folder = dir.path / "config" / "autostart";  // made on enable
  XdgAutostart autostart(folder, {"/opt/Halvora App/halvora", "--widget"});
  testing::LogCapture log("kestrin.autostart");
  EXPECT_FALSE(autostart.is_enabled());
  // The wanted state already holds, so a missing entry counts as success and not as a failed
  // removal.
  EXPECT_TRUE(autostart.disable()) << "off when already off";

  ASSERT_TRUE(autostart.enable());
  EXPECT_TRUE(autostart.is_enabled());
  EXPECT_EQ(autostart.file(), folder / "halvora.desktop");
  // Kept to show further down that enabling a second time leaves the same bytes.
  const std::string first = read_file(autostart.file());
  EXPECT_EQ(first,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Halvora\n"
            "GenericName=Trading discipline coach\n"
            "Comment=Discipline coach for futures day-traders\n"
            "Icon=halvora\n"
            "Exec=\"/opt/Halvora App/halvora\" --widget\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(read_file(autostart.file()), first);
  // Counts what the folder holds: the entry alone gives 1, and a leftover from writing to a
  // temporary name would give 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "no temporary file left";
  EXPECT_TRUE(log.contains("start-at-login enabled (" + autostart.file().string() + ")"));

  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(autostart.is_enabled());
  EXPECT_TRUE(log.contains("start-at-login disabled"));
}

// The desktop's own validator on both entries, with an Exec line that needs every kind of quoting.
TEST(XdgAutostartTest, MenuAndLoginEntriesValidateAndShowOneApplication) {
  // The validator is an outside tool, so a machine without it skips the test rather than failing
  // it.
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "desktop-file-validate is not installed (scripts/bootstrap installs it)";
  }
  TempDir dir;
  // By the quoting rules tested above, the path is written as "/opt/My \\"Apps\\"/50%%/halvora",
  // with --widget left bare behind it.
  const std::vector<std::string> program = {"/opt/My \"Apps\"/50%/halvora", "--widget"};
  const std::string menu = desktop_entry(program, DesktopEntryUse::menu);
  const std::string login = desktop_entry(program, DesktopEntryUse::autostart);
  for (const auto& [name, entry] : {std::pair{"menu", menu}, std::pair{"login", login}}) {
    SCOPED_TRACE(name);
    const fs::path file = dir.path / (std::string(name) + ".desktop");
    write_file_atomic(file, entry);
    // Both rounds use the same file; the shell's redirection empties it each time, so no output
    // carries over.
    const std::string out = (dir.path / "validate.out").string();
    EXPECT_EQ(std::system(("desktop-file-validate '" + file.string() + "' >'" + out + "' 2>&1").c_str()), 0);
    // The validator can print hints and still exit with 0, so the exit status alone would not show
    // them.
    EXPECT_EQ(read_file(out), "") << "no warning or hint either";
  }
  // Matching at the start of the line keeps "Name=" from also finding "GenericName=". The result
  // is empty when no line matches, which the check for absent categories below relies on.
  auto lines_with = [](const std::string& entry, std::string_view prefix) {
    std::string found;
    std::istringstream in(entry);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(prefix)) found += line + "\n";
    }
    return found;
  };
  // These keys are what a user sees and what is started, so the two entries must agree on them.
  // Categories belong to the menu entry alone.
  for (std::string_view key : {"Name=", "GenericName=", "Comment=", "Icon=", "Exec="}) {
    EXPECT_EQ(lines_with(menu, key), lines_with(login, key)) << key;
  }
  EXPECT_EQ(lines_with(menu, "Categories="), "Categories=Office;Finance;\n");
  EXPECT_EQ(lines_with(login, "Categories="), "");
}

// A desktop's start-up settings switch the entry off inside the file; that reads as off, and
// switching on again writes an enabled entry.
TEST(XdgAutostartTest, EntrySwitchedOffByTheDesktopReadsOffUntilEnabled) {
  struct Case {
    std::string name;
    // Appended after Exec, so the lines fall into the [Desktop Entry] group unless they open a
    // group of their own, as the "in another group" row does.
    std::string extra;  // lines after the entry's own
    // What is_enabled() must answer for the file as planted, before enable() rewrites it.
    bool enabled;
  } cases[] = {
      {"switched off", "X-GNOME-Autostart-enabled=false\n", false},
      {"switched off, spaced", "X-GNOME-Autostart-enabled = false\r\n", false},
      {"hidden", "Hidden=true\n", false},
      {"switched on", "X-GNOME-Autostart-enabled=true\n", true},
      {"another key of the same start", "X-GNOME-Autostart-enabled-delay=false\n", true},
      {"in another group", "[Desktop Action x]\nX-GNOME-Autostart-enabled=false\n", true},
      {"a comment", "# X-GNOME-Autostart-enabled=false\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so the entry written by the previous enable() cannot affect this
    // one.
    TempDir dir;
    XdgAutostart autostart(dir.path, {"/usr/bin/halvora", "--widget"});
    // Written directly and not through enable(), to stand for a file that something else has
    // edited.
    write_file_atomic(autostart.file(),
                      "[Desktop Entry]\nType=Application\nName=Halvora\nExec=/usr/bin/halvora --widget\n" + c.extra);
    EXPECT_EQ(autostart.is_enabled(), c.enabled);
    ASSERT_TRUE(autostart.enable());
    EXPECT_TRUE(autostart.is_enabled());
    const std::string written = read_file(autostart.file());
    // The leading newline ties the match to the start of a line, so a commented-out key would not
    // count.
    EXPECT_NE(written.find("\nX-GNOME-Autostart-enabled=true\n"), std::string::npos) << written;
    EXPECT_EQ(written.find("X-GNOME-Autostart-enabled=false"), std::string::npos) << written;
    // Shows that enable() replaces the whole file: a Hidden line kept from the old text would
    // still switch the entry off.
    EXPECT_EQ(written.find("Hidden="), std::string::npos) << written;
  }
}

TEST(XdgAutostartTest, FailuresAnswerFalseWithAWarning) {
  TempDir dir;
  // A file where the folder should be: nothing can be written below it.
  std::ofstream(dir.path / "autostart") << "x";
  // The folder given here is the regular file made above. Creating something below a file fails
  // for root as well, so the result does not depend on who runs the test.
  XdgAutostart blocked(dir.path / "autostart", {"/usr/bin/halvora"});
  testing::LogCapture log("kestrin.autostart");
  EXPECT_FALSE(blocked.enable());
  EXPECT_FALSE(blocked.is_enabled());
  // Only the start is compared, leaving the rest of the message free to vary with the system's
  // error text.
  EXPECT_TRUE(log.contains_prefix("could not enable start-at-login: "));

  // Something at the entry's place that cannot be removed (a folder with a file in it) is reported.
  XdgAutostart stuck(dir.path / "busy", {"/usr/bin/halvora"});
  // Turns the entry's own path into a folder that is not empty, which a plain, non-recursive
  // remove refuses.
  fs::create_directories(stuck.file() / "inside");
  EXPECT_FALSE(stuck.disable());
  // The folder must survive: disable() may not fall back to deleting whole trees.
  EXPECT_TRUE(fs::exists(stuck.file()));
  EXPECT_TRUE(log.contains_prefix("could not disable start-at-login: "));
}

TEST(LaunchAgentTest, PropertyListEscapesArgumentsAndSweepsOldLabel) {
  TempDir dir;
  const fs::path folder = dir.path / "Library" / "LaunchAgents";
  fs::create_directories(folder);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // agent looks for it.
  std::ofstream(folder / "app.kestrin.riskmanager.plist") << "old";
  // Holds the three characters XML text needs escaped here; the ampersand and both angle brackets
  // must come out as entities in the list below.
  LaunchAgent agent(folder, {"/Applications/R&D <beta>/Halvora.app/Contents/MacOS/Halvora"});
  ASSERT_TRUE(agent.enable());
  EXPECT_FALSE(fs::exists(folder / "app.kestrin.riskmanager.plist")) << "old label swept";
  EXPECT_EQ(agent.file(), folder / "com.halvora.app.plist");
  const std::string text = read_file(agent.file());
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>KeepAlive</key>\n\t<false/>\n"
            "\t<key>Label</key>\n\t<string>com.halvora.app</string>\n"
            "\t<key>ProcessType</key>\n\t<string>Interactive</string>\n"
            "\t<key>ProgramArguments</key>\n\t<array>\n"
            "\t\t<string>/Applications/R&amp;D &lt;beta&gt;/Halvora.app/Contents/MacOS/Halvora</string>\n"
            "\t</array>\n"
            "\t<key>RunAtLoad</key>\n\t<true/>\n"
            "</dict>\n"
            "</plist>\n");
  ASSERT_TRUE(agent.enable());
  EXPECT_EQ(read_file(agent.file()), text) << "enable twice: one file, same content";

  // Planted again because enable() has already removed the first one; this shows that disable()
  // sweeps it too.
  std::ofstream(folder / "app.kestrin.riskmanager.plist") << "old";
  ASSERT_TRUE(agent.disable());
  EXPECT_FALSE(agent.is_enabled());
  EXPECT_FALSE(fs::exists(folder / "app.kestrin.riskmanager.plist"));
  EXPECT_TRUE(agent.disable()) << "off when already off";
}

// The packaged app starts as it is; a development build needs the widget asked for, as an element
// of its own.
TEST(LaunchAgentTest, ProgramArgumentsOfPackagedAndDevelopmentRuns) {
  const fs::path app = "/Applications/Halvora.app/Contents/MacOS/halvora";
  const fs::path dev = "/Users/t/src/halvora/build/halvora";
  // The flag alone decides: true gives the program by itself, false adds --widget.
  EXPECT_EQ(launch_agent_program(app, true), (std::vector<std::string>{app.string()}));
  EXPECT_EQ(launch_agent_program(dev, false), (std::vector<std::string>{dev.string(), "--widget"}));
  const std::string plist = launch_agent_plist(launch_agent_program(dev, false));
  // Matching the whole array, tabs included, proves that there are two elements in this order.
  // launchd hands each string over as one argument, so "halvora --widget" in a single element
  // would be taken for a file name.
  EXPECT_NE(plist.find("\t<array>\n"
                       "\t\t<string>/Users/t/src/halvora/build/halvora</string>\n"
                       "\t\t<string>--widget</string>\n"
                       "\t</array>\n"),
            std::string::npos)
      << plist;
}

}  // namespace
}  // namespace halvora
