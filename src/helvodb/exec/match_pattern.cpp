/*
 * Turns a path pattern into result rows. execute_match_pattern picks the start nodes, and
 * walk_pattern_from then runs a recursion in which expand_relationship takes edges,
 * match_from_node moves on to the next relationship and complete_match tests and stores the row. A
 * pattern without relationships skips the recursion and tests each start directly. Everything
 * shares one MatchRun, which holds the rows, the limit, the edge count and the variable slots, so
 * slot_pattern has to run for a pattern before its slots are read. Indexes only narrow what is
 * tried: the WHERE clause is still evaluated on each row before it is kept.
 */
#include "helvodb/exec/match_pattern.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/error.h"
#include "helvodb/exec/match_conditions.h"
#include "helvodb/exec/match_projection.h"
#include "helvodb/helvoql/ast/match_rewrite.h"

namespace helvodb::exec {

namespace {

using helvoql::GraphPattern;
using helvoql::NodePattern;
using helvoql::PatternDirection;
using helvoql::RelationshipPattern;

// Copies the value in the machine's own byte order, so the result is good for comparing keys
// inside a process, not as a portable format.
void append_u64(std::string& out, std::uint64_t v) {
  char bytes[8];
  std::memcpy(bytes, &v, sizeof bytes);
  out.append(bytes, sizeof bytes);
}

// The alias is preceded by its length, so the bytes of one entry cannot be read as a different
// alias and number. With alias "a" an entry takes 1 + 8 + 1 + 8 + 8 = 26 bytes.
void append_entry(std::string& out, char kind, const std::string& alias, std::uint64_t position,
                  std::uint64_t id) {
  out.push_back(kind);
  append_u64(out, alias.size());
  out += alias;
  append_u64(out, position);
  append_u64(out, id);
}

// The state of the walks from one start node.
struct Walk {
  // The steps of a walk share this one state. Each step changes it in place and undoes its change
  // before it returns success, so the next edge tried at the same level sees what the previous one
  // saw. After an error the state is left as it is and the walk has to be dropped.
  MatchRun& run;
  const GraphPattern& pattern;
  BindingSetSeen& seen;
  NodeBindings bindings;
  EdgeBindings edge_bindings;
  EdgePaths edge_paths;
  // Edge ids taken so far, across all relationships of the pattern; the length is the current
  // depth.
  std::vector<std::uint64_t> path;
  std::vector<std::vector<AdjacentEdge>> buffers;  // by path length
};

HelvoResult<void> expand_relationship(Walk& w, std::uint64_t node, std::size_t rel_index,
                                      std::uint32_t hops);

// Reached when no relationship is left to expand. A refused row is a success without a result, so
// the walk backtracks and goes on; only a failing condition ends it.
HelvoResult<void> complete_match(Walk& w, std::uint64_t node) {
  MatchRun& run = w.run;
  const MatchEnv& env = *run.env;
  if (run.clause->where_clause) {
    const BindingView view{node, &w.bindings, &w.edge_bindings, &w.edge_paths};
    if (!TAVLO_TRY(evaluate_match_condition(env, *run.clause->where_clause, view))) return {};
  }
  const RowAdmission admission = admitted_row_score(run, w.bindings);
  if (!admission.admitted) return {};
  // Recording the binding set comes after both tests, so an attempt they refuse does not mark its
  // bindings as already seen.
  if (!w.seen.insert(w.bindings, w.edge_bindings, w.edge_paths)) return {};
  // A first room for the rows a walk of a few hops yields, not grown from one.
  if (run.results.capacity() == 0) run.results.reserve(std::min<std::uint64_t>(run.limit, 64));
  MatchResult& m = run.results.emplace_back();
  m.score = admission.score;
  // Copies of a few inline words each: the walk's sets keep their room for the next row. A
  // statement without edge or path variables leaves those sets empty, table and all.
  m.bindings = w.bindings;
  if (!w.edge_bindings.empty()) m.edge_bindings = w.edge_bindings;
  if (!w.edge_paths.empty()) m.edge_paths = w.edge_paths;
  m.node_id = node;
  m.depth = static_cast<std::uint32_t>(w.path.size());
  m.similarity_projected = run.similarity_projection;
  return {};
}

// Hands over from one relationship to the next with the hop count back at 0; the index one past
// the last relationship means the whole pattern is matched.
HelvoResult<void> match_from_node(Walk& w, std::uint64_t node, std::size_t rel_index) {
  if (rel_index < w.pattern.relationships.size()) return expand_relationship(w, node, rel_index, 0);
  return complete_match(w, node);
}

// Types are alternatives, one match is enough, while the properties must all be present and equal.
// A relationship with neither accepts every edge.
bool edge_matches(const GraphEdge& edge, const RelationshipPattern& rel) {
  if (!rel.types.empty() && std::ranges::find(rel.types, edge.label) == rel.types.end()) {
    return false;
  }
  for (const auto& [name, want] : rel.properties) {
    const JsonValue* have = edge.properties.find(name);
    if (have == nullptr || !literal_equals_json(want, *have)) return false;
  }
  return true;
}

// The node's outgoing edges of the relationship's types from the contiguous image (the
// relationship tests no edge property, so the image's ids, ends and labels suffice).
void csr_outgoing(const CsrSnapshot& csr, std::uint64_t node, const RelationshipPattern& rel,
                  const std::unordered_set<std::uint64_t>* allowed,
                  std::vector<AdjacentEdge>& out) {
  const auto [begin, end] = csr.out_range(node);
  if (begin == end) return;
  // Type names are turned into the image's label numbers once, before the loop, so each edge costs
  // number comparisons. Types the image does not know are dropped: with types A and B and only B
  // known, the loop filters on B alone.
  std::vector<std::uint32_t> wanted;
  for (const std::string& type : rel.types) {
    if (const auto it = csr.label_index.find(type); it != csr.label_index.end()) {
      wanted.push_back(it->second);
    }
  }
  // Without this return, a relationship whose types are all unknown would reach the loop with an
  // empty `wanted`, which there means no type filter, and would take every edge.
  if (!rel.types.empty() && wanted.empty()) return;
  for (std::uint64_t k = begin; k < end; ++k) {
    const std::uint64_t id = csr.edge_ids[k];
    if (!wanted.empty() && std::ranges::find(wanted, csr.label_ids[k]) == wanted.end()) continue;
    if (allowed != nullptr && !allowed->contains(id)) continue;
    out.push_back({id, node, csr.targets[k]});
  }
}

// The edges the relationship may take from `node`: outgoing, then incoming, as it points.
void pattern_edges(const MatchEnv& env, std::uint64_t node, const RelationshipPattern& rel,
                   const std::unordered_set<std::uint64_t>* allowed,
                   std::vector<AdjacentEdge>& out) {
  // The cheap id test comes first, so types and properties are compared just for edges the index
  // allows.
  const auto keep = [&](const GraphEdge& e) {
    return (allowed == nullptr || allowed->contains(e.id)) && edge_matches(e, rel);
  };
  if (rel.direction == PatternDirection::Outgoing || rel.direction == PatternDirection::Both) {
    // The image is read for outgoing edges alone; a relationship with properties, or the incoming
    // side, goes to the edge store. Both sources append to `out`, so the caller passes it in
    // cleared.
    if (env.csr != nullptr && rel.properties.empty()) {
      csr_outgoing(*env.csr, node, rel, allowed, out);
    } else {
      env.edges->collect_adjacent(node, true, keep, out);
    }
  }
  if (rel.direction == PatternDirection::Incoming || rel.direction == PatternDirection::Both) {
    env.edges->collect_adjacent(node, false, keep, out);
  }
}

// Called after the edge has been added to the path and counted. With a maximum depth of 3, a path
// of three edges passes and the fourth edge fails.
HelvoResult<void> check_guard(MatchRun& run, std::size_t path_length) {
  MatchGuard& g = *run.guard;
  g.current_depth.store(path_length, std::memory_order_relaxed);
  if (path_length > g.max_depth) {
    return helvo_fail(to_error(violation::DepthExceeded{
        g.max_depth, static_cast<std::uint32_t>(std::min<std::size_t>(path_length, UINT32_MAX))}));
  }
  // The depth test above runs for each edge; the deadline and the row count are looked at when the
  // count is a multiple of 100, first at the 100th edge.
  if (run.expansions % 100 != 0) return {};
  TAVLO_TRY(g.check_deadline());
  const std::uint64_t rows = run.results.size();
  if (rows > run.accounted_rows) {
    // Only rows new since the last check are added to the shared counter. If 40 rows were
    // accounted and 65 exist now, 25 are added, and the total is the counter's old value plus
    // those 25.
    const std::uint64_t total =
        g.cardinality.fetch_add(rows - run.accounted_rows) + (rows - run.accounted_rows);
    if (total > g.max_cardinality) {
      return helvo_fail(to_error(violation::CardinalityExceeded{g.max_cardinality, total}));
    }
    run.accounted_rows = rows;
  }
  return {};
}

// Recursion over the hops of one relationship, from `node` after `hops` edges of it. It first
// tries to end the relationship here, then takes one more edge and calls itself. With a range of 1
// to 3, hop 0 only expands, hops 1 and 2 do both, and hop 3 only tries to end.
HelvoResult<void> expand_relationship(Walk& w, std::uint64_t node, std::size_t rel_index,
                                      std::uint32_t hops) {
  MatchRun& run = w.run;
  const RelationshipPattern& rel = w.pattern.relationships[rel_index];
  // A relationship without a range is exactly one hop. A minimum of 0 lets the next pattern node
  // match the node the relationship starts from, without an edge.
  const std::uint32_t min_hops = rel.range ? rel.range->first : 1;
  const std::uint32_t max_hops = rel.range ? rel.range->second : 1;
  const std::size_t next_index = rel_index + 1;

  if (hops >= min_hops && next_index < w.pattern.nodes.size()) {
    const NodePattern& next = w.pattern.nodes[next_index];
    // A pattern node that names a collection is accepted here without testing it against the
    // stores.
    bool passes = next.collection || node_matches_pattern(node, next, run.env->stores);
    bool added = false;
    const std::optional<std::uint32_t> slot = run.node_slots[next_index];
    if (passes && slot) {
      if (!w.bindings.bound(*slot)) {
        w.bindings.bind(*slot, node);
        // Remembers that this step made the binding. A variable bound earlier in the pattern must
        // meet the same node again, as when (a) stands at both ends of a cycle, and its binding
        // belongs to the outer step, which undoes it.
        added = true;
      } else if (w.bindings.value(*slot) != node) {
        passes = false;
      }
    }
    if (passes) {
      auto r = match_from_node(w, node, next_index);
      // Undone before the result is looked at, and only if this step bound it; otherwise a longer
      // hop of the same relationship would find the variable taken by the wrong node.
      if (added) w.bindings.unbind(*slot);
      if (!r) return r;
    }
  }

  // Comes after the attempt to end the relationship, so without an edge store a zero-hop match is
  // still found.
  if (hops >= max_hops || run.results.size() >= run.limit || run.env->edges == nullptr) return {};
  // One buffer per path length: deeper steps fill their own while this one is walked.
  const std::size_t depth = w.path.size();
  if (w.buffers.size() <= depth) w.buffers.resize(depth + 1);
  // The buffer is moved out, not referenced, because deeper steps may resize `w.buffers` and so
  // relocate its elements. The step for the next relationship, called above at the same path
  // length, has already finished and handed its buffer back by now.
  std::vector<AdjacentEdge> candidates = std::move(w.buffers[depth]);
  candidates.clear();
  const std::unordered_set<std::uint64_t>* allowed = nullptr;
  if (run.allowed_edges != nullptr && (*run.allowed_edges)[rel_index]) {
    allowed = &*(*run.allowed_edges)[rel_index];
  }
  pattern_edges(*run.env, node, rel, allowed, candidates);
  const bool variable = rel.range.has_value();
  const std::optional<std::uint32_t> rel_slot = run.rel_slots[rel_index];
  for (const AdjacentEdge& edge : candidates) {
    if (run.results.size() >= run.limit) break;
    // An edge is used once in the whole path, whichever relationship took it; nodes may repeat.
    // This is also what stops a long range from circling over the same edges.
    if (std::ranges::find(w.path, edge.id) != w.path.end()) continue;
    // The far end of the edge, whichever way it points. An edge from a node to itself leads back
    // to that node.
    const std::uint64_t next_node = edge.source == node ? edge.target : edge.source;
    w.path.push_back(edge.id);
    // Holds the edge an earlier relationship bound to the same variable. If two single-hop
    // relationships are both named r, the second overwrites r for the deeper steps, and the first
    // edge is put back afterwards.
    std::optional<std::uint64_t> replaced;
    bool bound_new = false;
    if (rel_slot) {
      if (variable) {
        // The list for this variable already exists: walk_pattern_from binds an empty one before
        // the walk begins.
        w.edge_paths.value(*rel_slot).push_back(edge.id);
      } else if (w.edge_bindings.bound(*rel_slot)) {
        replaced = w.edge_bindings.value(*rel_slot);
        w.edge_bindings.value(*rel_slot) = edge.id;
      } else {
        w.edge_bindings.bind(*rel_slot, edge.id);
        bound_new = true;
      }
    }
    ++run.expansions;
    if (run.guard != nullptr) {
      TAVLO_TRY(check_guard(run, w.path.size()));
    }
    TAVLO_TRY(expand_relationship(w, next_node, rel_index, hops + 1));
    // Undoes exactly the branch taken above, so the next candidate starts from the bindings this
    // step was entered with.
    if (rel_slot) {
      if (variable) {
        w.edge_paths.value(*rel_slot).pop_back();
      } else if (replaced) {
        w.edge_bindings.value(*rel_slot) = *replaced;
      } else if (bound_new) {
        w.edge_bindings.unbind(*rel_slot);
      }
    }
    w.path.pop_back();
  }
  // Returns the buffer with its grown capacity, so the next step at this path length need not
  // allocate again.
  w.buffers[depth] = std::move(candidates);
  return {};
}

// The ids of one index predicate, or nothing when no index answers it.
std::optional<std::vector<std::uint64_t>> predicate_ids(const OrderedPropertyIndex& index,
                                                        const std::string& label,
                                                        const helvoql::PropertyTerm& term) {
  using K = helvoql::PropertyPredicate::Kind;
  // Held until the function returns, because `it` points into the index and the id range is read
  // through it.
  std::shared_lock lock(index.lock());
  const auto& entries = index.entries_locked();
  const auto it = entries.find(OrderedPropertyIndex::index_key(label, term.property));
  // Nothing means the index has no entry for this label and property, which the caller must not
  // confuse with an empty list, the answer that no value fits.
  if (it == entries.end()) return std::nullopt;
  const JsonValue& v = term.predicate.value;
  Bound lower;
  Bound upper;
  switch (term.predicate.kind) {
    case K::Eq:
      // A float literal equals values within 0.001 of it, which an exact key lookup would miss.
      if (v.type() == JsonValue::Type::floating) {
        // For example, a literal of 2.5 looks up the range from 2.499 to 2.501, both ends
        // included.
        lower = Bound::included(JsonValue(v.as_double() - 0.001));
        upper = Bound::included(JsonValue(v.as_double() + 0.001));
      } else {
        lower = Bound::included(v);
        upper = Bound::included(v);
      }
      break;
    case K::Gt:
      lower = Bound::excluded(v);
      break;
    case K::Gte:
      lower = Bound::included(v);
      break;
    case K::Lt:
      upper = Bound::excluded(v);
      break;
    case K::Lte:
      upper = Bound::included(v);
      break;
    case K::Range:
      lower = Bound::included(v);
      upper = Bound::included(term.predicate.high);
      break;
  }
  return OrderedPropertyIndex::range_ids(it->second.values, lower, upper);
}

// The starts of a pattern whose first relationship the edge index narrows: the ends of the
// allowed edges the store still holds that the relationship leaves from, ascending, kept when
// they are stored points passing the first node's test.
std::vector<StartCandidate> edge_start_candidates(const MatchEnv& env, const GraphPattern& pattern,
                                                  const std::unordered_set<std::uint64_t>& ids) {
  // The edge ids are turned round into the nodes a walk can begin at: the source for an outgoing
  // relationship, the target for an incoming one, both for one without direction.
  std::vector<StartCandidate> out;
  if (env.edges == nullptr) return out;
  const RelationshipPattern& rel = pattern.relationships.front();
  std::vector<std::uint64_t> starts;
  for (const std::uint64_t id : ids) {
    const auto edge = env.edges->get_edge(id);
    if (!edge) continue;  // removed since it was indexed
    if (rel.direction != PatternDirection::Incoming) starts.push_back(edge->source);
    if (rel.direction != PatternDirection::Outgoing) starts.push_back(edge->target);
  }
  // A node with several allowed edges appears once per edge; sorting brings the repeats together
  // so that each node is walked once.
  std::ranges::sort(starts);
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  const NodePattern& first = pattern.nodes.front();
  for (const std::uint64_t id : starts) {
    // An edge can name an id with no stored point behind it. A payload or a vector is enough to
    // count as stored, and a failed vector read counts as not stored.
    bool stored = env.stores.payload(id).has_value();
    if (!stored && env.stores.vectors != nullptr) {
      const auto vector = env.stores.vectors->retrieve(id);
      stored = vector && vector->has_value();
    }
    if (!stored || !node_matches_pattern(id, first, env.stores)) continue;
    out.push_back({id});
  }
  return out;
}

}  // namespace

std::string binding_signature(const NodeBindings& nodes, const EdgeBindings& edges,
                              const EdgePaths& paths) {
  std::size_t size = 0;
  // 25 is the fixed part of an entry: one byte of kind and three 8-byte numbers. A path writes one
  // entry for each of its edges.
  for (const auto& [alias, id] : nodes) size += alias.size() + 25;
  for (const auto& [alias, id] : edges) size += alias.size() + 25;
  for (const auto& [alias, ids] : paths) size += (alias.size() + 25) * ids.size();
  std::string out;
  out.reserve(size);
  for (const auto& [alias, id] : nodes) append_entry(out, 'n', alias, 0, id);
  for (const auto& [alias, id] : edges) append_entry(out, 'e', alias, 0, id);
  for (const auto& [alias, ids] : paths) {
    // The position keeps the order of a path's edges in the signature, so 7 then 9 differs from 9
    // then 7. An empty path adds no entry.
    for (std::size_t i = 0; i < ids.size(); ++i) append_entry(out, 'p', alias, i, ids[i]);
  }
  return out;
}

// Three outcomes: without a score table the row takes the run's own score; a row that does not
// bind the scored variable is admitted without a score; a row that binds it to a node outside the
// table is refused.
RowAdmission admitted_row_score(const MatchRun& run, const NodeBindings& bindings) {
  if (run.alias_scores == nullptr) return {true, run.row_score};
  const auto bound = bindings.find(run.scored_alias);
  if (bound == bindings.end()) return {true, std::nullopt};
  const auto hit = run.alias_scores->find(bound->second);
  if (hit == run.alias_scores->end()) return {false, std::nullopt};
  return {true, hit->second};
}

// LIMIT 5 gives 5, but LIMIT 5 with ORDER BY gives 100000, since stopping at five rows would order
// whichever came first. The cap does not lower a larger LIMIT.
std::uint64_t match_row_limit(const helvoql::ReturnClause& ret) {
  if (ret.order_by) return kMatchRowCap;
  return ret.limit.value_or(kMatchRowCap);
}

std::vector<StartCandidate> scan_start_candidates(const MatchStores& stores,
                                                  const NodePattern& node) {
  // A set, because a point can be in both stores and must be started from once. Its iteration
  // order is unspecified, so with a row limit the starts that get used are unspecified too.
  std::unordered_set<std::uint64_t> ids;
  if (stores.vectors != nullptr) {
    for (const std::uint64_t id : stores.vectors->ids()) ids.insert(id);
  }
  if (stores.payloads != nullptr) {
    for (const std::uint64_t id : stores.payloads->ids()) ids.insert(id);
  }
  std::vector<StartCandidate> out;
  for (const std::uint64_t id : ids) {
    if (!node_matches_pattern(id, node, stores)) continue;
    out.push_back({id});
  }
  return out;
}

std::vector<StartCandidate> filter_label_candidates(const std::vector<std::uint32_t>& ids,
                                                    const NodePattern& node,
                                                    const MatchStores& stores) {
  std::vector<StartCandidate> out;
  for (const std::uint32_t id : ids) {
    // The label index answered the labels; with no property to test, the payload only has to
    // exist, which the log's map tells without a read (a partial mirror row, as a node with
    // labels has, would send every statement to the log for its start).
    if (node.properties.empty()) {
      if (!stores.has_payload(id)) continue;
      out.push_back({id});
      continue;
    }
    const auto payload = stores.payload(id);
    if (!payload) continue;
    bool holds = true;
    for (const auto& [name, want] : node.properties) {
      // A payload that is not an object has no properties and fails on the first one asked for.
      const JsonValue* have = payload->is_object() ? payload->find(name) : nullptr;
      if (have == nullptr || !literal_equals_json(want, *have)) {
        holds = false;
        break;
      }
    }
    if (!holds) continue;
    out.push_back({id});
  }
  return out;
}

std::vector<StartCandidate> start_candidates(const Collection& collection,
                                             const MatchStores& stores, const NodePattern& node) {
  if (node.labels.empty()) return scan_start_candidates(stores, node);
  std::optional<Bitmap> found;
  bool unindexed = false;
  collection.label_index->read([&](const LabelIndex& index) {
    found = index.nodes_with_all_labels(node.labels);
    unindexed = index.overflowed();
  });
  // An empty answer is final only while the index covers every node; once it has overflowed, the
  // scan has to decide.
  if (!found || found->empty()) {
    return unindexed ? scan_start_candidates(stores, node) : std::vector<StartCandidate>{};
  }
  std::vector<StartCandidate> out = filter_label_candidates(found->values(), node, stores);
  if (unindexed) {
    // The indexed starts stay in front in ascending order, and the scan adds just the ids they
    // lack, so no node is started from twice.
    std::unordered_set<std::uint64_t> have;
    for (const StartCandidate& c : out) have.insert(c.id);
    for (StartCandidate& c : scan_start_candidates(stores, node)) {
      if (!have.contains(c.id)) out.push_back(std::move(c));
    }
  }
  return out;
}

std::optional<std::unordered_set<std::uint64_t>> single_node_allowed_ids(
    const Collection& collection, const GraphPattern& pattern, const helvoql::Condition& where,
    const helvoql::QueryParameters& params) {
  using K = helvoql::PropertyPredicate::Kind;
  std::vector<helvoql::PropertyTerm> terms;
  helvoql::collect_property_terms(where, params, terms);
  if (terms.empty()) return std::nullopt;
  // An index is addressed by label and property, so a term on a variable without labels cannot be
  // looked up.
  std::map<std::string, std::vector<std::string>> labels_of_alias;
  for (const NodePattern& n : pattern.nodes) {
    if (n.alias && !n.labels.empty()) labels_of_alias[*n.alias] = n.labels;
  }

  // The intersection so far. It is unset until the first index answers, which is different from
  // being set and empty.
  std::optional<std::vector<std::uint64_t>> running;
  bool composite_used = false;
  // Composite step: aliases with two or more equalities, in alias order.
  std::map<std::string, std::vector<const helvoql::PropertyTerm*>> equalities;
  for (const auto& t : terms) {
    if (t.predicate.kind == K::Eq) equalities[t.alias].push_back(&t);
  }
  for (const auto& [alias, group] : equalities) {
    if (group.size() < 2) continue;
    const auto labels = labels_of_alias.find(alias);
    if (labels == labels_of_alias.end()) break;
    std::vector<std::string> properties;
    std::vector<JsonValue> values;
    for (const auto* t : group) {
      properties.push_back(t->property);
      values.push_back(t->predicate.value);
    }
    const auto indexes =
        collection.composite_index->find_indexes(labels->second.front(), properties);
    if (indexes.empty()) continue;
    // An index whose count differs from the number of equalities yields an empty list. That list
    // stays empty through the later intersections, so the function ends by reporting no narrowing
    // and every start goes to WHERE.
    running = indexes.front().second == group.size()
                  ? collection.composite_index->lookup(indexes.front().first, values)
                  : std::vector<std::uint64_t>{};
    composite_used = true;
    break;
  }
  for (const auto& t : terms) {
    // Leaving an equality out can only let more ids through, and WHERE tests those.
    if (composite_used && t.predicate.kind == K::Eq) continue;
    const auto labels = labels_of_alias.find(t.alias);
    if (labels == labels_of_alias.end()) return std::nullopt;
    auto ids = predicate_ids(*collection.node_property_index, labels->second.front(), t);
    if (!ids) return std::nullopt;
    if (!running) {
      running = std::move(*ids);
    } else {
      std::unordered_set<std::uint64_t> keep(ids->begin(), ids->end());
      std::erase_if(*running, [&](std::uint64_t id) { return !keep.contains(id); });
    }
  }
  // An empty intersection is also returned as nothing, so the caller then tests every start
  // candidate against WHERE.
  if (!running || running->empty()) return std::nullopt;
  return std::unordered_set<std::uint64_t>(running->begin(), running->end());
}

void slot_pattern(MatchRun& run, const GraphPattern& pattern) {
  // The pattern is recognised by its address, so it has to stay in place and unchanged while the
  // run uses it.
  if (run.slotted == &pattern) return;
  const auto slot_in = [](const std::shared_ptr<const BindingNames>& names,
                          const std::string& alias) -> std::optional<std::uint32_t> {
    if (!names) return std::nullopt;
    const auto s = names->slot(alias);
    return s ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*s)) : std::nullopt;
  };
  // The tables hold every variable of the statement's patterns, so the rows of every pattern
  // share them; a pattern from outside the statement makes them again with its variables added.
  const auto holds = [&](const GraphPattern& p) {
    for (const NodePattern& n : p.nodes) {
      if (n.alias && !slot_in(run.node_names, *n.alias)) return false;
    }
    for (const RelationshipPattern& r : p.relationships) {
      // A relationship variable lives in the path table if it has a range and in the edge table
      // otherwise; the slot number alone does not tell which.
      if (r.alias && !slot_in(r.range ? run.path_names : run.edge_names, *r.alias)) return false;
    }
    return true;
  };
  if (!run.node_names || !holds(pattern)) {
    std::vector<std::string> nodes;
    std::vector<std::string> edges;
    std::vector<std::string> paths;
    const auto add = [&](const GraphPattern& p) {
      for (const NodePattern& n : p.nodes) {
        if (n.alias) nodes.push_back(*n.alias);
      }
      for (const RelationshipPattern& r : p.relationships) {
        if (r.alias) (r.range ? paths : edges).push_back(*r.alias);
      }
    };
    if (run.clause != nullptr) {
      for (const GraphPattern& p : run.clause->patterns) add(p);
    }
    add(pattern);
    run.node_names = BindingNames::of(std::move(nodes));
    run.edge_names = BindingNames::of(std::move(edges));
    run.path_names = BindingNames::of(std::move(paths));
  }
  // The slots are rebuilt for each pattern even when the tables are kept, since they follow the
  // positions of this pattern's nodes and relationships.
  run.node_slots.clear();
  for (const NodePattern& n : pattern.nodes) {
    run.node_slots.push_back(n.alias ? slot_in(run.node_names, *n.alias) : std::nullopt);
  }
  run.rel_slots.clear();
  for (const RelationshipPattern& r : pattern.relationships) {
    run.rel_slots.push_back(r.alias ? slot_in(r.range ? run.path_names : run.edge_names, *r.alias)
                                    : std::nullopt);
  }
  run.slotted = &pattern;
}

