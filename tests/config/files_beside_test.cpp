// The files beside config.yaml: .env, account_rules.json and .device_id.

#include <time.h>
#include <unistd.h>

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/config_fixtures.h"
#include "platform/files.h"

namespace halvora {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

// The base that the override tests build on; max_contracts is 3 here, which matters where an
// override of 2.9 is laid over it.
constexpr const char* FULL_RULES =
    "rules:\n  daily_loss_limit: 400\n  max_trades_per_day: 6\n  max_consecutive_losses: 2\n"
    "  cooldown_minutes: 10\n  revenge_window_seconds: 120\n  max_contracts: 3\n";

// Gives each test its own folder and an environment without the loader's variables. Members are
// destroyed in reverse order, so the variables are put back before the folder is removed.
class BesideFiles : public ::testing::Test {
 protected:
  // Writes config.yaml anew on each call but leaves .env, .device_id and account_rules.json as the
  // test last wrote them, so a second load sees what the first one left behind.
  Config load(bool need_creds) { return load_config(dir.write("config.yaml", FULL_RULES), need_creds); }

  TempDir dir;
  // Loading an env file sets variables in the test process itself. The extra names are those
  // EnvFileLines uses; listing them here gets them cleared first and restored afterwards.
  ScopedEnv env{[] {
    auto names = testing::loader_env_names();
    names.insert(names.end(), {"HALVORA_T_PLAIN", "HALVORA_T_QUOTED", "HALVORA_T_SINGLE", "HALVORA_T_EXPORT",
                               "HALVORA_T_SPACES", "HALVORA_T_EQUALS", "HALVORA_T_KEEP", "HALVORA_T_EMPTY",
                               "HALVORA_T_HALF", "HALVORA_T_CRLF"});
    return names;
  }()};
};

// A complete login without a token or a device id, so a load that needs credentials has to find or
// create the id.
const std::string API_KEY_SET =
    "TRADOVATE_USERNAME=trader\nTRADOVATE_PASSWORD=secret\nTRADOVATE_CID=1234\nTRADOVATE_SEC=abc-def\n";

TEST_F(BesideFiles, EnvFileLines) {
  // Set before the file is read and named in it too, to show that a variable already present is
  // kept.
  env.set("HALVORA_T_KEEP", "from the shell");
  // The rules behind the expected values: the first equals sign splits the line, an `export`
  // prefix is dropped, spaces around name and value are trimmed, quotes go only as a matching
  // pair, and a carriage return at the end is removed.
  dir.write(".env",
            "# a comment\n"
            "\n"
            "HALVORA_T_PLAIN=plain\n"
            "HALVORA_T_QUOTED=\"double quoted\"\n"
            "HALVORA_T_SINGLE='single'\n"
            "export HALVORA_T_EXPORT=exported\n"
            "  HALVORA_T_SPACES =  padded value  \n"
            "HALVORA_T_EQUALS=a=b=c\n"
            "HALVORA_T_KEEP=from the file\n"
            "HALVORA_T_EMPTY=\n"
            "HALVORA_T_HALF=\"unbalanced\n"
            "HALVORA_T_CRLF=windows\r\n"
            "not a variable line\n"
            "BAD-NAME=x\n"
            "   # indented comment=1\n");
  load_env_file(dir.path() / ".env");
  struct Case {
    const char* name;
    std::optional<std::string> expected;
  } cases[] = {
      {"HALVORA_T_PLAIN", "plain"},          {"HALVORA_T_QUOTED", "double quoted"},
      {"HALVORA_T_SINGLE", "single"},        {"HALVORA_T_EXPORT", "exported"},
      {"HALVORA_T_SPACES", "padded value"},  {"HALVORA_T_EQUALS", "a=b=c"},
      {"HALVORA_T_KEEP", "from the shell"},  {"HALVORA_T_EMPTY", ""},
      {"HALVORA_T_HALF", "\"unbalanced"},    {"HALVORA_T_CRLF", "windows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* v = ::getenv(c.name);
    // HALVORA_T_EMPTY must be set to an empty string, not left unset. Stopping here also keeps a
    // null pointer out of the std::string below.
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v), *c.expected);
  }
  // A hyphen is not accepted in a name, so that line is skipped without stopping the lines after
  // it.
  EXPECT_EQ(::getenv("BAD-NAME"), nullptr);
  EXPECT_NO_THROW(load_env_file(dir.path() / "missing.env"));
}

