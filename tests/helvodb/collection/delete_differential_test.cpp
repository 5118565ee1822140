// Deletes against a plain reference: seeded runs of upserts (with and without payloads), deletes
// (stored ids, ids that never existed, ids named twice, requests far larger than the collection,
// and every stored point at once), flushes and reopens. After every step the collection holds
// exactly the reference's points: their vectors and payloads, the point count, the vector index's
// ids, exact vector search, the text index's matches, and (in the run with payload indexes) the
// secondary and label indexes. One run has no index that needs the old payloads, so the delete
// skips reading them; the other has both kinds. A third run spreads the ids over the whole 64-bit
// range (the delete's probe of the stored ids then cannot use their density); a fourth stores now
// and then an id far from the rest, so that the stores' id bits give up and take up again. The
// steps also compact the stores and fail deletes at their sync, and after each step the stores'
// id bits, where kept, answer exactly the reference for every id the run can name.
//
// HELVODB_DELETE_SEED=<n> replays one seed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/fs_fault_injection.h"
#include "helvodb/collection/collection.h"
#include "points_fixture.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {

namespace fs = std::filesystem;
using point_testing::json;
using Ids = std::vector<std::uint64_t>;

constexpr std::size_t kDim = 4;
constexpr std::uint64_t kIdSpace = 1000;
constexpr std::uint64_t kGroups = 5;

struct Stored {
  std::vector<float> vector;
  std::optional<std::string> payload;  // JSON text
  std::uint64_t version = 0;
};
using Reference = std::map<std::uint64_t, Stored>;

std::string group_word(std::uint64_t g) { return "grp" + std::to_string(g); }
std::string version_word(std::uint64_t id, std::uint64_t version) {
  return "v" + std::to_string(id) + "x" + std::to_string(version);
}

std::string payload_text(std::uint64_t id, std::uint64_t version, bool labelled) {
  const std::uint64_t g = (id + version) % kGroups;
  std::string text = R"({"k":)" + std::to_string(g) + R"(,"text":")" + group_word(g) + " " +
                     version_word(id, version) + "\"";
  if (labelled) text += R"(,"_labels":["L)" + std::to_string(g) + "\"]";
  return text + "}";
}

struct DeleteRun {
  const char* name;
  bool payload_indexes;  // a secondary index on "k" and labels in every payload
  bool spread = false;   // ids spread over the 64-bit range, not 0 to kIdSpace - 1
  bool far = false;      // now and then an id far from the others (kFarIds)
};

// The far ids of the run that stores them: each alone spreads the ids too wide for their bits.
constexpr std::uint64_t kFarBase = std::uint64_t{1} << 40;
constexpr std::uint64_t kFarIds = 8;

// The stored id of index `i`: the index itself, or spread by an odd multiplier (a bijection, so
// indexes from kIdSpace on never name a stored point).
std::uint64_t id_of(std::uint64_t i, bool spread) { return spread ? i * 0x9E3779B97F4A7C15ull : i; }

class DeleteDifferentialTest : public ::testing::TestWithParam<DeleteRun> {};

// "" or how the ids of an exact top-5 search for `q` differ from brute force over `ref`.
std::string exact_mismatch(const Reference& ref, const std::vector<float>& q,
                           const std::vector<std::uint64_t>& got) {
  std::vector<std::pair<float, std::uint64_t>> brute;
  for (const auto& [id, s] : ref) {
    float d = 0;
    for (std::size_t i = 0; i < kDim; ++i) d += (s.vector[i] - q[i]) * (s.vector[i] - q[i]);
    brute.emplace_back(d, id);
  }
  std::ranges::sort(brute);
  if (got.size() != std::min<std::size_t>(5, ref.size())) return "exact search: count";
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto it = std::ranges::find_if(brute, [&](const auto& b) { return b.second == got[i]; });
    if (it == brute.end()) return "exact search answers a deleted point";
    if (it->first != brute[i].first) return "exact search differs from brute force";
  }
  return "";
}

