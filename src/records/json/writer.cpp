#include "records/json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/hex.h"
#include "records/json/value.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace tavlo::records::json {

namespace {

constexpr auto kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

// The first byte in [p, end) that a JSON string must escape, or end.
[[gnu::always_inline]] inline const char* find_escape(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Unsigned v <= 0x1F exactly when max(v, 0x1F) == 0x1F.
    __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, last_control), last_control);
    __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p != end; ++p) {
    if (kNeedsEscape[static_cast<unsigned char>(*p)]) return p;
  }
  return end;
}

using Sink = TextAppender;

// Appends straight to a string: for the single values the public helpers write.
class StringOut {
 public:
  explicit StringOut(std::string& out) : out_(out) {}
  char* room(std::size_t n) {
    scratch_used_ = out_.size();
    out_.resize(scratch_used_ + n);
    return out_.data() + scratch_used_;
  }
  void advance(std::size_t n) { out_.resize(scratch_used_ + n); }
  void put(char c) { out_.push_back(c); }
  void put(const char* p, std::size_t n) { out_.append(p, n); }

 private:
  std::string& out_;
  std::size_t scratch_used_ = 0;  // size before the last room() call
};

// Lays out the shortest digits of a finite float. `max_point` and `min_point` bound the decimal
// point position kk (value = 0.DIGITS x 10^kk) for which the plain decimal form is used.
template <class Out, class F>
void append_float(Out& out, F value, int max_point, int min_point) {
  if (!std::isfinite(value)) {
    out.put("null", 4);
    return;
  }
  char sci[48];
  auto result = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  const char* end = result.ptr;
  bool negative = *p == '-';
  if (negative) ++p;
  char digits[32];
  int n = 0;
  digits[n++] = *p++;
  if (*p == '.') {
    for (++p; *p != 'e'; ++p) digits[n++] = *p;
  }
  ++p;  // 'e'
  bool exp_negative = *p == '-';
  ++p;  // sign
  int exponent = 0;
  for (; p != end; ++p) exponent = exponent * 10 + (*p - '0');
  if (exp_negative) exponent = -exponent;
  int kk = exponent + 1;

  char buf[64];
  char* w = buf;
  if (negative) *w++ = '-';
  auto put_digits = [&](int from, int to) {
    for (int k = from; k < to; ++k) *w++ = digits[k];
  };
  if (n <= kk && kk <= max_point) {
    put_digits(0, n);
    for (int k = n; k < kk; ++k) *w++ = '0';
    *w++ = '.';
    *w++ = '0';
  } else if (0 < kk && kk <= max_point) {
    put_digits(0, kk);
    *w++ = '.';
    put_digits(kk, n);
  } else if (min_point < kk && kk <= 0) {
    *w++ = '0';
    *w++ = '.';
    for (int k = kk; k < 0; ++k) *w++ = '0';
    put_digits(0, n);
  } else {
    *w++ = digits[0];
    if (n > 1) {
      *w++ = '.';
      put_digits(1, n);
    }
    *w++ = 'e';
    w = std::to_chars(w, buf + sizeof buf, kk - 1).ptr;
  }
  out.put(buf, static_cast<std::size_t>(w - buf));
}

constexpr double kPowersOfTen[] = {1.0, 10.0, 100.0, 1e3, 1e4, 1e5, 1e6};

