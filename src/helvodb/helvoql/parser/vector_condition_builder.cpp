// The vector, similarity and geographic predicates of a WHERE clause.

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "helvodb/helvoql/parser/condition_builder.h"
#include "helvodb/helvoql/parser/value_builder.h"

namespace helvodb::helvoql {

namespace {

// Returns nullopt unless the whole text is one unsigned 32-bit number. std::from_chars takes no
// plus sign, so a single leading '+' is cut off first: "+7" gives 7, while "++7" and "-7" fail.
// "7.5" fails because parsing stops at the dot, and 4294967296 fails as out of range.
std::optional<std::uint32_t> read_index(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<float> read_weight(std::string_view text) {
  float value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // On a range error std::from_chars leaves value untouched, so the sign has to come from the
  // text. A weight too large for a float, such as -1e39, becomes negative infinity and is not
  // rejected.
  if (ec == std::errc::result_out_of_range) {
    return text.starts_with('-') ? -std::numeric_limits<float>::infinity()
                                 : std::numeric_limits<float>::infinity();
  }
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Indices ascending, the weights of equal indices summed, a sum of exactly 0.0 dropped.
SparseVector canonical_sparse_vector(std::vector<std::pair<std::uint32_t, float>> pairs) {
  // A stable sort keeps equal indices in source order. Float addition depends on order, so the
  // same literal keeps producing the same sums.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  SparseVector out;
  // Each pass handles one run of equal indices: j moves to the first pair with another index and i
  // jumps there. Pair i matches itself, so j moves at least once and the loop ends. The pairs (5,
  // 1.0), (2, 0.5), (5, -1.0) sort to 2, 5, 5 and leave just index 2 with 0.5, because the two
  // weights of 5 cancel.
  for (std::size_t i = 0; i < pairs.size();) {
    float sum = 0;
    std::size_t j = i;
    for (; j < pairs.size() && pairs[j].first == pairs[i].first; ++j) sum += pairs[j].second;
    // This also drops a single entry written with weight 0, so indices and values can both end up
    // empty. They grow together and stay the same length.
    if (sum != 0.0f) {
      out.indices.push_back(pairs[i].first);
      out.values.push_back(sum);
    }
    i = j;
  }
  return out;
}

// The first child decides the form: a parameter keeps just its name, to be bound elsewhere, and a
// literal is read entry by entry and then brought into canonical order. One bad entry fails the
// whole literal.
ParseResult<SparseVectorExpr> build_sparse_value(Node node) {
  auto children = node.children();
  if (children.begin() == children.end()) return builder_error("Expected sparse vector expression");
  const Node child = *children.begin();
  if (child.rule() == HelvoQLRule::parameter) {
    return SparseVectorExpr(SparseVectorExpr::Parameter{parameter_name(child.text())});
  }
  if (child.rule() != HelvoQLRule::sparse_literal) {
    return builder_error("Expected sparse literal or parameter", std::string(child.text()));
  }
  std::vector<std::pair<std::uint32_t, float>> pairs;
  // A literal with no entries skips this loop and yields an empty sparse vector, not an error.
  for (const Node entry : child.children_of(HelvoQLRule::sparse_entry)) {
    std::vector<Node> parts;
    for (const Node part : entry.children()) parts.push_back(part);
    // The index is checked before the value, so an entry with both parts broken reports its index.
    if (parts.empty()) return builder_error("Expected sparse entry index");
    const auto index = read_index(parts[0].text());
    if (!index) return builder_error("Invalid sparse entry index");
    if (parts.size() < 2) return builder_error("Expected sparse entry value");
    const auto weight = read_weight(parts[1].text());
    if (!weight) return builder_error("Invalid sparse entry value");
    pairs.emplace_back(*index, *weight);
  }
  return SparseVectorExpr(SparseVectorExpr::Literal{canonical_sparse_vector(std::move(pairs))});
}

// Cannot fail: whatever is absent falls back to a default. Without a strategy string the result is
// "rrf", and without parameters the map is empty.
FusionConfig build_fusion_config(Node clause) {
  FusionConfig fusion{"rrf", {}};
  for (const Node child : clause.children()) {
    if (child.rule() == HelvoQLRule::fusion_strategy) {
      const auto literal = child.first_child(HelvoQLRule::string);
      fusion.strategy = literal ? unquote_string(literal->text()) : std::string("rrf");
    } else if (child.rule() == HelvoQLRule::fusion_params) {
      std::unordered_map<std::string, double> params;
      for (const Node list : child.children_of(HelvoQLRule::fusion_param_list)) {
        for (const Node param : list.children_of(HelvoQLRule::fusion_param)) {
          std::vector<Node> parts;
          for (const Node part : param.children()) parts.push_back(part);
          if (parts.size() < 2) continue;
          // Assigning through the key lets the last of several parameters with the same name win.
          // A number that read_double cannot read is stored as 0.0.
          params[std::string(parts[0].text())] = read_double(parts[1].text()).value_or(0.0);
        }
      }
      // Replaces the whole map, so names from an earlier fusion_params child would not survive a
      // later one.
      fusion.params = std::move(params);
    }
  }
  return fusion;
}

// The children of a node, taken in order.
std::vector<Node> children_list(Node node) {
  std::vector<Node> out;
  for (const Node child : node.children()) out.push_back(child);
  return out;
}

}  // namespace

// Fails if the node holds no vector_value. If it held several, each would be built and the last
// one kept.
ParseResult<Condition> build_near_condition(Node node) {
  std::optional<VectorExpr> vector;
  for (const Node child : node.children_of(HelvoQLRule::vector_value)) {
    auto built = TAVLO_TRY(build_vector_expr(child));
    vector = std::move(built);
  }
  if (!vector) return builder_error("Expected vector expression");
  return Condition(VectorSearch{std::move(*vector)});
}

// Starts from the "rrf" strategy, which stands when there is no fusion clause. Vectors are
// appended in source order. The check for an empty list waits until all children are seen, so the
// order of array and clause does not matter.
ParseResult<Condition> build_vector_search(Node node) {
  VectorFusedSearch search{{}, FusionConfig{"rrf", {}}};
  for (const Node child : node.children()) {
    if (child.rule() == HelvoQLRule::vector_array) {
      for (const Node value : child.children_of(HelvoQLRule::vector_value)) {
        auto built = TAVLO_TRY(build_vector_expr(value));
        search.vectors.push_back(std::move(built));
      }
    } else if (child.rule() == HelvoQLRule::fusion_clause) {
      search.fusion = build_fusion_config(child);
    }
  }
  if (search.vectors.empty()) return builder_error("Expected at least one vector in NEAR_FUSED");
  return Condition(std::move(search));
}

ParseResult<Condition> build_sparse_vector_search(Node node) {
  std::optional<SparseVectorExpr> vector;
  // Stays empty when the node has no string child, which lets the consumer tell "no index named"
  // from a given name.
  std::optional<std::string> index_name;
  for (const Node child : node.children()) {
    if (child.rule() == HelvoQLRule::sparse_value) {
      auto built = TAVLO_TRY(build_sparse_value(child));
      vector = std::move(built);
    } else if (child.rule() == HelvoQLRule::string) {
      index_name = unquote_string(child.text());
    }
  }
  if (!vector) return builder_error("Expected sparse vector expression");
  return Condition(SparseVectorSearch{std::move(*vector), std::move(index_name)});
}

// Picks children by rule, not by position, and ignores rules it does not know. The four parts are
// checked after the loop, so when several are missing the error names the first in the order
// field, vector, operator, threshold.
ParseResult<Condition> build_similarity_condition(Node node) {
  std::optional<std::string> field;
  std::optional<VectorExpr> vector;
  std::optional<CompareOp> op;
  std::optional<double> threshold;
  for (const Node child : node.children()) {
    switch (child.rule()) {
      case HelvoQLRule::similarity_field:
        field = std::string(child.text());
        break;
      case HelvoQLRule::vector_value: {
        auto built = TAVLO_TRY(build_vector_expr(child));
        vector = std::move(built);
        break;
      }
      case HelvoQLRule::compare_op: {
        auto parsed = TAVLO_TRY(parse_compare_op(child.text()));
        op = parsed;
        break;
      }
      case HelvoQLRule::numeric_threshold: {
        // The number sits in a child of the threshold node, so an empty node is caught before its
        // first child is dereferenced.
        auto number = child.children();
        if (number.begin() == number.end()) return builder_error("Expected numeric threshold");
        const std::string_view text = (*number.begin()).text();
        threshold = read_double(text);
        if (!threshold) return builder_error("Invalid threshold", std::string(text));
        break;
      }
      default:
        break;
    }
  }
  if (!field) return builder_error("Expected field name");
  if (!vector) return builder_error("Expected vector expression");
  if (!op) return builder_error("Expected operator");
  if (!threshold) return builder_error("Expected threshold value");
  return Condition(SimilarityCondition{std::move(*field), std::move(*vector), *op, *threshold});
}

// Shared by both geographic builders for coordinates, bounds and distances. Only the first child
// is read, and the error carries its text.
ParseResult<double> build_numeric_value(Node node) {
  auto children = node.children();
  if (children.begin() == children.end()) return builder_error("Expected numeric value");
  const std::string_view text = (*children.begin()).text();
  const auto value = read_double(text);
  if (!value) return builder_error("Invalid numeric value", std::string(text));
  return *value;
}

// Children are read by position: column, latitude, longitude, operator, distance.
ParseResult<Condition> build_geo_distance_condition(Node node) {
  const std::vector<Node> parts = children_list(node);
  if (parts.empty()) return builder_error("Expected column name");
  GeoDistanceCondition geo;
  geo.column = column_name_of(parts[0]);
  static constexpr const char* kMissing[] = {"Expected latitude", "Expected longitude",
                                             "Expected comparison operator",
                                             "Expected distance threshold"};
  // All five positions are checked before one is converted, because the code below indexes parts
  // directly. With three children the loop stops at i = 3 and reports kMissing[2], "Expected
  // comparison operator", even if the latitude is malformed.
  for (std::size_t i = 1; i <= 4; ++i) {
    if (parts.size() <= i) return builder_error(kMissing[i - 1]);
  }
  auto lat = TAVLO_TRY(build_numeric_value(parts[1]));
  auto lng = TAVLO_TRY(build_numeric_value(parts[2]));
  auto op = TAVLO_TRY(parse_compare_op(parts[3].text()));
  auto threshold = TAVLO_TRY(build_numeric_value(parts[4]));
  geo.lat = lat;
  geo.lng = lng;
  geo.op = op;
  geo.threshold = threshold;
  return Condition(std::move(geo));
}

// Children are the column and then four bounds, in the order of kMissing. Unlike the distance
// builder, it checks and converts each bound in turn, so a malformed first bound is reported
// before a missing third one.
ParseResult<Condition> build_geo_bbox_condition(Node node) {
  const std::vector<Node> parts = children_list(node);
  if (parts.empty()) return builder_error("Expected column name");
  static constexpr const char* kMissing[] = {"Expected lat_min", "Expected lng_min",
                                             "Expected lat_max", "Expected lng_max"};
  double bounds[4] = {};
  for (std::size_t i = 0; i < 4; ++i) {
    if (parts.size() <= i + 1) return builder_error(kMissing[i]);
    auto value = TAVLO_TRY(build_numeric_value(parts[i + 1]));
    bounds[i] = value;
  }
  return Condition(
      GeoBboxCondition{column_name_of(parts[0]), bounds[0], bounds[1], bounds[2], bounds[3]});
}

}  // namespace helvodb::helvoql
