// A collection survives its writer dying: a child runs a seeded script of upserts (with
// payloads, text and sparse vectors), deletes, edge writes, FLUSH and FLUSH FULL and is killed with
// SIGKILL at a random moment; power cuts land at every write and sync point of upserts that several
// threads run at once. Every reopen must hold exactly the acknowledged state: points, payloads,
// edges, and the answers of fixed text, vector and sparse queries. Only what the interrupted
// operation touched may be either old or new.
//
// The parent of the kill rounds never runs the engine itself (the checks run in a forked child
// too): a process that forks must not carry a started thread pool into its children.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "crash_support.h"
#include "helvodb/collection/collection.h"
#include "support/crash_child.h"
#include "support/power_cut.h"

namespace helvodb::crash {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDim = 8;
constexpr std::uint64_t kIdSpace = 120;

std::vector<float> vector_for(std::uint64_t id, std::uint64_t version) {
  std::vector<float> v(kDim);
  for (std::size_t i = 0; i < kDim; ++i) {
    v[i] = static_cast<float>((id * 7919 + version * 104729 + i * 31) % 1000) / 10.0f;
  }
  v[0] = static_cast<float>(id);
  v[1] = static_cast<float>(version);
  return v;
}

// A word that appears in one (id, version) payload only.
std::string word_for(std::uint64_t id, std::uint64_t version) {
  return "w" + std::to_string(id) + "x" + std::to_string(version);
}

// What one point holds in the model.
struct PointState {
  std::uint64_t version = 0;
  bool has_payload = false;
  bool has_sparse = false;
  bool operator==(const PointState&) const = default;
};

std::uint32_t sparse_term(std::uint64_t id) { return static_cast<std::uint32_t>(1000 + id); }

Point make_point(std::uint64_t id, const PointState& s) {
  Point p;
  p.id = id;
  p.vector = vector_for(id, s.version);
  if (s.has_payload) {
    JsonObject o;
    o.set("text", JsonValue("note " + word_for(id, s.version)));
    o.set("version", JsonValue(s.version));
    p.payload = JsonValue(std::move(o));
  }
  if (s.has_sparse) {
    p.sparse_vectors = NamedSparseVectors{
        {"", SparseVector{{sparse_term(id)}, {1.0f + static_cast<float>(s.version)}}}};
  }
  return p;
}

struct Model {
  std::map<std::uint64_t, PointState> points;
  std::map<std::uint64_t, GraphEdge> edges;
  std::map<std::uint64_t, std::uint64_t> versions;  // last version given to each id
  std::uint64_t next_edge = 1;
};

struct Upsert {
  std::vector<std::pair<std::uint64_t, PointState>> entries;
};
struct Delete {
  std::vector<std::uint64_t> ids;
};
struct AddEdge {
  GraphEdge edge;
};
struct DeleteEdge {
  std::uint64_t id;
};
struct Flush {
  bool full = false;  // FLUSH FULL
};
using Op = std::variant<Upsert, Delete, AddEdge, DeleteEdge, Flush>;

// The next operation of the script; the same generator state and model give the same op.
Op next_op(std::mt19937& random, Model& m) {
  const unsigned kind = random() % 100;
  if (kind < 55 || m.points.empty()) {
    Upsert u;
    const std::size_t n = 1 + random() % 12;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t id = 1 + random() % kIdSpace;
      PointState s;
      s.version = ++m.versions[id];
      s.has_payload = random() % 10 != 0;
      s.has_sparse = random() % 3 == 0;
      u.entries.emplace_back(id, s);
    }
    return u;
  }
  if (kind < 70) {
    Delete d;
    const std::size_t n = 1 + random() % 3;
    for (std::size_t i = 0; i < n; ++i) d.ids.push_back(1 + random() % kIdSpace);
    return d;
  }
  if (kind < 85) {
    GraphEdge e;
    e.id = m.next_edge++;
    e.source = 1 + random() % kIdSpace;
    e.target = 1 + random() % kIdSpace;
    e.label = random() % 2 == 0 ? "LINKS" : "CITES";
    e.properties.set("w", JsonValue(static_cast<std::uint64_t>(random() % 100)));
    return AddEdge{std::move(e)};
  }
  if (kind < 95 && !m.edges.empty()) {
    auto it = m.edges.begin();
    std::advance(it, random() % m.edges.size());
    return DeleteEdge{it->first};
  }
  return Flush{random() % 2 == 0};
}

