#include "records/yaml/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "records/yaml/scalars.h"

namespace tavlo::records::yaml {

namespace {

// Longest key written in the implicit "key: value" form; longer ones use "? key".
constexpr std::size_t kImplicitKeyLimit = 1000;  // bytes; the format allows 1024 characters

// Printable ASCII, tab and line feed: raw-safe as they are, without decoding. Long texts are
// nearly all of these, so the checks below step over them a byte at a time.
bool is_plain_ascii(unsigned char b) { return (b >= 0x20 && b <= 0x7E) || b == '\n' || b == '\t'; }

constexpr std::uint64_t kEachByte = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// Whether one of the eight bytes (all below 0x80) equals `b`.
constexpr bool word_has_byte(std::uint64_t word, unsigned char b) {
  const std::uint64_t x = word ^ (kEachByte * b);
  return ((x - kEachByte) & ~x & kHighBits) != 0;
}

// Whether the eight bytes at `at` are all printable ASCII (0x20-0x7E), the common case of long
// texts, told for the whole word at once.
bool printable_ascii_word(std::string_view text, std::size_t at) {
  std::uint64_t word;
  std::memcpy(&word, text.data() + at, sizeof word);
  if ((word & kHighBits) != 0) return false;
  const bool control = ((word - kEachByte * 0x20) & ~word & kHighBits) != 0;
  return !control && !word_has_byte(word, 0x7F);
}

// The high bit of each of the eight bytes (all below 0x80) that equals `b`, exactly: no borrow
// runs from one byte into the next.
constexpr std::uint64_t bytes_equal(std::uint64_t word, unsigned char b) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  const std::uint64_t x = word ^ (kEachByte * b);
  return ~(((x & kLow7) + kLow7) | x) & kHighBits;
}

// Whether the eight bytes at `at` are all printable ASCII, tab or line feed: the bytes a text may
// hold without escapes and without decoding (see is_plain_ascii).
bool plain_ascii_word(std::string_view text, std::size_t at) {
  std::uint64_t word;
  std::memcpy(&word, text.data() + at, sizeof word);
  if ((word & kHighBits) != 0) return false;
  // Below 0x20 exactly when adding 0x60 leaves the high bit clear (no carry leaves a byte).
  const std::uint64_t control = ~(word + kEachByte * 0x60) & kHighBits;
  const std::uint64_t allowed = bytes_equal(word, '\n') | bytes_equal(word, '\t');
  return (control & ~allowed) == 0 && bytes_equal(word, 0x7F) == 0;
}

bool needs_escapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (i + 8 <= text.size() && plain_ascii_word(text, i)) {
      i += 8;
      continue;
    }
    if (is_plain_ascii(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t length = decode_utf8(text, i, cp);
    if (length == 0 || !is_raw_safe(cp)) return true;
    i += length;
  }
  return false;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Whether a one-line string may be written plain: it must read back as text, under the reading
// rules here and under the looser resolution other readers apply (yes/no, numbers of any form).
bool plain_allowed(std::string_view s) {
  if (s.empty()) return false;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != std::string_view::npos) return false;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  if (s.find('\t') != std::string_view::npos) return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) {
    return false;
  }
  if (is_ascii_digit(s.front())) return false;
  if ((s.front() == '+' || s.front() == '.') && s.size() > 1 &&
      (is_ascii_digit(s[1]) || s[1] == '.')) {
    return false;
  }
  static constexpr std::string_view kWords[] = {
      "~",    "null",  "true", "false", "yes",  "no",  "on",       "off",
      ".inf", "+.inf", ".nan", "inf",   "+inf", "nan", "infinity", "+infinity"};
  std::string folded = lower(s);
  for (std::string_view word : kWords)
    if (folded == word) return false;
  Event probe;
  probe.text = std::string(s);
  return classify_scalar(probe).kind == ScalarValue::Kind::text;
}

// Whether a string with line breaks can be a literal block that reads back exactly.
bool literal_allowed(std::string_view s) {
  if (s.find_first_not_of('\n') == std::string_view::npos) return false;
  bool first_content_line = true;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('\n', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view line = s.substr(start, end - start);
    if (!line.empty()) {
      if (line.back() == ' ' || line.back() == '\t') return false;
      if (first_content_line && (line.front() == ' ' || line.front() == '\t')) return false;
      first_content_line = false;
    }
    start = end + 1;
  }
  return true;
}

