// Arena plans: a stored block that a DAG load reaches stores only its texts (in the order its
// parse would) and is parsed later, if ever. Which texts can join, and so the ops and span rows
// saved, follows the order texts enter the arena and the storage each lands in, so a store using
// plans must keep its arena exactly as the same store parsing every such block at once. The
// seeded test drives two stores loaded from the same bytes, one with plans and one without,
// through the same lookups and insertions and compares their arenas after every step.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "store_fixture.h"
#include "vimo/encoding/block_decode.h"

namespace vimo {
namespace {

using testing::after;
using testing::make_change;
using testing::StoreFixture;

constexpr std::array<PeerID, 3> kPlanPeers = {11, 22, 33};

// Short texts with one- to four-byte characters, so that byte and Unicode offsets part.
std::string plan_random_text(std::mt19937_64& rng) {
  static constexpr std::array<std::string_view, 6> kPieces = {"a", "bc", "é", "漢", "🙂", "xyz"};
  std::string out;
  const int n = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < n; ++i) out += kPieces[rng() % kPieces.size()];
  return out;
}

std::uint32_t plan_unicode_len(std::string_view text) {
  std::uint32_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// A history of three peers, several blocks each: text inserts (some changes of several), map
// sets, and list inserts from the last peer only (its blocks have no plan), each change depending
// on its peer's last op and now and then on another peer's.
struct PlannedHistory {
  StoreFixture f;
  VersionVector vv;
  Frontiers frontiers;
  Lamport lamport = 0;

  explicit PlannedHistory(std::mt19937_64& rng) {
    for (int i = 0; i < 3000; ++i) {
      const PeerID peer = kPlanPeers[rng() % kPlanPeers.size()];
      const Counter counter = vv.get(peer);
      Frontiers deps = after(peer, counter);
      const PeerID other = kPlanPeers[rng() % kPlanPeers.size()];
      if (other != peer && vv.get(other) > 0 && rng() % 3 == 0) {
        deps.push(ID{other, vv.get(other) - 1});
      }
      std::vector<Op> ops;
      Counter at = counter;
      const int n = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < n; ++k) {
        const auto kind = rng() % 10;
        if (kind == 0 && peer == kPlanPeers[2]) {
          ops.push_back(f.list_op(2, at));
          at += 2;
        } else if (kind == 1) {
          ops.push_back(f.set_op(at));
          at += 1;
        } else {
          const std::string text = plan_random_text(rng);
          ops.push_back(f.text_op(text, at, static_cast<std::uint32_t>(rng() % 5)));
          at += static_cast<Counter>(plan_unicode_len(text));
        }
      }
      Change change = make_change(peer, counter, lamport, std::move(ops), deps,
                                  static_cast<std::int64_t>(i) * 5000);
      lamport += static_cast<Lamport>(at - counter);
      add(std::move(change));
    }
    // A last change that saw every peer's last op: no other peer's last block is at the
    // frontiers, so loading the store leaves them all held as bytes.
    const PeerID last = kPlanPeers[2];
    Frontiers deps = after(last, vv.get(last));
    for (const PeerID peer : kPlanPeers) {
      if (peer != last && vv.get(peer) > 0) deps.push(ID{peer, vv.get(peer) - 1});
    }
    add(make_change(last, vv.get(last), lamport, {f.set_op(vv.get(last))}, deps, 2999 * 5000));
    lamport += 1;
  }

  void add(Change change) {
    vv.extend_to_include(change.id_span());
    frontiers.update_on_new_change(change.id_last(), change.deps);
    f.store.insert_change(std::move(change), true, true);
  }
};

std::string plan_arena_text(SharedArena& arena) {
  return arena.with_str_arena(
      [](const StrArena& s) { return std::string(s.slice_bytes(0, s.len_bytes()).as_str()); });
}

// What an op's text is for a later join: its place in the arena and whether it shares a storage
// with the text op before it.
struct PlannedTextPlace {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t unicode_start = 0;
  bool joins_previous_storage = false;
  friend bool operator==(const PlannedTextPlace&, const PlannedTextPlace&) = default;
};

std::vector<PlannedTextPlace> planned_text_places(ChangeStore& store) {
  std::vector<PlannedTextPlace> out;
  const ArenaSlice* previous = nullptr;
  std::vector<BlockChangeRef> kept;
  for (const PeerID peer : kPlanPeers) {
    for (BlockChangeRef& ref : store.iter_changes_in_span(IdSpan{peer, CounterSpan{0, 100000}})) {
      kept.push_back(std::move(ref));
    }
  }
  for (const BlockChangeRef& ref : kept) {
    for (const Op& op : ref.change().ops) {
      const auto* list = op.content.as_list();
      const auto* text = list == nullptr ? nullptr : std::get_if<list_op::InsertText>(&list->v);
      if (text == nullptr) continue;
      out.push_back({text->slice.start(), text->slice.end(), text->unicode_start,
                     previous != nullptr && previous->same_storage(text->slice)});
      previous = &text->slice;
    }
  }
  return out;
}

// Two answers of a DAG load: the same runs, or none on both sides.
void expect_same_nodes(const std::optional<std::vector<AppDagNode>>& a,
                       const std::optional<std::vector<AppDagNode>>& b) {
  ASSERT_EQ(a.has_value(), b.has_value());
  if (!a) return;
  ASSERT_EQ(a->size(), b->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    EXPECT_EQ((*a)[i].id_start(), (*b)[i].id_start());
    EXPECT_EQ((*a)[i].len, (*b)[i].len);
    EXPECT_EQ((*a)[i].lamport, (*b)[i].lamport);
    EXPECT_EQ((*a)[i].deps, (*b)[i].deps);
  }
}

TEST(ArenaPlans, StoreTheArenaAParseStores) {
  const std::uint64_t seed = std::random_device{}();
  std::cout << "seed " << seed << '\n';
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < 6; ++round) {
    std::mt19937_64 rng(seed + static_cast<std::uint64_t>(round));
    PlannedHistory h(rng);
    const Bytes bytes = h.f.store.encode_all(h.vv, h.frontiers);
    ASSERT_GT(h.f.store.block_ids().size(), 9u);

    StoreFixture planned;
    StoreFixture parsed;
    parsed.store.set_arena_plans(false);
    ASSERT_TRUE(planned.store.import_all(bytes.span()).has_value());
    ASSERT_TRUE(parsed.store.import_all(bytes.span()).has_value());
    VersionVector vv = h.vv;
    Lamport lamport = h.lamport;

    for (int step = 0; step < 300; ++step) {
      SCOPED_TRACE("round " + std::to_string(round) + " step " + std::to_string(step));
      const PeerID peer = kPlanPeers[rng() % kPlanPeers.size()];
      const Counter end = vv.get(peer);
      const Counter counter = static_cast<Counter>(rng() % static_cast<std::uint64_t>(end));
      switch (rng() % 8) {
        case 0:
        case 1:
        case 2:
        case 3: {  // a DAG load, as the walks make them
          expect_same_nodes(planned.store.dag_nodes_containing(peer, counter),
                            parsed.store.dag_nodes_containing(peer, counter));
          break;
        }
        case 4:
        case 5: {  // a lookup that needs the changes
          const auto a = planned.store.get_parsed_block(ID{peer, counter});
          const auto b = parsed.store.get_parsed_block(ID{peer, counter});
          ASSERT_EQ(a.has_value(), b.has_value());
          if (a) {
            EXPECT_EQ(a->change(), b->change());
          }
          break;
        }
        case 6: {  // a local change continuing the peer's last one, typed into both
          const std::string text = plan_random_text(rng);
          for (StoreFixture* f : {&planned, &parsed}) {
            // The op log loads the peer's last node before a change extends it.
            (void)f->store.dag_nodes_containing(peer, end - 1);
            std::vector<Op> ops = {f->text_op(text, end, 0)};
            f->store.insert_change(
                make_change(peer, end, lamport, std::move(ops), after(peer, end), 3000 * 5000),
                true, true);
          }
          lamport += plan_unicode_len(text);
          vv.insert(peer, end + static_cast<Counter>(plan_unicode_len(text)));
          break;
        }
        default: {  // a save: the grown blocks are written and keep only their bytes
          const Frontiers frontiers = [&] {
            Frontiers out;
            for (const PeerID p : kPlanPeers) out.push(ID{p, vv.get(p) - 1});
            return out;
          }();
          EXPECT_EQ(planned.store.encode_all(vv, frontiers),
                    parsed.store.encode_all(vv, frontiers));
          break;
        }
      }
      ASSERT_EQ(planned.arena.checkpoint(), parsed.arena.checkpoint());
      ASSERT_EQ(plan_arena_text(planned.arena), plan_arena_text(parsed.arena));
    }
    // Everything parsed at the end: the same texts in the same places and storages.
    EXPECT_EQ(planned_text_places(planned.store), planned_text_places(parsed.store));
    EXPECT_EQ(planned.arena.checkpoint(), parsed.arena.checkpoint());
  }
}