// "" or the first id the stores' id bits answer otherwise than the reference (where a store keeps
// them; every reference point has a vector, and a payload where it has one). `bits_kept` asks the
// stores to keep them at all.
std::string compare_id_bits(Collection& c, const Reference& ref, const Ids& named, bool bits_kept) {
  auto vector_lock = c.vector_storage->lock_shared();
  auto payload_lock = c.payload_storage->lock_shared();
  const ShardedOffsetIndex& vectors = c.vector_storage->get()->index();
  const LogPayloadStorage& payloads = *c.payload_storage->get();
  if (bits_kept && (!vectors.ids_as_bits() || !payloads.ids_as_bits())) {
    return "the id bits were given up";
  }
  for (const std::uint64_t id : named) {
    const auto it = ref.find(id);
    if (vectors.ids_as_bits() && vectors.holds(id) != (it != ref.end())) {
      return "vector id bit of " + std::to_string(id);
    }
    const bool payload = it != ref.end() && it->second.payload.has_value();
    if (payloads.ids_as_bits() && payloads.holds(id) != payload) {
      return "payload id bit of " + std::to_string(id);
    }
  }
  return "";
}

// "" or the first difference between the collection and the reference.
std::string compare(Collection& c, const Reference& ref, bool payload_indexes,
                    const std::set<std::string>& gone_words, bool spread = false) {
  Ids all(kIdSpace);
  for (std::uint64_t i = 0; i < kIdSpace; ++i) all[i] = id_of(i, spread);
  const auto points = c.fetch_points(all);
  for (std::uint64_t i = 0; i < kIdSpace; ++i) {
    const std::uint64_t id = all[i];
    const auto it = ref.find(id);
    const auto& got = points[i];
    if (it == ref.end()) {
      if (got) return "point " + std::to_string(id) + " should be gone";
      continue;
    }
    if (!got) return "point " + std::to_string(id) + " is missing";
    if (got->vector != it->second.vector) return "point " + std::to_string(id) + ": vector";
    const std::optional<JsonValue> want =
        it->second.payload ? std::optional(json(*it->second.payload)) : std::nullopt;
    if (got->payload != want) return "point " + std::to_string(id) + ": payload";
  }
  Ids live;
  for (const auto& [id, s] : ref) live.push_back(id);
  if (c.sorted_point_ids() != live) return "sorted_point_ids differ";
  if (c.point_count() != ref.size()) return "point_count " + std::to_string(c.point_count());
  const bool index_ok = c.index->read([&](const std::unique_ptr<HnswIndex>& index) {
    if (index->len() != ref.size()) return false;
    return std::ranges::all_of(live, [&](std::uint64_t id) { return index->contains(id); });
  });
  if (!index_ok) return "the vector index holds other ids";
  // Exact search over the live points only.
  if (!ref.empty()) {
    const std::vector<float> q = ref.begin()->second.vector;
    const auto hits = c.index->read([&](const std::unique_ptr<HnswIndex>& index) {
      return index->search_with_quality(q, 5, quality::Perfect{});
    });
    if (!hits) return "exact search failed";
    std::vector<std::uint64_t> got;
    for (const auto& hit : *hits) got.push_back(hit.id);
    if (auto wrong = exact_mismatch(ref, q, got); !wrong.empty()) return wrong;
  }
  // Text: every group word finds exactly the live points that carry it; the words of deleted or
  // replaced versions find nothing.
  for (std::uint64_t g = 0; g < kGroups; ++g) {
    std::set<std::uint64_t> want, got;
    for (const auto& [id, s] : ref) {
      if (s.payload && (id + s.version) % kGroups == g) want.insert(id);
    }
    for (const auto& hit :
         c.bm25->get()->search(group_word(g), std::max<std::size_t>(kIdSpace, ref.size()) + 10)) {
      got.insert(hit.point_id);
    }
    if (got != want) return "text matches of " + group_word(g);
    if (!payload_indexes) continue;
    const auto key_ids = c.secondary_indexes->find("k")->ids(SecondaryIndexKey(double(g)));
    if (std::set<std::uint64_t>(key_ids.begin(), key_ids.end()) != want) {
      return "secondary index key " + std::to_string(g);
    }
    const auto labelled = c.label_index->read([&](const LabelIndex& l) {
      std::set<std::uint64_t> out;
      if (auto bits = l.nodes_with_all_labels({"L" + std::to_string(g)})) {
        for (std::uint32_t v : bits->values()) out.insert(v);
      }
      return out;
    });
    if (labelled != want) return "label L" + std::to_string(g);
  }
  for (const std::string& word : gone_words) {
    if (!c.bm25->get()->search(word, 5).empty()) return "text of a gone version: " + word;
  }
  return "";
}

