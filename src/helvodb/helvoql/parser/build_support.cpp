/*
 * Turns nodes and raw spans of the statement into the plain values that builders use. Names pass
 * through `extract_identifier`, which hands quoted forms to `unquote_identifier`, and the child
 * lookups collect such names in order. The rest works on text alone, and every result is an owned
 * copy that does not depend on the statement text staying alive.
 */
#include "helvodb/helvoql/parser/build_support.h"

#include "base/utf8.h"

namespace helvodb::helvoql {

std::string extract_identifier(Node node) {
  switch (node.rule()) {
    case HelvoQLRule::identifier:
    case HelvoQLRule::quoted_identifier: {
      auto children = node.children();
      // Without children the node's own text is the name; otherwise the first child is followed
      // down until a quoted form or another rule ends the descent.
      if (children.begin() == children.end()) return std::string(node.text());
      return extract_identifier(*children.begin());
    }
    case HelvoQLRule::backtick_identifier:
    case HelvoQLRule::doublequote_identifier:
      return unquote_identifier(node.text());
    default:
      return std::string(node.text());
  }
}

std::string unquote_identifier(std::string_view text) {
  // A lone quote is both front and back, so the length test is what leaves it unchanged.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    const std::string_view inner = text.substr(1, text.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      out += inner[i];
      // Skips the second quote of a pair once the first is copied: a""b gives a"b, and three
      // quotes in a row give two.
      if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
    }
    return out;
  }
  if (text.size() >= 2 && text.front() == '`' && text.back() == '`') {
    return std::string(text.substr(1, text.size() - 2));
  }
  return std::string(text);
}

std::string unquote_string(std::string_view literal) {
  // The outer bytes are dropped without a look at what they are, so pass the literal with its
  // quotes; anything under two bytes gives an empty text.
  const std::string_view inner =
      literal.size() >= 2 ? literal.substr(1, literal.size() - 2) : std::string_view();
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    out += inner[i];
    if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
  }
  return out;
}

std::string first_characters(std::string_view text, std::size_t max_chars) {
  const std::string lossy = tavlo::lossy_utf8(text);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < lossy.size(); ++i) {
    // Continuation bytes are not counted, so the cut falls on the first byte of a character and
    // never splits one: "aéb" with a limit of 2 is cut at byte 3.
    if ((static_cast<unsigned char>(lossy[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return lossy.substr(0, i);
    ++chars;
  }
  return lossy;
}

std::vector<std::string> next_identifier_child(Node node) {
  std::vector<std::string> out;
  for (const Node child : node.children()) {
    if (child.rule() == HelvoQLRule::identifier) out.push_back(extract_identifier(child));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> next_property_definition(Node list) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Node property : list.children()) {
    if (property.rule() != HelvoQLRule::property_def) continue;
    std::string name;
    std::string type;
    // A flag rather than an empty `name` marks the first identifier as seen, because a quoted name
    // with nothing inside unquotes to an empty text.
    bool named = false;
    for (const Node part : property.children()) {
      if (part.rule() == HelvoQLRule::type_name) {
        type = ascii_upper(part.text());
      } else if (part.rule() == HelvoQLRule::identifier && !named) {
        name = extract_identifier(part);
        named = true;
      }
    }
    out.emplace_back(std::move(name), std::move(type));
  }
  return out;
}

std::vector<std::string> next_group_by_text(Node node) {
  std::vector<std::string> out;
  for (const Node list : node.children()) {
    if (list.rule() != HelvoQLRule::group_by_list) continue;
    for (const Node column : list.children()) out.push_back(extract_identifier(column));
  }
  return out;
}

ReturnExpression parse_return_expression(std::string_view text) {
  using Kind = ReturnExpression::Kind;
  if (text == "*") return {Kind::wildcard, {}, {}};
  // Tested before the dot, so count(n.age) is a call named count and not a property of "count(n".
  if (const auto paren = text.find('('); paren != std::string_view::npos) {
    return {Kind::function_call, std::string(text.substr(0, paren)), {}};
  }
  // Splits at the first dot: n.address.city gives alias n and property address.city, while ".x"
  // and "x." fall through to plain names.
  if (const auto dot = text.find('.');
      dot != std::string_view::npos && dot > 0 && dot + 1 < text.size()) {
    return {Kind::property, std::string(text.substr(0, dot)), std::string(text.substr(dot + 1))};
  }
  return {Kind::plain_name, std::string(text), {}};
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes outside a to z stay as they are, so UTF-8 sequences survive and the length does not
    // change.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace helvodb::helvoql
