// The graph's two files: "{base}.vectors" and "{base}.graph", little-endian, no padding.
//
// vectors: version u32 (1), count u64, dimension u32, then count x dimension f32 rows.
// graph:   version u32 (2; 1 read, without alpha, as alpha 1.2), num_layers u32, M u32, M0 u32,
//          ef_construction u32, entry_point u64, max_layer u32, count u64, alpha f32; then per
//          layer num_nodes u64 and per slot num_neighbors u32 and that many u32 node indices.

#include <fcntl.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

#include "helvodb/index/hnsw/native_hnsw.h"
#include "helvodb/index/parallel.h"
#include "helvodb/storage/file_ops.h"
#include "helvodb/storage/frame_log.h"

namespace helvodb {
namespace {

// Scalars, float rows and neighbor ids are copied between memory and file byte for byte, with no
// swapping anywhere below, so a big-endian build has to stop here instead of producing files that
// others misread.
static_assert(std::endian::native == std::endian::little, "the index files are little-endian");

// Both the size of the reader's and writer's buffers and the piece size from which they bypass
// them.
constexpr std::size_t kBufferBytes = 8192;
// These two caps are compared with declared counts before anything is sized from them. At the
// second one a single neighbor list takes at most 4 MiB.
constexpr std::uint64_t kMaxLayers = 4096;
constexpr std::uint64_t kMaxNeighbors = 1048576;

IoError invalid_data(std::string text) { return IoError::invalid_data(std::move(text)); }

// The suffix is appended as text and never replaces an extension: base "a.b" with ".graph" gives
// "a.b.graph".
std::filesystem::path file_of(const std::filesystem::path& dir, std::string_view base,
                              std::string_view suffix) {
  return dir / (std::string(base) + std::string(suffix));
}

// Appends through an 8 KiB buffer; a piece larger than the buffer goes straight to the file.
class BufferedWriter {
 public:
  explicit BufferedWriter(tavlo::UniqueFd fd) : fd_(std::move(fd)) {
    buffer_.reserve(kBufferBytes);
  }

  // A piece that does not fit first pushes out what is buffered, which keeps the bytes in order.
  // With 8000 bytes waiting, a 300-byte piece makes 8300 > 8192, so the 8000 are appended to the
  // file and the 300 start a new buffer.
  IoResult<void> write(const void* data, std::size_t n) {
    if (buffer_.size() + n > kBufferBytes) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
    // The buffer is empty here: had it held even one byte, that byte plus n would have exceeded
    // the limit and been flushed above. The direct append therefore cannot overtake earlier bytes.
    if (n >= kBufferBytes) {
      return file_ops::append_all(fd_.get(), {static_cast<const char*>(data), n});
    }
    buffer_.append(static_cast<const char*>(data), n);
    return {};
  }
  // The field's width in the file is sizeof(T), so callers spell the type out instead of letting
  // it be deduced from the argument.
  template <class T>
  IoResult<void> put(T value) {
    return write(&value, sizeof(T));
  }
  // The buffer is emptied even when the append fails, so an error ends the file: callers pass it
  // up and do not try again.
  IoResult<void> flush() {
    if (buffer_.empty()) return {};
    auto written = file_ops::append_all(fd_.get(), buffer_);
    buffer_.clear();
    return written;
  }
  // Has to be the last call on a writer. Nothing flushes on destruction, so bytes still buffered
  // would otherwise be missing from the file.
  IoResult<void> finish(bool sync) {
    if (auto flushed = flush(); !flushed) return flushed;
    if (sync) return file_ops::fsync_file(fd_.get());
    return {};
  }

 private:
  tavlo::UniqueFd fd_;
  std::string buffer_;
};

// An existing file is cut to zero length at once, which is why dump_graph passes temporary paths
// here and not the final names.
IoResult<BufferedWriter> create_file(const std::filesystem::path& path) {
  auto fd = file_ops::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return io_fail(fd.error());
  return BufferedWriter(std::move(*fd));
}

// Reads through an 8 KiB buffer; a short file is "failed to fill whole buffer".
class BufferedReader {
 public:
  // The length is taken once, at opening, and every later bounds check is made against that
  // number.
  static IoResult<BufferedReader> open(const std::filesystem::path& path) {
    auto fd = file_ops::open_file(path, O_RDONLY);
    if (!fd) return io_fail(fd.error());
    auto size = file_ops::file_length(fd->get());
    if (!size) return io_fail(size.error());
    return BufferedReader(std::move(*fd), *size);
  }

