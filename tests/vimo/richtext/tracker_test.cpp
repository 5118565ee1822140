#include "vimo/richtext/tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <vector>

#include "support/test_seed.h"

namespace vimo {
namespace {

// Content slots stand for the characters: the visible text is the list of slots in order.
std::vector<std::uint32_t> visible(const Tracker& t) {
  std::vector<std::uint32_t> out;
  for (const auto& leaf : t.rope().tree().leaves()) {
    const FugueSpan& s = leaf.elem;
    if (!s.status.activated() || !s.content.is_text()) continue;
    for (std::uint32_t k = s.content.start; k < s.content.end; ++k) out.push_back(k);
  }
  return out;
}

std::vector<std::size_t> entry_lengths(const Tracker& t, PeerID peer) {
  std::vector<std::size_t> out;
  for (const auto& e : *t.id_to_cursor().entries(peer)) out.push_back(e.len());
  return out;
}

VersionVector vv(std::initializer_list<std::pair<const PeerID, Counter>> entries) {
  VersionVector v;
  for (const auto& [peer, end] : entries) v.insert(peer, end);
  return v;
}

TEST(Tracker, ChainedInsertsJoinIntoEntriesOf255) {
  Tracker t;
  for (Counter i = 0; i < 300; ++i) {
    const auto slot = static_cast<std::uint32_t>(i);
    ASSERT_TRUE(t.insert(IdFull{1, i, static_cast<Lamport>(i)}, static_cast<std::size_t>(i),
                         RichtextChunk::text(slot, slot + 1)));
  }
  EXPECT_EQ(entry_lengths(t, 1), (std::vector<std::size_t>{255, 45}));
  EXPECT_EQ(visible(t).size(), 300u);
  // Every id still finds the leaf that holds it.
  for (Counter i = 0; i < 300; i += 37) {
    const auto leaf = t.id_to_cursor().leaf_of_insert(ID{1, i});
    ASSERT_TRUE(leaf.has_value());
    const FugueSpan& s = t.rope().span(*leaf);
    EXPECT_TRUE(i >= s.id.counter && i < s.id.counter + static_cast<Counter>(s.len()));
  }
  EXPECT_FALSE(t.id_to_cursor().leaf_of_insert(ID{1, 300}).has_value());
  EXPECT_FALSE(t.id_to_cursor().leaf_of_insert(ID{2, 0}).has_value());

  Tracker big;
  ASSERT_TRUE(big.insert(IdFull{3, 0, 0}, 0, RichtextChunk::text(0, 1000)));
  EXPECT_EQ(entry_lengths(big, 3), (std::vector<std::size_t>{256, 256, 256, 232}));
}

// Peer 1 and peer 2 type a run each at one place, unaware of each other; the tracker records
// one run, goes back to the version before it and records the other.
std::vector<std::uint32_t> merge_runs(std::size_t run1, std::size_t run2, bool peer2_first,
                                      std::size_t at) {
  Tracker t;
  const auto type = [&](PeerID peer, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto slot = static_cast<std::uint32_t>(peer * 100 + i);
      EXPECT_TRUE(t.insert(IdFull{peer, static_cast<Counter>(i), static_cast<Lamport>(i)}, at + i,
                           RichtextChunk::text(slot, slot + 1)));
    }
  };
  const PeerID first = peer2_first ? 2 : 1;
  const PeerID second = peer2_first ? 1 : 2;
  type(first, peer2_first ? run2 : run1);
  EXPECT_TRUE(t.checkout(VersionVector(), false));
  type(second, peer2_first ? run1 : run2);
  EXPECT_TRUE(
      t.checkout(vv({{1, static_cast<Counter>(run1)}, {2, static_cast<Counter>(run2)}}), false));
  return visible(t);
}

TEST(Tracker, ConcurrentRunsTakeTheSmallerPeerFirstWithoutInterleaving) {
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    const std::size_t run1 = 1 + rng() % 6;
    const std::size_t run2 = 1 + rng() % 6;
    const std::size_t at = rng() % 3;
    std::vector<std::uint32_t> expected;
    for (std::size_t i = 0; i < run1; ++i) expected.push_back(static_cast<std::uint32_t>(100 + i));
    for (std::size_t i = 0; i < run2; ++i) expected.push_back(static_cast<std::uint32_t>(200 + i));
    EXPECT_EQ(merge_runs(run1, run2, false, at), expected) << round;
    EXPECT_EQ(merge_runs(run1, run2, true, at), expected) << round;
  }
}

TEST(Tracker, DiffBetweenVersions) {
  Tracker t;
  ASSERT_TRUE(t.insert(IdFull{1, 0, 0}, 0, RichtextChunk::text(0, 3)));
  ASSERT_TRUE(t.remove(ID{1, 3}, ID{1, 1}, 1, 1, false));
  const VersionVector v1 = vv({{1, 3}});
  const VersionVector v2 = vv({{1, 4}});
  using K = RopeDiffItem::Kind;
  const auto forward = t.diff(v1, v2);
  ASSERT_TRUE(forward);
  EXPECT_EQ(*forward,
            (std::vector<RopeDiffItem>{{K::retain, 1, {}, {}, {}}, {K::remove, 1, {}, {}, {}}}));
  const auto back = t.diff(v2, v1);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back,
            (std::vector<RopeDiffItem>{{K::retain, 1, {}, {}, {}},
                                       {K::insert, 0, RichtextChunk::text(1, 2), ID{1, 1}, 1}}));
  EXPECT_TRUE(t.diff(v2, v2)->empty());

  // Deleting base content reveals its ids: going back inserts it with them.
  Tracker base;
  ASSERT_TRUE(base.remove(ID{5, 0}, ID{9, 40}, 2, 3, false));
  const auto undo = base.diff(vv({{5, 3}}), VersionVector());
  ASSERT_TRUE(undo);
  ASSERT_EQ(undo->size(), 2u);
  EXPECT_EQ((*undo)[1].kind, K::insert);
  EXPECT_EQ((*undo)[1].id, (ID{9, 40}));
  EXPECT_FALSE((*undo)[1].lamport.has_value());
}

