// Saving and loading a whole index: the graph files, "native_hnsw.gen", "native_mappings.bin",
// "native_meta.bin" (compact encoding) and the legacy "native_vectors.bin", each stamped with the
// save's generation so that a load refuses files of two different saves; and the breadth-first
// renumbering of the nodes.

#include <fcntl.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "helvodb/core/compact_codec.h"
#include "helvodb/core/log.h"
#include "helvodb/index/hnsw/hnsw_index.h"
#include "helvodb/index/hnsw/rabitq_backend.h"
#include "helvodb/index/quantization/rabitq.h"
#include "helvodb/storage/file_ops.h"
#include "helvodb/storage/frame_log.h"

namespace helvodb {
namespace {

// Turns an index in memory into a directory of files and back again, and renumbers its nodes in
// place. A save takes the generation after the one in the meta file, writes that number out, dumps
// the graph, then writes the mappings and last the meta file. A load goes the other way: the meta
// file gives the metric and dimension needed to read the graph, the graph's row count bounds the
// mappings, and the stamps must agree before an index is built. The dead-node marks are not stored
// but worked out again from the mappings, both after a load and after a renumbering.
constexpr const char* kGraphBase = "native_hnsw";
constexpr const char* kGenerationFile = "native_hnsw.gen";
constexpr const char* kMappingsFile = "native_mappings.bin";
constexpr const char* kLegacyVectorsFile = "native_vectors.bin";
constexpr const char* kMetaFile = "native_meta.bin";

IoError invalid(std::string text) { return IoError::invalid_data(std::move(text)); }
IoError decode_error(const CompactReader& r) { return invalid(r.error().message); }

// The whole file, or nothing when it does not exist.
IoResult<std::optional<std::string>> read_optional(const std::filesystem::path& path) {
  auto fd = file_ops::open_file(path, O_RDONLY);
  if (!fd) {
    // Only ENOENT counts as absence. Any other failure to open, such as a permission error, is
    // returned, so that a file that exists but cannot be read is not taken for one that was never
    // written.
    if (fd.error().kind == IoErrorKind::os && fd.error().os_code == ENOENT) {
      return std::optional<std::string>{};
    }
    return io_fail(fd.error());
  }
  auto size = file_ops::file_length(fd->get());
  if (!size) return io_fail(size.error());
  std::string bytes(static_cast<std::size_t>(*size), '\0');
  if (auto got = file_ops::pread_exact(fd->get(), bytes.data(), bytes.size(), 0); !got) {
    return io_fail(got.error());
  }
  // An empty file gives an empty string, not an empty optional; the decoders then fail on it as
  // input that ended early.
  return std::optional<std::string>(std::move(bytes));
}

IoResult<std::string> read_required(const std::filesystem::path& path) {
  auto bytes = read_optional(path);
  if (!bytes) return io_fail(bytes.error());
  // Absence becomes a not_found error here, for files a load cannot do without.
  if (!*bytes) {
    return io_fail(IoError{IoErrorKind::not_found, ENOENT, IoError::from_errno(ENOENT).message});
  }
  return std::move(**bytes);
}

std::string incomplete(std::string_view what, std::uint64_t found, std::uint64_t meta,
                       std::string_view when) {
  return "incomplete save detected: " + std::string(what) + " generation " + std::to_string(found) +
         " but meta generation " + std::to_string(meta) + " (" + std::string(when) +
         ", database state inconsistent)";
}

// A u8 as it is, at the reader's position (the caller steps past it).
bool read_byte(CompactReader& r, std::string_view bytes, std::uint8_t& out) {
  // The reader is not advanced, so callers continue with a new reader over the remaining bytes.
  // `bytes` must be the same view that `r` was built on, or the position points at the wrong byte.
  const std::size_t at = r.position();
  if (at >= bytes.size()) {
    return r.fail(DecodeFailure::input_ended, "input ended early at byte " + std::to_string(at));
  }
  out = static_cast<std::uint8_t>(bytes[at]);
  return true;
}

// A map of varint -> varint; a later entry for a key wins.
bool decode_map(CompactReader& r, IdMappings::Map& out) {
  std::uint64_t n = 0;
  if (!r.count(n, 2)) return false;
  out.reserve(CompactReader::reserve_for(n, 16));
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t key = 0, value = 0;
    if (!r.u64(key) || !r.u64(value)) return false;
    // A repeated key leaves the map smaller than the count in the file, so the size comparison in
    // verify_id_mapping_bijection works on distinct keys.
    out.insert_or_assign(key, value);
  }
  return true;
}

void encode_map(std::string& out, const IdMappings::Map& map) {
  write_length_prefix(out, map.size());
  // Entries go out in the hash map's own iteration order, so two maps with equal contents may give
  // different bytes. Nothing in decode_map depends on the order.
  for (const auto& [key, value] : map) {
    write_varint_u64(out, key);
    write_varint_u64(out, value);
  }
}

// One decoding of the meta file with the fields a form has.
std::expected<NativeMeta, DecodeError> decode_meta_form(std::string_view bytes, bool has_storage,
                                                        bool has_generation) {
  NativeMeta meta;
  CompactReader r(bytes);
  std::uint8_t metric = 0, storage = 0;
  if (!r.u64(meta.dimension)) return std::unexpected(r.take_error());
  if (!read_byte(r, bytes, metric)) return std::unexpected(r.take_error());
  // The metric is one raw byte that read_byte left unread, hence the + 1. The same step is
  // repeated for the storage byte below, where `tail` starts at that byte and the generation at
  // tail.substr(1).
  CompactReader rest(bytes.substr(r.position() + 1));
  if (!rest.boolean(meta.keeps_vectors)) return std::unexpected(rest.take_error());
  if (has_storage) {
    const std::string_view tail = bytes.substr(r.position() + 1 + rest.position());
    CompactReader after(tail);
    if (!read_byte(after, tail, storage)) return std::unexpected(after.take_error());
    if (has_generation) {
      CompactReader gen(tail.substr(1));
      if (!gen.u64(meta.generation)) return std::unexpected(gen.take_error());
    }
  }
  meta.metric = static_cast<DistanceMetric>(metric);
  // An unknown storage code falls back to 0 and does not fail the decode, unlike an unknown
  // metric, without which no distance can be computed.
  meta.storage_mode = storage > 4 ? 0 : storage;
  // Checked after all fields are read, so a truncated input reports where it ended even when its
  // metric byte is bad as well.
  if (metric > 4) return std::unexpected(DecodeError{DecodeFailure::malformed, "metric"});
  return meta;
}

}  // namespace

