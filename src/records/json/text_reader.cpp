/*
 * Parses JSON in a single forward pass over the bytes between begin_ and end_, with pos_ as the
 * cursor. Containers are driven by the caller: enter() steps in, next_element() or next_key() is
 * called until it returns 0, and leave() gives the depth back. Those two return 1 when an item
 * follows and -1 on error. Every failure ends in fail_at, which fills error_ with a line and
 * column computed from the cursor, so pos_ must be set before failing. After a failure the reader
 * is only good for take_error().
 */
#include "records/json/text_reader.h"

#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <system_error>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/hex.h"
#include "base/utf8.h"

namespace tavlo::records::json {

namespace {

// Which end-of-input message appears depends on what was awaited: "[1" ends where a comma or
// bracket could come and reports the list, while "[1," ends where an element must come and reports
// a value.
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A byte that ends the plain run of a string: quote, backslash, control or non-ASCII.
bool is_string_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

// The first special byte in [p, end), or end.
const char* find_string_special(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // Loads 16 bytes only while that many remain, so nothing past `end` is touched; the plain loop
  // below handles the tail.
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes >= 0x80 are negative, so one test finds controls and non-ASCII.
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_cmplt_epi8(v, space));
    int mask = _mm_movemask_epi8(hit);
    // Bit k of the mask stands for byte k, so the count of trailing zeros is the offset of the
    // first hit. The builtin is undefined for 0, hence the test.
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p != end && !is_string_special(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Length of the well-formed UTF-8 sequence at p (first byte >= 0x80); 0 when the input ends
// inside it, -1 when it is malformed (overlong, surrogate, beyond U+10FFFF, bad continuation).
int utf8_sequence(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  int len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // The narrowed second byte is what excludes the bad ranges: E0 below A0 and F0 below 90 would
    // be overlong, ED above 9F would be a surrogate, and F4 above 8F would pass U+10FFFF. ED A0 80
    // therefore gives -1, while E2 82 AC gives 3.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Covers stray continuation bytes (80 to BF), the always overlong C0 and C1, and F5 upwards.
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    // Tested byte by byte, so a wrong byte before the end still counts as malformed. E2 82 at the
    // end of input gives 0.
    if (p + k == end) return 0;
    unsigned char b = p[k];
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return -1;
  }
  return len;
}

}  // namespace

// Words a number for an error message. Only the member that matches n.kind is read.
std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_integer:
      return found_unsigned(n.u);
    case Number::Kind::signed_integer:
      return found_integer(n.i);
    case Number::Kind::floating:
      break;
  }
  return found_float(n.d);
}

// Reads a text as free JSON; finish() refuses anything that follows the value.
std::expected<Value, ReadError> parse(std::string_view text) {
  TextReader in(text);
  Value out;
  if (!in.read_value(out) || !in.finish()) return std::unexpected(in.take_error());
  return out;
}

// ---- errors ----

bool TextReader::fail_at(std::size_t index, ReadErrorKind kind, std::string message) {
  std::string_view consumed(begin_, index);
  std::size_t line_start = consumed.rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  std::uint64_t lines = 1;
  for (std::size_t k = 0; k < line_start; ++k) lines += consumed[k] == '\n';
  error_.kind = kind;
  error_.message = std::move(message);
  error_.path.clear();
  error_.line = lines;
  error_.column = index - line_start;
  return false;
}

// Reports at the byte consumed last, for errors found after stepping over the offending text.
bool TextReader::fail(ReadErrorKind kind, std::string message) {
  return fail_at(static_cast<std::size_t>(pos_ - begin_), kind, std::move(message));
}

// Errors about the byte not yet consumed point at that byte.
bool TextReader::fail_peek(ReadErrorKind kind, std::string message) {
  std::size_t index = static_cast<std::size_t>(pos_ - begin_);
  // Counts the pending byte as if consumed. At the end of input there is none, so the position
  // stays on the last byte.
  if (pos_ != end_) ++index;
  return fail_at(index, kind, std::move(message));
}

// ---- structure ----

bool TextReader::enter() {
  // Nested values are read by recursion, so this limit bounds the stack depth, for skipped values
  // as well. The opening bracket is consumed here; the closing one is consumed by the function
  // that meets it, before leave().
  if (depth_ >= kMaxDepth) return fail_peek(ReadErrorKind::depth_limit, "recursion limit exceeded");
  ++depth_;
  ++pos_;
  return true;
}

