/*
 * Turns the text of a scalar into a typed value and supplies the character checks used for output.
 * For a plain scalar without a core tag the forms are tried in a fixed order, null, boolean,
 * integer, float, and text is what remains; a core tag instead selects one form that must fit. The
 * functions share no mutable state, so they can be called in any order. The writer runs the same
 * classification before leaving a string unquoted, so a spelling newly accepted here also becomes
 * one that it quotes.
 */
#include "records/yaml/scalars.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace tavlo::records::yaml {

namespace {

int digit_value(char c, int base) {
  int v;
  if (c >= '0' && c <= '9') {
    v = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    v = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    v = c - 'A' + 10;
  } else {
    return -1;
  }
  // A digit too large for the base is refused like any other character: '8' in base 8 gives -1.
  return v < base ? v : -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

IntegerParse parse_integer_form(std::string_view s, IntegerForm& out) {
  // Resetting first means the magnitude is 0 after any result but ok; the sign may already be set
  // by then.
  out = {};
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    out.negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return IntegerParse::no_form;
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
    // A bare prefix such as "0x" has no digits. Zeros after a prefix are accepted, so "0x0F" is
    // 15.
    if (s.empty()) return IntegerParse::no_form;
  } else if (s[0] == '0' && s.size() > 1) {
    return IntegerParse::no_form;  // leading zero
  }
  bool overflow = false;
  const uint128 max = ~uint128(0);
  uint128 value = 0;
  for (char c : s) {
    int d = digit_value(c, base);
    if (d < 0) return IntegerParse::no_form;
    // Tests before multiplying, because unsigned arithmetic would wrap silently. With base 10 and
    // max ending in 455, a value of max / 10 still takes the digit 5 but not 6. The scan goes on
    // after an overflow so that a later bad digit still yields no_form.
    if (value > (max - uint128(d)) / uint128(base)) overflow = true;
    if (!overflow) value = value * uint128(base) + uint128(d);
  }
  if (overflow) return IntegerParse::beyond_128_bits;
  out.magnitude = value;
  return IntegerParse::ok;
}

std::optional<double> parse_float_form(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -std::numeric_limits<double>::infinity();
  std::string_view body = s;
  if (!body.empty() && body.front() == '+') {
    // std::from_chars takes no leading plus, so it is dropped here; a second sign, as in "+-1", is
    // refused.
    body.remove_prefix(1);
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) return std::nullopt;
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return std::numeric_limits<double>::infinity();
  }
  // [-] digits [. digits] [e [sign] digits], or [-] . digits [...]
  std::size_t i = 0;
  bool negative = false;
  if (i < body.size() && body[i] == '-') {
    negative = true;
    ++i;
  }
  // The number is parsed without its sign, which is applied at the end, so "-0.0" keeps its
  // negative zero.
  std::size_t number_start = i;
  std::size_t int_digits = 0, frac_digits = 0, significant_int = 0;
  bool leading = true;
  while (i < body.size() && is_digit(body[i])) {
    if (body[i] != '0') leading = false;
    // Counts integer digits from the first nonzero one, to judge the size of the number if the
    // conversion goes out of range: "0012" counts 2.
    if (!leading) ++significant_int;
    ++int_digits;
    ++i;
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) {
      ++frac_digits;
      ++i;
    }
  }
  // At least one digit is needed on either side of the point: "5." and ".5" pass, "." and "-" do
  // not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  long exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      exp_negative = body[i] == '-';
      ++i;
    }
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) {
      // Stops growing at six digits, at most 999999, so a long exponent cannot overflow while its
      // remaining digits are still checked.
      if (exponent < 100000) exponent = exponent * 10 + (body[i] - '0');
      ++exp_digits;
      ++i;
    }
    if (exp_digits == 0) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != body.size()) return std::nullopt;
  std::string_view number = body.substr(number_start);
  double value = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value,
                                   std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Out of range either way: a large magnitude overflows (no float), a tiny one is zero.
    if (static_cast<long>(significant_int) + exponent > 0) return std::nullopt;
    value = 0;
  } else if (ec != std::errc() || ptr != number.data() + number.size()) {
    return std::nullopt;
  }
  if (!std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

bool is_null_text(std::string_view t) {
  return t == "null" || t == "Null" || t == "NULL" || t == "~";
}

std::optional<bool> parse_bool_text(std::string_view t) {
  if (t == "true" || t == "True" || t == "TRUE") return true;
  if (t == "false" || t == "False" || t == "FALSE") return false;
  return std::nullopt;
}

namespace {

constexpr uint128 kLowestI64Magnitude = uint128(1) << 63;  // magnitude of the lowest i64

// Integer value of a form that fits 64 bits, or a wide integer.
bool set_integer(const IntegerForm& form, ScalarValue& out) {
  // "-0" is taken here and becomes unsigned 0.
  if (!form.negative || form.magnitude == 0) {
    if (form.magnitude <= std::numeric_limits<std::uint64_t>::max()) {
      out.kind = ScalarValue::Kind::unsigned_integer;
      out.unsigned_value = static_cast<std::uint64_t>(form.magnitude);
      return true;
    }
  } else if (form.magnitude <= kLowestI64Magnitude) {
    out.kind = ScalarValue::Kind::signed_integer;
    // Negated in 128 bits because the magnitude 2^63 has no positive 64-bit counterpart.
    out.signed_value = static_cast<std::int64_t>(-static_cast<__int128>(form.magnitude));
    return true;
  }
  // The false result matters under the integer tag, where a wide value is a misfit; an untagged
  // scalar keeps it.
  out.kind = ScalarValue::Kind::wide_integer;
  out.wide = form;
  return false;
}

bool digits_with_leading_zero(std::string_view t) {
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) t.remove_prefix(1);
  if (t.size() < 2 || t[0] != '0') return false;
  for (char c : t)
    if (!is_digit(c)) return false;
  return true;
}

}  // namespace

