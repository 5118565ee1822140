// Power cuts while several threads append to a log and another saves the index: the sparse save
// (three files, renames, log truncation) and the BM25 snapshot (atomic replace, log truncation).
// The cut lands at every write and sync point the run makes, in whatever interleaving the
// threads took; after it the directory holds what a file system may keep, and reopening must
// give every acknowledged change, each interrupted one old or new.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "helvodb/core/log.h"
#include "helvodb/text/bm25_index.h"
#include "helvodb/text/sparse_index.h"
#include "records/json/value.h"
#include "support/power_cut.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {
namespace fs = std::filesystem;

constexpr int kWriters = 3;
constexpr int kOpsPerWriter = 6;
constexpr int kPointsPerWriter = 2;
// Saves run back to back while the writers work, up to this many per run.
constexpr int kMaxSaves = 3;

// A point's value: a version, or nothing once removed.
using Value = std::optional<int>;

struct PointRecord {
  std::optional<Value> acknowledged;  // the last change the caller was told succeeded
  std::optional<Value> in_flight;     // the change that failed at the cut
};
using Records = std::map<std::uint64_t, PointRecord>;

struct Harness {
  std::function<bool(std::uint64_t id, const Value& value)> write;
  std::function<bool()> save;
};

// Runs the writers and the saver side by side until the writers are done or the cut stops them.
Records run_threads(const Harness& h) {
  std::vector<Records> per_writer(kWriters);
  std::atomic<int> running{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      Records& mine = per_writer[static_cast<std::size_t>(w)];
      for (int i = 0; i < kOpsPerWriter; ++i) {
        const std::uint64_t id =
            static_cast<std::uint64_t>(w * kPointsPerWriter + i % kPointsPerWriter + 1);
        const Value value = i % 4 == 3 ? Value() : Value(i + 1);
        if (!h.write(id, value)) {
          mine[id].in_flight = value;
          break;
        }
        mine[id].acknowledged = value;
      }
      running.fetch_sub(1);
    });
  }
  threads.emplace_back([&] {
    for (int saves = 0; saves < kMaxSaves && running.load() > 0; ++saves) {
      if (!h.save()) break;
    }
  });
  for (auto& t : threads) t.join();
  Records all;
  for (auto& r : per_writer) all.merge(r);
  return all;
}

