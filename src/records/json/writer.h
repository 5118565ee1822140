#pragma once
// Writing JSON text. Two layouts: compact (no whitespace outside strings) and indented (two
// spaces per level, ": " after a key, "{}" / "[]" for empty containers). Neither ends with a
// newline. Strings escape only what must be escaped (quote, backslash, controls); every other
// byte, "/" and U+007F included, is written as it is. Floats are written with the shortest
// digits that read back as the same value; a non-finite float is written as null.

#include <concepts>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace tavlo::records::json {

class Value;

// Appends `text` as a JSON string, quotes included.
void append_string(std::string& out, std::string_view text);
// Appends a double-precision float ("1.0", "0.1", "1e16", "1.5e-7"; null when not finite).
void append_f64(std::string& out, double value);
// The same text, its digits always found by the shortest round-trip search (append_f64 takes a
// quicker way for doubles of few decimals; tests compare the two).
void append_f64_digits_found(std::string& out, double value);
// Appends a single-precision float by its own shortest digits (0.1f is "0.1").
void append_f32(std::string& out, float value);
void append_unsigned(std::string& out, std::uint64_t value);
void append_signed(std::string& out, std::int64_t value);

// Builds one JSON text value by value:
//   JsonWriter w;
//   w.begin_object(); w.key("count"); w.value(3); w.end_object();
//   std::string text = w.take();
// Calls must describe one well-formed value (every key followed by one value, containers
// closed); the writer does not check this.
class JsonWriter {
 public:
  enum class Layout : std::uint8_t { compact, indented };

  explicit JsonWriter(Layout layout = Layout::compact) : indented_(layout == Layout::indented) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name);

  void null();
  void value(std::nullptr_t) { null(); }
  void value(bool b);
  template <std::integral I>
  requires(!std::same_as<I, bool>) void value(I i) {
    before_value();
    if constexpr (std::is_signed_v<I>) {
      append_signed(out_, static_cast<std::int64_t>(i));
    } else {
      append_unsigned(out_, static_cast<std::uint64_t>(i));
    }
  }
  void value(double d);
  void value(float f);  // by its single-precision digits
  void value(std::string_view text);
  void value(const std::string& text) { value(std::string_view(text)); }
  void value(const char* text) { value(std::string_view(text)); }
  void value(const Value& v);
  // A value that is already JSON text, inserted as it is.
  void raw(std::string_view json);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline_and_indent(std::uint32_t levels);

  std::string out_;
  bool indented_;
  bool first_ = true;        // nothing written yet in the innermost open container
  bool after_key_ = false;   // a key was written and waits for its value
  std::uint32_t depth_ = 0;  // open containers
};

// Appends many values to one string through an inline path: std::string's own push_back and
// append are out-of-line calls, which dominate the cost of writing many small values. While
// the appender lives the string is grown to its capacity (the bytes past what was written are
// scratch) and nothing else may touch it; its end cuts the string to what was written. The
// texts are those of the functions above and of append_value.
class TextAppender {
 public:
  explicit TextAppender(std::string& out) : out_(out), used_(out.size()) {}
  ~TextAppender() { out_.resize(used_); }
  TextAppender(const TextAppender&) = delete;
  TextAppender& operator=(const TextAppender&) = delete;

  // Room for `n` more bytes; the returned pointer is valid until the next call.
  [[gnu::always_inline]] char* room(std::size_t n) {
    if (out_.size() - used_ < n) [[unlikely]]
      grow(n);
    return out_.data() + used_;
  }
  void advance(std::size_t n) { used_ += n; }
  [[gnu::always_inline]] void put(char c) {
    *room(1) = c;
    ++used_;
  }
  [[gnu::always_inline]] void put(const char* p, std::size_t n) {
    char* w = room(n);
    if (n <= 16) {
      // Keys, short texts and numbers: a call into the library's copy costs more than the copy.
      for (std::size_t i = 0; i < n; ++i) w[i] = p[i];
    } else {
      std::memcpy(w, p, n);
    }
    used_ += n;
  }
  void put(std::string_view text) { put(text.data(), text.size()); }
  // `text` as a JSON string, quotes included.
  void string(std::string_view text);
  void f64(double value);
  void f32(float value);
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  // The compact text of `v`.
  void value(const Value& v);
  // Bytes written so far (the string's size once the appender ends).
  std::size_t size() const { return used_; }
  // Written bytes [from, to), valid until the next call.
  std::string_view written(std::size_t from, std::size_t to) const {
    return std::string_view(out_.data() + from, to - from);
  }
  // Appends a copy of the written bytes [from, to).
  void repeat(std::size_t from, std::size_t to) {
    char* w = room(to - from);
    std::memcpy(w, out_.data() + from, to - from);
    used_ += to - from;
  }
  // Room for `n` more bytes ahead, so a long text is not copied as it grows.
  void reserve(std::size_t n) {
    if (out_.size() - used_ < n) grow(n);
  }

 private:
  // Uses up what the string has reserved before it reallocates, and doubles when it must.
  void grow(std::size_t n);

  std::string& out_;
  std::size_t used_;  // bytes of out_ that hold output; the rest is scratch
};

// The whole value as text (keys of objects in their sorted order).
std::string to_text(const Value& v);
// Appends the compact text of `v` (the bytes to_text answers) to `out`.
void append_value(std::string& out, const Value& v);
std::string to_text_indented(const Value& v);

}  // namespace tavlo::records::json