TEST(Tracker, RecordingAnOpAgainAddsNoItems) {
  Tracker t;
  ASSERT_TRUE(t.insert(IdFull{1, 0, 0}, 0, RichtextChunk::text(0, 4)));
  ASSERT_TRUE(t.checkout(VersionVector(), false));
  EXPECT_TRUE(visible(t).empty());
  // The first 4 were recorded: only the last 6 of 10 are new, at position + 4.
  ASSERT_TRUE(t.insert(IdFull{1, 0, 0}, 0, RichtextChunk::text(0, 10)));
  EXPECT_EQ(visible(t), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(t.checked_out_vv().get(1), 10);
}

// Two peers delete one item concurrently: with both it is deleted twice; moving back over one
// leaves it deleted.
TEST(Tracker, ConcurrentDeletesCountTwice) {
  Tracker t;
  ASSERT_TRUE(t.insert(IdFull{1, 0, 0}, 0, RichtextChunk::text(0, 3)));
  ASSERT_TRUE(t.remove(ID{2, 0}, ID{1, 1}, 1, 1, false));
  ASSERT_TRUE(t.checkout(vv({{1, 3}}), false));
  ASSERT_TRUE(t.remove(ID{3, 0}, ID{1, 1}, 1, 1, false));
  ASSERT_TRUE(t.checkout(vv({{1, 3}, {2, 1}, {3, 1}}), false));
  const auto leaf = t.id_to_cursor().leaf_of_insert(ID{1, 1});
  ASSERT_TRUE(leaf);
  EXPECT_EQ(t.rope().span(*leaf).status.delete_times, 2);
  ASSERT_TRUE(t.checkout(vv({{1, 3}, {2, 1}}), false));
  EXPECT_EQ(visible(t), (std::vector<std::uint32_t>{0, 2}));
  ASSERT_TRUE(t.checkout(vv({{1, 3}}), false));
  EXPECT_EQ(visible(t), (std::vector<std::uint32_t>{0, 1, 2}));
}

// A version move touching the middle of a span cuts it in three; the index then finds every id
// in the leaf that now holds it.
TEST(Tracker, StatusUpdatesCutSpansAndKeepTheIndexExact) {
  Tracker t;
  ASSERT_TRUE(t.insert(IdFull{1, 0, 0}, 0, RichtextChunk::text(0, 9)));
  ASSERT_TRUE(t.remove(ID{1, 9}, ID{1, 3}, 3, 3, false));
  ASSERT_TRUE(t.checkout(vv({{1, 9}}), false));
  ASSERT_TRUE(t.checkout(vv({{1, 10}}), false));  // only the first deleted item, id 3
  EXPECT_EQ(visible(t), (std::vector<std::uint32_t>{0, 1, 2, 4, 5, 6, 7, 8}));
  for (Counter i = 0; i < 9; ++i) {
    const auto leaf = t.id_to_cursor().leaf_of_insert(ID{1, i});
    ASSERT_TRUE(leaf);
    const FugueSpan& s = t.rope().span(*leaf);
    EXPECT_TRUE(i >= s.id.counter && i < s.id.counter + static_cast<Counter>(s.len())) << i;
  }
  // A reversed delete removes from the highest position down, one item at a time.
  Tracker r;
  ASSERT_TRUE(r.insert(IdFull{1, 0, 0}, 0, RichtextChunk::text(0, 5)));
  ASSERT_TRUE(r.remove(ID{1, 5}, ID{1, 1}, 1, 3, true));
  EXPECT_EQ(visible(r), (std::vector<std::uint32_t>{0, 4}));
  const auto back = r.diff(vv({{1, 8}}), vv({{1, 5}}));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 4u);  // retain 1, then the three items one span each
}

// An op as its peer made it on its own replica, to be replayed elsewhere.
struct RecordedOp {
  IdFull id;
  bool insert = true;
  std::size_t pos = 0;
  std::size_t len = 0;  // inserted or deleted items
  ID target;            // delete: the item at pos
};

// The id of the visible text item at `pos`.
ID item_at(const Tracker& t, std::size_t pos) {
  for (const auto& leaf : t.rope().tree().leaves()) {
    const FugueSpan& s = leaf.elem;
    if (!s.status.activated()) continue;
    if (pos < s.len()) return ID{s.id.peer, s.id.counter + static_cast<Counter>(pos)};
    pos -= s.len();
  }
  return {};
}

std::uint32_t slot_of(PeerID peer, Counter counter) {
  return static_cast<std::uint32_t>(peer * 10000 + static_cast<std::uint64_t>(counter));
}

// Each peer edits its own replica unaware of the others; its ops are recorded.
std::vector<RecordedOp> edit_alone(std::mt19937& rng, PeerID peer, int ops) {
  Tracker replica;
  std::vector<RecordedOp> out;
  Counter counter = 0;
  std::size_t text_len = 0;
  for (int i = 0; i < ops; ++i) {
    RecordedOp op;
    op.id = IdFull{peer, counter, static_cast<Lamport>(counter)};
    if (text_len == 0 || rng() % 3 != 0) {
      op.pos = rng() % (text_len + 1);
      op.len = 1 + rng() % 3;
      const std::uint32_t slot = slot_of(peer, counter);
      EXPECT_TRUE(replica.insert(
          op.id, op.pos, RichtextChunk::text(slot, slot + static_cast<std::uint32_t>(op.len))));
      text_len += op.len;
    } else {
      op.insert = false;
      op.pos = rng() % text_len;
      op.len = 1;
      op.target = item_at(replica, op.pos);
      EXPECT_TRUE(replica.remove(op.id.id(), op.target, op.pos, 1, false));
      text_len -= 1;
    }
    counter += static_cast<Counter>(op.len);
    out.push_back(op);
  }
  return out;
}

// Replays the peers' ops interleaved in a random order, each at the version it was made at.
std::vector<std::uint32_t> replay(std::mt19937& rng,
                                  const std::vector<std::vector<RecordedOp>>& peers) {
  Tracker t;
  std::vector<std::size_t> next(peers.size(), 0);
  VersionVector all;
  for (;;) {
    std::vector<std::size_t> ready;
    for (std::size_t p = 0; p < peers.size(); ++p) {
      if (next[p] < peers[p].size()) ready.push_back(p);
    }
    if (ready.empty()) break;
    const std::size_t p = ready[rng() % ready.size()];
    const RecordedOp& op = peers[p][next[p]++];
    EXPECT_TRUE(t.checkout(vv({{op.id.peer, op.id.counter}}), false));
    const std::uint32_t slot = slot_of(op.id.peer, op.id.counter);
    const auto done =
        op.insert ? t.insert(op.id, op.pos,
                             RichtextChunk::text(slot, slot + static_cast<std::uint32_t>(op.len)))
                  : t.remove(op.id.id(), op.target, op.pos, op.len, false);
    EXPECT_TRUE(done);
    all.insert(op.id.peer, op.id.counter + static_cast<Counter>(op.len));
  }
  EXPECT_TRUE(t.checkout(all, false));
  const std::vector<std::uint32_t> text = visible(t);
  // Going to an earlier version and back restores the same text, and the difference between the
  // two versions turns one text into the other.
  VersionVector earlier;
  for (const auto& [peer, end] : all.entries())
    earlier.insert(peer, static_cast<Counter>(rng() % (end + 1)));
  EXPECT_TRUE(t.checkout(earlier, false));
  const std::vector<std::uint32_t> before = visible(t);
  const auto diff = t.diff(earlier, all);
  EXPECT_TRUE(diff);
  std::vector<std::uint32_t> rebuilt;
  std::size_t at = 0;
  for (const RopeDiffItem& item : *diff) {
    if (item.kind == RopeDiffItem::Kind::retain) {
      for (std::size_t k = 0; k < item.len && at < before.size(); ++k)
        rebuilt.push_back(before[at++]);
    } else if (item.kind == RopeDiffItem::Kind::remove) {
      at += item.len;
    } else {
      for (std::uint32_t k = item.chunk.start; k < item.chunk.end; ++k) rebuilt.push_back(k);
    }
  }
  rebuilt.insert(rebuilt.end(),
                 before.begin() + static_cast<std::ptrdiff_t>(std::min(at, before.size())),
                 before.end());
  EXPECT_EQ(rebuilt, text);
  EXPECT_TRUE(t.checkout(all, false));
  EXPECT_EQ(visible(t), text);
  return text;
}

// Replicas that exchanged their concurrent edits show the same text whatever the order.
TEST(Tracker, ConcurrentEditsConvergeInAnyOrder) {
  std::mt19937 rng(17);
  for (int round = 0; round < 150; ++round) {
    std::vector<std::vector<RecordedOp>> peers;
    for (PeerID peer = 1; peer <= 2 + static_cast<PeerID>(round % 2); ++peer) {
      peers.push_back(edit_alone(rng, peer, 1 + static_cast<int>(rng() % 8)));
    }
    const std::vector<std::uint32_t> first = replay(rng, peers);
    for (int again = 0; again < 3; ++again) ASSERT_EQ(replay(rng, peers), first) << round;
  }
}

