/*
 * Holds the fast JSON reader to nlohmann::json, which serves as the reference throughout. A text
 * goes through both, and the fast side may either give exactly the library's value or decline. An
 * empty result from parse therefore covers two situations: the text is bad JSON, or it is one the
 * reader cannot vouch for and the caller must ask the library. The event walk is held to the same
 * bargain without building a value.
 */
#include "app/fast_json.h"

#include <bit>
#include <cstdint>

#include <gtest/gtest.h>

namespace halvora {
namespace {

using json = nlohmann::json;

// Equal values of equal types, down to the sign of a zero: an unsigned 5 is not a float 5.0.
bool same(const json& a, const json& b) {
  // The types are compared first because the library's own == calls 5 and 5.0 equal. The size
  // check is what lets the loops below look from one side only and index b without a bounds check.
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  // Compared as bits because -0.0 == 0.0 holds for doubles, while their sign bits differ.
  if (a.is_number_float()) return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
  return a == b;
}

TEST(FastJson, GivesTheLibrarysOwnValueOrLeavesItToTheLibrary) {
  struct Case {
    const char* name;
    std::string text;
    bool vouched;  // else the caller must ask the library
  } cases[] = {
      {"a frame record", R"({"delay": 1, "frame": {"e": "props", "d": {"entityType": "fill", "entity": {"id": 100000,
        "accountId": 1, "timestamp": "2026-12-15T00:00:00Z", "action": "Buy", "qty": 1, "price": 21000.25}}}})", true},
      {"whole numbers: unsigned, or signed with a minus", "[0, -0, 7, -7, 18446744073709551615, -9223372036854775808]",
       true},
      {"numbers with a fraction or an exponent", "[0.1, -0.0, 1e3, 1E+2, 2.5e-3, 123456789.123456789, 4.9e-324]", true},
      {"texts with escapes", R"(["tab\tquote\"slash\/back\\", "\u00e9\u20ac", "\ud83d\ude00", "\u0000x", "plain é"])",
       true},
      {"a repeated key keeps its last value", R"({"k": 1, "k": {"a": [1, 2]}, "\"q\"": null, "": true})", true},
      {"empty containers and literals", R"([{}, [], [[]], true, false, null, "x"])", true},
      {"a bare value", "  42  ", true},
      {"past the unsigned range", "[18446744073709551616]", false},
      {"past the signed range", "[-9223372036854775809]", false},
      {"an exponent out of range", "[1e400]", false},
      {"a byte-order mark", "\xEF\xBB\xBF[1]", false},
      {"nested deeper than the fast reader goes", std::string(300, '[') + std::string(300, ']'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fast = fast_json::parse(c.text);
    // A declined text is often still good JSON: 18446744073709551616 is one past the largest
    // unsigned 64-bit value, and the library falls back to a double for it.
    ASSERT_EQ(fast.has_value(), c.vouched);
    if (fast) {
      EXPECT_TRUE(same(*fast, json::parse(c.text))) << fast->dump() << "\n" << json::parse(c.text).dump();
    }
  }
}

TEST(FastJson, RefusesWhatTheLibraryRefuses) {
  for (const char* text : {"", "[1,]", "[1] x", "{\"a\" 1}", "[01]", "[1.]", "[-]", "[\"\x01\"]", "[\"\\ud800\"]",
                           "[\"\\udc00\"]", "[\"\xed\xa0\x80\"]", "[\"\xc0\xaf\"]", "[\"\xff\"]", "[nul]", "// no\n[]",
                           "[\"\\x\"]", "[1 2]"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(fast_json::parse(text).has_value());
    // An empty result alone could also mean "cannot vouch", so the library is asked too, which
    // proves that the row really is bad JSON.
    EXPECT_FALSE(json::accept(text));
  }
}

// The whole-fixture check walks the text without building it. Where the library would refuse a number,
// or the fast reader cannot vouch for one, the walk stands aside too: else a fixture that passed the
// check would fail while playing.
TEST(FastJson, WalkStandsAsideWhereTheLibraryMightDisagree) {
  class Count final : public fast_json::Events {
   public:
    int values = 0;
    void value(fast_json::Kind, std::string_view) override { ++values; }
    void key(std::string_view) override {}
    void end_object() override {}
    void end_array() override {}
  };
  struct Case {
    const char* name;
    std::string text;
    // The quoted "1e999" is walked because it is text; the same digits without quotes overflow a
    // double and stop the walk.
    bool walked;
  } cases[] = {
      {"ordinary numbers", "[0, -7, 0.5, 1e300, -1.5e-300, 18446744073709551615]", true},
      {"a broker figure as text", R"({"openPnL": "1e999"})", true},
      {"past the range of a double", R"({"openPnL": 1e999})", false},
      {"past it below zero", "[-1e400]", false},
      {"a whole number past every integer", "[18446744073709551616]", false},
      {"smaller than the smallest double", "[1e-400]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Count count;
    EXPECT_EQ(fast_json::walk(c.text, count), c.walked);
    // The rule runs one way: what was walked must be acceptable to the library, but a refused text
    // may still be. The count shows that events were in fact delivered.
    if (c.walked) {
      EXPECT_GT(count.values, 0);
      EXPECT_TRUE(json::accept(c.text)) << "walked where the library refuses";
    }
  }
}

}  // namespace
}  // namespace halvora