// The field order and the two raw bytes must match the longest form in decode_meta_form. A new
// field can only go at the end, or the shorter forms would misread it.
std::string encode_native_meta(const NativeMeta& meta) {
  std::string out;
  write_varint_u64(out, meta.dimension);
  out.push_back(static_cast<char>(meta.metric));
  write_bool(out, meta.keeps_vectors);
  out.push_back(static_cast<char>(meta.storage_mode));
  write_varint_u64(out, meta.generation);
  return out;
}

IoResult<NativeMeta> read_native_meta(const std::filesystem::path& dir) {
  auto bytes = read_optional(dir / kMetaFile);
  if (!bytes) return io_fail(bytes.error());
  if (!*bytes) {
    return io_fail(IoError::not_found(IoError::from_errno(ENOENT).message));
  }
  // The longest form has to be tried first. The shorter ones ignore trailing bytes, so they would
  // accept a current file and silently report generation 0. When all three fail, the error kept is
  // that of the shortest form.
  std::expected<NativeMeta, DecodeError> meta = decode_meta_form(**bytes, true, true);
  if (!meta) meta = decode_meta_form(**bytes, true, false);
  if (!meta) meta = decode_meta_form(**bytes, false, false);
  if (!meta) {
    // The message names the file: a meta that stops a save must be found by the user.
    const std::string file = (dir / kMetaFile).string() + ": ";
    if (meta.error().message == "metric") return io_fail(invalid(file + "Unknown distance metric"));
    return io_fail(invalid(file + meta.error().message));
  }
  return *meta;
}

