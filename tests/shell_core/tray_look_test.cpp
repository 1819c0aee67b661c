// What the tray item shows for each dashboard state, and where a panel finds its icons.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "shell/web_policy.h"

namespace halvora::shell {
namespace {

namespace fs = std::filesystem;

// Titles are compared with tray_title(), whose own strings TrayTitleTest pins, while hover text
// and icon are checked against literals here. A glyph change therefore has to be made in both
// tests.
TEST(TrayLookTest, IconAndHoverTextFollowTheState) {
  struct Case {
    std::string state;
    std::string label;
    std::string tooltip;
    std::string_view icon;
  } cases[] = {
      {"calm", "+$1,234", "Halvora ◆  +$1,234", TRAY_ICON},
      {"warning", "−$1,050", "Halvora ◆  −$1,050", TRAY_ICON},
      {"critical", "−$2,000", "Halvora ◆  −$2,000", TRAY_ICON_BREACH},
      {"waiting", "", "◇ Halvora", TRAY_ICON_NOT_CONNECTED},
      {"connecting", "", "◈ Halvora", TRAY_ICON_NOT_CONNECTED},
      {"replay", "", "Halvora ◇ demo", TRAY_ICON},
      {"", "", "◆ Halvora", TRAY_ICON},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    const TrayLook look = tray_look(c.state, c.label);
    EXPECT_EQ(look.title, tray_title(c.state, c.label));
    EXPECT_EQ(look.tooltip, c.tooltip);
    EXPECT_EQ(look.icon, c.icon);
    // For calm, the title "◆  +$1,234" must appear unbroken, both spaces included, inside "Halvora
    // ◆  +$1,234". For waiting, title and hover text are the same string.
    EXPECT_NE(look.tooltip.find(look.title), std::string::npos) << "the hover text carries the label";
  }
  TrayTitleKeeper keeper;
  // Offered before install(), so the look is only remembered; install() hands it back, and later
  // offers return theirs directly.
  keeper.offer("critical", "−$2,000");
  EXPECT_EQ(keeper.install().icon, TRAY_ICON_BREACH);
  EXPECT_EQ(keeper.offer("waiting", "").value().icon, TRAY_ICON_NOT_CONNECTED);
}

TEST(TrayLookTest, IconFolderOfABuildOrAnInstallPrefix) {
  // mkdtemp() overwrites the six X in place, so it needs a writable string rather than a literal.
  std::string tmpl = (fs::temp_directory_path() / "halvora-icons-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  auto variant_in = [](const fs::path& icons) {
    const fs::path apps = icons / "hicolor" / "scalable" / "apps";
    fs::create_directories(apps);
    // The temporary stream closes at the end of this statement, so the file is on disk before any
    // lookup. This breach icon is what makes a folder count: further down, halvora.svg alone
    // yields nullopt.
    std::ofstream(apps / "halvora-breach.svg") << "<svg/>";
  };
  // A build folder: the icons beside the program.
  variant_in(root / "build" / "icons");
  // No program file is ever created; the lookup has to work from the path alone.
  EXPECT_EQ(tray_icon_theme_path(root / "build" / "halvora"), root / "build" / "icons");
  // An install prefix: <prefix>/bin/halvora and <prefix>/share/icons.
  variant_in(root / "opt" / "share" / "icons");
  EXPECT_EQ(tray_icon_theme_path(root / "opt" / "bin" / "halvora"), root / "opt" / "share" / "icons");
  // Only the product icon (an older install) or nothing: the desktop's theme as usual.
  fs::create_directories(root / "old" / "share" / "icons" / "hicolor" / "scalable" / "apps");
  std::ofstream(root / "old" / "share" / "icons" / "hicolor" / "scalable" / "apps" / "halvora.svg") << "<svg/>";
  EXPECT_EQ(tray_icon_theme_path(root / "old" / "bin" / "halvora"), std::nullopt);
  EXPECT_EQ(tray_icon_theme_path(root / "none" / "halvora"), std::nullopt);
  fs::remove_all(root);
}

}  // namespace
}  // namespace halvora::shell
