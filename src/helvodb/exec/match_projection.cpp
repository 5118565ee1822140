#include "helvodb/exec/match_projection.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <string>

#include "helvodb/collection/collection.h"
#include "helvodb/core/log.h"
#include "helvodb/exec/match_conditions.h"
#include "helvodb/helvoql/parser/build_support.h"

namespace helvodb::exec {

namespace {

constexpr std::size_t kMaxPathSegments = 10;

// The payloads one row's answer reads: the row's own node once, for its payload and for any
// projection that names it, and the other nodes its projections name (kept for the row).
class RowPayloads {
 public:
  explicit RowPayloads(const MatchStores& stores)
      : stores_(stores), payload_of_([this](std::uint64_t id) -> const JsonValue* {
          if (id == node_) return payload();
          others_.push_back(stores_.shared_payload(id));
          return others_.back().get();
        }) {}
  RowPayloads(const RowPayloads&) = delete;
  RowPayloads& operator=(const RowPayloads&) = delete;

  // Starts the row of `node`: its payload (null: none).
  const JsonValue* start(std::uint64_t node) {
    begin(node);
    payload_ = stores_.payload_once(node, shared_, held_);
    return payload_;
  }
  // Starts the row of `node` as start does, except that a node the memo does not hold and the
  // mirror holds whole is read as its row's cells: then in_cells() is true and the payload
  // object is made only when a projection asks for it (payload()).
  void start_from_cells(std::uint64_t node) {
    begin(node);
    if (stores_.payloads == nullptr) {
      held_.reset();
      return;
    }
    if (stores_.memo != nullptr && stores_.memo->find(node, shared_)) {
      held_.reset();
      payload_ = shared_.get();
      return;
    }
    const RowForm form =
        stores_.reader != nullptr ? stores_.reader->read_cells(node, cells_) : RowForm::partial;
    if (form == RowForm::whole) {
      in_cells_ = true;
      return;
    }
    if (form == RowForm::no_payload) {
      held_.reset();
      return;
    }
    stores_.read_payload_into(node, held_);
    payload_ = held_ ? &*held_ : nullptr;
  }
  bool in_cells() const { return in_cells_; }
  // The row's cells while in_cells().
  const std::vector<ColumnStore::RowCell>& cells() const { return cells_; }
  // The row's payload (null: none), made from its cells on first use while in_cells().
  const JsonValue* payload() {
    if (in_cells_ && payload_ == nullptr) {
      std::vector<JsonMember> members;
      members.reserve(cells_.size());
      for (const ColumnStore::RowCell& cell : cells_) {
        members.emplace_back(*cell.name, row_cell_json(cell));
      }
      held_ = JsonValue(JsonObject::from_sorted(std::move(members)));
      payload_ = &*held_;
    }
    return payload_;
  }
  // The row's payload when it was read for the row alone (not shared with the statement).
  std::optional<JsonValue>& held() { return held_; }
  const std::function<const JsonValue*(std::uint64_t)>& payload_of() const { return payload_of_; }

 private:
  void begin(std::uint64_t node) {
    node_ = node;
    shared_.reset();
    payload_ = nullptr;
    in_cells_ = false;
    others_.clear();
  }