void apply_op(Model& m, const Op& op) {
  if (const auto* u = std::get_if<Upsert>(&op)) {
    for (const auto& [id, s] : u->entries) m.points[id] = s;
  } else if (const auto* d = std::get_if<Delete>(&op)) {
    for (std::uint64_t id : d->ids) {
      m.points.erase(id);
      std::erase_if(m.edges,
                    [id](const auto& e) { return e.second.source == id || e.second.target == id; });
    }
  } else if (const auto* a = std::get_if<AddEdge>(&op)) {
    m.edges[a->edge.id] = a->edge;
  } else if (const auto* de = std::get_if<DeleteEdge>(&op)) {
    m.edges.erase(de->id);
  }
}

// Runs one operation; false when the engine refused it.
bool run(Collection& c, const Op& op) {
  if (const auto* u = std::get_if<Upsert>(&op)) {
    std::vector<Point> batch;
    for (const auto& [id, s] : u->entries) batch.push_back(make_point(id, s));
    return c.upsert(std::move(batch)).has_value();
  }
  if (const auto* d = std::get_if<Delete>(&op)) return c.delete_points(d->ids).has_value();
  if (const auto* a = std::get_if<AddEdge>(&op)) return c.add_edge(a->edge).has_value();
  if (const auto* de = std::get_if<DeleteEdge>(&op)) {
    auto r = c.delete_edge(de->id);
    return r && *r;
  }
  return std::get<Flush>(op).full ? c.flush_full().has_value() : c.flush().has_value();
}

CollectionConfig crash_config() {
  CollectionConfig c;
  c.name = "crash";
  c.dimension = kDim;
  c.metric = DistanceMetric::Euclidean;
  c.schema_version = kCurrentSchemaVersion;
  return c;
}

// Whether the stored point matches the model's state (nothing for an absent point).
bool point_matches(const std::optional<Point>& got, const std::optional<PointState>& want,
                   std::uint64_t id) {
  if (!want) return !got.has_value();
  if (!got) return false;
  const Point expected = make_point(id, *want);
  return got->vector == expected.vector && got->payload == expected.payload;
}