// Starts from the default Credentials, so a case names just the fields that should differ and the
// comparison also catches fields filled by mistake.
Credentials creds(const std::function<void(Credentials&)>& fill) {
  Credentials c;
  fill(c);
  return c;
}

TEST_F(BesideFiles, CredentialModes) {
  // The expected value covers what must stay at its default too: with a token, the user name and
  // password from the same file are not taken over, and an incomplete set yields nothing.
  struct Case {
    const char* name;
    std::string env_file;
    bool need_creds;
    Credentials expected;
  } cases[] = {
      {"token wins over a complete API-key set",
       API_KEY_SET + "TRADOVATE_ACCESS_TOKEN=\"  tok-123  \"\n",
       true,
       creds([](Credentials& c) { c.access_token = "tok-123"; })},
      {"blank token and an incomplete set wait for a token",
       "TRADOVATE_ACCESS_TOKEN=   \nTRADOVATE_USERNAME=trader\nTRADOVATE_PASSWORD=secret\nTRADOVATE_SEC=\n",
       true,
       Credentials{}},
      {"app id and version come from the environment",
       "TRADOVATE_APP_ID=MyApp\nTRADOVATE_APP_VERSION=2.0\n",
       true,
       creds([](Credentials& c) {
         c.app_id = "MyApp";
         c.app_version = "2.0";
       })},
      {"API-key set with its own device id",
       API_KEY_SET + "TRADOVATE_DEVICE_ID=dev-1\n",
       true,
       creds([](Credentials& c) {
         c.username = "trader";
         c.password = "secret";
         c.cid = 1234;
         c.sec = "abc-def";
         c.device_id = "dev-1";
       })},
      {"replay keeps the defaults even with a full env file",
       API_KEY_SET + "TRADOVATE_ACCESS_TOKEN=tok\nTRADOVATE_APP_ID=MyApp\n",
       false,
       Credentials{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    // Variables already set win over the file, so without a scope per case the token loaded by the
    // first one would carry over into the next.
    ScopedEnv scoped(testing::loader_env_names());
    // The AI key is added to each case, including replay, to show that it is read whether or not
    // broker credentials are needed.
    folder.write(".env", c.env_file + "ANTHROPIC_API_KEY=sk-test\n");
    auto cfg = load_config(folder.write("config.yaml", FULL_RULES), c.need_creds);
    EXPECT_EQ(cfg.creds.access_token, c.expected.access_token);
    EXPECT_EQ(cfg.creds.username, c.expected.username);
    EXPECT_EQ(cfg.creds.password, c.expected.password);
    EXPECT_EQ(cfg.creds.cid, c.expected.cid);
    EXPECT_EQ(cfg.creds.sec, c.expected.sec);
    EXPECT_EQ(cfg.creds.app_id, c.expected.app_id);
    EXPECT_EQ(cfg.creds.app_version, c.expected.app_version);
    EXPECT_EQ(cfg.creds.device_id, c.expected.device_id);
    EXPECT_EQ(cfg.anthropic_api_key, "sk-test");
    // No case here needs a generated id: the login uses a token, is incomplete, is not wanted, or
    // brings its own id.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / ".device_id"));
  }
}

TEST_F(BesideFiles, DeviceIdIsCreatedOnceAndReused) {
  dir.write(".env", API_KEY_SET);
  auto first = load(true);
  // The form of a random (version 4) UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(first.creds.device_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << first.creds.device_id;
  EXPECT_EQ(read_file(dir.path() / ".device_id"), first.creds.device_id) << "no trailing newline";
  auto second = load(true);
  EXPECT_EQ(second.creds.device_id, first.creds.device_id);
  EXPECT_EQ(second.creds.cid, 1234);

  // Surrounding blanks are trimmed from a stored id, and the id itself need not look like a UUID.
  dir.write(".device_id", "  kept-id \n");
  EXPECT_EQ(load(true).creds.device_id, "kept-id");

  // An empty id would reach the broker's login; a fresh one replaces it.
  dir.write(".device_id", " \n");
  auto fresh = load(true).creds.device_id;
  // 32 hex digits and four hyphens, the length of a newly made id.
  EXPECT_EQ(fresh.size(), 36u);
  EXPECT_EQ(read_file(dir.path() / ".device_id"), fresh);
}

TEST_F(BesideFiles, CredentialFailuresStopTheStartAndWriteNothing) {
  const auto env_path = (dir.path() / ".env").string();
  const auto id_path = (dir.path() / ".device_id").string();
  {
    SCOPED_TRACE("non-numeric client id");
    // `12a` starts with digits, so this fails only if the whole value has to be a number.
    dir.write(".env", "TRADOVATE_USERNAME=u\nTRADOVATE_PASSWORD=p\nTRADOVATE_CID=12a\nTRADOVATE_SEC=s\n");
    try {
      load(true);
      // Reached when load returns normally. The try block stands in for EXPECT_THROW because the
      // exact message is checked as well.
      ADD_FAILURE() << "loaded";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), env_path + ": TRADOVATE_CID must be a whole number, not '12a'");
    }
    // The client id is checked before a device id is stored, so a failed start leaves no new file.
    EXPECT_FALSE(std::filesystem::exists(id_path));
  }
  // The failed load may have left `12a` in the process environment, where it would win over the
  // corrected file. On exit this scope restores what it found, and then the fixture's scope
  // restores the state from before the test.
  ScopedEnv fresh(testing::loader_env_names());
  dir.write(".env", API_KEY_SET);
  {
    SCOPED_TRACE(".device_id is a folder");
    // Something is there but cannot be read as a file; that has to stop the start, not count as a
    // missing id to be replaced.
    std::filesystem::create_directory(id_path);
    try {
      load(true);
      ADD_FAILURE() << "loaded";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), id_path + ": Is a directory (cannot read the device id)");
    }
    std::filesystem::remove(id_path);
  }
}

