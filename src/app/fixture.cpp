#include "app/fixture.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <variant>

#include <fmt/format.h>

#include "app/fast_json.h"

namespace halvora {
namespace {

using json = nlohmann::json;

std::string error_at(const std::filesystem::path& p, std::size_t index, std::string_view what) {
  return fmt::format("replay {}: frame {}: {}", p.string(), index, what);
}

std::optional<double> numeric_text(std::string_view v) {
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  double out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || ec != std::errc() || ptr != v.data() + v.size() || !std::isfinite(out)) return std::nullopt;
  return out;
}

constexpr std::string_view NOT_AN_OBJECT = "not an object";
constexpr std::string_view DELAY_NOT_A_NUMBER = "\"delay\" is not a number";
constexpr std::string_view NO_FRAME = "no \"frame\"";
constexpr std::string_view FRAME_NOT_AN_OBJECT = "\"frame\" is not an object";

// One frame record taken apart; what cannot be played is named as the check below names it.
std::variant<ReplayFrame, std::string_view> take_record(json& rec) {
  if (!rec.is_object()) return NOT_AN_OBJECT;
  ReplayFrame f;
  if (auto d = rec.find("delay"); d != rec.end() && !d->is_null()) {
    if (d->is_number()) {
      f.delay_s = d->get<double>();
    } else if (auto v = d->is_string() ? numeric_text(d->get_ref<const std::string&>()) : std::nullopt) {
      f.delay_s = *v;
    } else {
      return DELAY_NOT_A_NUMBER;
    }
  }
  auto fr = rec.find("frame");
  if (fr == rec.end()) return NO_FRAME;
  if (!fr->is_object()) return FRAME_NOT_AN_OBJECT;
  f.frame = std::move(*fr);
  return f;
}

// Follows the parse events of the whole text, building nothing, and notes what the first record that
// cannot be played lacks. Keys repeated in a record count by their last value, as in a parsed object.
class Checker final : public fast_json::Events {
 public:
  using Kind = fast_json::Kind;

  std::size_t records = 0;
  bool is_array = false;
  std::optional<std::string> fault;  // "frame N: ..." of the first faulty record

  // A value starts at the current depth (before a container's own depth is entered).
  void value(Kind kind, std::string_view text) override {
    if (depth_ == 0) {
      is_array = kind == Kind::array;
    } else if (depth_ == 1 && is_array) {
      index_ = records++;
      in_record_ = kind == Kind::object;
      if (!in_record_) note(NOT_AN_OBJECT);
      delay_ok_ = true;
      frame_ = std::nullopt;
    } else if (depth_ == 2 && in_record_) {
      if (key_ == Key::delay) {
        delay_ok_ = kind == Kind::number || kind == Kind::null || (kind == Kind::text && numeric_text(text));
      }
      if (key_ == Key::frame) frame_ = kind == Kind::object;
    }
    if (kind == Kind::object || kind == Kind::array) ++depth_;
  }
  void key(std::string_view k) override {
    if (depth_ == 2) key_ = k == "delay" ? Key::delay : k == "frame" ? Key::frame : Key::other;
  }
  void end_object() override {
    if (--depth_ == 1 && in_record_) close_record();
  }
  void end_array() override { --depth_; }

 private:
  enum class Key { delay, frame, other };

  // The same checks in the same order as take_record.
  void close_record() {
    in_record_ = false;
    if (!delay_ok_) {
      note(DELAY_NOT_A_NUMBER);
    } else if (!frame_) {
      note(NO_FRAME);
    } else if (!*frame_) {
      note(FRAME_NOT_AN_OBJECT);
    }
  }

  void note(std::string_view what) {
    if (!fault) fault = fmt::format("frame {}: {}", index_, what);
  }

  std::size_t depth_ = 0;
  std::size_t index_ = 0;
  bool in_record_ = false;
  Key key_ = Key::other;
  bool delay_ok_ = true;
  std::optional<bool> frame_;  // absent, or whether "frame" holds an object
};

// The JSON library's own reading of the whole text, fed to the same checks; it also finds where a
// text that is not JSON goes wrong.
class LibraryReading {
 public:
  using Kind = fast_json::Kind;

  explicit LibraryReading(Checker& check) : check_(check) {}
  std::size_t error_byte = 0;

