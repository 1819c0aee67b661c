// Kills the program with SIGKILL at random moments while it rewrites the trader's files, and checks
// after every kill that each file is whole: the text it held before the write or the text the write
// meant, never a mix and never empty, with its permissions kept and no temporary file left for good.
//
// config.yaml (settings write-back and the upgrade merge at start), .env (token pasted on the
// dashboard) and account_rules.json are driven through the real binary as the trader drives them.
// history.json and window.json go through crash_writer, a small program around the same writers:
// the real ones need a live broker day written into the project folder, or the GTK window.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "app/child_process.h"
#include "config/config.h"
#include "engine/history.h"
#include "shell/widget_logic.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test_support::Child;
using test_support::slurp;
using test_support::TempDir;
using test_support::write_text;
using Clock = std::chrono::steady_clock;
using shell::format_geometry;
using shell::Frame;
using shell::parse_geometry;
using std::chrono::milliseconds;

const fs::path BINARY = HALVORA_BINARY;
const fs::path WRITER = HALVORA_CRASH_WRITER;
const fs::path SOURCE = HALVORA_SOURCE_DIR;

std::mt19937& rng() {
  static std::mt19937 gen = [] {
    const unsigned seed = std::random_device{}();
    std::printf("crash rounds: random seed %u\n", seed);
    return std::mt19937(seed);
  }();
  return gen;
}

milliseconds random_delay(milliseconds upto) {
  return milliseconds(std::uniform_int_distribution<long long>(0, upto.count())(rng()));
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One POST over loopback, as the page sends it. The status, or 0 when the server went away.
int post_json(int port, const std::string& path, const std::string& body) {
  const int fd = connect_loopback(port);
  if (fd < 0) return 0;
  const std::string request = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      path, port, body.size(), body);
  std::string reply;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return 0;
  return std::stoi(reply.substr(9, 3));
}