// Where a document's text goes: one string that holds it all, or a string of at most about
// kPiece bytes handed on to a sink each time it fills (a record of note-sized texts written out
// without ever being held whole). The appends are the string's own.
class Out {
 public:
  static constexpr std::size_t kPiece = std::size_t{1} << 20;

  explicit Out(std::string& text, const TextSink* sink = nullptr) : text_(text), sink_(sink) {}
  Out& operator+=(char c) {
    if (sink_ != nullptr && text_.size() >= kPiece) flush();
    text_ += c;
    return *this;
  }
  Out& operator+=(std::string_view s) {
    append(s);
    return *this;
  }
  void append(std::string_view s) {
    if (sink_ != nullptr && text_.size() + s.size() > kPiece) {
      flush();
      if (s.size() >= kPiece) {
        (*sink_)(s);
        return;
      }
    }
    text_.append(s);
  }
  void append(std::size_t n, char c) {
    if (sink_ != nullptr && text_.size() + n > kPiece) flush();
    text_.append(n, c);
  }
  void reserve(std::size_t n) {
    if (sink_ == nullptr) text_.reserve(n);
  }
  std::size_t size() const { return text_.size(); }
  void flush() {
    if (sink_ == nullptr || text_.empty()) return;
    (*sink_)(text_);
    text_.clear();
  }

 private:
  std::string& text_;
  const TextSink* sink_;
};

void append_single_quoted(Out& out, std::string_view s) {
  out += '\'';
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

void append_double_quoted(Out& out, std::string_view s) {
  out.reserve(out.size() + s.size() + s.size() / 32 + 2);
  out += '"';
  char buf[16];
  for (std::size_t i = 0; i < s.size();) {
    // A run of ASCII that stands as it is goes out in one piece.
    std::size_t run = i;
    while (run + 8 <= s.size() && printable_ascii_word(s, run)) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + run, sizeof word);
      if (word_has_byte(word, '"') || word_has_byte(word, '\\')) break;
      run += 8;
    }
    while (run < s.size()) {
      const auto b = static_cast<unsigned char>(s[run]);
      if (b < 0x20 || b > 0x7E || b == '"' || b == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    char32_t cp;
    std::size_t length = decode_utf8(s, i, cp);
    if (length == 0) {
      // Not UTF-8: the byte is kept as the code point of the same number.
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0:
        out += "\\0";
        break;
      case 0x85:
        out += "\\N";
        break;
      case 0x2028:
        out += "\\L";
        break;
      case 0x2029:
        out += "\\P";
        break;
      default:
        if (is_raw_safe(cp)) {
          out.append(s.substr(i, length));
        } else if (cp <= 0xFF) {
          std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(cp));
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
          out += buf;
        }
    }
    i += length;
  }
  out += '"';
}

enum class TextStyle { plain, single_quoted, double_quoted, literal };

TextStyle text_style(std::string_view s, bool literal_possible) {
  if (needs_escapes(s)) return TextStyle::double_quoted;
  if (s.find('\n') != std::string_view::npos) {
    return literal_possible && literal_allowed(s) ? TextStyle::literal : TextStyle::double_quoted;
  }
  return plain_allowed(s) ? TextStyle::plain : TextStyle::single_quoted;
}

void indent_to(Out& out, int indent) { out.append(static_cast<std::size_t>(indent), ' '); }

// A literal block: the header after the indicator's position, then the lines at `indent`.
void append_literal(Out& out, std::string_view s, int indent) {
  std::size_t body_end = s.find_last_not_of('\n') + 1;
  std::size_t trailing = s.size() - body_end;
  out += trailing == 0 ? "|-\n" : trailing == 1 ? "|\n" : "|+\n";
  std::string_view body = s.substr(0, body_end);
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    if (!line.empty()) {
      indent_to(out, indent);
      out += line;
    }
    out += '\n';
    start = end + 1;
  }
  for (std::size_t k = 1; k < trailing; ++k) out += '\n';
}

void append_text_scalar(Out& out, std::string_view s, int indent) {
  switch (text_style(s, true)) {
    case TextStyle::plain:
      out += s;
      break;
    case TextStyle::single_quoted:
      append_single_quoted(out, s);
      break;
    case TextStyle::double_quoted:
      append_double_quoted(out, s);
      break;
    case TextStyle::literal:
      append_literal(out, s, indent);
      return;
  }
  out += '\n';
}

