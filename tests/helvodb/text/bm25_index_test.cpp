#include "helvodb/text/bm25_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs_fault_injection.h"
#include "helvodb/core/log.h"
#include "helvodb/storage/file_ops.h"
#include "helvodb/storage/frame_log.h"
#include "helvodb/text/bm25_internals.h"
#include "helvodb/text/tokenizer.h"
#include "records/json/value.h"
#include "storage_helpers.h"
#include "support/hostile_input.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {
namespace fs = std::filesystem;
using tavlo::records::json::Array;
using tavlo::records::json::Object;
using tavlo::testing::TempDir;

const auto read_file = [](const fs::path& p) { return testing::read_bytes(p); };
const auto write_file = [](const fs::path& p, std::string_view b) {
  testing::write_bytes_to(p, b);
};

std::string bytes_of(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string add_body(std::uint64_t id, std::string_view text) {
  std::string f;
  f.push_back(1);
  file_ops::put_le64(f, id);
  file_ops::put_le32(f, static_cast<std::uint32_t>(text.size()));
  f.append(text);
  return f;
}

std::string record(std::string_view body) {
  std::string out;
  append_log_record(out, body);
  return out;
}

// A record of the log's current form, and the same change as a frame of the earlier form.
std::string add_frame(std::uint64_t id, std::string_view text) {
  return record(add_body(id, text));
}
std::string earlier_frame(std::string_view body) {
  std::string f;
  file_ops::put_le32(f, static_cast<std::uint32_t>(body.size()));
  return f + std::string(body);
}

std::string remove_body(std::uint64_t id) {
  std::string f;
  f.push_back(2);
  file_ops::put_le64(f, id);
  return f;
}
std::string remove_frame(std::uint64_t id) { return record(remove_body(id)); }

JsonValue text_payload(std::string text) {
  Object o;
  o.set("body", JsonValue(std::move(text)));
  return JsonValue(std::move(o));
}

std::vector<std::uint64_t> ids_of(const std::vector<Bm25Hit>& hits) {
  std::vector<std::uint64_t> out;
  for (const auto& h : hits) out.push_back(h.point_id);
  return out;
}

// The internal consistency every change must keep.
void expect_consistent(const Bm25State& s) {
  std::uint64_t total = 0;
  for (const auto& [id, doc] : s.documents) {
    ASSERT_TRUE(s.point_to_doc.contains(id)) << id;
    EXPECT_EQ(s.doc_to_point.at(s.point_to_doc.at(id)), id);
    total += doc.length;
  }
  EXPECT_EQ(s.point_to_doc.size(), s.documents.size());
  EXPECT_EQ(s.doc_to_point.size(), s.documents.size());
  EXPECT_EQ(s.doc_count, s.documents.size());
  EXPECT_EQ(s.total_length, total);
}

// Adds one seeded text of `id` to both indexes: a term every document has, one of a seventh of
// them, one of its own and up to three of fifty (long and short posting lists).
void add_to_both(std::mt19937& rng, std::uint64_t id, Bm25Index& a, Bm25Index& b) {
  std::string t = "common w" + std::to_string(id % 7) + " u" + std::to_string(id);
  for (unsigned i = rng() % 4; i > 0; --i) t += " r" + std::to_string(rng() % 50);
  a.add_document(id, t);
  b.add_document(id, t);
}

TEST(Bm25IndexTest, AddReplaceRemoveAndNumberReuse) {
  Bm25Index index;
  index.add_document(5, "apple banana apple");
  index.add_document(6, "banana cherry");
  auto s = index.copy_state();
  expect_consistent(s);
  EXPECT_EQ(s.documents.at(5).term_counts.at("apple"), 2u);
  EXPECT_EQ(s.documents.at(5).length, 3u);
  EXPECT_EQ(s.next_doc_id, 2u);

  index.add_document(5, "cherry");  // replaces
  s = index.copy_state();
  expect_consistent(s);
  EXPECT_EQ(s.total_length, 3u);
  EXPECT_TRUE(index.search("apple", 10).empty());

  index.remove_document(6);
  index.remove_document(6);  // idempotent
  index.remove_document(99);
  s = index.copy_state();
  expect_consistent(s);
  ASSERT_EQ(s.free_doc_ids.size(), 1u);
  const auto freed = s.free_doc_ids[0];
  index.add_document(7, "durian");
  EXPECT_EQ(index.copy_state().point_to_doc.at(7), freed);  // a freed number first

  index.add_document(7, "a ! ?");  // no term: the point has no document
  EXPECT_FALSE(index.contains(7));
  EXPECT_EQ(index.document_count(), 1u);
  expect_consistent(index.copy_state());
}

// Removing a batch at once leaves the index exactly as removing its ids one after the other:
// seeded documents over a small vocabulary (long and short posting lists), batches with
// repeated, absent and never-indexed ids, then more documents into the freed numbers. The
// batches run from a few hundred ids to nearly all and then all of them, past the point where
// the batch builds the point map again and where whole posting lists leave at once.
TEST(Bm25IndexTest, BatchRemovalEqualsRemovalsOneByOne) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  Bm25Index batched(1.2f, 0.75f), single(1.2f, 0.75f);
  const auto add = [&](std::uint64_t id) { add_to_both(rng, id, batched, single); };
  for (std::uint64_t id = 0; id < 3000; ++id) add(id);
  // Ids drawn per round: few, about half, nearly every one, then every id there is.
  const std::size_t draws[] = {300, 1500, 1800, 6000, 9000, 0};
  for (int round = 0; round < static_cast<int>(std::size(draws)); ++round) {
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < draws[round] + rng() % 300; ++i) ids.push_back(rng() % 3100);
    if (draws[round] == 0) {
      for (std::uint64_t id = 0; id < 3100; ++id) ids.push_back(3099 - id);
    }
    ids.push_back(ids.front());
    batched.remove_documents(ids);
    for (std::uint64_t id : ids) single.remove_document(id);
    ASSERT_EQ(batched.document_count(), single.document_count()) << "round " << round;
    ASSERT_EQ(batched.encode_snapshot(), single.encode_snapshot()) << "round " << round;
    for (std::string q : {"common", "w3", "u17", "r7 w1", "u2999 common"}) {
      ASSERT_EQ(batched.search(q, 4000), single.search(q, 4000)) << q << ", round " << round;
    }
    ASSERT_TRUE(batched.copy_state() == single.copy_state()) << "round " << round;
    for (int i = 0; i < 300 + draws[round] / 4; ++i) add(rng() % 3100);
  }
}

// The all-ones id in a removal of most documents (where the point map is built again from the
// entries it keeps): kept when the batch does not name it, gone when it does, named once or
// twice; through the immediate batch and the logged one, against removals one by one.
TEST(Bm25IndexTest, AllOnesIdInALargeBatchRemoval) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> ids;
  };
  const Case cases[] = {
      {"not named", {1, 2, 3, 4, 5, 6, 7}},
      {"named first", {UINT64_MAX, 1, 2, 3, 4, 5, 6}},
      {"named last, twice", {1, 2, 3, 4, 5, 6, UINT64_MAX, UINT64_MAX}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Bm25Index immediate, logged, single;
    for (Bm25Index* index : {&immediate, &logged, &single}) {
      index->add_document(UINT64_MAX, "top word");
      for (std::uint64_t id = 1; id <= 8; ++id)
        index->add_document(id, "word w" + std::to_string(id));
    }
    immediate.remove_documents(c.ids);
    ASSERT_TRUE(logged.remove_points(dir.path(), c.ids, false).has_value());
    for (std::uint64_t id : c.ids) single.remove_document(id);
    const bool named = std::ranges::find(c.ids, UINT64_MAX) != c.ids.end();
    EXPECT_EQ(single.contains(UINT64_MAX), !named);
    for (const Bm25Index* index : {&immediate, &logged}) {
      EXPECT_EQ(index->contains(UINT64_MAX), !named);
      EXPECT_EQ(index->search("word top", 10), single.search("word top", 10));
      EXPECT_TRUE(index->copy_state() == single.copy_state());
      EXPECT_EQ(index->encode_snapshot(), single.encode_snapshot());
    }
  }
}

