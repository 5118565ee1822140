// MATCH against a naive enumerator: random graphs (labels, properties, vectors) and random
// patterns (directions, ranges, relationship variables, WHERE over bindings with similarity,
// ORDER BY, LIMIT). Every strategy, forced, and the planner's own plan must answer the rows the
// enumerator finds (the planner's run taking the strategy EXPLAIN prints): all of
// them without LIMIT, a subset of the right size with LIMIT, in the right key order with ORDER
// BY. Some edges are removed after they were written (the edge property index keeps their ids),
// half the graphs are flushed (their walks read the contiguous adjacency image),
// and edge conditions (inline, comparisons, BETWEEN) let the index narrow the walk. The
// enumerator reads the graph and evaluates the WHERE itself. TAVLO_MATCH_SEED replays a
// run; the seed is printed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "helvodb/core/log.h"
#include "helvodb/exec/explain_plan.h"
#include "helvodb/exec/match_edge_index.h"
#include "helvodb/exec/match_pattern.h"
#include "helvodb/index/simd/distance.h"
#include "match_fixture.h"

namespace helvodb::exec::testing {
namespace {

using helvoql::CompareOp;
using helvoql::Condition;
using helvoql::MatchExecutionStrategy;
using helvoql::PatternDirection;
using helvoql::Value;

constexpr std::size_t kDimension = 4;
// 50 graphs with 8 patterns each give 400 patterns. Each runs under three strategies, or four when
// it has a similarity conjunct.
constexpr int kGraphs = 50;
constexpr int kPatternsPerGraph = 8;

struct Node {
  std::vector<std::string> labels;
  // A node without x is a case of its own: comparisons on it are false, and its payload has no
  // such field.
  std::optional<std::int64_t> x;
  std::string s;
  std::vector<float> vector;
};

struct Graph {
  // Code that looks a node up by id subtracts 1, so nodes must not be reordered or removed once
  // ids are in use.
  std::vector<Node> nodes;  // id = index + 1
  std::vector<GraphEdge> edges;
  // These lists point into `edges`. Adding an edge afterwards could reallocate the vector and
  // leave them dangling, so they are built by index_adjacency once the edges are final.
  std::map<std::uint64_t, std::vector<const GraphEdge*>> out;
  std::map<std::uint64_t, std::vector<const GraphEdge*>> in;
  // Ids deleted from the collection. The edges themselves stay in `edges`, because any_edge finds
  // an edge by its position there.
  std::set<std::uint64_t> removed;
};

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : gen_(seed) {}
  // Gives 0 to n - 1. n must be at least 1: with 0 the subtraction wraps to the largest 64-bit
  // value.
  std::uint64_t below(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(gen_);
  }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(gen_) < p; }
  float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(gen_); }

 private:
  std::mt19937_64 gen_;
};

Graph random_graph(Rng& rng) {
  Graph g;
  // Between 5 and 200 nodes, so node ids stay below the edge ids, which start at 1000.
  const std::size_t n = 5 + rng.below(196);
  const char* labels[] = {"A", "B", "C"};
  for (std::size_t i = 0; i < n; ++i) {
    Node node;
    for (const char* l : labels) {
      // Labels are drawn independently, so a node may carry none of them or several.
      if (rng.chance(0.35)) node.labels.emplace_back(l);
    }
    if (rng.chance(0.8)) node.x = static_cast<std::int64_t>(rng.below(5));
    node.s = rng.chance(0.5) ? "p" : "q";
    for (std::size_t d = 0; d < kDimension; ++d) node.vector.push_back(rng.uniform(-1, 1));
    g.nodes.push_back(std::move(node));
  }
  // Between half and twice as many edges as nodes, rounded down: 10 nodes get 5 to 20 edges.
  const std::size_t m = static_cast<std::size_t>(static_cast<double>(n) * rng.uniform(0.5f, 2.0f));
  for (std::size_t i = 0; i < m; ++i) {
    GraphEdge e;
    // any_edge turns an id back into an index by subtracting 1000, so this numbering and that
    // lookup must change together.
    e.id = 1000 + i;
    e.source = 1 + rng.below(n);
    // Self-loops are forced now and then, since they appear in both the outgoing and the incoming
    // list of their node.
    e.target = rng.chance(0.05) ? e.source : 1 + rng.below(n);
    e.label = rng.chance(0.6) ? "R" : "S";
    // About a fifth of the edges have no w. The others hold an unsigned 0 to 3 or, less often, a
    // signed -1, so readers compare w as a double.
    if (rng.chance(0.8)) {
      e.properties.set("w",
                       rng.chance(0.9) ? JsonValue(rng.below(4)) : JsonValue(std::int64_t{-1}));
    }
    g.edges.push_back(std::move(e));
  }
  return g;
}