// A plan is learnt only for a block whose parse stores nothing but texts.
TEST(ArenaPlans, LearntOnlyForBlocksThatStoreNothingButTexts) {
  StoreFixture f;
  f.store.insert_change(make_change(11, 0, 0, {f.text_op("ab", 0), f.set_op(2)}), true, true);
  f.store.insert_change(make_change(22, 0, 0, {f.text_op("cd", 0), f.list_op(2, 2)}), true, true);
  for (const ID& id : f.store.block_ids()) {
    ChangesBlockRef block = *f.store.block_at(id);
    const ChangesBlockBytes bytes = ChangesBlock::ensure_bytes(block, f.arena);
    std::optional<BlockMeta> meta = *bytes.header;
    std::optional<BlockArenaPlan> plan;
    SharedArena scratch;
    ASSERT_TRUE(check_change_block(bytes.bytes.span(), meta, scratch, &plan).has_value());
    if (id.peer == 11) {
      ASSERT_TRUE(plan.has_value());
      ASSERT_EQ(plan->texts.size(), 1u);
      const auto [offset, len] = plan->texts[0];
      EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(bytes.bytes.data()) + offset, len),
                "ab");
      EXPECT_EQ(plan->containers.size(), 2u);
    } else {
      EXPECT_FALSE(plan.has_value()) << "a block with list values";
    }
  }
}

}  // namespace
}  // namespace vimo