  std::uint64_t size() const { return size_; }
  // Bytes not read yet.
  std::uint64_t remaining() const { return size_ - offset_ + (end_ - at_); }

  // Takes what the buffer still holds, then gets the rest straight from the file or through one
  // refill. On failure the output may be partly written and the buffered bytes are used up, so the
  // reader is not meant to go on after an error.
  IoResult<void> read(void* out, std::size_t n) {
    if (n == 0) return {};
    char* to = static_cast<char*>(out);
    const std::size_t buffered = std::min(n, end_ - at_);
    std::memcpy(to, buffer_.data() + at_, buffered);
    at_ += buffered;
    to += buffered;
    n -= buffered;
    if (n == 0) return {};
    // By now the buffer is drained (at_ equals end_), so reading past it at offset_ continues
    // exactly where the last byte ended.
    if (n >= kBufferBytes) {
      if (n > size_ - offset_) return short_read();
      if (auto got = file_ops::pread_exact(fd_.get(), to, n, offset_); !got) return got;
      offset_ += n;
      return {};
    }
    // Near the end of the file the refill is smaller than the buffer. The check against n then
    // keeps the copy below within bytes that were really read.
    const std::size_t chunk =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBufferBytes, size_ - offset_));
    if (chunk < n) return short_read();
    if (auto got = file_ops::pread_exact(fd_.get(), buffer_.data(), chunk, offset_); !got)
      return got;
    // The positions move only after the read succeeded. For a 10000-byte file, a first 4-byte read
    // leaves offset_ 8192, end_ 8192 and at_ 4, so remaining() gives 1808 + 8188 = 9996.
    offset_ += chunk;
    end_ = chunk;
    std::memcpy(to, buffer_.data(), n);
    at_ = n;
    return {};
  }
  template <class T>
  IoResult<T> get() {
    T value{};
    if (auto got = read(&value, sizeof(T)); !got) return io_fail(got.error());
    return value;
  }

 private:
  BufferedReader(tavlo::UniqueFd fd, std::uint64_t size)
      : fd_(std::move(fd)), size_(size), buffer_(kBufferBytes) {}
  static std::unexpected<IoError> short_read() {
    return io_fail(invalid_data("failed to fill whole buffer"));
  }

  tavlo::UniqueFd fd_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;  // of the file, past the buffered bytes
  std::vector<char> buffer_;
  // The unread bytes of buffer_ are those from at_ up to end_; equal values mean it is empty.
  std::size_t at_ = 0;
  std::size_t end_ = 0;
};

// Declares var in the caller's scope and returns from the calling function on a failed read, so it
// fits only functions whose result can be built from io_fail. The inner braces keep got_ local,
// which lets one function use the macro many times.
#define HELVODB_TRY_READ(var, type, reader)             \
  type var{};                                           \
  {                                                     \
    auto got_ = (reader).get<type>();                   \
    if (!got_) return io_fail(std::move(got_).error()); \
    var = *got_;                                        \
  }

// Without a precision, std::to_chars writes the fewest digits that read back as the same float, so
// 1.2f appears in an error as 1.2 and not as 1.2000000477.
std::string shortest_float(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, end);
}

}  // namespace

// Carries the values load_graph has already checked into the constructor, which checks nothing
// itself. The index object is created only after the last check, so a refused file never leaves a
// half-built one.
struct NativeHnsw::Loaded {
  DistanceEngine engine;
  std::size_t max_connections = 0;
  std::size_t max_connections_0 = 0;
  std::size_t ef_construction = 0;
  float alpha = 1.2f;
  std::vector<Layer> layers;
  std::optional<ContiguousVectors> vectors;
  std::size_t entry_point = kNoNode;
  std::size_t max_layer = 0;
  std::size_t count = 0;
  bool level0_blocks = false;
};