  const MatchStores& stores_;
  std::uint64_t node_ = 0;
  std::shared_ptr<const JsonValue> shared_;
  std::optional<JsonValue> held_;
  const JsonValue* payload_ = nullptr;
  bool in_cells_ = false;
  std::vector<ColumnStore::RowCell> cells_;
  std::vector<std::shared_ptr<const JsonValue>> others_;
  const std::function<const JsonValue*(std::uint64_t)> payload_of_;
};

bool payload_expired(const JsonValue* payload, std::uint64_t now_seconds) {
  if (payload == nullptr || !payload->is_object()) return false;
  const JsonValue* expires = payload->find("_helvo_expires_at");
  return expires != nullptr && expires->type() == JsonValue::Type::unsigned_integer &&
         expires->as_unsigned() <= now_seconds;
}

// payload_expired of a payload read as its whole row's cells.
bool cells_expired(const std::vector<ColumnStore::RowCell>& cells, std::uint64_t now_seconds) {
  for (const ColumnStore::RowCell& cell : cells) {
    if (*cell.name != "_helvo_expires_at") continue;
    // An Int cell reads back as an unsigned integer when it is not negative.
    return cell.kind == ColumnKind::Int && static_cast<std::int64_t>(cell.bits) >= 0 &&
           cell.bits <= now_seconds;
  }
  return false;
}

JsonValue edge_ids_json(const std::vector<std::uint64_t>& ids) {
  JsonArray out;
  out.reserve(ids.size());
  for (const std::uint64_t id : ids) out.emplace_back(id);
  return out;
}

}  // namespace

const JsonValue* resolve_payload_path(const JsonValue& object, std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    const auto dot = path.find('.', start);
    segments.push_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (segments.size() > kMaxPathSegments) {
    log_warn("Property path '" + std::string(path) + "' exceeds max nesting depth of " +
             std::to_string(kMaxPathSegments));
    return nullptr;
  }
  const JsonValue* at = &object;
  for (const std::string_view segment : segments) {
    if (!at->is_object()) return nullptr;
    at = at->as_object().find(segment);
    if (at == nullptr) return nullptr;
  }
  return at;
}

void project_payload_with_alias(std::string_view alias, const JsonValue* payload,
                                std::vector<JsonMember>& row) {
  if (payload == nullptr || !payload->is_object()) return;
  for (const auto& [key, value] : payload->as_object()) {
    std::string name;
    name.reserve(alias.size() + 1 + key.size());
    name.append(alias).push_back('.');
    name.append(key);
    row.emplace_back(std::move(name), value);
  }
}

std::vector<ParsedReturnItem> parse_return_items(const std::vector<helvoql::ReturnItem>& items) {
  std::vector<ParsedReturnItem> out;
  out.reserve(items.size());
  for (const helvoql::ReturnItem& item : items) {
    out.push_back({item.alias ? *item.alias : item.expression,
                   helvoql::parse_return_expression(item.expression)});
  }
  return out;
}

namespace {

void project_return_item(const MatchEnv& env, const MatchResult& m, const ParsedReturnItem& item,
                         const std::function<const JsonValue*(std::uint64_t)>& payload_of,
                         std::vector<JsonMember>& out) {
  using Kind = helvoql::ReturnExpression::Kind;
  {
    const std::string& key = item.key;
    const helvoql::ReturnExpression& e = item.expression;
    switch (e.kind) {
      case Kind::function_call:
        if (e.name == "similarity" && m.similarity_projected) {
          out.emplace_back("similarity()",
                           m.score ? JsonValue(static_cast<double>(*m.score)) : JsonValue());
        }
        break;
      case Kind::property: {
        if (const auto it = m.edge_bindings.find(e.name); it != m.edge_bindings.end()) {
          const auto edge = env.edges ? env.edges->get_edge(it->second) : std::nullopt;
          const JsonValue* v = edge ? edge_property_path(*edge, e.property) : nullptr;
          if (v != nullptr) out.emplace_back(key, *v);
        } else if (const auto p = m.edge_paths.find(e.name); p != m.edge_paths.end()) {
          JsonArray values;
          for (const std::uint64_t id : p->second) {
            const auto edge = env.edges ? env.edges->get_edge(id) : std::nullopt;
            const JsonValue* v = edge ? edge_property_path(*edge, e.property) : nullptr;
            values.push_back(v != nullptr ? *v : JsonValue());
          }
          out.emplace_back(key, std::move(values));
        } else if (const auto b = m.bindings.find(e.name); b != m.bindings.end()) {
          const JsonValue* payload = payload_of(b->second);
          if (payload != nullptr && payload->is_object()) {
            if (const JsonValue* v = resolve_payload_path(*payload, e.property)) {
              out.emplace_back(key, *v);
            }
          }
        }
        break;
      }
      case Kind::plain_name:
        if (const auto p = m.edge_paths.find(e.name); p != m.edge_paths.end()) {
          out.emplace_back(key, edge_ids_json(p->second));
        } else if (const auto b = m.bindings.find(e.name); b != m.bindings.end()) {
          project_payload_with_alias(e.name, payload_of(b->second), out);
        }
        break;
      case Kind::wildcard:
        for (const auto& [alias, node] : m.bindings) {
          project_payload_with_alias(alias, payload_of(node), out);
        }
        break;
    }
  }
}

}  // namespace

void project_return_items(const MatchEnv& env, const MatchResult& m,
                          const std::vector<ParsedReturnItem>& items,
                          const std::function<const JsonValue*(std::uint64_t)>& payload_of,
                          std::vector<JsonMember>& out) {
  for (const ParsedReturnItem& item : items) project_return_item(env, m, item, payload_of, out);
}

HelvoResult<std::vector<SearchResult>> match_results_to_search_results(
    std::vector<MatchResult> results, const MatchEnv& env,
    const std::vector<helvoql::ReturnItem>& return_items, std::uint64_t now_seconds) {
  const MatchStores& stores = env.stores;
  const std::vector<ParsedReturnItem> items = parse_return_items(return_items);
  std::vector<SearchResult> rows;
  rows.reserve(results.size());
  // A payload read for the row alone is moved into it.
  RowPayloads payloads(stores);
  std::optional<JsonValue>& row_owned = payloads.held();
  std::vector<JsonMember> projected;
  for (MatchResult& m : results) {
    const JsonValue* payload = payloads.start(m.node_id);
    if (payload_expired(payload, now_seconds)) continue;
    std::vector<float> vector;
    if (stores.vectors != nullptr) {
      auto read = stores.vectors->retrieve(m.node_id);
      if (!read) return helvo_fail(HelvoError::io(read.error()));
      if (*read) vector = std::move(**read);
    }
    projected.clear();
    project_return_items(env, m, items, payloads.payload_of(), projected);
    // The members in the order a sequence of sets would give them (a later one wins), sorted
    // once at the end.
    std::vector<JsonMember> members;
    if (payload != nullptr && payload->is_object()) {
      const std::size_t fields = payload->as_object().size();
      if (row_owned) {
        members = row_owned->as_object().take_members();
        members.reserve(fields + projected.size() + 3);
      } else {
        members.reserve(fields + projected.size() + 3);
        members.assign(payload->as_object().begin(), payload->as_object().end());
      }
    } else if (payload != nullptr) {
      members.emplace_back("_payload", *payload);
    }
    std::move(projected.begin(), projected.end(), std::back_inserter(members));
    std::vector<JsonMember> bound;
    bound.reserve(m.bindings.size());
    for (const auto& [alias, id] : m.bindings) bound.emplace_back(alias, JsonValue(id));
    members.emplace_back("_bindings", JsonObject::from_sorted(std::move(bound)));
    if (!m.edge_bindings.empty()) {
      std::vector<JsonMember> edges;
      for (const auto& [alias, id] : m.edge_bindings) edges.emplace_back(alias, JsonValue(id));
      members.emplace_back("_edge_bindings", JsonObject::from_sorted(std::move(edges)));
    }
    if (!m.edge_paths.empty()) {
      std::vector<JsonMember> paths;
      for (const auto& [alias, ids] : m.edge_paths) paths.emplace_back(alias, edge_ids_json(ids));
      members.emplace_back("_edge_paths", JsonObject::from_sorted(std::move(paths)));
    }
    SearchResult& r = rows.emplace_back();
    r.point.id = m.node_id;
    r.point.vector = std::move(vector);
    r.point.payload = JsonValue(JsonObject::from_unsorted(std::move(members)));
    r.score = m.score ? *m.score : 1.0f / static_cast<float>(static_cast<double>(m.depth) + 1.0);
  }
  return rows;
}

namespace {

// One member of a row's object as it is written: a value, or one of the binding maps.
struct RowMember {
  enum class Kind : std::uint8_t { value, cell, nodes, edges, paths };
  std::string_view key;
  Kind kind = Kind::value;
  const JsonValue* value = nullptr;
  const ColumnStore::RowCell* cell = nullptr;  // the member's cell, for `cell`
};

// The `"variable":` texts of one binding table's variables, by slot, made again only when a row
// brings another table than the row before (the rows of one statement share theirs).
class KeyTexts {
 public:
  // Writes the bound ids of `map` as one object to `out`, which only grows while one statement
  // answers (the rows of a walk share the bindings of their first steps: a slot whose id
  // repeats copies its `"variable":id` text from the row before).
  void write_ids(tavlo::records::json::TextAppender& out, const NodeBindings& map) {
    refresh(map.names());
    out.put('{');
    bool first = true;
    map.for_each_bound([&](std::size_t slot, std::uint64_t id) {
      if (!first) out.put(',');
      first = false;
      Slot& s = slots_[slot];
      if (s.from != s.to && s.id == id) {
        out.repeat(s.from, s.to);
        return;
      }
      s.from = out.size();
      out.put(s.key);
      out.unsigned_integer(id);
      s.to = out.size();
      s.id = id;
    });
    out.put('}');
  }

