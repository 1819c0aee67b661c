/*
 * Compares what dashboard_page() returns with the files it is assembled from, read again at run
 * time from paths given as macros. One test matches the whole document byte for byte; another
 * looks up the parts named in the list file and walks through the page to find them in that order.
 * The remaining checks search the text for leftover placeholders, outside references and repeated
 * markers.
 */
#include "page/page.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halvora {
namespace {

// A file that cannot be opened gives an empty string, not an error, so callers assert that the
// result is not empty.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Moves on by one character per match, so overlapping matches count: "aa" occurs twice in "aaa".
std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The parts named in page.list, in order, as file contents.
std::vector<std::string> listed_parts() {
  const std::filesystem::path list = HALVORA_PAGE_LIST;
  std::istringstream lines(read_file(list));
  std::vector<std::string> parts;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string kind, file;
    words >> kind >> file;
    if (kind == "style" || kind == "script") parts.push_back(read_file(list.parent_path() / file));
  }
  return parts;
}

TEST(DashboardPage, EmbedsTheAssembledDocumentByteForByte) {
  const std::string assembled = read_file(HALVORA_PAGE_HTML);
  ASSERT_FALSE(assembled.empty());
  EXPECT_EQ(dashboard_page(), assembled);
}

TEST(DashboardPage, IsOneSelfContainedDocumentWithEveryPartInListedOrder) {
  const std::string_view page = dashboard_page();
  const auto parts = listed_parts();
  // A missing or unreadable list would give no parts and let the loop pass without checking
  // anything.
  ASSERT_GT(parts.size(), 2u);
  std::size_t at = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    ASSERT_FALSE(parts[i].empty()) << "part " << i;
    const auto found = page.find(parts[i], at);
    ASSERT_NE(found, std::string_view::npos) << "part " << i << " missing or out of order";
    // The next search starts behind this part: 100 bytes found at 40 move it to 140.
    at = found + parts[i].size();
  }
  EXPECT_EQ(count(page, "<style>"), 1u);
  EXPECT_EQ(count(page, "<script>"), 1u);
  EXPECT_EQ(page.find("<!-- @styles -->"), std::string_view::npos);
  EXPECT_EQ(page.find("<!-- @scripts -->"), std::string_view::npos);
  // Nothing is loaded from anywhere: no linked sheet, no script file.
  EXPECT_EQ(page.find("<link"), std::string_view::npos);
  // The count of "<script>" above cannot see a tag with attributes, hence this separate search.
  EXPECT_EQ(page.find("<script src"), std::string_view::npos);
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