// The level multiplier and search patience are not in the file but derived again: M 16 gives 1 /
// ln 16, about 0.36, and ef_construction 400 gives a patience of 200. M must be at least 2, as ln
// 1 is 0; load_graph refuses smaller values.
NativeHnsw::NativeHnsw(Loaded&& loaded)
    : layers_(std::move(loaded.layers)),
      vectors_(std::move(loaded.vectors)),
      entry_point_(loaded.entry_point),
      max_layer_(loaded.max_layer),
      count_(loaded.count),
      max_connections_(loaded.max_connections),
      max_connections_0_(loaded.max_connections_0),
      ef_construction_(loaded.ef_construction),
      level_multiplier_(1.0 / std::log(static_cast<double>(loaded.max_connections))),
      search_patience_(loaded.ef_construction / 2),
      engine_(loaded.engine),
      alpha_(loaded.alpha) {
  // Layer 0's lists move into their blocks, which hold the longest list the file has.
  level0_.capacity = max_connections_0_;
  level0_.on = loaded.level0_blocks;
  if (level0_.on) {
    // Layer 0 exists here and each of its lists fits max_connections_0, since load_graph sets
    // level0_blocks only after finding both to be so.
    Layer& bottom = layers_[0];
    // Nodes after the last one with a list get no block: with lists at nodes 0 and 3 out of 10,
    // needed is 4.
    std::size_t needed = 0;  // blocks up to the last node with a list
    for (std::size_t node = 0; node < bottom.size(); ++node) {
      if (!bottom[node].list().empty()) needed = node + 1;
    }
    cover_level0(needed, true);
    // Each node's block is its own: the lists move in side by side.
    index_parallel_for(needed, 4096, [&](std::size_t begin, std::size_t end) {
      for (std::size_t node = begin; node < end; ++node) {
        // Taking the vector out of its slot frees it at the end of each step, so the layer's lists
        // are not all held twice. Slots without a list yield null and are skipped.
        const std::unique_ptr<std::vector<NodeId>> list = std::move(bottom[node].held);
        if (list) store_list(0, node, *list);
      }
    });
  }
  for (std::size_t l = 1; l < layers_.size(); ++l) add_named_slots(l);
  // The graph file holds no such counts, so they are taken anew, after the lists have reached the
  // place where they stay.
  recount_in_links();
}

std::size_t NativeHnsw::layer_size(std::size_t layer) const {
  std::shared_lock lock(layers_lock_);
  return layer < layers_.size() ? layers_[layer].size() : 0;
}

// False after loading files without rows, because load_graph creates a store only for a nonzero
// count and dimension.
bool NativeHnsw::has_vector_store() const {
  std::shared_lock lock(vectors_lock_);
  return vectors_.has_value();
}

IoResult<void> NativeHnsw::dump_graph(const std::filesystem::path& dir, std::string_view base,
                                      bool sync) const {
  // Each file is written whole to a temporary beside it and installed once synced (the engine's
  // one install), so that a save cut short never leaves a graph file half rewritten.
  const AtomicTemporary vectors_file = next_atomic_temporary(file_of(dir, base, ".vectors"));
  const AtomicTemporary graph_file = next_atomic_temporary(file_of(dir, base, ".graph"));
  // Every failure below leaves through here, so both temporaries are given up whichever of the two
  // files caused it.
  auto fail = [&](IoError e) -> IoResult<void> {
    discard_atomic_temporary(vectors_file);
    discard_atomic_temporary(graph_file);
    return io_fail(std::move(e));
  };
  if (auto written = write_graph_files(vectors_file.temp, graph_file.temp, sync); !written) {
    return fail(written.error());
  }
  // Nothing is installed until both files are written in full. The vectors go first; a stop
  // between the two installs leaves them beside the older graph file, and load_graph refuses such
  // a pair when the counts differ.
  if (auto r = install_atomic_temporary(vectors_file); !r) return fail(r.error());
  if (auto r = install_atomic_temporary(graph_file); !r) return fail(r.error());
  return {};
}