// The adjacency of the edges not removed (the store drops them; the edge property index keeps
// their ids).
void index_adjacency(Graph& g) {
  // Both maps are rebuilt from nothing, so calling this again after more removals leaves no stale
  // pointers.
  g.out.clear();
  g.in.clear();
  for (const GraphEdge& e : g.edges) {
    if (g.removed.contains(e.id)) continue;
    g.out[e.source].push_back(&e);
    g.in[e.target].push_back(&e);
  }
}

JsonValue node_payload(const Node& node) {
  JsonObject o;
  JsonArray labels;
  for (const auto& l : node.labels) labels.emplace_back(l);
  o.set("_labels", std::move(labels));
  // A missing x is left out of the payload rather than written as null.
  if (node.x) o.set("x", JsonValue(*node.x));
  o.set("s", JsonValue(node.s));
  return o;
}

// ---- random statements

Condition comparison(std::string column, CompareOp op, Value value) {
  return helvoql::Comparison{std::move(column), op, std::move(value)};
}

struct Statement {
  helvoql::MatchClause clause;
  // Set just when the WHERE has a similarity conjunct. The test then adds the VectorFirst
  // strategy, which needs a node to search from.
  std::optional<std::string> vector_alias;  // the top-level similarity conjunct's node
  float threshold = 0;
  // Cleared as soon as one relationship has no alias. Rows that differ only in an unnamed edge
  // share a signature, so their depth would be ambiguous as a sort key.
  bool all_relationships_named = true;
};

