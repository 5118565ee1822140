// A power cut at every write and sync point of FLUSH FULL while writers store vectors, node
// payloads, edges and text: after the cut the directory holds what a file system may keep, and
// reopening must give every acknowledged change, each interrupted one old or new.

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "collection_fixture.h"
#include "helvodb/core/log.h"
#include "support/power_cut.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {
namespace fs = std::filesystem;
using testing::json;
using testing::open_collection;
using testing::put_point;
using testing::vector_config;

constexpr int kWriters = 3;
constexpr int kOpsPerWriter = 6;
constexpr int kMaxFlushes = 1;

enum class Kind { vector, node, edge, text };
// A key's value: a version, or nothing once removed.
using Value = std::optional<int>;
struct Record {
  std::optional<Value> acknowledged;  // the last change the caller was told succeeded
  std::optional<Value> in_flight;     // the change that failed at the cut
};
using Records = std::map<std::pair<Kind, std::uint64_t>, Record>;

std::vector<float> vec(int version) { return {static_cast<float>(version), 1.0F, 0.5F, -1.0F}; }
JsonValue node_payload(int version) {
  return json(R"({"_labels":["N"],"v":)" + std::to_string(version) + "}");
}
JsonValue text_payload(int version) {
  return json(R"({"body":"word)" + std::to_string(version) + R"("})");
}

// Writer w owns vector ids, node ids, edge ids and text ids of its own. Op i, by i mod 5:
// vector, node payload, edge added, text, edge removed (the one added before).
bool write(Collection& c, int w, int i, Records& mine) {
  const std::uint64_t base = static_cast<std::uint64_t>(w) * 1000;
  const int version = i + 1;
  std::pair<Kind, std::uint64_t> key;
  Value value = version;
  bool ok = false;
  switch (i % 5) {
    case 0: {
      key = {Kind::vector, base + 1 + static_cast<std::uint64_t>(i % 2)};
      auto lock = c.vector_storage->lock_unique();
      ok = c.vector_storage->get()->store(key.second, vec(version)).has_value();
      break;
    }
    case 1:
      key = {Kind::node, base + 1};
      ok = c.upsert_graph_node(key.second, node_payload(version)).has_value();
      break;
    case 2:
      key = {Kind::edge, base + static_cast<std::uint64_t>(i)};
      ok = c.add_edge(GraphEdge{key.second, base + 1, base + 2, "E", {}}).has_value();
      break;
    case 3: {
      key = {Kind::text, base + 7};
      const JsonValue payload = text_payload(version);
      // Text is indexed from a stored payload, as on every write path: the open drops the
      // documents of points without one.
      {
        auto lock = c.payload_storage->lock_unique();
        ok = c.payload_storage->get()->store(key.second, payload).has_value();
      }
      ok = ok && c.bm25->get()->index_point_text(c.path, key.second, &payload).has_value();
      break;
    }
    default: {
      key = {Kind::edge, base + static_cast<std::uint64_t>(i - 2)};
      value = std::nullopt;
      auto removed = c.delete_edge(key.second);
      ok = removed.has_value() && *removed;
      break;
    }
  }
  if (ok) {
    mine[key].acknowledged = value;
  } else {
    mine[key].in_flight = value;
  }
  return ok;
}

Records run_threads(Collection& c) {
  std::vector<Records> per_writer(kWriters);
  std::atomic<int> running{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kOpsPerWriter; ++i) {
        if (!write(c, w, i, per_writer[static_cast<std::size_t>(w)])) break;
      }
      running.fetch_sub(1);
    });
  }
  threads.emplace_back([&] {
    for (int n = 0; n < kMaxFlushes && running.load() > 0; ++n) {
      if (!c.flush_full()) break;
    }
  });
  for (auto& t : threads) t.join();
  Records all;
  for (auto& r : per_writer) all.merge(r);
  return all;
}

// A collection with a vector, a payload, an edge and a text document, fully flushed.
Collection seeded(const fs::path& dir) {
  Collection c = open_collection(dir, vector_config(4));
  put_point(c, 999, vec(0), text_payload(0));
  const JsonValue text = text_payload(0);
  EXPECT_TRUE(c.bm25->get()->index_point_text(dir, 999, &text).has_value());
  EXPECT_TRUE(c.add_edge(GraphEdge{99999, 999, 999, "SEED", {}}).has_value());
  EXPECT_TRUE(c.flush_full().has_value());
  return c;
}

