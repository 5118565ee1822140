/*
 * Keeps a directory's edges durable by pairing a checkpoint file with a log of later changes.
 * Opening loads the checkpoint, indexes its properties and then replays the log on top. Each
 * change is appended to the log before memory is touched, both under one mutex. Saving writes a
 * new checkpoint and only then empties the log, so that at each moment the two files together hold
 * every logged change.
 */
#include "helvodb/graph/graph_store.h"

#include "helvodb/core/log.h"
#include "helvodb/graph/edge_wal.h"
#include "helvodb/storage/file_ops.h"
#include "helvodb/storage/frame_log.h"

namespace helvodb {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kEdgeStoreFile = "edge_store.bin";

std::unique_ptr<ConcurrentEdgeStore> empty_store() {
  auto store = ConcurrentEdgeStore::with_shards(ConcurrentEdgeStore::kDefaultNumShards);
  if (!store) std::abort();  // the default is above 0
  return std::move(*store);
}

}  // namespace

HelvoResult<void> save_edge_store(const fs::path& dir, const ConcurrentEdgeStore& store) {
  // Copies and encodes the whole store in memory before the file is touched; GraphStore::save
  // calls this with the log mutex held, which keeps its writers out meanwhile.
  const std::string bytes = encode_edge_store(store.to_edge_store());
  if (auto r = atomic_write_file(dir / kEdgeStoreFile, bytes); !r) {
    return helvo_fail(HelvoError::io(r.error()));
  }
  return {};
}

HelvoResult<std::unique_ptr<ConcurrentEdgeStore>> load_edge_store(const fs::path& dir) {
  const fs::path path = dir / kEdgeStoreFile;
  // Clears what an interrupted atomic write may have left beside the checkpoint, before the file
  // itself is read.
  remove_stale_atomic_temporaries(path);
  auto bytes = file_ops::read_whole_file(path);
  if (!bytes) return helvo_fail(HelvoError::io(bytes.error()));
  // Reading succeeded but there is no file, which is a fresh directory and not an error.
  if (!*bytes) return empty_store();
  auto decoded = decode_edge_store(**bytes);
  if (!decoded) {
    return helvo_fail(herr::IndexCorrupted{path.string() + ": " + decoded.error().message});
  }
  return ConcurrentEdgeStore::from_edges(*decoded);
}

HelvoResult<std::unique_ptr<GraphStore>> GraphStore::open(const fs::path& dir) {
  // Used twice: a checkpoint without a log is refused here, and replay_edge_wal refuses a log that
  // continues a checkpoint when there is none. With neither file the graph starts empty.
  const bool checkpoint_present = file_ops::exists(dir / kEdgeStoreFile);
  // The log outlives every save of the edge store: gone, it took the later edge changes.
  if (checkpoint_present && !file_ops::exists(dir / "edges.wal")) {
    return helvo_fail(HelvoError::io(
        missing_log_error(dir / "edges.wal", "missing beside " + std::string(kEdgeStoreFile))));
  }
  auto loaded = load_edge_store(dir);
  if (!loaded) return helvo_fail(loaded.error());
  std::unique_ptr<GraphStore> graph(new GraphStore(dir, std::move(*loaded)));
  // Has to run before the replay. Replay indexes the edges it inserts, so a later pass over all
  // edges would index those a second time.
  for (const GraphEdge& e : graph->edges_->all_edges()) {
    if (!e.properties.empty())
      graph->edge_properties_.insert_properties(e.label, e.properties, e.id);
  }
  auto replayed =
      replay_edge_wal(dir, *graph->edges_, &graph->edge_properties_, checkpoint_present);
  if (!replayed) return helvo_fail(replayed.error());
  return graph;
}