TEST_F(BesideFiles, UnwritableDeviceIdStopsTheStart) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  dir.write(".env", API_KEY_SET);
  // Both files are written while the folder still accepts new entries.
  const auto path = dir.write("config.yaml", FULL_RULES);
  // Read and execute still let the loader open .env and config.yaml, but no new file can be
  // created beside them.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  try {
    load_config(path, true);
    ADD_FAILURE() << "loaded";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()), (dir.path() / ".device_id").string() + ": Permission denied (cannot write the device id)");
  }
  // TempDir's destructor ignores removal errors, so without write permission the folder would
  // silently stay behind.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
}

TEST_F(BesideFiles, AccountRuleOverrides) {
  // The warnings hold only beginnings, since the one for broken JSON goes on with text after its
  // open bracket. In the case with two bad values they are expected with cooldown_minutes first,
  // although the JSON names max_contracts first.
  struct Case {
    const char* name;
    std::string json;
    std::string expected;  // the stored overrides
    std::vector<std::string> warnings;
  } cases[] = {
      {"only rule fields, in rule order",
       R"({"Acct A": {"note": "x", "max_contracts": 2.9, "daily_loss_limit": 250}, "Acct B": {}})",
       R"({"Acct A":{"daily_loss_limit":250,"max_contracts":2.9},"Acct B":{}})",
       {}},
      {"members that are not objects are dropped", R"({"A": 5, "B": [1], "C": {"max_contracts": 1}})",
       R"({"C":{"max_contracts":1}})", {}},
      {"a root that is not an object", R"([{"max_contracts": 1}])", "{}", {}},
      {"values that are not numbers are dropped with a warning",
       R"({"A": {"max_contracts": "2", "cooldown_minutes": true, "max_trades_per_day": 4}})",
       R"({"A":{"max_trades_per_day":4}})",
       {"config: account_rules.json 'A' cooldown_minutes is not a number — ignored",
        "config: account_rules.json 'A' max_contracts is not a number — ignored"}},
      {"broken JSON", R"({"A": {)", "{}", {"config: could not read account_rules.json — ignored ("}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("account_rules.json", c.json);
    LogCapture log("kestrin.config", spdlog::level::warn);
    auto cfg = load(false);
    // Comparing the dumped text checks the order of the fields too. The stored 2.9 is kept as
    // written; it becomes a whole number when the rules are worked out.
    EXPECT_EQ(cfg.account_rule_overrides.dump(), c.expected);
    // Has to stop the test on a mismatch, because the loop below indexes both lists.
    ASSERT_EQ(log.warnings().size(), c.warnings.size());
    for (std::size_t i = 0; i < c.warnings.size(); ++i) EXPECT_THAT(log.warnings()[i], ::testing::StartsWith(c.warnings[i]));
  }
}

TEST_F(BesideFiles, OverrideLaidOverTheBaseRules) {
  dir.write("account_rules.json", R"({"Acct A": {"max_contracts": 2.9, "other": 1}, "Empty": {}})");
  auto cfg = load(false);
  auto a = cfg.rules_for("Acct A");
  Rules expected = cfg.rules;
  // 2.9 is cut to 2, not rounded; rounding would give 3, the base value, and hide whether the
  // override was applied at all. The field `other` is no rule and changes nothing.
  expected.max_contracts = 2;
  EXPECT_EQ(a, expected);
  EXPECT_EQ(cfg.override_key_for("Acct A"), "Acct A");
  EXPECT_EQ(cfg.rules_for("Empty"), cfg.rules) << "an override without fields still governs";
  // The key tells an account with an empty override from one without any, although both end up
  // with the base rules.
  EXPECT_EQ(cfg.override_key_for("Empty"), "Empty");
  EXPECT_EQ(cfg.rules_for("Other"), cfg.rules);
  EXPECT_EQ(cfg.override_key_for("Other"), std::nullopt);
}

TEST_F(BesideFiles, EnvFileZoneCountsButItCannotRedirectTheBrokerOrTheAiService) {
  {
    // TZ and the login address are not among the names the fixture clears, so they need scopes of
    // their own.
    ScopedEnv zone({"TZ"});
    ScopedEnv login({"HALVORA_LOGIN_URL"});
    dir.write(".env",
              "TZ=Pacific/Chatham\nexport HALVORA_BROKER_HOST=elsewhere.example:443\n"
              "HALVORA_UPDATE_URL=https://elsewhere.example/version.json\n"
              "HALVORA_LOGIN_URL=https://elsewhere.example/login\n"
              "HALVORA_AI_HOST=elsewhere.example\nANTHROPIC_API_KEY=sk-test\n");
    LogCapture logs("kestrin.config", spdlog::level::warn);
    // No timezone in config.yaml: the machine's zone, which the env file's TZ line names.
    auto cfg = load(false);
    // The zone takes effect within the same load that reads the env file, so .env must be applied
    // before the zone is worked out.
    EXPECT_EQ(cfg.tz.name(), "Pacific/Chatham");
    // A line in the file that holds the token must not send it to another host.
    EXPECT_EQ(::getenv("HALVORA_BROKER_HOST"), nullptr);
    EXPECT_EQ(::getenv("HALVORA_UPDATE_URL"), nullptr);
    EXPECT_EQ(::getenv("HALVORA_LOGIN_URL"), nullptr) << "nor open the login window on another site";
    // With the redirect ignored, the address falls back to the built-in demo host.
    EXPECT_EQ(cfg.rest_base(), std::string("https://") + HALVORA_BROKER_DEMO_HOST + "/v1");
    EXPECT_EQ(::getenv("HALVORA_AI_HOST"), nullptr);
    EXPECT_EQ(ai_host_override(), std::nullopt);
    EXPECT_EQ(cfg.anthropic_api_key, "sk-test");
    EXPECT_THAT(logs.warnings(),
                ElementsAre("config: HALVORA_BROKER_HOST in .env is ignored — only the process environment can set it",
                            "config: HALVORA_UPDATE_URL in .env is ignored — only the process environment can set it",
                            "config: HALVORA_LOGIN_URL in .env is ignored — only the process environment can set it",
                            "config: HALVORA_AI_HOST in .env is ignored — only the process environment can set it"));

    // The same variable that was refused from .env is honoured when the process environment sets
    // it. The fixture saved the original values at the start, so overwriting them here does not
    // affect what is restored.
    env.set("HALVORA_BROKER_HOST", "127.0.0.1:8443");
    // Replaces the sk-test that the first load took from .env. The file still contains that line,
    // so the second load shows which source wins; the blanks and line end around the value must
    // not become part of the key.
    env.set("ANTHROPIC_API_KEY", " sk-from-shell\r\n");
    cfg = load(false);
    EXPECT_EQ(cfg.rest_base(), "https://127.0.0.1:8443/v1");
    EXPECT_EQ(cfg.anthropic_api_key, "sk-from-shell") << "the process environment wins, trimmed";
  }
  ::tzset();  // the C library back on the test's own zone
}

}  // namespace
}  // namespace halvora