bool holds(const Collection& c, Kind kind, std::uint64_t id, const std::optional<Value>& value) {
  // Nothing: never written, so absent; a version: present with it; removed: absent.
  const bool present = value && *value;
  const int version = present ? **value : 0;
  switch (kind) {
    case Kind::vector: {
      auto v = c.vector_storage->get()->retrieve(id);
      if (!v) return false;
      return present ? *v == std::optional(vec(version)) : !v->has_value();
    }
    case Kind::node: {
      auto p = c.payload_storage->get()->retrieve(id);
      if (!p) return false;
      return present ? *p == std::optional(node_payload(version)) : !p->has_value();
    }
    case Kind::edge:
      return c.graph->edges().contains_edge(id) == present;
    case Kind::text: {
      const Bm25State state = c.bm25->get()->copy_state();
      auto it = state.documents.find(id);
      if (!present) return it == state.documents.end();
      Bm25Index probe;
      probe.add_document(id, payload_text(text_payload(version)));
      return it != state.documents.end() && it->second == probe.copy_state().documents.at(id);
    }
  }
  return false;
}

std::string found(const Collection& c, Kind kind, std::uint64_t id) {
  switch (kind) {
    case Kind::vector: {
      auto v = c.vector_storage->get()->retrieve(id);
      if (!v) return "error " + v.error().message;
      return *v ? std::to_string((**v)[0]) : "none";
    }
    case Kind::node: {
      auto p = c.payload_storage->get()->retrieve(id);
      if (!p) return "error " + p.error().message;
      return *p ? json_value_text(**p) : "none";
    }
    case Kind::edge:
      return c.graph->edges().contains_edge(id) ? "present" : "absent";
    case Kind::text: {
      const Bm25State state = c.bm25->get()->copy_state();
      return state.documents.contains(id) ? "document" : "none";
    }
  }
  return "";
}

TEST(FlushFullPowerCutTest, EveryWriteAndSyncPointWithWritersActive) {
  LogCapture quiet;
  int total = 0;
  {
    tavlo::testing::TempDir dir;
    Collection c = seeded(dir / "c");
    tavlo::testing::PowerCut count(dir / "c");
    const Records records = run_threads(c);
    for (const auto& [key, r] : records) ASSERT_FALSE(r.in_flight.has_value());
    total = count.calls();
  }
  ASSERT_GT(total, 0);
  std::cout << "write and sync points of an uncut run: " << total << "\n";
  // Every run starts from a copy of one seeded directory.
  tavlo::testing::TempDir seed;
  { Collection c = seeded(seed / "c"); }
  std::mt19937 random(5252);
  for (int cut_at = 1; cut_at <= total + total / 4; ++cut_at) {
    tavlo::testing::TempDir dir;
    const fs::path data = dir / "c";
    fs::copy(seed / "c", data, fs::copy_options::recursive);
    std::vector<fs::path> outs;
    Records records;
    {
      Collection c = open_collection(data, vector_config(4));
      tavlo::testing::PowerCut cut(data, cut_at);
      records = run_threads(c);
      // One state the disk could hold per cut: each reopen runs the full recovery.
      outs.push_back(dir / "after");
      fs::create_directory(outs.back());
      cut.materialize(outs.back(), random);
    }
    for (const fs::path& out : outs) {
      Collection reopened = open_collection(out, vector_config(4));
      if (::testing::Test::HasFailure()) return;
      EXPECT_TRUE(holds(reopened, Kind::edge, 99999, Value(1))) << "cut " << cut_at;
      EXPECT_TRUE(holds(reopened, Kind::text, 999, Value(0))) << "cut " << cut_at;
      for (const auto& [key, r] : records) {
        const auto [kind, id] = key;
        const bool ok = holds(reopened, kind, id, r.acknowledged) ||
                        (r.in_flight && holds(reopened, kind, id, r.in_flight));
        auto show = [](const std::optional<Value>& v) {
          return !v ? std::string("untouched") : !*v ? std::string("removed") : std::to_string(**v);
        };
        EXPECT_TRUE(ok) << "cut " << cut_at << " kind " << static_cast<int>(kind) << " id " << id
                        << ": acknowledged " << show(r.acknowledged) << ", in flight "
                        << show(r.in_flight) << " found " << found(reopened, kind, id);
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace helvodb