Statement random_statement(Rng& rng, DistanceMetric metric) {
  Statement st;
  helvoql::GraphPattern p;
  // One to three nodes, and so zero to two relationships.
  const std::size_t nodes = 1 + rng.below(3);
  const char* aliases[] = {"a", "b", "c"};
  for (std::size_t i = 0; i < nodes; ++i) {
    helvoql::NodePattern node;
    // The first node is always named "a", because the RETURN item, the ORDER BY expressions and
    // order_key refer to it. Later nodes are sometimes anonymous.
    if (i == 0 || rng.chance(0.75)) node.alias = aliases[i];
    if (rng.chance(0.35))
      node.labels.push_back(std::string(1, static_cast<char>('A' + rng.below(3))));
    // x is the one property a node pattern may ask for, and node_fits relies on that.
    if (rng.chance(0.15))
      node.properties.emplace("x", Value::Integer{static_cast<std::int64_t>(rng.below(5))});
    p.nodes.push_back(std::move(node));
  }
  // The longest walk a pattern allows is four edges in total, shared among its relationships,
  // which bounds the naive enumeration.
  std::uint32_t hop_budget = 4;
  const char* rel_aliases[] = {"r", "t"};
  for (std::size_t i = 0; i + 1 < nodes; ++i) {
    helvoql::RelationshipPattern rel;
    if (rng.chance(0.6)) {
      rel.alias = rel_aliases[i];
    } else {
      st.all_relationships_named = false;
    }
    if (rng.chance(0.7)) rel.types.push_back(rng.chance(0.5) ? "R" : "S");
    const auto dir = rng.below(3);
    rel.direction = dir == 0 ? PatternDirection::Outgoing
                             : (dir == 1 ? PatternDirection::Incoming : PatternDirection::Both);
    // Keeps one hop back for each relationship still to come. With three nodes the first
    // relationship has 4 - 1 = 3 hops left; if its range takes all 3, the second has 1 and becomes
    // a plain single hop.
    const std::uint32_t left = hop_budget - static_cast<std::uint32_t>(nodes - 2 - i);
    if (rng.chance(0.4) && left >= 2) {
      // The lower bound is 0 or 1. With 0 the relationship may match no edge at all, so both its
      // end nodes are the same node.
      const std::uint32_t lo = static_cast<std::uint32_t>(rng.below(2));
      // The upper bound lies between 1 and the smaller of `left` and 3, so it neither falls below
      // the lower bound nor overdraws the budget.
      const std::uint32_t hi = std::max<std::uint32_t>(
          lo, 1 + static_cast<std::uint32_t>(rng.below(std::min<std::uint32_t>(left, 3))));
      rel.range = std::pair{lo, hi};
      hop_budget -= hi;
    } else {
      hop_budget -= 1;
    }
    if (rng.chance(0.15))
      rel.properties.emplace("w", Value::Integer{static_cast<std::int64_t>(rng.below(4))});
    p.relationships.push_back(std::move(rel));
  }

  // WHERE: metadata leaves over bound variables, and perhaps a similarity conjunct.
  std::vector<std::string> node_aliases;
  // This list is never empty, since the first node has an alias, so the draws from it below are
  // valid.
  for (const auto& n : p.nodes) {
    if (n.alias) node_aliases.push_back(*n.alias);
  }
  std::vector<std::string> edge_aliases;
  for (const auto& r : p.relationships) {
    if (r.alias) edge_aliases.push_back(*r.alias);
  }
  auto leaf = [&]() -> Condition {
    // Cases 3 and up need a named relationship. Without one the draw stops at 2, which keeps
    // below() from being called with 0.
    const auto pick = rng.below(edge_aliases.empty() ? 3 : 5);
    const std::string& alias = node_aliases[rng.below(node_aliases.size())];
    const CompareOp ops[] = {CompareOp::Eq,  CompareOp::NotEq, CompareOp::Gt,
                             CompareOp::Gte, CompareOp::Lt,    CompareOp::Lte};
    switch (pick) {
      case 0:
        return comparison(alias + ".x", ops[rng.below(6)],
                          Value::Integer{static_cast<std::int64_t>(rng.below(5))});
      case 1:
        return comparison(alias + ".s", CompareOp::Eq, Value::String{rng.chance(0.5) ? "p" : "q"});
      case 2: {
        helvoql::InCondition in;
        in.column = alias + ".x";
        in.values = {Value::Integer{static_cast<std::int64_t>(rng.below(5))},
                     Value::Integer{static_cast<std::int64_t>(rng.below(5))}};
        in.negated = rng.chance(0.3);
        return in;
      }
      // The right side is a parameter, not a literal, so this leaf also exercises parameter lookup
      // during the walk. `holds` reads the same "w" entry.
      case 3:
        return comparison(edge_aliases[rng.below(edge_aliases.size())] + ".w", ops[rng.below(6)],
                          Value::Parameter{"w"});
      default: {
        helvoql::BetweenCondition between;
        between.column = edge_aliases[rng.below(edge_aliases.size())] + ".w";
        // The low end is -1 to 2 and the high end 0 to 2 above it, so the interval is never
        // reversed but may be a single value. Starting at -1 lets it reach the edges that hold a
        // negative w.
        const auto low = static_cast<std::int64_t>(rng.below(4)) - 1;
        between.low = Value::Integer{low};
        between.high = Value::Integer{low + static_cast<std::int64_t>(rng.below(3))};
        return between;
      }
    }
  };
  std::optional<Condition> where;
  // Zero to two leaves are joined by AND. Each may first be joined to another leaf by OR and then
  // negated, so a NOT can cover a whole OR.
  const auto leaves = rng.below(3);
  for (std::uint64_t i = 0; i < leaves; ++i) {
    Condition c = leaf();
    if (rng.chance(0.25)) c = Condition::or_of(std::move(c), leaf());
    if (rng.chance(0.15)) c = helvoql::Condition::Not{helvoql::Box<Condition>(std::move(c))};
    where = where ? Condition::and_of(std::move(*where), std::move(c)) : std::move(c);
  }
  // The similarity condition is joined by AND, on either side, and never placed under OR or NOT.
  // It therefore holds for each answered row, and a strategy may start from the vector search
  // without losing rows.
  if (rng.chance(0.75)) {
    const std::string alias = node_aliases[rng.chance(0.75) ? 0 : rng.below(node_aliases.size())];
    helvoql::SimilarityCondition s;
    s.field = alias + ".embedding";
    s.vector = helvoql::VectorExpr::Parameter{"v"};
    s.op = rng.chance(0.5) ? CompareOp::Gt : CompareOp::Gte;
    // Thresholds depend on the metric: Euclidean needs a positive distance as an upper limit, the
    // other two a similarity as a lower limit, which may be negative.
    s.threshold =
        metric == DistanceMetric::Euclidean ? rng.uniform(0.8f, 2.2f) : rng.uniform(-0.3f, 0.6f);
    st.vector_alias = alias;
    st.threshold = static_cast<float>(s.threshold);
    Condition c = s;
    where = !where ? std::move(c)
                   : (rng.chance(0.5) ? Condition::and_of(std::move(c), std::move(*where))
                                      : Condition::and_of(std::move(*where), std::move(c)));
  }
  st.clause.where_clause = std::move(where);
  st.clause.patterns.push_back(std::move(p));
  st.clause.return_clause.items.push_back({"a", std::nullopt});

  if (rng.chance(0.5)) {
    std::vector<helvoql::OrderByItem> order;
    // Three kinds of key: a field, the depth, or similarity. A draw of depth falls through to
    // similarity when a relationship is unnamed.
    const auto kind = rng.below(3);
    helvoql::OrderByItem item;
    item.descending = rng.chance(0.5);
    if (kind == 0) {
      item.expr = helvoql::OrderByExpr::Field{"a.x"};
    } else if (kind == 1 && st.all_relationships_named) {
      item.expr = helvoql::OrderByExpr::Field{"depth"};
    } else {
      item.expr = helvoql::OrderByExpr::Similarity{
          helvoql::SimilarityOrderBy{"a.embedding", helvoql::VectorExpr::Parameter{"v"}}};
    }
    order.push_back(std::move(item));
    st.clause.return_clause.order_by = std::move(order);
  }
  // Limits of 1 to 20 cut off some answers and exceed others, so both outcomes of the size check
  // occur.
  if (rng.chance(0.5)) st.clause.return_clause.limit = 1 + rng.below(20);
  return st;
}