TEST(Tracker, ForgedOpsAreDataCorruptionErrors) {
  Tracker t;
  ASSERT_TRUE(t.insert(IdFull{1, 0, 0}, 0, RichtextChunk::text(0, 3)));
  const std::size_t len = t.rope().active_len();
  const auto past = t.insert(IdFull{2, 0, 0}, len + 1, RichtextChunk::text(5, 6));
  ASSERT_FALSE(past);
  EXPECT_TRUE(past.error().is<err::DecodeDataCorruptionError>());
  const auto remove_past = t.remove(ID{2, 0}, ID{1, 0}, len - 1, 2, false);
  ASSERT_FALSE(remove_past);
  EXPECT_TRUE(remove_past.error().is<err::DecodeDataCorruptionError>());
  EXPECT_EQ(t.rope().active_len(), len);

  CrdtRope rope;
  const auto none = [](ID) { return std::optional<LeafHandle>(); };
  std::vector<LeafHandle> created;
  std::vector<RemovedSpan> removed;
  EXPECT_FALSE(rope.insert(1, RichtextChunk::text(0, 1), IdFull{1, 0, 0}, none, created));
  ASSERT_TRUE(rope.insert(0, RichtextChunk::text(0, 2), IdFull{1, 0, 0}, none, created));
  ASSERT_TRUE(rope.remove(ID{1, 0}, 0, 2, false, removed, created));
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].ids, (IdSpan{1, CounterSpan{0, 2}}));
  EXPECT_EQ(removed[0].leaf, *rope.tree().first_leaf());
  // Both items are deleted now: deleting them again is refused.
  const auto again = rope.remove(ID{1, 0}, 0, 1, false, removed, created);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<err::DecodeDataCorruptionError>());
}

}  // namespace
}  // namespace vimo

namespace vimo {
namespace {

TEST(Tracker, DeleteTargetsMustNameTheItemsWithoutBaseContent) {
  Tracker t(false);
  ASSERT_TRUE(t.insert(IdFull{1, 0, 0}, 0, RichtextChunk::text(0, 3)));
  ASSERT_TRUE(t.remove(ID{1, 3}, ID{1, 1}, 1, 1, false));  // the middle item, named right
  for (const ID wrong : {ID{1, 3}, ID{7, 0}, ID{1, 0}}) {
    const auto refused = t.remove(ID{2, 0}, wrong, 1, 1, false);  // the item there is 1:2
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<err::DecodeDataCorruptionError>());
  }
  // Ids that do not run on across the removed middle item are two deletes, not one.
  EXPECT_FALSE(t.remove(ID{2, 0}, ID{1, 0}, 0, 2, false));
  // Past the end of a text without base content.
  EXPECT_FALSE(t.insert(IdFull{3, 0, 0}, 3, RichtextChunk::text(3, 4)));

  // A reversed delete names its lowest item first, like a forward one.
  Tracker r(false);
  ASSERT_TRUE(r.insert(IdFull{1, 0, 0}, 0, RichtextChunk::text(0, 3)));
  ASSERT_TRUE(r.remove(ID{2, 0}, ID{1, 1}, 1, 2, true));
  EXPECT_EQ(r.rope().active_len(), 1u);

  // With base content the positions of concurrent ops are not exact: targets are not compared.
  Tracker based;
  ASSERT_TRUE(based.remove(ID{2, 0}, ID{9, 9}, 0, 1, false));
}

}  // namespace
}  // namespace vimo

namespace vimo {
namespace {

LeafHandle leaf_no(std::uint32_t n) { return LeafHandle{n, 1}; }

std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces_of(const IdToCursor& index) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const auto& effect : index.iter(IdSpan{1, CounterSpan{0, 1000}})) {
    const auto& piece = std::get<IdToCursor::InsertPiece>(effect);
    out.emplace_back(piece.leaf.slot, static_cast<std::uint32_t>(piece.ids.content_len()));
  }
  return out;
}

TEST(IdToCursor, UpdatesCutPiecesAndManyPiecesTakeTheTreeForm) {
  IdToCursor index;
  index.push_whole(1, 0, IdToCursor::insert_cursor(leaf_no(0), 1000));
  index.update_insert(IdSpan{1, CounterSpan{400, 500}}, leaf_no(1));
  using Pieces = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(pieces_of(index), (Pieces{{0, 400}, {1, 100}, {0, 500}}));

  // Every other stretch of 10 ids to a leaf of its own: past 32 pieces the set becomes a tree.
  for (std::uint32_t k = 0; k < 50; ++k) {
    index.update_insert(
        IdSpan{1, CounterSpan{static_cast<Counter>(20 * k), static_cast<Counter>(20 * k + 10)}},
        leaf_no(100 + k));
  }
  const auto& entry = std::get<IdToCursor::Insert>(index.entries(1)->front().cursor);
  ASSERT_TRUE(entry.tree() != nullptr);
  EXPECT_TRUE(entry.short_pieces().empty());
  for (std::uint32_t k = 0; k < 50; ++k) {
    EXPECT_EQ(index.leaf_of_insert(ID{1, static_cast<Counter>(20 * k + 5)}), leaf_no(100 + k));
  }
  EXPECT_EQ(index.leaf_of_insert(ID{1, 455}), leaf_no(1));
  EXPECT_EQ(index.leaf_of_insert(ID{1, 999}), leaf_no(0));
  EXPECT_FALSE(index.leaf_of_insert(ID{1, 1000}).has_value());

  // The tree form stays (its pieces are relabelled, not joined), and a range over it yields its
  // pieces in order.
  index.update_insert(IdSpan{1, CounterSpan{0, 1000}}, leaf_no(7));
  EXPECT_TRUE(std::get<IdToCursor::Insert>(index.entries(1)->front().cursor).tree() != nullptr);
  std::uint32_t total = 0;
  for (const auto& [leaf, len] : pieces_of(index)) {
    EXPECT_EQ(leaf, 7u);
    total += len;
  }
  EXPECT_EQ(total, 1000u);
  index.update_insert(IdSpan{1, CounterSpan{10, 15}}, leaf_no(8));
  const auto some = index.iter(IdSpan{1, CounterSpan{12, 20}});
  ASSERT_EQ(some.size(), 2u);
  EXPECT_EQ(std::get<IdToCursor::InsertPiece>(some[0]).leaf, leaf_no(8));
  EXPECT_EQ(std::get<IdToCursor::InsertPiece>(some[0]).ids.counter.start, 12);
  EXPECT_EQ(std::get<IdToCursor::InsertPiece>(some[1]).ids.content_len(), 5u);
}

// An id typed right after an insert entry, into the leaf of its last piece, widens that piece,
// whether the pieces are one, a few held inline, a longer list or (never widened) a tree.
TEST(IdToCursor, ATypedIdWidensTheLastPieceOfAnyShortForm) {
  struct Case {
    const char* name;
    int cuts;  // single ids relabelled inside [0, 100), each cutting a piece in three
    bool widens;
  };
  for (const Case& c : {Case{"one piece", 0, true}, Case{"three inline", 1, true},
                        Case{"five in a list", 2, true}, Case{"a tree", 40, false}}) {
    SCOPED_TRACE(c.name);
    IdToCursor index;
    index.push_insert(1, 0, leaf_no(0), 100);
    for (int k = 0; k < c.cuts; ++k) {
      const auto at = static_cast<Counter>(10 + 2 * k);
      index.update_insert(IdSpan{1, CounterSpan{at, at + 1}}, leaf_no(50 + k));
    }
    const auto before = pieces_of(index);
    index.push_insert(1, 100, leaf_no(0), 1);
    EXPECT_EQ(index.entries(1)->size(), c.widens ? 1u : 2u);
    EXPECT_EQ(index.leaf_of_insert(ID{1, 100}), leaf_no(0));
    auto after = pieces_of(index);
    if (c.widens) {
      ASSERT_EQ(after.size(), before.size());
      EXPECT_EQ(after.back().second, before.back().second + 1);
      after.back().second -= 1;
      EXPECT_EQ(after, before);
    }
    // Into another leaf: a new entry.
    index.push_insert(1, 101, leaf_no(9), 1);
    EXPECT_EQ(index.entries(1)->size(), c.widens ? 2u : 3u);
    EXPECT_EQ(index.leaf_of_insert(ID{1, 101}), leaf_no(9));
    for (int k = 0; k < c.cuts; ++k) {
      EXPECT_EQ(index.leaf_of_insert(ID{1, static_cast<Counter>(10 + 2 * k)}), leaf_no(50 + k));
    }
  }
}