bool wait_listening(int port, const Child& child) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline && child.running()) {
    if (const int fd = connect_loopback(port); fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::optional<std::string> text_of(const fs::path& p) {
  if (!fs::exists(p)) return std::nullopt;
  return slurp(p);
}

std::vector<std::string> temp_files(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    if (name.find(".tmp.") != std::string::npos) found.push_back(name);
  }
  return found;
}

// What the kills found for one file, printed for the record.
struct Tally {
  std::string file;
  int rounds = 0, old_text = 0, new_text = 0;
  ~Tally() { std::printf("crash rounds: %s: %d kills, %d found the old text, %d the new\n", file.c_str(), rounds, old_text, new_text); }
  void count(const std::optional<std::string>& before, const std::optional<std::string>& after) {
    ++rounds;
    ++(before == after ? old_text : new_text);
  }
};

// A text the program may leave in a file: the one before the write, or one the write means.
::testing::AssertionResult whole(const std::optional<std::string>& now, const std::optional<std::string>& before,
                                 const std::set<std::string>& meant) {
  if (now == before) return ::testing::AssertionSuccess();
  if (!now) return ::testing::AssertionFailure() << "the file is gone";
  if (now->empty()) return ::testing::AssertionFailure() << "the file is empty";
  if (meant.contains(*now)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "neither the old nor a new text:\n" << *now;
}

// The binary in live mode, waiting for a token, with its dashboard on `port` and nothing outside
// this machine to reach.
struct Daemon {
  Daemon(const fs::path& config, int port, const fs::path& scratch)
      : child(BINARY, {"--config", config.string(), "--mute", "--ui-port", std::to_string(port)},
              {{"HOME", (scratch / "home").string()},
               {"XDG_CONFIG_HOME", ""},
               {"TRADOVATE_ACCESS_TOKEN", ""},
               {"TRADOVATE_USERNAME", ""},
               {"ANTHROPIC_API_KEY", ""},
               {"HALVORA_BROKER_HOST", "127.0.0.1:9"},
               {"HALVORA_UPDATE_URL", "https://127.0.0.1:9/version.json"}},
              scratch) {}
  Child child;
};

struct Post {
  std::string path, body;
};

// The text `file` holds after each post, from one run that nobody interrupts.
std::vector<std::string> learn(const fs::path& config, const fs::path& file, const std::vector<Post>& posts,
                               const fs::path& scratch) {
  const int port = free_port();
  Daemon daemon(config, port, scratch);
  EXPECT_TRUE(wait_listening(port, daemon.child)) << daemon.child.err_so_far();
  std::vector<std::string> texts;
  for (const auto& post : posts) {
    EXPECT_EQ(post_json(port, post.path, post.body), 200) << post.body;
    texts.push_back(slurp(file));
  }
  return texts;
}

// A kill somewhere within the next few posts, however fast this machine answers them.
milliseconds kill_window(int port, const Post& post) {
  const auto started = Clock::now();
  post_json(port, post.path, post.body);
  return std::max(milliseconds(2), std::chrono::duration_cast<milliseconds>(Clock::now() - started) * 3);
}

// Rounds of: start the daemon, send posts picked at random until it is killed at a random moment,
// then check `file`. The daemon sends nothing else to disk meanwhile.
void kill_during_posts(Tally& tally, int rounds, const fs::path& config, const fs::path& file,
                       const std::vector<Post>& posts, const std::set<std::string>& meant, unsigned mode,
                       const fs::path& scratch, const std::function<void(const std::string&)>& parses) {
  std::uniform_int_distribution<std::size_t> pick(0, posts.size() - 1);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto before = text_of(file);
    const int port = free_port();
    Daemon daemon(config, port, scratch);
    ASSERT_TRUE(wait_listening(port, daemon.child)) << daemon.child.err_so_far();
    // The first post is answered before the kill can come, so every round kills among writes.
    const milliseconds window = kill_window(port, posts[pick(rng())]);
    std::jthread killer([pid = daemon.child.pid(), delay = random_delay(window)] {
      std::this_thread::sleep_for(delay);
      ::kill(pid, SIGKILL);
    });
    for (int sent = 0; sent < 10000; ++sent) {
      const auto& post = posts[pick(rng())];
      if (post_json(port, post.path, post.body) == 0) break;
    }
    killer.join();
    daemon.child.wait();
    const auto after = text_of(file);
    ASSERT_TRUE(whole(after, before, meant));
    EXPECT_EQ(mode_of(file), mode);
    if (after) parses(*after);
    tally.count(before, after);
  }
}

// Start a daemon, let one post finish, stop it: a write that is not interrupted clears what killed
// writes left behind.
void one_clean_write(const fs::path& config, const Post& post, const fs::path& scratch) {
  const int port = free_port();
  Daemon daemon(config, port, scratch);
  ASSERT_TRUE(wait_listening(port, daemon.child)) << daemon.child.err_so_far();
  EXPECT_EQ(post_json(port, post.path, post.body), 200);
}

void parses_as_config(const fs::path& config) {
  EXPECT_NO_THROW(load_config(config)) << slurp(config);
}

TEST(CrashSafetyIntegration, SettingsWriteBackLeavesConfigAndOverridesWhole) {
  TempDir dir;
  const fs::path folder = dir / "conf";
  const fs::path config = folder / "config.yaml";
  const fs::path overrides = folder / "account_rules.json";
  write_text(config, slurp(SOURCE / "resources/config.yaml"));
  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // Line rewrites of one rule and block swaps of the instruments section.
  const std::vector<Post> config_posts{
      {"/api/rules", R"({"daily_loss_limit": 700})"},
      {"/api/rules", R"({"daily_loss_limit": 812.5})"},
      {"/api/structure", R"({"instruments": {"NQ": 20, "ES": 50}})"},
      {"/api/structure", R"({"instruments": {"NQ": 20, "MNQ": 2, "GC": 100}})"},
  };
  // Each post sets one thing, so once both have moved off the shipped values the file holds one of
  // four texts: learn them from a run nobody interrupts.
  learn(config, config, {config_posts[0], config_posts[2]}, dir.path());
  const auto learned = learn(config, config, {config_posts[1], config_posts[3], config_posts[0], config_posts[2]}, dir.path());
  const std::set<std::string> config_texts(learned.begin(), learned.end());
  ASSERT_EQ(config_texts.size(), 4u);
  {
    Tally tally{"config.yaml (settings write-back)"};
    kill_during_posts(tally, 50, config, config, config_posts, config_texts, 0640, dir.path(),
                      [&](const std::string&) { parses_as_config(config); });
  }
  one_clean_write(config, config_posts[0], dir.path());
  EXPECT_EQ(temp_files(folder), std::vector<std::string>{});

  const std::vector<Post> override_posts{
      {"/api/rules", R"({"account": "APEX-50K", "max_trades_per_day": 3})"},
      {"/api/rules", R"({"account": "APEX-50K", "max_trades_per_day": 5, "max_contracts": 2})"},
  };
  const auto override_learned = learn(config, overrides, override_posts, dir.path());
  // A file the program made itself: whatever mode it got then, it keeps.
  const unsigned override_mode = mode_of(overrides);
  {
    Tally tally{"account_rules.json"};
    kill_during_posts(tally, 40, config, overrides, override_posts,
                      {override_learned.begin(), override_learned.end()}, override_mode, dir.path(),
                      [](const std::string& text) { EXPECT_TRUE(json::parse(text, nullptr, false).is_object()); });
  }
  one_clean_write(config, override_posts[0], dir.path());
  EXPECT_EQ(temp_files(folder), std::vector<std::string>{});
}

TEST(CrashSafetyIntegration, PastedTokenLeavesTheEnvFileWholeAndOwnerOnly) {
  TempDir dir;
  const fs::path folder = dir / "conf";
  const fs::path config = folder / "config.yaml";
  const fs::path env = folder / ".env";
  write_text(config, slurp(SOURCE / "resources/config.yaml"));
  write_text(env, "# kept by hand\nHALVORA_NOTE=kept\n");
  fs::permissions(env, fs::perms::owner_read | fs::perms::owner_write);

  const std::vector<Post> posts{
      {"/api/token", R"({"token": "eyJfirst.token.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})"},
      {"/api/token", R"({"token": "eyJsecond.token.bbbb"})"},
  };
  const auto learned = learn(config, env, posts, dir.path());
  ASSERT_EQ(learned[1], "# kept by hand\nHALVORA_NOTE=kept\nTRADOVATE_ACCESS_TOKEN=eyJsecond.token.bbbb\n");
  {
    Tally tally{".env"};
    kill_during_posts(tally, 50, config, env, posts, {learned.begin(), learned.end()}, 0600, dir.path(),
                      [](const std::string& text) { EXPECT_EQ(text.rfind("# kept by hand\nHALVORA_NOTE=kept\n", 0), 0u); });
  }
  one_clean_write(config, posts[0], dir.path());
  EXPECT_EQ(temp_files(folder), std::vector<std::string>{});
}

