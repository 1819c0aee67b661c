// The stream's framing and its first reply, without a socket.

#include "live/user_feed.h"

#include <gtest/gtest.h>

namespace halvora {
namespace {

using json = nlohmann::json;
using Kind = FeedFrame::Kind;

// The first character picks the kind, and the rest must fit it: "o" opens, while "open" is
// unknown. Text that does not parse gives the kind unknown with no messages, code 0 and an empty
// reason, and no exception, so a bad frame cannot end the stream by itself.
TEST(FeedFrame, ReadsTheBrokersFramingAndNothingElse) {
  struct Case {
    const char* name;
    std::string text;
    Kind kind;
    // An empty array is still a valid frame of messages, with a count of 0; it is the kind that
    // sets it apart from an unreadable one.
    std::size_t messages;
    long long code;
    std::string reason;
  } cases[] = {
      {"open", "o", Kind::open, 0, 0, ""},
      {"heartbeat", "h", Kind::heartbeat, 0, 0, ""},
      {"two messages in one frame", R"(a[{"e":"props","d":{}},{"s":200,"i":0}])", Kind::messages, 2, 0, ""},
      {"an empty message array", "a[]", Kind::messages, 0, 0, ""},
      {"close with code and reason", R"(c[3000,"Go away!"])", Kind::close, 0, 3000, "Go away!"},
      {"close without a reason", "c[1000]", Kind::close, 0, 1000, ""},
      {"empty", "", Kind::unknown, 0, 0, ""},
      {"open with trailing text", "open", Kind::unknown, 0, 0, ""},
      {"messages that are not JSON", "a[{broken", Kind::unknown, 0, 0, ""},
      {"messages that are not a list", R"(a{"e":"props"})", Kind::unknown, 0, 0, ""},
      {"a close that is not a list", R"(c"bye")", Kind::unknown, 0, 0, ""},
      {"the client's own heartbeat", "[]", Kind::unknown, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FeedFrame frame = read_feed_frame(c.text);
    EXPECT_EQ(frame.kind, c.kind);
    EXPECT_EQ(frame.messages.size(), c.messages);
    EXPECT_EQ(frame.close_code, c.code);
    EXPECT_EQ(frame.close_reason, c.reason);
  }
}

// The third argument is empty in both requests, yet its line has to stay: without that blank line
// the body would move up into its place.
TEST(FeedFrame, RequestsAreFourLines) {
  EXPECT_EQ(feed_request("authorize", 0, "", "eyJtoken"), "authorize\n0\n\neyJtoken");
  EXPECT_EQ(feed_request("user/syncrequest", 1, "", R"({"users":[77]})"), "user/syncrequest\n1\n\n{\"users\":[77]}");
}

TEST(SyncSnapshot, TheFirstReplyIsCutToItsTradingDayLikeARestSnapshot) {
  auto day = [](int d) { return json{{"year", 2026}, {"month", 12}, {"day", d}}; };
  // The 15th is the trading day here. Entries of the 14th, a position and a fill, are there to be
  // dropped, and the null orders, the entries with id 5 and the "junk" string test input that does
  // not fit.
  const json sync = {
      {"users", json::array({{{"id", 77}}})},
      {"accounts", json::array({{{"id", 1}, {"name", "Eval A"}}})},
      {"cashBalances", json::array({{{"id", 9}, {"accountId", 1}, {"tradeDate", day(15)}, {"realizedPnL", -40.0}}})},
      {"positions", json::array({{{"id", 3}, {"accountId", 1}, {"contractId", 7}, {"tradeDate", day(15)}, {"netPos", 2},
                                  {"bought", 2}, {"boughtValue", 201.0}, {"sold", 0}, {"soldValue", 0.0}},
                                 {{"id", 4}, {"accountId", 1}, {"contractId", 7}, {"tradeDate", day(14)}, {"netPos", 0}}})},
      {"fills", json::array({{{"id", 10}, {"tradeDate", day(14)}}, {{"id", 11}, {"tradeDate", day(15)}}, {{"id", 12}}})},
      {"orders", nullptr},
      {"contracts", json::array({{{"id", 7}, {"name", "NQZ6"}, {"contractMaturityId", 1}}})},
      {"fillPairs", json::array()},
      {"userAccountAutoLiqs", json::array({{{"id", 1}, {"dailyLossAutoLiq", 1000}}, {{"id", 5}}})},
      {"marginSnapshots", json::array({{{"id", 1}, {"autoLiqLevel", 1200}}, "junk"})},
  };
  const json snap = sync_snapshot(sync);
  EXPECT_EQ(snap["trade_date"], "2026-12-15");
  EXPECT_EQ(snap["accounts"].size(), 1u);
  ASSERT_EQ(snap["fills"].size(), 2u);  // yesterday's fill is dropped; one without a date stays
  EXPECT_EQ(snap["fills"][0]["id"], 11);
  ASSERT_EQ(snap["positions"].size(), 1u);
  // The reply has no netPrice, so it is worked out from the buys: 201 / 2 = 100.5.
  EXPECT_DOUBLE_EQ(snap["positions"][0]["netPrice"].get<double>(), 100.5);
  // A null list becomes an empty array, so readers can loop over it without a check.
  EXPECT_EQ(snap["orders"], json::array());
  EXPECT_EQ(snap["contracts"][0]["name"], "NQZ6");
  // The broker's settings and margin levels pass through, for the accounts of the reply only.
  EXPECT_EQ(snap["userAccountAutoLiqs"], json::parse(R"([{"id":1,"dailyLossAutoLiq":1000}])"));
  // The string in the list is passed over without an error, and the entry for account 1 stays.
  EXPECT_EQ(snap["marginSnapshots"], json::parse(R"([{"id":1,"autoLiqLevel":1200}])"));

  // An object with nothing in it gives a snapshot without a day. A reply that is no object at all,
  // such as a refusal sent as plain text, throws, so it cannot pass for an empty account.
  EXPECT_EQ(sync_snapshot(json::object())["trade_date"], nullptr);
  EXPECT_THROW(sync_snapshot(json("Access is denied")), std::runtime_error);
}

}  // namespace
}  // namespace halvora
