/*
 * Turns property indexes, range indexes and edge stores into compact bytes and back, and keeps an
 * edge store's adjacency and label lists in step with its edges. Encoding appends to one string
 * through the write helpers; decoding runs the matching read helpers over a CompactReader, whose
 * failure ends the loops and comes out as the returned error. Writer and reader mirror each other
 * field by field, so one can only change together with the other. The two node indexes share one
 * pair of templates and differ in how a value key is coded. In an EdgeStore, `edges` owns the
 * edges and the four other maps hold only ids, which lookups resolve into pointers into `edges`.
 */
#include "helvodb/storage/graph_sidecars.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace helvodb {
namespace {

// Nesting of property values deeper than this is malformed; it bounds the reader's recursion.
constexpr int kMaxValueDepth = 128;

// These numbers are stored in front of each property value, and the file carries no version, so
// renumbering one would make existing files read as other types or fail. Unsigned and signed have
// separate tags so that an integer comes back with the same JSON type it had.
enum PropertyTag : std::uint32_t {
  kNull = 0,
  kBool = 1,
  kUnsigned = 2,
  kSigned = 3,
  kFloat = 4,
  kText = 5,
  kArray = 6,
  kObject = 7,
};

// Maps a double to an integer whose plain `<` is the IEEE total order. Positive values already
// sort by their bits; for negative ones a larger magnitude has larger bits, so all bits but the
// sign are flipped to reverse them. For example -0.0 becomes -1 and +0.0 stays 0, so the two are
// neighbours but distinct. NaNs get a fixed place too, beyond the infinity of their sign.
std::int64_t total_order_key(double d) {
  auto bits = std::bit_cast<std::int64_t>(d);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

void write_label_property(std::string& out, const LabelProperty& key) {
  write_bytes(out, key.first);
  write_bytes(out, key.second);
}

bool read_label_property(CompactReader& r, LabelProperty& key) {
  return r.text(key.first) && r.text(key.second);
}

void write_bitmap(std::string& out, const Bitmap& bitmap) { write_bytes(out, bitmap.serialize()); }

// The bitmap is stored as a length and its serialized bytes. A failure of the bitmap's own decoder
// is handed to the reader with its kind and message kept, so the caller sees one error path; `out`
// is replaced only on success.
bool read_bitmap(CompactReader& r, Bitmap& out) {
  std::string_view bytes;
  if (!r.bytes(bytes)) return false;
  auto bitmap = Bitmap::deserialize(bytes);
  if (!bitmap) return r.fail(bitmap.error().kind, bitmap.error().message);
  out = std::move(*bitmap);
  return true;
}

// The variant's index is the stored tag, so the order of alternatives in RangeKey is part of the
// file format and has to agree with the cases in read_range_key. At most one of the tests below
// matches; a Null key matches none and is the tag alone.
void write_range_key(std::string& out, const RangeKey& key) {
  write_varint_u32(out, static_cast<std::uint32_t>(key.index()));
  if (auto* i = std::get_if<range_key::Integer>(&key)) write_varint_i64(out, i->value);
  if (auto* f = std::get_if<range_key::Float>(&key)) write_f64(out, f->value);
  if (auto* t = std::get_if<range_key::Text>(&key)) write_bytes(out, t->value);
}

bool read_range_key(CompactReader& r, RangeKey& out) {
  std::uint32_t index = 0;
  if (!r.u32(index)) return false;
  switch (index) {
    case 0:
      out = range_key::Null{};
      return true;
    case 1: {
      std::int64_t v = 0;
      if (!r.i64(v)) return false;
      out = range_key::Integer{v};
      return true;
    }
    case 2: {
      double v = 0;
      if (!r.f64(v)) return false;
      out = range_key::Float{v};
      return true;
    }
    case 3: {
      std::string v;
      if (!r.text(v)) return false;
      out = range_key::Text{std::move(v)};
      return true;
    }
    default:
      return r.fail(DecodeFailure::malformed, "range key alternative " + std::to_string(index));
  }
}

void write_id_list(std::string& out, const std::vector<std::uint64_t>& ids) {
  write_length_prefix(out, ids.size());
  for (std::uint64_t id : ids) write_varint_u64(out, id);
}

bool read_id_list(CompactReader& r, std::vector<std::uint64_t>& out) {
  std::uint64_t n = 0;
  // The second argument to count is the fewest bytes one element can take, here a one-byte varint.
  // It ties the claimed count to the input left, so a damaged count cannot ask for a huge
  // reservation below.
  if (!r.count(n, 1)) return false;
  out.clear();
  out.reserve(static_cast<std::size_t>(n));  // at most one id per byte left
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t id = 0;
    if (!r.u64(id)) return false;
    out.push_back(id);
  }
  return true;
}

// Reads one tag, then the fields that tag calls for, calling itself for the members of arrays and
// objects. `depth` is 0 for the outermost value: a scalar inside 128 nested arrays is read at
// depth 128 and accepted, one more level is refused. `out` is assigned only once the whole value
// has been read.
bool read_value(CompactReader& r, JsonValue& out, int depth) {
  if (depth > kMaxValueDepth)
    return r.fail(DecodeFailure::malformed, "property value nested too deeply");
  std::uint32_t tag = 0;
  if (!r.u32(tag)) return false;
  switch (tag) {
    case kNull:
      out = JsonValue();
      return true;
    case kBool: {
      bool b = false;
      if (!r.boolean(b)) return false;
      out = JsonValue(b);
      return true;
    }
    case kUnsigned: {
      std::uint64_t u = 0;
      if (!r.u64(u)) return false;
      out = JsonValue(u);
      return true;
    }
    case kSigned: {
      std::int64_t i = 0;
      if (!r.i64(i)) return false;
      out = JsonValue(i);
      return true;
    }
    case kFloat: {
      double d = 0;
      if (!r.f64(d)) return false;
      out = JsonValue(d);
      return true;
    }
    case kText: {
      std::string s;
      if (!r.text(s)) return false;
      out = JsonValue(std::move(s));
      return true;
    }
    case kArray: {
      std::uint64_t n = 0;
      if (!r.count(n, 1)) return false;
      JsonArray items;
      // One input byte can stand for a whole element, while each takes sizeof(JsonValue) in
      // memory, so the reservation goes through reserve_for instead of using `n` directly.
      items.reserve(CompactReader::reserve_for(n, sizeof(JsonValue)));
      for (std::uint64_t i = 0; i < n; ++i) {
        JsonValue v;
        if (!read_value(r, v, depth + 1)) return false;
        items.push_back(std::move(v));
      }
      out = JsonValue(std::move(items));
      return true;
    }
    case kObject: {
      std::uint64_t n = 0;
      // A member takes at least two bytes: the length of its name and the tag of its value.
      if (!r.count(n, 2)) return false;
      JsonObject object;
      for (std::uint64_t i = 0; i < n; ++i) {
        std::string key;
        JsonValue v;
        if (!r.text(key) || !read_value(r, v, depth + 1)) return false;
        object.set(std::move(key), std::move(v));
      }
      out = JsonValue(std::move(object));
      return true;
    }
    default:
      return r.fail(DecodeFailure::malformed, "property value alternative " + std::to_string(tag));
  }
}

void write_edge(std::string& out, const GraphEdge& e) {
  write_varint_u64(out, e.id);
  write_varint_u64(out, e.source);
  write_varint_u64(out, e.target);
  write_bytes(out, e.label);
  write_length_prefix(out, e.properties.size());
  for (const auto& [name, value] : e.properties) {
    write_bytes(out, name);
    write_property_value(out, value);
  }
}

// The `||` chain reads the fields in exactly the order write_edge wrote them and stops at the
// first failure. Properties are added to what `e` already holds, so callers pass a fresh edge. On
// false, `e` may be partly filled and has to be discarded.
bool read_edge(CompactReader& r, GraphEdge& e) {
  std::uint64_t n = 0;
  if (!r.u64(e.id) || !r.u64(e.source) || !r.u64(e.target) || !r.text(e.label) || !r.count(n, 2)) {
    return false;
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    std::string name;
    JsonValue v;
    if (!r.text(name) || !read_property_value(r, v)) return false;
    e.properties.set(std::move(name), std::move(v));
  }
  return true;
}

// Turns the reader's state into the result. The decode loops merely break on a failed read, so
// this is where a partly filled value is dropped in favour of the recorded error.
template <class T>
std::expected<T, DecodeError> finish(CompactReader& r, T value) {
  if (!r.ok()) return std::unexpected(r.take_error());
  return value;
}

}  // namespace

