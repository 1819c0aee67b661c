#pragma once
// Replay fixtures: a JSON array of frame records, checked whole before the first frame is played and
// then read one frame at a time, so a long fixture costs about its own size in memory.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace halvora {

/// A fixture that cannot be played; the text names the fixture and, where known, the frame index.
class ReplayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ReplayFrame {
  double delay_s = 0;        // gap after the previous frame, at speed 1
  nlohmann::json frame;      // one broker message, handed unchanged to the router
};

/// The fixture's text, checked: a JSON array of objects, each with an object "frame" and an optional
/// numeric (or numeric text) "delay". Frames are parsed only as they are read.
class Fixture {
 public:
  /// Reads and checks the whole file. Throws ReplayError naming the fixture (and the frame, where one
  /// is at fault); a fixture that is not valid JSON is refused before any other check.
  explicit Fixture(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }
  /// Number of frame records.
  std::size_t size() const { return size_; }

  /// Reads the frames in order, one per call to next(); the fixture must outlive it.
  class Cursor {
   public:
    explicit Cursor(const Fixture& fixture);
    /// The next frame, or nothing after the last.
    std::optional<ReplayFrame> next();

   private:
    const Fixture& fixture_;
    std::size_t at_ = 0;     // offset into the text: the next record, or the closing bracket
    std::size_t index_ = 0;  // the next record's index
  };
  Cursor frames() const { return Cursor(*this); }

 private:
  std::filesystem::path path_;
  std::string text_;
  std::size_t size_ = 0;
};

}  // namespace halvora
