#pragma once
// The current content of one text container: text chunks and style anchors in one ordered
// sequence on an AggTree whose nodes carry the lengths in bytes, Unicode scalar values, UTF-16
// units and entities (every character and every anchor is one entity). A position in any of the
// five units resolves in one descent; a small cache remembers the leaf that took the latest
// typing so that the next keystroke there needs no descent at all.
//
// Styles: a StyleOp is one mark (key, value, flags and the op that set it); both anchors of a
// styled range share it. Concurrent marks on one key rank by lamport, then peer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vimo/core/ids.h"
#include "vimo/core/internal_string.h"
#include "vimo/core/pos_unit.h"
#include "vimo/core/str_arena.h"
#include "vimo/core/string_slice.h"
#include "vimo/core/value.h"
#include "vimo/richtext/fugue_span.h"
#include "vimo/richtext/richtext_style.h"
#include "vimo/richtext/style_range_map.h"
#include "vimo/tree/agg_tree.h"

namespace vimo {

struct StyleAnchor {
  StyleOpRef style;
  AnchorType anchor_type = AnchorType::start;
};

using RichtextElement = std::variant<TextChunk, StyleAnchor>;

struct PosCache {
  std::uint32_t unicode_len = 0;
  std::uint32_t bytes = 0;
  std::uint32_t utf16_len = 0;
  std::uint32_t entity_len = 0;
  // Inline: the tree searches ask it of every child they pass.
  std::uint64_t in(PosUnit unit) const {
    switch (unit) {
      case PosUnit::bytes:
        return bytes;
      case PosUnit::utf16:
        return utf16_len;
      case PosUnit::entity:
        return entity_len;
      case PosUnit::unicode:
      case PosUnit::event:
        break;
    }
    return unicode_len;
  }
  friend bool operator==(const PosCache&, const PosCache&) = default;
};

struct RichtextTraits {
  using Elem = RichtextElement;
  using Agg = PosCache;
  static PosCache measure(const RichtextElement& e);
  static void add(PosCache& into, const PosCache& next) {
    into.unicode_len += next.unicode_len;
    into.bytes += next.bytes;
    into.utf16_len += next.utf16_len;
    into.entity_len += next.entity_len;
  }
  // Lengths wrap like the sums they come out of, so taking a part out and adding its new
  // measure gives the sum exactly.
  static void sub(PosCache& from, const PosCache& part) {
    from.unicode_len -= part.unicode_len;
    from.bytes -= part.bytes;
    from.utf16_len -= part.utf16_len;
    from.entity_len -= part.entity_len;
  }
  // Cursor offsets count characters inside a chunk; an anchor has offsets 0 and 1.
  static std::size_t len(const RichtextElement& e);
  static RichtextElement split(RichtextElement& e, std::size_t at);
  static bool can_merge(const RichtextElement& a, const RichtextElement& b);
  static void merge(RichtextElement& a, RichtextElement&& b);
};

using RichtextTree = AggTree<RichtextTraits>;

struct RichtextQuery {
  Cursor cursor;
  bool found = false;
  std::uint64_t event_index = 0;  // filled by the Entity form
};

struct EntityInsertPoint {
  std::uint64_t entity_index = 0;
  std::optional<Cursor> cursor;
};

// Elements collected in order before a state is built (a record being decoded, plain text
// appended to an unbuilt container), with each mark's entity range paired up as its end arrives.
struct RichtextLoader {
  struct StyleRange {
    StyleOpRef style;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
  };
  std::vector<RichtextElement> elements;
  std::map<std::pair<PeerID, Counter>, std::uint64_t> start_anchor_pos;
  std::vector<StyleRange> style_ranges;
  std::uint64_t entity_index = 0;

  void push(RichtextElement elem);
  // push of a text chunk, built where it is stored.
  void push_text(ArenaSlice text, const IdFull& id, std::uint32_t unicode_len,
                 std::uint32_t utf16_len) {
    entity_index += unicode_len;
    elements.emplace_back(std::in_place_type<TextChunk>, std::move(text), id, unicode_len,
                          utf16_len);
  }
};

// What a removal took: the event range of its text, and the stretch before it whose marks
// changed because their end anchors went.
struct DrainResult {
  struct StyleChanged {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t event_start = 0;
    std::uint64_t event_end = 0;
  };
  std::optional<StyleChanged> style_changed;
  std::uint64_t event_start = 0;
  std::uint64_t event_end = 0;
};

// A piece of a text range's characters: the id of its first character and its entity range.
struct TextEntitySpan {
  ID id;
  std::uint64_t entity_start = 0;
  std::uint64_t entity_end = 0;
  std::uint64_t len = 0;
  friend bool operator==(const TextEntitySpan&, const TextEntitySpan&) = default;
};

class RichtextState {
 public:
  RichtextState() = default;
  // One leaf per element, in order.
  static RichtextState from_elements(std::vector<RichtextElement> elements);
  // The loader's elements, one leaf each, with its marks recorded over their ranges.
  static RichtextState from_loader(RichtextLoader loader);

