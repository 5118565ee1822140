// Blocks from stored bytes and their searches, and the store's lookups by ID and by lamport over
// blocks that are partly in memory and partly only stored, the op-level queries, span iteration
// and DAG nodes.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../core/fault_text.h"
#include "store_fixture.h"
#include "support/test_seed.h"

namespace vimo {
namespace {

using testing::after;
using testing::CapturedWarnings;
using testing::make_change;
using testing::StoreFixture;

using testing::A;
using testing::B;

// ---- blocks ----

TEST(ChangesBlock, HeaderRefusals) {
  BlockMeta header;
  header.peer = A;
  header.counters = {0};
  header.lamports = {0};
  const auto refusal = [&] {
    return ChangesBlock::from_header(Bytes::copy_of(std::string_view("x")), header).error();
  };
  EXPECT_EQ(refusal(), VimoError::decode("Decode block error: missing counters"));
  header.counters = {0, 4, 14};
  header.lamports = {};
  EXPECT_EQ(refusal(), VimoError::decode("Decode block error: missing lamports"));
  header.lamports = {0, 4294967290u};
  EXPECT_EQ(refusal(), VimoError::decode("Decode block error: lamport overflow"));
  header.lamports = {0, 4294967280u};
  const auto block = ChangesBlock::from_header(Bytes::copy_of(std::string_view("xyz")), header);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ((*block)->counter_end, 14);
  EXPECT_EQ((*block)->lamport_end, 4294967290u);
  EXPECT_EQ((*block)->estimated_size, 3u);
  EXPECT_TRUE((*block)->flushed);

  // Bytes whose header cannot be read pass on the decoder's error.
  EXPECT_TRUE(ChangesBlock::decode_header(Bytes::copy_of(std::string_view("\x01")))
                  .error()
                  .is<err::DecodeError>());
}

TEST(ChangesBlock, FormsAndSearches) {
  StoreFixture f;
  // Changes at counters 0-2, 3-4 and 5-9, lamports 10, 20 and 30.
  std::vector<Change> changes = {
      make_change(A, 0, 10, {f.text_op("abc", 0)}),
      make_change(A, 3, 20, {f.set_op(3), f.set_op(4)}, after(A, 3), 0, "x"),
      make_change(A, 5, 30, {f.text_op("defgh", 5)}, after(A, 5), 0, "y")};
  for (Change& change : changes) f.store.insert_change(change, true, true);
  ChangesBlockRef block = *f.store.block_at({A, 0});
  ASSERT_EQ(block->change_list().size(), 3u);
  EXPECT_EQ(block->change_index_by_counter(5), 2u);
  EXPECT_EQ(block->change_index_by_counter(7), 2u);
  EXPECT_EQ(block->change_index_by_counter(3), 1u);
  EXPECT_EQ(block->change_index_by_counter(10), 3u);
  EXPECT_EQ(block->change_index_by_lamport_lte(9), std::nullopt);
  EXPECT_EQ(block->change_index_by_lamport_lte(12), 0u);
  EXPECT_EQ(block->change_index_by_lamport_lte(25), 1u);  // in the gap after the second
  EXPECT_EQ(block->change_index_by_lamport_lte(1000), 2u);

  // Changes only -> bytes only -> both; another holder keeps its own form.
  ChangesBlockRef held = block;
  const ChangesBlockBytes bytes = ChangesBlock::ensure_bytes(block, f.arena);
  EXPECT_FALSE(block->has_changes());
  EXPECT_TRUE(held->has_changes());
  EXPECT_FALSE(held->bytes.has_value());
  ASSERT_TRUE(ChangesBlock::ensure_changes(block, f.arena).has_value());
  EXPECT_TRUE(block->has_changes());
  EXPECT_EQ(block->bytes->bytes.data(), bytes.bytes.data());
  const auto* parsed = block->changes.get();
  ASSERT_TRUE(ChangesBlock::ensure_changes(block, f.arena).has_value());
  EXPECT_EQ(block->changes.get(), parsed);  // already parsed: nothing decoded
  const ChangesBlockBytes again = ChangesBlock::ensure_bytes(block, f.arena);
  EXPECT_EQ(again.bytes.data(), bytes.bytes.data());  // not encoded again
  EXPECT_FALSE(block->has_changes());

  // Appending to a block held as bytes decodes it first and drops the bytes.
  f.store.flush_and_compact(VersionVector({{A, 10}}), Frontiers(ID{A, 9}));
  f.store.insert_change(make_change(A, 10, 35, {f.set_op(10)}, after(A, 10), 0, "z"), true, true);
  const ChangesBlock& grown = **f.store.block_at({A, 0});
  EXPECT_FALSE(grown.bytes.has_value());
  EXPECT_EQ(grown.change_list().size(), 4u);
  EXPECT_FALSE(grown.flushed);
}

// Both searches against a scan of every change, over blocks of changes of random lengths (some
// empty, as a block whose ops stop short leaves them) and lamports with gaps, at every counter
// and lamport around each change's ends.
TEST(ChangesBlock, SearchesMatchAScan) {
  const std::uint32_t seed = tavlo::testing::test_seed("ChangesBlock.SearchesMatchAScan");
  SCOPED_TRACE("TAVLO_TEST_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  StoreFixture f;
  for (int round = 0; round < 200; ++round) {
    const auto pick = [&](int lo, int hi) {
      return std::uniform_int_distribution<int>(lo, hi)(rng);
    };
    std::vector<Change> changes;
    Counter counter = pick(0, 50);
    Lamport lamport = static_cast<Lamport>(pick(0, 50));
    const int n = pick(0, 40);
    for (int i = 0; i < n; ++i) {
      const int len = pick(0, 9) == 0 ? 0 : pick(1, 6);
      std::vector<Op> ops;
      for (int k = 0; k < len; ++k) ops.push_back(f.set_op(counter + k));
      changes.push_back(make_change(A, counter, lamport, std::move(ops)));
      counter += len;
      lamport += static_cast<Lamport>(len + (pick(0, 2) == 0 ? pick(1, 20) : 0));
    }
    ChangesBlock block;
    block.changes = std::make_shared<const std::vector<Change>>(changes);
    // The change holding the point, else the first one past it (for lamports: the last one
    // before it, if any).
    const auto scan = [&](std::int64_t at, auto start_of) {
      std::size_t ends_by = 0;
      for (std::size_t i = 0; i < changes.size(); ++i) {
        const std::int64_t start = start_of(changes[i]);
        const std::int64_t end = start + static_cast<std::int64_t>(changes[i].atom_len());
        if (start <= at && at < end) return std::pair{i, true};
        if (end <= at) ends_by = i + 1;
      }
      return std::pair{ends_by, false};
    };
    const auto counter_of = [](const Change& c) { return std::int64_t{c.id.counter}; };
    const auto lamport_of = [](const Change& c) { return std::int64_t{c.lamport}; };
    std::vector<std::int64_t> counters = {0, counter, counter + 1};
    std::vector<std::int64_t> lamports = {0, lamport, std::int64_t{lamport} + 1};
    for (const Change& change : changes) {
      for (const std::int64_t d : {-1, 0, 1}) {
        counters.push_back(change.id.counter + d);
        counters.push_back(std::int64_t{change.id.counter} +
                           static_cast<std::int64_t>(change.atom_len()) + d);
        lamports.push_back(std::int64_t{change.lamport} + d);
        lamports.push_back(std::int64_t{change.lamport} +
                           static_cast<std::int64_t>(change.atom_len()) + d);
      }
    }
    for (const std::int64_t at : counters) {
      if (at < 0) continue;
      EXPECT_EQ(block.change_index_by_counter(static_cast<Counter>(at)), scan(at, counter_of).first)
          << "counter " << at << " of " << n << " changes";
    }
    for (const std::int64_t at : lamports) {
      if (at < 0) continue;
      const auto [index, held] = scan(at, lamport_of);
      const std::optional<std::size_t> expected =
          held ? std::optional(index) : (index > 0 ? std::optional(index - 1) : std::nullopt);
      EXPECT_EQ(block.change_index_by_lamport_lte(static_cast<Lamport>(at)), expected)
          << "lamport " << at << " of " << n << " changes";
    }
  }
}

// ---- stored histories to look things up in ----

// Peer A: blocks of one long change each (counters 0, 4000, 8000, ...), lamports jumping by
// `lamport_step` from block to block; peer B: one small block. Flushed and imported into a new
// store, so that only the frontier blocks are in memory.
struct Stored {
  StoreFixture source;
  StoreFixture f;
  std::shared_ptr<CapturedWarnings> warnings = std::make_shared<CapturedWarnings>();

  explicit Stored(int blocks, Lamport lamport_step = 4000) {
    VersionVector vv;
    Frontiers frontiers;
    const auto add = [&](Change change) {
      vv.extend_to_include(change.id_span());
      frontiers.update_on_new_change(change.id_last(), change.deps);
      source.store.insert_change(std::move(change), true, true);
    };
    add(make_change(B, 0, 0, {source.set_op(0)}));
    for (int i = 0; i < blocks; ++i) {
      const Counter c = 4000 * i;
      add(make_change(A, c, lamport_step * i, {source.text_op(std::string(4000, 'a'), c)},
                      after(A, c), 0, i % 2 == 0 ? "even" : nullptr));
    }
    const Bytes bytes = source.store.encode_all(vv, frontiers);
    EXPECT_TRUE(f.store.import_all(bytes.span()).has_value());
    f.store.set_log_sink(warnings);
  }
  bool in_memory(Counter block_start) { return f.store.block_at({A, block_start}).has_value(); }
};

TEST(ChangeStoreLookup, ByIdLoadsStoredBlocksOnce) {
  Stored s(4);
  EXPECT_FALSE(s.in_memory(4000));
  const auto found = s.f.store.get_parsed_block({A, 4500});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->change().id, (ID{A, 4000}));
  EXPECT_TRUE(s.in_memory(4000));
  EXPECT_EQ(s.f.store.get_parsed_block({A, 4501})->block, found->block);  // from memory

  EXPECT_FALSE(s.f.store.get_parsed_block({A, 16000}).has_value());  // past the peer's end
  EXPECT_FALSE(s.f.store.get_parsed_block({3, 0}).has_value());      // nearest key is B's
  EXPECT_FALSE(s.f.store.get_parsed_block({B, 1}).has_value());
  EXPECT_TRUE(s.warnings->lines.empty());
}

// Whether every change sits in a parsed block: a flush leaves the blocks it writes as bytes only,
// a loaded store holds some blocks not even in memory, and lookups parse them one by one.
TEST(ChangeStoreLookup, AllParsedOnlyOnceEveryBlockIsParsed) {
  Stored s(3);
  const VersionVector vv({{A, 12000}, {B, 1}});
  // The load parses the frontier blocks (A's last and B's) and leaves the others stored.
  EXPECT_FALSE(s.f.store.all_parsed(vv));
  ASSERT_TRUE(s.f.store.get_parsed_block({A, 0}).has_value());
  EXPECT_FALSE(s.f.store.all_parsed(vv));
  ASSERT_TRUE(s.f.store.get_parsed_block({A, 4000}).has_value());
  EXPECT_TRUE(s.f.store.all_parsed(vv));
  EXPECT_FALSE(s.f.store.all_parsed(VersionVector({{A, 12001}})));

  StoreFixture fresh;
  fresh.store.insert_change(make_change(B, 0, 0, {fresh.set_op(0)}), true, true);
  const VersionVector one({{B, 1}});
  EXPECT_TRUE(fresh.store.all_parsed(one));
  (void)fresh.store.encode_all(one, Frontiers(ID{B, 0}));
  EXPECT_FALSE(fresh.store.all_parsed(one));
}

TEST(ChangeStoreLookup, ByLamport) {
  Stored s(4);
  EXPECT_EQ(s.f.store.get_change_by_lamport_lte(A, 0)->change().id, (ID{A, 0}));
  const auto last = s.f.store.get_change_by_lamport_lte(A, 1'000'000);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->change().id, (ID{A, 12000}));