// The text append_float gives a double with few decimals (a price, a count, a measure) without
// finding its shortest digits: when value = m / 10^k exactly as a double reads it, for an integer
// m of at most 15 digits and k <= 6, no other decimal of at most 15 significant digits reads as
// the same double (two such decimals lie further apart than one ulp), so m's digits are the
// shortest. Answers false, writing nothing, for any other value and outside the plain form's
// range (1e-5 to 1e15 in magnitude, zero excluded).
template <class Out>
bool append_short_decimal(Out& out, double value) {
  const double magnitude = std::fabs(value);
  if (!(magnitude >= 1e-5 && magnitude < 1e15)) return false;
  for (int k = 0; k <= 6; ++k) {
    const double scaled = magnitude * kPowersOfTen[k];
    if (scaled >= 1e15) return false;
    const double whole = std::nearbyint(scaled);
    if (whole / kPowersOfTen[k] != magnitude) continue;
    auto m = static_cast<std::uint64_t>(whole);
    int decimals = k;
    while (decimals > 0 && m % 10 == 0) {
      m /= 10;
      --decimals;
    }
    char digits[24];
    const int n = static_cast<int>(std::to_chars(digits, digits + sizeof digits, m).ptr - digits);
    char buf[48];
    char* w = buf;
    if (value < 0) *w++ = '-';
    const int point = n - decimals;  // digits before the decimal point
    if (point <= 0) {
      *w++ = '0';
      *w++ = '.';
      for (int z = point; z < 0; ++z) *w++ = '0';
      for (int i = 0; i < n; ++i) *w++ = digits[i];
    } else {
      for (int i = 0; i < point; ++i) *w++ = digits[i];
      *w++ = '.';
      if (decimals == 0) *w++ = '0';
      for (int i = point; i < n; ++i) *w++ = digits[i];
    }
    out.put(buf, static_cast<std::size_t>(w - buf));
    return true;
  }
  return false;
}

template <class Out>
void append_double(Out& out, double value) {
  if (!append_short_decimal(out, value)) append_float(out, value, 16, -5);
}

template <class Out>
void put_string(Out& out, std::string_view text) {
  out.put('"');
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
  for (;;) {
    p = find_escape(p, end);
    if (p == end) break;
    out.put(run, static_cast<std::size_t>(p - run));
    unsigned char c = static_cast<unsigned char>(*p);
    switch (c) {
      case '"':
        out.put("\\\"", 2);
        break;
      case '\\':
        out.put("\\\\", 2);
        break;
      case '\b':
        out.put("\\b", 2);
        break;
      case '\t':
        out.put("\\t", 2);
        break;
      case '\n':
        out.put("\\n", 2);
        break;
      case '\f':
        out.put("\\f", 2);
        break;
      case '\r':
        out.put("\\r", 2);
        break;
      default: {
        char u[6] = {'\\', 'u', '0', '0', hex_digit(c >> 4), hex_digit(c)};
        out.put(u, 6);
      }
    }
    run = ++p;
  }
  out.put(run, static_cast<std::size_t>(end - run));
  out.put('"');
}

template <class Out, class I>
void put_integer(Out& out, I value) {
  char* w = out.room(24);
  out.advance(static_cast<std::size_t>(std::to_chars(w, w + 24, value).ptr - w));
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  StringOut sink(out);
  put_string(sink, text);
}

void append_f64(std::string& out, double value) {
  StringOut sink(out);
  append_double(sink, value);
}

void append_f64_digits_found(std::string& out, double value) {
  StringOut sink(out);
  append_float(sink, value, 16, -5);
}

void append_f32(std::string& out, float value) {
  StringOut sink(out);
  append_float(sink, value, 13, -6);
}

void append_unsigned(std::string& out, std::uint64_t value) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void append_signed(std::string& out, std::int64_t value) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void JsonWriter::newline_and_indent(std::uint32_t levels) {
  out_.push_back('\n');
  out_.append(std::size_t{levels} * 2, ' ');
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (!first_) out_.push_back(',');
  if (indented_) newline_and_indent(depth_);
  first_ = false;
}

void JsonWriter::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  ++depth_;
  first_ = true;
}

void JsonWriter::close(char bracket) {
  --depth_;
  if (indented_ && !first_) newline_and_indent(depth_);
  out_.push_back(bracket);
  first_ = false;
}