// Random relabellings of an insert entry's ranges against a plain rebuild of its piece list
// (pieces before and after kept, pieces reaching across either end cut, the new piece between),
// in the short form and past it into the tree form. Seed printed; TAVLO_VIMO_PIECES_SEED replays
// one.
TEST(IdToCursor, RelabelledRangesCutPiecesAsAPlainRebuildDoes) {
  const char* fixed = std::getenv("TAVLO_VIMO_PIECES_SEED");
  const std::uint64_t seed =
      fixed != nullptr ? std::strtoull(fixed, nullptr, 10) : std::random_device{}();
  std::cout << "seed " << seed << " (TAVLO_VIMO_PIECES_SEED replays it)\n";
  std::mt19937_64 rng(seed);
  using Pieces = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  const auto rebuild = [](const Pieces& pieces, std::uint32_t from, std::uint32_t to,
                          std::uint32_t leaf) {
    Pieces out;
    std::uint32_t at = 0;
    bool placed = false;
    for (const auto& [l, len] : pieces) {
      const std::uint32_t end = at + len;
      if (end <= from || at >= to) {
        if (at >= to && !placed) {
          out.emplace_back(leaf, to - from);
          placed = true;
        }
        out.emplace_back(l, len);
      } else {
        if (at < from) out.emplace_back(l, from - at);
        if (!placed) {
          out.emplace_back(leaf, to - from);
          placed = true;
        }
        if (end > to) out.emplace_back(l, end - to);
      }
      at = end;
    }
    if (!placed) out.emplace_back(leaf, to - from);
    return out;
  };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
    const std::uint32_t len = 1 + static_cast<std::uint32_t>(rng() % 120);
    IdToCursor index;
    index.push_whole(1, 0, IdToCursor::insert_cursor(leaf_no(0), len));
    Pieces expected{{0, len}};
    std::vector<std::uint32_t> owner(len, 0);  // the leaf of every id
    bool tree = false;
    // Short ranges pile up pieces until the entry takes the tree form, and keep cutting it.
    const bool short_ranges = rng() % 2 == 0;
    const int steps = 1 + static_cast<int>(rng() % (short_ranges ? 120 : 40));
    for (int step = 0; step < steps; ++step) {
      std::uint32_t a = static_cast<std::uint32_t>(rng() % (len + 1));
      std::uint32_t b = short_ranges ? std::min<std::uint32_t>(len, a + 1 + rng() % 4)
                                     : static_cast<std::uint32_t>(rng() % (len + 1));
      if (a > b) std::swap(a, b);
      // Often at an existing cut, where no piece is cut.
      if (rng() % 3 == 0 && expected.size() > 1) {
        std::uint32_t cut = 0;
        const std::size_t k = rng() % expected.size();
        for (std::size_t i = 0; i < k; ++i) cut += expected[i].second;
        (rng() % 2 == 0 ? a : b) = cut;
        if (a > b) std::swap(a, b);
      }
      const auto leaf = static_cast<std::uint32_t>(1 + step);
      index.update_insert(IdSpan{1, CounterSpan{static_cast<Counter>(a), static_cast<Counter>(b)}},
                          leaf_no(leaf));
      const auto& entry = std::get<IdToCursor::Insert>(index.entries(1)->front().cursor);
      tree = tree || entry.tree() != nullptr;
      if (a == b) continue;
      std::fill(owner.begin() + a, owner.begin() + b, leaf);
      if (tree) {
        // The tree form relabels its pieces without rebuilding them: compare every id's leaf,
        // inside the range and around it.
        for (std::uint32_t at = 0; at < len; ++at) {
          ASSERT_EQ(index.leaf_of_insert(ID{1, static_cast<Counter>(at)}), leaf_no(owner[at]))
              << "step " << step << " [" << a << ", " << b << ") id " << at;
        }
        continue;
      }
      expected = rebuild(expected, a, b, leaf);
      ASSERT_EQ(pieces_of(index), expected) << "step " << step << " [" << a << ", " << b << ")";
    }
  }
}

}  // namespace
}  // namespace vimo

