#pragma once
// Two writers with the same calls, so that the state message is described once: JsonText writes the
// JSON straight into text, byte for byte as ojson::dump() writes the same values (compact, numbers
// through the library's own formatting, the same escapes), for the message pushed every second, with
// no tree made only to be dumped and thrown away; JsonTree builds the tree, for those that read it.

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"

namespace halvora {

class JsonText {
 public:
  /// Appends to `out`.
  explicit JsonText(std::string& out) : out_(out) {}

  /// False once a string was not valid UTF-8: ojson::dump() refuses such text, so the caller must not
  /// use what was written.
  bool ok() const { return ok_; }

  JsonText& key(std::string_view k) {
    separate();
    string_text(k);
    out_ += ':';
    after_key_ = true;
    return *this;
  }
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  void null() { scalar("null"); }
  void value(bool b) { scalar(b ? "true" : "false"); }
  void value(double d);
  void value(std::string_view s) {
    start_value();
    string_text(s);
  }
  void value(const char* s) { value(std::string_view(s)); }
  void value(const std::string& s) { value(std::string_view(s)); }
  template <class Int>
    requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>)
  void value(Int i) {
    start_value();
    integer(static_cast<long long>(i));
  }
  /// A value already held as a tree.
  void value(const ojson& v);
  /// A value already written as JSON text.
  void raw(std::string_view text) {
    start_value();
    out_ += text;
  }

 private:
  void open(char c) {
    start_value();
    out_ += c;
    first_ = true;
  }
  void close(char c) {
    out_ += c;
    first_ = false;
  }
  void scalar(std::string_view text) {
    start_value();
    out_ += text;
  }
  // Before a member's key, or an array element: the comma unless it is the first.
  void separate() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  void start_value() {
    if (after_key_) {
      after_key_ = false;
    } else {
      separate();
    }
  }
  void integer(long long i);
  void string_text(std::string_view s);

  std::string& out_;
  bool first_ = true;
  bool after_key_ = false;
  bool ok_ = true;
};

class JsonTree {
 public:
  JsonTree& key(std::string_view k) {
    key_ = k;
    return *this;
  }
  void begin_object() {
    // Members sit in a vector whose keys are copied, not moved, when it grows: room for the members
    // of most objects here is made at once.
    ojson object = ojson::object();
    object.get_ref<ojson::object_t&>().reserve(OBJECT_ROOM);
    open(std::move(object));
  }
  void end_object() { open_.pop_back(); }
  void begin_array() { open(ojson::array()); }
  void end_array() { open_.pop_back(); }

  void null() { put(nullptr); }
  void value(bool b) { put(b); }
  void value(double d) { put(d); }
  void value(std::string_view s) { put(std::string(s)); }
  void value(const char* s) { put(std::string(s)); }
  void value(const std::string& s) { put(s); }
  template <class Int>
    requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>)
  void value(Int i) {
    put(static_cast<long long>(i));
  }
  void value(const ojson& v) { put(v); }

  /// The finished tree.
  ojson done() { return std::move(root_); }

 private:
  // Members are appended without a look-up: the writers give each key once.
  ojson* put(ojson v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    ojson& into = *open_.back();
    if (into.is_array()) {
      into.push_back(std::move(v));
      return &into.back();
    }
    auto& members = into.get_ref<ojson::object_t&>();
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }
  // Only the newest open container grows, so the pointers to those around it stay valid.
  void open(ojson container) { open_.push_back(put(std::move(container))); }

  static constexpr std::size_t OBJECT_ROOM = 16;

  ojson root_;
  std::vector<ojson*> open_;
  std::string key_;
};

}  // namespace halvora