// A scalar on the current line (after "key: ", "- " or at the start of the document), ending the
// line; literal blocks continue on the lines below at `indent`.
void append_scalar(Out& out, const OutNode& node, int indent) {
  if (node.kind == OutNode::Kind::raw) {
    out += node.scalar;
    out += '\n';
    return;
  }
  if (!node.anchor.empty()) {
    out += '&';
    out += node.anchor;
    out += ' ';
  }
  append_text_scalar(out, node.text(), indent);
}

bool is_scalar(const OutNode& node) {
  return node.kind == OutNode::Kind::raw || node.kind == OutNode::Kind::text;
}

void append_map(Out& out, const OutNode& node, int indent, bool first_inline);
void append_list(Out& out, const OutNode& node, int indent, bool first_inline);

// A node after an indicator ("- ", "? ", ": ") that stands at column `indent`.
void append_after_indicator(Out& out, const OutNode& node, int indent) {
  if (is_scalar(node)) {
    append_scalar(out, node, indent + 2);
  } else if (node.kind == OutNode::Kind::list) {
    if (node.items.empty()) {
      out += "[]\n";
    } else {
      append_list(out, node, indent + 2, true);
    }
  } else if (node.entries.empty()) {
    out += "{}\n";
  } else {
    append_map(out, node, indent + 2, true);
  }
}

bool implicit_key(const OutNode& key) {
  return is_scalar(key) && key.text().size() <= kImplicitKeyLimit;
}

void append_map(Out& out, const OutNode& node, int indent, bool first_inline) {
  bool first = true;
  for (const auto& [key, value] : node.entries) {
    if (!(first && first_inline)) indent_to(out, indent);
    first = false;
    if (!implicit_key(key)) {
      out += "? ";
      append_after_indicator(out, key, indent);
      indent_to(out, indent);
      out += ": ";
      append_after_indicator(out, value, indent);
      continue;
    }
    if (key.kind == OutNode::Kind::raw) {
      out += key.scalar;
    } else {
      const std::string_view text = key.text();
      switch (text_style(text, false)) {
        case TextStyle::plain:
          out += text;
          break;
        case TextStyle::single_quoted:
          append_single_quoted(out, text);
          break;
        default:
          append_double_quoted(out, text);
          break;
      }
    }
    out += ':';
    if (is_scalar(value)) {
      out += ' ';
      append_scalar(out, value, indent + 2);
    } else if (value.kind == OutNode::Kind::list) {
      if (value.items.empty()) {
        out += " []\n";
      } else {
        out += '\n';
        append_list(out, value, indent, false);
      }
    } else if (value.entries.empty()) {
      out += " {}\n";
    } else {
      out += '\n';
      append_map(out, value, indent + 2, false);
    }
  }
}

void append_list(Out& out, const OutNode& node, int indent, bool first_inline) {
  bool first = true;
  for (const OutNode& item : node.items) {
    if (!(first && first_inline)) indent_to(out, indent);
    first = false;
    out += "- ";
    append_after_indicator(out, item, indent);
  }
}

// The line feeds in `text`, eight bytes at a time: a long text is counted for every record
// written with it, and a byte at a time that costs as much as writing it.
std::size_t count_line_feeds(std::string_view text) {
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    // One bit a matching byte, at its lowest; their sum lands in the top byte (at most 8).
    // std::popcount would be a library call on the baseline instruction set.
    const std::uint64_t ones = bytes_equal(word, '\n') >> 7;
    count += static_cast<std::size_t>((ones * kEachByte) >> 56);
  }
  for (; i < text.size(); ++i) count += text[i] == '\n' ? 1 : 0;
  return count;
}

// Room for the text of `node` at `indent`: its strings, their quotes, and for a long text the
// indentation of each of its lines should it become a literal block. Escapes may still make a
// text longer; the string then grows as usual. Unwritten room costs no memory until touched.
std::size_t room_for(const OutNode& node, int indent) {
  constexpr std::size_t kLongText = 256;  // bytes; shorter texts are counted by their size
  std::size_t room = node.anchor.size() + 8;
  if (is_scalar(node)) {
    const std::string_view text = node.kind == OutNode::Kind::raw ? node.scalar : node.text();
    room += text.size();
    if (text.size() >= kLongText) {
      // A literal block indents every line; a double-quoted text reserves a 32nd for escapes.
      room += count_line_feeds(text) * static_cast<std::size_t>(indent + 2) + text.size() / 32 + 2;
    } else {
      room += text.size() / 4 + static_cast<std::size_t>(indent + 2);
    }
    return room;
  }
  for (const OutNode& item : node.items) room += room_for(item, indent + 2) + indent + 2;
  for (const auto& [key, value] : node.entries) {
    room += room_for(key, indent + 2) + room_for(value, indent + 2) + indent + 2;
  }
  return room;
}

}  // namespace