// An installed copy (outside the project folder) with its shipped config.yaml beside it, so the
// start merges new settings into the trader's older file.
struct InstalledCopy {
  explicit InstalledCopy(const TempDir& dir)
      : exe(dir / "opt/bin/halvora"), data(dir / "xdg/Halvora"), config(data / "config.yaml"),
        backup(data / "config.yaml.pre-upgrade.bak") {
    fs::create_directories(exe.parent_path());
    fs::copy_file(BINARY, exe);
    const std::string shipped = slurp(SOURCE / "resources/config.yaml");
    write_text(dir / "opt/share/halvora/config.yaml", shipped);
    // The older file knew nothing of the AI coach or the coach's looks.
    old_text = shipped.substr(0, shipped.find("# Optional AI coaching"));
  }
  std::unique_ptr<Child> start(const TempDir& dir) const {
    return std::make_unique<Child>(
        exe, std::vector<std::string>{"--replay", (SOURCE / "resources/demo_day.json").string(), "--no-ui", "--mute"},
        std::map<std::string, std::string>{{"HOME", (dir / "home").string()},
                                           {"XDG_CONFIG_HOME", (dir / "xdg").string()},
                                           {"TRADOVATE_ACCESS_TOKEN", ""},
                                           {"ANTHROPIC_API_KEY", ""}},
        dir.path());
  }
  void reset() const {
    write_text(config, old_text);
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::remove(backup);
  }
  fs::path exe, data, config, backup;
  std::string old_text;
};