// Everything a removal plan holds, equal between two plans of one index.
void expect_same_plan(const Bm25Index::Internals::RemovalPlan& a,
                      const Bm25Index::Internals::RemovalPlan& b) {
  EXPECT_EQ(a.held, b.held);
  EXPECT_EQ(a.numbers, b.numbers);
  EXPECT_EQ(a.freed, b.freed);
  EXPECT_EQ(a.rebuild, b.rebuild);
  EXPECT_EQ(a.taken_by, b.taken_by);
  EXPECT_EQ(a.side_by_side, b.side_by_side);
  EXPECT_EQ(a.departing, b.departing);
  ASSERT_EQ(a.arranged, b.arranged);
  ASSERT_EQ(a.by_shard.size(), b.by_shard.size());
  for (std::size_t piece = 0; piece < a.by_shard.size(); ++piece) {
    for (std::size_t s = 0; s < bm25_detail::kShards; ++s) {
      const auto& x = a.by_shard[piece][s];
      const auto& y = b.by_shard[piece][s];
      ASSERT_EQ(x.size(), y.size()) << "piece " << piece << " shard " << s;
      for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(x[i].local, y[i].local);
        ASSERT_EQ(x[i].entry, y[i].entry);
      }
    }
  }
}

// A plan's counts of departing entries against a plain count over its documents' terms, and
// its arranged entries against those terms in document order, shard by shard.
void expect_departing_counted(const Bm25Index::Internals& in,
                              const Bm25Index::Internals::RemovalPlan& plan) {
  using bm25_detail::kShardBits;
  using bm25_detail::kShards;
  std::array<std::vector<std::uint32_t>, kShards> count;
  std::array<std::vector<const bm25_detail::DocTerm*>, kShards> order;
  for (std::size_t s = 0; s < kShards; ++s) count[s].assign(in.shards[s].postings.size(), 0);
  for (const std::uint32_t number : plan.numbers) {
    for (const bm25_detail::DocTerm& dt : in.number_terms[number]) {
      ++count[dt.term & (kShards - 1)][dt.term >> kShardBits];
      order[dt.term & (kShards - 1)].push_back(&dt);
    }
  }
  EXPECT_EQ(plan.departing, count);
  ASSERT_TRUE(plan.arranged);
  for (std::size_t s = 0; s < kShards; ++s) {
    std::vector<const bm25_detail::DocTerm*> arranged;
    for (const auto& piece : plan.by_shard) {
      for (const auto& h : piece[s]) {
        ASSERT_EQ(h.local, h.entry->term >> kShardBits);
        arranged.push_back(h.entry);
      }
    }
    EXPECT_EQ(arranged, order[s]) << "shard " << s;
  }
}

// A removal of more entries than one pass counts at once arranges them first and counts from
// them, a shard at a time: the same counts and entries as the plain count (documents of forty
// terms, a fifth of them shared by many; every document and then a third of them).
TEST(Bm25IndexTest, LargeRemovalPlanCountsWhatEachListLoses) {
  Bm25Index::Internals in;
  std::mt19937_64 rng(7);
  for (std::uint64_t id = 0; id < 20000; ++id) {
    std::string text;
    for (int t = 0; t < 40; ++t) {
      text +=
          (t % 5 == 0 ? " s" + std::to_string(rng() % 50) : " t" + std::to_string(rng() % 90000));
    }
    in.add(bm25_text_change_of(id * 2, text));
  }
  std::vector<std::uint64_t> every, third;
  for (std::uint64_t id = 0; id < 40000; id += 2) every.push_back(id);
  for (std::uint64_t id = 0; id < 40000; id += 6) third.push_back(id);
  for (const auto* ids : {&every, &third}) {
    auto plan = in.plan_removal(*ids);
    std::size_t entries = 0;
    for (const std::uint32_t number : plan.numbers) entries += in.number_terms[number].size();
    SCOPED_TRACE("entries " + std::to_string(entries));
    EXPECT_EQ(plan.arranged, entries >= (std::size_t{1} << 19));
    EXPECT_EQ(plan.arranged, ids == &every);  // both ways are taken
    in.arrange_removal(plan);
    expect_departing_counted(in, plan);
  }
}