namespace vimo {
namespace {

// `spans` spans of peers 1..3 with consecutive counters per peer (now and then a gap), so that
// ranges can reach across neighbouring spans of one peer; none joins its neighbour.
CrdtRope random_spans(std::mt19937_64& rng, int spans) {
  CrdtRope rope;
  std::array<Counter, 4> next{};
  std::uint32_t slot = 0;
  for (int i = 0; i < spans; ++i) {
    const auto peer = static_cast<PeerID>(1 + rng() % 3);
    const auto len = static_cast<std::uint32_t>(1 + rng() % 9);
    FugueSpan s;
    s.id = IdFull{peer, next[peer], static_cast<Lamport>(next[peer])};
    s.real_id = compact(peer, next[peer]);
    s.content = RichtextChunk::text(slot, slot + len);
    s.status.future = rng() % 4 == 0;
    slot += len + 1;
    next[peer] += static_cast<Counter>(len + rng() % 2);
    rope.push(s);
  }
  return rope;
}

// Random status updates of a rope against a plain per-item model: every item takes the updates
// whose ids cover it, in their order, and each old span is cut exactly where two neighbouring
// items now differ in status or recorded diff status (parts alike join back). Several updates of
// one leaf, updates in any leaf order, ranges reaching past their leaf and updates of whole
// spans are all drawn. Seed printed; TAVLO_VIMO_STATUS_SEED replays one.
TEST(CrdtRope, StatusUpdatesCutSpansAsAPerItemModelDoes) {
  const char* fixed = std::getenv("TAVLO_VIMO_STATUS_SEED");
  const std::uint64_t seed =
      fixed != nullptr ? std::strtoull(fixed, nullptr, 10) : std::random_device{}();
  std::cout << "seed " << seed << " (TAVLO_VIMO_STATUS_SEED replays it)\n";
  std::mt19937_64 rng(seed);
  struct Item {
    ID id;
    Status status;
    std::optional<Status> diff;
    std::size_t span = 0;  // which span of the model's previous round holds it
  };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
    std::vector<LeafHandle> leaves;
    CrdtRope rope = random_spans(rng, 1 + static_cast<int>(rng() % 12));
    const bool record = rng() % 2 == 0;
    for (int step = 0; step < 4; ++step) {
      std::vector<Item> model;
      std::vector<LeafHandle> before;
      for (const auto& ref : rope.tree().leaves()) {
        before.push_back(ref.handle);
        for (std::size_t k = 0; k < ref.elem.len(); ++k) {
          model.push_back(Item{ID{ref.elem.id.peer, ref.elem.id.counter + static_cast<Counter>(k)},
                               ref.elem.status, ref.elem.diff_status, before.size() - 1});
        }
      }
      std::vector<StatusUpdate> updates;
      // Now and then more updates than a checkout sorts in place, so that the long sort
      // (runs merged through a buffer) groups them by leaf too.
      const int n =
          rng() % 4 == 0 ? 33 + static_cast<int>(rng() % 64) : 1 + static_cast<int>(rng() % 8);
      // Now and then only whole spans: leaves with several updates none of which cuts them, as
      // a checkout undoing an insert and a delete of it makes.
      const bool whole_only = rng() % 4 == 0;
      for (int u = 0; u < n; ++u) {
        const LeafHandle leaf = before[rng() % before.size()];
        const FugueSpan& s = rope.span(leaf);
        const auto len = static_cast<Counter>(s.len());
        Counter from = s.id.counter + static_cast<Counter>(rng() % (len + 2)) - 1;
        Counter to = from + 1 + static_cast<Counter>(rng() % (len + 1));
        if (whole_only || rng() % 4 == 0) {  // the whole span
          from = s.id.counter;
          to = s.id.counter + len;
        }
        StatusUpdate up{leaf, IdSpan{s.id.peer, CounterSpan{from, to}}, 0, std::nullopt};
        if (rng() % 2 == 0) {
          up.delete_times_diff = static_cast<std::int16_t>(rng() % 2 == 0 ? 1 : -1);
        } else {
          up.set_future = rng() % 2 == 0;
        }
        updates.push_back(up);
      }
      // The model: each update touches the items of its own leaf that its ids cover.
      for (const StatusUpdate& up : updates) {
        const auto span_no = static_cast<std::size_t>(
            std::find(before.begin(), before.end(), up.leaf) - before.begin());
        for (Item& item : model) {
          if (item.span != span_no || item.id.peer != up.id_span.peer ||
              !up.id_span.counter.contains(item.id.counter)) {
            continue;
          }
          if (record && !item.diff) item.diff = item.status;
          Status& target = record ? *item.diff : item.status;
          if (up.set_future) target.future = *up.set_future;
          target.delete_times =
              static_cast<std::int16_t>(target.delete_times + up.delete_times_diff);
        }
      }
      const std::size_t leaves_before = rope.tree().leaf_count();
      const std::vector<LeafHandle> created = rope.set_status(updates, record);
      EXPECT_EQ(rope.tree().leaf_count(), leaves_before + created.size());
      ASSERT_TRUE(rope.tree().check_invariants());
      // The spans expected: items in order, a new span where the old one ends or a neighbour
      // differs.
      std::vector<std::pair<std::size_t, std::size_t>> expected;  // (first item, len)
      for (std::size_t i = 0; i < model.size(); ++i) {
        const bool starts = i == 0 || model[i].span != model[i - 1].span ||
                            model[i].status != model[i - 1].status ||
                            model[i].diff != model[i - 1].diff;
        if (starts) {
          expected.emplace_back(i, 1);
        } else {
          ++expected.back().second;
        }
      }
      std::size_t at = 0;
      std::size_t item = 0;
      for (const auto& ref : rope.tree().leaves()) {
        ASSERT_LT(at, expected.size());
        ASSERT_EQ(item, expected[at].first);
        ASSERT_EQ(ref.elem.len(), expected[at].second) << "span " << at;
        EXPECT_EQ(ref.elem.id.id(), model[item].id);
        EXPECT_EQ(ref.elem.status, model[item].status);
        EXPECT_EQ(ref.elem.diff_status, model[item].diff);
        item += ref.elem.len();
        ++at;
      }
      EXPECT_EQ(at, expected.size());
      if (rng() % 3 == 0) rope.clear_diff_status();
    }
  }
}

IdSpan ids_of_span(const FugueSpan& s) {
  return IdSpan{s.id.peer, CounterSpan{s.id.counter, s.id.counter + static_cast<Counter>(s.len())}};
}

// Updates that cover whole spans apply in place, those from the first that cuts a span on go
// by leaf groups. Against the same batch forced wholly through the groups (a first update that
// cuts an untouched span and changes nothing, so its parts join back), the leaves must come out
// the same: the same handles in the same order, the same spans, the same leaves created.
TEST(CrdtRope, StatusUpdatesInPlaceLeaveWhatLeafGroupsLeave) {
  std::mt19937_64 rng(
      tavlo::testing::test_seed("CrdtRope.StatusUpdatesInPlaceLeaveWhatLeafGroupsLeave"));
  int compared = 0;
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    CrdtRope rope = random_spans(rng, 2 + static_cast<int>(rng() % 14));
    const bool record = rng() % 2 == 0;
    std::vector<LeafHandle> leaves;
    for (const auto& ref : rope.tree().leaves()) leaves.push_back(ref.handle);
    // Mostly whole spans, now and then a cut among them (or from some point on).
    const int cut_odds = static_cast<int>(rng() % 3) * 3;
    std::vector<StatusUpdate> updates;
    std::vector<bool> touched(leaves.size(), false);
    const int n = 1 + static_cast<int>(rng() % 10);
    for (int u = 0; u < n; ++u) {
      const std::size_t k = rng() % leaves.size();
      touched[k] = true;
      const FugueSpan& s = rope.span(leaves[k]);
      const auto len = static_cast<Counter>(s.len());
      Counter from = s.id.counter;
      Counter to = s.id.counter + len;
      if (cut_odds > 0 && static_cast<int>(rng() % 10) < cut_odds) {
        from = s.id.counter + static_cast<Counter>(rng() % len);
        to = from + 1 + static_cast<Counter>(rng() % (s.id.counter + len - from));
      } else if (rng() % 8 == 0) {
        from = to = s.id.counter + len + 5;  // none of it
      }
      StatusUpdate up{leaves[k], IdSpan{s.id.peer, CounterSpan{from, to}}, 0, std::nullopt};
      if (rng() % 2 == 0) {
        up.delete_times_diff = static_cast<std::int16_t>(rng() % 2 == 0 ? 1 : -1);
      } else {
        up.set_future = rng() % 2 == 0;
      }
      updates.push_back(up);
    }
    std::optional<std::size_t> spare;
    for (std::size_t k = 0; k < leaves.size(); ++k) {
      if (!touched[k] && rope.span(leaves[k]).len() >= 2) spare = k;
    }
    if (!spare) continue;
    ++compared;
    const FugueSpan& cut = rope.span(leaves[*spare]);
    if (record) {
      // A recorded update gives its items a diff status: the span holds one already, so that the
      // cut one's parts stay alike.
      std::vector<StatusUpdate> mark{
          StatusUpdate{leaves[*spare], ids_of_span(cut), 0, std::nullopt}};
      ASSERT_TRUE(rope.set_status(mark, true).empty());
    }
    std::vector<StatusUpdate> grouped{StatusUpdate{
        leaves[*spare], IdSpan{cut.id.peer, CounterSpan{cut.id.counter, cut.id.counter + 1}}, 0,
        std::nullopt}};
    grouped.insert(grouped.end(), updates.begin(), updates.end());
    CrdtRope reference = rope;
    const std::vector<LeafHandle> created = rope.set_status(updates, record);
    const std::vector<LeafHandle> created_grouped = reference.set_status(grouped, record);
    EXPECT_EQ(created, created_grouped);
    ASSERT_TRUE(rope.tree().check_invariants());
    ASSERT_EQ(rope.tree().total(), reference.tree().total());
    std::vector<std::pair<LeafHandle, FugueSpan>> got;
    std::vector<std::pair<LeafHandle, FugueSpan>> want;
    for (const auto& ref : rope.tree().leaves()) got.emplace_back(ref.handle, ref.elem);
    for (const auto& ref : reference.tree().leaves()) want.emplace_back(ref.handle, ref.elem);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, want[i].first) << "leaf " << i;
      EXPECT_EQ(got[i].second.id, want[i].second.id) << "leaf " << i;
      EXPECT_EQ(got[i].second.content, want[i].second.content) << "leaf " << i;
      EXPECT_EQ(got[i].second.status, want[i].second.status) << "leaf " << i;
      EXPECT_EQ(got[i].second.diff_status, want[i].second.diff_status) << "leaf " << i;
      EXPECT_EQ(got[i].second.origin_left, want[i].second.origin_left) << "leaf " << i;
      EXPECT_EQ(got[i].second.origin_right, want[i].second.origin_right) << "leaf " << i;
    }
  }
  EXPECT_GT(compared, 100);
}

}  // namespace
}  // namespace vimo

