#include "helvodb/helvoql/grammar/metric_name.h"

#include <array>
#include <string>

namespace helvodb::helvoql {
namespace {

constexpr std::array<std::string_view, 9> kMetrics = {
    "l2", "ip", "dot", "inner", "cosine", "hamming", "jaccard", "euclidean", "dotproduct"};

}  // namespace

std::expected<void, ParseError> validate_metric_name(std::string_view name) {
  // The names are ASCII. Of the non-ASCII characters only KELVIN SIGN lower-cases to an ASCII
  // letter (k, in no name) and CAPITAL I WITH DOT to "i" plus a combining dot, so a name with
  // any non-ASCII byte is no metric, and folding ASCII is the full lower-casing for this test.
  std::string lower;
  bool ascii = true;
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    lower += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (ascii) {
    for (std::string_view metric : kMetrics) {
      if (lower == metric) return {};
    }
  }
  const std::string written(name);
  return std::unexpected(ParseError{
      ParseErrorKind::syntax, written,
      "Unknown metric '" + written +
          "'. Supported: cosine, euclidean, l2, dot, dotproduct, inner, ip, hamming, jaccard",
      0});
}

}  // namespace helvodb::helvoql