TEST_P(DeleteDifferentialTest, DeletesMatchAPlainReferenceThroughReopens) {
  const DeleteRun run = GetParam();
  const char* env = std::getenv("HELVODB_DELETE_SEED");
  const std::uint32_t seed = env != nullptr
                                 ? static_cast<std::uint32_t>(std::strtoul(env, nullptr, 10))
                                 : std::random_device{}();
  std::cout << "delete differential (" << run.name << ") seed " << seed << "\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  tavlo::testing::TempDir tmp;
  const fs::path dir = tmp.path() / "c";
  auto created = Collection::create(dir, point_testing::point_config(kDim));
  ASSERT_TRUE(created.has_value()) << created.error().message();
  std::optional<Collection> c(std::move(*created));
  if (run.payload_indexes) {
    ASSERT_TRUE(c->create_index("k").has_value());
  }

  Reference ref;
  std::map<std::uint64_t, std::uint64_t> versions;
  std::set<std::string> gone_words;
  std::uniform_real_distribution<float> coord(-10.0f, 10.0f);
  const auto forget = [&](std::uint64_t id) {
    const auto it = ref.find(id);
    if (it == ref.end()) return;
    if (it->second.payload) gone_words.insert(version_word(id, it->second.version));
    ref.erase(it);
  };
  for (int step = 0; step < 60; ++step) {
    const unsigned kind = rng() % 100;
    std::string what;
    if (kind < 45) {
      what = "upsert";
      std::vector<Point> batch;
      const std::size_t n = 1 + rng() % 200;
      for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t id = id_of(rng() % kIdSpace, run.spread);
        if (run.far && rng() % 150 == 0) id = kFarBase * (1 + rng() % kFarIds);
        Stored s;
        s.version = ++versions[id];
        for (std::size_t d = 0; d < kDim; ++d) s.vector.push_back(coord(rng));
        if (rng() % 5 != 0) s.payload = payload_text(id, s.version, run.payload_indexes);
        batch.push_back(point_testing::point(id, s.vector, s.payload));
        forget(id);
        ref[id] = std::move(s);
      }
      ASSERT_TRUE(c->upsert(std::move(batch)).has_value());
    } else if (kind < 85) {
      what = "delete";
      Ids ids;
      const std::size_t n = 1 + rng() % 30;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t pick = rng() % 4;
        if (pick == 0 && !ref.empty()) {
          auto it = ref.begin();
          std::advance(it, rng() % ref.size());
          ids.push_back(it->first);
          ids.push_back(it->first);  // named twice
        } else if (pick == 1) {
          ids.push_back(id_of(1000000 + rng() % 1000, run.spread));  // never stored
          if (run.far) ids.push_back(kFarBase * (1 + rng() % kFarIds));
        } else {
          ids.push_back(id_of(rng() % kIdSpace, run.spread));
        }
      }
      if (rng() % 8 == 0) {
        // A request far larger than the collection, its stored ids spread among absent ones,
        // and enough of them stored to take the path that overlaps the logs.
        what = "large delete";
        const std::uint64_t from = rng() % (kIdSpace / 2);
        for (std::uint64_t i = from; i < from + kIdSpace / 2; ++i)
          ids.push_back(id_of(i, run.spread));
        for (std::uint64_t i = 0; i < 300000; ++i) ids.push_back(id_of(5000000 + i, run.spread));
        std::shuffle(ids.begin(), ids.end(), rng);
      } else if (rng() % 8 == 0) {
        // Every stored point at once: each map and posting list loses all its entries, and the
        // next upserts start again in an empty collection.
        what = "delete all";
        for (const auto& [id, s] : ref) ids.push_back(id);
        std::shuffle(ids.begin(), ids.end(), rng);
      }
      if (rng() % 6 == 0) {
        // The vector log's sync fails: the deletion changes nothing.
        what += " with a failed sync";
        tavlo::inject_fs_fault_for_testing(tavlo::FsCall::fsync, 1, EIO);
        const auto deleted = c->delete_points(ids);
        const bool fired = tavlo::clear_fs_fault_for_testing();
        if (fired) {
          ASSERT_FALSE(deleted.has_value()) << "step " << step;
        } else {
          // Nothing stored was named: nothing was synced.
          ASSERT_TRUE(deleted.has_value()) << "step " << step;
          for (std::uint64_t id : ids) ASSERT_FALSE(ref.contains(id)) << "step " << step;
        }
      } else {
        for (std::uint64_t id : ids) forget(id);
        ASSERT_TRUE(c->delete_points(ids).has_value());
      }
    } else if (kind < 89) {
      what = "compact";
      ASSERT_TRUE(c->compact_storage().has_value());
    } else if (kind < 95) {
      what = "reopen";
      c.reset();
      auto reopened = Collection::open(dir);
      ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
      c.emplace(std::move(*reopened));
      // Points the open left to its background link wait in the pending buffer: the
      // collection's exact search answers with them already, the index alone once linked.
      if (!ref.empty()) {
        const std::vector<float> q = ref.begin()->second.vector;
        const auto rows =
            c->search(q, 5, requested_search(5, SearchParams{.quality = quality::Perfect{}}));
        ASSERT_TRUE(rows.has_value()) << rows.error().message();
        std::vector<std::uint64_t> got;
        for (const auto& row : *rows) got.push_back(row.point.id);
        ASSERT_EQ(exact_mismatch(ref, q, got), "") << "step " << step << " (open)";
      }
      c->link_pending_vectors();
    } else {
      what = "flush";
      ASSERT_TRUE(c->flush().has_value());
    }
    const std::string wrong = compare(*c, ref, run.payload_indexes, gone_words, run.spread);
    ASSERT_EQ(wrong, "") << "step " << step << " (" << what << ")";
    Ids named;
    for (std::uint64_t i = 0; i < kIdSpace + 10; ++i) named.push_back(id_of(i, run.spread));
    for (std::uint64_t i = 0; i <= kFarIds + 1; ++i) named.push_back(kFarBase * i);
    for (const auto& [id, s] : ref) named.push_back(id);
    const std::string bits_wrong = compare_id_bits(*c, ref, named, !run.spread && !run.far);
    ASSERT_EQ(bits_wrong, "") << "step " << step << " (" << what << ")";
  }
}