TEST(CrashSafetyIntegration, UpgradeMergeAtStartLeavesConfigWhole) {
  TempDir dir;
  const InstalledCopy app(dir);
  app.reset();
  // One uninterrupted start: the merged text, and how long the start takes to write it.
  const auto started = Clock::now();
  auto child = app.start(dir);
  while (slurp(app.config) == app.old_text && child->running() && Clock::now() - started < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const auto merge_time = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
  child.reset();
  const std::string merged = slurp(app.config);
  ASSERT_NE(merged, app.old_text) << "the start merged nothing";
  const fs::path& backup = app.backup;
  ASSERT_TRUE(fs::exists(backup)) << "no backup beside the merged file";

  Tally tally{"config.yaml (upgrade merge)"};
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    app.reset();
    auto run = app.start(dir);
    std::this_thread::sleep_for(random_delay(merge_time * 3 / 2));
    ::kill(run->pid(), SIGKILL);
    run->wait();
    const auto after = text_of(app.config);
    ASSERT_TRUE(whole(after, app.old_text, {merged}));
    EXPECT_EQ(mode_of(app.config), 0640u);
    parses_as_config(app.config);
    if (fs::exists(backup)) {
      EXPECT_EQ(slurp(backup), app.old_text);
      EXPECT_EQ(mode_of(backup), 0640u);
    }
    tally.count(app.old_text, after);
  }
  // A start that runs its course clears what the killed ones left.
  app.reset();
  auto last = app.start(dir);
  while (slurp(app.config) == app.old_text && last->running()) std::this_thread::sleep_for(milliseconds(1));
  std::this_thread::sleep_for(milliseconds(50));
  last.reset();
  EXPECT_EQ(temp_files(app.data), std::vector<std::string>{});
}

// Runs crash_writer on `file` for a random moment, `rounds` times, and checks each text with `check`
// (which returns how far the writer had got, so that the file never goes back).
void kill_writer(Tally& tally, int rounds, const std::string& mode, const fs::path& file, unsigned file_mode,
                 const std::function<long long(const std::string&)>& step_of) {
  long long last_step = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto before = text_of(file);
    {
      Child writer(WRITER, {mode, file.string()}, {}, file.parent_path().parent_path());
      // Once it is writing, a kill within the next few writes.
      const auto limit = Clock::now() + std::chrono::seconds(10);
      while (text_of(file) == before && writer.running() && Clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(
          std::uniform_int_distribution<long long>(0, 5000)(rng())));
      ::kill(writer.pid(), SIGKILL);
      writer.wait();
    }
    const auto after = text_of(file);
    if (!after) {
      ASSERT_FALSE(before) << "the file is gone";
      continue;
    }
    ASSERT_FALSE(after->empty());
    const long long step = step_of(*after);
    ASSERT_GE(step, last_step) << "the file went back";
    last_step = step;
    EXPECT_EQ(mode_of(file), file_mode);
    tally.count(before, after);
  }
  Child once(WRITER, {mode, file.string(), "1"}, {}, file.parent_path().parent_path());
  EXPECT_TRUE(once.wait().exited);
  EXPECT_EQ(temp_files(file.parent_path()), std::vector<std::string>{});
}

TEST(CrashSafetyIntegration, HistoryAndWindowFilesStayWhole) {
  TempDir dir;
  fs::create_directories(dir / "data");
  const fs::path history = dir / "data/history.json";
  const fs::path window = dir / "data/window.json";
  write_text(history, "{\n  \"days\": {}\n}\n");
  fs::permissions(history, fs::perms::owner_read | fs::perms::owner_write);
  write_text(window, format_geometry({0, 0, 430, 680}));
  fs::permissions(window, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  {
    Tally tally{"history.json"};
    kill_writer(tally, 100, "history", history, 0600, [&](const std::string& text) -> long long {
      const json doc = json::parse(text, nullptr, false);
      if (!doc.is_object() || !doc.contains("days") || !doc.at("days").is_object()) {
        ADD_FAILURE() << "not a history:\n" << text;
        return 0;
      }
      if (doc.at("days").empty()) return 0;
      const long long trades = doc.at("days").value("2026-12-15", json::object()).value("trades", -1LL);
      // The whole text the history writes for that day, and nothing else.
      TempDir scratch;
      SessionHistory fresh(scratch / "history.json");
      fresh.observe("2026-12-15", trades, -12.5 * static_cast<double>(trades), trades / 2);
      EXPECT_EQ(text, slurp(scratch / "history.json"));
      return trades;
    });
  }
  {
    Tally tally{"window.json"};
    kill_writer(tally, 100, "window", window, 0640, [](const std::string& text) -> long long {
      Frame frame;
      try {
        frame = parse_geometry(text);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what() << ":\n" << text;
        return 0;
      }
      EXPECT_EQ(text, format_geometry({frame.x, frame.x, 430, 680}));
      return 0;  // the frame moves round in circles: no order to hold
    });
  }
}

}  // namespace
}  // namespace halvora