 private:
  // A slot's `"variable":` text, and where in the answer its last `"variable":id` text stands
  // ([from, to), empty before the first).
  struct Slot {
    std::string key;
    std::uint64_t id = 0;
    std::size_t from = 0;
    std::size_t to = 0;
  };

  void refresh(const std::shared_ptr<const BindingNames>& names) {
    if (names == names_) return;
    names_ = names;
    slots_.clear();
    if (!names) return;
    slots_.resize(names->size());
    for (std::size_t s = 0; s < names->size(); ++s) {
      tavlo::records::json::append_string(slots_[s].key, names->name(s));
      slots_[s].key.push_back(':');
    }
  }

  std::shared_ptr<const BindingNames> names_;
  std::vector<Slot> slots_;
};

// The RETURN items that read the row's own node, answered from its payload in place: a bare
// variable's "alias.key" names (made again only when a row's keys differ from the row before's,
// as the rows of one collection rarely do) and an alias.property's value, neither copied.
class OwnProjection {
 public:
  explicit OwnProjection(const std::vector<ParsedReturnItem>& items)
      : items_(items), names_(items.size()), slots_(items.size()) {}

  // Whether `item` names the row's node `node`, whose payload is the object `payload`, in a way
  // read from the payload alone; then its members are appended to `members`. The bindings are
  // tested in project_return_item's order, so an edge variable of the same name still wins.
  bool append(std::size_t at, const ParsedReturnItem& item, const MatchResult& m,
              const JsonValue& payload, std::vector<RowMember>& members) {
    using Kind = helvoql::ReturnExpression::Kind;
    const helvoql::ReturnExpression& e = item.expression;
    if (!names_own_node(at, m)) return false;
    if (e.kind == Kind::property) {
      if (const JsonValue* v = resolve_payload_path(payload, e.property)) {
        members.push_back({item.key, {}, v});
      }
      return true;
    }
    const JsonObject& object = payload.as_object();
    const std::vector<std::string>& texts =
        alias_texts(at, object.size(), object,
                    [](const auto& member) -> std::string_view { return member.first; });
    std::size_t i = 0;
    for (const auto& [key, value] : object) members.push_back({texts[i++], {}, &value});
    return true;
  }