ScalarValue classify_scalar(const Event& e) {
  ScalarValue out;
  const std::string& t = e.text;
  bool untagged = e.tag.empty() || e.has_local_tag();
  if (!untagged) {
    if (e.tag == kNullTag) {
      // Unlike an untagged plain scalar, an empty text under the null tag is a misfit.
      if (is_null_text(t)) {
        out.kind = ScalarValue::Kind::null;
      } else {
        out.kind = ScalarValue::Kind::misfit;
        out.expected = "null";
      }
      return out;
    }
    if (e.tag == kBoolTag) {
      if (auto b = parse_bool_text(t)) {
        out.kind = ScalarValue::Kind::boolean;
        out.boolean = *b;
      } else {
        out.kind = ScalarValue::Kind::misfit;
        out.expected = "a boolean";
      }
      return out;
    }
    if (e.tag == kIntTag) {
      IntegerForm form;
      if (parse_integer_form(t, form) != IntegerParse::ok || !set_integer(form, out)) {
        // Clears the wide value that set_integer may have stored before failing.
        out = {};
        out.kind = ScalarValue::Kind::misfit;
        out.expected = "an integer";
      }
      return out;
    }
    if (e.tag == kFloatTag) {
      if (auto d = parse_float_form(t)) {
        out.kind = ScalarValue::Kind::floating;
        out.floating = *d;
      } else {
        out.kind = ScalarValue::Kind::misfit;
        out.expected = "a float";
      }
      return out;
    }
    out.kind = ScalarValue::Kind::text;
    return out;
  }
  // Quoted and block scalars stay text whatever they spell, so a quoted "true" is no boolean.
  if (e.style != ScalarStyle::plain) {
    out.kind = ScalarValue::Kind::text;
    return out;
  }
  if (t.empty() || is_null_text(t)) {
    out.kind = ScalarValue::Kind::null;
    return out;
  }
  if (auto b = parse_bool_text(t)) {
    out.kind = ScalarValue::Kind::boolean;
    out.boolean = *b;
    return out;
  }
  IntegerForm form;
  // Negative values stop at -2^127, the lowest signed 128-bit integer. Longer decimal integers
  // fall through and may read as floats.
  if (parse_integer_form(t, form) == IntegerParse::ok &&
      (!form.negative || form.magnitude <= (uint128(1) << 127))) {
    set_integer(form, out);
    return out;
  }
  // Keeps "007" as text, which the float form would otherwise read as 7; "01.5" is not all digits
  // and does become 1.5.
  if (!digits_with_leading_zero(t)) {
    if (auto d = parse_float_form(t)) {
      out.kind = ScalarValue::Kind::floating;
      out.floating = *d;
      return out;
    }
  }
  out.kind = ScalarValue::Kind::text;
  return out;
}

std::string uint128_text(uint128 value) {
  // The loop below would produce an empty string for zero.
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

std::string found_wide_integer(const IntegerForm& form) {
  if (form.negative) return "integer `-" + uint128_text(form.magnitude) + "` as i128";
  return "integer `" + uint128_text(form.magnitude) + "` as u128";
}

// Decodes the UTF-8 sequence at text[i] into `cp`; returns its length, or 0 when malformed.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  // The caller must pass an index inside the text, since this first byte is read unchecked. When 0
  // is returned, `cp` may hold a partial value.
  unsigned char b0 = byte(i);
  std::size_t length;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    length = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Lowest code point that needs each length, indexed by length. The bytes E0 80 AF decode to
  // 0x2F, below 0x800, and are refused as overlong.
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

bool is_raw_safe(char32_t c) {
  // Except for 0x85, these fall inside the ranges accepted below, so they have to be excluded
  // first.
  if (c == 0x85 || c == 0x2028 || c == 0x2029 || c == 0xFEFF) return false;
  return c == 0x09 || c == 0x0A || (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace tavlo::records::yaml