// The two ways of finding a removal's numbers (a probe of the point map per id, or one walk of
// the map into an array over the ids' range) answer the same, and so do the plans built on them:
// indexes whose points fill a range with gaps (at the bottom of the id space, and at its top,
// where the all-ones id is kept apart from the map's slots), requests over that range and a
// little past it with absent and repeated ids, in shuffled order, few to more than all. The
// largest index is walked and probed in pieces side by side.
TEST(Bm25IndexTest, RemovalPlanIsTheSameWhicheverWayNumbersAreFound) {
  const std::uint32_t seed = std::random_device{}();
  std::printf("RemovalPlanIsTheSameWhicheverWayNumbersAreFound seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  using Lookup = Bm25Index::Internals::Lookup;
  for (const std::uint64_t bottom : {std::uint64_t{0}, std::uint64_t{1} << 40, UINT64_MAX}) {
    for (const std::size_t stored : {std::size_t{1500}, std::size_t{6000}, std::size_t{70000}}) {
      // UINT64_MAX stands for the range that ends at the all-ones id.
      const bool top = bottom == UINT64_MAX;
      const std::uint64_t low = top ? UINT64_MAX - stored : bottom;
      SCOPED_TRACE("low " + std::to_string(low) + ", stored " + std::to_string(stored));
      Bm25Index::Internals in;
      std::vector<std::uint64_t> points;
      for (std::uint64_t k = 0; k <= stored; ++k) {
        if (rng() % 5 == 0 && !(top && k == stored)) continue;  // a gap
        const std::uint64_t id = low + k;
        points.push_back(id);
        in.add(bm25_text_change_of(id, "all w" + std::to_string(rng() % 9) + " u" +
                                           std::to_string(k) + " r" + std::to_string(rng() % 40)));
      }
      if (top) {
        ASSERT_TRUE(in.point_to_doc.contains(UINT64_MAX));  // the spare entry is walked too
      }
      for (const std::size_t n : {stored / 8, stored / 2, stored, stored * 3 / 2}) {
        std::vector<std::uint64_t> ids;
        const std::uint64_t span = std::min<std::uint64_t>(stored + 40, UINT64_MAX - low);
        for (std::size_t i = 0; i < n; ++i) {
          ids.push_back(low + rng() % (span + 1));
          if (i % 11 == 0) ids.push_back(ids[rng() % ids.size()]);  // repeated
        }
        ASSERT_EQ(in.numbers_of(ids, Lookup::probed), in.numbers_of(ids, Lookup::walked));
        ASSERT_EQ(in.numbers_of(ids, Lookup::chosen), in.numbers_of(ids, Lookup::probed));
        auto probed = in.plan_removal(ids, Lookup::probed);
        auto walked = in.plan_removal(ids, Lookup::walked);
        expect_same_plan(probed, walked);
        EXPECT_FALSE(probed.held.empty());
        in.arrange_removal(probed);
        in.arrange_removal(walked);
        expect_same_plan(probed, walked);
        expect_departing_counted(in, probed);
      }
      // What the numbers found are: the point map's, and nothing for an id it does not hold.
      std::vector<std::uint64_t> every;
      for (std::uint64_t k = 0; k <= stored; ++k) every.push_back(low + stored - k);
      const auto found = in.numbers_of(every, Lookup::walked);
      for (std::size_t i = 0; i < every.size(); ++i) {
        const std::uint32_t* number = in.point_to_doc.find(every[i]);
        ASSERT_EQ(found[i], number == nullptr ? 0 : *number + 1) << every[i];
      }
    }
  }
}

TEST(Bm25IndexTest, SearchRanksByBm25AndBreaksTiesById) {
  Bm25Index index;
  index.add_document(1, "rust rust rust systems");
  index.add_document(2, "rust garden");
  index.add_document(3, "garden flowers spring");
  index.add_document(4, "rust garden");
  EXPECT_EQ(ids_of(index.search("Rust", 10)), (std::vector<std::uint64_t>{1, 2, 4}));
  EXPECT_EQ(ids_of(index.search("rust", 2)), (std::vector<std::uint64_t>{1, 2}));
  auto both = index.search("garden spring", 10);
  ASSERT_EQ(both.size(), 3u);
  EXPECT_EQ(both[0].point_id, 3u);
  EXPECT_GT(both[0].score, both[1].score);
  EXPECT_EQ(both[1].score, both[2].score);
  EXPECT_LT(both[1].point_id, both[2].point_id);
  EXPECT_TRUE(index.search("nothing here", 10).empty());
  EXPECT_TRUE(index.search("rust", 0).empty());
  // The score of one term: idf * tf * (k1 + 1) / (tf + k1 * (1 - b + b * len / avgdl)).
  Bm25Index one;
  one.add_document(9, "alpha beta");
  one.add_document(10, "gamma delta");
  const double idf = std::log(1.0 + (2.0 - 1.0 + 0.5) / 1.5);
  const double want = idf * 1.0 * 2.2 / (1.0 + 1.2);
  EXPECT_NEAR(one.search("alpha", 1)[0].score, want, 1e-6);
}

TEST(Bm25IndexTest, PayloadText) {
  Object inner;
  inner.set("z", JsonValue("last"));
  inner.set("a", JsonValue("first"));
  Array list;
  list.push_back(JsonValue("one"));
  list.push_back(JsonValue(std::uint64_t{7}));
  list.push_back(JsonValue(true));
  list.push_back(JsonValue("two"));
  Object top;
  top.set("m", JsonValue(std::move(inner)));
  top.set("b", JsonValue(std::move(list)));
  top.set("n", JsonValue());
  EXPECT_EQ(payload_text(JsonValue(std::move(top))), "one two first last");
  EXPECT_EQ(payload_text(JsonValue(3.5)), "");
}

TEST(Bm25SnapshotTest, OneDocumentGoldenBytes) {
  Bm25Index index;
  index.add_document(5, "a a b");  // single letters are no terms: build the state by hand
  Bm25State s;
  s.documents[5].term_counts = {{"a", 2}, {"b", 1}};
  s.documents[5].length = 3;
  s.point_to_doc[5] = 0;
  s.doc_to_point[0] = 5;
  s.next_doc_id = 1;
  s.doc_count = 1;
  s.total_length = 3;
  const std::string head =
      bytes_of({0x01, 0x9a, 0x99, 0x99, 0x3f, 0x00, 0x00, 0x40, 0x3f, 0x01, 0x05, 0x02});
  const std::string a = bytes_of({0x01, 'a', 0x02});
  const std::string b = bytes_of({0x01, 'b', 0x01});
  const std::string tail =
      bytes_of({0x03, 0x01, 0x05, 0x00, 0x01, 0x00, 0x05, 0x00, 0x01, 0x01, 0x03});
  const std::string got = encode_bm25_snapshot(s);
  EXPECT_TRUE(got == head + a + b + tail || got == head + b + a + tail);
  auto back = decode_bm25_snapshot(got);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
}

TEST(Bm25SnapshotTest, DecodeErrors) {
  LogCapture quiet;
  Bm25State s;
  s.documents[1].term_counts = {{"xy", 1}};
  s.documents[1].length = 1;
  s.point_to_doc[1] = 0;
  s.doc_to_point[0] = 1;
  s.next_doc_id = 1;
  std::string valid = encode_bm25_snapshot(s);

  std::string v3 = valid;
  v3[0] = 3;
  auto r = decode_bm25_snapshot(v3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "[HELVO-008] Index corrupted: BM25 snapshot version mismatch: got 3, expected 1 or 2");
  // Documents-form bytes under the postings form's version do not decode.
  std::string as_postings = valid;
  as_postings[0] = 2;
  r = decode_bm25_snapshot(as_postings);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "[HELVO-007] Index error: BM25 snapshot deserialize: the postings do not read back "
            "whole");

  r = decode_bm25_snapshot("");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<herr::Index>());
  EXPECT_TRUE(r.error().message().find("BM25 snapshot deserialize: ") != std::string::npos)
      << r.error().message();

  // Every cut of a valid snapshot is an error, never a crash or a partial index.
  tavlo::testing::for_each_truncation(std::string_view(valid), [](std::string_view cut) {
    EXPECT_FALSE(decode_bm25_snapshot(cut).has_value()) << cut.size();
  });

  // A document with terms but length 0: a count with no length is refused.
  Bm25State zero = s;
  zero.documents[1].length = 0;
  r = decode_bm25_snapshot(encode_bm25_snapshot(zero));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "[HELVO-008] Index corrupted: BM25 snapshot: doc_count > 0 but total document length "
            "is 0");
}

TEST(Bm25SnapshotTest, DocumentsWithoutNumbersAreSkippedWithWarnings) {
  LogCapture capture;
  Bm25State s;
  s.documents[1].term_counts = {{"xy", 1}};
  s.documents[1].length = 1;
  s.documents[2] = s.documents[1];
  s.doc_count = 2;
  s.total_length = 2;
  auto r = decode_bm25_snapshot(encode_bm25_snapshot(s));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->doc_count, 0u);
  EXPECT_EQ(r->total_length, 0u);
  int warnings = 0;
  for (const auto& rec : capture.records()) {
    warnings += rec.message.find("missing from point_to_doc") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(warnings, 2);
  Bm25Index index(std::move(*r));
  EXPECT_TRUE(index.search("xy", 5).empty());
}

TEST(Bm25SnapshotTest, HostileBytesNeverCrash) {
  Bm25Index index;
  index.add_document(1, "the quick brown fox");
  index.add_document(300, "jumps over the lazy dog");
  index.add_document(2, "über straße");
  index.remove_document(1);
  LogCapture quiet;
  tavlo::testing::Damage damage;
  // Both forms: the documents form and the postings form the checkpoints write.
  for (const std::string& valid :
       {encode_bm25_snapshot(index.copy_state()), index.encode_snapshot()}) {
    tavlo::testing::for_each_mutation(valid, 3000, damage, 46, [](const std::string& bytes) {
      // The one-pass restore of the open either refuses the bytes or gives a usable index.
      if (auto fast = Bm25Index::from_snapshot_bytes(bytes)) {
        (void)fast->search("the dog fox", 5);
        fast->add_document(5, "quick dog");
        fast->remove_document(300);
      }
      auto r = decode_bm25_snapshot(bytes);
      if (!r) return;
      // Whatever decoded must be usable.
      Bm25Index restored(std::move(*r));
      (void)restored.search("the dog fox", 5);
      restored.add_document(5, "quick dog");
      restored.remove_document(300);
      (void)restored.search("quick", 5);
    });
  }
}