  // append for a row's node read as its whole row's cells.
  bool append(std::size_t at, const ParsedReturnItem& item, const MatchResult& m,
              const std::vector<ColumnStore::RowCell>& cells, std::vector<RowMember>& members) {
    using Kind = helvoql::ReturnExpression::Kind;
    const helvoql::ReturnExpression& e = item.expression;
    if (!names_own_node(at, m)) return false;
    if (e.kind == Kind::property) {
      // A whole row holds scalars only: a path of several segments finds nothing in it (the
      // lookup still runs, for its warning on a path past the depth limit).
      if (e.property.find('.') != std::string::npos) {
        (void)resolve_payload_path(no_fields_, e.property);
        return true;
      }
      for (const ColumnStore::RowCell& cell : cells) {
        if (*cell.name == e.property) {
          members.push_back({item.key, RowMember::Kind::cell, nullptr, &cell});
          break;
        }
      }
      return true;
    }
    const std::vector<std::string>& texts = alias_texts(
        at, cells.size(), cells,
        [](const ColumnStore::RowCell& cell) -> std::string_view { return *cell.name; });
    for (std::size_t i = 0; i < cells.size(); ++i) {
      members.push_back({texts[i], RowMember::Kind::cell, nullptr, &cells[i]});
    }
    return true;
  }