// Equality through the order key means equal bits, unlike `==` on doubles: a NaN equals itself and
// 0.0 differs from -0.0. It has to agree with RangeKeyLess, which uses the same key, so that
// comparing two range indexes matches how their maps tell keys apart.
bool range_key::Float::operator==(const Float& o) const {
  return total_order_key(value) == total_order_key(o.value);
}

// A strict weak ordering for the map of a RangeIndex; plain `<` on doubles would not be one once a
// NaN is present. The index test comes first, so every Integer sorts before any Float whatever
// their values, and std::get on `b` below cannot throw.
bool RangeKeyLess::operator()(const RangeKey& a, const RangeKey& b) const {
  if (a.index() != b.index()) return a.index() < b.index();
  if (auto* i = std::get_if<range_key::Integer>(&a))
    return i->value < std::get<range_key::Integer>(b).value;
  if (auto* f = std::get_if<range_key::Float>(&a)) {
    return total_order_key(f->value) < total_order_key(std::get<range_key::Float>(b).value);
  }
  if (auto* t = std::get_if<range_key::Text>(&a))
    return t->value < std::get<range_key::Text>(b).value;
  // Two Null keys: neither is less than the other, so a map holds at most one of them.
  return false;
}

// Writes the tag, then the fields in the order read_value expects them. Array elements and object
// members carry their own tags, so mixed types need nothing extra.
void write_property_value(std::string& out, const JsonValue& v) {
  using Type = JsonValue::Type;
  switch (v.type()) {
    case Type::null:
      write_varint_u32(out, kNull);
      return;
    case Type::boolean:
      write_varint_u32(out, kBool);
      write_bool(out, v.as_bool());
      return;
    case Type::unsigned_integer:
      write_varint_u32(out, kUnsigned);
      write_varint_u64(out, v.as_unsigned());
      return;
    case Type::signed_integer:
      write_varint_u32(out, kSigned);
      write_varint_i64(out, v.as_signed());
      return;
    case Type::floating:
      write_varint_u32(out, kFloat);
      write_f64(out, v.as_double());
      return;
    case Type::string:
      write_varint_u32(out, kText);
      write_bytes(out, v.as_string());
      return;
    case Type::array:
      write_varint_u32(out, kArray);
      write_length_prefix(out, v.as_array().size());
      for (const JsonValue& e : v.as_array()) write_property_value(out, e);
      return;
    case Type::object:
      write_varint_u32(out, kObject);
      write_length_prefix(out, v.as_object().size());
      for (const auto& [key, member] : v.as_object()) {
        write_bytes(out, key);
        write_property_value(out, member);
      }
      return;
  }
}