// ---- the naive enumerator

bool node_fits(const Node& node, const helvoql::NodePattern& pattern) {
  for (const auto& l : pattern.labels) {
    if (std::ranges::find(node.labels, l) == node.labels.end()) return false;
  }
  // The property name is not looked at: the value is compared with x, the one property the
  // generator emits. A node without x fits no such pattern.
  for (const auto& [name, value] : pattern.properties) {
    if (!node.x || *node.x != value.get_if<Value::Integer>()->value) return false;
  }
  return true;
}

bool edge_fits(const GraphEdge& e, const helvoql::RelationshipPattern& rel) {
  // Checking the first type is enough because the generator gives a relationship at most one. An
  // empty list accepts any label.
  if (!rel.types.empty() && rel.types.front() != e.label) return false;
  for (const auto& [name, value] : rel.properties) {
    const JsonValue* w = e.properties.find("w");
    if (w == nullptr ||
        w->number_as_double() != static_cast<double>(value.get_if<Value::Integer>()->value)) {
      return false;
    }
  }
  return true;
}

struct Expected {
  std::string signature;
  // Stays 0 when the statement has no ORDER BY.
  double key = 0;  // the ORDER BY key
};

// A depth-first search with backtracking. at_node checks a node and binds it, hop walks the edges
// of one relationship, and they call each other until the last node fits and complete records the
// row. Bindings are shared by the whole recursion, so each call undoes what it added before it
// returns.
struct Enumerator {
  const Graph& g;
  const helvoql::GraphPattern& p;
  const MatchEnv& env;
  const helvoql::MatchClause& clause;
  // Keyed by signature, so matches that differ only in unnamed parts become one row.
  std::map<std::string, Expected> rows;
  NodeBindings nodes;
  EdgeBindings edges;
  EdgePaths paths;
  // The edges on the current walk, over all relationships of the pattern. An edge may be used once
  // per match, which also ends walks around cycles; nodes may repeat.
  std::vector<std::uint64_t> used;

  void at_node(std::uint64_t node, std::size_t index) {
    const helvoql::NodePattern& np = p.nodes[index];
    if (!node_fits(g.nodes[node - 1], np)) return;
    // Remembers whether this call made the binding, so that it does not erase one made further up
    // the recursion.
    bool added = false;
    if (np.alias) {
      const auto it = nodes.find(*np.alias);
      if (it != nodes.end() && it->second != node) return;
      if (it == nodes.end()) {
        nodes.emplace(*np.alias, node);
        added = true;
      }
    }
    if (index + 1 == p.nodes.size()) {
      complete(node);
    } else {
      hop(node, index, 0);
    }
    if (added) nodes.erase(*np.alias);
  }