// Compares a reopened collection with the state before (`committed`) and after (`done`) the
// operation that was interrupted; answers "" or the first difference.
std::string check_state(Collection& c, const Model& committed, const Model& done) {
  // The open may leave the points its saved index lacked waiting to be linked (searches find them
  // meanwhile); the index is checked once they are.
  c.link_pending_vectors();
  std::set<std::uint64_t> touched;  // points whose state the interrupted op may have changed
  for (const auto& [id, s] : committed.points) {
    const auto it = done.points.find(id);
    if (it == done.points.end() || !(it->second == s)) touched.insert(id);
  }
  for (const auto& [id, s] : done.points) {
    if (!committed.points.contains(id)) touched.insert(id);
  }
  std::set<std::uint64_t> known;
  for (const auto& [id, s] : committed.points) known.insert(id);
  for (const auto& [id, s] : done.points) known.insert(id);
  for (std::uint64_t id : c.sorted_point_ids()) {
    if (!known.contains(id)) return "point " + std::to_string(id) + " should not exist";
  }
  const auto state_in = [](const Model& m, std::uint64_t id) -> std::optional<PointState> {
    const auto it = m.points.find(id);
    return it == m.points.end() ? std::nullopt : std::optional(it->second);
  };
  for (std::uint64_t id : known) {
    const auto got = c.fetch_points(std::vector<std::uint64_t>{id})[0];
    const auto before = state_in(committed, id);
    if (point_matches(got, before, id)) continue;
    if (!touched.contains(id)) {
      return "point " + std::to_string(id) + " differs from the acknowledged state";
    }
    // The interrupted operation may have reached one store and not the other: each part of the
    // point is old or new on its own (a point without its vector reads as absent).
    const auto after = state_in(done, id);
    if (!got) {
      if (!before || !after) continue;
      return "point " + std::to_string(id) + " lost its vector";
    }
    const auto part_of = [&](const std::optional<PointState>& s) {
      return s ? std::optional(make_point(id, *s)) : std::nullopt;
    };
    const auto old_point = part_of(before), new_point = part_of(after);
    const bool vector_ok = (old_point && got->vector == old_point->vector) ||
                           (new_point && got->vector == new_point->vector);
    const auto payload_is = [&](const std::optional<Point>& p) {
      return p ? got->payload == p->payload : !got->payload.has_value();
    };
    if (vector_ok && (payload_is(old_point) || payload_is(new_point))) continue;
    return "point " + std::to_string(id) + " is neither its old nor its new state";
  }
  const std::uint64_t stored =
      c.vector_storage->read([](const std::unique_ptr<MmapStorage>& v) { return v->len(); });
  if (c.point_count() != stored) return "point_count is not the vector store's count";

  // Fixed queries over the points the interrupted operation left alone.
  for (const auto& [id, s] : committed.points) {
    if (touched.contains(id)) continue;
    // Exact over the index's own rows: the point must be mapped to its acknowledged vector.
    // (How well the graph walk reaches it is a matter of recall, not of what survived.)
    const auto near = c.index->read([&](const std::unique_ptr<HnswIndex>& index) {
      return index->search_with_quality(vector_for(id, s.version), 1, quality::Perfect{});
    });
    if (!near || near->empty() || (*near)[0].id != id) {
      return "vector query for point " + std::to_string(id) + " misses it";
    }
    if (s.has_payload) {
      const auto hits = c.bm25->read([&](const std::unique_ptr<Bm25Index>& b) {
        return b->search(word_for(id, s.version), 5);
      });
      if (hits.size() != 1 || hits[0].point_id != id) {
        return "text query for point " + std::to_string(id) + " answers " +
               std::to_string(hits.size()) + " hits";
      }
    }
    if (s.has_sparse) {
      const bool found = c.sparse_indexes->read([&](const auto& map) {
        const auto it = map.find("");
        if (it == map.end()) return false;
        const auto hits = sparse_search(*it->second, SparseVector{{sparse_term(id)}, {1.0f}}, 5);
        return hits.size() == 1 && hits[0].point_id == id;
      });
      if (!found) return "sparse query for point " + std::to_string(id) + " misses it";
    }
  }
  // Text queries for the versions that were replaced or deleted find nothing.
  for (const auto& [id, version] : committed.versions) {
    const auto it = committed.points.find(id);
    const std::uint64_t live =
        it == committed.points.end() || !it->second.has_payload ? 0 : it->second.version;
    if (touched.contains(id)) continue;
    for (std::uint64_t v = 1; v <= version; ++v) {
      if (v == live) continue;
      const auto hits = c.bm25->read(
          [&](const std::unique_ptr<Bm25Index>& b) { return b->search(word_for(id, v), 5); });
      if (!hits.empty()) {
        return "text of replaced version " + word_for(id, v) + " is still found";
      }
    }
  }

  // Edges: exactly the acknowledged ones, the interrupted op's in either state.
  std::set<std::uint64_t> edge_ids;
  for (const auto& e : c.graph->edges().all_edges()) edge_ids.insert(e.id);
  std::set<std::uint64_t> edge_known;
  for (const auto& [id, e] : committed.edges) edge_known.insert(id);
  for (const auto& [id, e] : done.edges) edge_known.insert(id);
  for (std::uint64_t id : edge_ids) {
    if (!edge_known.contains(id)) return "edge " + std::to_string(id) + " should not exist";
  }
  for (std::uint64_t id : edge_known) {
    const auto got = c.graph->edges().get_edge(id);
    const auto in_committed = committed.edges.find(id);
    const auto in_done = done.edges.find(id);
    const auto matches = [&](const std::map<std::uint64_t, GraphEdge>& m, auto it) {
      return it == m.end() ? !got.has_value() : got.has_value() && *got == it->second;
    };
    if (matches(committed.edges, in_committed)) continue;
    if (matches(done.edges, in_done)) continue;
    return "edge " + std::to_string(id) + " differs from the acknowledged state";
  }
  return "";
}