// Starts the depth count at 0, so each property of an edge has the full nesting limit to itself.
bool read_property_value(CompactReader& reader, JsonValue& out) {
  return read_value(reader, out, 0);
}

// The duplicate test comes before any list is touched, which is what leaves the store unchanged on
// refusal. The edge itself is stored whatever the two flags say; they only decide which lists name
// it. An edge added with `index_outgoing` false is therefore reachable by find and get_incoming,
// but not by label.
HelvoResult<void> EdgeStore::add_edge(GraphEdge edge, bool index_outgoing, bool index_incoming) {
  if (edges.contains(edge.id)) return helvo_fail(herr::EdgeExists{edge.id});
  if (index_outgoing) {
    outgoing[edge.source].push_back(edge.id);
    by_label[edge.label].push_back(edge.id);
    by_source_label[{edge.source, edge.label}].push_back(edge.id);
  }
  if (index_incoming) incoming[edge.target].push_back(edge.id);
  // The id is copied out first so that the key does not depend on an edge that is being moved
  // from.
  const std::uint64_t id = edge.id;
  edges.emplace(id, std::move(edge));
  return {};
}

namespace {

// Takes out every occurrence and keeps the rest in order. It scans the whole list, so removing an
// edge costs time in proportion to the lists that name it, such as all edges with its label.
void drop_id(std::vector<std::uint64_t>& ids, std::uint64_t id) { std::erase(ids, id); }

template <class Map, class Key>
void drop_id_under(Map& map, const Key& key, std::uint64_t id) {
  auto it = map.find(key);
  if (it != map.end()) drop_id(it->second, id);
}

// Looks up the list under `key` and turns its ids into edges in list order, skipping ids with no
// edge. An unknown key gives an empty result. The pointers refer to nodes of `edges`: adding other
// edges leaves them valid, erasing the edge does not.
template <class Map, class Key>
std::vector<const GraphEdge*> resolve(const std::map<std::uint64_t, GraphEdge>& edges,
                                      const Map& map, const Key& key) {
  std::vector<const GraphEdge*> out;
  auto it = map.find(key);
  if (it == map.end()) return out;
  out.reserve(std::max<std::size_t>(4, it->second.size()));
  for (std::uint64_t id : it->second) {
    auto e = edges.find(id);
    if (e != edges.end()) out.push_back(&e->second);
  }
  return out;
}

}  // namespace