// Counts the calls of an uncut run, then cuts at each of them (a few beyond, since the
// interleaving changes the count) and checks every state the disk may hold afterwards.
// `make` builds the harness over a fresh directory; `holds` tells whether the reopened directory
// shows `value` for point `id` (nothing: never written).
void cut_everywhere(
    const std::function<Harness(const fs::path&)>& make,
    const std::function<
        std::function<bool(std::uint64_t, const std::optional<Value>&)>(const fs::path&)>& reopen) {
  LogCapture quiet;
  int total = 0;
  {
    tavlo::testing::TempDir dir;
    Harness h = make(dir.path());
    tavlo::testing::PowerCut count(dir.path());
    const Records records = run_threads(h);
    for (const auto& [id, r] : records) ASSERT_FALSE(r.in_flight.has_value());
    total = count.calls();
  }
  ASSERT_GT(total, 0);
  std::cout << "write and sync points of an uncut run: " << total << "\n";
  std::mt19937 random(4646);
  for (int cut_at = 1; cut_at <= total + total / 4; ++cut_at) {
    tavlo::testing::TempDir dir;
    const fs::path data = dir / "c";
    fs::create_directory(data);
    Harness h = make(data);
    std::vector<fs::path> outs;
    Records records;
    {
      tavlo::testing::PowerCut cut(data, cut_at);
      records = run_threads(h);
      for (int v = 0; v < 2; ++v) {
        outs.push_back(dir / ("after-" + std::to_string(v)));
        fs::create_directory(outs.back());
        cut.materialize(outs.back(), random);
      }
    }
    for (const fs::path& out : outs) {
      auto holds = reopen(out);
      ASSERT_TRUE(holds) << "cut " << cut_at;
      for (const auto& [id, r] : records) {
        const bool ok = holds(id, r.acknowledged) || (r.in_flight && holds(id, r.in_flight));
        auto show = [](const std::optional<Value>& v) {
          return !v ? std::string("untouched") : !*v ? std::string("removed") : std::to_string(**v);
        };
        EXPECT_TRUE(ok) << "cut " << cut_at << " point " << id << ": acknowledged "
                        << show(r.acknowledged) << ", in flight " << show(r.in_flight);
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

SparseVector sparse_of(std::uint64_t id, int version) {
  return SparseVector{{1, static_cast<std::uint32_t>(2 + id % 3)},
                      {static_cast<float>(version), 0.5f}};
}

TEST(ConcurrentPowerCutTest, SparseSaveWithAppenders) {
  struct State {
    SparseIndex index;
  };
  std::vector<std::unique_ptr<State>> keep;
  cut_everywhere(
      [&](const fs::path& dir) {
        keep.push_back(std::make_unique<State>());
        SparseIndex* index = &keep.back()->index;
        const fs::path wal = dir / "sparse.wal";
        return Harness{
            [index, wal](std::uint64_t id, const Value& value) {
              if (!value) return index->remove_logged(wal, id).has_value();
              return index->upsert_logged(wal, {{id, sparse_of(id, *value)}}).has_value();
            },
            [index, dir] { return index->save(dir, "sparse").has_value(); }};
      },
      [](const fs::path& out) -> std::function<bool(std::uint64_t, const std::optional<Value>&)> {
        auto loaded = SparseIndex::load(out, "sparse");
        if (!loaded) {
          ADD_FAILURE() << loaded.error().message();
          return {};
        }
        // point -> its (term, weight) pairs
        auto points = std::make_shared<std::map<std::uint64_t, std::map<std::uint32_t, float>>>();
        if (*loaded) {
          for (const auto& [term, entry] : (*loaded)->merged_postings()) {
            for (const Posting& p : entry.first) (*points)[p.point_id][term] = p.weight;
          }
        }
        return [points](std::uint64_t id, const std::optional<Value>& value) {
          auto it = points->find(id);
          if (!value || !*value) return it == points->end();
          const SparseVector want = sparse_of(id, **value);
          std::map<std::uint32_t, float> pairs;
          for (std::size_t i = 0; i < want.indices.size(); ++i)
            pairs[want.indices[i]] = want.values[i];
          return it != points->end() && it->second == pairs;
        };
      });
}

JsonValue text_payload(std::uint64_t id, int version) {
  tavlo::records::json::Object o;
  o.set("body", JsonValue("word" + std::to_string(version) + " point" + std::to_string(id)));
  return JsonValue(std::move(o));
}

TEST(ConcurrentPowerCutTest, Bm25SnapshotWithAppenders) {
  std::vector<std::unique_ptr<Bm25Index>> keep;
  cut_everywhere(
      [&](const fs::path& dir) {
        keep.push_back(std::make_unique<Bm25Index>());
        Bm25Index* index = keep.back().get();
        // A snapshot exists before the cut, so the reopen restores rather than rebuilds.
        const JsonValue seed = text_payload(1000, 0);
        EXPECT_TRUE(index->index_point_text(dir, 1000, &seed).has_value());
        EXPECT_TRUE(index->write_snapshot(dir).has_value());
        return Harness{[index, dir](std::uint64_t id, const Value& value) {
                         if (!value) return index->index_point_text(dir, id, nullptr).has_value();
                         const JsonValue payload = text_payload(id, *value);
                         return index->index_point_text(dir, id, &payload).has_value();
                       },
                       [index, dir] { return index->write_snapshot(dir).has_value(); }};
      },
      [](const fs::path& out) -> std::function<bool(std::uint64_t, const std::optional<Value>&)> {
        auto restored = load_bm25(out);
        if (!restored || *restored == nullptr) {
          ADD_FAILURE() << (restored ? "no snapshot" : restored.error().message());
          return {};
        }
        auto state = std::make_shared<Bm25State>((*restored)->copy_state());
        if (!state->documents.contains(1000)) ADD_FAILURE() << "seed document lost";
        return [state](std::uint64_t id, const std::optional<Value>& value) {
          auto it = state->documents.find(id);
          if (!value || !*value) return it == state->documents.end();
          Bm25Index probe;
          const JsonValue payload = text_payload(id, **value);
          probe.add_document(id, payload_text(payload));
          return it != state->documents.end() && it->second == probe.copy_state().documents.at(id);
        };
      });
}

}  // namespace
}  // namespace helvodb
