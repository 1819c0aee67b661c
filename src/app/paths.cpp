/*
 * Works out the program's folders in two layers: the functions that take explicit inputs hold the
 * rules, and the short ones at the end feed them the real executable, environment and
 * HALVORA_SOURCE_DIR. Whether the executable lies inside the source folder is settled first, and
 * the resource and data folders both follow from that. Nothing is cached, so every call looks
 * again, and asking for the data folder, config.yaml or .env can create or rename a folder on the
 * way.
 */
#include "app/paths.h"

#include <pwd.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/migrate.h"
#include "platform/files.h"
#include "platform/log.h"

namespace halvora {
namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

fs::path home_dir() {
  // An empty HOME counts as unset and falls through to the password database.
  if (auto home = env_or_empty("HOME"); !home.empty()) return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // The call also returns 0 when the user has no entry, leaving `found` null. The text behind
  // pw_dir lies in `buf`, so it must be copied into the path before returning.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  throw std::runtime_error("cannot find the home folder: HOME is not set");
}

constexpr HostOs THIS_OS =
#ifdef __APPLE__
    HostOs::MacOS;
#else
    HostOs::Linux;
#endif

// Follows symlinks in the part of the path that exists, so a file not yet created still compares
// correctly; on an error only the text is tidied.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  auto r = fs::weakly_canonical(p, ec);
  return ec ? fs::absolute(p).lexically_normal() : r;
}

bool exists_no_throw(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

fs::path executable_from(HostOs os, const fs::path& reported, const fs::path& cwd) {
  if (reported.empty()) return {};
  if (os == HostOs::Linux) return reported;
  return resolved(reported.is_absolute() ? reported : cwd / reported);
}

fs::path current_executable() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
#ifdef __APPLE__
  uint32_t size = 0;
  // With no buffer this call only reports the size needed.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  fs::path reported;
  // c_str() ends the path at the first null, keeping the buffer's padding out of it.
  if (size > 0 && _NSGetExecutablePath(buf.data(), &size) == 0) reported = buf.c_str();
  return executable_from(HostOs::MacOS, reported, cwd);
#else
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return executable_from(HostOs::Linux, ec ? fs::path() : exe, cwd);
#endif
}

bool is_frozen_at(const fs::path& exe, const fs::path& source_dir) {
  if (exe.empty()) return false;
  auto rel = resolved(exe).lexically_relative(resolved(source_dir));
  // With source /src/h, /src/h/build/x gives "build/x" (development) and /usr/bin/x gives
  // "../../usr/bin/x" (installed).
  return rel.empty() || *rel.begin() == "..";
}

fs::path resource_dir_at(HostOs os, bool frozen, const fs::path& exe, const fs::path& source_dir) {
  if (!frozen) return source_dir / "resources";
  if (os == HostOs::MacOS) return (exe.parent_path() / ".." / "Resources").lexically_normal();
  return (exe.parent_path() / ".." / "share" / "halvora").lexically_normal();
}

fs::path data_parent_at(HostOs os, const fs::path& home, std::string_view xdg_config_home) {
  if (os == HostOs::MacOS) return home / "Library" / "Application Support";
  // The XDG rules say a relative value is invalid and must be ignored.
  if (fs::path xdg(xdg_config_home); !xdg.empty() && xdg.is_absolute()) return xdg;
  return home / ".config";
}

fs::path data_dir_at(bool frozen, const fs::path& source_dir, const fs::path& parent) {
  fs::path dir = source_dir;
  if (frozen) {
    dir = parent / APP_NAME;
    if (!exists_no_throw(dir)) {
      for (auto old_name : OLD_APP_NAMES) {
        auto old_dir = parent / old_name;
        std::error_code ec;
        if (!fs::is_directory(old_dir, ec)) continue;
        // Taking the old folder over keeps the user's configuration, token and history; when the
        // rename fails a fresh folder is made below instead.
        std::error_code ignored;
        fs::rename(old_dir, dir, ignored);
        // Leaves the loop even after a failed rename, so no further old name is tried.
        break;
      }
    }
  }
  fs::create_directories(dir);
  return dir;
}

fs::path config_path_at(const fs::path& data, const fs::path& resource, const ConfigUpgrade& upgrade) {
  auto target = data / "config.yaml";
  auto source = resource / "config.yaml";
  if (!exists_no_throw(target)) {
    // A fresh copy needs no upgrade, hence the early return. With no shipped file either, the
    // returned path names a missing file.
    if (exists_no_throw(source) && resolved(source) != resolved(target)) write_file_atomic(target, read_file(source));
    return target;
  }
  try {
    upgrade(target, source);
  } catch (const std::exception& e) {
    get_logger("kestrin.migrate")->error("config migration failed\n{}", e.what());
  }
  return target;
}

void upgrade_config(const fs::path& user_file, const fs::path& shipped_file) {
  migrate_config(user_file, shipped_file);
}

bool is_frozen() { return is_frozen_at(current_executable(), HALVORA_SOURCE_DIR); }

fs::path resource_dir() {
  return resource_dir_at(THIS_OS, is_frozen(), current_executable(), HALVORA_SOURCE_DIR);
}

fs::path data_dir() {
  bool frozen = is_frozen();
  // home_dir() can throw, so a development run never asks it.
  fs::path parent = frozen ? data_parent_at(THIS_OS, home_dir(), env_or_empty("XDG_CONFIG_HOME")) : fs::path();
  return data_dir_at(frozen, HALVORA_SOURCE_DIR, parent);
}

fs::path config_path() { return config_path_at(data_dir(), resource_dir(), upgrade_config); }

fs::path env_path() { return data_dir() / ".env"; }

}  // namespace halvora