// Touches only the two label maps. `source` and `label` are passed in because callers have already
// erased the edge by then.
void EdgeStore::unindex_edge_label(std::uint64_t id, std::uint64_t source,
                                   const std::string& label) {
  drop_id_under(by_label, label, id);
  drop_id_under(by_source_label, std::pair<std::uint64_t, std::string>(source, label), id);
}

void EdgeStore::remove_edge(std::uint64_t id) {
  auto it = edges.find(id);
  if (it == edges.end()) return;
  // The edge is moved out before the erase because its endpoints and label are still needed to
  // find the lists that name it.
  GraphEdge edge = std::move(it->second);
  edges.erase(it);
  drop_id_under(outgoing, edge.source, id);
  drop_id_under(incoming, edge.target, id);
  unindex_edge_label(id, edge.source, edge.label);
}

// Erases the edge but leaves `incoming` alone; an id still listed there is skipped by later
// lookups.
void EdgeStore::remove_edge_source_side(std::uint64_t id) {
  auto it = edges.find(id);
  if (it == edges.end()) return;
  GraphEdge edge = std::move(it->second);
  edges.erase(it);
  drop_id_under(outgoing, edge.source, id);
  unindex_edge_label(id, edge.source, edge.label);
}

void EdgeStore::remove_edge_target_side(std::uint64_t id) {
  auto it = edges.find(id);
  if (it == edges.end()) return;
  // Only the target is needed after the erase, so it is copied instead of moving the whole edge
  // out.
  const std::uint64_t target = it->second.target;
  edges.erase(it);
  drop_id_under(incoming, target, id);
}

// Finds the edges through the node's two lists alone, without scanning `edges`. Both lists are
// moved out and their entries erased first, so the loops never change a list they are walking. A
// self-loop, say edge 9 from 5 to 5, is in both lists: the first loop removes it with its label
// entries, and the second finds no edge 9 and moves on.
void EdgeStore::remove_node_edges(std::uint64_t node) {
  std::vector<std::uint64_t> out_ids;
  std::vector<std::uint64_t> in_ids;
  if (auto it = outgoing.find(node); it != outgoing.end()) {
    out_ids = std::move(it->second);
    outgoing.erase(it);
  }
  if (auto it = incoming.find(node); it != incoming.end()) {
    in_ids = std::move(it->second);
    incoming.erase(it);
  }
  for (std::uint64_t id : out_ids) {
    auto it = edges.find(id);
    if (it == edges.end()) continue;
    GraphEdge edge = std::move(it->second);
    edges.erase(it);
    drop_id_under(incoming, edge.target, id);
    unindex_edge_label(id, node, edge.label);
  }
  for (std::uint64_t id : in_ids) {
    auto it = edges.find(id);
    if (it == edges.end()) continue;
    GraphEdge edge = std::move(it->second);
    edges.erase(it);
    drop_id_under(outgoing, edge.source, id);
    unindex_edge_label(id, edge.source, edge.label);
  }
}