  // `hops` counts the edges already walked for this one relationship, not for the pattern.
  void hop(std::uint64_t node, std::size_t rel_index, std::uint32_t hops) {
    const auto& rel = p.relationships[rel_index];
    const std::uint32_t lo = rel.range ? rel.range->first : 1;
    const std::uint32_t hi = rel.range ? rel.range->second : 1;
    // Stopping here and walking further are both tried. For a range of 0 to 2 the next node is
    // tested after 0, 1 and 2 edges; a plain relationship has both bounds at 1 and is tested after
    // exactly one.
    if (hops >= lo) at_node(node, rel_index + 1);
    if (hops >= hi) return;
    std::vector<const GraphEdge*> candidates;
    if (rel.direction != PatternDirection::Incoming) {
      for (const auto* e :
           g.out.contains(node) ? g.out.at(node) : std::vector<const GraphEdge*>{}) {
        candidates.push_back(e);
      }
    }
    if (rel.direction != PatternDirection::Outgoing) {
      for (const auto* e : g.in.contains(node) ? g.in.at(node) : std::vector<const GraphEdge*>{}) {
        // With both directions a self-loop is in both lists. Without this check it would be tried
        // twice.
        if (std::ranges::find(candidates, e) == candidates.end()) candidates.push_back(e);
      }
    }
    for (const GraphEdge* e : candidates) {
      if (std::ranges::find(used, e->id) != used.end() || !edge_fits(*e, rel)) continue;
      // The far end of the edge, whichever way it points. For a self-loop the target is the node
      // itself.
      const std::uint64_t next = e->source == node ? e->target : e->source;
      used.push_back(e->id);
      // Holds the edge the alias named before this step, to be put back on the way out.
      std::optional<std::uint64_t> old;
      if (rel.alias) {
        if (rel.range) {
          // A ranged variable names the list of its edges in walking order, a plain one a single
          // edge. The two live in separate maps, as they do in the answered payload.
          paths[*rel.alias].push_back(e->id);
        } else {
          if (edges.contains(*rel.alias)) old = edges[*rel.alias];
          edges[*rel.alias] = e->id;
        }
      }
      hop(next, rel_index, hops + 1);
      if (rel.alias) {
        if (rel.range) {
          paths[*rel.alias].pop_back();
        } else if (old) {
          edges[*rel.alias] = *old;
        } else {
          edges.erase(*rel.alias);
        }
      }
      // Released after the recursion, in the reverse order of the pushes, so the last element is
      // the edge added above.
      used.pop_back();
    }
  }

  void complete(std::uint64_t /*node*/) {
    // The WHERE is evaluated once the whole pattern is bound, so `holds` can look up any alias
    // without checking for it.
    if (clause.where_clause && !holds(*clause.where_clause)) return;
    Expected e;
    e.signature = binding_signature(nodes, edges, paths);
    // used.size() is the total number of edges walked, which is the depth that ORDER BY refers to.
    e.key = order_key(nodes, used.size());
    // emplace keeps the first row found for a signature and ignores later ones.
    rows.emplace(e.signature, e);
  }