// The row count is read once, under the vectors lock, and written into both headers, because
// load_graph compares the two. That lock is released before the layers lock is taken, so the two
// are never held together here.
IoResult<void> NativeHnsw::write_graph_files(const std::filesystem::path& vectors_path,
                                             const std::filesystem::path& graph_path,
                                             bool sync) const {
  std::uint64_t count = 0;
  {
    auto out = create_file(vectors_path);
    if (!out) return io_fail(out.error());
    std::shared_lock lock(vectors_lock_);
    // Without a store the header says 0 x 0, which load_graph reads as no rows.
    std::uint32_t dimension = 0;
    if (vectors_) {
      count = vectors_->count();
      dimension = static_cast<std::uint32_t>(vectors_->dimension());
    }
    // A braced list is evaluated from left to right, which fixes the order of the three fields.
    // All three puts have run by the time the loop looks at their results.
    for (auto put : {out->put<std::uint32_t>(1), out->put<std::uint64_t>(count),
                     out->put<std::uint32_t>(dimension)}) {
      if (!put) return put;
    }
    if (count > 0) {
      const auto rows = vectors_->all();
      if (auto w = out->write(rows.data(), rows.size_bytes()); !w) return w;
    }
    if (auto done = out->finish(sync); !done) return done;
  }
  auto out = create_file(graph_path);
  if (!out) return io_fail(out.error());
  // Held shared until the function returns, the final sync included, so a thread that wants this
  // lock exclusively waits for the disk as well.
  std::shared_lock lock(layers_lock_);
  const std::size_t entry = entry_point();
  std::string header;
  auto le32 = [&header](std::uint64_t v) {
    file_ops::put_le32(header, static_cast<std::uint32_t>(v));
  };
  le32(2);
  le32(layers_.size());
  le32(max_connections_);
  le32(max_connections_0_);
  le32(ef_construction_);
  // A graph without an entry point is written as 0; load_graph turns that back into kNoNode when
  // the count is 0.
  file_ops::put_le64(header, entry == kNoNode ? 0 : entry);
  le32(max_layer());
  file_ops::put_le64(header, count);
  // Stored as its bit pattern, so the same float comes back with no rounding.
  le32(std::bit_cast<std::uint32_t>(alpha_));
  if (auto w = out->write(header.data(), header.size()); !w) return w;
  LinkList list;
  for (std::size_t l = 0; l < layers_.size(); ++l) {
    const Layer& layer = layers_[l];
    // Counts slots, not lists. A node's index is only its position in the layer, so a slot without
    // neighbors must still be written, as a zero length, or every later node would shift.
    if (auto w = out->put<std::uint64_t>(layer.size()); !w) return w;
    for (std::size_t node = 0; node < layer.size(); ++node) {
      // Goes through the accessor and not the slot, since layer 0's lists may sit in the level0_
      // blocks with their slots empty. The unlocked form fits because layers_lock_ is already
      // held.
      read_list_unlocked(l, node, list);
      if (auto w = out->put<std::uint32_t>(static_cast<std::uint32_t>(list.size())); !w) return w;
      if (auto w = out->write(list.data(), list.size() * 4); !w) return w;
    }
  }
  return out->finish(sync);
}