TEST(Bm25WalTest, GoldenFrames) {
  TempDir dir;
  ASSERT_FALSE(fs::exists(dir / "bm25.wal"));
  ASSERT_TRUE(append_bm25_wal_remove(dir.path(), 72623859790382856ull).has_value());
  const std::string remove =
      record(bytes_of({0x02, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(read_file(dir / "bm25.wal"), log_header(false) + remove);
  EXPECT_EQ(remove.substr(0, 4), bytes_of({0x09, 0, 0, 0}));
  ASSERT_TRUE(append_bm25_wal_add(dir.path(), 258, "hé").has_value());
  EXPECT_EQ(read_file(dir / "bm25.wal").substr(kLogHeaderBytes + remove.size()),
            record(bytes_of({0x01, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0x03, 0, 0, 0}) + "hé"));
}

TEST(Bm25WalTest, OpenFailureIsReported) {
  TempDir dir;
  fs::create_directory(dir / "bm25.wal");  // cannot be opened for appending
  auto r = append_bm25_wal_remove(dir.path(), 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("[HELVO-007] Index error: BM25 WAL open: "))
      << r.error().message();
}

struct ReplayCase {
  std::string name;
  std::string log;
  std::vector<std::uint64_t> present;  // points with a document afterwards
  std::uint64_t applied;
  std::string warning;  // a substring of one warning, or empty
};

TEST(Bm25WalTest, ReplayTable) {
  const std::string h = log_header(false);
  const std::string a1 = add_frame(1, "alpha beta");
  const std::string a2 = add_frame(2, "gamma delta");
  const std::string short_add = record(bytes_of({1, 1, 0, 0, 0}));
  std::string long_text = add_body(3, "abc");
  long_text[9] = 9;  // text length past the entry
  std::string op7 = remove_body(1);
  op7[0] = 7;
  const std::string short_remove = record(bytes_of({2, 1, 0, 0}));
  const std::string zero = bytes_of({0, 0, 0, 0});
  std::string flipped = a2;
  flipped[kLogRecordOverhead + 14] ^= 0x20;
  const std::vector<ReplayCase> cases = {
      {"empty", "", {}, 0, ""},
      {"add add remove", h + a1 + add_frame(1, "other words") + remove_frame(1), {}, 3, ""},
      {"stray bytes", h + a1 + bytes_of({1, 2}), {1}, 1, "2 bytes after the last whole record"},
      {"cut last frame",
       h + a1 + a2.substr(0, a2.size() - 3),
       {1},
       1,
       "bytes after the last whole record"},
      {"zero bytes between", h + a1 + zero + a2, {1, 2}, 2, "damaged bytes skipped"},
      {"flipped byte", h + a1 + flipped + add_frame(3, "epsilon"), {1, 3}, 2, "damaged bytes"},
      {"op 7", h + a1 + record(op7) + a2, {1, 2}, 2, "unknown op 0x07 at offset"},
      {"add too short", h + short_add + a2, {2}, 1, "add entry too short"},
      {"add text past entry", h + record(long_text) + a2, {2}, 1, "add entry truncated"},
      {"remove without whole id", h + a1 + short_remove + a2, {1, 2}, 2, "remove entry too short"},
      {"add without terms removes", h + a1 + add_frame(1, "a b"), {}, 2, ""},
      {"earlier form",
       earlier_frame(add_body(1, "alpha")) + earlier_frame(add_body(2, "beta")) +
           earlier_frame(remove_body(1)),
       {2},
       3,
       ""},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    Bm25Index index;
    auto applied = replay_bm25_wal(c.log, index);
    ASSERT_TRUE(applied.has_value()) << c.name;
    EXPECT_EQ(*applied, c.applied) << c.name;
    std::vector<std::uint64_t> present;
    for (std::uint64_t id : {1, 2, 3}) {
      if (index.contains(id)) present.push_back(id);
    }
    EXPECT_EQ(present, c.present) << c.name;
    if (!c.warning.empty()) {
      bool found = false;
      for (const auto& rec : capture.records()) {
        found = found || rec.message.find(c.warning) != std::string::npos;
      }
      EXPECT_TRUE(found) << c.name;
    }
  }
}

TEST(Bm25WalTest, InvalidUtf8FailsTheOpen) {
  TempDir dir;
  Bm25Index index;
  index.add_document(1, "seed words");
  ASSERT_TRUE(index.write_snapshot(dir.path()).has_value());
  write_file(dir / "bm25.wal",
             log_header(false) + remove_frame(4) + add_frame(2, "ok \xC3\x28 bad"));
  auto r = load_bm25(dir.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "[HELVO-007] Index error: BM25 WAL add: invalid utf8 at 25: invalid utf-8 sequence at "
            "byte 3");
}

TEST(Bm25PersistenceTest, WritePathSnapshotAndRestore) {
  TempDir dir;
  LogCapture capture;
  Bm25Index index;
  // No snapshot yet: the caller rebuilds.
  auto none = load_bm25(dir.path());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->get(), nullptr);

  const JsonValue p1 = text_payload("the garden grows tomatoes");
  const JsonValue p2 = text_payload("tomatoes and basil");
  ASSERT_TRUE(index.index_point_text(dir.path(), 1, &p1).has_value());
  ASSERT_TRUE(index.index_point_text(dir.path(), 2, &p2).has_value());
  // An empty index writes no snapshot.
  Bm25Index empty;
  ASSERT_TRUE(empty.write_snapshot(dir.path()).has_value());
  EXPECT_FALSE(fs::exists(dir / "bm25.snapshot"));

  ASSERT_TRUE(index.write_snapshot(dir.path()).has_value());
  EXPECT_EQ(fs::file_size(dir / "bm25.wal"), kLogHeaderBytes);
  {
    auto restored = load_bm25(dir.path());
    ASSERT_TRUE(restored.has_value());
    ASSERT_NE(restored->get(), nullptr);
    EXPECT_EQ((*restored)->copy_state(), index.copy_state());
    EXPECT_EQ((*restored)->search("tomatoes garden", 5), index.search("tomatoes garden", 5));
    EXPECT_NE(capture.records().back().message.find("+ 0 WAL entries (2 docs)"), std::string::npos);
  }

  // Changes after the snapshot come back from the log.
  const JsonValue numbers = JsonValue(std::uint64_t{12});
  const JsonValue p3 = text_payload("basil pesto");
  ASSERT_TRUE(index.index_point_text(dir.path(), 3, &p3).has_value());
  ASSERT_TRUE(index.index_point_text(dir.path(), 1, &numbers).has_value());  // no text: removed
  ASSERT_TRUE(index.index_point_text(dir.path(), 2, nullptr).has_value());   // no payload
  EXPECT_EQ(index.document_count(), 1u);
  auto restored = load_bm25(dir.path());
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ((*restored)->document_count(), 1u);
  EXPECT_EQ(ids_of((*restored)->search("basil tomatoes", 5)), std::vector<std::uint64_t>{3});

  // Rebuild from payloads when there is no snapshot.
  auto rebuilt = rebuild_bm25({{1, &p1}, {2, &p2}, {3, nullptr}, {4, &numbers}});
  EXPECT_EQ(rebuilt->document_count(), 2u);
}

// A snapshot begun for a flush and dropped (a file written before it failed) leaves the
// directory as it was; installed, it holds the state of its beginning. A change arriving in
// between waits for the log and ends up in the emptied log, not lost between the two.
TEST(Bm25PersistenceTest, PendingSnapshotIsDroppedOrInstalledWhole) {
  using namespace std::chrono_literals;
  TempDir dir;
  Bm25Index index;
  const JsonValue p1 = text_payload("alpha beta");
  ASSERT_TRUE(index.index_point_text(dir.path(), 1, &p1).has_value());
  const std::string log = read_file(dir / "bm25.wal");
  {
    auto dropped = index.begin_snapshot(dir.path());
    ASSERT_TRUE(dropped.has_value());
  }
  EXPECT_FALSE(fs::exists(dir / "bm25.snapshot"));
  EXPECT_EQ(read_file(dir / "bm25.wal"), log);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  auto pending = index.begin_snapshot(dir.path());
  ASSERT_TRUE(pending.has_value());
  const JsonValue p2 = text_payload("gamma");
  std::thread writer([&] { EXPECT_TRUE(index.index_point_text(dir.path(), 2, &p2).has_value()); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(index.contains(2));
  ASSERT_TRUE(pending->install().has_value());
  writer.join();
  auto snapshot = decode_bm25_snapshot(read_file(dir / "bm25.snapshot"));
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->documents.size(), 1u);
  EXPECT_TRUE(snapshot->documents.contains(1));
  EXPECT_EQ(read_file(dir / "bm25.wal"), log_header(true) + add_frame(2, "gamma"));
  auto restored = load_bm25(dir.path());
  ASSERT_TRUE(restored.has_value());
  ASSERT_NE(restored->get(), nullptr);
  EXPECT_EQ((*restored)->copy_state(), index.copy_state());
}

// A batch is one log append with one fsync, frames in batch order, applied only after the sync.
TEST(Bm25PersistenceTest, BatchOfPointsIsOneSyncedAppendThenApplied) {
  TempDir dir;
  Bm25Index index;
  const JsonValue p1 = text_payload("alpha beta");
  const JsonValue p1b = text_payload("gamma");
  const JsonValue numbers = JsonValue(std::uint64_t{12});
  const JsonValue p3 = text_payload("alpha");
  ASSERT_TRUE(index.index_point_text(dir.path(), 2, &p3).has_value());
  const std::string before = read_file(dir / "bm25.wal");
  int syncs = 0;
  tavlo::observe_fs_calls_for_testing([&](tavlo::FsCall call) {
    if (call == tavlo::FsCall::fsync) ++syncs;
  });
  ASSERT_TRUE(
      index.index_points_text(dir.path(), {{1, &p1}, {2, nullptr}, {1, &p1b}, {3, &numbers}})
          .has_value());
  tavlo::observe_fs_calls_for_testing({});
  EXPECT_EQ(syncs, 1);
  EXPECT_EQ(read_file(dir / "bm25.wal"), before + add_frame(1, "alpha beta") + remove_frame(2) +
                                             add_frame(1, "gamma") + remove_frame(3));
  EXPECT_EQ(ids_of(index.search("gamma alpha beta", 5)), std::vector<std::uint64_t>{1});
  expect_consistent(index.copy_state());

  // A log that cannot be written changes nothing in memory.
  fs::remove(dir / "bm25.wal");
  fs::create_directory(dir / "bm25.wal");
  const JsonValue p4 = text_payload("delta");
  auto r = index.index_points_text(dir.path(), {{4, &p4}, {1, nullptr}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("[HELVO-007] Index error: BM25 WAL open: "));
  EXPECT_EQ(ids_of(index.search("gamma delta", 5)), std::vector<std::uint64_t>{1});
}

// A batch removal logs the points the index holds, in request order, with one sync; a batch of
// points it does not hold writes and syncs nothing. The log replays to the same index.
TEST(Bm25PersistenceTest, BatchRemovalLogsOnlyThePointsItHolds) {
  TempDir dir;
  Bm25Index index;
  const JsonValue a = text_payload("alpha beta");
  const JsonValue b = text_payload("beta gamma");
  ASSERT_TRUE(index.index_points_text(dir.path(), {{1, &a}}).has_value());
  ASSERT_TRUE(index.write_snapshot(dir.path()).has_value());  // the reopening below replays on it
  ASSERT_TRUE(index.index_points_text(dir.path(), {{2, &b}, {3, &a}}).has_value());
  const std::string before = read_file(dir / "bm25.wal");
  int syncs = 0;
  tavlo::observe_fs_calls_for_testing([&](tavlo::FsCall call) {
    if (call == tavlo::FsCall::fsync) ++syncs;
  });
  const std::uint64_t none[] = {7, 8, 9};
  ASSERT_TRUE(index.remove_points(dir.path(), none).has_value());
  EXPECT_EQ(syncs, 0);
  EXPECT_EQ(read_file(dir / "bm25.wal"), before);
  const std::uint64_t some[] = {9, 3, 7, 1, 3};
  ASSERT_TRUE(index.remove_points(dir.path(), some).has_value());
  tavlo::observe_fs_calls_for_testing({});
  EXPECT_EQ(syncs, 1);
  EXPECT_EQ(read_file(dir / "bm25.wal"),
            before + remove_frame(3) + remove_frame(1) + remove_frame(3));
  EXPECT_EQ(ids_of(index.search("alpha beta", 5)), std::vector<std::uint64_t>{2});
  expect_consistent(index.copy_state());
  auto reopened = load_bm25(dir.path());
  ASSERT_TRUE(reopened.has_value());
  ASSERT_NE(reopened->get(), nullptr);
  EXPECT_EQ(ids_of((*reopened)->search("alpha beta", 5)), std::vector<std::uint64_t>{2});
}

// A removal prepared while the index held none of its points, committed after one of them was
// added: the commit works the removal out again and takes that document out (and logs it).
TEST(Bm25PersistenceTest, RemovalPreparedOverNothingHeldTakesAPointAddedBeforeItsCommit) {
  TempDir dir;
  Bm25Index index;
  const JsonValue a = text_payload("alpha beta");
  ASSERT_TRUE(index.index_points_text(dir.path(), {{1, &a}}).has_value());
  ASSERT_TRUE(index.write_snapshot(dir.path()).has_value());  // the reopening below replays on it
  const std::uint64_t ids[] = {2, 3};
  Bm25Index::Removal removal = index.prepare_removal(ids);
  ASSERT_TRUE(index.index_points_text(dir.path(), {{3, &a}}).has_value());
  const std::string before = read_file(dir / "bm25.wal");
  ASSERT_TRUE(index.commit_removal(dir.path(), ids, std::move(removal)).has_value());
  EXPECT_EQ(ids_of(index.search("alpha", 5)), std::vector<std::uint64_t>{1});
  EXPECT_FALSE(index.contains(3));
  EXPECT_EQ(read_file(dir / "bm25.wal"), before + remove_frame(3));
  auto reopened = load_bm25(dir.path());
  ASSERT_TRUE(reopened.has_value());
  ASSERT_NE(reopened->get(), nullptr);
  EXPECT_EQ(ids_of((*reopened)->search("alpha", 5)), std::vector<std::uint64_t>{1});
}

// A logged batch removal takes its documents out of every count and search at once and leaves
// the rest of the work (postings, point map, numbers) for the next change or structural read.
// Against removals one by one, seeded: searches with their exact scores, counts, contains and
// document lists right after the batch, before anything settles it; then the snapshot bytes and
// state, and adds into the freed numbers. Some rounds remove twice in a row, or add (or replace)
// right after the batch, each of which must settle the earlier removal first. Points are
// `key(k)` for k below `stored` * 21 / 20 (a twentieth never indexed); `draws` are the batches'
// sizes, 0 for every k there is. Removals also go in two steps (prepared, committed), with a
// change in between or never committed.
void check_logged_removals(std::mt19937& rng, std::size_t stored,
                           const std::function<std::uint64_t(std::uint64_t)>& key,
                           const std::vector<std::size_t>& draws) {
  TempDir dir;
  Bm25Index logged(1.2f, 0.75f), single(1.2f, 0.75f);
  const std::uint64_t keys = stored * 21 / 20;
  const auto add = [&](std::uint64_t k) { add_to_both(rng, key(k), logged, single); };
  // Some removals go in two steps: prepared, then committed with a change made to both indexes
  // in between (the commit must work from the index as it is then), or never committed.
  const auto remove = [&](const std::vector<std::uint64_t>& ids) {
    const unsigned steps = rng() % 4;
    if (steps == 0) {
      ASSERT_TRUE(logged.remove_points(dir.path(), ids, false).has_value());
    } else {
      Bm25Index::Removal removal = logged.prepare_removal(ids);
      if (steps == 3) return;
      if (steps == 2) add(rng() % keys);
      ASSERT_TRUE(logged.commit_removal(dir.path(), ids, std::move(removal), false).has_value());
    }
    for (std::uint64_t id : ids) single.remove_document(id);
  };
  const auto draw = [&](std::size_t n) {
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back(key(rng() % keys));
    if (!ids.empty()) ids.push_back(ids.front());  // named twice
    return ids;
  };
  for (std::uint64_t k = 0; k < stored; ++k) add(k);
  const std::string last = "u" + std::to_string(key(stored - 1)) + " common";
  for (int round = 0; round < static_cast<int>(draws.size()); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::uint64_t> ids = draw(draws[round]);
    if (draws[round] == 0) {
      for (std::uint64_t k = 0; k < keys; ++k) ids.push_back(key(k));
    }
    remove(ids);
    const unsigned then = rng() % 3;
    if (then == 1) remove(draw(100 + rng() % 500));  // a second batch settles the first
    if (then == 2) add(rng() % keys);                // so does an add or a replacement
    for (const std::string& q :
         {std::string("common"), std::string("w3"), "u" + std::to_string(key(17)),
          std::string("r7 w1"), last, std::string("r3 r4 r5")}) {
      ASSERT_EQ(logged.search(q, 3000), single.search(q, 3000)) << q;
    }
    ASSERT_EQ(logged.document_count(), single.document_count());
    for (std::uint64_t k = 0; k < keys; ++k) {
      ASSERT_EQ(logged.contains(key(k)), single.contains(key(k))) << key(k);
    }
    std::vector<std::uint64_t> a = logged.document_points(), b = single.document_points();
    std::ranges::sort(a);
    std::ranges::sort(b);
    ASSERT_EQ(a, b);
    ASSERT_EQ(logged.term_uses_bitmap("common"), single.term_uses_bitmap("common"));
    ASSERT_EQ(logged.encode_snapshot(), single.encode_snapshot());
    ASSERT_TRUE(logged.copy_state() == single.copy_state());
    for (int i = 0; i < 200 + static_cast<int>(draws[round] / 4); ++i) add(rng() % keys);
    ASSERT_EQ(logged.encode_snapshot(), single.encode_snapshot());
  }
}

TEST(Bm25PersistenceTest, LoggedBatchRemovalReadsAsRemovalsOneByOne) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  check_logged_removals(rng, 2000, [](std::uint64_t k) { return k; },
                        {200, 1200, 30, 3000, 5000, 400, 0});
}

// The same against removals one by one for the other shapes of ids a removal looks up in its
// own way: ids spread over the whole 64-bit range (the all-ones id among them), and a range of
// ids near the top of it, each also with enough documents that the lookups and the plan run in
// pieces side by side.
TEST(Bm25PersistenceTest, LoggedBatchRemovalOfSpreadAndLargeIdSetsReadsAsRemovalsOneByOne) {
  const std::uint32_t seed = std::random_device{}();
  std::printf("LoggedBatchRemovalOfSpreadAndLargeIdSetsReadsAsRemovalsOneByOne seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // A fixed odd multiplier spreads k over the range; k 0 is the all-ones id.
  const auto spread = [](std::uint64_t k) { return UINT64_MAX - k * 0x9E3779B97F4A7C15ull; };
  const auto near_top = [](std::uint64_t k) { return UINT64_MAX - 3 * k; };
  struct Shape {
    const char* name;
    std::function<std::uint64_t(std::uint64_t)> key;
    std::size_t stored;
    std::vector<std::size_t> draws;
  };
  const Shape shapes[] = {
      {"spread", spread, 2000, {200, 1200, 3000, 0}},
      {"near the top", near_top, 2000, {1200, 5000, 0}},
      {"spread, large", spread, 40000, {30000, 60000, 0}},
      {"dense, large", [](std::uint64_t k) { return k; }, 40000, {30000, 60000, 0}},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    check_logged_removals(rng, shape.stored, shape.key, shape.draws);
  }
}

// A batch removal logs, for every mention of a point the index holds and in request order, the
// frame one removal at a time would log; large batches (their frames written side by side in
// pieces) included.
TEST(Bm25PersistenceTest, BatchRemovalLogsTheFramesOfRemovalsOneByOne) {
  const std::uint32_t seed = std::random_device{}();
  std::printf("BatchRemovalLogsTheFramesOfRemovalsOneByOne seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (const std::size_t n :
       {std::size_t{1}, std::size_t{3}, std::size_t{16385}, std::size_t{70001}}) {
    SCOPED_TRACE("ids " + std::to_string(n));
    TempDir batch_dir, single_dir;
    Bm25Index index(1.2f, 0.75f);
    std::vector<std::uint64_t> ids, held;
    for (std::size_t i = 0; i < n; ++i) {
      // Ids of every width, some the index does not hold, one named twice.
      const std::uint64_t id = i == 0 ? UINT64_MAX - 1 : rng() >> (rng() % 64);
      ids.push_back(id);
      if ((i == 0 || rng() % 4 != 0) && !index.contains(id)) {
        index.add_document(id, "t" + std::to_string(i % 9));
      }
    }
    ids.push_back(ids.front());
    for (std::uint64_t id : ids) {
      if (index.contains(id)) held.push_back(id);
    }
    ASSERT_TRUE(index.remove_points(batch_dir.path(), ids, false).has_value());
    for (std::uint64_t id : held) {
      ASSERT_TRUE(append_bm25_wal_remove(single_dir.path(), id).has_value());
    }
    ASSERT_FALSE(held.empty());
    ASSERT_EQ(read_file(batch_dir / "bm25.wal"), read_file(single_dir / "bm25.wal"));
  }
}

TEST(Bm25PersistenceTest, OpenErrors) {
  TempDir dir;
  // The index is derived from the payloads: a snapshot that does not decode is rebuilt, and so
  // is one whose log is gone.
  write_file(dir / "bm25.snapshot", "");
  auto r = load_bm25(dir.path());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->get(), nullptr);

  write_file(dir / "bm25.snapshot", bytes_of({3}));
  write_file(dir / "bm25.wal", log_header(true));
  LogCapture capture;
  r = load_bm25(dir.path());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->get(), nullptr);
  EXPECT_EQ(capture.count(LogLevel::warn,
                          "bm25.snapshot does not decode ([HELVO-008] Index corrupted: BM25 "
                          "snapshot version mismatch: got 3, expected 1 or 2); the text index "
                          "is rebuilt from the payloads"),
            1u);
}

// Writers on several threads while snapshots are taken: every acknowledged change is in the
// snapshot or in the log, so a reopen gives back exactly the live index.
TEST(Bm25PersistenceTest, SnapshotsBesideWritersLoseNothing) {
  TempDir dir;
  Bm25Index index;
  const JsonValue seed = text_payload("seed document");
  ASSERT_TRUE(index.index_point_text(dir.path(), 999999, &seed).has_value());
  constexpr int kThreads = 3;
  constexpr int kPerThread = 40;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::uint64_t id = static_cast<std::uint64_t>(t * 1000 + i % 15);
        const JsonValue p = text_payload("word" + std::to_string(i) + " shared");
        ASSERT_TRUE(index.index_point_text(dir.path(), id, i % 7 == 6 ? nullptr : &p));
      }
    });
  }
  for (int s = 0; s < 10; ++s) ASSERT_TRUE(index.write_snapshot(dir.path()).has_value());
  for (auto& w : writers) w.join();
  auto restored = load_bm25(dir.path());
  ASSERT_TRUE(restored.has_value());
  ASSERT_NE(restored->get(), nullptr);
  const auto want = index.copy_state();
  const auto got = (*restored)->copy_state();
  EXPECT_EQ(got.documents, want.documents);
  EXPECT_EQ(got.doc_count, want.doc_count);
  EXPECT_EQ((*restored)->search("shared word3", 100), index.search("shared word3", 100));
}

}  // namespace
}  // namespace helvodb