void JsonWriter::key(std::string_view name) {
  if (!first_) out_.push_back(',');
  if (indented_) newline_and_indent(depth_);
  first_ = false;
  append_string(out_, name);
  if (indented_) {
    out_ += ": ";
  } else {
    out_.push_back(':');
  }
  after_key_ = true;
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void JsonWriter::value(double d) {
  before_value();
  append_f64(out_, d);
}

void JsonWriter::value(float f) {
  before_value();
  append_f32(out_, f);
}

void JsonWriter::value(std::string_view text) {
  before_value();
  append_string(out_, text);
}

void JsonWriter::raw(std::string_view json) {
  before_value();
  out_ += json;
}

void JsonWriter::value(const Value& v) {
  switch (v.type()) {
    case Value::Type::null:
      null();
      break;
    case Value::Type::boolean:
      value(v.as_bool());
      break;
    case Value::Type::unsigned_integer:
      value(v.as_unsigned());
      break;
    case Value::Type::signed_integer:
      value(v.as_signed());
      break;
    case Value::Type::floating:
      value(v.as_double());
      break;
    case Value::Type::string:
      value(std::string_view(v.as_string()));
      break;
    case Value::Type::array:
      begin_array();
      for (const Value& item : v.as_array()) value(item);
      end_array();
      break;
    case Value::Type::object:
      begin_object();
      for (const auto& [name, item] : v.as_object()) {
        key(name);
        value(item);
      }
      end_object();
      break;
  }
}

namespace {

// The compact form needs no layout state: separators follow from the position in the tree.
template <class Out>
void write_compact(Out& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::null:
      out.put("null", 4);
      break;
    case Value::Type::boolean:
      if (v.as_bool()) {
        out.put("true", 4);
      } else {
        out.put("false", 5);
      }
      break;
    case Value::Type::unsigned_integer:
      put_integer(out, v.as_unsigned());
      break;
    case Value::Type::signed_integer:
      put_integer(out, v.as_signed());
      break;
    case Value::Type::floating:
      append_double(out, v.as_double());
      break;
    case Value::Type::string:
      put_string(out, v.as_string());
      break;
    case Value::Type::array: {
      out.put('[');
      bool first = true;
      for (const Value& item : v.as_array()) {
        if (!first) out.put(',');
        first = false;
        write_compact(out, item);
      }
      out.put(']');
      break;
    }
    case Value::Type::object: {
      out.put('{');
      bool first = true;
      for (const auto& [name, item] : v.as_object()) {
        if (!first) out.put(',');
        first = false;
        put_string(out, name);
        out.put(':');
        write_compact(out, item);
      }
      out.put('}');
      break;
    }
  }
}

// A close lower bound of the compact text's length, so the output is allocated once or twice
// instead of at every doubling. Depth is bounded by the reader's nesting limit.
std::size_t estimated_size(const Value& v) {
  switch (v.type()) {
    case Value::Type::string:
      return v.as_string().size() + 2;
    case Value::Type::array: {
      std::size_t n = 2 + v.as_array().size();
      for (const Value& item : v.as_array()) n += estimated_size(item);
      return n;
    }
    case Value::Type::object: {
      std::size_t n = 2;
      for (const auto& [name, item] : v.as_object()) n += name.size() + 4 + estimated_size(item);
      return n;
    }
    default:
      return 4;
  }
}

}  // namespace

std::string to_text(const Value& v) {
  std::string out;
  out.reserve(estimated_size(v) + 16);
  {
    Sink sink(out);
    write_compact(sink, v);
  }
  return out;
}

void TextAppender::grow(std::size_t n) {
  const std::size_t needed = used_ + n;
  out_.resize(needed <= out_.capacity() ? out_.capacity() : std::max(needed, out_.size() * 2 + 64));
}

void TextAppender::string(std::string_view text) { put_string(*this, text); }
void TextAppender::f64(double value) { append_double(*this, value); }
void TextAppender::f32(float value) { append_float(*this, value, 13, -6); }
void TextAppender::unsigned_integer(std::uint64_t value) { put_integer(*this, value); }
void TextAppender::signed_integer(std::int64_t value) { put_integer(*this, value); }
void TextAppender::value(const Value& v) { write_compact(*this, v); }

void append_value(std::string& out, const Value& v) {
  // Appended in place: a Sink would fill the string's spare room on every call, and callers
  // append many values one after another.
  StringOut sink(out);
  write_compact(sink, v);
}

std::string to_text_indented(const Value& v) {
  JsonWriter w(JsonWriter::Layout::indented);
  w.value(v);
  return w.take();
}

}  // namespace tavlo::records::json