  // Only stored: found by the scan and kept.
  EXPECT_FALSE(s.in_memory(4000));
  const auto second = s.f.store.get_change_by_lamport_lte(A, 4100);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->change().id, (ID{A, 4000}));
  EXPECT_TRUE(s.in_memory(4000));

  // Blocks 0 and 12000 (the frontier) in memory, 4000 and 8000 only stored: a target in 8000
  // meets the hole before block 12000.
  Stored hole(4);
  ASSERT_TRUE(hole.f.store.get_parsed_block({A, 0}).has_value());
  ASSERT_FALSE(hole.in_memory(4000));
  ASSERT_FALSE(hole.in_memory(8000));
  const auto in_gap = hole.f.store.get_change_by_lamport_lte(A, 8100);
  ASSERT_TRUE(in_gap.has_value());
  EXPECT_EQ(in_gap->change().id, (ID{A, 8000}));
  EXPECT_EQ(
      hole.warnings->lines,
      std::vector<std::string>{"There is a hole between the last block and the current block"});

  // A peer whose first change starts above the target has nothing at or below it.
  StoreFixture f;
  f.store.insert_change(make_change(A, 0, 50, {f.set_op(0)}), true, true);
  EXPECT_FALSE(f.store.get_change_by_lamport_lte(A, 49).has_value());
  EXPECT_TRUE(f.store.get_change_by_lamport_lte(A, 50).has_value());
  EXPECT_FALSE(f.store.get_change_by_lamport_lte(B, 50).has_value());
}

