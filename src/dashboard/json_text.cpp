#include "dashboard/json_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace halvora {
namespace {

// Length of the well-formed UTF-8 sequence that starts at s[i], or 0 when there is none: the same
// sequences the library's decoder accepts (no overlong forms, no surrogates, nothing past U+10FFFF).
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const auto cont = [](unsigned b, unsigned lo = 0x80, unsigned hi = 0xBF) { return b >= lo && b <= hi; };
  const unsigned b0 = at(i);
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(at(i + 1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(at(i + 1), lo, hi) && cont(at(i + 2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(at(i + 1), lo, hi) && cont(at(i + 2)) && cont(at(i + 3)) ? 4 : 0;
  }
  return 0;
}

// Bytes that are more than copied: quotes, backslashes and control characters are escaped, and a
// byte past ASCII starts a sequence that must be checked.
constexpr std::array<bool, 256> NEEDS_CARE = [] {
  std::array<bool, 256> t{};
  for (std::size_t c = 0; c < t.size(); ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return t;
}();

}  // namespace

void JsonText::value(double d) {
  start_value();
  if (!std::isfinite(d)) {
    out_ += "null";
    return;
  }
  // Whole numbers below 10^15 (most amounts and limits) come out of the library's formatting as the
  // integer and ".0"; -0 keeps its sign there, so it goes the long way.
  if (d == std::trunc(d) && std::fabs(d) < 1e15 && !(d == 0 && std::signbit(d))) {
    integer(static_cast<long long>(d));
    out_ += ".0";
    return;
  }
  std::array<char, 64> buf{};
  char* end = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), d);
  out_.append(buf.data(), end);
}

void JsonText::value(const ojson& v) {
  start_value();
  try {
    out_ += v.dump();
  } catch (const nlohmann::json::type_error&) {
    ok_ = false;
  }
}

void JsonText::integer(long long i) {
  std::array<char, 24> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), i);
  out_.append(buf.data(), end);
}

void JsonText::string_text(std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  out_ += '"';
  std::size_t plain_from = 0;  // bytes copied as they are, in runs
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!NEEDS_CARE[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence(s, i);
      if (n == 0) {
        ok_ = false;
        return;
      }
      i += n;
      continue;
    }
    out_.append(s.data() + plain_from, i - plain_from);
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\t': out_ += "\\t"; break;
      case '\n': out_ += "\\n"; break;
      case '\f': out_ += "\\f"; break;
      case '\r': out_ += "\\r"; break;
      default:
        out_ += "\\u00";
        out_ += HEX[c >> 4];
        out_ += HEX[c & 0xF];
    }
    plain_from = ++i;
  }
  out_.append(s.data() + plain_from, s.size() - plain_from);
  out_ += '"';
}

}  // namespace halvora
