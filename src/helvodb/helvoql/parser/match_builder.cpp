/*
 * Builds graph patterns for MATCH, which appears either as a predicate inside WHERE or as a clause
 * with its own WHERE, RETURN, ORDER BY and LIMIT. Both paths go through `build_graph_pattern`,
 * which splits a pattern into a list of nodes and a list of relationships, each in source order.
 * Property maps and hop ranges have their own helpers. The WHERE of a clause goes back to the
 * condition builder, which in turn calls this code for MATCH predicates. Hop bounds that cannot be
 * read fall back to defaults instead of raising an error.
 */
#include "helvodb/helvoql/parser/match_builder.h"

#include <charconv>
#include <optional>
#include <string>

#include "base/error.h"
#include "helvodb/helvoql/parser/condition_builder.h"
#include "helvodb/helvoql/parser/select_list_builder.h"
#include "helvodb/helvoql/parser/value_builder.h"

namespace helvodb::helvoql {

namespace {

// The largest 32-bit unsigned value, standing for "no upper limit"; a bound written as 4294967295
// therefore means the same.
constexpr std::uint32_t kUnboundedHops = 4294967295U;

// An optional "+", then digits only, at most 4294967295.
std::optional<std::uint32_t> read_bound(std::string_view text) {
  // `std::from_chars` does not accept a leading plus. Only one is removed, so "+5" reads as 5 and
  // "++5" is refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters as in "5x", and `ec` reports missing digits as well
  // as overflow, which begins at 4294967296.
  if (text.empty() || text.front() == '-' || ec != std::errc() ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

ParseResult<PropertyMap> build_property_map(Node node) {
  PropertyMap map;
  for (const Node list : node.children_of(HelvoQLRule::property_list)) {
    for (const Node property : list.children_of(HelvoQLRule::property)) {
      const auto key = property.first_child(HelvoQLRule::identifier);
      // A property without a literal keeps this Null.
      Value value(Value::Null{});
      for (const Node holder : property.children_of(HelvoQLRule::property_value)) {
        for (const Node literal : holder.children()) {
          auto built = TAVLO_TRY(build_literal_value(literal));
          value = std::move(built);
        }
      }
      // A repeated key replaces the earlier value: `{a: 1, a: 2}` leaves a = 2.
      map.insert_or_assign(key ? extract_identifier(*key) : std::string(), std::move(value));
    }
  }
  return map;
}

// The three arrow forms share the same inner structure, so the caller passes the direction.
// Without a `rel_spec` child the loops do nothing and the direction is the only thing set.
ParseResult<RelationshipPattern> build_relationship_pattern(Node direction_node,
                                                            PatternDirection direction) {
  RelationshipPattern rel;
  rel.direction = direction;
  for (const Node spec : direction_node.children_of(HelvoQLRule::rel_spec)) {
    for (const Node details : spec.children_of(HelvoQLRule::rel_details)) {
      for (const Node child : details.children()) {
        switch (child.rule()) {
          case HelvoQLRule::rel_alias:
            rel.alias = std::string(child.text());
            break;
          case HelvoQLRule::rel_types:
            for (const Node type : child.children_of(HelvoQLRule::rel_type_name)) {
              // Types add up across the list, whereas an alias or property map is overwritten by a
              // later one.
              rel.types.emplace_back(type.text());
            }
            break;
          case HelvoQLRule::rel_range:
            rel.range = build_relationship_range(child);
            break;
          case HelvoQLRule::node_properties: {
            auto properties = TAVLO_TRY(build_property_map(child));
            rel.properties = std::move(properties);
            break;
          }
          default:
            break;
        }
      }
    }
  }
  return rel;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> build_relationship_range(Node node) {
  const auto spec = node.first_child(HelvoQLRule::range_spec);
  // A range without any bounds means one hop or more.
  if (!spec) return {1, kUnboundedHops};
  // The bounds are read from their own nodes, so blanks around ".." do not change them.
  const std::size_t dots = spec->text().find("..");
  if (dots == std::string_view::npos) {
    const auto single = spec->first_child(HelvoQLRule::integer);
    const auto n = single ? read_bound(single->text()) : std::nullopt;
    if (!n) return {1, kUnboundedHops};
    // A lone number is an exact count: "3" gives {3, 3}.
    return {*n, *n};
  }
  // Turns the offset within the spec into a position in the source, the scale that `bound.start()`
  // uses. For "2..5" starting at 40 the dots are at 41; the 2 at 40 lies before them and the 5 at
  // 43 after them, giving {2, 5}.
  const std::size_t dots_at = spec->start() + dots;
  // These defaults stand for a side left open: "..5" gives {1, 5}, and "2.." gives {2,
  // kUnboundedHops}.
  std::uint32_t low = 1;
  std::uint32_t high = kUnboundedHops;
  for (const Node bound : spec->children_of(HelvoQLRule::range_bound)) {
    const auto value = read_bound(bound.text());
    // Position decides which side a bound belongs to, since a single bound may stand on either
    // side of the dots.
    if (bound.start() < dots_at) {
      low = value.value_or(1);
    } else {
      high = value.value_or(kUnboundedHops);
    }
  }
  return {low, high};
}

ParseResult<GraphPattern> build_graph_pattern(Node node) {
  GraphPattern pattern;
  for (const Node child : node.children()) {
    if (child.rule() == HelvoQLRule::node_pattern) {
      NodePattern np;
      for (const Node spec : child.children_of(HelvoQLRule::node_spec)) {
        for (const Node part : spec.children()) {
          switch (part.rule()) {
            case HelvoQLRule::node_alias:
              np.alias = std::string(part.text());
              break;
            case HelvoQLRule::node_labels:
              for (const Node label : part.children_of(HelvoQLRule::label_name)) {
                np.labels.emplace_back(label.text());
              }
              break;
            case HelvoQLRule::collection_annotation:
              for (const Node ref : part.children_of(HelvoQLRule::collection_ref)) {
                np.collection = std::string(ref.text());
              }
              break;
            case HelvoQLRule::node_properties: {
              auto properties = TAVLO_TRY(build_property_map(part));
              np.properties = std::move(properties);
              break;
            }
            default:
              break;
          }
        }
      }
      // Added even if no spec filled it in, so an anonymous node still keeps its place in the
      // list.
      pattern.nodes.push_back(std::move(np));
    } else if (child.rule() == HelvoQLRule::relationship_pattern) {
      for (const Node form : child.children()) {
        std::optional<PatternDirection> direction;
        if (form.rule() == HelvoQLRule::rel_incoming) direction = PatternDirection::Incoming;
        if (form.rule() == HelvoQLRule::rel_outgoing) direction = PatternDirection::Outgoing;
        if (form.rule() == HelvoQLRule::rel_undirected) direction = PatternDirection::Both;
        // Children that are not one of the three arrow forms are skipped and add no relationship.
        if (!direction) continue;
        auto rel = TAVLO_TRY(build_relationship_pattern(form, *direction));
        pattern.relationships.push_back(std::move(rel));
      }
    }
  }
  return pattern;
}

ParseResult<Condition> build_graph_match_predicate(Node node) {
  std::optional<GraphPattern> pattern;
  for (const Node child : node.children_of(HelvoQLRule::graph_pattern)) {
    auto built = TAVLO_TRY(build_graph_pattern(child));
    pattern = std::move(built);
  }
  // A predicate needs a pattern, so its absence is an error; `build_match_clause` makes no such
  // check.
  if (!pattern) return builder_error("Expected MATCH pattern");
  return Condition(GraphMatchPredicate{std::move(*pattern)});
}

ParseResult<MatchClause> build_match_clause(Node node) {
  MatchClause match;
  for (const Node child : node.children()) {
    switch (child.rule()) {
      case HelvoQLRule::graph_pattern: {
        auto pattern = TAVLO_TRY(build_graph_pattern(child));
        match.patterns.push_back(std::move(pattern));
        break;
      }
      case HelvoQLRule::where_clause: {
        // Starts a new condition tree, with its nesting depth counted from 0 again.
        auto where = TAVLO_TRY(build_where_clause(child));
        match.where_clause = std::move(where);
        break;
      }
      case HelvoQLRule::return_clause:
        for (const Node list : child.children_of(HelvoQLRule::return_item_list)) {
          for (const Node item : list.children_of(HelvoQLRule::return_item)) {
            ReturnItem ret;
            if (const auto expr = item.first_child(HelvoQLRule::return_expr)) {
              // A similarity call is stored under one fixed spelling, however it was written;
              // other expressions keep their source text.
              ret.expression = expr->first_child(HelvoQLRule::similarity_return)
                                   ? std::string("similarity()")
                                   : std::string(expr->text());
            }
            if (const auto alias = item.first_child(HelvoQLRule::identifier)) {
              ret.alias = extract_identifier(*alias);
            }
            match.return_clause.items.push_back(std::move(ret));
          }
        }
        break;
      case HelvoQLRule::order_by_clause: {
        auto order = TAVLO_TRY(build_order_by_item(child));
        std::vector<OrderByItem> items;
        // Converts each sort item to the type used by the return clause, moving the expression out
        // of `order`, which is not used afterwards.
        for (SelectOrderBy& o : order)
          items.push_back(OrderByItem{std::move(o.expr), o.descending});
        match.return_clause.order_by = std::move(items);
        break;
      }
      case HelvoQLRule::limit_clause:
        if (const auto integer = child.first_child(HelvoQLRule::integer)) {
          std::string_view text = integer->text();
          if (text.starts_with('+')) text.remove_prefix(1);
          std::uint64_t limit = 0;
          const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
          // The limit is set only if the whole token is digits and fits into 64 bits.
          if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) {
            match.return_clause.limit = limit;
          }
        }
        break;
      default:
        break;
    }
  }
  return match;
}

}  // namespace helvodb::helvoql
