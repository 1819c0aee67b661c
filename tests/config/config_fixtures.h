#pragma once
// Test helpers for the configuration tests: a temporary folder, environment variables restored on
// exit; log captures come from support/log_capture.h.

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>


#include "platform/log.h"
#include "support/log_capture.h"

namespace halvora::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halvora-config-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& content) const {
    auto p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::filesystem::path path_;
};

/// Clears the named variables for the test's duration and puts every one back as it was afterwards,
/// including those an env file set meanwhile.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::string> names) {
    for (auto& n : names) {
      const char* v = ::getenv(n.c_str());
      saved_[n] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(n.c_str());
    }
  }
  ~ScopedEnv() {
    for (auto& [n, v] : saved_) {
      if (v) {
        ::setenv(n.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(n.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value) {
    if (!saved_.contains(name)) {
      const char* v = ::getenv(name.c_str());
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

/// Every variable the loader reads from the environment.
inline std::vector<std::string> loader_env_names() {
  return {"TRADOVATE_ACCESS_TOKEN", "TRADOVATE_USERNAME", "TRADOVATE_PASSWORD", "TRADOVATE_CID",
          "TRADOVATE_SEC",          "TRADOVATE_APP_ID",   "TRADOVATE_APP_VERSION", "TRADOVATE_DEVICE_ID",
          "ANTHROPIC_API_KEY",      "HALVORA_BROKER_HOST", "HALVORA_UPDATE_URL", "HALVORA_AI_HOST"};
}

}  // namespace halvora::testing