 private:
  // Whether the item (a bare variable or an alias.property) names the row's own node, its
  // variable bound to no edge or path that would answer first.
  bool names_own_node(std::size_t at, const MatchResult& m) {
    using Kind = helvoql::ReturnExpression::Kind;
    const helvoql::ReturnExpression& e = items_[at].expression;
    if (e.kind != Kind::plain_name && e.kind != Kind::property) return false;
    const ItemSlots& slots = slots_of(at, m);
    if (e.kind == Kind::property && slots.edge && m.edge_bindings.bound(*slots.edge)) return false;
    if (slots.path && m.edge_paths.bound(*slots.path)) return false;
    return slots.node && m.bindings.bound(*slots.node) &&
           m.bindings.value(*slots.node) == m.node_id;
  }

  // The "alias.key" texts of a bare variable's members, by position, made again only where a
  // key differs from the row before's.
  template <class Fields, class KeyOf>
  const std::vector<std::string>& alias_texts(std::size_t at, std::size_t count,
                                              const Fields& fields, KeyOf key_of) {
    Names& names = names_[at];
    if (names.keys.size() < count) {
      names.keys.resize(count);
      names.texts.resize(count);
    }
    const std::string& alias = items_[at].expression.name;
    std::size_t i = 0;
    for (const auto& field : fields) {
      const std::string_view key = key_of(field);
      if (names.keys[i] != key) {
        names.keys[i] = key;
        std::string& text = names.texts[i];
        text.assign(alias).push_back('.');
        text.append(key);
      }
      ++i;
    }
    return names.texts;
  }

  struct Names {
    std::vector<std::string> keys;
    std::vector<std::string> texts;
  };
  // Where an item's variable sits in each of the row's tables (none: not there), found again
  // only when a row brings other tables.
  struct ItemSlots {
    const BindingNames* nodes = nullptr;
    const BindingNames* edges = nullptr;
    const BindingNames* paths = nullptr;
    bool found = false;
    std::optional<std::size_t> node;
    std::optional<std::size_t> edge;
    std::optional<std::size_t> path;
  };
  const ItemSlots& slots_of(std::size_t at, const MatchResult& m) {
    ItemSlots& s = slots_[at];
    if (s.found && s.nodes == m.bindings.names().get() &&
        s.edges == m.edge_bindings.names().get() && s.paths == m.edge_paths.names().get()) {
      return s;
    }
    const std::string& name = items_[at].expression.name;
    s.nodes = m.bindings.names().get();
    s.edges = m.edge_bindings.names().get();
    s.paths = m.edge_paths.names().get();
    s.node = m.bindings.slot_of(name);
    s.edge = m.edge_bindings.slot_of(name);
    s.path = m.edge_paths.slot_of(name);
    s.found = true;
    return s;
  }
  const std::vector<ParsedReturnItem>& items_;
  std::vector<Names> names_;  // by RETURN item
  std::vector<ItemSlots> slots_;
  const JsonValue no_fields_ = JsonValue(JsonObject{});
};

void write_paths(tavlo::records::json::TextAppender& out, const EdgePaths& paths) {
  out.put('{');
  bool first = true;
  for (const auto& [alias, ids] : paths) {
    if (!first) out.put(',');
    first = false;
    out.string(alias);
    out.put(':');
    out.put('[');
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i != 0) out.put(',');
      out.unsigned_integer(ids[i]);
    }
    out.put(']');
  }
  out.put('}');
}