// Runs `check` in a forked child and answers what it wrote ("" when all is well).
template <class Check>
std::string in_child(Check&& check) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::close(pipe_fds[0]);
    const std::string problem = check();
    if (!problem.empty() && ::write(pipe_fds[1], problem.data(), problem.size()) !=
                                static_cast<ssize_t>(problem.size())) {
      ::_exit(3);
    }
    ::_exit(problem.empty() ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[512];
  ssize_t n = 0;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return "waitpid failed";
  if (!WIFEXITED(status)) return "the checking child died: status " + std::to_string(status);
  if (WEXITSTATUS(status) != 0 && out.empty()) {
    return "the checking child failed: " + std::to_string(WEXITSTATUS(status));
  }
  return out;
}

TEST(CollectionKillTest, WriterKilledAtRandomMomentsReopensAtItsAcknowledgedState) {
  const std::uint32_t seed = crash_seed();
  std::mt19937 delays(seed);
  constexpr int kRounds = 200;
  std::uint64_t total_acked = 0, most_acked = 0;
  for (int round = 0; round < kRounds; ++round) {
    ScratchDir scratch;
    const fs::path dir = scratch.path() / "crash";
    const std::uint32_t script_seed = seed + static_cast<std::uint32_t>(round) * 7919u;
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    const auto delay = std::chrono::microseconds(delays() % 40000);
    const std::string problem = tavlo::testing::kill_child_after(
        [&](int ready_fd) {
          ::close(acks[0]);
          auto created = Collection::create(dir, crash_config());
          if (!created) ::_exit(3);
          Collection& c = *created;
          std::mt19937 random(script_seed);
          Model m;
          for (std::uint64_t step = 1;; ++step) {
            const Op op = next_op(random, m);
            if (!run(c, op)) ::_exit(4);
            apply_op(m, op);
            if (::write(acks[1], &step, sizeof step) != sizeof step) ::_exit(6);
            if (step == 1 && ::write(ready_fd, "r", 1) != 1) ::_exit(5);
          }
        },
        delay);
    ::close(acks[1]);
    ASSERT_EQ(problem, "") << "round " << round;
    std::uint64_t acked = 0, step = 0;
    while (::read(acks[0], &step, sizeof step) == sizeof step) acked = step;
    ::close(acks[0]);
    total_acked += acked;
    most_acked = std::max(most_acked, acked);

    // The script again, without the engine: the state after every acknowledged op, and after
    // the one that was running.
    std::mt19937 random(script_seed);
    Model committed;
    for (std::uint64_t i = 0; i < acked; ++i) apply_op(committed, next_op(random, committed));
    Model done = committed;
    apply_op(done, next_op(random, done));

    const std::string wrong = in_child([&]() -> std::string {
      auto reopened = Collection::open(dir);
      if (!reopened) return "reopen failed: " + reopened.error().message();
      return check_state(*reopened, committed, done);
    });
    ASSERT_EQ(wrong, "") << "round " << round << ", " << acked << " ops acknowledged, seed "
                         << seed;
  }
  std::cout << kRounds << " kills after " << total_acked / kRounds << " acknowledged operations on "
            << "average, at most " << most_acked << "\n";
}