// Moves to the next element of a list without reading it. The caller must read exactly one value
// after each 1, or the next call will not find its separator.
int TextReader::next_element(bool& first) {
  int c = peek();
  if (c == ']') {
    ++pos_;
    return 0;
  }
  if (first) {
    // The comma operator reports the error and then yields -1, since the fail functions return
    // bool.
    if (c == kEnd) return fail_syntax_peek(kEofList), -1;
    first = false;
    // Any other byte is left for the value's reader to judge, so "[,1]" fails there and not here.
    return 1;
  }
  if (c != ',') {
    return fail_syntax_peek(c == kEnd ? kEofList : "expected `,` or `]`"), -1;
  }
  ++pos_;
  c = peek();
  // A bracket straight after a comma is refused here, because the test at the top would otherwise
  // accept "[1,]" on the next call.
  if (c == ']') return fail_syntax_peek(kTrailingComma), -1;
  if (c == kEnd) return fail_syntax_peek(kEofValue), -1;
  return 1;
}

// The key views scratch_, which the next key or begin_variant overwrites; it has to be used or
// copied before then.
int TextReader::next_key(bool& first, std::string_view& key) {
  return next_key_into(first, scratch_, key);
}

// Takes the buffer from the caller so that read_value can decode a key straight into the member it
// will store. `key` is a view of that buffer.
int TextReader::next_key_into(bool& first, std::string& buffer, std::string_view& key) {
  int c = peek();
  if (c == '}') {
    ++pos_;
    return 0;
  }
  if (c == kEnd) return fail_syntax_peek(kEofObject), -1;
  if (!first) {
    if (c != ',') return fail_syntax_peek("expected `,` or `}`"), -1;
    ++pos_;
    c = peek();
  }
  first = false;
  // Reached with the first byte of an object or the byte after a comma, so "{,": fails below as a
  // key that is not a string.
  if (c == '"') {
    ++pos_;
    buffer.clear();
    if (!scan_string<true>(&buffer)) return -1;
    key = buffer;
    return 1;
  }
  if (c == '}') return fail_syntax_peek(kTrailingComma), -1;
  if (c == kEnd) return fail_syntax_peek(kEofValue), -1;
  return fail_syntax_peek("key must be a string"), -1;
}

bool TextReader::colon() {
  int c = peek();
  if (c == ':') {
    ++pos_;
    return true;
  }
  return fail_syntax_peek(c == kEnd ? kEofObject : "expected `:`");
}

// Closes an array whose expected elements have all been read. A further element is reported as
// trailing characters, pointing at the element and not at its comma.
bool TextReader::end_fixed_array() {
  int c = peek();
  if (c == ']') {
    ++pos_;
    leave();
    return true;
  }
  if (c == kEnd) return fail_syntax_peek(kEofList);
  if (c == ',') {
    ++pos_;
    if (peek() == ']') return fail_syntax_peek(kTrailingComma);
  }
  return fail_peek(ReadErrorKind::trailing_characters, kTrailingCharacters);
}

// Succeeds only at the end of the input, so one reader accepts one value.
bool TextReader::finish() {
  if (peek() == kEnd) return true;
  return fail_peek(ReadErrorKind::trailing_characters, kTrailingCharacters);
}

// ---- scalars ----

bool TextReader::read_ident(std::string_view rest) {
  // Matches the rest of a literal whose first letter the caller has consumed. The mismatching byte
  // is consumed too, so the error points at it: "nux" fails at column 3. What follows the literal
  // is not looked at; in "nullx" the x is caught by whichever call comes next.
  for (char expected : rest) {
    if (pos_ == end_) return fail_syntax(kEofValue);
    if (*pos_++ != expected) return fail_syntax("expected ident");
  }
  return true;
}

// Works on the caller's local pointer and writes pos_ only when it fails. The digits 20AC build up
// as 2, 20, 20A, 20AC in hexadecimal.
bool TextReader::read_hex4(const char*& p, std::uint32_t& out) {
  out = 0;
  for (int k = 0; k < 4; ++k) {
    if (p == end_) {
      pos_ = end_;
      return fail_syntax(kEofString);
    }
    int h = hex_digit_value(*p++);
    if (h < 0) {
      pos_ = p;
      return fail_syntax(kInvalidEscape);
    }
    out = out * 16 + static_cast<std::uint32_t>(h);
  }
  return true;
}