IoResult<std::uint64_t> next_native_generation(const std::filesystem::path& dir) {
  auto meta = read_native_meta(dir);
  if (!meta) {
    // Only a missing meta file starts the count at 1. One that cannot be read or decoded stops the
    // save, since the last generation used in this directory is then unknown. A meta without a
    // generation field counts as 0 and so also gives 1.
    if (meta.error().kind == IoErrorKind::not_found) return 1;
    return io_fail(meta.error());
  }
  if (meta->generation == std::numeric_limits<std::uint64_t>::max()) return meta->generation;
  return meta->generation + 1;
}

IoResult<void> write_native_generation(const std::filesystem::path& dir, std::uint64_t generation) {
  std::string bytes;
  write_varint_u64(bytes, generation);
  return atomic_write_file(dir / kGenerationFile, bytes);
}

IoResult<void> verify_id_mapping_bijection(const IdMappings::Map& id_to_idx,
                                           const IdMappings::Map& idx_to_id, std::uint64_t rows) {
  // Equal sizes plus the round trip below prove both directions. Two ids cannot share an index,
  // because it maps back to just one of them, so n ids reach n different reverse entries, which is
  // all of them. With 7 and 9 both at index 3 and a reverse map of 3 to 7 and 4 to 9, the sizes
  // agree but id 9 fails.
  if (id_to_idx.size() != idx_to_id.size()) {
    return io_fail(
        invalid("mapping cardinality mismatch: id_to_idx=" + std::to_string(id_to_idx.size()) +
                " idx_to_id=" + std::to_string(idx_to_id.size())));
  }
  for (const auto& [id, index] : id_to_idx) {
    // Valid indexes run from 0 to rows - 1: with 5 rows, index 5 is refused. Without this an
    // answer or lookup could address a row the graph does not hold.
    if (index >= rows) {
      return io_fail(invalid("mapping id " + std::to_string(id) + " resolves to index " +
                             std::to_string(index) +
                             " absent from the loaded vector store (graph has " +
                             std::to_string(rows) + " vector slots)"));
    }
    auto back = idx_to_id.find(index);
    if (back == idx_to_id.end() || back->second != id) {
      return io_fail(invalid("mapping bijection broken for id " + std::to_string(id) + " / idx " +
                             std::to_string(index)));
    }
  }
  return {};
}

IoResult<void> HnswIndex::save_sidecars(const std::filesystem::path& dir,
                                        const IdMappings::Snapshot& mappings, NativeMeta meta,
                                        std::uint64_t generation) {
  std::string bytes;
  encode_map(bytes, mappings.id_to_idx);
  encode_map(bytes, mappings.idx_to_id);
  write_varint_u64(bytes, mappings.next_index);
  // The stamp comes after everything else, so the older form is simply this one cut short, and
  // load_sidecars can tell them apart by the input ending.
  write_varint_u64(bytes, generation);
  if (auto written = atomic_write_file(dir / kMappingsFile, bytes); !written) return written;
  const auto legacy = dir / kLegacyVectorsFile;
  // A leftover legacy file carries an earlier stamp, and load_sidecars would refuse the whole
  // directory because of it. The directory is synced before the meta file is written, so that a
  // power cut cannot bring the old file back beside the new meta.
  if (file_ops::exists(legacy)) {
    if (auto removed = file_ops::remove_file(legacy); !removed) return removed;
    if (auto synced = file_ops::fsync_directory(dir); !synced) return synced;
  }
  // Whatever generation the caller left in `meta` is overwritten, so the mappings and the meta
  // file carry the same number.
  meta.generation = generation;
  // Writing the meta file completes the save. Until it is replaced, the old meta names an earlier
  // generation than the files around it and the load refuses them.
  return atomic_write_file(dir / kMetaFile, encode_native_meta(meta));
}

