#include "app/fast_json.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>

namespace halvora::fast_json {
namespace {

namespace bj = boost::json;
using json = nlohmann::json;

// Deeper documents are left to the library, which has no such limit.
constexpr std::size_t MAX_DEPTH = 256;

bj::parse_options options() {
  bj::parse_options o;
  o.max_depth = MAX_DEPTH;
  return o;  // no comments, no trailing commas, UTF-8 checked: what the library accepts
}

// The handler shape basic_parser wants; texts that come in parts are joined first.
template <class Derived>
struct Handler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::string part;

  Derived& self() { return static_cast<Derived&>(*this); }
  // The whole text: the parts so far and this last one.
  std::string_view whole(bj::string_view last) {
    if (part.empty()) return {last.data(), last.size()};
    part.append(last.data(), last.size());
    return part;
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) { return append(s); }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) { return append(s); }
  bool on_number_part(bj::string_view s, bj::error_code&) { return append(s); }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) { return done(self().key(whole(s)), ec); }
  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) { return done(self().text(whole(s)), ec); }
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code& ec) { return done(self().number(whole(s)), ec); }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code& ec) {
    return done(self().number(whole(s)), ec);
  }
  bool on_double(double, bj::string_view s, bj::error_code& ec) { return done(self().number(whole(s)), ec); }
  bool on_bool(bool b, bj::error_code&) { return self().boolean(b); }
  bool on_null(bj::error_code&) { return self().null(); }
  bool on_object_begin(bj::error_code&) { return self().begin(true); }
  bool on_object_end(std::size_t, bj::error_code&) { return self().end(true); }
  bool on_array_begin(bj::error_code&) { return self().begin(false); }
  bool on_array_end(std::size_t, bj::error_code&) { return self().end(false); }

 private:
  bool append(bj::string_view s) {
    part.append(s.data(), s.size());
    return true;
  }
  // A handler that declines stops the reader with an error of its own.
  bool done(bool ok, bj::error_code& ec) {
    part.clear();
    if (!ok) ec = bj::error::exception;
    return ok;
  }
};

// The number as the library reads it: without a fraction or exponent an unsigned integer, or a signed
// one with a minus sign, else a double; a number out of range is left to the library (which reads a
// whole number too large as a double, and refuses one too large for a double), so returns nothing.
std::optional<json> number_value(std::string_view s) {
  const char* first = s.data();
  const char* last = s.data() + s.size();
  if (s.find_first_of(".eE") == std::string_view::npos) {
    if (s.front() == '-') {
      std::int64_t v = 0;
      if (auto [p, ec] = std::from_chars(first, last, v); ec == std::errc() && p == last) return json(v);
    } else {
      std::uint64_t v = 0;
      if (auto [p, ec] = std::from_chars(first, last, v); ec == std::errc() && p == last) return json(v);
    }
    return std::nullopt;
  }
  double v = 0;
  if (auto [p, ec] = std::from_chars(first, last, v); ec == std::errc() && p == last) return json(v);
  return std::nullopt;
}

struct Walker : Handler<Walker> {
  Events* events = nullptr;

  bool key(std::string_view k) {
    events->key(k);
    return true;
  }
  bool text(std::string_view s) {
    events->value(Kind::text, s);
    return true;
  }
  // A number the library would not read (one too large for a double is an error to it, where this
  // reader makes it infinite) stops the walk, so that the library's reading decides.
  bool number(std::string_view s) {
    if (!number_value(s)) return false;
    events->value(Kind::number, {});
    return true;
  }
  bool boolean(bool) {
    events->value(Kind::boolean, {});
    return true;
  }
  bool null() {
    events->value(Kind::null, {});
    return true;
  }
  bool begin(bool object) {
    events->value(object ? Kind::object : Kind::array, {});
    return true;
  }
  bool end(bool object) {
    object ? events->end_object() : events->end_array();
    return true;
  }
};

// Builds the same tree the library's own reader builds: a repeated key keeps its last value.
struct Builder : Handler<Builder> {
  json root;
  std::vector<json*> open;
  std::string pending_key;

  bool put(json v) {
    if (open.empty()) {
      root = std::move(v);
      if (root.is_structured()) open.push_back(&root);
      return true;
    }
    json& into = *open.back();
    json* placed = nullptr;
    if (into.is_array()) {
      into.push_back(std::move(v));
      placed = &into.back();
    } else {
      placed = &(into[pending_key] = std::move(v));
    }
    if (placed->is_structured()) open.push_back(placed);
    return true;
  }

  bool key(std::string_view k) {
    pending_key.assign(k);
    return true;
  }
  bool text(std::string_view s) { return put(json(std::string(s))); }
  bool number(std::string_view s) {
    auto v = number_value(s);
    return v && put(std::move(*v));  // false stops the reader: the library decides
  }
  bool boolean(bool b) { return put(json(b)); }
  bool null() { return put(json(nullptr)); }
  bool begin(bool object) { return put(object ? json::object() : json::array()); }
  bool end(bool) {
    open.pop_back();
    return true;
  }
};

template <class H>
bool run(bj::basic_parser<H>& parser, std::string_view text) {
  bj::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  return !ec && used == text.size() && parser.done();
}

}  // namespace

bool walk(std::string_view text, Events& events) {
  bj::basic_parser<Walker> parser(options());
  parser.handler().events = &events;
  return run(parser, text);
}

std::optional<json> parse(std::string_view text) {
  bj::basic_parser<Builder> parser(options());
  if (!run(parser, text)) return std::nullopt;
  return std::move(parser.handler().root);
}

}  // namespace halvora::fast_json