// pos_ is just after the opening quote; on success just after the closing one.
template <bool kStore>
bool TextReader::scan_string(std::string* out) {
  // Plain bytes are not copied one at a time: p runs ahead, and the stretch from `run` to p is
  // appended in one piece at an escape or at the closing quote. With kStore false the same checks
  // run but nothing is written, so `out` may be null.
  const char* p = pos_;
  const char* run = p;  // start of the bytes not yet copied to *out
  if constexpr (kStore) {
    // Long texts: reserve up to the first quote once rather than growing step by step (the
    // decoded text is never longer than its escaped form).
    if (end_ - p > 256) {
      const void* quote = std::memchr(p, '"', static_cast<std::size_t>(end_ - p));
      // The quote found may be an escaped one, so the span is only a hint for reserving. Without
      // any quote the string cannot end, and nothing is reserved.
      std::size_t span = quote ? static_cast<std::size_t>(static_cast<const char*>(quote) - p) : 0;
      if (span > 256) out->reserve(out->size() + span);
    }
  }
  for (;;) {
    p = find_string_special(p, end_);
    if (p == end_) {
      pos_ = end_;
      return fail_syntax(kEofString);
    }
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      if constexpr (kStore) out->append(run, p);
      pos_ = p + 1;
      return true;
    }
    if (c >= 0x80) {
      int len = utf8_sequence(reinterpret_cast<const unsigned char*>(p),
                              reinterpret_cast<const unsigned char*>(end_));
      if (len > 0) {
        // A well-formed sequence stays part of the current run and is copied with it later.
        p += len;
        continue;
      }
      if (len == 0) {
        pos_ = end_;
        return fail_syntax(kEofString);
      }
      pos_ = p + 1;
      return fail_syntax(kInvalidCodePoint);
    }
    if (c < 0x20) {
      pos_ = p + 1;
      return fail_syntax("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // Backslash.
    if constexpr (kStore) out->append(run, p);
    ++p;
    if (p == end_) {
      pos_ = end_;
      return fail_syntax(kEofString);
    }
    char e = *p++;
    char decoded;
    switch (e) {
      case '"':
        decoded = '"';
        break;
      case '\\':
        decoded = '\\';
        break;
      case '/':
        decoded = '/';
        break;
      case 'b':
        decoded = '\b';
        break;
      case 'f':
        decoded = '\f';
        break;
      case 'n':
        decoded = '\n';
        break;
      case 'r':
        decoded = '\r';
        break;
      case 't':
        decoded = '\t';
        break;
      case 'u': {
        std::uint32_t cp;
        if (!read_hex4(p, cp)) return false;
        // A trailing surrogate may not come first; one is only valid as the second half of a pair.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          pos_ = p;
          return fail_syntax(kLoneSurrogate);
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A leading surrogate must be followed by an escaped trailing one.
          for (char want : {'\\', 'u'}) {
            if (p == end_) {
              pos_ = end_;
              return fail_syntax(kEofString);
            }
            if (*p++ != want) {
              pos_ = p;
              return fail_syntax("unexpected end of hex escape");
            }
          }
          std::uint32_t low;
          if (!read_hex4(p, low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) {
            pos_ = p;
            return fail_syntax(kLoneSurrogate);
          }
          // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if constexpr (kStore) append_utf8(*out, cp);
        // The next run starts after the escape. Leaving this out would copy the escape's own
        // characters into the text as well.
        run = p;
        continue;
      }
      default:
        pos_ = p;
        return fail_syntax(kInvalidEscape);
    }
    if constexpr (kStore) out->push_back(decoded);
    run = p;
  }
}

// The template's body lives in this source file, so both forms are instantiated here for code
// elsewhere that links to them.
template bool TextReader::scan_string<true>(std::string*);
template bool TextReader::scan_string<false>(std::string*);

// pos_ is at "-" or a digit.
bool TextReader::read_number(Number& n) {
  const char* start = pos_;
  const char* p = pos_;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  std::uint64_t value = 0;
  bool overflow = false;
  if (p == end_) {
    pos_ = p;
    return fail_syntax(kInvalidNumber);
  }
  if (*p == '0') {
    ++p;
    // A zero may not lead other digits: "01" is refused, while "0", "0.5" and "0e1" go on.
    if (p != end_ && is_digit(*p)) {
      pos_ = p;
      return fail_syntax_peek(kInvalidNumber);
    }
  } else if (is_digit(*p)) {
    constexpr std::uint64_t kLimit = std::numeric_limits<std::uint64_t>::max() / 10;
    while (p != end_ && is_digit(*p)) {
      std::uint64_t digit = static_cast<std::uint64_t>(*p - '0');
      // Tests before multiplying, so `value` cannot wrap. For 18446744073709551615 the first 19
      // digits equal kLimit and the last digit 5 still fits; ending in 6 it sets `overflow`, and
      // the number is then read as a double.
      if (value > kLimit || (value == kLimit && digit > 5)) {
        overflow = true;
      } else {
        value = value * 10 + digit;
      }
      ++p;
    }
  } else {
    pos_ = p + 1;
    return fail_syntax(kInvalidNumber);
  }
  bool is_float = false;
  // At least one digit must follow a point or an exponent mark, so "1." and "1e+" fail. On failure
  // pos_ is set to where the digit was missing.
  auto digits_after = [&](const char*& q) {
    const char* digits = q;
    while (q != end_ && is_digit(*q)) ++q;
    if (q != digits) return true;
    pos_ = q;
    return fail_syntax_peek(q == end_ ? kEofValue : kInvalidNumber);
  };
  if (p != end_ && *p == '.') {
    ++p;
    if (!digits_after(p)) return false;
    is_float = true;
  }
  if (p != end_ && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end_ && (*p == '+' || *p == '-')) ++p;
    if (!digits_after(p)) return false;
    is_float = true;
  }
  pos_ = p;
  if (!is_float && !overflow) {
    if (!negative) {
      n.kind = Number::Kind::unsigned_integer;
      n.u = value;
      return true;
    }
    if (value != 0 && value <= (std::uint64_t{1} << 63)) {
      n.kind = Number::Kind::signed_integer;
      // Negating as unsigned is defined for all magnitudes, so 2^63 becomes the smallest
      // std::int64_t without an overflowing signed negation.
      n.i = static_cast<std::int64_t>(0 - value);
      return true;
    }
    // -0 and integers below the signed range are kept as doubles.
  }
  n.kind = Number::Kind::floating;
  // Converts from the original bytes, sign included, so an integer too long for 64 bits is still
  // rounded from all its digits.
  auto [end, ec] = std::from_chars(start, p, n.d, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Out of range either way: tell overflow from underflow by the decimal magnitude, the
    // position of the first significant digit relative to the decimal point.
    const char* q = start + (negative ? 1 : 0);
    long magnitude = 0;
    bool significant = false;
    for (; q != p && is_digit(*q); ++q) {
      significant = significant || *q != '0';
      if (significant) ++magnitude;
    }
    if (q != p && *q == '.') {
      for (++q; q != p && is_digit(*q); ++q) {
        if (!significant && *q == '0') --magnitude;
        significant = significant || *q != '0';
      }
    }
    long exponent = 0;
    if (q != p && (*q == 'e' || *q == 'E')) {
      ++q;
      bool exp_negative = *q == '-';
      if (*q == '+' || *q == '-') ++q;
      for (; q != p; ++q) {
        // The cap keeps a very long exponent from overflowing: the result can reach at most
        // 999999, far beyond what a double can hold.
        if (exponent < 100000) exponent = exponent * 10 + (*q - '0');
      }
      if (exp_negative) exponent = -exponent;
    }
    // For 1e400 the sum is 1 + 400, an overflow and thus an error. For 1e-400 it is 1 - 400, an
    // underflow that becomes a zero with the number's sign. In 0.001e400 the two zeros after the
    // point make the magnitude -2, and 398 is still an overflow.
    if (significant && magnitude + exponent > 0) return fail_syntax("number out of range");
    n.d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || end != p) {
    return fail_syntax(kInvalidNumber);
  }
  return true;
}

// Consumes input only when a null begins here; otherwise the value is left for the caller to read.
bool TextReader::read_null(bool& was_null) {
  was_null = peek() == 'n';
  if (!was_null) return true;
  ++pos_;
  return read_ident("ull");
}

bool TextReader::read_string(std::string& out) {
  if (peek() != '"') return fail_invalid_type("a string");
  ++pos_;
  out.clear();
  return scan_string<true>(&out);
}

bool TextReader::read_bool(bool& out) {
  int c = peek();
  if (c == 't') {
    ++pos_;
    // Set before the rest of the word is checked, so `out` means something only when the call
    // returns true.
    out = true;
    return read_ident("rue");
  }
  if (c == 'f') {
    ++pos_;
    out = false;
    return read_ident("alse");
  }
  return fail_invalid_type("a boolean");
}

bool TextReader::read_unsigned(std::uint64_t max, std::string_view name, std::uint64_t& out) {
  int c = peek();
  if (c != '-' && !(c >= '0' && c <= '9')) return fail_invalid_type(name);
  Number n;
  if (!read_number(n)) return false;
  // The kind decides the error: -5 is an integer outside the range and so an invalid value, while
  // 1.0 is a wrong type. Minus zero and integers too long for 64 bits arrive as floating and are
  // also refused as a wrong type.
  switch (n.kind) {
    case Number::Kind::unsigned_integer:
      if (n.u <= max) {
        out = n.u;
        return true;
      }
      return fail(ReadErrorKind::invalid_value, invalid_value_message(describe(n), name));
    case Number::Kind::signed_integer:
      return fail(ReadErrorKind::invalid_value, invalid_value_message(describe(n), name));
    case Number::Kind::floating:
      break;
  }
  return fail(ReadErrorKind::invalid_type, invalid_type_message(describe(n), name));
}

bool TextReader::read_signed(std::int64_t min, std::int64_t max, std::string_view name,
                             std::int64_t& out) {
  int c = peek();
  if (c != '-' && !(c >= '0' && c <= '9')) return fail_invalid_type(name);
  Number n;
  if (!read_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::unsigned_integer:
      // `max` must not be negative, or this cast would turn it into a huge limit.
      if (n.u <= static_cast<std::uint64_t>(max)) {
        out = static_cast<std::int64_t>(n.u);
        return true;
      }
      return fail(ReadErrorKind::invalid_value, invalid_value_message(describe(n), name));
    case Number::Kind::signed_integer:
      // read_number gives this kind only to negative numbers, so the lower bound is the only one
      // to test: for std::int8_t, -129 fails here.
      if (n.i >= min) {
        out = n.i;
        return true;
      }
      return fail(ReadErrorKind::invalid_value, invalid_value_message(describe(n), name));
    case Number::Kind::floating:
      break;
  }
  return fail(ReadErrorKind::invalid_type, invalid_type_message(describe(n), name));
}

bool TextReader::read_f64(double& out) {
  int c = peek();
  if (c != '-' && !(c >= '0' && c <= '9')) return fail_invalid_type("f64");
  Number n;
  if (!read_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::unsigned_integer:
      // Integers are accepted for a floating target; above 2^53 they are rounded to a neighbouring
      // double.
      out = static_cast<double>(n.u);
      break;
    case Number::Kind::signed_integer:
      out = static_cast<double>(n.i);
      break;
    case Number::Kind::floating:
      out = n.d;
      break;
  }
  return true;
}

bool TextReader::read_f32(float& out) {
  int c = peek();
  if (c != '-' && !(c >= '0' && c <= '9')) return fail_invalid_type("f32");
  Number n;
  if (!read_number(n)) return false;
  // Integers go straight to the nearest single-precision value (no double rounding).
  switch (n.kind) {
    case Number::Kind::unsigned_integer:
      out = static_cast<float>(n.u);
      break;
    case Number::Kind::signed_integer:
      out = static_cast<float>(n.i);
      break;
    case Number::Kind::floating:
      out = static_cast<float>(n.d);
      break;
  }
  return true;
}

// ---- whole values ----

bool TextReader::read_value(Value& out) {
  // Builds a Value of whatever kind the next byte announces, calling itself for elements and
  // members. On failure `out` may already be changed and should be ignored.
  int c = peek();
  switch (c) {
    case kEnd:
      return fail_syntax_peek(kEofValue);
    case 'n':
      ++pos_;
      out = Value();
      return read_ident("ull");
    case 't':
      ++pos_;
      out = Value(true);
      return read_ident("rue");
    case 'f':
      ++pos_;
      out = Value(false);
      return read_ident("alse");
    case '"': {
      ++pos_;
      std::string s;
      if (!scan_string<true>(&s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case '[': {
      if (!enter()) return false;
      Array items;
      bool first = true;
      int r;
      while ((r = next_element(first)) == 1) {
        if (!read_value(items.emplace_back())) return false;
      }
      if (r < 0) return false;
      leave();
      out = Value(std::move(items));
      return true;
    }
    case '{': {
      if (!enter()) return false;
      // members_ is one stack shared by all open objects, which saves a growing vector for each.
      // For {"x":0,"a":{"b":1}} the inner object starts at base 1 above "x", takes "b" off again,
      // and only then does the outer one push "a".
      const std::size_t base = members_.size();
      bool first = true;
      std::string_view key;
      int r;
      Member member;
      while ((r = next_key_into(first, member.first, key)) == 1) {
        // A nested object has cut members_ back to its own base by the time this returns, so the
        // push below lands directly after this object's earlier members.
        if (!colon() || !read_value(member.second)) return false;
        members_.push_back(std::move(member));
        member.first = std::string();
      }
      if (r < 0) return false;
      leave();
      std::vector<Member> members(
          std::make_move_iterator(members_.begin() + static_cast<std::ptrdiff_t>(base)),
          std::make_move_iterator(members_.end()));
      // Removes the moved-from entries. Without it the enclosing object would collect them as its
      // own members.
      members_.resize(base);
      out = Value(Object::from_unsorted(std::move(members)));
      return true;
    }
    default:
      break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    Number n;
    if (!read_number(n)) return false;
    switch (n.kind) {
      case Number::Kind::unsigned_integer:
        out = Value(n.u);
        break;
      case Number::Kind::signed_integer:
        out = Value(n.i);
        break;
      case Number::Kind::floating:
        out = Value(n.d);
        break;
    }
    return true;
  }
  return fail_syntax_peek(kExpectedValue);
}

// Steps over a value without building it, under the same syntax, string and depth rules as
// read_value. Keys are decoded into scratch_, so a key view obtained earlier from next_key does
// not survive this call.
bool TextReader::skip_value() {
  int c = peek();
  switch (c) {
    case kEnd:
      return fail_syntax_peek(kEofValue);
    case 'n':
      ++pos_;
      return read_ident("ull");
    case 't':
      ++pos_;
      return read_ident("rue");
    case 'f':
      ++pos_;
      return read_ident("alse");
    case '"':
      ++pos_;
      return scan_string<false>(nullptr);
    case '[': {
      if (!enter()) return false;
      bool first = true;
      int r;
      while ((r = next_element(first)) == 1) {
        if (!skip_value()) return false;
      }
      if (r < 0) return false;
      leave();
      return true;
    }
    case '{': {
      if (!enter()) return false;
      bool first = true;
      std::string_view key;
      int r;
      while ((r = next_key(first, key)) == 1) {
        if (!colon() || !skip_value()) return false;
      }
      if (r < 0) return false;
      leave();
      return true;
    }
    default:
      break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    Number n;
    return read_number(n);
  }
  return fail_syntax_peek(kExpectedValue);
}

// Accepts an enumeration as "close" (returns 0) or as {"close":null} (returns 1, cursor just after
// the key). After a 1 the caller must call finish_variant, which reads the rest and gives the
// depth back. `name` views scratch_.
int TextReader::begin_variant(std::string_view& name) {
  int c = peek();
  if (c == '"') {
    ++pos_;
    scratch_.clear();
    if (!scan_string<true>(&scratch_)) return -1;
    name = scratch_;
    return 0;
  }
  if (c == '{') {
    if (!enter()) return -1;
    if (peek() != '"') return fail_invalid_type("variant identifier"), -1;
    ++pos_;
    scratch_.clear();
    if (!scan_string<true>(&scratch_)) return -1;
    name = scratch_;
    return 1;
  }
  return fail_syntax_peek(c == kEnd ? kEofValue : kExpectedValue), -1;
}

bool TextReader::finish_variant() {
  if (!colon()) return false;
  if (peek() != 'n') return fail_invalid_type("unit");
  ++pos_;
  if (!read_ident("ull")) return false;
  int c = peek();
  // Only the closing brace may follow the null, so an object naming two variants is refused.
  if (c == '}') {
    ++pos_;
    leave();
    return true;
  }
  return fail_syntax(c == kEnd ? kEofObject : kExpectedValue);
}

// Reads the offending value to describe it in the message, so a broken one such as "nul" yields
// its own syntax error instead. Scalars are consumed and the error stands at their end; lists and
// objects are not entered, so theirs stands just before the bracket.
bool TextReader::fail_invalid_type(std::string_view expected) {
  int c = peek();
  std::string found;
  switch (c) {
    case kEnd:
      return fail_syntax_peek(kEofValue);
    case 'n':
      ++pos_;
      if (!read_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++pos_;
      if (!read_ident("rue")) return false;
      found = found_boolean(true);
      break;
    case 'f':
      ++pos_;
      if (!read_ident("alse")) return false;
      found = found_boolean(false);
      break;
    case '"': {
      ++pos_;
      std::string s;
      if (!scan_string<true>(&s)) return false;
      found = found_string(s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (!read_number(n)) return false;
        found = describe(n);
        break;
      }
      return fail_syntax_peek(kExpectedValue);
  }
  return fail(ReadErrorKind::invalid_type, invalid_type_message(found, expected));
}

}  // namespace tavlo::records::json
