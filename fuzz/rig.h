#pragma once
// The program's own configuration for the targets that need one: the shipped config.yaml, loaded
// once, so the rules, windows and instruments are the ones a new install runs with.

#include <filesystem>
#include <string>

#include "config/config.h"

namespace halvora::fuzz {

inline const std::filesystem::path SHIPPED_CONFIG = std::filesystem::path(HALVORA_SOURCE_DIR) / "resources/config.yaml";

/// The shipped configuration as loaded at start.
inline const Config& shipped_config() {
  static const Config cfg = load_config(SHIPPED_CONFIG);
  return cfg;
}

}  // namespace halvora::fuzz