// The members in the order a sequence of sets gives them (stable by key, the last of equal
// keys kept), written as one object: what JsonObject::from_unsorted makes of them. The rows of
// one statement mostly bring the same keys in the same order, so the order kept and each key's
// `"key":` text are made again only when a row's keys differ from the row before's.
class MemberWriter {
 public:
  // `cells` are the row's own cells when its members name them (a bare variable of the row's
  // node names each twice: the text of the first is repeated).
  void write(tavlo::records::json::TextAppender& out, const std::vector<RowMember>& members,
             std::span<const ColumnStore::RowCell> cells, const MatchResult& m, KeyTexts& node_keys,
             KeyTexts& edge_keys) {
    if (!same_keys(members)) reshape(members);
    cell_texts_.assign(cells.size(), {0, 0});
    out.put('{');
    for (std::size_t i = 0; i < order_.size(); ++i) {
      out.put(texts_[i]);
      const RowMember& member = members[order_[i]];
      switch (member.kind) {
        case RowMember::Kind::value:
          out.value(*member.value);
          break;
        case RowMember::Kind::cell: {
          auto& [from, to] = cell_texts_[static_cast<std::size_t>(member.cell - cells.data())];
          if (from != to) {
            out.repeat(from, to);
          } else {
            from = out.size();
            write_row_cell(*member.cell, out);
            to = out.size();
          }
          break;
        }
        case RowMember::Kind::nodes:
          node_keys.write_ids(out, m.bindings);
          break;
        case RowMember::Kind::edges:
          edge_keys.write_ids(out, m.edge_bindings);
          break;
        case RowMember::Kind::paths:
          write_paths(out, m.edge_paths);
          break;
      }
    }
    out.put('}');
  }

 private:
  bool same_keys(const std::vector<RowMember>& members) const {
    if (!shaped_ || members.size() != keys_.size()) return false;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].key != keys_[i]) return false;
    }
    return true;
  }

  void reshape(const std::vector<RowMember>& members) {
    keys_.assign(members.size(), {});
    for (std::size_t i = 0; i < members.size(); ++i) keys_[i].assign(members[i].key);
    std::vector<std::uint32_t> sorted(members.size());
    for (std::uint32_t i = 0; i < sorted.size(); ++i) sorted[i] = i;
    std::ranges::stable_sort(
        sorted, [&](std::uint32_t a, std::uint32_t b) { return members[a].key < members[b].key; });
    order_.clear();
    texts_.clear();
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      const std::string_view key = members[sorted[i]].key;
      if (i + 1 < sorted.size() && members[sorted[i + 1]].key == key) continue;
      // Each member's text carries the comma before it.
      std::string text(order_.empty() ? "" : ",");
      order_.push_back(sorted[i]);
      tavlo::records::json::append_string(text, key);
      text.push_back(':');
      texts_.push_back(std::move(text));
    }
    shaped_ = true;
  }

  bool shaped_ = false;
  std::vector<std::string> keys_;     // the keys of the row the order was made for
  std::vector<std::uint32_t> order_;  // the members written, in order
  std::vector<std::string> texts_;    // their `"key":` texts
  // Where the text of each of the row's cells was written, [from, to) (empty: not yet).
  std::vector<std::pair<std::size_t, std::size_t>> cell_texts_;
};

}  // namespace

