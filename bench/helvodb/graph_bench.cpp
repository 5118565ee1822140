// The graph store: breadth-first search over the CSR snapshot of a generated power-law graph of
// 1,000,000 edges beside Boost.Graph's compressed_sparse_row_graph (same edges, same start
// nodes), and a 1,000-edge batch add (one fsync) beside the fsync floor (the same frames
// appended to a file and fsynced by hand). One run; ratios are reported with met/MISSED and
// never fail. The Boost.Graph side is built only with TAVLO_BENCH_PEERS (make bench).
//
//   build/bin/bench_helvodb_graph [--quick]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "helvodb/core/log.h"
#include "helvodb/graph/edge_wal.h"
#include "helvodb/graph/graph_store.h"
#include "helvodb/graph/traversal.h"

#ifdef TAVLO_WITH_BOOST_GRAPH
#include <boost/graph/breadth_first_search.hpp>
#include <boost/graph/compressed_sparse_row_graph.hpp>
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using helvodb::GraphEdge;

namespace {

// Owns a fresh temporary directory for as long as the object lives; the destructor removes the
// directory with everything in it.
struct Dir {
  fs::path path;
  Dir() {
    std::string pattern = (fs::temp_directory_path() / "tavlo-bench-graph-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~Dir() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

double seconds_of(const std::function<void()>& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy, so the caller's timings keep their order, and needs at least one value. For an
// even count it returns the upper of the two middle values: {4, 1, 3, 2} gives 3, and the two
// rounds of a quick run give the slower one.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

// A power-law graph: endpoints drawn log-uniformly over the nodes (density ~ 1/x), so a few
// hubs hold most edges; node ids are shuffled so hubs are spread over the id space.
std::vector<GraphEdge> power_law_edges(std::uint64_t nodes, std::uint64_t edges) {
  // The fixed seed repeats the same graph from run to run with the same standard library, so
  // timings can be compared.
  std::mt19937_64 random(46);
  std::vector<std::uint64_t> ids(nodes);
  for (std::uint64_t i = 0; i < nodes; ++i) ids[i] = i;
  std::shuffle(ids.begin(), ids.end(), random);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto draw = [&] {
    // exp(u * ln(nodes)) spreads ranks from 1 up to nodes. With 100,000 nodes u = 0.5 gives rank
    // 316, so about half of the draws fall on the first 316 ranks. The min guards against rounding
    // at the top end, and the - 1 turns a rank into an index into ids.
    const auto x = static_cast<std::uint64_t>(std::exp(u(random) * std::log(double(nodes))));
    return ids[std::min<std::uint64_t>(x, nodes) - 1];
  };
  std::vector<GraphEdge> out;
  out.reserve(edges);
  for (std::uint64_t id = 1; id <= edges; ++id) {
    // Members in braces are evaluated left to right, so the first draw is the source and the
    // second the target. Nothing rules out repeated pairs or an edge from a node to itself. Edge
    // ids start at 1.
    out.push_back(GraphEdge{id, draw(), draw(), id % 3 == 0 ? "LIKES" : "KNOWS", {}});
  }
  return out;
}

// Takes seconds and prints milliseconds. When lower is better, the ratio is ours / peer: 11 ms
// beside 10 ms is 1.10 and meets a target of 1.2. Otherwise it is peer / ours and must reach the
// target: 10 ms beside 9 ms is 0.90 and meets 0.8.
void report(const char* what, double ours, const char* peer_name, double peer, double target,
            bool lower_is_better) {
  const double ratio = ours / peer;
  const bool met = lower_is_better ? ratio <= target : peer / ours >= target;
  std::printf("%-44s ours %10.3f ms | %s %10.3f ms | ratio %.2fx (target %s %.2f): %s\n", what,
              ours * 1e3, peer_name, peer * 1e3, lower_is_better ? ratio : peer / ours,
              lower_is_better ? "<=" : ">=", target, met ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  helvodb::LogCapture quiet;
  const std::uint64_t kEdges = quick ? 100000 : 1000000;
  const std::uint64_t kNodes = kEdges / 10;
  const std::vector<GraphEdge> edges = power_law_edges(kNodes, kEdges);

  // --- BFS over the CSR snapshot -------------------------------------------------------------
  helvodb::EdgeStore whole;
  for (const GraphEdge& e : edges) (void)whole.add_edge(e);
  std::unique_ptr<helvodb::ConcurrentEdgeStore> store;
  const double build = seconds_of([&] { store = helvodb::ConcurrentEdgeStore::from_edges(whole); });
  const auto snapshot = store->csr_snapshot();
  std::printf("graph: %llu edges, %zu source rows, %llu shards; from_edges + snapshot %.0f ms\n",
              static_cast<unsigned long long>(kEdges), snapshot->row_count(),
              static_cast<unsigned long long>(store->num_shards()), build * 1e3);

  // Start nodes: the first few rows with outgoing edges (deterministic).
  std::vector<std::uint64_t> starts;
  // Steps of 97 rows spread the starts over the snapshot: rows 0, 97, 194 up to 679, or fewer when
  // the rows run out.
  for (std::size_t r = 0; r < snapshot->row_count() && starts.size() < 8; r += 97) {
    starts.push_back(snapshot->nodes[r]);
  }
  helvodb::TraversalConfig config;
  // The depth and row limits are set high so that they do not cut the search short; the Boost side
  // has no such limits and must reach the same number of nodes. min_depth 1 goes with the Boost
  // count, which leaves out the start node.
  config.max_depth = 1000;
  config.limit = ~0ULL;
  config.min_depth = 1;
  std::size_t reached = 0;
  const int rounds = quick ? 2 : 5;
  std::vector<double> ours_times;
  for (int round = 0; round < rounds; ++round) {
    ours_times.push_back(seconds_of([&] {
      // Reset in each round, so the total stands for one pass over the starts and not for all
      // rounds together.
      reached = 0;
      for (std::uint64_t s : starts) reached += helvodb::csr_bfs(*snapshot, s, config).size();
    }));
  }
  const double ours_bfs = median(ours_times);
  std::printf("csr_bfs: %zu starts, %zu rows in all\n", starts.size(), reached);

#ifdef TAVLO_WITH_BOOST_GRAPH
  using Csr = boost::compressed_sparse_row_graph<boost::directedS>;
  struct Arc {
    std::uint64_t source, target, id;
  };
  std::vector<Arc> arcs;
  arcs.reserve(edges.size());
  for (const GraphEdge& e : edges) arcs.push_back(Arc{e.source, e.target, e.id});
  // edges_are_sorted requires the pairs in order of source. The sort may reorder arcs with the
  // same source, so each arc carries its edge id along.
  std::sort(arcs.begin(), arcs.end(),
            [](const Arc& a, const Arc& b) { return a.source < b.source; });
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  std::vector<std::uint64_t> arc_ids;
  for (const Arc& a : arcs) {
    pairs.emplace_back(a.source, a.target);
    arc_ids.push_back(a.id);
  }
  // Boost numbers the edges by their position in this sorted input. An edge index therefore also
  // selects the matching entry in pairs and arc_ids.
  Csr graph(boost::edges_are_sorted, pairs.begin(), pairs.end(), kNodes);
  // The tree edge that reached each vertex, and its depth.
  struct TreeEdges : boost::default_bfs_visitor {
    // Boost takes the visitor by value, so it holds pointers: its copies then write to the same
    // arrays, which boost_bfs reads afterwards.
    std::uint64_t* via;
    std::uint32_t* depth;
    void tree_edge(boost::graph_traits<Csr>::edge_descriptor e, const Csr& g) const {
      const auto v = boost::target(e, g);
      via[v] = boost::get(boost::edge_index, g, e);
      // A tree edge is reported when its target is first discovered, by which time the source's
      // depth is final. One addition therefore gives the target's depth.
      depth[v] = depth[boost::source(e, g)] + 1;
    }
  };
  std::vector<std::uint64_t> via(kNodes);
  std::vector<std::uint32_t> depth(kNodes);
  auto boost_bfs = [&](std::uint64_t s) {
    // Depth 0 marks a node as not reached, so old depths must go before each search. via can keep
    // stale entries because it is read only for nodes with a depth above 0.
    std::fill(depth.begin(), depth.end(), 0u);
    TreeEdges visitor;
    visitor.via = via.data();
    visitor.depth = depth.data();
    boost::breadth_first_search(graph, boost::vertex(s, graph), boost::visitor(visitor));
  };
  std::size_t boost_reached = 0;
  std::vector<double> peer_times;
  std::vector<double> floor_times;
  for (int round = 0; round < rounds; ++round) {
    peer_times.push_back(seconds_of([&] {
      boost_reached = 0;
      for (std::uint64_t s : starts) {
        boost_bfs(s);
        for (std::uint64_t v = 0; v < kNodes; ++v) boost_reached += (v != s && depth[v] > 0);
      }
    }));
    // The same search giving the traversal's answer: one row per reached node holding its own
    // list of edge ids from the start (rebuilt from the tree edges).
    floor_times.push_back(seconds_of([&] {
      for (std::uint64_t s : starts) {
        boost_bfs(s);
        std::vector<helvodb::TraversalResult> rows;
        for (std::uint64_t v = 0; v < kNodes; ++v) {
          if (v == s || depth[v] == 0) continue;
          std::vector<std::uint64_t> path(depth[v]);
          std::uint64_t cur = v;
          // Walks the tree edges back from v to the start and fills the path from its end. At
          // depth 3 it writes path[2], path[1] and path[0], and cur then stands at s.
          for (std::uint32_t k = depth[v]; k > 0; --k) {
            path[k - 1] = arc_ids[via[cur]];
            cur = pairs[via[cur]].first;
          }
          rows.push_back(helvodb::TraversalResult{std::move(path), v, depth[v]});
        }
      }
    }));
  }
  // Equal totals over the same starts are the condition for comparing the times below.
  check(boost_reached == reached, "both searches reach the same nodes");
  report("BFS, power-law graph (CSR vs Boost CSR)", ours_bfs, "Boost.Graph", median(peer_times),
         1.2, true);
  report("BFS with the traversal's rows (floor)", ours_bfs, "Boost+rows", median(floor_times), 1.2,
         true);
#else
  std::printf(
      "BFS, power-law graph: ours %.3f ms; Boost.Graph peer not built "
      "(configure with -DTAVLO_BENCH_PEERS=ON)\n",
      ours_bfs * 1e3);
#endif

  // --- 1,000-edge batch add beside the fsync floor --------------------------------------------
  Dir dir;
  fs::create_directories(dir.path / "ours");
  auto opened = helvodb::GraphStore::open(dir.path / "ours");
  check(opened.has_value(), "open graph store");
  helvodb::GraphStore& graph_store = **opened;
  const int batches = quick ? 5 : 20;
  std::vector<double> ours_batch;
  std::vector<double> floor_batch;
  const fs::path floor_file = dir.path / "floor.wal";
  // The floor file lies under the same temporary directory as the store and stays open across
  // batches, so the timed part is only the write and the fsync.
  const int floor_fd = ::open(floor_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  check(floor_fd >= 0, "open floor file");
  for (int b = 0; b < batches; ++b) {
    std::vector<GraphEdge> batch;
    std::string frames;
    for (std::uint64_t i = 0; i < 1000; ++i) {
      // Ids continue from batch to batch without repeats: batch 0 holds 1 to 1000 and batch 2
      // starts at 2001.
      const std::uint64_t id = static_cast<std::uint64_t>(b) * 1000 + i + 1;
      // Endpoints stay within 977 nodes: edge 1000 runs from 1000 % 977 = 23 to 7000 % 977 = 161.
      batch.push_back(GraphEdge{id, id % 977, (id * 7) % 977, "KNOWS", {}});
      // Frames are encoded outside both clocks, so the floor pays for no encoding. This must come
      // before the timed add, which moves the batch away.
      frames += *helvodb::edge_wal_add_frame(batch.back());
    }
    ours_batch.push_back(seconds_of([&] {
      // The move empties batch, so this body may run only once per batch; seconds_of calls it
      // exactly once.
      auto added = graph_store.add_edges_batch(std::move(batch));
      check(added.has_value() && *added == 1000, "batch add");
    }));
    floor_batch.push_back(seconds_of([&] {
      // A short write counts as a failure here and is not continued, so the floor is one write
      // call and one fsync.
      check(::write(floor_fd, frames.data(), frames.size()) == static_cast<ssize_t>(frames.size()),
            "floor write");
      check(::fsync(floor_fd) == 0, "floor fsync");
    }));
  }
  ::close(floor_fd);
  // Passing false makes the ratio floor / ours, so a target of 0.8 lets the store take up to 1.25
  // times the floor.
  report("1,000-edge batch add (one fsync) vs fsync floor", median(ours_batch), "floor",
         median(floor_batch), 0.8, false);
  return 0;
}
