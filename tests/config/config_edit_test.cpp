/*
 * Checks how changed settings become YAML text and are put into an existing configuration without
 * disturbing the rest of it. The tests start with the text forms of numbers, flags and strings, go
 * on to rewriters that work on text in memory, and cover the functions that write the file named
 * by Config::source_path. Awkward forms are parsed again with yaml-cpp and typed by yaml_values,
 * so looking right is not enough. The file tests compare the return value, the bytes on disk and
 * the captured warnings, because a refused or partial save has to show in all three.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <yaml-cpp/yaml.h>

#include "config/config_edit.h"
#include "config/config_fixtures.h"
#include "config/yaml_values.h"
#include "platform/files.h"

namespace halvora {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::TempDir;

// Whole doubles lose their decimal point, a million is not put in exponent form, and negative zero
// becomes a plain 0.
TEST(ValueForms, NumbersAndFlags) {
  struct Case {
    double value;
    const char* form;
  } cases[] = {{300, "300"}, {300.0, "300"}, {812.5, "812.5"}, {0.1, "0.1"},
               {-2.5, "-2.5"}, {0, "0"},     {-0.0, "0"},      {1000000, "1000000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    EXPECT_EQ(yaml_number(c.value), c.form);
    // Compared as doubles, so -0.0 passes although its form drops the sign: 0 equals -0.0.
    EXPECT_EQ(*yaml_values::parse_number(yaml_number(c.value)), c.value);
  }
  // A third has no exact decimal form. fmt's default prints the shortest digits that parse back to
  // the same double, which is why the next check can ask for exact equality.
  EXPECT_EQ(yaml_number(1.0 / 3), fmt::format("{}", 1.0 / 3));
  EXPECT_EQ(*yaml_values::parse_number(yaml_number(1.0 / 3)), 1.0 / 3);
  // Infinity and NaN have no form here; the call throws, so neither can end up in a settings line.
  EXPECT_THROW(yaml_number(std::numeric_limits<double>::infinity()), std::invalid_argument);
  EXPECT_THROW(yaml_number(std::nan("")), std::invalid_argument);
  EXPECT_EQ(YamlValue(true).form(), "true");
  EXPECT_EQ(YamlValue(false).form(), "false");
  EXPECT_EQ(YamlValue(9).form(), "9");
}

// Reads `key: <form>  # c` back the way the loader does and gives the text, or nothing when it is not text.
std::optional<std::string> read_back(const std::string& form) {
  // The trailing comment is part of the check: an unquoted `NY #2` would end at the space before
  // the hash and come back as `NY`.
  const YAML::Node root = YAML::Load("k: " + form + "  # c\n");
  const auto typed = yaml_values::to_json(root["k"]);
  // Without quotes, 123 or null would be typed as something other than text. Returning nothing
  // makes the caller's comparison fail cleanly instead of get() throwing.
  if (!typed.is_string()) return std::nullopt;
  return typed.get<std::string>();
}

TEST(ValueForms, OrdinaryTextStaysPlain) {
  // These need no quotes because the special characters stand where YAML reads them literally: a
  // hash with no space before it, a colon with no space after it, quotes and backslashes that are
  // not the first character.
  for (const char* text :
       {"NY open", "firm", "Samantha (Enhanced)", "London 08:00", "50K", "a#b", "Zoë", "say \"hi\"", "back\\slash"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(yaml_text(text), text);
  }
}

TEST(ValueForms, AwkwardTextIsQuotedAndReadsBackExactly) {
  // Each text would be changed or misread if left plain: words and digits typed as null, flag or
  // number, outer spaces trimmed, leading characters that start YAML syntax, control characters
  // and line breaks. The last one would add an `environment` key of its own if its newline were
  // written raw.
  const std::string cases[] = {"NY #2",   "null",      "~",           "yes",           "No",
                               "123",     "1.5",       "1e3",         "a: b",          " lead",
                               "trail ",  "line\nbreak",   "tab\tin",
                               "",        "[x]",       "{a: 1}",      "&anchor",       "*alias",
                               "!tag x",  "- dash",    "'single'",    "\"double\"",    "@at",
                               "%pct",    "`tick",     "|",           ">",             "a\x01z",
                               "del\x7f", "nel\xc2\x85", "ls\xe2\x80\xa8", "x\nenvironment: live"};
  for (const auto& text : cases) {
    SCOPED_TRACE(yaml_values::literal(YAML::Node(text)));
    const std::string form = yaml_text(text);
    EXPECT_EQ(form.front(), '"');
    // A setting takes up one line of the file, so a line break inside the text has to be escaped.
    EXPECT_EQ(form.find('\n'), std::string::npos);
    EXPECT_EQ(read_back(form), text);
  }
}

TEST(ValueForms, KeysAndQuotedForms) {
  EXPECT_EQ(yaml_key_text("NQ"), "NQ");
  // Left plain, `A: B` would split at its first colon, `#1` would be a comment, NULL and 12 would
  // not be typed as text, and the last two would open a complex key and a list item.
  for (const std::string text : {"A: B", "#1", "NULL", "12", "? Q", "- X"}) {
    SCOPED_TRACE(text);
    const YAML::Node root = YAML::Load(yaml_key_text(text) + ": { multiplier: 2 }\n");
    EXPECT_EQ(yaml_values::to_json(root.begin()->first), text);
  }
  // Unlike yaml_text, which leaves 50K plain, this form quotes it regardless. Inner quotes and
  // backslashes each gain a backslash.
  EXPECT_EQ(yaml_quoted("50K"), "\"50K\"");
  EXPECT_EQ(yaml_quoted("the \"A\" team\\"), "\"the \\\"A\\\" team\\\\\"");
}

TEST(LineRewriter, KeepsIndentationCommentsAndOtherLines) {
  const std::string text =
      "# top comment\n"
      "rules:\n"
      "  daily_loss_limit: 300   # hard stop, spacing kept\n"
      "  max_contracts:   4\n"
      "\n"
      "coach:\r\n"
      "    tone: blunt #no space after hash\r\n"
      "  voice_name: \"a #1\"  # quoted hash is value\n"
      "tone: top-level stays\n"
      "alerts:\n"
      "  voice_name: plain#glued";
  // A key matches on indented lines under any section, so both voice_name lines change while the
  // tone at column zero stays. Spaces after the colon shrink to one, those before a comment stay,
  // and `plain#glued` is replaced whole because its hash belongs to the value. The last line gains
  // a newline.
  const auto out = rewrite_setting_lines(
      text, {{"daily_loss_limit", 812.5}, {"max_contracts", 2}, {"tone", "firm"}, {"voice_name", "NY #2"}});
  EXPECT_EQ(out.text,
            "# top comment\n"
            "rules:\n"
            "  daily_loss_limit: 812.5   # hard stop, spacing kept\n"
            "  max_contracts: 2\n"
            "\n"
            "coach:\r\n"
            "    tone: firm #no space after hash\r\n"
            "  voice_name: \"NY #2\"  # quoted hash is value\n"
            "tone: top-level stays\n"
            "alerts:\n"
            "  voice_name: \"NY #2\"\n");
  EXPECT_THAT(out.missing, IsEmpty());
}

TEST(LineRewriter, ReportsKeysWithoutALineSorted) {
  // The changes are given as tone, max_contracts, edge; the one with a line is still applied, and
  // the others come back in alphabetical order.
  const auto out = rewrite_setting_lines("rules:\n  max_contracts: 4\n",
                                         {{"tone", "firm"}, {"max_contracts", 3}, {"edge", "off"}});
  EXPECT_EQ(out.text, "rules:\n  max_contracts: 3\n");
  EXPECT_THAT(out.missing, ElementsAre("edge", "tone"));
}

TEST(PersistConfig, WritesTheFileAndReportsWhatWasMissing) {
  TempDir dir;
  Config cfg;
  EXPECT_FALSE(persist_config(cfg, {{"tone", "firm"}}));  // no file behind this record

  cfg.source_path = dir.write("config.yaml", "rules:\n  daily_loss_limit: 300 # stop\n");
  LogCapture log("kestrin.ui");
  EXPECT_TRUE(persist_config(cfg, {{"daily_loss_limit", 500}}));
  EXPECT_EQ(read_file(*cfg.source_path), "rules:\n  daily_loss_limit: 500 # stop\n");
  EXPECT_THAT(log.warnings(), IsEmpty());

  // A key without a line does not hold back the others: 400 reaches the file, and false tells the
  // caller that not everything was saved.
  EXPECT_FALSE(persist_config(cfg, {{"tone", "firm"}, {"daily_loss_limit", 400}}));
  EXPECT_EQ(read_file(*cfg.source_path), "rules:\n  daily_loss_limit: 400 # stop\n");
  EXPECT_THAT(log.warnings(), ElementsAre("settings not found in config.yaml, not persisted: tone"));

  cfg.source_path = dir.path() / "gone" / "config.yaml";
  EXPECT_FALSE(persist_config(cfg, {{"tone", "firm"}}));
  // The warning about tone is still in the capture, so the new one is at index 1; the size check
  // guards that access.
  ASSERT_EQ(log.warnings().size(), 2u);
  EXPECT_THAT(log.warnings()[1], ::testing::StartsWith("could not persist rules to " + cfg.source_path->string()));
}

// What the line rewriter wrote is read back: a line that only looks like a setting (inside a value
// that spans lines) or a new value that would not read as written stops the write.
TEST(PersistConfig, WritesOnlyWhatReadsBackAsExactlyTheNewValue) {
  // An empty reason also selects the branch that compares with one fixed file text, so a second
  // case that gets written would need its own expected text.
  struct Case {
    const char* name;
    std::string text;
    ConfigChanges changed;
    std::string reason;  // empty: written
  } cases[] = {
      {"a quoted name continued on the next line",
       "alerts:\n  voice: true\n  voice_name: \"Daniel\n    (Enhanced)\"\n",
       {{"voice_name", "Samantha (Enhanced)"}},
       "'alerts.voice_name' would not read back as the new value"},
      {"a tone line inside the persona text",
       "coach:\n  tone: firm\n  persona: |\n    Speak plainly.\n    tone: warm\n",
       {{"tone", "blunt"}},
       "line 5 only looks like a setting: it stands inside another value"},
      {"a folded text continued with a key-like line",
       "coach:\n  persona: >\n    Be kind.\n    edge: soft\n  edge: strong\n",
       {{"edge", "off"}},
       "line 4 only looks like a setting: it stands inside another value"},
      {"the same setting in two sections",
       "rules:\n  max_contracts: 4\nother:\n  max_contracts: 2 # both\n",
       {{"max_contracts", 3}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Config cfg;
    cfg.source_path = dir.write("config.yaml", c.text);
    LogCapture log("kestrin.ui");
    const bool saved = persist_config(cfg, c.changed);
    if (c.reason.empty()) {
      EXPECT_TRUE(saved);
      EXPECT_THAT(log.warnings(), IsEmpty());
      EXPECT_EQ(read_file(*cfg.source_path), "rules:\n  max_contracts: 3\nother:\n  max_contracts: 3 # both\n");
      continue;
    }
    EXPECT_FALSE(saved);
    EXPECT_EQ(read_file(*cfg.source_path), c.text);
    // A refused write must leave no helper file beside the config either.
    EXPECT_THAT(dir.names(), ElementsAre("config.yaml"));
    EXPECT_THAT(log.warnings(),
                ElementsAre("could not persist rules to " + cfg.source_path->string() + ": " + c.reason));
  }
}

TEST(TopLevelRewriter, SetsTheKeyLineAndKeepsEverythingElse) {
  // The key counts only at column zero; the indented one keeps its 9. A value on the lines below
  // the key is folded into the key's line, so the old `2` does not linger. Appending adds the
  // missing newline and a blank line, but no second blank line when the text already ends with
  // one.
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  } cases[] = {
      {"comment above and after the value kept",
       "feed: stream\n# how often\nopen_risk_seconds: 2   # 0 = off\nrules:\n  open_risk_seconds: 9\n",
       "feed: stream\n# how often\nopen_risk_seconds: 1.5   # 0 = off\nrules:\n  open_risk_seconds: 9\n"},
      {"line ends kept", "open_risk_seconds: 2\r\ntimezone: auto", "open_risk_seconds: 1.5\r\ntimezone: auto"},
      {"a body under the key was the old value",
       "open_risk_seconds:\n  2\n\n# next\nfeed: poll\n", "open_risk_seconds: 1.5\n\n# next\nfeed: poll\n"},
      {"absent: appended after a blank line", "feed: poll", "feed: poll\n\nopen_risk_seconds: 1.5\n"},
      {"only an indented one: appended", "rules:\n  open_risk_seconds: 9\n\n",
       "rules:\n  open_risk_seconds: 9\n\nopen_risk_seconds: 1.5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rewrite_top_level_text(c.text, "open_risk_seconds", 1.5), c.expected);
  }
  // A text that would not read back is refused rather than written.
  EXPECT_THROW(rewrite_top_level_text("open_risk_seconds: 2\nfeed: [unclosed\n", "open_risk_seconds", 5),
               std::runtime_error);
}

TEST(TopLevelRewriter, PersistsOnlyAnExistingFile) {
  TempDir dir;
  Config cfg;
  EXPECT_FALSE(persist_top_level(cfg, "open_risk_seconds", 5));  // no file behind this record

  cfg.source_path = dir.write("config.yaml", "# reads\nopen_risk_seconds: 2 # seconds\n");
  LogCapture log("kestrin.ui");
  EXPECT_TRUE(persist_top_level(cfg, "open_risk_seconds", 0));
  EXPECT_EQ(read_file(*cfg.source_path), "# reads\nopen_risk_seconds: 0 # seconds\n");
  EXPECT_THAT(log.warnings(), IsEmpty());

  // The folder exists but the file does not: saving must fail with a warning and not create a
  // config holding a single key.
  cfg.source_path = dir.path() / "gone.yaml";
  EXPECT_FALSE(persist_top_level(cfg, "open_risk_seconds", 5));
  EXPECT_FALSE(std::filesystem::exists(*cfg.source_path));
  ASSERT_EQ(log.warnings().size(), 1u);
  EXPECT_THAT(log.warnings()[0], ::testing::StartsWith("could not persist open_risk_seconds: "));
}

}  // namespace
}  // namespace halvora