HelvoResult<std::size_t> write_match_rows(const std::vector<MatchResult>& results,
                                          const MatchEnv& env,
                                          const std::vector<helvoql::ReturnItem>& return_items,
                                          std::uint64_t now_seconds, std::uint64_t cap,
                                          MatchRowText& text) {
  const MatchStores& stores = env.stores;
  const std::vector<ParsedReturnItem> items = parse_return_items(return_items);
  // One holder of the row's payload for every row: the mirror rebuilds each payload in its room.
  RowPayloads payloads(stores);
  std::vector<JsonMember> projected;
  std::vector<RowMember> members;
  std::vector<std::pair<std::size_t, std::size_t>> placed;  // (member, copy in `projected`)
  OwnProjection own(items);
  KeyTexts node_keys;
  KeyTexts edge_keys;
  MemberWriter member_writer;
  // A store without vectors answers every read with none: no read can fail.
  const bool read_vectors = stores.vectors != nullptr && !stores.vectors->is_empty();
  std::size_t answered = 0;
  tavlo::records::json::TextAppender& out = *text.out;
  for (const MatchResult& m : results) {
    // The row's own node is written from its cells in the mirror when it holds them whole, with
    // no payload object made for it.
    payloads.start_from_cells(m.node_id);
    const bool cells = payloads.in_cells();
    const JsonValue* payload = cells ? nullptr : payloads.payload();
    if (cells ? cells_expired(payloads.cells(), now_seconds)
              : payload_expired(payload, now_seconds)) {
      continue;
    }
    // A vector that cannot be read fails the statement as the result rows' conversion does.
    if (read_vectors) {
      auto read = stores.vectors->retrieve(m.node_id);
      if (!read) return helvo_fail(HelvoError::io(read.error()));
    }
    if (answered++ >= cap) continue;
    members.clear();
    const bool object = payload != nullptr && payload->is_object();
    if (cells) {
      for (const ColumnStore::RowCell& cell : payloads.cells()) {
        members.push_back({*cell.name, RowMember::Kind::cell, nullptr, &cell});
      }
    } else if (object) {
      for (const auto& [key, value] : payload->as_object()) members.push_back({key, {}, &value});
    } else if (payload != nullptr) {
      members.push_back({"_payload", {}, payload});
    }
    // The other items are projected as copies; their members are placed where their item
    // stands (the order decides which of equal keys is kept) once no copy moves any more.
    projected.clear();
    placed.clear();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (cells ? own.append(i, items[i], m, payloads.cells(), members)
                : object && own.append(i, items[i], m, *payload, members)) {
        continue;
      }
      const std::size_t before = projected.size();
      project_return_item(env, m, items[i], payloads.payload_of(), projected);
      for (std::size_t k = before; k < projected.size(); ++k) {
        placed.emplace_back(members.size(), k);
        members.push_back({});
      }
    }
    for (const auto& [member, copy] : placed) {
      members[member] = {projected[copy].first, {}, &projected[copy].second};
    }
    members.push_back({"_bindings", RowMember::Kind::nodes, nullptr});
    if (!m.edge_bindings.empty()) {
      members.push_back({"_edge_bindings", RowMember::Kind::edges, nullptr});
    }
    if (!m.edge_paths.empty()) members.push_back({"_edge_paths", RowMember::Kind::paths, nullptr});
    const float score =
        m.score ? *m.score : 1.0f / static_cast<float>(static_cast<double>(m.depth) + 1.0);
    const std::size_t row_start = out.size();
    text.begin_row(text.context, out, m.node_id, score);
    member_writer.write(out, members,
                        cells ? std::span<const ColumnStore::RowCell>(payloads.cells())
                              : std::span<const ColumnStore::RowCell>(),
                        m, node_keys, edge_keys);
    out.put(text.end_row);
    if (answered == 1) {
      // Room for the rows left at the first row's size, so a long answer is not copied as it
      // grows.
      const std::size_t left = std::min<std::uint64_t>(cap - 1, results.size() - 1);
      out.reserve((out.size() - row_start) * left * 9 / 8 + 64);
    }
  }
  return answered;
}

}  // namespace helvodb::exec
