// Opening a stored collection: its stores, then every index brought back from its files or
// rebuilt from the stores, then the vector index reconciled with the vector store after a crash.
// Nothing the open cannot read is overwritten: a sidecar that does not decode is either fatal
// ("edge_store.bin", which holds the only copy of the edges) or set aside under a new name first.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>

#include "helvodb/collection/collection.h"
#include "helvodb/collection/statistics_file.h"
#include "helvodb/core/log.h"
#include "helvodb/index/hnsw/rabitq_backend.h"
#include "helvodb/index/quantization/opq.h"
#include "helvodb/index/quantization/rabitq.h"
#include "helvodb/storage/file_ops.h"
#include "helvodb/storage/frame_log.h"
#include "helvodb/storage/open_report.h"

namespace helvodb {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPropertyIndexFile = "property_index.bin";
constexpr std::string_view kRangeIndexFile = "range_index.bin";
constexpr std::string_view kSparsePrefix = "sparse-";

std::string metric_text(DistanceMetric m) { return std::string(distance_metric_name(m)); }

// The leftovers of writes a crash interrupted: they are never read, and a later write of the
// same name would only overwrite them.
void remove_stale_temporaries(const fs::path& dir) {
  for (const std::string_view name : {kConfigTempFileName, std::string_view(".stats.json.tmp")}) {
    if (file_ops::exists(dir / name)) (void)file_ops::remove_file(dir / name);
  }
  remove_stale_atomic_temporaries(dir / kConfigFileName);
  remove_stale_atomic_temporaries(dir / kStatsFileName);
  remove_stale_atomic_temporaries(dir / "native_hnsw.vectors");
  remove_stale_atomic_temporaries(dir / "native_hnsw.graph");
  remove_stale_atomic_temporaries(dir / kPropertyIndexFile);
  remove_stale_atomic_temporaries(dir / kRangeIndexFile);
}

HelvoResult<CollectionConfig> read_config(const fs::path& dir) {
  auto bytes = file_ops::read_whole_file(dir / kConfigFileName);
  if (!bytes) return helvo_fail(HelvoError::io(bytes.error()));
  if (!*bytes) return helvo_fail(HelvoError::io(IoError::from_errno(ENOENT)));
  auto parsed = collection_config_from_json(**bytes);
  if (!parsed) return helvo_fail(HelvoError::serialization(parsed.error().text()));
  if (parsed->schema_version > kCurrentSchemaVersion) {
    return helvo_fail(
        herr::IncompatibleSchemaVersion{parsed->schema_version, kCurrentSchemaVersion});
  }
  return std::move(*parsed);
}

// A sidecar the open could not use: moved to "{name}.damaged-{seconds}" before the collection
// starts with an empty index, so that the next flush cannot replace the only copy. When it
// cannot be moved, the open fails instead.
HelvoResult<void> set_aside(const fs::path& path, const std::string& failure) {
  if (open_is_read_only()) {
    report_open_loss(path.filename().string() + ": does not load (" + failure +
                     "); left in place by the read-only open, the index starts empty");
    return {};
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  fs::path aside = path;
  aside += ".damaged-" + std::to_string(seconds);
  log_warn("Failed to load " + path.filename().string() + " from " + path.string() + ": " +
               failure + ". Starting with empty default.",
           {{"moved_to", aside.string()}});
  if (auto moved = file_ops::rename_file(path, aside); !moved) {
    return helvo_fail(HelvoError::io(moved.error()));
  }
  return {};
}

// A quantiser file that does not load. It is derived from the stored vectors, so it is set aside
// and the collection scores with the full vectors until a quantiser is trained again; the loss
// is reported naming the file.
HelvoResult<void> set_aside_quantizer(const fs::path& file, const HelvoError& error) {
  const auto* io = error.get_if<herr::Io>();
  const std::string failure = io != nullptr ? io->error.message : error.message();
  if (auto moved = set_aside(file, failure); !moved) return moved;
  if (!open_is_read_only()) {
    report_open_loss(file.filename().string() + ": does not load (" + failure +
                     "); set aside, searches score the full vectors until the quantiser is "
                     "trained again");
  }
  return {};
}

template <class T, class Decode>
HelvoResult<T> load_sidecar_or_empty(const fs::path& path, Decode&& decode) {
  if (!file_ops::exists(path)) return T{};
  auto loaded = decode(path);
  if (loaded) return std::move(*loaded);
  const auto* io = loaded.error().template get_if<herr::Io>();
  const std::string failure = io != nullptr ? io->error.message : loaded.error().message();
  if (auto moved = set_aside(path, failure); !moved) {
    return helvo_fail(moved.error());
  }
  return T{};
}

HnswParams index_params(const CollectionConfig& c) {
  HnswParams p = HnswParams::automatic(c.dimension);
  if (c.hnsw_params) {
    p.max_connections = c.hnsw_params->max_connections;
    p.ef_construction = c.hnsw_params->ef_construction;
    p.max_elements = c.hnsw_params->max_elements;
    p.alpha = c.hnsw_params->alpha;
  }
  p.storage_mode = c.storage_mode;
  return p;
}

HelvoResult<std::unique_ptr<HnswIndex>> new_index(const CollectionConfig& c) {
  return HnswIndex::create(c.dimension, c.metric, index_params(c), true);
}

// The persisted index when it loads and matches the configuration, else nothing.
std::unique_ptr<HnswIndex> load_persisted_index(const fs::path& dir, const CollectionConfig& c) {
  if (!file_ops::exists(dir / "native_meta.bin")) return nullptr;
  auto loaded = HnswIndex::load(dir, c.storage_mode);
  if (!loaded) {
    log_warn("failed to load persisted HNSW index from " + dir.string() + ": " +
             loaded.error().message + "; falling back to full rebuild from vector storage");
    return nullptr;
  }
  if ((*loaded)->dimension() != c.dimension || (*loaded)->metric() != c.metric) {
    log_warn(
        "persisted HNSW index does not match the collection config; falling back to full "
        "rebuild from vector storage",
        {{"loaded_dimension", std::uint64_t{(*loaded)->dimension()}},
         {"loaded_metric", metric_text((*loaded)->metric())},
         {"config_dimension", c.dimension},
         {"config_metric", metric_text(c.metric)}});
    return nullptr;
  }
  return std::move(*loaded);
}

// The names of the named sparse indexes: every "sparse-{name}.*" entry. Files of an index that
// was never saved (its log alone) or whose first save was cut short count too, so that no
// logged sparse vector is left behind.
std::set<std::string> sparse_index_names(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return names;
  for (const auto& entry : it) {
    const std::string file = entry.path().filename().string();
    if (!file.starts_with(kSparsePrefix)) continue;
    const std::size_t dot = file.find('.', kSparsePrefix.size());
    if (dot == std::string::npos || dot == kSparsePrefix.size()) continue;
    names.insert(file.substr(kSparsePrefix.size(), dot - kSparsePrefix.size()));
  }
  return names;
}

// The saved sparse indexes hold the only copy of their vectors: one that cannot be loaded fails
// the open with its error, which names the file.
HelvoResult<std::map<std::string, std::unique_ptr<SparseIndex>>> load_sparse_indexes(
    const fs::path& dir) {
  std::map<std::string, std::unique_ptr<SparseIndex>> out;
  auto main = SparseIndex::load(dir, "sparse");
  if (!main) return helvo_fail(main.error());
  if (*main) out.emplace("", std::move(*main));
  for (const std::string& name : sparse_index_names(dir)) {
    auto named = load_named_sparse_index(dir, name);
    if (!named) return helvo_fail(named.error());
    if (*named) out.emplace(name, std::move(*named));
  }
  return out;
}

// The text index of every payload's text, in the payloads' order.
std::unique_ptr<Bm25Index> text_index_from_payloads(const LogPayloadStorage& store) {
  std::vector<std::pair<std::uint64_t, std::string>> texts;
  for (const std::uint64_t id : store.ids()) {
    auto payload = store.retrieve(id);
    if (!payload || !*payload) continue;
    std::string words = payload_text(**payload);
    if (!words.empty()) texts.emplace_back(id, std::move(words));
  }
  auto index = std::make_unique<Bm25Index>(1.2F, 0.75F);
  index->add_documents(bm25_text_changes(texts));
  return index;
}

struct Reconciliation {
  std::uint64_t recovered = 0;
  std::uint64_t orphans = 0;
  std::uint64_t stale = 0;
  // The stored vectors the index lacks, left to be linked after the open (a small gap only).
  std::vector<PendingEntry> pending;
  std::uint64_t total() const { return recovered + orphans + stale + pending.size(); }
};

// The stored vectors the index lacks, in the store's id order. Nothing is listed when the counts
// agree.
HelvoResult<std::vector<PendingEntry>> find_gap(const MmapStorage& vectors, const HnswIndex& index,
                                                const CollectionConfig& c) {
  const std::uint64_t storage_count = vectors.len();
  const std::uint64_t index_count = index.len();
  if (storage_count == 0 || storage_count == index_count) {
    log_debug("gap recovery skipped — counts match, no scan needed",
              {{"storage_count", storage_count}, {"hnsw_count", index_count}});
    return std::vector<PendingEntry>{};
  }
  std::vector<PendingEntry> rows;
  for (const std::uint64_t id : vectors.ids()) {
    if (index.contains(id)) continue;
    auto v = vectors.retrieve(id);
    if (!v) {
      return helvo_fail(herr::Storage{"failed to retrieve gap vector " + std::to_string(id) + ": " +
                                      v.error().message});
    }
    if (!*v) continue;
    if ((*v)->size() != c.dimension) {
      log_warn("Skipping gap vector with mismatched dimension",
               {{"id", id}, {"expected", c.dimension}, {"actual", std::uint64_t{(*v)->size()}}});
      continue;
    }
    rows.push_back({id, std::move(**v)});
  }
  return rows;
}

// Brings the vector index in line with the vector store: ids the store no longer has, vectors
// the index lacks (a crash before its save) and vectors rewritten since the save. A gap under a
// quarter of the index is not linked here: the open hands it to the pending buffer, where
// searches score it exactly until a thread of its own has linked it. A larger one (an index
// never saved, or rebuilt) is linked at once in one parallel batch, and then saved.
HelvoResult<Reconciliation> reconcile_index(const MmapStorage& vectors, HnswIndex& index,
                                            const CollectionConfig& c,
                                            const std::vector<std::uint64_t>& touched,
                                            bool link_now) {
  Reconciliation r;
  if (index.len() > 0) {
    const auto stored = vectors.ids();
    const std::unordered_set<std::uint64_t> present(stored.begin(), stored.end());
    for (const auto& [id, node] : index.mappings_snapshot().id_to_idx) {
      if (!present.contains(id) && index.remove(id)) ++r.orphans;
    }
    if (r.orphans > 0) {
      log_warn("Crash recovery: removed HNSW ids absent from vector storage",
               {{"orphans", r.orphans}});
    }
  }
  // With the orphans gone first, equal counts cannot hide a gap behind a deletion that also
  // missed the saved index.
  auto gap = find_gap(vectors, index, c);
  if (!gap) return helvo_fail(gap.error());
  if (!gap->empty()) {
    if (link_now || gap->size() * 4 >= index.len()) {
      std::vector<BatchEntry> batch;
      batch.reserve(gap->size());
      for (const PendingEntry& e : *gap) batch.push_back({e.id, e.vector});
      r.recovered = index.insert_batch_parallel(batch);
      log_warn("Crash recovery: re-indexed gap vectors into HNSW",
               {{"recovered", r.recovered}, {"gap_total", std::uint64_t{gap->size()}}});
    } else {
      log_debug("Crash recovery: gap vectors wait in the pending buffer",
                {{"gap_total", std::uint64_t{gap->size()}}});
      r.pending = std::move(*gap);
    }
  }

  std::vector<std::pair<std::uint64_t, std::vector<float>>> stale;
  for (const std::uint64_t id : touched) {
    if (!index.contains(id)) continue;
    auto v = vectors.retrieve(id);
    if (!v) {
      return helvo_fail(herr::Storage{"failed to retrieve WAL-touched vector " +
                                      std::to_string(id) + ": " + v.error().message});
    }
    if (!*v || (*v)->size() != c.dimension) continue;
    const auto held = index.stored_vector(id);
    if (held && *held == **v) continue;  // float equality: a NaN is never current
    stale.emplace_back(id, std::move(**v));
  }
  if (!stale.empty()) {
    std::vector<BatchEntry> batch;
    batch.reserve(stale.size());
    for (const auto& [id, v] : stale) batch.push_back({id, v});
    r.stale = index.insert_batch_parallel(batch);
    if (r.stale > 0) {
      log_warn("Crash recovery: re-upserted stale WAL-touched vectors into HNSW",
               {{"reindexed", r.stale}});
    }
  }
  return r;
}

// The vector index as the open restores it: the saved one when it loads and matches (else a new
// one), its quantiser, and its reconciliation with the vector store.
struct RestoredIndex {
  std::unique_ptr<HnswIndex> index;
  bool rebuilt = false;
  Reconciliation repaired;
};

// What the index's reconciliation reads, handed over once the vector store is open: nothing
// when its open failed.
struct StoreForIndex {
  const MmapStorage* vectors = nullptr;
  const std::vector<std::uint64_t>* touched = nullptr;
};

HelvoResult<RestoredIndex> restore_index(const fs::path& dir, const CollectionConfig& c,
                                         std::future<StoreForIndex> store) {
  RestoredIndex out;
  out.index = load_persisted_index(dir, c);
  if (!out.index) {
    auto created = new_index(c);
    if (!created) return helvo_fail(created.error());
    out.index = std::move(*created);
  }
  const StoreForIndex opened = store.get();
  if (opened.vectors == nullptr) return out;  // the open fails anyway
  const std::vector<std::uint64_t>& touched = *opened.touched;
  for (const std::uint64_t id : touched) {
    if (!out.index->contains(id)) continue;
    if (!out.index->keeps_vectors()) {
      log_warn("loaded HNSW index has no vector storage but " + std::to_string(touched.size()) +
               " WAL-touched ids overlap it; rebuilding from vector storage");
      auto created = new_index(c);
      if (!created) return helvo_fail(created.error());
      out.index = std::move(*created);
      out.rebuilt = true;
    }
    break;
  }
  if (auto r = restore_rabitq_quantizer(dir, c.dimension, *out.index); !r) {
    return helvo_fail(r.error());
  }
  if (c.dimension != 0 && !c.metadata_only) {
    auto repaired = reconcile_index(*opened.vectors, *out.index, c, touched, out.rebuilt);
    if (!repaired) return helvo_fail(repaired.error());
    out.repaired = std::move(*repaired);
  }
  return out;
}

// The index's restoration on a thread of its own, from the start of the open: it loads the saved
// index while this thread opens the stores, then reconciles it with the vector store once that
// is handed over. `settle` hands over nothing if nothing was handed yet and waits for the
// thread; every scope that owns the vector store settles before it lets the store go.
class IndexRestore {
 public:
  IndexRestore(const fs::path& dir, OpenReport& report, CollectionConfig c) {
    task_ = std::async(std::launch::async,
                       [&dir, &report, c = std::move(c), store = ready_.get_future()]() mutable {
                         ScopedOpenReport reporting(&report);
                         return restore_index(dir, c, std::move(store));
                       });
  }
  ~IndexRestore() { settle(); }
  IndexRestore(const IndexRestore&) = delete;
  IndexRestore& operator=(const IndexRestore&) = delete;

  void hand_over(const MmapStorage& vectors, const std::vector<std::uint64_t>& touched) {
    ready_.set_value({&vectors, &touched});
    handed_ = true;
  }
  void settle() {
    if (!handed_) {
      ready_.set_value({});
      handed_ = true;
    }
    if (task_.valid()) task_.wait();
  }
  HelvoResult<RestoredIndex> get() {
    settle();
    return task_.get();
  }

 private:
  std::promise<StoreForIndex> ready_;
  bool handed_ = false;
  std::future<HelvoResult<RestoredIndex>> task_;
};

// Settles an IndexRestore when the scope that owns the vector store ends.
struct SettleIndexRestore {
  IndexRestore& restore;
  ~SettleIndexRestore() { restore.settle(); }
};

}  // namespace

HelvoResult<PropertyIndex> load_property_index_sidecar(const fs::path& path) {
  auto bytes = file_ops::read_whole_file(path);
  if (!bytes) return helvo_fail(HelvoError::io(bytes.error()));
  if (!*bytes) return helvo_fail(HelvoError::io(IoError::from_errno(ENOENT)));
  auto decoded = decode_property_index(**bytes);
  if (!decoded) return helvo_fail(HelvoError::io(IoError::invalid_data(decoded.error().message)));
  return std::move(*decoded);
}

HelvoResult<RangeIndex> load_range_index_sidecar(const fs::path& path) {
  auto loaded = load_range_index(path);
  if (!loaded) return helvo_fail(HelvoError::io(loaded.error()));
  return std::move(*loaded);
}

HelvoResult<void> restore_rabitq_quantizer(const fs::path& dir, std::size_t dimension,
                                           HnswIndex& index) {
  if (const RaBitQBackend* backend = index.rabitq_backend(); backend && backend->quantizer()) {
    return {};
  }
  auto loaded = RaBitQIndex::load(dir);
  if (!loaded) return set_aside_quantizer(dir / kRaBitQFileName, loaded.error());
  if (!*loaded) return {};
  if ((*loaded)->dimension() != dimension) {
    log_warn("rabitq.idx dimension does not match the collection; quantizer not installed",
             {{"rabitq_dim", std::uint64_t{(*loaded)->dimension()}}});
    return {};
  }
  auto installed =
      index.install_rabitq_quantizer(std::make_shared<const RaBitQIndex>(std::move(**loaded)));
  if (!installed) return helvo_fail(installed.error());
  if (*installed) {
    log_debug("restored RaBitQ quantizer from rabitq.idx; vectors re-encoded");
  } else {
    log_warn("rabitq.idx present but the HNSW backend is not RaBitQ; quantizer not installed");
  }
  return {};
}

HelvoResult<void> Collection::restore_pq_quantizer() {
  if (pq_quantizer->read([](const auto& q) { return q.has_value(); })) return {};
  auto loaded = ProductQuantizer::load(path);
  if (!loaded) return set_aside_quantizer(path / "codebook.pq", loaded.error());
  if (!*loaded) return {};
  ProductQuantizer pq = std::move(**loaded);
  const std::uint64_t dimension = config().dimension;
  if (pq.dimension() != dimension) {
    log_warn("codebook.pq dimension does not match the collection; quantizer not installed",
             {{"codebook_dim", std::uint64_t{pq.dimension()}}, {"collection_dim", dimension}});
    return {};
  }
  if (!pq.rotation()) {
    auto rotation = load_opq_rotation(path);
    if (!rotation) return set_aside_quantizer(path / "rotation.opq", rotation.error());
    if (*rotation) {
      auto rotated = pq.with_rotation(std::move(**rotation));
      if (!rotated) return helvo_fail(rotated.error());
      pq = std::move(*rotated);
    }
  }
  std::unordered_map<std::uint64_t, std::vector<std::uint16_t>> codes;
  {
    auto lock = vector_storage->lock_shared();
    const MmapStorage& store = *vector_storage->get();
    for (const std::uint64_t id : store.ids()) {
      auto v = store.retrieve(id);
      if (!v || !*v) continue;
      auto encoded = pq.encode(**v);
      if (!encoded) {
        log_warn("PQ re-encode failed on open; keeping HNSW-only scoring",
                 {{"id", id}, {"err", encoded.error().message()}});
        continue;
      }
      codes.emplace(id, std::move(*encoded));
    }
  }
  log_debug("restored PQ quantizer from codebook.pq; cache rebuilt on open",
            {{"entries", std::uint64_t{codes.size()}}});
  pq_codes->write([&](auto& map) { map = std::move(codes); });
  pq_quantizer->write([&](auto& q) { q = std::move(pq); });
  return {};
}

namespace {

// The system error of an open that found no room to write: a full disk or quota, a read-only
// file system or folder. The stores' errors carry it either as the error or in their text.
std::optional<IoError> no_room_cause(const HelvoError& error) {
  static constexpr int kCodes[] = {ENOSPC, EDQUOT, EROFS, EACCES};
  if (const auto* io = error.get_if<herr::Io>()) {
    if (io->error.kind != IoErrorKind::os) return std::nullopt;
    for (const int code : kCodes) {
      if (io->error.os_code == code) return io->error;
    }
    return std::nullopt;
  }
  const std::string text = error.message();
  for (const int code : kCodes) {
    if (text.find("(os error " + std::to_string(code) + ")") != std::string::npos) {
      return IoError{IoErrorKind::os, code, text};
    }
  }
  return std::nullopt;
}

}  // namespace

HelvoResult<Collection> Collection::open(const fs::path& dir, MonotonicClock clock) {
  auto opened = open_as(dir, clock, false);
  if (opened) return opened;
  const std::optional<IoError> cause = no_room_cause(opened.error());
  if (!cause) return opened;
  log_warn("the collection's open found no room to write; opening it read-only",
           {{"dir", dir.string()}, {"error", cause->message}});
  auto read_only = open_as(dir, std::move(clock), true);
  if (!read_only) return read_only;
  read_only->read_only_cause = std::make_shared<const IoError>(*cause);
  std::vector<std::string> warnings = read_only->open_warnings();
  warnings.insert(warnings.begin(),
                  dir.filename().string() + ": opened read-only: " + cause->message +
                      ". Reads are answered from the files and logs as they are; writes, "
                      "FLUSH and index saves are refused until there is room and the "
                      "collection is opened again");
  read_only->open_losses = std::make_shared<const std::vector<std::string>>(std::move(warnings));
  return read_only;
}

HelvoResult<Collection> Collection::open_as(const fs::path& dir, MonotonicClock clock,
                                            bool read_only) {
  // A folder reached through a link may belong to another database, outside this one's lock.
  std::error_code probe;
  if (fs::is_symlink(fs::symlink_status(dir, probe))) {
    return helvo_fail(
        HelvoError::io(IoError::invalid_input("Symbolic links are not followed: " + dir.string())));
  }
  // Every loss the stores accept while opening is collected and kept on the collection.
  OpenReport report;
  if (read_only) report.set_read_only();
  ScopedOpenReport reporting(&report);
  if (!read_only) remove_stale_temporaries(dir);
  auto config = read_config(dir);
  if (!config) return helvo_fail(config.error());
  CollectionConfig c = std::move(*config);

  // The text index is restored beside the stores, the index and its repair: it reads only its own
  // two files, and every return below waits for it.
  auto text_restore = std::async(std::launch::async, [dir, &report] {
    ScopedOpenReport text_reporting(&report);
    return load_bm25(dir);
  });

  IndexRestore index_restore(dir, report, c);

  // The payload store opens first: a deletion commits with the vector log's sync alone, and
  // the vector store's open hands the deletions its log holds to the payload store, which drops
  // those payloads durably before that log is emptied (a read-only open forgets them in memory).
  auto payloads = LogPayloadStorage::open(dir);
  if (!payloads) return helvo_fail(HelvoError::io(payloads.error()));
  LogPayloadStorage& payload_store = **payloads;
  auto vectors = MmapStorage::open(dir, c.dimension,
                                   [&](std::span<const std::uint64_t> deleted) -> IoResult<void> {
                                     if (read_only) {
                                       payload_store.forget(deleted);
                                       return {};
                                     }
                                     return payload_store.remove_batch(deleted);
                                   });
  SettleIndexRestore settle_before_vectors{index_restore};
  if (!vectors) return helvo_fail(HelvoError::io(vectors.error()));
  const std::vector<std::uint64_t> touched = (*vectors)->take_replayed_ids();
  SettleIndexRestore settle_before_touched{index_restore};
  index_restore.hand_over(**vectors, touched);

  auto property_index =
      load_sidecar_or_empty<PropertyIndex>(dir / kPropertyIndexFile, load_property_index_sidecar);
  if (!property_index) return helvo_fail(property_index.error());

  auto range_index =
      load_sidecar_or_empty<RangeIndex>(dir / kRangeIndexFile, load_range_index_sidecar);
  if (!range_index) return helvo_fail(range_index.error());

  // The edge store with its checkpoint's properties indexed and "edges.wal" replayed into both.
  auto graph = GraphStore::open(dir);
  if (!graph) return helvo_fail(graph.error());

  auto sparse = load_sparse_indexes(dir);
  if (!sparse) return helvo_fail(sparse.error());

  c.point_count = c.metadata_only ? (*payloads)->ids().size() : (*vectors)->len();

  const std::vector<std::string> indexed = c.indexed_fields;
  const StorageMode mode = c.storage_mode;
  const std::uint64_t dimension = c.dimension;
  // Without a snapshot the text index is rebuilt from the payloads, in the pass that refills the
  // node indexes.
  const bool snapshot_present = file_ops::exists(dir / "bm25.snapshot");
  const std::string name = c.name;

  CollectionParts parts;
  parts.config = std::move(c);
  parts.graph = std::move(*graph);
  parts.path = dir;
  parts.vector_storage = std::move(*vectors);
  parts.payload_storage = std::move(*payloads);
  parts.bm25 = std::make_unique<Bm25Index>(1.2F, 0.75F);
  parts.property_index = std::move(*property_index);
  parts.range_index = std::move(*range_index);
  parts.sparse_indexes = std::move(*sparse);
  parts.clock = std::move(clock);
  Collection collection = assemble(std::move(parts));

  SettleIndexRestore settle_before_collection{index_restore};

  // Labels, node property values and composite keys are never saved: refilled from payloads.
  {
    auto text = collection.bm25->lock_unique();
    collection.refill_node_indexes(snapshot_present ? nullptr : collection.bm25->get().get());
  }
  // A text index that cannot be restored ends the open before anything is written.
  auto restored = text_restore.get();
  if (!restored) return helvo_fail(restored.error());
  if (*restored) {
    // Every document belongs to a stored payload: a deletion syncs only the store that commits
    // it, so the text log may have lost its removal frames. The documents of points without a
    // payload are dropped here, in memory; the next snapshot records it.
    {
      auto lock = collection.payload_storage->lock_shared();
      const LogPayloadStorage& store = *collection.payload_storage->get();
      std::vector<std::uint64_t> orphaned = (*restored)->document_points();
      std::erase_if(orphaned, [&](std::uint64_t id) { return store.contains(id); });
      if (!orphaned.empty()) {
        (*restored)->remove_documents(orphaned);
        log_debug("text documents of points without a payload dropped on open",
                  {{"documents", std::uint64_t{orphaned.size()}}});
      }
    }
    collection.bm25->write([&](std::unique_ptr<Bm25Index>& b) { b = std::move(*restored); });
  } else {
    if (snapshot_present) {  // the snapshot went between the look and the read
      auto lock = collection.payload_storage->lock_shared();
      auto text = text_index_from_payloads(*collection.payload_storage->get());
      collection.bm25->write([&](std::unique_ptr<Bm25Index>& b) { b = std::move(text); });
    }
    log_debug("BM25 snapshot absent; rebuilt from payload storage (" +
              std::to_string(collection.bm25->read(
                  [](const std::unique_ptr<Bm25Index>& b) { return b->document_count(); })) +
              " docs)");
  }

  auto restored_index = index_restore.get();
  if (!restored_index) return helvo_fail(restored_index.error());
  const bool rebuilt = restored_index->rebuilt;
  Reconciliation& repaired = restored_index->repaired;
  HnswIndex& vector_index = *restored_index->index;
  if (repaired.total() > 0) {
    log(LogLevel::info, "Collection index reconciliation completed on open",
        {{"collection", name},
         {"recovered", repaired.recovered},
         {"pending", std::uint64_t{repaired.pending.size()}},
         {"orphans", repaired.orphans},
         {"stale", repaired.stale}});
  }
  // A repair is saved only when it outweighs writing the whole index: a small one (the points a
  // crash kept from the last save, ids deleted since) is found again from the vector store by
  // the next open, which repeats it until a flush or the close saves the index.
  // Vectors rewritten since the save are found through the vector log's replay, which the
  // vector store's open then empties: those are always saved.
  const bool save_repair =
      rebuilt || repaired.stale > 0 || repaired.total() * 4 >= vector_index.len();
  if (save_repair && repaired.total() + (rebuilt ? 1 : 0) > 0 && !read_only) {
    if (auto r = file_ops::make_directories(dir); !r) return helvo_fail(HelvoError::io(r.error()));
    if (auto r = vector_index.save(dir); !r) return helvo_fail(HelvoError::io(r.error()));
  } else {
    // Saved by a flush or the close; the pending points count once they are linked.
    collection.index_changes->fetch_add(repaired.total() - repaired.pending.size());
  }
  collection.index->write(
      [&](std::unique_ptr<HnswIndex>& slot) { slot = std::move(restored_index->index); });
  std::vector<PendingEntry> pending = std::move(repaired.pending);

  {
    auto lock = collection.payload_storage->lock_shared();
    for (const std::string& field : indexed) {
      backfill_secondary_index(*collection.payload_storage->get(), *collection.secondary_indexes,
                               field);
    }
  }
  if (mode == StorageMode::ProductQuantization) {
    if (auto r = collection.restore_pq_quantizer(); !r) return helvo_fail(r.error());
  } else if (mode == StorageMode::RaBitQ) {
    // Before the pending link's thread can change the index: it starts after this.
    auto lock = collection.index->lock_shared();
    if (auto r = restore_rabitq_quantizer(dir, dimension, *collection.index->get()); !r) {
      return helvo_fail(r.error());
    }
  }
  if (auto losses = report.take(); !losses.empty()) {
    collection.open_losses = std::make_shared<const std::vector<std::string>>(std::move(losses));
  }
  collection.start_pending_link(std::move(pending));
  return collection;
}

}  // namespace helvodb
