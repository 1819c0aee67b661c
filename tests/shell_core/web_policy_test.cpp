// Which pages the shell's bridges answer, the bridge call format and the tray item's title.

#include "shell/web_policy.h"

#include <gtest/gtest.h>

namespace halvora::shell {
namespace {

// Scheme, host and port must all match. The same host on 4742 or without a port is foreign, and so
// is localhost, although it usually names the same machine. An address that merely appears in the
// query or as a host prefix does not count.
TEST(WebPolicyTest, DashboardPagesOnly) {
  struct Case {
    const char* uri;
    bool own;
  } cases[] = {
      {"http://127.0.0.1:4741/?compact", true},
      {"http://127.0.0.1:4741/", true},
      {"http://127.0.0.1:4741/api/state#x", true},
      {"http://127.0.0.1:4742/?compact", false},
      {"http://127.0.0.1/?compact", false},
      {"https://127.0.0.1:4741/", false},
      {"http://localhost:4741/", false},
      {"http://127.0.0.1.evil.test:4741/", false},
      {"http://user@127.0.0.1:4741/", false},
      {"http://evil.test/?http://127.0.0.1:4741/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(is_dashboard_uri(c.uri, 4741), c.own);
  }
  EXPECT_EQ(port_of_url("http://127.0.0.1:5012/?compact"), 5012);
  // A URL without a port yields 4741 and not HTTP's usual 80, while is_dashboard_uri() above
  // refuses such a URL.
  EXPECT_EQ(port_of_url("http://127.0.0.1/?compact"), 4741);
}

// A host passes if it equals the domain, in any letter case, or ends in a dot plus the domain.
// That dot separates trader.tradovate.com from eviltradovate.com. User info before the host is
// refused even when the host is right.
TEST(WebPolicyTest, BrokerPagesAreHttpsOnItsDomain) {
  EXPECT_TRUE(is_https_page_of("https://trader.tradovate.com/welcome", "tradovate.com"));
  EXPECT_TRUE(is_https_page_of("https://TRADOVATE.com/", "tradovate.com"));
  EXPECT_FALSE(is_https_page_of("http://trader.tradovate.com/", "tradovate.com")) << "plain http";
  EXPECT_FALSE(is_https_page_of("https://eviltradovate.com/", "tradovate.com"));
  EXPECT_FALSE(is_https_page_of("https://tradovate.com.evil.test/", "tradovate.com"));
  EXPECT_FALSE(is_https_page_of("https://a@tradovate.com/", "tradovate.com"));
  EXPECT_EQ(https_host("https://127.0.0.1:8443/login"), "127.0.0.1");
  EXPECT_EQ(https_host("http://127.0.0.1:8443/login"), std::nullopt);
}

TEST(WebPolicyTest, BridgeCallsAndArguments) {
  auto call = parse_bridge_call(R"({"op":"set_opacity","args":[55]})");
  // ASSERT stops the test here, because the next lines dereference call.
  ASSERT_TRUE(call);
  EXPECT_EQ(call->op, "set_opacity");
  EXPECT_EQ(opacity_alpha(call->args[0]), 0.55);
  EXPECT_FALSE(parse_bridge_call(R"({"op":7})"));
  EXPECT_FALSE(parse_bridge_call(R"({"op":"x","args":{}})"));
  EXPECT_FALSE(parse_bridge_call("not json"));

  // Numbers are percentages held between 30 and 100: 10 becomes 0.3 and 250 becomes 1.0. Anything
  // that is not a number gives nullopt, even the string "80".
  EXPECT_EQ(opacity_alpha(10), 0.3);
  EXPECT_EQ(opacity_alpha(250), 1.0);
  EXPECT_EQ(opacity_alpha("80"), std::nullopt);
  EXPECT_EQ(opacity_alpha(nullptr), std::nullopt);

  // These follow JavaScript truthiness: a non-empty string is true whatever it says, so "no"
  // counts as true.
  EXPECT_TRUE(page_truthy(true));
  EXPECT_TRUE(page_truthy(1));
  EXPECT_TRUE(page_truthy("no"));
  EXPECT_FALSE(page_truthy(0));
  EXPECT_FALSE(page_truthy(""));
  EXPECT_FALSE(page_truthy(nullptr));

  const std::string script = widget_bridge_script();
  for (const char* op : {"open_tradovate_login", "silent_reconnect", "bring_to_front", "set_opacity", "set_collapsed",
                         "hide_widget"}) {
    // The quotes are part of the search, so an operation must appear as a complete script string
    // and not as part of a longer name.
    EXPECT_NE(script.find("'" + std::string(op) + "'"), std::string::npos) << op;
  }
  // The placeholder must be gone, which shows that the operation list was really filled in.
  EXPECT_EQ(script.find("@OPS@"), std::string::npos);
  EXPECT_NE(script.find("halvora-bridge-ready"), std::string::npos);
}

// An unknown state falls back to "◆ Halvora" and still shows its label after two spaces, so a new
// dashboard state never leaves the title blank.
TEST(TrayTitleTest, GlyphsAndLabels) {
  struct Case {
    const char* state;
    const char* label;
    const char* title;
  } cases[] = {
      {"replay", "", "◇ demo"},
      {"waiting", "", "◇ Halvora"},
      {"connecting", "", "◈ Halvora"},
      {"warning", "−$1,050", "◆  −$1,050"},
      {"calm", "+$1,234", "◆  +$1,234"},
      {"critical", "−$2,000", "◆  −$2,000"},
      {"something new", "", "◆ Halvora"},
      {"something new", "+$5", "◆ Halvora  +$5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(tray_title(c.state, c.label), c.title);
  }
}

TEST(TrayTitleTest, AStateHandedOverBeforeTheItemExistsIsShownAtInstallation) {
  TrayTitleKeeper replay;
  // nullopt tells the caller there is no item to update yet; the state is kept for install().
  EXPECT_EQ(replay.offer("replay", ""), std::nullopt);
  EXPECT_EQ(replay.install().title, "◇ demo");
  EXPECT_EQ(replay.offer("calm", "+$12").value().title, "◆  +$12");

  TrayTitleKeeper quiet;
  EXPECT_EQ(quiet.install().title, "◆ Halvora");
}

}  // namespace
}  // namespace halvora::shell