const GraphEdge* EdgeStore::find(std::uint64_t id) const {
  auto it = edges.find(id);
  return it == edges.end() ? nullptr : &it->second;
}

std::vector<const GraphEdge*> EdgeStore::get_outgoing(std::uint64_t node) const {
  return resolve(edges, outgoing, node);
}

std::vector<const GraphEdge*> EdgeStore::get_incoming(std::uint64_t node) const {
  return resolve(edges, incoming, node);
}

// `by_label` has a transparent comparator, so the view is looked up without building a string.
// `by_source_label` has none, which is why get_outgoing_by_label builds a full pair.
std::vector<const GraphEdge*> EdgeStore::get_edges_by_label(std::string_view label) const {
  return resolve(edges, by_label, label);
}

std::vector<const GraphEdge*> EdgeStore::get_outgoing_by_label(std::uint64_t source,
                                                               std::string_view label) const {
  return resolve(edges, by_source_label,
                 std::pair<std::uint64_t, std::string>(source, std::string(label)));
}

std::vector<const GraphEdge*> EdgeStore::all_edges() const {
  std::vector<const GraphEdge*> out;
  out.reserve(std::max<std::size_t>(4, edges.size()));
  for (const auto& [id, edge] : edges) out.push_back(&edge);
  return out;
}

// Both node-property indexes: `reserved`, then (label, property) -> (key -> bitmap).
template <class Index, class WriteKey>
std::string encode_node_index(const Index& index, WriteKey write_key) {
  std::string out;
  write_varint_u32(out, index.reserved);
  write_length_prefix(out, index.indexes.size());
  // Map order decides the byte order: entries go out sorted by label, then property, and value
  // keys by their map's comparator.
  for (const auto& [key, values] : index.indexes) {
    write_label_property(out, key);
    write_length_prefix(out, values.size());
    for (const auto& [value_key, bitmap] : values) {
      write_key(out, value_key);
      write_bitmap(out, bitmap);
    }
  }
  return out;
}

// Mirrors encode_node_index, with the key reader supplied by the caller. The minimum sizes passed
// to count are 3 for an entry (two text lengths and a count) and 2 for a value (its key and the
// bitmap's length).
template <class Index, class ReadKey>
std::expected<Index, DecodeError> decode_node_index(std::string_view bytes, ReadKey read_key) {
  CompactReader r(bytes);
  Index index;
  std::uint64_t n = 0;
  if (r.u32(index.reserved) && r.count(n, 3)) {
    for (std::uint64_t i = 0; i < n && r.ok(); ++i) {
      LabelProperty key;
      std::uint64_t m = 0;
      if (!read_label_property(r, key) || !r.count(m, 2)) break;
      typename std::decay_t<decltype(index.indexes)>::mapped_type values;
      for (std::uint64_t j = 0; j < m; ++j) {
        typename decltype(values)::key_type value_key;
        Bitmap bitmap;
        // A failure leaves only the inner loop, so a partial `values` is still inserted below; the
        // outer loop then stops on r.ok() and finish returns the error in place of the index.
        if (!read_key(r, value_key) || !read_bitmap(r, bitmap)) break;
        // If a key occurs twice in the input, the later entry wins.
        values.insert_or_assign(std::move(value_key), std::move(bitmap));
      }
      index.indexes.insert_or_assign(std::move(key), std::move(values));
    }
  }
  return finish(r, std::move(index));
}

std::string encode_property_index(const PropertyIndex& index) {
  return encode_node_index(index,
                           [](std::string& out, const std::string& k) { write_bytes(out, k); });
}