namespace vimo {
namespace {

// Why the order matters at all: the same stored history, two of its blocks parsed in the two
// orders, then the same local change typed at the end of peer 11's last insert. Only where that
// insert's text is the last the arena took does the new text join it (one op), so the two
// stores save different bytes for the same history.
TEST(ArenaPlans, ParseOrderDecidesWhatJoins) {
  StoreFixture f;
  f.store.insert_change(make_change(11, 0, 0, {f.text_op("abc", 0)}), true, true);
  f.store.insert_change(make_change(33, 0, 0, {f.text_op("pq", 0)}), true, true);
  Frontiers both(ID{11, 2});
  both.push(ID{33, 1});
  // The only frontier: loading the store parses peer 22's block alone.
  f.store.insert_change(make_change(22, 0, 3, {f.text_op("xyz", 0)}, both), true, true);
  VersionVector vv;
  vv.insert(11, 3);
  vv.insert(22, 3);
  vv.insert(33, 2);
  const Bytes bytes = f.store.encode_all(vv, Frontiers(ID{22, 2}));

  std::vector<std::size_t> ops;
  std::vector<Bytes> saved;
  for (const PeerID parsed_last : {PeerID{33}, PeerID{11}}) {
    StoreFixture g;
    ASSERT_TRUE(g.store.import_all(bytes.span()).has_value());
    ASSERT_TRUE(g.store.get_parsed_block(ID{parsed_last == 11 ? PeerID{33} : PeerID{11}, 0}));
    ASSERT_TRUE(g.store.get_parsed_block(ID{parsed_last, 0}));
    g.store.insert_change(make_change(11, 3, 6, {g.text_op("d", 3, 3)}, Frontiers(ID{11, 2})), true,
                          true);
    const BlockChangeRef grown = *g.store.get_parsed_block(ID{11, 3});
    ASSERT_EQ(grown.change().id, (ID{11, 0}));  // the local change joined the stored one
    ops.push_back(grown.change().ops.size());
    VersionVector after_typing = vv;
    after_typing.insert(11, 4);
    saved.push_back(
        g.store.encode_all(after_typing, Frontiers::from_ids(std::vector<ID>{{11, 3}, {22, 2}})));
  }
  EXPECT_EQ(ops, (std::vector<std::size_t>{2, 1}));
  EXPECT_NE(saved[0], saved[1]);
}

}  // namespace
}  // namespace vimo