namespace helvodb {
namespace {

// The scoring written out plainly: every document scored against every query term in query
// order, in f32, kept above 0, best first with ties by id.
std::vector<Bm25Hit> brute_force_bm25(const std::map<std::uint64_t, std::string>& docs,
                                      std::string_view query, std::size_t k) {
  const auto terms = tokenize_text(query);
  std::map<std::uint64_t, std::vector<std::string>> tokens;
  std::uint64_t total = 0;
  for (const auto& [id, text] : docs) {
    auto t = tokenize_text(text);
    if (t.empty()) continue;
    total += t.size();
    tokens.emplace(id, std::move(t));
  }
  if (tokens.empty() || terms.empty()) return {};
  const float n = static_cast<float>(tokens.size());
  const float avgdl = static_cast<float>(total) / n;
  std::vector<float> idf;
  for (const auto& term : terms) {
    std::size_t df = 0;
    for (const auto& [id, t] : tokens) df += std::ranges::count(t, term) > 0 ? 1 : 0;
    const float f = static_cast<float>(df);
    idf.push_back(df == 0 ? 0.0f : std::log((n - f + 0.5f) / (f + 0.5f) + 1.0f));
  }
  std::vector<Bm25Hit> hits;
  for (const auto& [id, t] : tokens) {
    const float norm = 1.2f * (static_cast<float>(t.size()) * 0.75f / avgdl + (1.0f - 0.75f));
    float score = -0.0f;
    for (std::size_t i = 0; i < terms.size(); ++i) {
      const auto tf = static_cast<float>(std::ranges::count(t, terms[i]));
      if (tf != 0) score += 2.2f * tf * idf[i] / (tf + norm);
    }
    if (score > 0) hits.push_back({id, score});
  }
  std::ranges::sort(hits, [](const Bm25Hit& a, const Bm25Hit& b) {
    return a.score != b.score ? a.score > b.score : a.point_id < b.point_id;
  });
  if (hits.size() > k) hits.resize(k);
  return hits;
}

TEST(Bm25ScoringTest, DocumentRecordAndRepeatedQueryTerms) {
  Bm25Index index;
  index.add_document(1, "The the THE cat");
  const auto doc = index.copy_state().documents.at(1);
  EXPECT_EQ(doc.term_counts,
            (std::unordered_map<std::string, std::uint32_t>{{"the", 3}, {"cat", 1}}));
  EXPECT_EQ(doc.length, 4u);

  // One document: idf = ln((1 - 1 + 0.5) / (1 + 0.5) + 1) = ln(4/3) per matching occurrence
  // (its length is the average, so the tf factor is 1 for tf 1).
  Bm25Index one;
  one.add_document(9, "alpha beta");
  EXPECT_FLOAT_EQ(one.search("alpha", 5).at(0).score, std::log(4.0f / 3.0f));
  EXPECT_FLOAT_EQ(one.search("alpha beta", 5).at(0).score, 2 * std::log(4.0f / 3.0f));

  Bm25Index many;
  many.add_document(1, "cat dog");
  many.add_document(2, "cat cat bird");
  many.add_document(3, "dog fish");
  many.add_document(4, "cat");
  const auto once = many.search("cat", 10);
  const auto twice = many.search("cat cat", 10);
  ASSERT_EQ(once.size(), 3u);
  ASSERT_EQ(ids_of(twice), ids_of(once));
  for (std::size_t i = 0; i < once.size(); ++i) EXPECT_FLOAT_EQ(twice[i].score, 2 * once[i].score);

  // Queries without terms, k = 0, and an index without documents answer nothing.
  EXPECT_TRUE(many.search("a b c", 10).empty());
  EXPECT_TRUE(many.search("1 2 ...", 10).empty());
  EXPECT_TRUE(many.search("cat", 0).empty());
  EXPECT_TRUE(Bm25Index().search("cat", 10).empty());
  // A k above the matches answers every match.
  EXPECT_EQ(many.search("cat dog fish bird", 100).size(), 4u);
}

TEST(Bm25ScoringTest, PostingListTurnsIntoABitmapAtOneThousand) {
  Bm25Index index;
  std::map<std::uint64_t, std::string> docs;
  for (std::uint64_t id = 1; id <= 999; ++id) {
    docs[id] = "common " + std::string(id % 7 == 0 ? "rare " : "") + "w" + std::to_string(id % 13);
    index.add_document(id, docs[id]);
  }
  EXPECT_FALSE(index.term_uses_bitmap("common"));
  const auto before = index.search("common rare w3", 50);
  EXPECT_EQ(before, brute_force_bm25(docs, "common rare w3", 50));

  docs[1000] = "common w0";
  index.add_document(1000, docs[1000]);
  EXPECT_TRUE(index.term_uses_bitmap("common"));
  EXPECT_EQ(index.search("common rare w3", 50), brute_force_bm25(docs, "common rare w3", 50));
  // The form stays after removals.
  index.remove_document(1000);
  docs.erase(1000);
  EXPECT_TRUE(index.term_uses_bitmap("common"));
  EXPECT_EQ(index.search("common rare w3", 50), before);
}

TEST(Bm25ScoringTest, ScoresEqualABruteForceEvaluation) {
  // 5,000 documents over a skewed vocabulary of 300 words; queries of one to four terms, some
  // repeated, some unknown.
  std::mt19937_64 rng(55);
  std::vector<std::string> words;
  for (int i = 0; i < 300; ++i) words.push_back("w" + std::to_string(i * 7919 % 100003));
  auto word = [&] {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return words[static_cast<std::size_t>(u * u * u * static_cast<double>(words.size()))];
  };
  Bm25Index index;
  std::map<std::uint64_t, std::string> docs;
  for (std::uint64_t id = 0; id < 5000; ++id) {
    std::string text;
    const int len = 3 + static_cast<int>(rng() % 30);
    for (int j = 0; j < len; ++j) text += word() + " ";
    docs[id * 3 + 1] = text;
    index.add_document(id * 3 + 1, text);
  }
  for (int q = 0; q < 40; ++q) {
    std::string query;
    const int terms = 1 + q % 4;
    for (int j = 0; j < terms; ++j) query += word() + " ";
    if (q % 5 == 0) query += "unknownword";
    if (q % 7 == 0) query += " " + query;
    const auto got = index.search(query, 10);
    const auto want = brute_force_bm25(docs, query, 10);
    ASSERT_EQ(got.size(), want.size()) << query;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_FLOAT_EQ(got[i].score, want[i].score) << query << " #" << i;
    }
    EXPECT_EQ(got.front().score, want.front().score) << query;
  }
}

}  // namespace
}  // namespace helvodb

