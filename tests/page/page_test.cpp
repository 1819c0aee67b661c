#include "page/page.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace halvora {
namespace {

std::string read_source_page() {
  std::ifstream in(std::filesystem::path(HALVORA_SOURCE_DIR) / "src" / "page" / "index.html", std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(DashboardPage, EmbedsIndexHtmlByteForByte) {
  const std::string source = read_source_page();
  ASSERT_FALSE(source.empty());
  EXPECT_EQ(dashboard_page(), source);
}

TEST(DashboardPage, CarriesThePresetsMarkerOnceForTheServer) {
  const std::string_view page = dashboard_page();
  const auto first = page.find("__PRESETS__");
  ASSERT_NE(first, std::string_view::npos);
  EXPECT_EQ(page.find("__PRESETS__", first + 1), std::string_view::npos);
  EXPECT_NE(page.find("<title>Halvora</title>"), std::string_view::npos);
}

}  // namespace
}  // namespace halvora