namespace vimo {
namespace {

// A DAG load takes the peer's older stored blocks from its scan as well. The reference store
// loads exactly the block each lookup needs before the lookup (so the lookup finds it in memory
// and scans nothing); both then answer with the same nodes, fill their arenas the same way, take
// the same local changes and save the same bytes, whatever order the lookups come in.
TEST(ArenaPlans, OlderBlocksTakenWithALoadChangeNothing) {
  const std::uint64_t seed = std::random_device{}();
  std::cout << "seed " << seed << '\n';
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < 4; ++round) {
    std::mt19937_64 rng(seed + static_cast<std::uint64_t>(round));
    PlannedHistory h(rng);
    const Bytes bytes = h.f.store.encode_all(h.vv, h.frontiers);
    const std::size_t stored_blocks = h.f.store.block_ids().size();
    ASSERT_GT(stored_blocks, 9u);

    StoreFixture batched;
    StoreFixture single;
    ASSERT_TRUE(batched.store.import_all(bytes.span()).has_value());
    ASSERT_TRUE(single.store.import_all(bytes.span()).has_value());
    VersionVector vv = h.vv;
    Lamport lamport = h.lamport;
    // Mostly a walk down each peer, newest first, as the DAG loads; now and then anywhere.
    std::array<Counter, kPlanPeers.size()> below{};
    for (std::size_t p = 0; p < kPlanPeers.size(); ++p) below[p] = vv.get(kPlanPeers[p]);

    for (int step = 0; step < 400; ++step) {
      SCOPED_TRACE("round " + std::to_string(round) + " step " + std::to_string(step));
      const std::size_t p = rng() % kPlanPeers.size();
      const PeerID peer = kPlanPeers[p];
      const Counter end = vv.get(peer);
      const auto kind = rng() % 12;
      if (kind >= 10) {
        // A span's changes, against the history they were stored from: a span held in memory
        // is read without a scan, and one that is not loads what it lacks.
        const Counter stored_end = h.vv.get(peer);
        const Counter a = static_cast<Counter>(rng() % static_cast<std::uint64_t>(stored_end));
        const Counter b = std::min<Counter>(stored_end, a + 1 + static_cast<Counter>(rng() % 200));
        std::vector<BlockChangeRef> want = h.f.store.iter_changes_in_span({peer, {a, b}});
        std::vector<BlockChangeRef> got = batched.store.iter_changes_in_span({peer, {a, b}});
        std::vector<BlockChangeRef> also = single.store.iter_changes_in_span({peer, {a, b}});
        ASSERT_EQ(got.size(), want.size());
        ASSERT_EQ(also.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
          // Ops name their texts by arena place, which only the two loaded stores share.
          EXPECT_EQ(got[i].change(), also[i].change());
          const Change& change = got[i].change();
          ASSERT_EQ(change.id, want[i].change().id);
          EXPECT_EQ(change.lamport, want[i].change().lamport);
          EXPECT_EQ(change.deps, want[i].change().deps);
          // The last stored change may have taken a local one since.
          if (change.ctr_end() <= stored_end) {
            EXPECT_EQ(change.atom_len(), want[i].change().atom_len());
            EXPECT_EQ(change.ops.size(), want[i].change().ops.size());
          }
        }
      } else if (kind < 7) {
        Counter counter = 0;
        if (kind < 5 && below[p] > 0) {
          counter = below[p] - 1;
          below[p] = std::max<Counter>(0, counter - static_cast<Counter>(rng() % 40));
        } else {
          counter = static_cast<Counter>(rng() % static_cast<std::uint64_t>(end));
        }
        single.store.get_block_containing(peer, counter);
        expect_same_nodes(batched.store.dag_nodes_containing(peer, counter),
                          single.store.dag_nodes_containing(peer, counter));
      } else if (kind < 9) {  // a local change continuing the peer's last one
        const std::string text = plan_random_text(rng);
        for (StoreFixture* f : {&batched, &single}) {
          if (f == &single) f->store.get_block_containing(peer, end - 1);
          (void)f->store.dag_nodes_containing(peer, end - 1);
          std::vector<Op> ops = {f->text_op(text, end, 0)};
          f->store.insert_change(
              make_change(peer, end, lamport, std::move(ops), after(peer, end), 3000 * 5000), true,
              true);
        }
        lamport += plan_unicode_len(text);
        vv.insert(peer, end + static_cast<Counter>(plan_unicode_len(text)));
      } else {
        Frontiers frontiers;
        for (const PeerID q : kPlanPeers) frontiers.push(ID{q, vv.get(q) - 1});
        EXPECT_EQ(batched.store.encode_all(vv, frontiers), single.store.encode_all(vv, frontiers));
      }
      ASSERT_EQ(batched.arena.checkpoint(), single.arena.checkpoint());
      ASSERT_EQ(plan_arena_text(batched.arena), plan_arena_text(single.arena));
    }
    // The batched store holds at least the blocks the reference loaded.
    const std::vector<ID> held = batched.store.block_ids();
    for (const ID& id : single.store.block_ids()) {
      EXPECT_TRUE(std::ranges::binary_search(held, id)) << id.to_string();
    }
    EXPECT_EQ(planned_text_places(batched.store), planned_text_places(single.store));
    EXPECT_EQ(batched.arena.checkpoint(), single.arena.checkpoint());
  }
}

// Storing a history's texts up front, peer by peer in a seeded order, leaves the arena as the
// DAG's loads of every block in that order would (with and without plans, so both the reserving
// and the parsing way are taken), and nothing any later lookup makes, in any order, adds to it:
// the arena no longer follows the order lookups come in.
TEST(ArenaPlans, TextsStoredUpFrontAreWhatTheLoadsStoreAndNoLaterLookupAdds) {
  const std::uint64_t seed = std::random_device{}();
  std::cout << "seed " << seed << '\n';
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::mt19937_64 rng(seed + static_cast<std::uint64_t>(round));
    PlannedHistory h(rng);
    const Bytes bytes = h.f.store.encode_all(h.vv, h.frontiers);
    ASSERT_GT(h.f.store.block_ids().size(), 9u);
    std::array<PeerID, kPlanPeers.size()> order = kPlanPeers;
    std::ranges::shuffle(order, rng);
    const bool plans = round % 2 == 0;

    StoreFixture up_front;
    StoreFixture loaded;
    up_front.store.set_arena_plans(plans);
    loaded.store.set_arena_plans(plans);
    ASSERT_TRUE(up_front.store.import_all(bytes.span()).has_value());
    ASSERT_TRUE(loaded.store.import_all(bytes.span()).has_value());
    for (const PeerID peer : order) {
      up_front.store.store_arena_entries_below(peer, h.vv.get(peer));
      // The DAG's way: the block below the part loaded, newest first.
      for (Counter at = h.vv.get(peer); at > 0;) {
        const auto nodes = loaded.store.dag_nodes_containing(peer, at - 1);
        ASSERT_TRUE(nodes.has_value() && !nodes->empty());
        at = nodes->front().cnt;
      }
    }
    ASSERT_EQ(up_front.arena.checkpoint(), loaded.arena.checkpoint());
    ASSERT_EQ(plan_arena_text(up_front.arena), plan_arena_text(loaded.arena));
    const auto stored = up_front.arena.checkpoint();
    const std::string stored_text = plan_arena_text(up_front.arena);

    for (int step = 0; step < 300; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const PeerID peer = kPlanPeers[rng() % kPlanPeers.size()];
      const Counter counter =
          static_cast<Counter>(rng() % static_cast<std::uint64_t>(h.vv.get(peer)));
      if (rng() % 2 == 0) {
        expect_same_nodes(up_front.store.dag_nodes_containing(peer, counter),
                          loaded.store.dag_nodes_containing(peer, counter));
      } else {
        const auto a = up_front.store.get_parsed_block(ID{peer, counter});
        const auto b = loaded.store.get_parsed_block(ID{peer, counter});
        ASSERT_EQ(a.has_value(), b.has_value());
        if (a) {
          EXPECT_EQ(a->change(), b->change());
        }
      }
      ASSERT_EQ(up_front.arena.checkpoint(), stored);
    }
    EXPECT_EQ(plan_arena_text(up_front.arena), stored_text);
    EXPECT_EQ(planned_text_places(up_front.store), planned_text_places(loaded.store));
  }
}

