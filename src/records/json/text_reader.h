#pragma once
// Reading JSON text: the whole-text parser into a Value, and the cursor that the record
// reader templates (record_json.h) stream from, so records never go through a Value.
//
// Every failure is reported once, as a ReadError carrying the line and column at which the
// reader stopped (1-based; the column is that of the last byte consumed, 0 right after a line
// feed). The cursor's methods return false (or -1) after recording the error; the caller only
// passes the failure up.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/value.h"
#include "records/read_error.h"

namespace tavlo::records::json {

// Arrays and objects nested deeper than this fail with "recursion limit exceeded". The limit
// also bounds the recursion of the reader itself.
inline constexpr std::uint32_t kMaxDepth = 127;

// Parses a whole JSON text. Duplicate keys in an object keep the last value.
std::expected<Value, ReadError> parse(std::string_view text);

// A number as the text gave it: non-negative integers that fit 64 bits as unsigned, negative
// ones that fit as signed, everything else (fractions, exponents, -0, huge integers) as double.
struct Number {
  enum class Kind : std::uint8_t { unsigned_integer, signed_integer, floating };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

// The description of a number in invalid-type / invalid-value messages.
std::string describe(const Number& n);

class TextReader {
 public:
  static constexpr int kEnd = -1;

  // `text` must outlive the reader.
  explicit TextReader(std::string_view text)
      : begin_(text.data()), pos_(text.data()), end_(text.data() + text.size()) {}

  // Skips whitespace and returns the next byte without consuming it, or kEnd.
  int peek() {
    while (pos_ != end_) {
      char c = *pos_;
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
        ++pos_;
      } else {
        return static_cast<unsigned char>(c);
      }
    }
    return kEnd;
  }
  void advance() { ++pos_; }

  // At "[" or "{": counts one nesting level and consumes the bracket.
  bool enter();
  void leave() { --depth_; }

  // Inside an array after "[": 1 when an element follows, 0 when "]" was consumed, -1 on error.
  int next_element(bool& first);
  // Inside an object after "{": 1 with the next key read (valid until the next key or string
  // read), 0 when "}" was consumed, -1 on error.
  int next_key(bool& first, std::string_view& key);
  // The ":" between a key and its value.
  bool colon();
  // After the last element of an array whose length is fixed (a record's array form).
  bool end_fixed_array();
  // After the top-level value: only whitespace may follow.
  bool finish();

  // Values of the record reader, each checking the JSON type it needs.
  bool read_string(std::string& out);  // any JSON string, decoded
  bool read_bool(bool& out);
  bool read_unsigned(std::uint64_t max, std::string_view name, std::uint64_t& out);
  bool read_signed(std::int64_t min, std::int64_t max, std::string_view name, std::int64_t& out);
  bool read_f64(double& out);
  bool read_f32(float& out);
  // Consumes "null" when it comes next and says whether it did.
  bool read_null(bool& was_null);
  bool read_value(Value& out);
  bool skip_value();

  // An enumeration without data: a string (returns 0, `name` set) or an object with one key
  // (returns 1, `name` set; finish_variant() then reads ": null }"); -1 on error.
  int begin_variant(std::string_view& name);
  bool finish_variant();

  // Reads the value that is there to describe it, then fails with the invalid-type error.
  bool fail_invalid_type(std::string_view expected);
  // Fails at the position reached (the last byte consumed).
  bool fail(ReadErrorKind kind, std::string message);

  ReadError take_error() { return std::move(error_); }

 private:
  bool fail_at(std::size_t index, ReadErrorKind kind, std::string message);
  bool fail_peek(ReadErrorKind kind, std::string message);
  bool fail_syntax(const char* message) { return fail(ReadErrorKind::syntax, message); }
  bool fail_syntax_peek(const char* message) { return fail_peek(ReadErrorKind::syntax, message); }
  template <bool kStore>
  bool scan_string(std::string* out);
  bool read_ident(std::string_view rest);
  bool read_number(Number& n);
  bool read_hex4(const char*& p, std::uint32_t& out);
  int next_key_into(bool& first, std::string& buffer, std::string_view& key);

  const char* begin_;
  const char* pos_;  // next byte to read
  const char* end_;
  std::uint32_t depth_ = 0;  // arrays and objects open around pos_
  std::string scratch_;      // decoded object keys and variant names
  // Members of the objects being read, innermost last: each object is then allocated once, at
  // its final size.
  std::vector<Member> members_;
  ReadError error_;
};

}  // namespace tavlo::records::json