IoResult<void> HnswIndex::save(const std::filesystem::path& dir) const {
  if (auto made = file_ops::make_directories(dir); !made) return made;
  auto generation = next_native_generation(dir);
  if (!generation) return io_fail(generation.error());
  // The generation file names this save before the graph files change in place: a cut from here
  // until the meta file is written leaves the graph generation ahead of the meta generation, and
  // the load refuses the pair instead of joining a new graph to the old mappings.
  if (auto written = write_native_generation(dir, *generation); !written) return written;
  {
    std::shared_lock lock(index_lock_);
    if (auto dumped = graph_->dump_graph(dir, kGraphBase, true); !dumped) return dumped;
  }
  NativeMeta meta;
  meta.dimension = dimension_;
  meta.metric = metric_;
  meta.keeps_vectors = keeps_vectors_;
  // The code follows the backend the index really has; load compares with the same 4 to decide
  // whether to build one.
  meta.storage_mode = rabitq_ ? 4 : 0;
  return save_sidecars(dir, mappings_.snapshot(), meta, *generation);
}

IoResult<IdMappings::Snapshot> HnswIndex::load_sidecars(const std::filesystem::path& dir,
                                                        std::uint64_t dimension,
                                                        std::uint64_t meta_generation,
                                                        std::uint64_t rows) {
  // Stays 0 when there is no generation file, which matches only a meta that also has generation
  // 0, as the older forms do. A file saying 8 beside a meta saying 7 is a save that stopped before
  // its meta was written.
  std::uint64_t graph_generation = 0;
  {
    auto bytes = read_optional(dir / kGenerationFile);
    if (!bytes) return io_fail(bytes.error());
    if (*bytes) {
      CompactReader r(**bytes);
      if (!r.u64(graph_generation)) return io_fail(decode_error(r));
    }
  }
  if (graph_generation != meta_generation) {
    return io_fail(invalid(incomplete("graph", graph_generation, meta_generation,
                                      "crash between graph dump and sidecar writes")));
  }

  IdMappings::Snapshot mappings;
  {
    auto bytes = read_required(dir / kMappingsFile);
    if (!bytes) return io_fail(bytes.error());
    CompactReader r(*bytes);
    std::uint64_t generation = 0;
    if (!decode_map(r, mappings.id_to_idx) || !decode_map(r, mappings.idx_to_id) ||
        !r.u64(mappings.next_index)) {
      return io_fail(decode_error(r));
    }
    // The older form ends after next_index.
    if (!r.u64(generation)) generation = 0;
    if (generation != meta_generation) {
      return io_fail(invalid(
          incomplete("mappings", generation, meta_generation, "crash between sidecar writes")));
    }
  }

  {
    // The legacy vectors are checked and then dropped: the index takes its rows from the graph
    // files. A file that is present must still have the right vector lengths, no repeated index
    // and the meta's generation, or the load fails.
    auto bytes = read_optional(dir / kLegacyVectorsFile);
    if (!bytes) return io_fail(bytes.error());
    if (*bytes) {
      CompactReader r(**bytes);
      std::vector<std::pair<std::uint64_t, std::vector<float>>> entries;
      if (!decode_id_vector_list(r, entries)) return io_fail(decode_error(r));
      std::uint64_t generation = 0;
      if (!r.u64(generation)) generation = 0;
      IdMappings::Map seen;
      for (const auto& [index, vector] : entries) {
        if (vector.size() != dimension) {
          return io_fail(invalid("vector at index " + std::to_string(index) + " has length " +
                                 std::to_string(vector.size()) + " but dimension is " +
                                 std::to_string(dimension)));
        }
        if (!seen.emplace(index, 0).second) {
          return io_fail(invalid("duplicate internal index " + std::to_string(index) +
                                 " in persisted vectors"));
        }
      }
      if (generation != meta_generation) {
        return io_fail(invalid(
            incomplete("vectors", generation, meta_generation, "crash between sidecar writes")));
      }
    }
  }

  if (auto ok = verify_id_mapping_bijection(mappings.id_to_idx, mappings.idx_to_id, rows); !ok) {
    return io_fail(ok.error());
  }
  return mappings;
}