// A flushed collection in `dir` holding `points`; with `full`, FLUSH FULL (which checkpoints the
// text index too).
bool make_base(const fs::path& dir, std::vector<Point> points, bool full = false) {
  auto created = Collection::create(dir, crash_config());
  if (!created) {
    ADD_FAILURE() << created.error().message();
    return false;
  }
  if (!created->upsert(std::move(points))) return false;
  return full ? created->flush_full().has_value() : created->flush().has_value();
}

struct CutRun {
  bool crashed = false;
  int calls = 0;  // the write and sync points the work passed
};

// Runs `work` on a collection opened from a copy of `base` while the power fails at its
// `crash_at`-th write or sync point; after a cut `out` holds a state the disk could hold then.
template <class Work>
CutRun run_with_cut(const fs::path& base, int crash_at, const fs::path& out, std::mt19937& random,
                    Work&& work) {
  ScratchDir run_dir;
  const fs::path dir = run_dir.path() / "crash";
  fs::copy(base, dir, fs::copy_options::recursive);
  auto opened = Collection::open(dir);
  EXPECT_TRUE(opened.has_value()) << opened.error().message();
  if (!opened) return {};
  Collection c = *opened;
  CutRun run;
  {
    tavlo::testing::PowerCut cut(dir, crash_at);
    work(c);
    run.crashed = cut.crashed();
    run.calls = cut.calls();
    if (run.crashed) {
      fs::create_directories(out);
      cut.materialize(out, random);
    }
  }  // the model ends here: file calls work again
  return run;
}

// Two writers upsert their own ids while the power fails at one write or sync point after
// another: every upsert that answered success is there in full after the reopen.
TEST(CollectionPowerCutTest, UpsertsWithWritersActiveSurviveACutAtEveryPoint) {
  const std::uint32_t seed = crash_seed();
  ScratchDir scratch;
  const fs::path base = scratch.path() / "base";
  {
    std::vector<Point> first;
    for (std::uint64_t id = 1; id <= 20; ++id)
      first.push_back(make_point(id, {1, true, id % 2 == 0}));
    ASSERT_TRUE(make_base(base, std::move(first)));
  }
  constexpr int kWriters = 2;
  constexpr int kBatches = 3;
  // The ids writer w upserts in batch b, and their states.
  const auto batch_of = [](int w, int b) {
    std::vector<std::pair<std::uint64_t, PointState>> out;
    for (std::uint64_t i = 0; i < 4; ++i) {
      const std::uint64_t id =
          100 + static_cast<std::uint64_t>(w) * 50 + static_cast<std::uint64_t>(b) * 4 + i;
      out.emplace_back(id, PointState{static_cast<std::uint64_t>(b + 1), i != 3, i == 0});
    }
    // Each batch also rewrites one of the base points.
    out.emplace_back(1 + static_cast<std::uint64_t>(w),
                     PointState{static_cast<std::uint64_t>(b + 2), true, false});
    return out;
  };

  std::mt19937 random(seed);
  int total_calls = 0;
  for (int crash_at = 1;; ++crash_at) {
    std::atomic<int> acked[kWriters] = {0, 0};
    ScratchDir out_dir;
    const fs::path out = out_dir.path() / "crash";
    const CutRun cut = run_with_cut(base, crash_at, out, random, [&](Collection& c) {
      std::vector<std::thread> writers;
      for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
          for (int b = 0; b < kBatches; ++b) {
            std::vector<Point> batch;
            for (const auto& [id, s] : batch_of(w, b)) batch.push_back(make_point(id, s));
            if (!c.upsert(std::move(batch))) return;
            acked[w] = b + 1;
          }
        });
      }
      for (auto& t : writers) t.join();
    });
    total_calls = std::max(total_calls, cut.calls);
    if (!cut.crashed) break;  // every point of this interleaving has been cut
    // Reopen what the disk could hold: acknowledged batches complete, the rest either way.
    auto reopened = Collection::open(out);
    ASSERT_TRUE(reopened.has_value())
        << "cut at call " << crash_at << ": " << reopened.error().message();
    Model committed, done;
    for (std::uint64_t id = 1; id <= 20; ++id) {
      committed.points[id] = PointState{1, true, id % 2 == 0};
      committed.versions[id] = 1;
    }
    done = committed;
    for (int w = 0; w < kWriters; ++w) {
      for (int b = 0; b < kBatches; ++b) {
        for (const auto& [id, s] : batch_of(w, b)) {
          if (b < acked[w]) committed.points[id] = s;
          if (b <= acked[w]) done.points[id] = s;
          if (b < acked[w]) committed.versions[id] = s.version;
        }
      }
    }
    const std::string wrong = check_state(*reopened, committed, done);
    ASSERT_EQ(wrong, "") << "cut at call " << crash_at << " of about " << total_calls << ", seed "
                         << seed;
  }
  std::cout << "power cuts at " << total_calls << " write and sync points\n";
  EXPECT_GT(total_calls, 10);
}

