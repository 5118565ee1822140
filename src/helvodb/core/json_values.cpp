/*
 * Writes JSON values as compact text, measures that text against a cap, orders values and looks
 * them up by dotted path. The writer and Counter walk a value in the same recursive way, one
 * appending bytes and the other adding up their number, so a change to the text in one needs the
 * same change in the other. Ordering falls back on the writer: null is set apart first, two
 * numbers go through total_order, and other pairs compare by their written texts. Nothing is kept
 * between calls.
 */
#include "helvodb/core/json_values.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "records/json/writer.h"

namespace helvodb {
namespace json = tavlo::records::json;
namespace {

using Type = JsonValue::Type;

// Length of the shortest text of a finite double as the writer lays it out (plain decimal while
// the point lies in (-5, 16], scientific otherwise).
std::uint64_t f64_text_length(double value) {
  if (!std::isfinite(value)) return 4;
  char sci[48];
  auto result = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  const char* end = result.ptr;
  std::uint64_t length = 0;
  if (*p == '-') {
    ++length;
    ++p;
  }
  // n counts the significant digits; kk, one more than the exponent, is where the point falls
  // among them. 12.5 prints as 1.25e+01, so n is 3 and kk is 2.
  int n = 1;
  ++p;
  if (*p == '.') {
    for (++p; *p != 'e'; ++p) ++n;
  }
  ++p;  // 'e'
  const bool exp_negative = *p == '-';
  ++p;
  int exponent = 0;
  for (; p != end; ++p) exponent = exponent * 10 + (*p - '0');
  if (exp_negative) exponent = -exponent;
  const int kk = exponent + 1;
  constexpr int kMaxPoint = 16, kMinPoint = -5;
  // A whole number is filled with zeros up to the point and ends in .0: 1500.0 has n 2 and kk 4,
  // giving 4 + 2 = 6.
  if (n <= kk && kk <= kMaxPoint) return length + static_cast<std::uint64_t>(kk) + 2;
  if (0 < kk && kk <= kMaxPoint) return length + static_cast<std::uint64_t>(n) + 1;
  // The prefix 0. and -kk zeros precede the digits: 0.001 has n 1 and kk -2, giving 2 + 2 + 1 = 5.
  if (kMinPoint < kk && kk <= 0) return length + 2 + static_cast<std::uint64_t>(-kk + n);
  char exp_text[8];
  const auto e = std::to_chars(exp_text, exp_text + sizeof exp_text, kk - 1);
  // One for the first digit and one for the e; with more digits, n covers the point and the other
  // n - 1. 1.5e20 gives 1 + 2 + 1, then 2 for the exponent.
  length += 1 + (n > 1 ? static_cast<std::uint64_t>(n) : 0) + 1;
  return length + static_cast<std::uint64_t>(e.ptr - exp_text);
}

template <class I>
std::uint64_t integer_length(I v) {
  // The longest 64-bit integers take 20 characters, sign included.
  char buf[24];
  return static_cast<std::uint64_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
}

class Counter {
 public:
  explicit Counter(std::uint64_t cap) : cap_(cap) {}
  // False once the count has passed the cap.
  bool add(std::uint64_t n) {
    // Saturates instead of wrapping, so an overflowing sum can't come back under the cap.
    count_ = n > UINT64_MAX - count_ ? UINT64_MAX : count_ + n;
    return count_ <= cap_;
  }
  bool string(std::string_view s) {
    if (!add(2)) return false;
    for (unsigned char c : s) {
      std::uint64_t n = 1;
      if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
        n = 2;
      } else if (c < 0x20) {
        n = 6;
      }
      if (!add(n)) return false;
    }
    return true;
  }
  bool value(const JsonValue& v) {
    switch (v.type()) {
      case Type::null:
        return add(4);
      case Type::boolean:
        return add(v.as_bool() ? 4 : 5);
      case Type::unsigned_integer:
        return add(integer_length(v.as_unsigned()));
      case Type::signed_integer:
        return add(integer_length(v.as_signed()));
      case Type::floating:
        return add(f64_text_length(v.as_double()));
      case Type::string:
        return string(v.as_string());
      case Type::array: {
        if (!add(2)) return false;
        bool first = true;
        for (const JsonValue& e : v.as_array()) {
          if (!first && !add(1)) return false;
          first = false;
          if (!value(e)) return false;
        }
        return true;
      }
      case Type::object: {
        if (!add(2)) return false;
        bool first = true;
        for (const auto& [key, member] : v.as_object()) {
          if (!first && !add(1)) return false;
          first = false;
          if (!string(key) || !add(1) || !value(member)) return false;
        }
        return true;
      }
    }
    return true;
  }
  std::uint64_t count() const { return count_; }