// Many blocks in memory with far-apart lamports: the walk turns into a bisection and finds each
// block that holds the target; a target between two blocks never meets a holder, gives up after
// its probes and is answered by the scan.
TEST(ChangeStoreLookup, ByLamportBisects) {
  Stored s(60, 100'000);
  s.f.store.ensure_blocks_loaded_in_range(std::nullopt, std::nullopt);
  for (int i : {0, 1, 17, 30, 58, 59}) {
    SCOPED_TRACE(i);
    const Lamport start = 100'000u * static_cast<Lamport>(i);
    for (Lamport t : {start, start + 3999}) {
      const auto found = s.f.store.get_change_by_lamport_lte(A, t);
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->change().id, (ID{A, 4000 * i}));
    }
  }
  EXPECT_TRUE(s.warnings->lines.empty()) << s.warnings->lines.at(0);
  const auto gap = s.f.store.get_change_by_lamport_lte(A, 1'750'000);
  ASSERT_TRUE(gap.has_value());
  EXPECT_EQ(gap->change().id, (ID{A, 4000 * 17}));
  EXPECT_EQ(s.warnings->lines,
            std::vector<std::string>{
                "get_change_by_lamport_lte binary search did not converge; falling back to kv "
                "scan"});
}

TEST(ChangeStoreLookup, OpLevelQueries) {
  Stored s(3);
  EXPECT_EQ(s.f.store.idlp_to_id(A, 4010), (ID{A, 4010}));
  EXPECT_EQ(s.f.store.idlp_to_id(B, 0), (ID{B, 0}));
  EXPECT_EQ(s.f.store.idlp_to_id(B, 1), std::nullopt);

  StoreFixture f;
  f.store.insert_change(make_change(A, 0, 0, {f.set_op(0), f.text_op("abcd", 1), f.set_op(5)}),
                        true, true);
  f.store.insert_change(make_change(A, 6, 20, {f.set_op(6)}, after(A, 6), 0, "m"), true, true);
  EXPECT_EQ(f.store.idlp_to_id(A, 10), std::nullopt);  // a gap between the two changes
  EXPECT_EQ(f.store.idlp_to_id(A, 20), (ID{A, 6}));
  for (const auto& [counter, op] :
       std::vector<std::pair<Counter, std::size_t>>{{0, 0}, {1, 1}, {4, 1}, {5, 2}}) {
    const auto found = f.store.get_op_with_id({A, counter});
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->op_index, op);
    EXPECT_EQ(found->change_index, 0u);
  }
  EXPECT_EQ(f.store.get_op_with_id({A, 6})->change_index, 1u);
  EXPECT_FALSE(f.store.get_op_with_id({A, 7}).has_value());

  EXPECT_EQ(f.store.max_lamport_of_frontiers(Frontiers(ID{A, 2})), 5u);
  EXPECT_EQ(f.store.max_lamport_of_frontiers(Frontiers(ID{A, 6})), 20u);
  EXPECT_EQ(f.store.min_lamport_of_frontiers(Frontiers(ID{A, 6})), 20u);
  EXPECT_EQ(f.store.max_lamport_of_frontiers(Frontiers::from_ids(std::vector<ID>{{A, 6}, {B, 0}})),
            4294967295u);
  EXPECT_EQ(f.store.max_lamport_of_frontiers({}), 4294967295u);
  EXPECT_EQ(f.store.min_lamport_of_frontiers({}), 0u);
}

