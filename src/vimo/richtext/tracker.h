#pragma once
// Replays the ops of one text, list or movable-list container so that the difference between any
// two versions can be computed even when ops were concurrent. Every item ever seen stays in the
// CRDT rope; moving between versions only flips `future` flags and counts deletes.
//
// Ops that contradict the recorded history (positions past the checked-out length, deletes of
// items not active, delete targets naming a delete or ids never recorded) answer
// DecodeDataCorruptionError: they can only come from forged or corrupt updates.

#include <cstddef>
#include <optional>
#include <variant>
#include <vector>

#include "vimo/core/errors.h"
#include "vimo/core/ids.h"
#include "vimo/core/version.h"
#include "vimo/richtext/crdt_rope.h"
#include "vimo/richtext/id_to_cursor.h"

namespace vimo {

// One step of a difference, read against the old version.
struct RopeDiffItem {
  enum class Kind : std::uint8_t { retain, remove, insert } kind = Kind::retain;
  std::size_t len = 0;             // retain, remove
  RichtextChunk chunk;             // insert
  ID id;                           // insert: the items' real id
  std::optional<Lamport> lamport;  // insert: absent for unknown base content
  friend bool operator==(const RopeDiffItem&, const RopeDiffItem&) = default;
};

// A span a checkout moves over: taken away (`forward` false) or made visible.
struct CheckoutSpan {
  IdSpan span;
  bool forward = false;
  friend bool operator==(const CheckoutSpan&, const CheckoutSpan&) = default;
};

// The spans a checkout from version `from` to version `to` moves over, appended to `out`: for
// every peer whose end goes down, (peer, [its end in `to`, its end in `from`)) taken away, in the
// order `from` iterates its entries; then for every peer whose end goes up, (peer, [its end in
// `from`, its end in `to`)) made visible, in the order `to` iterates its entries. An absent peer
// ends at 0.
void checkout_spans(const VersionMap& from, const VersionMap& to, std::vector<CheckoutSpan>& out);

class Tracker {
 public:
  // The length of the unknown base content a fresh tracker starts from.
  static constexpr std::uint32_t kUnknownLen = 0x3FFF'FFFF;

  // `with_base`: the unknown base content stands for what the container held when the tracker
  // starts; a tracker starting before any op has none, so positions are checked exactly.
  explicit Tracker(bool with_base = true);

  VimoResult<> insert(IdFull op, std::size_t pos, RichtextChunk content);
  // Inserts without checking what was recorded; update_versions raises both version vectors.
  VimoResult<> rope_insert(std::size_t pos, RichtextChunk content, IdFull op, bool update_versions);
  // Deletes `len` activated items from `pos`. Without base content the target ids must name
  // them; with it, positions of ops concurrent with the start are not exact (the diff
  // calculation replays such histories from the empty version), so they are not compared.
  VimoResult<> remove(ID op, ID target, std::size_t pos, std::size_t len, bool reversed);
  // Records a move op (peer, counter, lamport) of a movable list: the item at `from` (whose
  // element `source` last placed) is removed and a move anchor goes to `to`. A move recorded
  // before only becomes visible again.
  VimoResult<> move_item(IdFull op, ID source, std::size_t from, std::size_t to);
  VimoResult<> checkout(const VersionVector& target, bool record);
  VimoResult<std::vector<RopeDiffItem>> diff(const VersionVector& from, const VersionVector& to);
  VimoResult<std::vector<StatusUpdate>> forward_updates(const IdSpan& range);

  const CrdtRope& rope() const { return rope_; }
  const IdToCursor& id_to_cursor() const { return index_; }
  const VersionVector& recorded_vv() const { return recorded_; }
  const VersionVector& checked_out_vv() const { return checked_out_; }

 private:
  // The updates for the items a delete's targets name, adding `diff` to their delete counts.
  // `held`: the leaf that held them when they were deleted; while it still holds them all, they
  // are found there without a lookup in the index.
  // The leaf holding the item an insert put there: base items through the rope, others through
  // the index.
  std::optional<LeafHandle> leaf_of_insert(ID id) const;
  VimoResult<> target_updates(const IdSpan& targets, std::int16_t diff,
                              std::vector<StatusUpdate>& out, LeafHandle held = {});
  // The updates that make the ops of `range` visible (`forward`) or take them away, appended to
  // `out`.
  VimoResult<> updates_into(const IdSpan& range, bool forward, std::vector<StatusUpdate>& out);
  // For an op of `peer` over counters [counter, end): makes the part recorded before visible and
  // answers its length (the whole op when nothing is left to record).
  VimoResult<std::size_t> recorded_part(PeerID peer, Counter counter, Counter end);
  // Makes the recorded ops of `peer` from the checked-out end `from` up to `end` visible.
  VimoResult<> forward_peer(PeerID peer, Counter from, Counter end);
  // Raises the peer's end in both versions to `end`, as extend_to on each would.
  void extend_versions(PeerID peer, Counter end);

  // Where the last op's peer's ends are stored in recorded_ and checked_out_: the ops of one
  // change come one after another with one peer and rising ends, and each would otherwise look
  // the peer up in both tables two or three times. An entry stays where it is until the table is
  // copied anew (checkout drops `checked_out` then, and keeps it when it wrote the ends in place);
  // a moved tracker starts without them.
  struct PeerSlots {
    PeerID peer = 0;
    bool valid = false;
    Counter* recorded = nullptr;  // null: not looked up yet, or absent then
    Counter* checked_out = nullptr;

    PeerSlots() = default;
    PeerSlots(PeerSlots&& other) noexcept { other.reset(); }
    PeerSlots& operator=(PeerSlots&& other) noexcept {
      reset();
      other.reset();
      return *this;
    }
    ~PeerSlots() = default;
    void reset() {
      valid = false;
      recorded = nullptr;
      checked_out = nullptr;
    }
    // Points the slots at `p`'s entries, not looked up yet.
    void aim(PeerID p) {
      if (valid && peer == p) return;
      peer = p;
      valid = true;
      recorded = nullptr;
      checked_out = nullptr;
    }
  };

  bool with_base_ = true;
  CrdtRope rope_;
  VersionVector recorded_;
  VersionVector checked_out_;
  IdToCursor index_;
  // A checkout's spans and status updates, a delete's removed ids and the leaves an insert or a
  // delete created by cutting, kept so that no op allocates them anew.
  std::vector<StatusUpdate> updates_;
  std::vector<CheckoutSpan> spans_;
  std::vector<RemovedSpan> removed_;
  std::vector<LeafHandle> created_;
  PeerSlots slots_;
};

}  // namespace vimo