// Reads the vectors first, as the graph's header and every neighbor id are then checked against
// their count. A declared size is compared with a cap or the file's length before it sizes memory,
// and each refusal returns an error without an index.
IoResult<std::unique_ptr<NativeHnsw>> NativeHnsw::load_graph(const std::filesystem::path& dir,
                                                             std::string_view base,
                                                             DistanceMetric metric,
                                                             std::size_t dimension,
                                                             std::uint64_t alloc_ceiling) {
  Loaded loaded;
  std::uint64_t vector_count = 0;
  {
    auto in = BufferedReader::open(file_of(dir, base, ".vectors"));
    if (!in) return io_fail(in.error());
    HELVODB_TRY_READ(version, std::uint32_t, *in);
    if (version != 1)
      return io_fail(invalid_data("Unsupported version: " + std::to_string(version)));
    HELVODB_TRY_READ(count, std::uint64_t, *in);
    HELVODB_TRY_READ(file_dimension, std::uint32_t, *in);
    // With either number zero, no rows are read and vector_count stays 0. A header of 5 x 0
    // therefore fails later against a graph that declares 5.
    if (count != 0 && file_dimension != 0) {
      std::uint64_t values = 0;
      // In units of 4-byte floats, 2^62 - 1 is the largest number whose byte size still fits 64
      // bits.
      if (__builtin_mul_overflow(count, std::uint64_t{file_dimension}, &values) ||
          values > (std::uint64_t{1} << 62) - 1) {
        return io_fail(invalid_data("vector payload size overflows u64"));
      }
      // Leaves room for the 16 header bytes too: 2^62 - 5 floats take 2^64 - 20 bytes, and 16 more
      // still fit, while one float more would wrap to 0.
      if (values > (std::uint64_t{1} << 62) - 5) {
        return io_fail(invalid_data("vector file size overflows u64"));
      }
      // The header is 4 + 8 + 4 bytes. For 1000 rows of dimension 128 the file needs 16 + 512000 =
      // 512016 bytes; a longer file is accepted.
      const std::uint64_t required = 16 + 4 * values;
      if (in->size() < required) {
        return io_fail(invalid_data("vector file too short: header declares " +
                                    std::to_string(count) + "x" + std::to_string(file_dimension) +
                                    " (" + std::to_string(required) + " bytes) but file is " +
                                    std::to_string(in->size()) + " bytes"));
      }
      if (file_dimension != dimension) {
        return io_fail(invalid_data("vector file dimension " + std::to_string(file_dimension) +
                                    " != index dimension " + std::to_string(dimension)));
      }
      // The limit is raised to the payload where the ceiling is lower, as the file has just been
      // shown to hold that many bytes. The capacity is at least 16 rows, so 3 stored rows still
      // get room for 16.
      const std::uint64_t payload = 4 * values;
      auto store = ContiguousVectors::create_with_limit(
          file_dimension, static_cast<std::size_t>(std::max<std::uint64_t>(count, 16)),
          std::max(alloc_ceiling, payload), static_cast<std::size_t>(count));
      if (!store) return io_fail(IoError::other(store.error().message()));
      // The rows are read directly into the store's own memory, so the payload is never held
      // twice.
      float* rows = store->fill_rows(static_cast<std::size_t>(count));
      if (auto got = in->read(rows, static_cast<std::size_t>(payload)); !got) {
        return io_fail(got.error());  // the store, partly filled, is released unseen
      }
      store->keep_missing_norms();
      loaded.vectors = std::move(*store);
      vector_count = count;
    }
  }

  auto in = BufferedReader::open(file_of(dir, base, ".graph"));
  if (!in) return io_fail(in.error());
  HELVODB_TRY_READ(version, std::uint32_t, *in);
  if (version != 1 && version != 2) {
    return io_fail(invalid_data("Unsupported graph version: " + std::to_string(version)));
  }
  HELVODB_TRY_READ(num_layers, std::uint32_t, *in);
  HELVODB_TRY_READ(max_connections, std::uint32_t, *in);
  HELVODB_TRY_READ(max_connections_0, std::uint32_t, *in);
  HELVODB_TRY_READ(ef_construction, std::uint32_t, *in);
  HELVODB_TRY_READ(entry_point, std::uint64_t, *in);
  HELVODB_TRY_READ(max_layer, std::uint32_t, *in);
  HELVODB_TRY_READ(count, std::uint64_t, *in);
  if (count != vector_count) {
    return io_fail(invalid_data("graph count " + std::to_string(count) + " != vectors count " +
                                std::to_string(vector_count) + " (mismatched files)"));
  }
  float alpha = 1.2f;
  if (version >= 2) {
    HELVODB_TRY_READ(alpha_bits, std::uint32_t, *in);
    alpha = std::bit_cast<float>(alpha_bits);
  }
  // The constructor divides by ln(M), which is 0 for an M of 1.
  if (max_connections < 2) {
    return io_fail(invalid_data("max_connections " + std::to_string(max_connections) +
                                " < 2 (invalid HNSW graph)"));
  }
  if (max_connections_0 < 2) {
    return io_fail(invalid_data("max_connections_0 " + std::to_string(max_connections_0) +
                                " < 2 (invalid HNSW graph)"));
  }
  if (ef_construction == 0)
    return io_fail(invalid_data("ef_construction < 1 (invalid HNSW graph)"));
  if (num_layers > kMaxLayers) {
    return io_fail(invalid_data("num_layers " + std::to_string(num_layers) + " exceeds cap " +
                                std::to_string(kMaxLayers)));
  }
  // Layers count from 0, so 3 layers allow a max_layer of 0 to 2. A graph with rows but no layers
  // passes only with max_layer 0.
  if (count > 0 && max_layer >= std::max<std::uint32_t>(num_layers, 1)) {
    return io_fail(invalid_data("max_layer " + std::to_string(max_layer) + " out of range for " +
                                std::to_string(num_layers) + " layers"));
  }
  if (count > 0 && entry_point >= count) {
    return io_fail(invalid_data("entry_point " + std::to_string(entry_point) +
                                " out of range for " + std::to_string(count) + " vectors"));
  }
  // The finite test is needed beside the comparison, because NaN < 1.0 is false and would pass.
  if (!std::isfinite(alpha) || alpha < 1.0f) {
    return io_fail(invalid_data("graph alpha " + shortest_float(alpha) +
                                " is not finite and >= 1.0 (corrupt header)"));
  }

  // Slots are added as their records are read, so memory follows the bytes actually present
  // rather than a declared count.
  loaded.layers.reserve(num_layers);
  for (std::uint32_t l = 0; l < num_layers; ++l) loaded.layers.push_back(make_layer(l));
  // Each slot takes at least the 4 bytes of its own length, so a 4000-byte file cannot hold more
  // than 1000 of them.
  const std::uint64_t capacity = in->size() / 4;
  std::vector<std::uint32_t> ids;
  for (Layer& layer : loaded.layers) {
    HELVODB_TRY_READ(num_nodes, std::uint64_t, *in);
    if (num_nodes > capacity) {
      return io_fail(invalid_data("layer num_nodes " + std::to_string(num_nodes) +
                                  " exceeds file capacity " + std::to_string(capacity)));
    }
    for (std::uint64_t n = 0; n < num_nodes; ++n) {
      HELVODB_TRY_READ(num_neighbors, std::uint32_t, *in);
      if (num_neighbors > kMaxNeighbors) {
        return io_fail(invalid_data("num_neighbors " + std::to_string(num_neighbors) +
                                    " exceeds cap " + std::to_string(kMaxNeighbors)));
      }
      // The list is read whole once the file is known to hold it.
      if (std::uint64_t{num_neighbors} * 4 > in->remaining()) {
        return io_fail(invalid_data("failed to fill whole buffer"));
      }
      ids.resize(num_neighbors);
      if (auto got = in->read(ids.data(), ids.size() * 4); !got) return io_fail(got.error());
      for (std::uint32_t neighbor : ids) {
        // Checked for each id, so every stored link names a row that was loaded. With a count of 0
        // any neighbor at all is refused.
        if (neighbor >= count) {
          return io_fail(invalid_data("neighbor id " + std::to_string(neighbor) +
                                      " out of range for " + std::to_string(count) + " vectors"));
        }
      }
      // The layer grows by one slot per record, which makes the record's position the node's
      // index.
      const std::size_t node = layer.size();
      layer.resize(node + 1);
      // In a layer that is not dense, an empty record only lengthens the layer and gets no list of
      // its own.
      if (layer.dense() || !ids.empty()) layer.add(node).set_list(ids);
    }
  }

  // Layer 0 goes into fixed blocks when every list fits one and the blocks cost no more than
  // the load may take (the larger of the ceiling and twice the file): a damaged header's
  // max_connections_0 must not size memory that the bytes present do not back. Otherwise the
  // lists stay in their slots, as the upper layers' do.
  if (max_connections_0 <= kMaxBlockIds && !loaded.layers.empty()) {
    const Layer& bottom = loaded.layers[0];
    std::uint64_t needed = 0;
    bool fits = true;
    for (std::size_t node = 0; node < bottom.size(); ++node) {
      if (bottom[node].list().size() > max_connections_0) fits = false;
      if (!bottom[node].list().empty()) needed = node + 1;
    }
    // A block costs its ids plus two more 32-bit words. With max_connections_0 64 that is 66 x 4 =
    // 264 bytes, or 264000 for 1000 nodes; a 100000-byte file under a smaller ceiling allows
    // 200000, so the lists stay in their slots.
    const std::uint64_t block_bytes = needed * (std::uint64_t{max_connections_0} + 2) * 4;
    loaded.level0_blocks =
        fits && block_bytes <= std::max<std::uint64_t>(alloc_ceiling, 2 * in->size());
  }
  loaded.engine = DistanceEngine::create(metric, dimension);
  loaded.max_connections = max_connections;
  loaded.max_connections_0 = max_connections_0;
  loaded.ef_construction = ef_construction;
  loaded.alpha = alpha;
  loaded.entry_point = count == 0 ? kNoNode : static_cast<std::size_t>(entry_point);
  loaded.max_layer = max_layer;
  loaded.count = static_cast<std::size_t>(count);
  return std::unique_ptr<NativeHnsw>(new NativeHnsw(std::move(loaded)));
}

#undef HELVODB_TRY_READ

}  // namespace helvodb