// Deletions commit with one fsync, of the vector log; their payload and text records are written
// unsynced beside it. Power cuts at every write and sync point of a script of deletions (small
// and large), re-upserts of deleted ids (with and without a payload) and a graph node stored
// under a deleted id: after every cut each point is whole or gone, as acknowledged, its vector,
// payload and text together: never a payload or text hit of a deleted point, never a vector
// without the payload it was stored with. A second open answers the same.
namespace whole_or_gone {

constexpr std::uint64_t kBase = 300;

// One id's state: absent, a point (version, with or without payload), or a payload-only node.
struct IdState {
  enum Kind { absent, point, node } kind = absent;
  std::uint64_t version = 0;
  bool has_payload = false;
  bool operator==(const IdState&) const = default;
};
using States = std::map<std::uint64_t, IdState>;

JsonValue node_payload(std::uint64_t id) {
  JsonObject o;
  o.set("node", JsonValue(id));  // a number only: no text
  return JsonValue(std::move(o));
}

struct Step {
  enum Kind { remove, upsert, node } kind;
  std::vector<std::uint64_t> ids;
  std::uint64_t version = 0;
  bool has_payload = false;
};

std::vector<Step> script() {
  std::vector<Step> steps;
  steps.push_back({Step::remove, {1, 2, 3, 4, 5, 7, 100000, 100001}});  // small removal
  steps.push_back({Step::upsert, {3}, 2, true});                        // back, with a payload
  steps.push_back({Step::node, {4}});                                   // back, as a node
  std::vector<std::uint64_t> many;
  for (std::uint64_t id = 20; id < kBase; ++id) many.push_back(id);
  for (std::uint64_t id = 500000; id < 500300; ++id) many.push_back(id);
  steps.push_back({Step::remove, many});            // large removal, overlapped logs
  steps.push_back({Step::upsert, {25}, 2, false});  // back, without a payload
  // A request of 70,000 ids, mostly absent, probed in pieces side by side.
  std::vector<std::uint64_t> padded;
  for (std::uint64_t i = 0; i < 70000; ++i)
    padded.push_back(i % 5000 == 0 ? 9 + i / 5000 : 800000 + i);
  steps.push_back({Step::remove, padded});
  steps.push_back({Step::remove, {3, 8}});
  return steps;
}

void apply(States& m, const Step& s) {
  for (std::uint64_t id : s.ids) {
    if (s.kind == Step::remove) {
      m.erase(id);
    } else if (s.kind == Step::upsert) {
      m[id] = {IdState::point, s.version, s.has_payload};
    } else {
      m[id] = {IdState::node, 0, true};
    }
  }
}

bool run(Collection& c, const Step& s) {
  if (s.kind == Step::remove) return c.delete_points(s.ids).has_value();
  if (s.kind == Step::node)
    return c.upsert_graph_node(s.ids[0], node_payload(s.ids[0])).has_value();
  std::vector<Point> batch;
  for (std::uint64_t id : s.ids) batch.push_back(make_point(id, {s.version, s.has_payload, false}));
  return c.upsert(std::move(batch)).has_value();
}

States base_states() {
  States m;
  for (std::uint64_t id = 1; id <= kBase; ++id) m[id] = {IdState::point, 1, id % 7 != 0};
  return m;
}

// What the reopened collection holds for `id`: vector, payload and the versions whose text is
// found, each read from its own store or index.
struct Seen {
  std::optional<std::vector<float>> vector;
  std::optional<JsonValue> payload;
  std::set<std::uint64_t> text_versions;
  bool indexed = false;  // an exact search at the vector answers the id first
  bool operator==(const Seen&) const = default;
};

Seen seen(Collection& c, std::uint64_t id) {
  Seen out;
  c.vector_storage->read([&](const std::unique_ptr<MmapStorage>& v) {
    if (auto got = v->retrieve(id); got && *got) out.vector = **got;
  });
  c.payload_storage->read([&](const std::unique_ptr<LogPayloadStorage>& p) {
    if (auto got = p->retrieve(id); got && *got) out.payload = **got;
  });
  for (std::uint64_t v = 1; v <= 2; ++v) {
    const auto hits = c.bm25->read(
        [&](const std::unique_ptr<Bm25Index>& b) { return b->search(word_for(id, v), 5); });
    for (const Bm25Hit& h : hits) {
      if (h.point_id == id) out.text_versions.insert(v);
    }
  }
  if (out.vector) {
    const auto near = c.index->read([&](const std::unique_ptr<HnswIndex>& index) {
      return index->search_with_quality(*out.vector, 1, quality::Perfect{});
    });
    out.indexed = near && !near->empty() && (*near)[0].id == id;
  }
  return out;
}

Seen expected(std::uint64_t id, const IdState& s) {
  Seen out;
  if (s.kind == IdState::node) {
    out.payload = node_payload(id);
  } else if (s.kind == IdState::point) {
    const Point p = make_point(id, {s.version, s.has_payload, false});
    out.vector = p.vector;
    out.indexed = true;
    out.payload = p.payload;
    if (s.has_payload) out.text_versions.insert(s.version);
  }
  return out;
}

std::string describe(const Seen& s) {
  std::string out =
      s.vector ? "vector v" + std::to_string(static_cast<int>((*s.vector)[1])) : "no vector";
  if (!s.payload) {
    out += ", no payload";
  } else if (const JsonValue* v = s.payload->find("version")) {
    out += ", payload v" + std::to_string(v->as_unsigned());
  } else {
    out += ", a node's payload";
  }
  out += ", text of versions [";
  for (std::uint64_t v : s.text_versions) out += " " + std::to_string(v);
  out += " ]";
  out += s.indexed ? ", indexed" : "";
  return out;
}

// "" when every id is as acknowledged (`committed`), or, for the ids the interrupted step
// touched, as after it (`done`): a deletion's ids whole either way, an upsert's each part on its
// own old or new (its two stores are written side by side), never a deleted part.
std::string check(Collection& c, const States& committed, const States& done,
                  const Step* interrupted) {
  c.link_pending_vectors();
  const auto state_in = [](const States& m, std::uint64_t id) {
    const auto it = m.find(id);
    return it == m.end() ? IdState{} : it->second;
  };
  std::set<std::uint64_t> ids;
  for (std::uint64_t id = 1; id <= kBase; ++id) ids.insert(id);
  if (interrupted != nullptr) ids.insert(interrupted->ids.begin(), interrupted->ids.end());
  for (std::uint64_t id : ids) {
    const Seen got = seen(c, id);
    const Seen before = expected(id, state_in(committed, id));
    const Seen after = expected(id, state_in(done, id));
    if (got == before || got == after) continue;
    const bool upserting = interrupted != nullptr && interrupted->kind == Step::upsert &&
                           std::ranges::find(interrupted->ids, id) != interrupted->ids.end();
    if (upserting) {
      const auto part_ok = [&](const auto& part, const auto& old_part, const auto& new_part) {
        return part == old_part || part == new_part;
      };
      // The text is that of the payload stored, or lags behind it (the text log is written after
      // the payload store); the index follows the vector.
      const Seen& text_side = got.payload == before.payload ? before : after;
      const Seen& index_side = got.vector == before.vector ? before : after;
      const bool text_ok =
          got.text_versions.empty() || got.text_versions == text_side.text_versions;
      if (part_ok(got.vector, before.vector, after.vector) &&
          part_ok(got.payload, before.payload, after.payload) && text_ok &&
          got.indexed == index_side.indexed) {
        continue;
      }
    }
    return "id " + std::to_string(id) + ": " + describe(got) + "; acknowledged " +
           describe(before) + (before == after ? "" : ", or after the cut step " + describe(after));
  }
  const std::uint64_t stored =
      c.vector_storage->read([](const std::unique_ptr<MmapStorage>& v) { return v->len(); });
  if (c.point_count() != stored) return "point_count is not the vector store's count";
  return "";
}

}  // namespace whole_or_gone