// A deletion whose vector log cannot be synced or written fails and leaves every point whole, in
// memory and after a reopen: the payload, text and graph removals, prepared beside it, change
// nothing. The cases: a small deletion, a large one of every point (the graph's id maps built
// again), a large one of every third point (erased one by one), and two of more than 4,096
// points; then requests of 100,000 and 200,000 ids, mostly absent (the request probed in pieces
// side by side; in the larger, the log's entries written in parts as the probe settles them),
// failing at the sync or at the write of the first, a middle or the last part.
TEST(DeleteFailureTest, AVectorLogFailureLeavesEveryPointWhole) {
  struct Case {
    std::uint64_t count;
    std::uint64_t every;  // the deletion names every `every`-th point
    bool padded = false;  // among absent ids, `padded_to` in all
    tavlo::FsCall fails = tavlo::FsCall::fsync;
    int nth = 1;  // the failing call, counted from the deletion's start
    std::size_t padded_to = 100000;
  };
  // More than 4,096 points: every point, and every second one (each shard of the vector store's
  // index then built again from the ids it keeps).
  // 9,000 points' entries are about 117,000 bytes: four writes of the log, made as the probe of
  // a request of 200,000 ids settles its pieces.
  constexpr auto kWrite = tavlo::FsCall::append;
  for (const Case k :
       {Case{3, 1}, Case{600, 1}, Case{900, 3}, Case{4500, 1}, Case{9000, 2}, Case{9000, 1, true},
        Case{3000, 3, true}, Case{9000, 1, true, kWrite, 1, 200000},
        Case{9000, 1, true, kWrite, 2, 200000}, Case{9000, 1, true, kWrite, 4, 200000}}) {
    const std::uint64_t count = k.count;
    SCOPED_TRACE(std::to_string(count) + " points, every " + std::to_string(k.every) +
                 (k.padded ? ", padded" : "") + ", failing call " + std::to_string(k.nth) +
                 (k.fails == kWrite ? " of the writes" : " of the syncs"));
    tavlo::testing::TempDir tmp;
    const fs::path dir = tmp.path() / "c";
    auto created = Collection::create(dir, point_testing::point_config(kDim));
    ASSERT_TRUE(created.has_value());
    std::optional<Collection> c(std::move(*created));
    ASSERT_TRUE(c->create_index("k").has_value());
    Reference ref;
    std::vector<Point> batch;
    for (std::uint64_t id = 0; id < count; ++id) {
      Stored s{{float(id), 1, 2, 3}, payload_text(id, 1, true), 1};
      batch.push_back(point_testing::point(id, s.vector, s.payload));
      ref[id] = std::move(s);
    }
    ASSERT_TRUE(c->upsert(std::move(batch)).has_value());
    Ids all;
    Reference kept;
    for (const auto& [id, s] : ref) {
      if (id % k.every == 0) {
        all.push_back(id);
      } else {
        kept[id] = s;
      }
    }
    if (k.padded) {
      Ids padded;
      const std::size_t spacing = k.padded_to / all.size();
      for (std::uint64_t i = 0; padded.size() < k.padded_to; ++i) {
        padded.push_back(i % spacing == 0 && i / spacing < all.size() ? all[i / spacing]
                                                                      : 1000000 + i);
      }
      all = std::move(padded);
    }
    const auto log_before = fs::file_size(dir / "vectors.wal");
    tavlo::inject_fs_fault_for_testing(k.fails, k.nth, EIO);
    const auto deleted = c->delete_points(all);
    EXPECT_TRUE(tavlo::clear_fs_fault_for_testing());
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(fs::file_size(dir / "vectors.wal"), log_before);
    ASSERT_EQ(compare(*c, ref, true, {}), "");
    Ids named;
    for (std::uint64_t id = 0; id <= count; ++id) named.push_back(id);
    ASSERT_EQ(compare_id_bits(*c, ref, named, true), "");
    c.reset();
    auto reopened = Collection::open(dir);
    ASSERT_TRUE(reopened.has_value());
    ASSERT_EQ(compare(*reopened, ref, true, {}), "");
    // And the same deletion goes through once the disk answers again.
    ASSERT_TRUE(reopened->delete_points(all).has_value());
    ASSERT_EQ(compare(*reopened, kept, true, {}), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, DeleteDifferentialTest,
                         ::testing::Values(DeleteRun{"text only", false},
                                           DeleteRun{"payload indexes", true},
                                           DeleteRun{"spread ids", false, true},
                                           DeleteRun{"far ids", false, false, true}),
                         [](const auto& info) {
                           if (info.param.spread) return std::string("SpreadIds");
                           if (info.param.far) return std::string("FarIds");
                           return std::string(info.param.payload_indexes ? "PayloadIndexes"
                                                                         : "TextOnly");
                         });

}  // namespace
}  // namespace helvodb
