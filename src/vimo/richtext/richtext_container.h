#pragma once
// The content of one text container as the document state keeps it. It stays an unbuilt loader
// (what the record decoder filled) until something needs the tree, and plain text appended at
// the end goes straight onto the loader. The first few merges into a loaded plain text edit a
// list of the elements the tree's leaves would hold instead (a save writes from it), and the
// tree, when it is needed, is built from the loader with those diffs applied to it in turn: the
// same tree, so the same later choices. Diffs address exact entity positions; a diff with many
// edits for the size of a plain text's tree rebuilds the tree from a merged chunk list instead
// of editing it item by item.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "vimo/core/op.h"
#include "vimo/core/value.h"
#include "vimo/richtext/richtext_state.h"
#include "vimo/richtext/text_delta.h"

namespace vimo {

// One item of a raw text diff in entities: skip `n`, or remove `del` and then insert `value`.
namespace richtext_diff {
struct Retain {
  std::uint64_t n = 0;
};
struct Replace {
  std::optional<RichtextElement> value;
  std::uint64_t del = 0;
};
}  // namespace richtext_diff
using RichtextDiffItem = std::variant<richtext_diff::Retain, richtext_diff::Replace>;
struct RichtextRawDiff {
  std::vector<RichtextDiffItem> items;
};

class RichtextContainer {
 public:
  RichtextContainer() = default;
  explicit RichtextContainer(RichtextLoader loader) : state_(std::move(loader)) {}

  bool is_built() const { return std::holds_alternative<RichtextState>(state_); }
  const RichtextLoader* loader() const { return std::get_if<RichtextLoader>(&state_); }
  std::uint64_t apply_count() const { return apply_count_; }
  RichtextState& built();

  // Whether every retain and delete of the diff stays inside the current content.
  bool diff_fits(const RichtextRawDiff& diff) const;
  // Applies a diff without an event; answers whether it rebuilt the tree.
  bool apply_delta(const RichtextRawDiff& diff);
  // Applies a diff to the built state and answers what changed in event positions, with the
  // attributes of inserted text and of text whose marks changed.
  TextDeltaRope apply_delta_and_convert(const RichtextRawDiff& diff);
  // Applies one local op (insert text, delete, mark) with its first atom's id.
  void apply_local_op(const ListOpContent& op, IdFull id);

  // The whole text as inserts, each with the attributes of the run holding its first entity.
  TextDeltaRope to_diff() const;
  VimoValue get_value() const;
  // The whole text without a copy when it is one run of one storage (a text as loaded, and
  // mostly after edits that only appended); otherwise a copy held by the answer.
  TextHold text_hold() const;
  // Entities (characters and anchors); no build needed.
  std::uint64_t len_entity() const;
  // The built state for reading; an unbuilt loader is built in place (the content is the same).
  const RichtextState& view() const;
  // While diffs wait for the tree: the elements its leaves will hold, in order; none otherwise.
  const std::vector<RichtextElement>* deferred_elements() const {
    return deferred_ ? &deferred_->elements : nullptr;
  }

 private:
  bool try_append(const RichtextRawDiff& diff);
  // Records the diff on the element list, for a loaded plain text and a diff that the tree
  // would apply item by item; false (nothing done) otherwise.
  bool defer(const RichtextRawDiff& diff);
  void rebuild(const RichtextRawDiff& diff);
  void apply_items(const RichtextRawDiff& diff);

  // Building a loader changes how the content is held, never the content.
  mutable std::variant<RichtextLoader, RichtextState> state_;
  // Only beside the loader: the diffs applied since it was loaded, which the tree takes item by
  // item when it is built, and the leaves it then holds.
  struct Deferred {
    std::vector<RichtextElement> elements;
    std::vector<RichtextRawDiff> diffs;
    std::uint64_t len = 0;
  };
  mutable std::optional<Deferred> deferred_;
  std::uint64_t apply_count_ = 0;
};

}  // namespace vimo