TEST(CollectionPowerCutTest, DeletesLeaveEachPointWholeOrGoneAfterACutAtEveryPoint) {
  using namespace whole_or_gone;
  const std::uint32_t seed = crash_seed();
  ScratchDir scratch;
  const fs::path base = scratch.path() / "base";
  {
    std::vector<Point> first;
    for (const auto& [id, s] : base_states()) {
      first.push_back(make_point(id, {s.version, s.has_payload, false}));
    }
    // The text index restored from its checkpoint and log, not rebuilt from the payloads.
    ASSERT_TRUE(make_base(base, std::move(first), true));
    ASSERT_TRUE(fs::exists(base / "bm25.snapshot"));
  }
  const std::vector<Step> steps = script();
  std::mt19937 random(seed);
  int total_calls = 0;
  int cuts = 0;
  for (int crash_at = 1;; ++crash_at) {
    std::size_t acked = 0;
    ScratchDir out_dir;
    const fs::path out = out_dir.path() / "crash";
    const CutRun cut = run_with_cut(base, crash_at, out, random, [&](Collection& c) {
      while (acked < steps.size() && run(c, steps[acked])) ++acked;
    });
    total_calls = std::max(total_calls, cut.calls);
    if (!cut.crashed) {
      ASSERT_EQ(acked, steps.size());
      break;
    }
    ++cuts;
    States committed = base_states();
    for (std::size_t i = 0; i < acked; ++i) apply(committed, steps[i]);
    States done = committed;
    const Step* interrupted = acked < steps.size() ? &steps[acked] : nullptr;
    if (interrupted != nullptr) apply(done, *interrupted);
    for (int open_count = 1; open_count <= 2; ++open_count) {
      auto reopened = Collection::open(out);
      ASSERT_TRUE(reopened.has_value())
          << "cut at call " << crash_at << ": " << reopened.error().message();
      const std::string wrong = check(*reopened, committed, done, interrupted);
      ASSERT_EQ(wrong, "") << "cut at call " << crash_at << " of about " << total_calls << " ("
                           << acked << " steps acknowledged), open " << open_count << ", seed "
                           << seed;
    }
  }
  std::cout << "power cuts at " << cuts << " of " << total_calls << " write and sync points\n";
  EXPECT_GT(cuts, 10);
}

}  // namespace
}  // namespace helvodb::crash