  // The generated WHERE, read directly off the graph: comparisons on a missing x are false and
  // NOT IN holds for it; an edge variable holds when any edge it names holds; similarity keeps
  // points closer than the threshold (larger values for Cosine and the dot product, smaller
  // distances for Euclidean).
  static bool compare(CompareOp op, double left, double right) {
    switch (op) {
      case CompareOp::Eq:
        return left == right;
      case CompareOp::NotEq:
        return left != right;
      case CompareOp::Gt:
        return left > right;
      case CompareOp::Gte:
        return left >= right;
      case CompareOp::Lt:
        return left < right;
      case CompareOp::Lte:
        return left <= right;
    }
    return false;
  }
  // Whether an edge the variable names has a "w" that `test` accepts.
  template <class Test>
  bool any_edge(const std::string& alias, Test&& test) const {
    // An alias is in one of the two maps, depending on whether its relationship has a range. With
    // no edges, as after a walk of zero hops, the list is empty and the answer is false.
    std::vector<std::uint64_t> ids;
    if (const auto it = edges.find(alias); it != edges.end()) ids.push_back(it->second);
    if (const auto it = paths.find(alias); it != paths.end()) ids = it->second;
    for (const std::uint64_t id : ids) {
      const JsonValue* w = g.edges[id - 1000].properties.find("w");
      // An edge without w is passed over, and the remaining edges may still satisfy the test.
      if (w != nullptr && test(w->number_as_double())) return true;
    }
    return false;
  }
  const Node& bound(const std::string& column) const {
    // Takes the alias before the dot, finds its node id and turns that into an index: "b.x" with b
    // bound to 7 reads nodes[6].
    return g.nodes[nodes.at(column.substr(0, column.find('.'))) - 1];
  }
  bool holds(const Condition& c) const {
    if (const auto* a = c.get_if<Condition::And>()) return holds(*a->left) && holds(*a->right);
    if (const auto* o = c.get_if<Condition::Or>()) return holds(*o->left) || holds(*o->right);
    // Negation is plain two-valued logic. With x missing, x = 3 is false, so NOT (x = 3) is true.
    if (const auto* n = c.get_if<Condition::Not>()) return !holds(*n->inner);
    if (const auto* in = c.get_if<helvoql::InCondition>()) {
      const Node& node = bound(in->column);
      bool found = false;
      for (const Value& v : in->values) {
        found = found || (node.x && *node.x == v.get_if<Value::Integer>()->value);
      }
      return in->negated ? !found : found;
    }
    if (const auto* sim = c.get_if<helvoql::SimilarityCondition>()) {
      const auto& v = env.params->find("v")->as_array();
      std::vector<float> q;
      for (const auto& x : v) q.push_back(static_cast<float>(x.number_as_double()));
      // This calls the library's own distance function, so the enumerator checks which rows are
      // selected, not the distance arithmetic itself.
      const float d = simd_distance(env.metric, bound(sim->field).vector, q);
      const float t = static_cast<float>(sim->threshold);
      const bool strict = sim->op == CompareOp::Gt;
      if (env.metric == DistanceMetric::Euclidean) return strict ? d < t : d <= t;
      return strict ? d > t : d >= t;
    }
    if (const auto* between = c.get_if<helvoql::BetweenCondition>()) {
      const std::string alias = between->column.substr(0, between->column.find('.'));
      const double low = static_cast<double>(between->low.get_if<Value::Integer>()->value);
      const double high = static_cast<double>(between->high.get_if<Value::Integer>()->value);
      // Both ends are included, and one edge has to satisfy both of them by itself.
      return any_edge(alias, [&](double w) { return low <= w && w <= high; });
    }
    const auto& cmp = *c.get_if<helvoql::Comparison>();
    const std::string alias = cmp.column.substr(0, cmp.column.find('.'));
    // Skips the alias and the dot. The field name then decides what is read: w from edges, s as
    // text, anything else as x.
    const std::string field = cmp.column.substr(alias.size() + 1);
    if (field == "w") {
      const double want = env.params->find("w")->number_as_double();
      return any_edge(alias, [&](double w) { return compare(cmp.op, w, want); });
    }
    const Node& node = bound(cmp.column);
    // The operator is ignored, because the generator compares s with equality alone.
    if (field == "s") return node.s == cmp.value.get_if<Value::String>()->value;
    return node.x && compare(cmp.op, static_cast<double>(*node.x),
                             static_cast<double>(cmp.value.get_if<Value::Integer>()->value));
  }

  double order_key(const NodeBindings& b, std::size_t depth) const {
    if (!clause.return_clause.order_by) return 0;
    const auto& expr = clause.return_clause.order_by->front().expr;
    const Node& a = g.nodes[b.at("a") - 1];
    if (const auto* f = expr.get_if<helvoql::OrderByExpr::Field>()) {
      if (f->name == "depth") return static_cast<double>(depth);
      // A missing x sorts below the generated values 0 to 4: first when ascending, last when
      // descending.
      return a.x ? static_cast<double>(*a.x) : -1e300;
    }
    const auto& v = env.params->find("v")->as_array();
    std::vector<float> q;
    for (const auto& x : v) q.push_back(static_cast<float>(x.number_as_double()));
    // Similarity orders by closeness: the value itself where larger is closer (Cosine, the dot
    // product), its negation for distances.
    const float d = simd_distance(env.metric, a.vector, q);
    return env.metric == DistanceMetric::Euclidean ? -d : d;
  }
};

// Rebuilds the three binding maps from an answered payload and passes them to the function the
// enumerator uses, so a row and an expected match can be compared as strings. The edge maps are
// optional in the payload, the node bindings are not.
std::string row_signature(const SearchResult& r) {
  const JsonObject& payload = r.point.payload->as_object();
  NodeBindings nodes;
  EdgeBindings edges;
  EdgePaths paths;
  for (const auto& [k, v] : payload.find("_bindings")->as_object()) nodes[k] = v.as_unsigned();
  if (const JsonValue* e = payload.find("_edge_bindings")) {
    for (const auto& [k, v] : e->as_object()) edges[k] = v.as_unsigned();
  }
  if (const JsonValue* p = payload.find("_edge_paths")) {
    for (const auto& [k, v] : p->as_object()) {
      for (const auto& id : v.as_array()) paths[k].push_back(id.as_unsigned());
    }
  }
  return binding_signature(nodes, edges, paths);
}