  const RichtextTree& tree() const { return tree_; }
  std::uint64_t len(PosUnit unit) const;
  std::uint64_t len_entity() const { return len(PosUnit::entity); }
  // Internal plus leaf nodes, at least 1: the tree size the rebuild rule weighs edits against.
  std::size_t node_count() const;

  std::optional<RichtextQuery> query(std::uint64_t pos, PosUnit unit) const;
  std::uint64_t cursor_to_index(Cursor cursor, PosUnit unit) const;
  std::uint64_t pos_to_event_index(std::uint64_t pos, PosUnit unit) const;
  std::uint64_t event_index_to_pos(std::uint64_t event_pos, PosUnit unit) const;

  // Inserts at a cursor, joining text chunks where they continue each other; answers where the
  // inserted content starts.
  Cursor insert_at_cursor(Cursor cursor, RichtextElement elem);
  void split_leaf(Cursor cursor);

  // The leaf position cache: a hit, or nothing (then the full lookup follows).
  std::optional<Cursor> leaf_pos_cache_lookup(std::uint64_t pos, PosUnit unit);
  // Where the cached leaf starts in the unit (only with a cached leaf).
  std::uint64_t leaf_pos_cache_start(PosUnit unit);

  // Where text typed at `pos` goes among the anchors sitting there.
  EntityInsertPoint entity_index_for_insert(std::uint64_t pos, PosUnit unit);
  // Inserts one text chunk at an entity index; boundary text attaches to the element before.
  void insert_at_entity_index(std::uint64_t pos, ArenaSlice text, IdFull id);
  // Inserts any element at an exact entity index; answers the event position of that index and
  // the marks of the run that took it.
  std::pair<std::uint64_t, Styles> insert_elem(std::uint64_t pos, RichtextElement elem);
  // Puts both anchors of `style` around entities [start, end) and records the mark.
  void mark(std::uint64_t start, std::uint64_t end, const StyleOpRef& style);
  // Removes entities [pos, pos + len); every removed element (pieces of cut chunks included)
  // goes to `sink` in order.
  DrainResult drain_by_entity_index(
      std::uint64_t pos, std::uint64_t len,
      const std::function<void(const RichtextElement&)>* sink = nullptr);
  // The characters of [pos, pos + len) in the unit, as runs of consecutive ids not crossing
  // anchors; nothing for an empty range or one past the end.
  std::vector<TextEntitySpan> text_entity_ranges(std::uint64_t pos, std::uint64_t len,
                                                 PosUnit unit);

  const StyleRangeMap* style_ranges() const { return style_ranges_ ? &*style_ranges_ : nullptr; }
  StyleRangeMap& style_ranges_get_or_init();
  // Calls f(text, attributes) for every text chunk in order.
  void for_each_text_with_styles(
      const std::function<void(std::string_view, const TextAttributes&)>& f) const;

  std::string text() const;

 private:
  void forget_leaf_cache() { cache_leaf_.reset(); }
  // Removes [from, to) when both lie in one text chunk; false (nothing done) otherwise.
  bool drain_inside_chunk(Cursor from, Cursor to);
  void record_text_insertion(LeafHandle leaf, std::uint64_t entity_start);

  RichtextTree tree_;
  std::optional<StyleRangeMap> style_ranges_;
  std::optional<LeafHandle> cache_leaf_;
  std::array<std::optional<std::uint64_t>, 5> cache_starts_{};
};

// Below this many edits a diff never rebuilds the tree, whatever its size.
inline constexpr std::uint64_t kRichtextRebuildMinEdits = 256;
// Whether a diff of `edits` deletions and text inserts, `delta_len` long, is cheaper applied by
// rebuilding a plain text's tree of `nodes` nodes than item by item.
bool richtext_should_rebuild(std::uint64_t edits, std::uint64_t delta_len, std::uint64_t nodes);

}  // namespace vimo