  bool null() { return value(Kind::null); }
  bool boolean(bool) { return value(Kind::boolean); }
  bool number_integer(json::number_integer_t) { return value(Kind::number); }
  bool number_unsigned(json::number_unsigned_t) { return value(Kind::number); }
  bool number_float(json::number_float_t, const json::string_t&) { return value(Kind::number); }
  bool string(json::string_t& s) { return value(Kind::text, s); }
  bool binary(json::binary_t&) { return value(Kind::text); }
  bool start_object(std::size_t) { return value(Kind::object); }
  bool start_array(std::size_t) { return value(Kind::array); }
  bool key(json::string_t& k) {
    check_.key(k);
    return true;
  }
  bool end_object() {
    check_.end_object();
    return true;
  }
  bool end_array() {
    check_.end_array();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    error_byte = position;
    return false;
  }

 private:
  bool value(Kind kind, std::string_view text = {}) {
    check_.value(kind, text);
    return true;
  }
  Checker& check_;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view t, std::size_t i) {
  while (i < t.size() && is_json_space(t[i])) ++i;
  return i;
}

// Just past the object or array that opens at `i`, in text already known to be valid JSON.
std::size_t end_of_container(std::string_view t, std::size_t i) {
  std::size_t depth = 0;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '"') {
      for (++i; i < t.size() && t[i] != '"'; ++i) {
        if (t[i] == '\\') ++i;
      }
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return t.size();
}

}  // namespace

Fixture::Fixture(std::filesystem::path path) : path_(std::move(path)) {
  const auto unreadable = [&] {
    return ReplayError(fmt::format("replay {}: cannot read the fixture", path_.string()));
  };
  std::ifstream in(path_, std::ios::binary);
  if (!in) throw unreadable();
  // Read to the end rather than by a size asked first: a pipe has none, and a folder gives one that
  // cannot be allocated.
  std::error_code ec;
  if (const auto size = std::filesystem::file_size(path_, ec); !ec) text_.reserve(size);
  std::array<char, 64 * 1024> chunk;
  while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) {
    text_.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) throw unreadable();

  Checker fast;
  if (fast_json::walk(text_, fast) && fast.is_array && !fast.fault) {
    size_ = fast.records;
    return;
  }
  // Refused or faulty: the library's own reading decides, and names the fault in its words.
  Checker check;
  LibraryReading reading(check);
  if (!json::sax_parse(text_, &reading)) {
    throw ReplayError(fmt::format("replay {}: not valid JSON (byte {})", path_.string(), reading.error_byte));
  }
  if (!check.is_array) throw ReplayError(fmt::format("replay {}: the fixture is not a JSON array", path_.string()));
  if (check.fault) throw ReplayError(fmt::format("replay {}: {}", path_.string(), *check.fault));
  size_ = check.records;
}

Fixture::Cursor::Cursor(const Fixture& fixture) : fixture_(fixture) {
  std::string_view t = fixture.text_;
  std::size_t i = t.starts_with("\xEF\xBB\xBF") ? 3 : 0;  // the parser skips a byte-order mark too
  at_ = skip_space(t, i) + 1;                              // past the opening bracket
}

std::optional<ReplayFrame> Fixture::Cursor::next() {
  std::string_view t = fixture_.text_;
  at_ = skip_space(t, at_);
  if (at_ >= t.size() || t[at_] == ']') return std::nullopt;
  const std::size_t start = at_;
  at_ = end_of_container(t, start);
  const std::string_view text = t.substr(start, at_ - start);
  auto fast = fast_json::parse(text);
  json rec;
  if (fast) {
    rec = std::move(*fast);
  } else {
    // The whole text passed the library's own check, so this cannot fail; should the two readings
    // ever part, the replay still ends with a fixture error, not the library's raw words.
    rec = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (rec.is_discarded()) throw ReplayError(error_at(fixture_.path_, index_, "not valid JSON"));
  }
  at_ = skip_space(t, at_);
  if (at_ < t.size() && t[at_] == ',') ++at_;
  auto taken = take_record(rec);
  if (auto* why = std::get_if<std::string_view>(&taken)) {
    throw ReplayError(error_at(fixture_.path_, index_, *why));
  }
  ++index_;
  return std::move(std::get<ReplayFrame>(taken));
}

}  // namespace halvora
