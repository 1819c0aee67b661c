#pragma once
// Shared pieces of the fuzz targets: the libFuzzer entry point's signature, a private scratch folder
// for targets whose input arrives as a file, and a JSON reader that never throws.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace halvora::fuzz {

/// The input as text.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// A folder of this process's own, made on first use and removed at exit.
const std::filesystem::path& scratch_dir();

/// Writes the bytes as the whole file (plain write: the input is the file, not a test of the writer).
void put_file(const std::filesystem::path& path, std::string_view bytes);

/// The text as JSON, or a discarded value when it is not JSON.
nlohmann::json parse_or_discard(std::string_view text);

/// Runs one step a caller would survive: std::exception is the contract; anything else leaves.
template <typename F>
void survive(F&& step) {
  try {
    step();
  } catch (const std::exception&) {
  }
}

}  // namespace halvora::fuzz