// A DAG load of a counter no block holds (below 0, at or past the peer's end) finds nothing and
// stores nothing, whether or not memory holds the blocks around it: the loads after it leave the
// arena as they leave it in a store that never made the misses.
TEST(ArenaPlans, LoadsOfCountersNoBlockHoldsStoreNothing) {
  const std::uint64_t seed = std::random_device{}();
  std::cout << "seed " << seed << '\n';
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  PlannedHistory h(rng);
  const Bytes bytes = h.f.store.encode_all(h.vv, h.frontiers);
  StoreFixture missed;
  StoreFixture clean;
  ASSERT_TRUE(missed.store.import_all(bytes.span()).has_value());
  ASSERT_TRUE(clean.store.import_all(bytes.span()).has_value());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (const PeerID peer : kPlanPeers) {
      const Counter end = h.vv.get(peer);
      const auto before = missed.arena.checkpoint();
      for (const Counter counter : {Counter{-1}, end, end + 100}) {
        EXPECT_FALSE(missed.store.dag_nodes_containing(peer, counter).has_value()) << counter;
        EXPECT_EQ(missed.arena.checkpoint(), before) << counter;
      }
      // The first round loads a peer's newest blocks, the second finds them held.
      const Counter counter = static_cast<Counter>(rng() % static_cast<std::uint64_t>(end));
      expect_same_nodes(missed.store.dag_nodes_containing(peer, counter),
                        clean.store.dag_nodes_containing(peer, counter));
      expect_same_nodes(missed.store.dag_nodes_containing(peer, end - 1),
                        clean.store.dag_nodes_containing(peer, end - 1));
      ASSERT_EQ(missed.arena.checkpoint(), clean.arena.checkpoint());
    }
  }
  EXPECT_EQ(plan_arena_text(missed.arena), plan_arena_text(clean.arena));
  EXPECT_EQ(planned_text_places(missed.store), planned_text_places(clean.store));
}

}  // namespace
}  // namespace vimo
