#pragma once
// Operations. An Op is a run of atoms: it owns `atom_len()` consecutive counters of its change's
// peer from `counter` on. The run rules here (length, slicing to a sub-range of atoms, whether a
// second op directly continues a first and joining them) are what changes, blocks and the
// transaction's op list are built on.
//
// Stored ops do not own their payload: inserted text is a range of the document's text arena and
// inserted list values a range of its value table (SharedArena::convert_raw_op turns the RawOp a
// handler builds into an Op).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vimo/core/container_idx.h"
#include "vimo/core/ids.h"
#include "vimo/core/internal_string.h"
#include "vimo/core/str_arena.h"
#include "vimo/core/value.h"

namespace vimo {

// A run of list values in the arena's value table. A start of kPlaceholderStart marks values
// whose content is not known, only their count (end - start).
struct SliceRange {
  static constexpr std::uint32_t kPlaceholderStart = 0x7FFF'FFFF;

  std::uint32_t start = 0;
  std::uint32_t end = 0;

  static SliceRange placeholder(std::uint32_t len);
  bool is_placeholder() const { return start == kPlaceholderStart; }
  // 0 when end < start.
  std::uint32_t len() const { return end >= start ? end - start : 0; }
  friend bool operator==(const SliceRange&, const SliceRange&) = default;
};

// Deleted positions. A positive signed_len n deletes n times at pos (the following elements move
// up); a negative -n deletes at pos, pos - 1, ..., pos - n + 1 (backspacing). A span of length 1
// has no direction of its own; a length of 0 counts as backward.
struct DeleteSpan {
  std::int64_t pos = 0;
  std::int64_t signed_len = 0;

  std::size_t atom_len() const;
  bool is_single() const { return signed_len == 1 || signed_len == -1; }
  // Where the next atom of this run would delete.
  std::int64_t next_pos() const;
  // Whether `next` continues this span (single spans take the direction that makes it so).
  static bool can_merge(const DeleteSpan& a, const DeleteSpan& b);
  // Extends this span by `next`; the fixed assertion fault when they do not join.
  void merge(const DeleteSpan& next);
  // Atoms [from, to) of the run.
  DeleteSpan slice(std::size_t from, std::size_t to) const;
  friend bool operator==(const DeleteSpan&, const DeleteSpan&) = default;
};

// A delete span and the id of the first deleted element in document order; the deleted elements
// carry consecutive counters from it.
struct DeleteSpanWithId {
  ID id_start;
  DeleteSpan span;

  std::size_t atom_len() const { return span.atom_len(); }
  static bool can_merge(const DeleteSpanWithId& a, const DeleteSpanWithId& b);
  void merge(const DeleteSpanWithId& next);
  DeleteSpanWithId slice(std::size_t from, std::size_t to) const;
  friend bool operator==(const DeleteSpanWithId&, const DeleteSpanWithId&) = default;
};

// How a style expands at its edges, as the rich-text state stores it.
struct TextStyleInfo {
  std::uint8_t bits = 0;
  friend bool operator==(const TextStyleInfo&, const TextStyleInfo&) = default;
};

namespace list_op {
struct Insert {
  SliceRange slice;
  std::size_t pos = 0;
  friend bool operator==(const Insert&, const Insert&) = default;
};
struct InsertText {
  ArenaSlice slice;
  std::uint32_t unicode_start = 0;
  std::uint32_t unicode_len = 0;
  std::uint32_t pos = 0;
  friend bool operator==(const InsertText&, const InsertText&) = default;
};
struct Delete {
  DeleteSpanWithId span;
  friend bool operator==(const Delete&, const Delete&) = default;
};
struct Move {
  std::uint32_t from = 0;
  IdLp elem_id;
  std::uint32_t to = 0;
  friend bool operator==(const Move&, const Move&) = default;
};
struct Set {
  IdLp elem_id;
  VimoValue value;
  friend bool operator==(const Set&, const Set&) = default;
};
struct StyleStart {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  InternalString key;
  VimoValue value;
  TextStyleInfo info;
  friend bool operator==(const StyleStart&, const StyleStart&) = default;
};
struct StyleEnd {
  friend bool operator==(const StyleEnd&, const StyleEnd&) = default;
};
}  // namespace list_op

// List, movable-list and text ops, kinds in this order.
struct ListOpContent {
  using Variant = std::variant<list_op::Insert, list_op::InsertText, list_op::Delete, list_op::Move,
                               list_op::Set, list_op::StyleStart, list_op::StyleEnd>;
  Variant v;