HelvoResult<void> walk_pattern_from(MatchRun& run, const GraphPattern& pattern,
                                    const StartCandidate& start, BindingSetSeen& seen) {
  slot_pattern(run, pattern);
  Walk w{run,
         pattern,
         seen,
         NodeBindings(run.node_names),
         EdgeBindings(run.edge_names),
         EdgePaths(run.path_names),
         {},
         {}};
  // Needs a pattern with at least one node, which execute_match_pattern checks before it gets
  // here.
  if (run.node_slots.front()) w.bindings.bind(*run.node_slots.front(), start.id);
  // Binding an empty list up front lets each hop simply append, and leaves the variable bound to
  // an empty path when the relationship matches with zero hops.
  for (std::size_t i = 0; i < pattern.relationships.size(); ++i) {
    if (pattern.relationships[i].range && run.rel_slots[i]) {
      w.edge_paths.bind(*run.rel_slots[i], {});
    }
  }
  return match_from_node(w, start.id, 0);
}

HelvoResult<void> execute_match_pattern(MatchRun& run, const GraphPattern& pattern) {
  if (pattern.nodes.empty()) return helvo_fail(herr::Query{"Pattern must have at least one node"});
  const MatchEnv& env = *run.env;
  AllowedEdges allowed_edges;
  if (!pattern.relationships.empty() && run.collection->graph) {
    allowed_edges = allowed_edges_of(
        run.collection->graph->edge_properties(), pattern,
        run.clause->where_clause ? &*run.clause->where_clause : nullptr, *env.params);
  }
  // Starting from the allowed edges applies when the index narrowed the first relationship; a
  // narrowed later one just filters edges during the walk.
  const bool edge_first = !allowed_edges.empty() && allowed_edges.front().has_value();
  const std::vector<StartCandidate> candidates =
      edge_first ? edge_start_candidates(env, pattern, *allowed_edges.front())
                 : start_candidates(*run.collection, env.stores, pattern.nodes.front());
  if (candidates.empty()) return {};
  if (run.guard != nullptr) run.guard->nodes_visited.fetch_add(candidates.size());

  // Shared by all starts of this pattern and dropped at its end, so rows are distinct within a
  // pattern, while two patterns may yield the same one.
  BindingSetSeen seen;
  if (!pattern.relationships.empty()) {
    run.allowed_edges = &allowed_edges;
    for (const StartCandidate& c : candidates) {
      if (run.results.size() >= run.limit) break;
      // Not a plain early return: `run.allowed_edges` points at a local variable and has to be
      // cleared on the failing way out too, or the run would keep a dangling pointer.
      if (auto r = walk_pattern_from(run, pattern, c, seen); !r) {
        run.allowed_edges = nullptr;
        return r;
      }
    }
    run.allowed_edges = nullptr;
    return {};
  }

  std::optional<std::unordered_set<std::uint64_t>> allowed;
  if (run.clause->where_clause) {
    allowed =
        single_node_allowed_ids(*run.collection, pattern, *run.clause->where_clause, *env.params);
  }
  // Distinctness goes by node id here and not by bindings, so a node without a variable still
  // gives one row per point.
  std::unordered_set<std::uint64_t> produced;
  slot_pattern(run, pattern);
  const std::optional<std::uint32_t> slot = run.node_slots.front();
  NodeBindings bindings(run.node_names);
  for (const StartCandidate& c : candidates) {
    if (run.results.size() >= run.limit) break;
    if (allowed && !allowed->contains(c.id)) continue;
    // The same set is reused for each start; the row takes a copy, so rebinding does not touch
    // rows already stored.
    if (slot) bindings.bind(*slot, c.id);
    if (run.clause->where_clause) {
      const BindingView view{c.id, &bindings, nullptr, nullptr};
      if (!TAVLO_TRY(evaluate_match_condition(env, *run.clause->where_clause, view))) continue;
    }
    const RowAdmission admission = admitted_row_score(run, bindings);
    if (!admission.admitted) continue;
    if (!produced.insert(c.id).second) continue;
    MatchResult& m = run.results.emplace_back();
    m.score = admission.score;
    m.bindings = bindings;
    m.node_id = c.id;
    m.similarity_projected = run.similarity_projection;
  }
  return {};
}

HelvoResult<std::vector<MatchResult>> check_match_patterns(const Collection& collection,
                                                           const MatchEnv& env,
                                                           const helvoql::MatchClause& clause,
                                                           MatchGuard* guard) {
  if (clause.patterns.empty()) {
    return helvo_fail(herr::Query{"MATCH query must have at least one pattern"});
  }
  MatchRun run;
  run.collection = &collection;
  run.env = &env;
  run.clause = &clause;
  run.guard = guard;
  run.limit = match_row_limit(clause.return_clause);
  for (const GraphPattern& pattern : clause.patterns) {
    if (run.results.size() >= run.limit) break;
    // A failing pattern ends the statement: the rows found so far are dropped and the counters
    // below are not updated.
    TAVLO_TRY(execute_match_pattern(run, pattern));
  }
  if (guard != nullptr) {
    // Each edge taken counts as one visit and one traversal. The start nodes were added separately
    // in execute_match_pattern.
    guard->nodes_visited.fetch_add(run.expansions);
    guard->edges_traversed.fetch_add(run.expansions);
  }
  // The explicit move is needed because a member of a local object is not moved automatically on
  // return; without it all rows would be copied.
  return std::move(run.results);
}

}  // namespace helvodb::exec