TEST(ChangeStoreLookup, LoadingRanges) {
  Stored s(4);
  // An included start inside a stored block loads that block too.
  s.f.store.ensure_blocks_loaded_in_range(std::pair{ID{A, 4500}, true},
                                          std::pair{ID{A, 8000}, false});
  EXPECT_TRUE(s.in_memory(4000));
  EXPECT_FALSE(s.in_memory(8000));
  EXPECT_FALSE(s.in_memory(0));
  EXPECT_FALSE((*s.f.store.block_at({A, 4000}))->has_changes());  // loaded, not parsed

  Stored t(4);
  // A start equal to a block key loads nothing before it.
  t.f.store.ensure_blocks_loaded_in_range(std::pair{ID{A, 8000}, true},
                                          std::pair{ID{A, 8001}, false});
  EXPECT_TRUE(t.in_memory(8000));
  EXPECT_FALSE(t.in_memory(4000));
}

// A load takes the peer's older stored blocks from its scan, and stops at the first one memory
// holds already (or at another peer's key, or once it has taken its count).
TEST(ChangeStoreLookup, ScansForOlderBlocksStopAtOneMemoryHolds) {
  Stored s(8);  // A's blocks start at 0, 4000, ..., 28000; the last is in memory
  const auto held = [&] {
    std::vector<Counter> out;
    for (Counter c = 0; c <= 28000; c += 4000) {
      if (s.in_memory(c)) out.push_back(c);
    }
    return out;
  };
  ASSERT_EQ(held(), (std::vector<Counter>{28000}));
  struct Step {
    Counter counter;
    std::size_t older;
    std::vector<Counter> held_after;
  };
  const Step steps[] = {
      {12005, 0, {12000, 28000}},                        // the holding block alone
      {24005, 32, {12000, 16000, 20000, 24000, 28000}},  // down to 12000, which memory holds
      {8005, 1, {4000, 8000, 12000, 16000, 20000, 24000, 28000}},   // one older block
      {2, 32, {0, 4000, 8000, 12000, 16000, 20000, 24000, 28000}},  // then B's key ends it
      {5, 32, {0, 4000, 8000, 12000, 16000, 20000, 24000, 28000}},  // held: nothing to take
  };
  for (const Step& step : steps) {
    s.f.store.get_block_containing(A, step.counter, step.older);
    EXPECT_EQ(held(), step.held_after) << "after the load at " << step.counter;
  }
  EXPECT_TRUE(s.f.store.block_at({B, 0}).has_value());
  EXPECT_TRUE(s.warnings->lines.empty());
}