TEST(MatchDifferential, EveryStrategyAnswersTheEnumeratedRows) {
  std::uint64_t seed = std::random_device{}();
  if (const char* fixed = std::getenv("TAVLO_MATCH_SEED")) seed = std::strtoull(fixed, nullptr, 10);
  std::cout << "MATCH differential seed: " << seed << " (TAVLO_MATCH_SEED replays it)\n";
  Rng rng(seed);
  const LogCapture quiet;  // the graph-only Parallel cases warn once each
  std::size_t statements = 0;
  std::size_t nonempty = 0;
  std::size_t indexed = 0;
  for (int gi = 0; gi < kGraphs; ++gi) {
    constexpr DistanceMetric kMetrics[] = {DistanceMetric::Cosine, DistanceMetric::DotProduct,
                                           DistanceMetric::Euclidean};
    // The metric changes every graph in a cycle of three and flushing alternates, so within six
    // graphs each metric runs both flushed and unflushed.
    const DistanceMetric metric = kMetrics[gi % 3];
    Graph graph = random_graph(rng);
    MatchGraph mg(kDimension, metric);
    std::vector<Point> points;
    for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
      // The id is the index plus 1, matching the enumerator's numbering.
      points.push_back({i + 1, graph.nodes[i].vector, node_payload(graph.nodes[i]), {}});
    }
    mg.nodes(std::move(points));
    mg.edges(graph.edges);
    Collection& c = mg.collection();
    for (const GraphEdge& e : graph.edges) {
      if (!rng.chance(0.1)) continue;
      auto gone = c.delete_edge(e.id);
      // The inner value must be true as well: the edge was just written, so deleting it has to
      // find it.
      ASSERT_TRUE(gone.has_value() && *gone) << "edge " << e.id << " seed " << seed;
      graph.removed.insert(e.id);
    }
    // Has to follow the deletions, or the enumerator would still walk edges the collection no
    // longer has.
    index_adjacency(graph);
    // Half the graphs are flushed, so their walks read the contiguous adjacency image; the
    // others read the shards.
    if (gi % 2 == 0) {
      ASSERT_TRUE(c.flush().has_value()) << "seed " << seed;
    }
    for (int pi = 0; pi < kPatternsPerGraph; ++pi) {
      const Statement st = random_statement(rng, metric);

      // The generated conditions refer to exactly these two names, v and w. New values are drawn
      // for each pattern.
      JsonObject params;
      JsonArray v;
      for (std::size_t d = 0; d < kDimension; ++d)
        v.emplace_back(static_cast<double>(rng.uniform(-1, 1)));
      params.set("v", std::move(v));
      params.set("w", JsonValue(rng.below(4)));
      // Statements whose walk the edge property index narrows (counted, so the run shows the
      // indexed path was taken).
      const auto narrowed =
          plan_edge_index_use(c.graph->edge_properties(), st.clause.patterns.front(),
                              st.clause.where_clause ? &*st.clause.where_clause : nullptr, params);
      indexed += narrowed.empty() ? 0 : 1;

      // The enumerator, under the same read locks the statement takes.
      std::map<std::string, Expected> expected;
      {
        auto vl = c.vector_storage->lock_shared();
        auto pl = c.payload_storage->lock_shared();
        MatchEnv env;
        env.params = &params;
        // These are borrowed pointers, usable only while the two locks above are held. The block
        // ends before the strategies run.
        env.stores = {c.vector_storage->get().get(), c.payload_storage->get().get()};
        env.edges = &c.graph->edges();
        env.metric = metric;
        // The five empty braces start rows, the three binding maps and the used edges as empty.
        Enumerator e{graph, st.clause.patterns.front(), env, st.clause, {}, {}, {}, {}, {}};
        // Each node is tried as the start of the pattern, without help from labels or indexes.
        for (std::uint64_t id = 1; id <= graph.nodes.size(); ++id) e.at_node(id, 0);
        expected = std::move(e.rows);
      }
      std::vector<double> expected_keys;
      for (const auto& [sig, row] : expected) expected_keys.push_back(row.key);
      const auto& ret = st.clause.return_clause;
      const bool desc = ret.order_by && ret.order_by->front().descending;
      // Only the keys are sorted. Rows with equal keys may come back in any order, and under LIMIT
      // any of them may be the ones kept.
      std::ranges::sort(expected_keys, [&](double x, double y) { return desc ? x > y : x < y; });

      // The planner's own plan first (none forced), then each strategy forced.
      std::vector<std::pair<std::string, std::optional<MatchExecutionStrategy>>> strategies;
      strategies.emplace_back("Planned", std::nullopt);
      const auto& first = st.clause.patterns.front();
      std::uint32_t depth = 0;
      // Adds up the longest walk of each relationship: a range of 0 to 3 followed by a plain hop
      // gives 4.
      for (const auto& r : first.relationships) depth += r.range ? r.range->second : 1;
      strategies.emplace_back(
          "GraphFirst", MatchExecutionStrategy::graph_first(first.nodes.front().labels, depth));
      // VectorFirst needs a node with a similarity condition. Without one, Parallel is still run,
      // built from two graph-first halves.
      if (st.vector_alias) {
        // The second argument is drawn from 1 to 40, and the expected rows are the same whichever
        // value comes up.
        strategies.emplace_back(
            "VectorFirst", MatchExecutionStrategy::vector_first(*st.vector_alias, 1 + rng.below(40),
                                                                st.threshold));
        strategies.emplace_back(
            "Parallel",
            helvoql::build_parallel_strategy(
                ret.limit, helvoql::SimilarityTarget{*st.vector_alias, "embedding", st.threshold},
                first.nodes.front().labels, depth, rng.chance(0.5) ? 2.0 : 0.0, 0.5));
      } else {
        strategies.emplace_back("Parallel", MatchExecutionStrategy::parallel(
                                                MatchExecutionStrategy::graph_first({}, depth),
                                                MatchExecutionStrategy::graph_first({}, depth)));
      }
      for (const auto& [name, strategy] : strategies) {
        ++statements;
        // A new guard for each run, so that no run starts with what an earlier one has used up.
        auto guard = MatchGuard::from_limits(c.guardrail_limits());
        MatchRunOptions options;
        options.forced_strategy = strategy;
        MatchExecutionStrategy ran;
        // The run writes the strategy it took through this pointer, so `ran` has to outlive the
        // call.
        options.ran = &ran;
        const auto rows = execute_match_query(c, st.clause, params, guard.get(), options);
        const std::string where = "graph " + std::to_string(gi) + " pattern " + std::to_string(pi) +
                                  " " + name + " seed " + std::to_string(seed);
        ASSERT_TRUE(rows.has_value()) << where << ": " << rows.error().message();
        if (!strategy) {
          // EXPLAIN's traversal names the strategy the run took.
          helvoql::Query query;
          query.match_clause = st.clause;
          const helvoql::MatchPlan planned = plan_match_statement(c, st.clause);
          const helvoql::QueryPlan explained = build_query_plan(query, {}, nullptr, &planned);
          const helvoql::PlanNode* node = &explained.root;
          // The plan's root may be a sequence of steps. The traversal is then its first step.
          if (const auto* seq = node->get_if<helvoql::PlanNode::Sequence>()) {
            node = &seq->steps.front();
          }
          const auto* traversal = node->get_if<helvoql::PlanNode::MatchTraversal>();
          ASSERT_NE(traversal, nullptr) << where;
          ASSERT_EQ(traversal->strategy, ran.describe()) << where;
        } else {
          // A forced strategy must really have run. Otherwise one that was quietly replaced by
          // another would still pass the row checks.
          ASSERT_EQ(ran.describe(), strategy->describe()) << where;
        }
        std::set<std::string> seen;
        std::vector<double> keys;
        for (const SearchResult& r : *rows) {
          const std::string sig = row_signature(r);
          // Checked before the key is read, since at() throws for a signature that is not there.
          ASSERT_TRUE(expected.contains(sig)) << where << ": a row the enumerator does not find";
          ASSERT_TRUE(seen.insert(sig).second) << where << ": a row twice";
          keys.push_back(expected.at(sig).key);
        }
        // Without LIMIT the full set is wanted. With 12 expected rows and LIMIT 5 exactly 5 must
        // come back, and which 5 is left open unless there is an ORDER BY.
        const std::size_t want =
            std::min<std::size_t>(expected.size(), ret.limit.value_or(SIZE_MAX));
        ASSERT_EQ(rows->size(), want) << where;
        if (ret.order_by) {
          // Cuts the sorted keys down to the best ones. The list is shared by the strategies of
          // this pattern, but `want` is the same for each of them, so later cuts change nothing.
          expected_keys.resize(std::min(expected_keys.size(), want));
          ASSERT_EQ(keys, expected_keys) << where << ": order";
        }
        nonempty += rows->empty() ? 0 : 1;
      }
    }
  }
  std::cout << statements << " statements, " << nonempty << " with rows, " << indexed
            << " patterns narrowed by the edge property index\n";
  // Keeps the run from passing on empty answers alone: more than a quarter of the statements must
  // return rows, and the edge index must have narrowed at least one walk.
  EXPECT_GT(nonempty, statements / 4);
  EXPECT_GT(indexed, 0U);
}

}  // namespace
}  // namespace helvodb::exec::testing