namespace vimo {
namespace {

// A version of `recorded` in which every peer ends at random, `whole` at its end.
VersionVector random_version(std::mt19937_64& rng, const VersionVector& recorded,
                             std::optional<PeerID> whole) {
  VersionVector out;
  for (const auto& [peer, end] : recorded.entries()) {
    out.insert(peer, peer == whole ? end : static_cast<Counter>(rng() % (end + 1)));
  }
  return out;
}

// What the random histories below recorded: every inserted item, every (delete op, the item it
// names), and each peer's next counter.
struct RandomHistory {
  std::vector<ID> inserted;
  std::vector<std::pair<ID, ID>> deletes;
  std::array<Counter, 4> next{};
};

// A delete by `peer` at `pos` of the checked-out text: up to three items whose ids run on from
// the first (a delete names consecutive ids), now and then reversed, its k-th op then naming
// the k-th item from the end. Such deletes mark spans that later deletes and checkouts cut again.
void record_random_delete(Tracker& t, std::mt19937_64& rng, PeerID peer, std::size_t pos,
                          RandomHistory& h) {
  const std::size_t len = t.rope().active_len();
  const Counter at = h.next[peer];
  const ID target = item_at(t, pos);
  const std::size_t want = 1 + rng() % 3;
  std::size_t n = 1;
  while (n < want && pos + n < len &&
         item_at(t, pos + n) == ID{target.peer, target.counter + static_cast<Counter>(n)}) {
    ++n;
  }
  const bool reversed = n > 1 && rng() % 2 == 0;
  ASSERT_TRUE(t.remove(ID{peer, at}, target, pos, n, reversed));
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t item = reversed ? n - 1 - k : k;
    h.deletes.emplace_back(ID{peer, at + static_cast<Counter>(k)},
                           ID{target.peer, target.counter + static_cast<Counter>(item)});
  }
  h.next[peer] += static_cast<Counter>(n);
}

// An insert by `peer` of one to four items at `pos`.
void record_random_insert(Tracker& t, std::mt19937_64& rng, PeerID peer, std::size_t pos,
                          Lamport lamport, RandomHistory& h) {
  const Counter at = h.next[peer];
  const auto n = static_cast<std::uint32_t>(1 + rng() % 4);
  const std::uint32_t slot = slot_of(peer, at);
  ASSERT_TRUE(t.insert(IdFull{peer, at, lamport}, pos, RichtextChunk::text(slot, slot + n)));
  for (std::uint32_t k = 0; k < n; ++k)
    h.inserted.push_back(ID{peer, at + static_cast<Counter>(k)});
  h.next[peer] += static_cast<Counter>(n);
}

// Ops of three peers recorded at random versions, then checkouts to random versions, against a
// per-item model: an item shows when the version holds its insert and none of the deletes that
// name it (deletes of one to three items, forward or reversed). After every checkout the rope shows
// exactly those items, its active length counts them, and the id index finds each recorded item in
// the span that holds it. Seed printed; TAVLO_VIMO_CHECKOUT_SEED replays one.
TEST(Tracker, CheckoutsShowWhatAPerItemModelShows) {
  const char* fixed = std::getenv("TAVLO_VIMO_CHECKOUT_SEED");
  const std::uint64_t seed =
      fixed != nullptr ? std::strtoull(fixed, nullptr, 10) : std::random_device{}();
  std::cout << "seed " << seed << " (TAVLO_VIMO_CHECKOUT_SEED replays it)\n";
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
    Tracker t(false);
    RandomHistory h;
    const std::vector<ID>& inserted = h.inserted;
    const std::vector<std::pair<ID, ID>>& deletes = h.deletes;
    const int ops = 1 + static_cast<int>(rng() % 80);
    for (int i = 0; i < ops; ++i) {
      const auto peer = static_cast<PeerID>(1 + rng() % 3);
      // The author saw its own ops and some of the others'.
      ASSERT_TRUE(t.checkout(random_version(rng, t.recorded_vv(), peer), false));
      const std::size_t len = t.rope().active_len();
      if (len > 0 && rng() % 3 == 0) {
        record_random_delete(t, rng, peer, rng() % len, h);
      } else {
        record_random_insert(t, rng, peer, rng() % (len + 1), static_cast<Lamport>(i), h);
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
    for (int step = 0; step < 12; ++step) {
      const VersionVector v = random_version(rng, t.recorded_vv(), std::nullopt);
      ASSERT_TRUE(t.checkout(v, false));
      std::vector<ID> expected;
      for (const ID& id : inserted) {
        const bool gone = std::any_of(deletes.begin(), deletes.end(), [&](const auto& d) {
          return d.second == id && v.includes_id(d.first);
        });
        if (v.includes_id(id) && !gone) expected.push_back(id);
      }
      std::vector<ID> shown;
      for (const auto& leaf : t.rope().tree().leaves()) {
        const FugueSpan& s = leaf.elem;
        if (!s.status.activated()) continue;
        for (std::size_t k = 0; k < s.len(); ++k) {
          shown.push_back(ID{s.id.peer, s.id.counter + static_cast<Counter>(k)});
        }
      }
      EXPECT_EQ(t.rope().active_len(), shown.size());
      const auto by_id = [](const ID& a, const ID& b) {
        return a.peer != b.peer ? a.peer < b.peer : a.counter < b.counter;
      };
      std::sort(expected.begin(), expected.end(), by_id);
      std::sort(shown.begin(), shown.end(), by_id);
      ASSERT_EQ(shown, expected) << "step " << step;
      for (const ID& id : inserted) {
        const auto leaf = t.id_to_cursor().leaf_of_insert(id);
        ASSERT_TRUE(leaf);
        const FugueSpan& s = t.rope().span(*leaf);
        ASSERT_TRUE(s.id.peer == id.peer && id.counter >= s.id.counter &&
                    id.counter < s.id.counter + static_cast<Counter>(s.len()));
      }
    }
  }
}

// A tracker over unknown base content, whose items the rope finds without an index: ops of three
// peers at random versions insert among the first base items and delete them (one to three,
// forward or reversed), then checkouts to random versions, against a per-item model of the
// first kModelled base items and every inserted one. After every op and checkout each modelled
// base item is found in the span that holds it, a range of them comes in pieces that are
// exactly the spans holding it, in order, and after a checkout the rope shows what the model
// shows. Seed printed; TAVLO_TEST_SEED replays one.
TEST(Tracker, BaseItemsAreFoundWhereTheRopeHoldsThem) {
  const std::uint32_t seed =
      tavlo::testing::test_seed("Tracker.BaseItemsAreFoundWhereTheRopeHoldsThem");
  std::mt19937_64 rng(seed);
  constexpr Counter kModelled = 120;
  // The plain reading: the spans of the rope, walked in order.
  const auto check_lookups = [&](const Tracker& t) {
    std::vector<std::pair<LeafHandle, IdSpan>> holding;  // base spans reaching into the model
    for (const auto& leaf : t.rope().tree().leaves()) {
      const FugueSpan& s = leaf.elem;
      if (s.id.peer != kPeerIdMax || s.id.counter >= kModelled) continue;
      holding.emplace_back(
          leaf.handle,
          IdSpan{kPeerIdMax,
                 CounterSpan{s.id.counter, s.id.counter + static_cast<Counter>(s.len())}});
    }
    Counter expect = 0;
    for (const auto& [leaf, ids] : holding) {
      ASSERT_EQ(ids.counter.start, expect) << "base items out of counter order";
      expect = ids.counter.end;
      for (Counter c = ids.counter.start; c < std::min(ids.counter.end, kModelled); ++c) {
        ASSERT_EQ(t.rope().base_leaf_of(c), leaf) << "base item " << c;
      }
    }
    for (int probe = 0; probe < 8; ++probe) {
      const auto a = static_cast<Counter>(rng() % kModelled);
      const auto b = static_cast<Counter>(a + 1 + rng() % (kModelled - a));
      std::vector<std::pair<LeafHandle, IdSpan>> expected;
      for (const auto& [leaf, ids] : holding) {
        const Counter lo = std::max(a, ids.counter.start);
        const Counter hi = std::min(b, ids.counter.end);
        if (lo < hi) expected.emplace_back(leaf, IdSpan{kPeerIdMax, CounterSpan{lo, hi}});
      }
      std::vector<std::pair<LeafHandle, IdSpan>> pieces;
      // Reversed ranges are read lowest first.
      const CounterSpan range = rng() % 2 == 0 ? CounterSpan{a, b} : CounterSpan{b - 1, a - 1};
      t.rope().for_each_base_piece(
          range, [&](LeafHandle leaf, const IdSpan& ids) { pieces.emplace_back(leaf, ids); });
      ASSERT_EQ(pieces.size(), expected.size());
      for (std::size_t k = 0; k < pieces.size(); ++k) {
        ASSERT_EQ(pieces[k].first, expected[k].first);
        ASSERT_EQ(pieces[k].second, expected[k].second);
      }
    }
    EXPECT_FALSE(t.rope().base_leaf_of(Tracker::kUnknownLen).has_value());
    EXPECT_FALSE(t.rope().base_leaf_of(-1).has_value());
  };
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
    Tracker t;
    RandomHistory h;
    const std::vector<ID>& inserted = h.inserted;
    const std::vector<std::pair<ID, ID>>& deletes = h.deletes;
    const int ops = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < ops; ++i) {
      const auto peer = static_cast<PeerID>(1 + rng() % 3);
      ASSERT_TRUE(t.checkout(random_version(rng, t.recorded_vv(), peer), false));
      // Positions among the first items only, where the modelled base items are.
      constexpr std::size_t kNear = 40;
      if (rng() % 2 == 0) {
        record_random_delete(t, rng, peer, rng() % kNear, h);
      } else {
        record_random_insert(t, rng, peer, rng() % kNear, static_cast<Lamport>(i), h);
      }
      if (::testing::Test::HasFatalFailure()) return;
      check_lookups(t);
      if (::testing::Test::HasFatalFailure()) return;
    }
    for (int step = 0; step < 8; ++step) {
      const VersionVector v = random_version(rng, t.recorded_vv(), std::nullopt);
      ASSERT_TRUE(t.checkout(v, false));
      check_lookups(t);
      if (::testing::Test::HasFatalFailure()) return;
      const auto gone = [&](const ID& id) {
        return std::any_of(deletes.begin(), deletes.end(),
                           [&](const auto& d) { return d.second == id && v.includes_id(d.first); });
      };
      std::vector<ID> expected;
      for (Counter c = 0; c < kModelled; ++c) {
        if (!gone(ID{kPeerIdMax, c})) expected.push_back(ID{kPeerIdMax, c});
      }
      for (const ID& id : inserted) {
        if (v.includes_id(id) && !gone(id)) expected.push_back(id);
      }
      std::vector<ID> shown;
      for (const auto& leaf : t.rope().tree().leaves()) {
        const FugueSpan& s = leaf.elem;
        if (!s.status.activated()) continue;
        for (std::size_t k = 0; k < s.len(); ++k) {
          const ID id{s.id.peer, s.id.counter + static_cast<Counter>(k)};
          if (id.peer == kPeerIdMax && id.counter >= kModelled) break;
          shown.push_back(id);
        }
      }
      const auto by_id = [](const ID& a, const ID& b) {
        return a.peer != b.peer ? a.peer < b.peer : a.counter < b.counter;
      };
      std::sort(expected.begin(), expected.end(), by_id);
      std::sort(shown.begin(), shown.end(), by_id);
      ASSERT_EQ(shown, expected) << "step " << step;
    }
  }
}