TEST(ChangeStoreLookup, SpanIteration) {
  StoreFixture f;
  f.store.insert_change(make_change(A, 0, 0, {f.text_op("abcde", 0)}), true, true);
  f.store.insert_change(make_change(A, 5, 5, {f.text_op("fghij", 5)}, after(A, 5), 0, "m"), true,
                        true);
  f.store.insert_change(make_change(A, 10, 10, {f.text_op("k", 10)}, after(A, 10), 0, "n"), true,
                        true);
  const auto starts = [&](CounterSpan span) {
    std::vector<Counter> out;
    for (const BlockChangeRef& ref : f.store.iter_changes_in_span({A, span})) {
      out.push_back(ref.change().id.counter);
    }
    return out;
  };
  EXPECT_EQ(starts({3, 3}), std::vector<Counter>{});
  EXPECT_EQ(starts({7, 8}), std::vector<Counter>{5});
  EXPECT_EQ(starts({3, 7}), (std::vector<Counter>{0, 5}));
  EXPECT_EQ(starts({0, 11}), (std::vector<Counter>{0, 5, 10}));
  EXPECT_EQ(starts({5, 10}), std::vector<Counter>{5});
  EXPECT_TRUE(f.store.iter_changes_in_span({B, {0, 5}}).empty());
  EXPECT_EQ(testing::fault_text([&] {
              (void)f.store.iter_changes_in_span({A, {4, 2}});
            }),
            "assertion failed: id_span.counter.start < id_span.counter.end");
}