IoResult<std::unique_ptr<HnswIndex>> HnswIndex::load(const std::filesystem::path& dir,
                                                     StorageMode caller_mode,
                                                     std::uint64_t alloc_ceiling) {
  auto meta = read_native_meta(dir);
  if (!meta) return io_fail(meta.error());
  // Either side can ask for RaBitQ: the caller's mode forces it on an index saved without it, and
  // an index saved with it keeps it whatever the caller passes.
  const std::uint8_t storage_code = caller_mode == StorageMode::RaBitQ ? 4 : meta->storage_mode;
  auto graph = NativeHnsw::load_graph(dir, kGraphBase, meta->metric,
                                      static_cast<std::size_t>(meta->dimension), alloc_ceiling);
  if (!graph) return io_fail(graph.error());
  // Read before the graph is moved into the index below.
  const std::uint64_t rows = (*graph)->stored_rows();
  auto mappings = load_sidecars(dir, meta->dimension, meta->generation, rows);
  if (!mappings) return io_fail(mappings.error());
  const std::size_t capacity = mappings->id_to_idx.size();
  std::unique_ptr<HnswIndex> index(new HnswIndex(static_cast<std::size_t>(meta->dimension),
                                                 meta->metric, std::move(*graph), capacity,
                                                 meta->keeps_vectors));
  index->mappings_.replace(std::move(*mappings));
  // Must follow replace: a stored row counts as dead when no id names it, which only the loaded
  // mappings can tell.
  index->rebuild_dead_nodes();
  if (storage_code == 4) {
    // The backend has to exist before install_rabitq_quantizer is called, as that does nothing but
    // answer false outside the RaBitQ mode.
    index->rabitq_ = std::make_unique<RaBitQBackend>(static_cast<std::size_t>(meta->dimension),
                                                     std::min<std::size_t>(capacity, 1000));
    auto quantizer = RaBitQIndex::load(dir);
    // A quantizer that fails to load fails the whole load, with an I/O error passed on as it is
    // and other errors turned into invalid data. A result without a quantizer is no error, and the
    // index goes on with a backend that has none installed. A wrong dimension or a failed install
    // is only logged.
    if (!quantizer) {
      const HelvoError& e = quantizer.error();
      if (const auto* io = e.get_if<herr::Io>()) return io_fail(io->error);
      return io_fail(invalid(e.message()));
    }
    if (*quantizer && (*quantizer)->dimension() != meta->dimension) {
      log_warn("rabitq.idx dimension mismatch; quantizer not installed",
               {{"file_dimension", static_cast<std::uint64_t>((*quantizer)->dimension())},
                {"index_dimension", meta->dimension}});
    } else if (*quantizer) {
      // Every stored row is encoded again in node order, so the codes follow this graph's
      // numbering whatever the file's order was.
      auto shared = std::make_shared<const RaBitQIndex>(std::move(**quantizer));
      if (auto installed = index->install_rabitq_quantizer(std::move(shared)); !installed) {
        log_warn("rabitq.idx could not be installed; searching the float rows",
                 {{"error", installed.error().message()}});
      }
    }
  }
  return index;
}

HelvoResult<void> HnswIndex::reorder_for_locality() {
  // Exclusive, because every node number changes and searches and inserts hold this lock shared
  // while they use those numbers.
  std::unique_lock lock(index_lock_);
  const std::size_t n = graph_->count();
  if (n < 1000 || graph_->entry_point() == kNoNode || graph_->layer_count() == 0) return {};
  const std::vector<std::size_t> order = graph_->breadth_first_order();
  std::vector<std::size_t> new_index(n);
  // `order` lists old nodes by new position and `new_index` is its inverse. An order of 2, 0, 1
  // gives node 2 the index 0, node 0 the index 1 and node 1 the index 2. `order` must name each of
  // the n nodes exactly once.
  for (std::size_t i = 0; i < n; ++i) new_index[order[i]] = i;
  // The graph goes first, so a failure returns while the mappings still hold the old numbers.
  if (auto done = graph_->renumber(order, new_index); !done) return done;
  mappings_.renumber(new_index);
  // The dead marks are bits addressed by node index, so they are worked out again from the
  // renumbered mappings.
  rebuild_dead_nodes();
  return {};
}

}  // namespace helvodb