namespace {

void emit_into(Out& out, const OutNode& root) {
  if (root.kind == OutNode::Kind::map && !root.entries.empty()) {
    append_map(out, root, 0, false);
  } else if (root.kind == OutNode::Kind::list && !root.items.empty()) {
    append_list(out, root, 0, false);
  } else if (root.kind == OutNode::Kind::map) {
    out += "{}\n";
  } else if (root.kind == OutNode::Kind::list) {
    out += "[]\n";
  } else {
    append_scalar(out, root, 2);
  }
}

}  // namespace

std::string emit_yaml(const OutNode& root) {
  std::string text;
  Out out(text);
  out.reserve(room_for(root, 0));
  emit_into(out, root);
  return text;
}

void emit_yaml_in_pieces(const OutNode& root, const TextSink& sink) {
  std::string piece;
  piece.reserve(Out::kPiece);
  Out out(piece, &sink);
  emit_into(out, root);
  out.flush();
}

std::string float_scalar(double value) {
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, result.ptr);
  // A float must not read back as an integer.
  if (text.find('.') == std::string::npos) {
    std::size_t exponent = text.find('e');
    if (exponent == std::string::npos) {
      text += ".0";
    } else {
      text.insert(exponent, ".0");
    }
  }
  return text;
}

namespace {

OutNode json_out_node(const json::Value& value, bool borrow) {
  using Type = json::Value::Type;
  switch (value.type()) {
    case Type::null:
      return OutNode::raw_scalar("null");
    case Type::boolean:
      return OutNode::raw_scalar(value.as_bool() ? "true" : "false");
    case Type::unsigned_integer:
      return OutNode::raw_scalar(std::to_string(value.as_unsigned()));
    case Type::signed_integer:
      return OutNode::raw_scalar(std::to_string(value.as_signed()));
    case Type::floating:
      return OutNode::raw_scalar(float_scalar(value.as_double()));
    case Type::string:
      return borrow ? OutNode::borrowed_text(value.as_string())
                    : OutNode::text_scalar(value.as_string());
    case Type::array: {
      OutNode node;
      node.kind = OutNode::Kind::list;
      for (const json::Value& element : value.as_array()) {
        node.items.push_back(json_out_node(element, borrow));
      }
      return node;
    }
    case Type::object: {
      OutNode node;
      node.kind = OutNode::Kind::map;
      for (const auto& [key, element] : value.as_object()) {
        node.entries.emplace_back(OutNode::text_scalar(key), json_out_node(element, borrow));
      }
      return node;
    }
  }
  return OutNode::raw_scalar("null");
}

}  // namespace

OutNode out_node(const json::Value& value) { return json_out_node(value, false); }

OutNode out_node_borrowing(const json::Value& value) { return json_out_node(value, true); }

OutNode out_node(const GenericValue& value) {
  using Kind = GenericValue::Kind;
  switch (value.kind()) {
    case Kind::none:
    case Kind::null:
      return OutNode::raw_scalar("null");
    case Kind::boolean:
      return OutNode::raw_scalar(value.as_bool() ? "true" : "false");
    case Kind::unsigned_integer:
      return OutNode::raw_scalar(std::to_string(value.as_unsigned()));
    case Kind::signed_integer:
      return OutNode::raw_scalar(std::to_string(value.as_signed()));
    case Kind::floating:
      return OutNode::raw_scalar(float_scalar(value.as_double()));
    case Kind::text:
      return OutNode::text_scalar(value.as_text());
    case Kind::list: {
      OutNode node;
      node.kind = OutNode::Kind::list;
      for (const GenericValue& element : value.as_list()) node.items.push_back(out_node(element));
      return node;
    }
    case Kind::map: {
      OutNode node;
      node.kind = OutNode::Kind::map;
      for (const auto& [key, element] : value.as_map()) {
        node.entries.emplace_back(out_node(key), out_node(element));
      }
      return node;
    }
  }
  return OutNode::raw_scalar("null");
}

}  // namespace tavlo::records::yaml