// The peer id of the unknown base content names no op: one carrying it is forged.
TEST(Tracker, OpsOfTheBasePeerAreDataCorruption) {
  Tracker t;
  const auto insert = t.insert(IdFull{kPeerIdMax, 0, 0}, 0, RichtextChunk::text(0, 1));
  ASSERT_FALSE(insert.has_value());
  EXPECT_TRUE(insert.error().is<err::DecodeDataCorruptionError>());
  const auto remove = t.remove(ID{kPeerIdMax, 0}, ID{kPeerIdMax, 0}, 0, 1, false);
  ASSERT_FALSE(remove.has_value());
  EXPECT_TRUE(remove.error().is<err::DecodeDataCorruptionError>());
  EXPECT_EQ(t.rope().tree().leaf_count(), 1u);
  EXPECT_EQ(t.rope().base_leaf_of(5), t.rope().tree().first_leaf());
}

// The spans of a checkout against the plain reading of its two tables: every entry of the
// checked-out table looked up in the target (ends going down, in the checked-out table's order),
// then every entry of the target looked up in the checked-out table (ends going up, in the
// target's order). The pairs drawn are what checkouts meet: a target rewritten in place from the
// last one (same peers, same order, some ends moved), a checked-out table that gained a peer, and
// tables of the same or of different peers built in other orders or with other bucket counts, so
// that the same peers iterate differently. Seed printed; TAVLO_TEST_SEED replays one.
TEST(Tracker, CheckoutSpansAreThoseOfLookingEveryPeerUp) {
  const std::uint32_t seed =
      tavlo::testing::test_seed("Tracker.CheckoutSpansAreThoseOfLookingEveryPeerUp");
  std::mt19937_64 rng(seed);
  const auto reference = [](const VersionMap& from, const VersionMap& to) {
    const auto end_in = [](const VersionMap& map, PeerID peer) {
      return map.contains(peer) ? map.at(peer) : 0;
    };
    std::vector<CheckoutSpan> out;
    for (const auto& [peer, end] : from) {
      if (end > end_in(to, peer)) out.push_back({IdSpan{peer, {end_in(to, peer), end}}, false});
    }
    for (const auto& [peer, end] : to) {
      if (end > end_in(from, peer)) out.push_back({IdSpan{peer, {end_in(from, peer), end}}, true});
    }
    return out;
  };
  const auto order_of = [](const VersionMap& map) {
    std::vector<PeerID> out;
    for (const auto& entry : map) out.push_back(entry.first);
    return out;
  };
  std::size_t same_order = 0;
  std::size_t other_order = 0;
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
    const std::size_t peers = 1 + rng() % 14;
    std::vector<PeerID> ids;
    for (std::size_t i = 0; i < peers; ++i) ids.push_back(rng() % 3 == 0 ? rng() : 1 + rng() % 40);
    const auto end = [&] { return static_cast<Counter>(rng() % 6 == 0 ? 0 : rng() % 50); };
    VersionMap to;
    if (rng() % 2 == 0) to.reserve(1 + rng() % 64);
    for (const PeerID p : ids) to[p] = end();
    VersionMap from;
    switch (rng() % 5) {
      case 0:
      case 1: {
        // The last target, copied, then rewritten in place.
        from = to;
        for (auto& [peer, counter] : to) {
          if (rng() % 3 == 0) counter = end();
        }
        break;
      }
      case 2: {
        // A checked-out copy that an op of a new peer extended.
        from = to;
        from[rng()] = end();
        break;
      }
      case 3: {
        // The same peers put in another order, or into another number of buckets.
        if (rng() % 2 == 0) from.reserve(1 + rng() % 64);
        std::vector<PeerID> shuffled(ids);
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        for (const PeerID p : shuffled) from[p] = end();
        break;
      }
      default: {
        // Peers of their own, some shared.
        for (std::size_t i = 0; i < 1 + rng() % 14; ++i) {
          from[rng() % 2 == 0 ? ids[rng() % ids.size()] : 1 + rng() % 40] = end();
        }
        break;
      }
    }
    (order_of(from) == order_of(to) ? same_order : other_order) += 1;
    std::vector<CheckoutSpan> got{CheckoutSpan{IdSpan{99, {0, 1}}, true}};
    checkout_spans(from, to, got);
    std::vector<CheckoutSpan> want{CheckoutSpan{IdSpan{99, {0, 1}}, true}};
    const auto spans = reference(from, to);
    want.insert(want.end(), spans.begin(), spans.end());
    ASSERT_EQ(got, want);
  }
  // Both ways of reading the tables were taken.
  EXPECT_GT(same_order, 500u);
  EXPECT_GT(other_order, 500u);
}

