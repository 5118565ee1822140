#include "helvodb/helvoql/parser/build_support.h"

#include "base/utf8.h"

namespace helvodb::helvoql {

std::string extract_identifier(Node node) {
  switch (node.rule()) {
    case HelvoQLRule::identifier:
    case HelvoQLRule::quoted_identifier: {
      auto children = node.children();
      if (children.begin() == children.end()) return std::string(node.text());
      return extract_identifier(*children.begin());
    }
    case HelvoQLRule::backtick_identifier: {
      const std::string_view t = node.text();
      return t.size() >= 2 ? std::string(t.substr(1, t.size() - 2)) : std::string();
    }
    case HelvoQLRule::doublequote_identifier: {
      const std::string_view t = node.text();
      const std::string_view inner = t.size() >= 2 ? t.substr(1, t.size() - 2) : std::string_view();
      std::string out;
      for (std::size_t i = 0; i < inner.size(); ++i) {
        out += inner[i];
        if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
      }
      return out;
    }
    default:
      return std::string(node.text());
  }
}

std::string unquote_string(std::string_view literal) {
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
    if ((static_cast<unsigned char>(lossy[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return lossy.substr(0, i);
    ++chars;
  }
  return lossy;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace helvodb::helvoql