namespace helvodb {
namespace {

// The batch path (numbers taken in batch order, postings built one dictionary shard per thread)
// and the one-pass restore against the plain ones: one change at a time, and the snapshot
// decoded into a state. Enough documents that the batch runs on several threads and the restore
// reads several pieces.
TEST(Bm25BatchTest, BatchesAndTheOnePassRestoreMatchTheOneByOneIndex) {
  std::mt19937_64 rng(5255);
  std::vector<std::string> words;
  for (int i = 0; i < 2000; ++i) words.push_back("t" + std::to_string(i * 7919 % 100003));
  words.push_back("Émile");  // non-ASCII, with a capital
  auto text = [&] {
    std::string out;
    const int len = 1 + static_cast<int>(rng() % 40);
    for (int j = 0; j < len; ++j) {
      const double u = std::uniform_real_distribution<double>(0, 1)(rng);
      out += words[static_cast<std::size_t>(u * u * static_cast<double>(words.size()))] + " ";
    }
    return out;
  };
  Bm25Index one_by_one;
  Bm25Index batched;
  // Round 1 fills; round 2 rewrites some points, empties some (their numbers are freed and
  // reused) and adds new ones.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::pair<std::uint64_t, std::string>> texts;
    for (std::uint64_t id = 0; id < 6000; ++id) {
      if (round == 1 && id % 3 != 0) continue;
      std::string t = round == 1 && id % 2 == 0 ? std::string("a !") : text();
      texts.emplace_back(round == 1 ? id + 3000 : id, std::move(t));
    }
    for (const auto& [id, t] : texts) one_by_one.add_document(id, t);
    batched.add_documents(bm25_text_changes(texts));
    const Bm25State want = one_by_one.copy_state();
    const Bm25State got = batched.copy_state();
    EXPECT_EQ(got, want) << "round " << round;
  }
  for (int q = 0; q < 20; ++q) {
    const std::string query = text();
    EXPECT_EQ(batched.search(query, 10), one_by_one.search(query, 10)) << query;
  }
  // A term's postings turn into the bitmap form in a batch too.
  EXPECT_EQ(batched.term_uses_bitmap(words[0]), one_by_one.term_uses_bitmap(words[0]));

