#include "platform/log.h"

#include <gtest/gtest.h>

namespace halvora {
namespace {

// Outside text never starts a line of its own in the log.
TEST(LogText, ControlCharactersBecomeEscapesAndEverythingElseStays) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"NY #2", "NY #2"},
      {"a\nb", "a\\nb"},
      {"x\r\n12:00:00 INFO    forged", "x\\r\\n12:00:00 INFO    forged"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"Zürich — café", "Zürich — café"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace halvora