// Runs of ops of one peer between checkouts, as a change's ops come, some fed again later from
// the version they were recorded at (whole, or an insert reaching past what was recorded, so
// that its recorded part is made visible and the rest inserted). After every op the tracker's
// two versions hold the entries, in the same iteration order, of plain version vectors raised
// op by op and assigned at each checkout, and the tracker agrees leaf by leaf with a twin moved
// anew before every call (a moved tracker starts without remembered entries, so it looks every
// peer up). Now and then the tracker itself is moved and goes on from its new place. Seed printed;
// TAVLO_TEST_SEED replays one.
TEST(Tracker, RunsOfOnePeerKeepTheVersionsOfAPlainReplay) {
  const std::uint32_t seed =
      tavlo::testing::test_seed("Tracker.RunsOfOnePeerKeepTheVersionsOfAPlainReplay");
  std::mt19937_64 rng(seed);
  const auto entries_of = [](const VersionVector& v) {
    std::vector<std::pair<PeerID, Counter>> out(v.entries().begin(), v.entries().end());
    return out;
  };
  struct Fed {
    bool insert = true;
    IdFull id;
    std::size_t pos = 0;
    std::size_t len = 0;
    ID target;
    bool reversed = false;
    VersionVector before;
  };
  std::size_t refed = 0;
  std::size_t reached_past = 0;
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
    std::optional<Tracker> t(std::in_place, false);
    Tracker twin(false);
    VersionVector recorded;
    VersionVector checked_out;
    std::vector<Fed> fed;
    std::array<Counter, 4> next{};
    const auto check = [&](const char* what) {
      ASSERT_EQ(entries_of(t->recorded_vv()), entries_of(recorded)) << what;
      ASSERT_EQ(entries_of(t->checked_out_vv()), entries_of(checked_out)) << what;
      ASSERT_EQ(entries_of(twin.recorded_vv()), entries_of(recorded)) << what;
      ASSERT_EQ(entries_of(twin.checked_out_vv()), entries_of(checked_out)) << what;
      // The checked-out table, written in place or copied, grows as a copy of it would.
      ASSERT_EQ(t->checked_out_vv().entries().bucket_count(), checked_out.entries().bucket_count())
          << what;
      std::vector<std::pair<FugueSpan, bool>> mine;
      std::vector<std::pair<FugueSpan, bool>> theirs;
      for (const auto& leaf : t->rope().tree().leaves()) {
        mine.emplace_back(leaf.elem, leaf.elem.status.activated());
      }
      for (const auto& leaf : twin.rope().tree().leaves()) {
        theirs.emplace_back(leaf.elem, leaf.elem.status.activated());
      }
      ASSERT_EQ(mine.size(), theirs.size()) << what;
      for (std::size_t i = 0; i < mine.size(); ++i) {
        ASSERT_EQ(mine[i].first.id, theirs[i].first.id) << what << ", leaf " << i;
        ASSERT_EQ(mine[i].first.content, theirs[i].first.content) << what << ", leaf " << i;
        ASSERT_EQ(mine[i].first.status, theirs[i].first.status) << what << ", leaf " << i;
      }
    };
    const auto forget = [&] {
      Tracker moved(std::move(twin));
      twin = std::move(moved);
    };
    const auto checkout = [&](const VersionVector& v) {
      ASSERT_TRUE(t->checkout(v, false));
      forget();
      ASSERT_TRUE(twin.checkout(v, false));
      checked_out = v;
      check("checkout");
    };
    const auto feed = [&](const Fed& f) {
      forget();
      const Counter end = f.id.counter + static_cast<Counter>(f.len);
      if (f.insert) {
        const std::uint32_t slot = slot_of(f.id.peer, f.id.counter);
        const auto chunk = RichtextChunk::text(slot, slot + static_cast<std::uint32_t>(f.len));
        ASSERT_TRUE(t->insert(f.id, f.pos, chunk));
        ASSERT_TRUE(twin.insert(f.id, f.pos, chunk));
      } else {
        ASSERT_TRUE(t->remove(f.id.id(), f.target, f.pos, f.len, f.reversed));
        ASSERT_TRUE(twin.remove(f.id.id(), f.target, f.pos, f.len, f.reversed));
      }
      recorded.extend_to(f.id.peer, end);
      checked_out.extend_to(f.id.peer, end);
      next[f.id.peer] = std::max(next[f.id.peer], end);
      check(f.insert ? "insert" : "delete");
    };
    for (int change = 0; change < 30; ++change) {
      if (!fed.empty() && rng() % 4 == 0) {
        // An op fed again from the version it was recorded at.
        Fed f = fed[rng() % fed.size()];
        checkout(f.before);
        if (::testing::Test::HasFatalFailure()) return;
        // The last insert of its peer may come back longer: the same run, typed on.
        if (f.insert && f.id.counter + static_cast<Counter>(f.len) == next[f.id.peer] &&
            rng() % 2 == 0) {
          f.len += 1 + rng() % 3;
          fed.push_back(f);
          ++reached_past;
        }
        feed(f);
        if (::testing::Test::HasFatalFailure()) return;
        ++refed;
        continue;
      }
      const auto peer = static_cast<PeerID>(1 + rng() % 3);
      checkout(random_version(rng, t->recorded_vv(), peer));
      if (::testing::Test::HasFatalFailure()) return;
      const int ops = 1 + static_cast<int>(rng() % 5);
      for (int i = 0; i < ops; ++i) {
        Fed f;
        f.before = checked_out;
        f.id = IdFull{peer, next[peer], static_cast<Lamport>(change * 8 + i)};
        const std::size_t len = t->rope().active_len();
        if (len > 0 && rng() % 3 == 0) {
          f.insert = false;
          f.pos = rng() % len;
          f.target = item_at(*t, f.pos);
          f.len = 1;
          while (f.len < 3 && f.pos + f.len < len &&
                 item_at(*t, f.pos + f.len) ==
                     ID{f.target.peer, f.target.counter + static_cast<Counter>(f.len)}) {
            ++f.len;
          }
          f.reversed = f.len > 1 && rng() % 2 == 0;
        } else {
          f.pos = rng() % (len + 1);
          f.len = 1 + rng() % 4;
        }
        fed.push_back(f);
        feed(f);
        if (::testing::Test::HasFatalFailure()) return;
      }
      if (rng() % 10 == 0) {
        Tracker moved(std::move(*t));
        t.emplace(std::move(moved));
        check("moved");
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
  EXPECT_GT(refed, 500u);
  EXPECT_GT(reached_past, 15u);
}

}  // namespace
}  // namespace vimo