  std::size_t atom_len() const;
  ListOpContent slice(std::size_t from, std::size_t to) const;
  // Whether b (the next op of the same change and container) directly continues a.
  static bool can_merge(const ListOpContent& a, const ListOpContent& b);
  // Extends a by b; only after can_merge (anything else is an internal fault).
  static void merge(ListOpContent& a, const ListOpContent& b);
  friend bool operator==(const ListOpContent&, const ListOpContent&) = default;
};

struct MapSet {
  InternalString key;
  std::optional<VimoValue> value;  // none deletes the key
  friend bool operator==(const MapSet&, const MapSet&) = default;
};

// A tree op: create a node, move it under a parent (none = a root node) at a fractional-index
// position, or delete it.
struct TreeOp {
  enum class Kind : std::uint8_t { create, move, remove };
  Kind kind = Kind::create;
  TreeID target;
  std::optional<TreeID> parent;
  std::vector<std::uint8_t> position;
  friend bool operator==(const TreeOp&, const TreeOp&) = default;
};

struct CounterIncrement {
  double delta = 0;
  friend bool operator==(const CounterIncrement&, const CounterIncrement&) = default;
};
// An op of a container kind this version does not know: its property number and its value in
// encoded form, kept so the op survives re-encoding. Copies are deep.
struct UnknownOp {
  std::int32_t prop = 0;
  std::vector<std::uint8_t> value;
  friend bool operator==(const UnknownOp&, const UnknownOp&) = default;
};
using FutureOp = std::variant<CounterIncrement, UnknownOp>;

// What an op does, kinds in this order. Tree ops are shared by copies.
struct OpContent {
  using Variant = std::variant<ListOpContent, MapSet, std::shared_ptr<const TreeOp>, FutureOp>;
  Variant v;

  OpContent() = default;
  OpContent(ListOpContent list) : v(std::move(list)) {}  // NOLINT: each kind is a content
  OpContent(MapSet set) : v(std::move(set)) {}           // NOLINT
  OpContent(std::shared_ptr<const TreeOp> tree) : v(std::move(tree)) {}  // NOLINT
  OpContent(FutureOp future) : v(std::move(future)) {}                   // NOLINT
  template <class K>
  requires std::is_constructible_v<ListOpContent::Variant, K&&> OpContent(K&& kind)  // NOLINT
      : v(ListOpContent{std::forward<K>(kind)}) {}

  const ListOpContent* as_list() const { return std::get_if<ListOpContent>(&v); }
  template <class K>
  const K* as_list_kind() const {
    const ListOpContent* list = as_list();
    return list ? std::get_if<K>(&list->v) : nullptr;
  }

  // Inline, with inserted text (what typing makes) answered first: every commit and every stored
  // op asks for it several times.
  std::size_t atom_len() const {
    if (const ListOpContent* list = as_list()) {
      if (const auto* text = std::get_if<list_op::InsertText>(&list->v)) return text->unicode_len;
      return list->atom_len();
    }
    return 1;
  }
  // Map, tree and future contents are single atoms: only [0, 1) (else an internal fault).
  OpContent slice(std::size_t from, std::size_t to) const;
  friend bool operator==(const OpContent& a, const OpContent& b);
};

struct Op {
  OpContent content;
  Counter counter = 0;
  ContainerIdx container;

  std::size_t atom_len() const { return content.atom_len(); }
  // counter + atom_len, which must fit a counter. Inline: the trackers and the causal walk ask
  // every op they pass for it.
  Counter ctr_end() const {
    Counter end = 0;
    if (__builtin_add_overflow(counter, atom_len(), &end)) [[unlikely]]
      ctr_end_overflow();
    return end;
  }
  // Atoms [from, to): "{to} should be greater than {from}" unless from < to, and to must be
  // within the op; both are internal faults.
  Op slice(std::size_t from, std::size_t to) const;
  // b starts where a ends, in the same container, and their list contents join.
  static bool can_merge(const Op& a, const Op& b);
  friend bool operator==(const Op&, const Op&) = default;

 private:
  // The fault "op counter overflow", out of line so that ctr_end inlines to an add and a branch.
  [[noreturn]] static void ctr_end_overflow();
};

// Appends `op`, or joins it into the last op when it continues it; true when joined.
bool push_op(std::vector<Op>& ops, Op op);

// Roughly how many bytes the op takes once encoded: the change store splits a change by it.
std::size_t estimate_op_size(const Op& op);

// An operation as a handler builds it, before the arena has stored its payload.
struct RawInsertText {
  std::string text;
  std::uint32_t unicode_len = 0;
  std::uint32_t pos = 0;
};
struct RawInsertValues {
  VimoList values;
  std::size_t pos = 0;
};
struct RawOpContent {
  std::variant<RawInsertText, RawInsertValues, OpContent> v;
  // An insertion or deletion of no atoms is the fault "assertion failed: len > 0".
  std::size_t atom_len() const;
};
struct RawOp {
  ID id;
  Lamport lamport = 0;
  ContainerIdx container;
  RawOpContent content;
};

}  // namespace vimo