  const std::string bytes = batched.encode_snapshot();
  auto state = decode_bm25_snapshot(bytes);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, batched.copy_state());
  const auto restored = Bm25Index::from_snapshot_bytes(bytes);
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(restored->copy_state(), batched.copy_state());
  for (int q = 0; q < 20; ++q) {
    const std::string query = text();
    EXPECT_EQ(restored->search(query, 10), batched.search(query, 10)) << query;
  }
}

// Both snapshot forms against the live index: restored from either, the index answers the
// same, and keeps answering the same as the same removals and additions go on in both (the
// postings form restores each document's term slots, which removals rely on).
TEST(Bm25BatchTest, BothSnapshotFormsRestoreAnIndexThatEditsLikeTheLiveOne) {
  const std::uint64_t seed = 9001;
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  std::vector<std::string> words;
  for (int i = 0; i < 3000; ++i) words.push_back("w" + std::to_string(i * 7919 % 100003));
  auto text = [&] {
    std::string out;
    const int len = 1 + static_cast<int>(rng() % 30);
    for (int j = 0; j < len; ++j) {
      const double u = std::uniform_real_distribution<double>(0, 1)(rng);
      out += words[static_cast<std::size_t>(u * u * u * static_cast<double>(words.size()))] + " ";
    }
    return out;
  };
  Bm25Index live;
  std::vector<std::pair<std::uint64_t, std::string>> texts;
  for (std::uint64_t id = 0; id < 5000; ++id) texts.emplace_back(id * 3, text());
  live.add_documents(bm25_text_changes(texts));
  // Holes in the numbers and in the postings: removed points, rewritten ones.
  for (std::uint64_t id = 0; id < 15000; id += 7) live.remove_document(id);
  for (std::uint64_t id = 1; id < 600; id += 5) live.add_document(id * 3, text());
  ASSERT_TRUE(live.term_uses_bitmap(words[0]));
  const std::string postings = live.encode_snapshot();
  const std::string documents = encode_bm25_snapshot(live.copy_state());
  ASSERT_EQ(static_cast<std::uint8_t>(postings[0]), 2);
  ASSERT_EQ(static_cast<std::uint8_t>(documents[0]), 1);
  auto from_postings = Bm25Index::from_snapshot_bytes(postings);
  auto from_documents = Bm25Index::from_snapshot_bytes(documents);
  ASSERT_NE(from_postings, nullptr);
  ASSERT_NE(from_documents, nullptr);
  auto state = decode_bm25_snapshot(postings);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, live.copy_state());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(from_postings->copy_state(), live.copy_state());
    EXPECT_EQ(from_documents->copy_state(), live.copy_state());
    for (int q = 0; q < 30; ++q) {
      const std::string query = text();
      const auto want = live.search(query, 10);
      EXPECT_EQ(from_postings->search(query, 10), want) << query;
      EXPECT_EQ(from_documents->search(query, 10), want) << query;
    }
    for (int edit = 0; edit < 400; ++edit) {
      const std::uint64_t id = (rng() % 5200) * 3;
      if (rng() % 2 == 0) {
        live.remove_document(id);
        from_postings->remove_document(id);
        from_documents->remove_document(id);
      } else {
        const std::string t = text();
        live.add_document(id, t);
        from_postings->add_document(id, t);
        from_documents->add_document(id, t);
      }
    }
  }
  // What a restored index writes restores again to the same.
  auto again = Bm25Index::from_snapshot_bytes(from_postings->encode_snapshot());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->copy_state(), live.copy_state());

  // A folder holding the documents form opens, and its next checkpoint writes the postings
  // form.
  TempDir dir;
  write_file(dir / "bm25.snapshot", encode_bm25_snapshot(live.copy_state()));
  write_file(dir / "bm25.wal", log_header(true));
  auto opened = load_bm25(dir.path());
  ASSERT_TRUE(opened.has_value());
  ASSERT_NE(opened->get(), nullptr);
  EXPECT_EQ((*opened)->copy_state(), live.copy_state());
  ASSERT_TRUE((*opened)->write_snapshot(dir.path()).has_value());
  EXPECT_EQ(static_cast<std::uint8_t>(read_file(dir / "bm25.snapshot")[0]), 2);
  auto reopened = load_bm25(dir.path());
  ASSERT_TRUE(reopened.has_value());
  ASSERT_NE(reopened->get(), nullptr);
  EXPECT_EQ((*reopened)->copy_state(), live.copy_state());
}

}  // namespace
}  // namespace helvodb