 private:
  std::uint64_t cap_;
  std::uint64_t count_ = 0;
};

}  // namespace

std::strong_ordering total_order(double a, double b) {
  // A negative double has the sign bit set, and its other bits grow with magnitude; flipping those
  // makes larger magnitudes sort lower. -0.0 becomes -1 and +0.0 stays 0, so -0.0 comes first.
  auto key = [](double d) {
    auto bits = std::bit_cast<std::int64_t>(d);
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
  };
  return key(a) <=> key(b);
}

void write_json_value(const JsonValue& v, std::string& out) {
  switch (v.type()) {
    case Type::null:
      out += "null";
      return;
    case Type::boolean:
      out += v.as_bool() ? "true" : "false";
      return;
    case Type::unsigned_integer:
      json::append_unsigned(out, v.as_unsigned());
      return;
    case Type::signed_integer:
      json::append_signed(out, v.as_signed());
      return;
    case Type::floating:
      json::append_f64(out, v.as_double());
      return;
    case Type::string:
      json::append_string(out, v.as_string());
      return;
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_json_value(e, out);
      }
      out.push_back(']');
      return;
    }
    case Type::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        json::append_string(out, key);
        out.push_back(':');
        write_json_value(member, out);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string json_value_text(const JsonValue& value) {
  std::string out;
  write_json_value(value, out);
  return out;
}

std::optional<std::uint64_t> json_value_size_capped(const JsonValue& value, std::uint64_t cap) {
  Counter counter(cap);
  // With cap 3 the string ab stops at its second letter, when the count of 2 quotes and 2 letters
  // reaches 4; with cap 4 the answer is 4.
  if (!counter.value(value)) return std::nullopt;
  return counter.count();
}

std::strong_ordering compare_json_values(const JsonValue& a, const JsonValue& b) {
  if (a.is_null()) return b.is_null() ? std::strong_ordering::equal : std::strong_ordering::greater;
  if (b.is_null()) return std::strong_ordering::less;
  if (a.is_number() && b.is_number())
    return total_order(a.number_as_double(), b.number_as_double());
  // Mixed kinds land here too: the string 9 sorts before the number 10, because its text opens
  // with a quotation mark, a lower byte than any digit.
  const std::string ta = json_value_text(a);
  const std::string tb = json_value_text(b);
  const int c = ta.compare(tb);
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

JsonValue json_value_at_path(const JsonValue* payload, std::string_view path) {
  if (payload == nullptr) return JsonValue();
  if (path.find('.') == std::string_view::npos) {
    const JsonValue* found = payload->find(path);
    return found ? *found : JsonValue();
  }
  const JsonValue* at = payload;
  while (true) {
    const std::size_t dot = path.find('.');
    // Without a further dot, substr takes the whole rest, which is the last piece. An empty piece,
    // as in a..b, is looked up as an empty key.
    const std::string_view piece = path.substr(0, dot);
    at = at->find(piece);  // nullptr when not an object or absent
    if (at == nullptr) return JsonValue();
    if (dot == std::string_view::npos) return *at;
    path.remove_prefix(dot + 1);
  }
}

}  // namespace helvodb