HelvoResult<void> GraphStore::add_edge(GraphEdge edge) {
  // Encoded before the lock is taken, so other writers don't wait for it and an oversized edge
  // fails with nothing logged.
  auto frame = edge_wal_add_frame(edge);
  if (!frame) return helvo_fail(frame.error());
  std::lock_guard log(log_lock_);
  // Every writer holds the log mutex, so an id absent now is still absent after the append.
  // Refusing here keeps a frame the store would reject out of the log.
  if (edges_->contains_edge(edge.id)) return helvo_fail(herr::EdgeExists{edge.id});
  if (auto r = append_edge_wal_frames(log_path(), *frame); !r) return r;
  // The edge is moved into the store next; the index needs these afterwards.
  const std::uint64_t id = edge.id;
  std::string label = edge.label;
  JsonObject properties = edge.properties;
  if (auto r = edges_->add_edge(std::move(edge)); !r) return r;
  edge_properties_.insert_properties(label, properties, id);
  return {};
}

HelvoResult<std::uint64_t> GraphStore::add_edges_batch(std::vector<GraphEdge> edges) {
  if (edges.empty()) return 0;
  std::string frames;
  // All frames are built before the first byte is logged, so one oversized edge refuses the whole
  // batch.
  for (const GraphEdge& e : edges) {
    auto frame = edge_wal_add_frame(e);
    if (!frame) return helvo_fail(frame.error());
    frames += *frame;
  }
  struct Noted {
    std::size_t position;
    std::uint64_t id;
    std::string label;
    JsonObject properties;
  };
  // The edges are moved into the store before it is known which were new, so whatever the index
  // may need is copied now, with its position in the batch.
  std::vector<Noted> noted;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const GraphEdge& e = edges[i];
    if (!e.properties.empty()) noted.push_back({i, e.id, e.label, e.properties});
  }
  std::lock_guard log(log_lock_);
  // Unlike in add_edge, known ids are logged too. Replay meets them in the same order and the
  // store refuses them again, so the first edge under an id wins both times.
  if (auto r = append_edge_wal_frames(log_path(), frames); !r) return helvo_fail(r.error());
  std::vector<bool> inserted;
  const std::uint64_t count = edges_->add_edges(std::move(edges), &inserted);
  // A skipped duplicate keeps the properties of the edge already stored under its id.
  for (const Noted& n : noted) {
    // The flags are indexed by batch position. For new ids 5, 5, 8 they are true, false, true, and
    // only the first and third edges are indexed.
    if (inserted[n.position]) edge_properties_.insert_properties(n.label, n.properties, n.id);
  }
  return count;
}

HelvoResult<bool> GraphStore::delete_edge(std::uint64_t id) {
  if (!edges_->contains_edge(id)) return false;
  std::lock_guard log(log_lock_);
  if (auto r = append_edge_wal_remove(log_path(), kEdgeWalRemoveEdge, id); !r) {
    return helvo_fail(r.error());
  }
  // The earlier check ran without the lock, so the answer comes from the removal itself: another
  // delete may have taken the edge in between.
  return edges_->remove_edge(id);
}

HelvoResult<void> GraphStore::remove_node_edges(std::uint64_t node) {
  if (edges_->in_degree(node) + edges_->out_degree(node) == 0) return {};
  std::lock_guard log(log_lock_);
  if (auto r = append_edge_wal_remove(log_path(), kEdgeWalRemoveNodeEdges, node); !r) return r;
  edges_->remove_node_edges(node);
  return {};
}

HelvoResult<void> GraphStore::save() {
  {
    std::lock_guard log(log_lock_);
    // An empty store is still written when a checkpoint exists; otherwise the next open would load
    // its old edges.
    if (edges_->edge_count() == 0 && !file_ops::exists(dir_ / kEdgeStoreFile)) return {};
    // Must come before the checkpoint: open refuses a checkpoint without a log, so a stop right
    // after writing the first one would leave a directory that no longer opens.
    if (auto r = ensure_log_exists(log_path(), kEdgeWalLabel); !r) return r;
    if (auto r = save_edge_store(dir_, *edges_); !r) return r;
    // Only after the checkpoint is in place. Emptied earlier, the log would lose its changes if
    // the write then failed.
    if (auto r = truncate_wal_file(log_path(), kEdgeWalLabel); !r) return r;
  }
  // Outside the block, so writers waiting for the log mutex are not held up by the rebuild.
  edges_->rebuild_csr_snapshot();
  return {};
}

}  // namespace helvodb