TEST(ChangeStoreLookup, DagNodesOfTheBlockHoldingACounter) {
  Stored s(3);
  const auto nodes = s.f.store.dag_nodes_containing(A, 4100);
  ASSERT_TRUE(nodes.has_value());
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0].cnt, 4000);
  EXPECT_EQ((*nodes)[0].len, 4000u);
  EXPECT_EQ((*nodes)[0].lamport, 4000u);
  EXPECT_EQ((*nodes)[0].deps, Frontiers(ID{A, 3999}));
  EXPECT_FALSE((*nodes)[0].has_succ);
  EXPECT_FALSE(s.f.store.dag_nodes_containing(A, 12000).has_value());
  EXPECT_FALSE(s.f.store.dag_nodes_containing(7, 0).has_value());
}

// Blocks that are stored but do not decode count as absent and are reported.
TEST(ChangeStoreLookup, UndecodableStoredBlocksAreSkippedWithAWarning) {
  Stored s(3);
  s.f.store.external_kv().set(ID{A, 4000}.to_bytes(), Bytes::copy_of(std::string_view("\x01")));
  EXPECT_FALSE(s.f.store.get_parsed_block({A, 4100}).has_value());
  ASSERT_EQ(s.warnings->lines.size(), 1u);
  EXPECT_EQ(s.warnings->lines[0].rfind("failed to decode external change block block_id=4000@1 "
                                       "err=DecodeError(",
                                       0),
            0u)
      << s.warnings->lines[0];
  s.warnings->lines.clear();
  // The scan passes over the broken block to the one before it.
  EXPECT_EQ(s.f.store.get_change_by_lamport_lte(A, 4100)->change().id, (ID{A, 0}));
  ASSERT_FALSE(s.warnings->lines.empty());
  EXPECT_EQ(s.warnings->lines[0].rfind("failed to decode external change block range block_id="
                                       "4000@1 err=DecodeError(\"Failed to read counter length: "
                                       "failed to fill whole buffer\")",
                                       0),
            0u)
      << s.warnings->lines[0];
}

}  // namespace
}  // namespace vimo
