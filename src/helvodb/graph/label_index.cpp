/*
 * Keeps two lookups from a node's JSON payload to its id: a bitmap of ids per label, and per
 * composite definition lists of ids under a hash of the node's values. Both read the payload
 * through labels_of and property_entries, which alone decide what counts as a label or a property.
 * Removal recomputes the keys from the payload, so it must be given the payload that was inserted;
 * an update removes with the old one, then inserts with the new. CompositeGraphIndex guards its
 * definitions with a reader-writer lock, while LabelIndex has none and relies on its caller to
 * keep changes apart from other calls.
 */
#include "helvodb/graph/label_index.h"

#include <algorithm>
#include <bit>
#include <mutex>

#include "helvodb/core/log.h"

namespace helvodb {
namespace {

// The bitmaps take 32-bit ids, so larger ones are turned away before the narrowing casts;
// otherwise 4294967296 would be filed as node 0.
constexpr std::uint64_t kMaxBitmapId = 4294967295ULL;

const JsonArray* labels_array(const JsonValue& payload) {
  if (!payload.is_object()) return nullptr;
  const JsonValue* labels = payload.as_object().find("_labels");
  return labels != nullptr && labels->is_array() ? &labels->as_array() : nullptr;
}

// The node's key for `def`: its values of the definition's properties, null where missing.
std::vector<JsonValue> composite_key(const CompositeGraphIndexDef& def,
                                     const std::map<std::string_view, const JsonValue*>& props) {
  std::vector<JsonValue> key;
  key.reserve(def.properties.size());
  // Following the definition's order gives each value a fixed place: for (city, age) and a payload
  // holding only age 30 the key is [null, 30].
  for (const std::string& name : def.properties) {
    auto it = props.find(name);
    key.push_back(it == props.end() ? JsonValue() : *it->second);
  }
  return key;
}

std::map<std::string_view, const JsonValue*> by_name(const JsonValue& payload) {
  std::map<std::string_view, const JsonValue*> out;
  for (const auto& [name, value] : property_entries(payload)) out.emplace(name, value);
  return out;
}

// Fills the gap with the last id instead of shifting, so order is not kept: taking 5 from [5, 7,
// 5, 9] leaves [9, 7, 5]. An id filed twice loses one occurrence per call.
void remove_first(std::vector<std::uint64_t>& ids, std::uint64_t id) {
  auto it = std::find(ids.begin(), ids.end(), id);
  if (it == ids.end()) return;
  *it = ids.back();
  ids.pop_back();
}

}  // namespace

std::vector<std::string> labels_of(const JsonValue& payload) {
  std::vector<std::string> out;
  if (const JsonArray* labels = labels_array(payload)) {
    for (const JsonValue& v : *labels) {
      if (v.is_string()) out.push_back(v.as_string());
    }
  }
  return out;
}

// The names and pointers refer into `payload`, which must outlive the result and stay unchanged
// while it is used.
std::vector<std::pair<std::string_view, const JsonValue*>> property_entries(
    const JsonValue& payload) {
  std::vector<std::pair<std::string_view, const JsonValue*>> out;
  if (!payload.is_object()) return out;
  // Object members are held in ascending byte order of their names.
  for (const auto& [name, value] : payload.as_object()) {
    if (name != "_labels") out.emplace_back(name, &value);
  }
  return out;
}

std::uint64_t LabelIndex::insert(std::uint64_t id, const JsonValue& payload) {
  if (id > kMaxBitmapId) {
    log_warn("LabelIndex: node_id exceeds u32::MAX, cannot index", {{"node_id", id}});
    // From here on the bitmaps no longer cover every node, and the flag is how a caller learns
    // that an answer may lack some.
    if (labels_array(payload) != nullptr) overflowed_ = true;
    return 0;
  }
  std::uint64_t count = 0;
  // A label listed twice is counted twice, though the bitmap holds the id once.
  for (const std::string& label : labels_of(payload)) {
    map_[label].add(static_cast<std::uint32_t>(id));
    ++count;
  }
  return count;
}

void LabelIndex::remove(std::uint64_t id, const JsonValue& payload) {
  if (id > kMaxBitmapId) return;
  for (const std::string& label : labels_of(payload)) {
    auto it = map_.find(label);
    if (it == map_.end()) continue;
    it->second.remove(static_cast<std::uint32_t>(id));
    // Dropping emptied bitmaps keeps label_count to labels in use. A label listed twice may be
    // gone on its second turn, which the check after find allows for.
    if (it->second.empty()) map_.erase(it);
  }
}

std::optional<Bitmap> LabelIndex::nodes_with_all_labels(
    const std::vector<std::string>& labels) const {
  if (labels.empty() || map_.empty()) return std::nullopt;
  auto first = map_.find(labels.front());
  if (first == map_.end()) return std::nullopt;
  // A copy, because the intersection narrows it in place and the stored bitmap must stay whole.
  Bitmap out = first->second;
  for (std::size_t i = 1; i < labels.size(); ++i) {
    auto it = map_.find(labels[i]);
    if (it == map_.end()) return std::nullopt;
    out.intersect_with(it->second);
    if (out.empty()) return std::nullopt;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

// SipHash fed in pieces, so the composite key is hashed without joining its texts.
template <int C, int D>
class SipHasher {
 public:
  SipHasher(std::uint64_t k0, std::uint64_t k1)
      : s_{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
           k1 ^ 0x7465646279746573ULL} {}

  // Collects bytes, lowest first, into 64-bit words and compresses each full word, so the split
  // between calls does not matter: "ab" then "c" hashes like "abc".
  void write(std::string_view bytes) {
    for (char c : bytes) {
      // Without the step through unsigned char, a byte such as 0xFF could widen to a negative
      // value and set all the higher bits of the word.
      tail_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(c)) << (8 * (length_ % 8));
      ++length_;
      if (length_ % 8 == 0) {
        compress(tail_);
        tail_ = 0;
      }
    }
  }

  // The last word holds the 0 to 7 leftover bytes and, in its top byte, the length modulo 256:
  // after 11 bytes it carries 3 bytes and the number 11. It alters the state, so it is called
  // once, after the last write.
  std::uint64_t finish() {
    compress(tail_ | (static_cast<std::uint64_t>(length_ & 0xFF) << 56));
    s_.v2 ^= 0xFF;
    for (int i = 0; i < D; ++i) s_.round();
    return s_.v0 ^ s_.v1 ^ s_.v2 ^ s_.v3;
  }

 private:
  void compress(std::uint64_t m) {
    s_.v3 ^= m;
    for (int i = 0; i < C; ++i) s_.round();
    s_.v0 ^= m;
  }

  SipState s_;
  std::uint64_t tail_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace

template <int C, int D>
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  SipHasher<C, D> h(k0, k1);
  h.write(bytes);
  return h.finish();
}

// The template's body is visible only in this file, so another pair of round counts needs its own
// instantiation here and an extern declaration in the header.
template std::uint64_t siphash<1, 3>(std::uint64_t, std::uint64_t, std::string_view);
template std::uint64_t siphash<2, 4>(std::uint64_t, std::uint64_t, std::string_view);

std::uint64_t composite_key_hash(const std::vector<JsonValue>& values) {
  SipHasher<1, 3> h(0, 0);
  std::string text;
  text.reserve(128);
  for (const JsonValue& v : values) {
    text.clear();
    write_json_value(v, text);
    // The end mark keeps neighbouring values apart: without it [1, 23] and [12, 3] would both hash
    // the text 123. UTF-8 text never contains this byte.
    text.push_back(static_cast<char>(0xFF));
    h.write(text);
  }
  return h.finish();
}

// Replaces a definition of the same name together with its entries. Nodes inserted earlier are not
// filed under the new one unless `def` brings their entries along.
void CompositeGraphIndex::add_definition(std::string name, CompositeGraphIndexDef def) {
  std::unique_lock write(lock_);
  defs_.insert_or_assign(std::move(name), std::move(def));
}

// A label listed twice visits its definitions twice, on insertion and removal alike, so the two
// still balance. `visit` runs with the lock held and must not call a method of this index that
// takes it.
template <class Visit>
void CompositeGraphIndex::for_each_key(const JsonValue& payload, Visit&& visit) {
  const std::vector<std::string> labels = labels_of(payload);
  if (labels.empty() || property_entries(payload).empty()) return;
  std::unique_lock write(lock_);
  const auto props = by_name(payload);
  for (const std::string& label : labels) {
    for (auto& [name, def] : defs_) {
      if (def.label == label) visit(def, composite_key(def, props));
    }
  }
}

void CompositeGraphIndex::insert_node(std::uint64_t id, const JsonValue& payload) {
  for_each_key(payload, [id](CompositeGraphIndexDef& def, const std::vector<JsonValue>& key) {
    if (key.size() != def.properties.size()) {
      log_warn("CompositeGraphIndex: value count (" + std::to_string(key.size()) +
               ") != property count (" + std::to_string(def.properties.size()) + ")");
      return;
    }
    // Repeats are not checked for: inserting the same node twice files its id twice, and one
    // removal takes out only one.
    def.entries[composite_key_hash(key)].push_back(id);
  });
}

void CompositeGraphIndex::remove_node(std::uint64_t id, const JsonValue& payload) {
  for_each_key(payload, [id](CompositeGraphIndexDef& def, const std::vector<JsonValue>& key) {
    if (key.size() != def.properties.size()) return;
    auto it = def.entries.find(composite_key_hash(key));
    if (it == def.entries.end()) return;
    remove_first(it->second, id);
    if (it->second.empty()) def.entries.erase(it);
  });
}

// `values` must follow the definition's property order, with null for a missing one. Entries are
// found by hash alone, and the ids are copied out while the lock is held.
std::vector<std::uint64_t> CompositeGraphIndex::lookup(std::string_view name,
                                                       const std::vector<JsonValue>& values) const {
  std::shared_lock read(lock_);
  auto def = defs_.find(name);
  if (def == defs_.end()) return {};
  auto it = def->second.entries.find(composite_key_hash(values));
  return it == def->second.entries.end() ? std::vector<std::uint64_t>{} : it->second;
}

std::vector<std::pair<std::string, std::size_t>> CompositeGraphIndex::find_indexes(
    std::string_view label, const std::vector<std::string>& properties) const {
  std::shared_lock read(lock_);
  std::vector<std::pair<std::string, std::size_t>> out;
  for (const auto& [name, def] : defs_) {
    if (def.label != label) continue;
    // Order does not matter here, and an empty `properties` matches each definition of the label.
    // For a definition over (city, age), asking for age alone yields the count 2, which tells the
    // caller that lookup needs a second value.
    const bool covers = std::ranges::all_of(properties, [&](const std::string& p) {
      return std::ranges::find(def.properties, p) != def.properties.end();
    });
    if (covers) out.emplace_back(name, def.properties.size());
  }
  return out;
}

}  // namespace helvodb