std::string encode_range_index(const RangeIndex& index) {
  return encode_node_index(index,
                           [](std::string& out, const RangeKey& k) { write_range_key(out, k); });
}

// Writes five maps in a fixed order: edges, outgoing, incoming, by_label, by_source_label. The
// lists are stored because `edges` cannot reproduce them: insertion order and edges registered on
// one side only are known from the lists alone.
std::string encode_edge_store(const EdgeStore& store) {
  std::string out;
  write_length_prefix(out, store.edges.size());
  for (const auto& [id, edge] : store.edges) {
    // The map key goes in front of the edge, which then writes its own id again; the decoder has
    // to consume both.
    write_varint_u64(out, id);
    write_edge(out, edge);
  }
  auto id_map = [&out](const auto& map, auto write_key) {
    write_length_prefix(out, map.size());
    for (const auto& [key, ids] : map) {
      write_key(key);
      write_id_list(out, ids);
    }
  };
  id_map(store.outgoing, [&out](std::uint64_t k) { write_varint_u64(out, k); });
  id_map(store.incoming, [&out](std::uint64_t k) { write_varint_u64(out, k); });
  id_map(store.by_label, [&out](const std::string& k) { write_bytes(out, k); });
  id_map(store.by_source_label, [&out](const std::pair<std::uint64_t, std::string>& k) {
    write_varint_u64(out, k.first);
    write_bytes(out, k.second);
  });
  return out;
}

std::expected<PropertyIndex, DecodeError> decode_property_index(std::string_view bytes) {
  return decode_node_index<PropertyIndex>(
      bytes, [](CompactReader& r, std::string& k) { return r.text(k); });
}

std::expected<RangeIndex, DecodeError> decode_range_index(std::string_view bytes) {
  return decode_node_index<RangeIndex>(bytes, read_range_key);
}

std::expected<EdgeStore, DecodeError> decode_edge_store(std::string_view bytes) {
  CompactReader r(bytes);
  EdgeStore store;
  std::uint64_t n = 0;
  // Six bytes is the least an entry can take: the key, the edge's id, source and target, the
  // label's length and the property count, one byte each.
  if (r.count(n, 6)) {
    for (std::uint64_t i = 0; i < n && r.ok(); ++i) {
      std::uint64_t id = 0;
      GraphEdge edge;
      if (!r.u64(id) || !read_edge(r, edge)) break;
      store.edges.insert_or_assign(id, std::move(edge));
    }
  }
  // Returns nothing on failure; the caller learns of it from r.ok(). The minimum of 2 is one byte
  // of key and one of list count.
  auto id_map = [&r](auto& map, auto read_key) {
    std::uint64_t count = 0;
    if (!r.count(count, 2)) return;
    for (std::uint64_t i = 0; i < count && r.ok(); ++i) {
      typename std::decay_t<decltype(map)>::key_type key{};
      std::vector<std::uint64_t> ids;
      if (!read_key(key) || !read_id_list(r, ids)) return;
      map.insert_or_assign(std::move(key), std::move(ids));
    }
  };
  auto u64_key = [&r](std::uint64_t& k) { return r.u64(k); };
  // The maps follow one another with no marker between them, so they have to be read in the order
  // written, and each is tried only if everything before it was read.
  if (r.ok()) id_map(store.outgoing, u64_key);
  if (r.ok()) id_map(store.incoming, u64_key);
  if (r.ok()) id_map(store.by_label, [&r](std::string& k) { return r.text(k); });
  if (r.ok()) {
    id_map(store.by_source_label, [&r](std::pair<std::uint64_t, std::string>& k) {
      return r.u64(k.first) && r.text(k.second);
    });
  }
  // The writer ends the file at the last map: more bytes are damage (a zeroed file reads as five
  // empty maps followed by zeros), never edges to lose quietly.
  if (r.ok() && r.remaining() != 0) {
    return std::unexpected(DecodeError{DecodeFailure::malformed, "bytes after the last map"});
  }
  return finish(r, std::move(store));
}

}  // namespace helvodb
