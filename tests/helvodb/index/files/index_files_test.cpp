// The index files: graph and vector files dumped and loaded back, the refusals of damaged or
// mixed files with their texts, the sidecars with their save generations, power cuts at every
// write and sync point of a save, every file cut and mutated, the allocation bound of a load, and
// the breadth-first renumbering.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "helvodb/core/compact_codec.h"
#include "helvodb/core/log.h"
#include "helvodb/index/hnsw/hnsw_index.h"
#include "helvodb/index/hnsw/rabitq_backend.h"
#include "helvodb/index/quantization/rabitq.h"
#include "support/allocation_counter.h"
#include "support/files.h"
#include "support/hostile_input.h"
#include "support/power_cut.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {

namespace fs = std::filesystem;
using tavlo::testing::get_file;
using tavlo::testing::put_file;
using tavlo::testing::TempDir;

// HostileFilesTest damages each of these in turn and first asserts that it is not empty, so a name
// that a plain save does not write would fail there.
constexpr const char* kFiles[] = {"native_hnsw.vectors", "native_hnsw.graph", "native_hnsw.gen",
                                  "native_mappings.bin", "native_meta.bin"};

// Advances the caller's generator: the same seed and the same order of calls give the same
// vectors.
std::vector<float> random_vector(std::mt19937& gen, std::size_t dimension) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(dimension);
  for (float& x : v) x = normal(gen);
  return v;
}

// Point i gets the external id first_id + i, which keeps ids apart from row numbers, so a mix-up
// of the two shows up in the tests. A capacity above `points` leaves unused slots, which dumps and
// renumbering must also handle. The same arguments give the same input data.
std::unique_ptr<HnswIndex> build_index(std::size_t points, std::size_t dimension,
                                       std::size_t capacity, std::uint32_t seed,
                                       std::uint64_t first_id = 1000) {
  HnswParams params;
  params.max_connections = 6;
  params.ef_construction = 40;
  params.max_elements = capacity;
  auto index = HnswIndex::create(dimension, DistanceMetric::Euclidean, params, true);
  EXPECT_TRUE(index);
  std::mt19937 gen(seed);
  for (std::size_t i = 0; i < points; ++i) {
    EXPECT_TRUE((*index)->insert(first_id + i, random_vector(gen, dimension)));
  }
  return std::move(*index);
}

// Everything a load must give back: both graph files as the graph dumps them now, and both maps.
struct Fingerprint {
  std::string vectors;
  std::string graph;
  std::map<std::uint64_t, std::uint64_t> id_to_idx;
  std::map<std::uint64_t, std::uint64_t> idx_to_id;
  std::uint64_t next_index = 0;
  // The defaulted comparison covers every field, so a field added here automatically takes part in
  // the round-trip and power-cut checks.
  bool operator==(const Fingerprint&) const = default;
};

// Dumps the graph into a directory of its own and reads the bytes back before that directory goes
// away. Comparing two fingerprints relies on the dump being deterministic: the same graph must
// always give the same bytes.
Fingerprint fingerprint(const HnswIndex& index) {
  TempDir dir;
  EXPECT_TRUE(index.graph().dump_graph(dir.path(), "fp", false));
  Fingerprint f;
  f.vectors = get_file(dir.path() / "fp.vectors");
  f.graph = get_file(dir.path() / "fp.graph");
  const auto snapshot = index.mappings_snapshot();
  f.id_to_idx.insert(snapshot.id_to_idx.begin(), snapshot.id_to_idx.end());
  f.idx_to_id.insert(snapshot.idx_to_id.begin(), snapshot.idx_to_id.end());
  f.next_index = snapshot.next_index;
  return f;
}

// Folds success and failure into one string, so a test can expect either "loaded" or the exact
// message with one comparison.
std::string load_error(const fs::path& dir) {
  auto loaded = HnswIndex::load(dir, StorageMode::Full);
  return loaded ? std::string("loaded") : loaded.error().message;
}

// Overwrites files of the same name but removes nothing from `to`; a caller that added an extra
// file must delete it itself.
void copy_dir(const fs::path& from, const fs::path& to) {
  for (const auto& entry : fs::directory_iterator(from)) {
    fs::copy_file(entry.path(), to / entry.path().filename(), fs::copy_options::overwrite_existing);
  }
}

// A hand-made graph file.
struct GraphFile {
  // The defaults plus matching layers form a loadable header. Nothing ties the fields together:
  // `count` and `num_layers` are not derived from `layers`, so a test can make them disagree and
  // must otherwise set them in step.
  std::uint32_t version = 2;
  std::uint32_t num_layers = 1;
  std::uint32_t m = 4, m0 = 8, ef = 10;
  std::uint64_t entry = 0;
  std::uint32_t max_layer = 0;
  std::uint64_t count = 0;
  float alpha = 1.2f;
  // Layers of slots; written unless `raw_layers` is set.
  std::vector<std::vector<std::vector<std::uint32_t>>> layers;
  // Placed verbatim after the header, which lets a test declare node or neighbour counts that the
  // file does not hold.
  std::optional<std::string> raw_layers;

  // Five 4-byte fields, the 8-byte entry point at offset 20, max_layer at 28, the 8-byte count at
  // 32 and alpha at 40 make a 44-byte header. Values are copied in host byte order, so the result
  // is little-endian only on a little-endian machine.
  std::string bytes() const {
    std::string out;
    auto le32 = [&out](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    auto le64 = [&out](std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); };
    le32(version);
    le32(num_layers);
    le32(m);
    le32(m0);
    le32(ef);
    le64(entry);
    le32(max_layer);
    le64(count);
    // Version 1 ends after the count, so its header is 40 bytes and the layers start four bytes
    // earlier.
    if (version >= 2) le32(std::bit_cast<std::uint32_t>(alpha));
    if (raw_layers) return out + *raw_layers;
    for (const auto& layer : layers) {
      // A layer is an 8-byte node count, then for each node a 4-byte list length and its 4-byte
      // neighbour ids. An empty layer still takes 8 bytes.
      le64(layer.size());
      for (const auto& list : layer) {
        le32(static_cast<std::uint32_t>(list.size()));
        for (std::uint32_t n : list) le32(n);
      }
    }
    return out;
  }
};

// Writes the 16-byte header and then `rows_bytes` of filler, independent of count and dimension,
// so a header can claim more than follows. A consistent 4x3 file needs 48 filler bytes and is 64
// bytes long.
std::string vector_file(std::uint64_t count, std::uint32_t dimension, std::size_t rows_bytes) {
  std::string out;
  const std::uint32_t version = 1;
  out.append(reinterpret_cast<const char*>(&version), 4);
  out.append(reinterpret_cast<const char*>(&count), 8);
  out.append(reinterpret_cast<const char*>(&dimension), 4);
  // Bytes from 0 to 6 decode as small finite floats, so the rows never hold a NaN or infinity that
  // could disturb distances.
  for (std::size_t i = 0; i < rows_bytes; ++i) out.push_back(static_cast<char>(i % 7));
  return out;
}

// A ring of `count` nodes with dimension 3 in layer 0.
GraphFile ring(std::uint64_t count) {
  GraphFile g;
  g.count = count;
  g.layers.resize(1);
  for (std::uint64_t i = 0; i < count; ++i) {
    // Node i links only to the next one and the last wraps to 0, so with count 4 every id stays in
    // 0 to 3.
    g.layers[0].push_back({static_cast<std::uint32_t>((i + 1) % count)});
  }
  return g;
}

// Replaces g.vectors and g.graph on each call and leaves them in `dir`, so a test can load the
// same pair again directly to inspect the graph.
std::string load_graph_error(const fs::path& dir, const std::string& vectors,
                             const std::string& graph, std::size_t dimension = 3) {
  put_file(dir / "g.vectors", vectors);
  put_file(dir / "g.graph", graph);
  auto loaded =
      NativeHnsw::load_graph(dir, "g", DistanceMetric::Euclidean, dimension, alloc_byte_limit());
  return loaded ? std::string("loaded") : loaded.error().message;
}

TEST(GraphFilesTest, DumpThenLoadGivesTheSameGraphAndAnswers) {
  TempDir dir;
  // Capacity 800 for 600 points makes the slot comparison below include unused slots as well.
  auto index = build_index(600, 12, 800, 1);
  ASSERT_TRUE(index->save(dir.path()));
  auto loaded = HnswIndex::load(dir.path(), StorageMode::Full);
  ASSERT_TRUE(loaded) << loaded.error().message;
  const NativeHnsw& a = index->graph();
  const NativeHnsw& b = (*loaded)->graph();
  EXPECT_EQ(b.entry_point(), a.entry_point());
  EXPECT_EQ(b.max_layer(), a.max_layer());
  EXPECT_EQ(b.count(), a.count());
  EXPECT_EQ(b.max_connections(), a.max_connections());
  EXPECT_EQ(b.max_connections_0(), a.max_connections_0());
  EXPECT_EQ(b.ef_construction(), a.ef_construction());
  EXPECT_EQ(b.alpha(), a.alpha());
  EXPECT_EQ(b.level_multiplier(), a.level_multiplier());
  EXPECT_EQ(b.copy_vectors(), a.copy_vectors());
  ASSERT_EQ(b.layer_count(), a.layer_count());
  for (std::size_t layer = 0; layer < a.layer_count(); ++layer) {
    ASSERT_EQ(b.layer_size(layer), a.layer_size(layer));
    for (std::size_t node = 0; node < a.layer_size(layer); ++node) {
      // Compares the lists in order, not as sets, since the order of neighbours is part of what
      // the dump stores and what renumbering follows.
      ASSERT_EQ(b.neighbors(node, layer), a.neighbors(node, layer)) << layer << "/" << node;
    }
  }
  // Dumping the loaded graph once more must reproduce the same bytes, which also covers the rows
  // and anything the accessors above do not show.
  EXPECT_EQ(fingerprint(**loaded), fingerprint(*index));
  EXPECT_EQ((*loaded)->len(), 600u);
  EXPECT_TRUE((*loaded)->keeps_vectors());

  std::mt19937 gen(99);
  for (int q = 0; q < 25; ++q) {
    const auto query = random_vector(gen, 12);
    const auto want = index->search_with_ef(query, 10, 64);
    const auto got = (*loaded)->search_with_ef(query, 10, 64);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].id, want[i].id);
      // Scores are compared exactly: both graphs hold the same rows and links, so the search
      // should take the same path to the same floats.
      EXPECT_EQ(got[i].score, want[i].score);
    }
  }
  // The loaded index keeps growing like the saved one.
  ASSERT_TRUE((*loaded)->insert(5, random_vector(gen, 12)));
  EXPECT_EQ((*loaded)->len(), 601u);
}

TEST(GraphFilesTest, StorelessGraphDumpsSixteenBytes) {
  TempDir dir;
  // Dimension 0 creates no vector store, yet the save must still write a complete vector file
  // header.
  auto index = HnswIndex::create(0, DistanceMetric::Cosine, HnswParams{}, false);
  ASSERT_TRUE(index);
  ASSERT_TRUE((*index)->save(dir.path()));
  // The version word is 1 and the other twelve bytes, count and dimension, are zero.
  EXPECT_EQ(get_file(dir.path() / "native_hnsw.vectors"),
            std::string(16, '\0').replace(0, 1, "\1"));
  const std::string graph = get_file(dir.path() / "native_hnsw.graph");
  ASSERT_GE(graph.size(), 44u);
  EXPECT_EQ(graph.substr(20, 8), std::string(8, '\0'));  // entry point
  EXPECT_EQ(graph.substr(32, 8), std::string(8, '\0'));  // count
  auto loaded = HnswIndex::load(dir.path(), StorageMode::Full);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_FALSE((*loaded)->graph().has_vector_store());
  // The file holds entry point 0, which would be a valid row number elsewhere; with a count of 0
  // the loader has to turn it back into "no node".
  EXPECT_EQ((*loaded)->graph().entry_point(), kNoNode);
  EXPECT_TRUE((*loaded)->search_with_ef(std::vector<float>{1.0f}, 3, 10).empty());

  // A store without rows dumps its dimension with count 0 and loads without a store.
  auto empty = HnswIndex::create(4, DistanceMetric::Cosine, HnswParams{}, false);
  TempDir other;
  ASSERT_TRUE((*empty)->save(other.path()));
  const std::string vectors = get_file(other.path() / "native_hnsw.vectors");
  EXPECT_EQ(vectors, vector_file(0, 4, 0));
  auto reloaded = HnswIndex::load(other.path(), StorageMode::Full);
  ASSERT_TRUE(reloaded);
  EXPECT_FALSE((*reloaded)->graph().has_vector_store());
  // The reloaded index has no store until this insert, which must create one that search can use
  // at once.
  ASSERT_TRUE((*reloaded)->insert(1, std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ((*reloaded)->search_with_ef(std::vector<float>{1, 2, 3, 4}, 1, 10).front().id, 1u);
}

TEST(GraphFilesTest, DamagedGraphAndVectorFiles) {
  TempDir dir;
  // Four rows of three floats: 16 + 48 = 64 bytes, the vector file that matches ring(4).
  const std::string four = vector_file(4, 3, 48);
  struct Case {
    const char* name;
    std::string vectors;
    GraphFile graph;
    std::string message;
  };
  // Takes the graph by value and changes it, so a case departs from a loadable ring in one chosen
  // respect and its message identifies the check that fired.
  auto with = [](GraphFile g, auto change) {
    change(g);
    return g;
  };
  // The two overflow cases fail at different steps. 2^62 rows of two floats need 2^65 bytes, so
  // the payload itself does not fit 64 bits. (2^62 - 4) rows of one float need 2^64 - 16 bytes,
  // which fits until the 16-byte header is added.
  std::vector<Case> cases = {
      {"version 3", four, with(ring(4), [](GraphFile& g) { g.version = 3; }),
       "Unsupported graph version: 3"},
      {"vector version", four.substr(0, 0) + std::string("\2\0\0\0", 4) + four.substr(4), ring(4),
       "Unsupported version: 2"},
      {"count mismatch", four, with(ring(4), [](GraphFile& g) { g.count = 5; }),
       "graph count 5 != vectors count 4 (mismatched files)"},
      {"dimension 0 is empty", vector_file(4, 0, 0), ring(4),
       "graph count 4 != vectors count 0 (mismatched files)"},
      {"M 1", four, with(ring(4), [](GraphFile& g) { g.m = 1; }),
       "max_connections 1 < 2 (invalid HNSW graph)"},
      {"M0 1", four, with(ring(4), [](GraphFile& g) { g.m0 = 1; }),
       "max_connections_0 1 < 2 (invalid HNSW graph)"},
      {"ef 0", four, with(ring(4), [](GraphFile& g) { g.ef = 0; }),
       "ef_construction < 1 (invalid HNSW graph)"},
      {"layers 4097", four, with(ring(4), [](GraphFile& g) { g.num_layers = 4097; }),
       "num_layers 4097 exceeds cap 4096"},
      {"max layer", four, with(ring(4), [](GraphFile& g) { g.max_layer = 1; }),
       "max_layer 1 out of range for 1 layers"},
      {"entry", four, with(ring(4), [](GraphFile& g) { g.entry = 4; }),
       "entry_point 4 out of range for 4 vectors"},
      {"alpha 0.99", four, with(ring(4), [](GraphFile& g) { g.alpha = 0.99f; }),
       "graph alpha 0.99 is not finite and >= 1.0 (corrupt header)"},
      {"alpha inf", four,
       with(ring(4), [](GraphFile& g) { g.alpha = std::numeric_limits<float>::infinity(); }),
       "graph alpha inf is not finite and >= 1.0 (corrupt header)"},
      {"alpha NaN", four,
       with(ring(4), [](GraphFile& g) { g.alpha = std::numeric_limits<float>::quiet_NaN(); }),
       "graph alpha NaN is not finite and >= 1.0 (corrupt header)"},
      {"neighbour equal to count", four, with(ring(4), [](GraphFile& g) { g.layers[0][2] = {4}; }),
       "neighbor id 4 out of range for 4 vectors"},
      {"num_neighbors over cap", four,
       with(ring(4),
            [](GraphFile& g) {
              // Declares one node whose list length is one above the cap of 2^20, then ends. The
              // cap must be checked before the ids are read; otherwise the end of the file would
              // be reported instead.
              std::string raw(8, '\0');
              raw[0] = 1;
              const std::uint32_t n = 1048577;
              raw.append(reinterpret_cast<const char*>(&n), 4);
              g.raw_layers = raw;
            }),
       "num_neighbors 1048577 exceeds cap 1048576"},
      {"num_nodes over file", four,
       with(ring(4),
            [](GraphFile& g) {
              // The header and this count make a 52-byte file, and 52 / 4 = 13 is the most nodes
              // it could describe, since each needs at least a 4-byte list length.
              std::string raw(8, '\0');
              raw[1] = 0x10;  // 4096
              g.raw_layers = raw;
            }),
       "layer num_nodes 4096 exceeds file capacity 13"},
      {"vector file one byte short", four.substr(0, four.size() - 1), ring(4),
       "vector file too short: header declares 4x3 (64 bytes) but file is 63 bytes"},
      {"vector file of another dimension", vector_file(4, 2, 32), ring(4),
       "vector file dimension 2 != index dimension 3"},
      {"payload overflow", vector_file(std::uint64_t{1} << 62, 2, 0), ring(4),
       "vector payload size overflows u64"},
      {"file size overflow", vector_file((std::uint64_t{1} << 62) - 4, 1, 0), ring(4),
       "vector file size overflows u64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(load_graph_error(dir.path(), c.vectors, c.graph.bytes()), c.message) << c.name;
  }
  const std::string whole = ring(4).bytes();
  // The last neighbour id has only three of its four bytes, so the reader hits the end of the file
  // inside a value.
  EXPECT_EQ(load_graph_error(dir.path(), four, whole.substr(0, whole.size() - 1)),
            "failed to fill whole buffer");
}

TEST(GraphFilesTest, AcceptedEdgesOfTheLimits) {
  TempDir dir;
  const std::string four = vector_file(4, 3, 48);
  // Version 1: no alpha, read as 1.2.
  GraphFile v1 = ring(4);
  v1.version = 1;
  put_file(dir.path() / "g.vectors", four);
  put_file(dir.path() / "g.graph", v1.bytes());
  auto loaded =
      NativeHnsw::load_graph(dir.path(), "g", DistanceMetric::Euclidean, 3, alloc_byte_limit());
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ((*loaded)->alpha(), 1.2f);

  GraphFile one = ring(4);
  // The lower bound is inclusive: 1.0 loads, where 0.99 is refused above.
  one.alpha = 1.0f;
  EXPECT_EQ(load_graph_error(dir.path(), four, one.bytes()), "loaded");

  // 4096 empty layers; 2^20 neighbours in one list.
  GraphFile many = ring(4);
  // 4096 layers equal the cap, and since max_layer is an index, its largest valid value is 4095.
  // The resize keeps the ring in layer 0 and adds empty layers, so upper layers may have fewer
  // slots than there are vectors.
  many.num_layers = 4096;
  many.max_layer = 4095;
  many.layers.resize(4096);
  EXPECT_EQ(load_graph_error(dir.path(), four, many.bytes()), "loaded");
  GraphFile wide = ring(4);
  // Exactly the 2^20 cap. The ids are all 3, so the loader accepts repeated neighbours.
  wide.layers[0][1].assign(1048576, 3);
  EXPECT_EQ(load_graph_error(dir.path(), four, wide.bytes()), "loaded");

  // A longer vector file is fine; a header with count 0 ignores entry point and max layer.
  EXPECT_EQ(load_graph_error(dir.path(), four + "tail", ring(4).bytes()), "loaded");
  GraphFile none;
  // With vectors present, entry 77 and max layer 9 would be refused for being out of range. The
  // vector file's dimension 0 is not held against the requested 3 either, because the file has no
  // rows.
  none.num_layers = 0;
  none.entry = 77;
  none.max_layer = 9;
  EXPECT_EQ(load_graph_error(dir.path(), vector_file(0, 0, 0), none.bytes()), "loaded");
  // Loads the pair that the previous check left on disk, this time to look at the entry point.
  auto empty =
      NativeHnsw::load_graph(dir.path(), "g", DistanceMetric::Euclidean, 3, alloc_byte_limit());
  EXPECT_EQ((*empty)->entry_point(), kNoNode);
}

// Each test starts from a fresh save of three 4-dimensional rows with ids 7, 8 and 9, all of whose
// files carry generation 1. Tests then overwrite single sidecars, so whatever a load reports comes
// from the bytes they put there.
class SidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    index_ = build_index(3, 4, 8, 5, 7);
    ASSERT_TRUE(index_->save(dir_.path()));
  }
  void put(const char* name, const std::string& bytes) { put_file(dir_.path() / name, bytes); }
  static std::string varint(std::uint64_t v) {
    std::string out;
    write_varint_u64(out, v);
    return out;
  }
  // Encodes both maps with their pair counts, then the next free index, then the generation. The
  // two maps are taken as given, so a test can make them contradict each other. Leaving out the
  // generation produces the older form, which simply ends one value sooner.
  static std::string mappings(std::vector<std::pair<std::uint64_t, std::uint64_t>> forward,
                              std::vector<std::pair<std::uint64_t, std::uint64_t>> backward,
                              std::uint64_t next, std::optional<std::uint64_t> generation) {
    std::string out = varint(forward.size());
    for (auto [a, b] : forward) out += varint(a) + varint(b);
    out += varint(backward.size());
    for (auto [a, b] : backward) out += varint(a) + varint(b);
    out += varint(next);
    if (generation) out += varint(*generation);
    return out;
  }
  TempDir dir_;
  std::unique_ptr<HnswIndex> index_;
};

TEST_F(SidecarTest, GenerationsCountFromOne) {
  // Small numbers take one byte as a varint, so the whole file is the generation itself: 1 after
  // the first save and 2 after the next one into the same directory.
  EXPECT_EQ(get_file(dir_.path() / "native_hnsw.gen"), "\1");
  EXPECT_EQ(read_native_meta(dir_.path())->generation, 1u);
  ASSERT_TRUE(index_->save(dir_.path()));
  EXPECT_EQ(read_native_meta(dir_.path())->generation, 2u);
  EXPECT_EQ(get_file(dir_.path() / "native_hnsw.gen"), "\2");
  EXPECT_EQ(load_error(dir_.path()), "loaded");

  // A directory without any index must report not_found, so callers can tell a missing index from
  // a damaged one.
  TempDir empty;
  auto missing = HnswIndex::load(empty.path(), StorageMode::Full);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::not_found);
}

TEST_F(SidecarTest, RefusalsAndOlderForms) {
  const NativeMeta meta = *read_native_meta(dir_.path());
  EXPECT_EQ(meta, (NativeMeta{4, DistanceMetric::Euclidean, true, 0, 1}));
  const std::string good_mappings = get_file(dir_.path() / "native_mappings.bin");
  struct Case {
    const char* name;
    // Changes one or two files of the intact save; the loop puts everything back before the next
    // case.
    std::function<void()> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"gen 5 with meta 4",
       [&] {
         // The mappings still carry generation 1, so they disagree too, but the graph and meta
         // pair is checked first and gives the message.
         put("native_hnsw.gen", varint(5));
         put("native_meta.bin", encode_native_meta({4, DistanceMetric::Euclidean, true, 0, 4}));
       },
       "incomplete save detected: graph generation 5 but meta generation 4 (crash between graph "
       "dump and sidecar writes, database state inconsistent)"},
      {"mappings of another save", [&] { put("native_mappings.bin", mappings({}, {}, 0, 2)); },
       "incomplete save detected: mappings generation 2 but meta generation 1 (crash between "
       "sidecar writes, database state inconsistent)"},
      {"bijection",
       [&] {
         // Both maps have one entry, so their sizes agree, but id 7 leads to index 0 and index 0
         // leads back to id 8.
         put("native_mappings.bin", mappings({{7, 0}}, {{0, 8}}, 1, 1));
       },
       "mapping bijection broken for id 7 / idx 0"},
      {"absent row",
       [&] {
         // The maps agree with each other, so only the row check can object: three stored rows
         // mean valid indices 0 to 2.
         put("native_mappings.bin", mappings({{7, 3}}, {{3, 7}}, 4, 1));
       },
       "mapping id 7 resolves to index 3 absent from the loaded vector store (graph has 3 "
       "vector slots)"},
      {"cardinality",
       [&] {
         put("native_mappings.bin", mappings({{7, 0}}, {}, 1, 1));
       },
       "mapping cardinality mismatch: id_to_idx=1 idx_to_id=0"},
      {"metric 5", [&] { put("native_meta.bin", std::string("\4\5\1\0\1", 5)); },
       (dir_.path() / "native_meta.bin").string() + ": Unknown distance metric"},
      {"legacy duplicate",
       [&] {
         // Two records with the same index 4, each with length 4 and sixteen bytes for four
         // floats. The closing generation 1 matches the meta, which leaves the repeated index as
         // the only fault.
         std::string legacy = varint(2);
         for (int i = 0; i < 2; ++i) legacy += varint(4) + varint(4) + std::string(16, '\0');
         put("native_vectors.bin", legacy + varint(1));
       },
       "duplicate internal index 4 in persisted vectors"},
      {"legacy length",
       [&] { put("native_vectors.bin", varint(1) + varint(4) + varint(1) + std::string(4, '\0')); },
       "vector at index 4 has length 1 but dimension is 4"},
      {"legacy generation", [&] { put("native_vectors.bin", varint(0) + varint(3)); },
       "incomplete save detected: vectors generation 3 but meta generation 1 (crash between "
       "sidecar writes, database state inconsistent)"},
  };
  // Copied before the first case runs, since each `arrange` writes into the fixture's own
  // directory.
  TempDir pristine;
  copy_dir(dir_.path(), pristine.path());
  for (const auto& c : cases) {
    c.arrange();
    EXPECT_EQ(load_error(dir_.path()), c.message) << c.name;
    // An intact save has no such file and copy_dir deletes nothing, so without this line one
    // legacy case would leak into all later ones.
    fs::remove(dir_.path() / "native_vectors.bin");
    copy_dir(pristine.path(), dir_.path());
  }

  // A keeps_vectors byte of 2 fails every decoding.
  put("native_meta.bin", std::string("\4\1\2\0\1", 5));
  EXPECT_NE(load_error(dir_.path()), "loaded");
  // A storage byte of 9 reads as 0.
  put("native_meta.bin", std::string("\4\1\1\x09\1", 5));
  EXPECT_EQ(read_native_meta(dir_.path())->storage_mode, 0);
  EXPECT_EQ(load_error(dir_.path()), "loaded");

  // The oldest forms: meta (dimension, metric, flag), mappings without generation, no gen file.
  put("native_meta.bin", std::string("\4\1\1", 3));
  // Generation 1 is a single varint byte at the very end, so dropping one byte gives the form
  // without a generation.
  put("native_mappings.bin", good_mappings.substr(0, good_mappings.size() - 1));
  fs::remove(dir_.path() / "native_hnsw.gen");
  // An absent generation reads as 0, which stays below the 1 of a first save; with the gen file
  // gone as well, the parts agree and the index loads.
  EXPECT_EQ(read_native_meta(dir_.path())->generation, 0u);
  EXPECT_EQ(load_error(dir_.path()), "loaded");
  // The second form: storage mode, no generation.
  put("native_meta.bin", std::string("\4\1\1\4", 4));
  EXPECT_EQ(read_native_meta(dir_.path())->storage_mode, 4);
  auto rabitq = HnswIndex::load(dir_.path(), StorageMode::Full);
  ASSERT_TRUE(rabitq);
  // The stored mode 4 is enough to select this backend although the caller asked for Full.
  EXPECT_TRUE((*rabitq)->rabitq_backend());

  // A valid legacy vectors file loads and the next save deletes it.
  copy_dir(pristine.path(), dir_.path());
  // One record for index 0 with four floats and the matching generation 1, so the refusals above
  // do not apply.
  put("native_vectors.bin", varint(1) + varint(0) + varint(4) + std::string(16, '\0') + varint(1));
  auto legacy = HnswIndex::load(dir_.path(), StorageMode::Full);
  ASSERT_TRUE(legacy) << legacy.error().message;
  ASSERT_TRUE((*legacy)->save(dir_.path()));
  EXPECT_FALSE(fs::exists(dir_.path() / "native_vectors.bin"));
  EXPECT_EQ(load_error(dir_.path()), "loaded");

  // The caller's RaBitQ mode makes the loaded graph the RaBitQ backend without a quantiser file;
  // a quantiser of another dimension is a warning, one that fits is installed, a damaged one
  // fails the load.
  auto caller = HnswIndex::load(dir_.path(), StorageMode::RaBitQ);
  ASSERT_TRUE(caller);
  EXPECT_TRUE((*caller)->rabitq_backend());
  // Two-dimensional training rows, so the quantiser cannot fit the 4-dimensional index.
  const std::vector<float> a = {1, 2}, b = {3, 5};
  const std::span<const float> rows[] = {a, b};
  ASSERT_TRUE(RaBitQIndex::train(rows, 42)->save(dir_.path()));
  {
    // The braces limit the capture to this one load, so the count of exactly one warning cannot
    // include messages from other steps.
    LogCapture log;
    EXPECT_TRUE(HnswIndex::load(dir_.path(), StorageMode::RaBitQ));
    EXPECT_EQ(log.count(LogLevel::warn, "rabitq.idx dimension mismatch; quantizer not installed"),
              1u);
  }
  // A quantiser of the index's dimension is installed: every stored row gets its code.
  {
    const std::vector<float> p = {1, 0, 0, 0}, q = {0, 1, 0, 0};
    const std::span<const float> same[] = {p, q};
    ASSERT_TRUE(RaBitQIndex::train(same, 42)->save(dir_.path()));
    auto installed = HnswIndex::load(dir_.path(), StorageMode::RaBitQ);
    ASSERT_TRUE(installed);
    ASSERT_NE((*installed)->rabitq_backend(), nullptr);
    EXPECT_TRUE((*installed)->rabitq_backend()->quantizer());
    // Training used two rows while the graph stores three, so equal counts show that the codes
    // come from the stored rows and not from the training set.
    EXPECT_EQ((*installed)->rabitq_backend()->code_count(), (*installed)->graph().stored_rows());
  }
  put("rabitq.idx", "\x05");
  // The damaged quantiser matters only when RaBitQ is requested; the Full load on the next line
  // succeeds with the same file present.
  EXPECT_FALSE(HnswIndex::load(dir_.path(), StorageMode::RaBitQ));
  EXPECT_TRUE(HnswIndex::load(dir_.path(), StorageMode::Full));
}

// A save continues from the generation in the existing meta. If that cannot be decoded, it has to
// stop, because starting again from 1 could match leftovers of an earlier save.
TEST_F(SidecarTest, UnreadableMetaStopsLaterSaves) {
  put("native_meta.bin", std::string("\4\7\1\0\1", 5));
  auto saved = index_->save(dir_.path());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message,
            (dir_.path() / "native_meta.bin").string() + ": Unknown distance metric");
}

TEST(SaveGenerationsTest, PowerCutAtEveryPointGivesOldNewOrRefusal) {
  auto old_index = build_index(120, 6, 160, 3);
  // Other vectors, another size and other ids (500 to 649 against 1000 to 1119), so the old and
  // new fingerprints cannot be equal and a loaded state is attributed without doubt.
  auto new_index = build_index(150, 6, 160, 4, 500);
  const Fingerprint old_print = fingerprint(*old_index);
  const Fingerprint new_print = fingerprint(*new_index);
  int calls = 0;
  {
    TempDir dir;
    ASSERT_TRUE(old_index->save(dir.path()));
    // A first pass without a cut only counts the calls of one save. It is set up after the old
    // index is written, so it counts the overwriting save alone.
    tavlo::testing::PowerCut count(dir.path());
    ASSERT_TRUE(new_index->save(dir.path()));
    calls = count.calls();
  }
  ASSERT_GT(calls, 10);
  std::mt19937 random(17);
  int olds = 0, news = 0, refusals = 0;
  TempDir saved_old;
  ASSERT_TRUE(old_index->save(saved_old.path()));
  // Goes one step past the last call: in that final round nothing is cut and the save must
  // succeed, while every earlier round must report failure.
  for (int crash_at = 1; crash_at <= calls + 1; ++crash_at) {
    TempDir dir;
    copy_dir(saved_old.path(), dir.path());
    // Three directories per cut, because what had reached the disk at that moment is not fixed;
    // each gets its own random draw.
    std::vector<TempDir> states(3);
    {
      tavlo::testing::PowerCut cut(dir.path(), crash_at);
      const bool saved = static_cast<bool>(new_index->save(dir.path()));
      EXPECT_EQ(saved, crash_at > calls) << crash_at;
      // Has to happen while `cut` is alive, as it holds what the interrupted save did to the
      // directory.
      for (TempDir& state : states) cut.materialize(state.path(), random);
    }
    for (TempDir& state : states) {
      auto loaded = HnswIndex::load(state.path(), StorageMode::Full);
      if (!loaded) {
        // A refusal is an accepted outcome. The forbidden one is a load that succeeds with parts
        // of both saves.
        ++refusals;
        continue;
      }
      const Fingerprint got = fingerprint(**loaded);
      if (got == old_print) {
        ++olds;
      } else if (got == new_print) {
        ++news;
      } else {
        ADD_FAILURE() << "a mixed index loaded after a cut at call " << crash_at;
      }
    }
  }
  // Each outcome must occur at least once; otherwise the sweep would pass without having exercised
  // that path.
  EXPECT_GT(olds, 0);
  EXPECT_GT(news, 0);
  EXPECT_GT(refusals, 0);
}

// Loads a copy of `good` with `name` replaced by `bytes`: an error, or an index whose graph
// answers searches and takes inserts.
void load_damaged(const fs::path& good, const fs::path& work, const std::string& name,
                  std::string_view bytes) {
  // A fresh file rather than a truncated one: the file system then has nothing to flush.
  fs::remove(work / name);
  put_file(work / name, bytes);
  // Puts the good file back on every way out, including the early return and a failed assertion,
  // so the next damage starts from an intact set. It removes first because copy_file without an
  // overwrite option fails when the target exists.
  struct Restore {
    fs::path good, work;
    std::string name;
    ~Restore() {
      fs::remove(work / name);
      fs::copy_file(good / name, work / name);
    }
  } restore{good, work, name};
  std::uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(work)) total += entry.file_size();
  // Reset directly before the load, so the file writing above does not count towards the measured
  // allocation.
  tavlo::testing::reset_largest_allocation();
  auto loaded = HnswIndex::load(work, StorageMode::Full, 1 << 16);
  if (tavlo::testing::allocation_counting_works()) {
    // The largest single allocation may be at most twice the bytes in the directory, or twice the
    // reserve limit when the files are small. A damaged count must therefore not decide how much
    // memory is requested.
    ASSERT_LE(tavlo::testing::largest_allocation(),
              std::max<std::uint64_t>(2 * total, 2 * kReserveLimitBytes))
        << name << " " << bytes.size();
  }
  if (!loaded) return;
  HnswIndex& index = **loaded;
  // Sized from the loaded index rather than from the original 3, since damaged metadata may still
  // load with another dimension.
  std::vector<float> query(index.dimension(), 0.5f);
  (void)index.search_with_ef(query, 5, 20);
  (void)index.brute_force_search(query, 5);
  if (index.dimension() > 0) {
    // The id lies far outside the saved range of 1000 to 1039, so the insert adds a new point. The
    // search after it walks the graph with that point linked in.
    ASSERT_TRUE(index.insert(999999, query));
  }
  (void)index.search_with_ef(query, 5, 20);
}

TEST(HostileFilesTest, EveryCutAndMutationIsRefusedOrSound) {
  TempDir good;
  // Kept small because every possible cut of every file means a complete load.
  auto index = build_index(40, 3, 48, 8);
  ASSERT_TRUE(index->save(good.path()));
  TempDir work;
  copy_dir(good.path(), work.path());
  tavlo::testing::Damage damage;
  damage.edits = {tavlo::testing::Edit::replace, tavlo::testing::Edit::insert,
                  tavlo::testing::Edit::erase, tavlo::testing::Edit::cut,
                  tavlo::testing::Edit::flip_bit};
  // The fixed seed repeats the same mutations in each run, so a failure can be reproduced.
  tavlo::testing::Mutator mutate(damage, 2024);
  for (const char* name : kFiles) {
    const std::string whole = get_file(good.path() / name);
    ASSERT_FALSE(whole.empty()) << name;
    // Includes cuts inside a header, a row or a varint, where the reader must notice the missing
    // bytes instead of using a partial value.
    tavlo::testing::for_each_truncation(std::string_view(whole), [&](std::string_view cut) {
      load_damaged(good.path(), work.path(), name, cut);
    });
    for (int i = 0; i < 300; ++i) load_damaged(good.path(), work.path(), name, mutate(whole));
    tavlo::testing::for_each_byte_flip(
        whole, {0x01, 0x80, 0xff},
        [&](std::string_view d, std::size_t) { load_damaged(good.path(), work.path(), name, d); },
        {64, 7});
  }
}

TEST(HostileFilesTest, LargeDeclaredCountsAllocateNothing) {
  TempDir dir;
  auto index = build_index(10, 3, 16, 9);
  // The header then claims 2^40 rows of 12 bytes, about 12 TiB, in a file of 28 bytes. The size
  // comparison has to come before any allocation based on the count, so the largest request stays
  // below 64 KiB.
  ASSERT_TRUE(index->save(dir.path()));
  // A vector file claiming 2^40 rows, a layer claiming file-size/4 nodes with lists of 2^20.
  put_file(dir.path() / "native_hnsw.vectors", vector_file(std::uint64_t{1} << 40, 3, 12));
  tavlo::testing::reset_largest_allocation();
  EXPECT_TRUE(load_error(dir.path()).starts_with("vector file too short"));
  if (tavlo::testing::allocation_counting_works()) {
    EXPECT_LT(tavlo::testing::largest_allocation(), 64u * 1024);
  }
}

TEST(AllocationCeilingTest, RaisedForThisLoadOnly) {
  TempDir dir;
  auto index = build_index(300, 16, 300, 10);
  ASSERT_TRUE(index->save(dir.path()));
  const std::uint64_t before = alloc_byte_limit();
  // The rows alone take 300 * 16 * 4 = 19,200 bytes, well above the ceiling of 1024 passed here.
  // The load must still succeed, and the limit afterwards must equal the one before.
  auto loaded = HnswIndex::load(dir.path(), StorageMode::Full, 1024);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(alloc_byte_limit(), before);
  EXPECT_EQ((*loaded)->graph().stored_rows(), 300u);
}

TEST(ReorderTest, SmallGraphsStayAsTheyAre) {
  // One point below the 1,000 at which a later test sees renumbering happen; the call still
  // reports success.
  auto index = build_index(999, 4, 1000, 11);
  const Fingerprint before = fingerprint(*index);
  ASSERT_TRUE(index->reorder_for_locality());
  EXPECT_EQ(fingerprint(*index), before);
}

TEST(ReorderTest, BreadthFirstNumberingKeepsAnswers) {
  auto index = build_index(1500, 8, 1600, 12);
  // The reference stays in use after renumbering, so the graph object must be changed in place and
  // not replaced.
  const NativeHnsw& g = index->graph();
  const std::size_t entry = g.entry_point();
  // Read before the reorder, because afterwards the same list holds the new numbers.
  const auto entry_list = g.neighbors(entry, 0);
  const auto snapshot = index->mappings_snapshot();
  std::mt19937 gen(5);
  std::vector<std::vector<float>> stored;
  std::vector<std::vector<ScoredPoint>> answers;
  std::vector<std::vector<float>> answer_rows;
  for (int q = 0; q < 20; ++q) {
    const std::size_t node = gen() % 1500;
    stored.push_back(g.copy_row(node));
    answers.push_back(index->search_with_ef(stored.back(), 1, 100));
    // Rows are kept as well as ids: internal numbers will change, so the old snapshot has to
    // translate this id now and the new one later.
    answer_rows.push_back(g.copy_row(snapshot.id_to_idx.at(answers.back().at(0).id)));
  }
  ASSERT_TRUE(index->reorder_for_locality());
  EXPECT_EQ(g.entry_point(), 0u);
  // The entry's layer-0 neighbours, in list order, are 1, 2, ... (those not seen before).
  auto after = index->mappings_snapshot();
  std::vector<std::size_t> expected;
  // The entry becomes 0 and its neighbours are numbered in list order, so a list of eight turns
  // into 1 to 8.
  for (std::size_t i = 0; i < entry_list.size(); ++i) expected.push_back(i + 1);
  EXPECT_EQ(g.neighbors(0, 0), expected);
  // The external id that belonged to the old entry must now lead to index 0, so the mappings moved
  // together with the rows.
  EXPECT_EQ(after.id_to_idx.at(snapshot.idx_to_id.at(entry)), 0u);
  EXPECT_TRUE(verify_id_mapping_bijection(after.id_to_idx, after.idx_to_id, 1500));
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const auto got = index->search_with_ef(stored[i], 1, 100);
    ASSERT_EQ(got.size(), 1u);
    // The search is approximate, so the test compares with the earlier answer instead of assuming
    // that a stored row finds itself.
    EXPECT_EQ(got[0].id, answers[i][0].id);
    EXPECT_EQ(got[0].score, answers[i][0].score);
    // Catches a row moved without its id: the id would look right while its vector belonged to
    // another point.
    EXPECT_EQ(g.copy_row(after.id_to_idx.at(got[0].id)), answer_rows[i]);
  }
  // Capacity slots past the count stay empty.
  for (std::size_t node = 1500; node < g.layer_size(0); ++node) {
    EXPECT_TRUE(g.neighbors(node, 0).empty());
  }
  // The renumbered index saves and loads.
  TempDir dir;
  ASSERT_TRUE(index->save(dir.path()));
  auto loaded = HnswIndex::load(dir.path(), StorageMode::Full);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(fingerprint(**loaded), fingerprint(*index));
}

TEST(ReorderTest, UnreachedNodesComeLastInOldOrder) {
  // 1,000 nodes: 0 .. 989 linked both ways in a chain, 990 .. 999 isolated; the entry point is
  // node 5.
  TempDir dir;
  GraphFile g;
  g.count = 1000;
  g.entry = 5;
  g.layers.resize(1);
  g.layers[0].resize(1000);
  // The step for i = 4 gives node 5 its neighbour 4, and the step for i = 5 then adds 6, which
  // fixes the order checked at the end. The bound stops at the link from 988 to 989 and leaves the
  // last ten nodes isolated.
  for (std::uint32_t i = 0; i + 1 < 990; ++i) {
    g.layers[0][i].push_back(i + 1);
    g.layers[0][i + 1].push_back(i);
  }
  // 1000 rows of three floats at 4 bytes each.
  put_file(dir.path() / "native_hnsw.vectors", vector_file(1000, 3, 12000));
  put_file(dir.path() / "native_hnsw.graph", g.bytes());
  put_file(dir.path() / "native_meta.bin",
           encode_native_meta({3, DistanceMetric::Euclidean, true, 0, 0}));
  // Id 10000 + i belongs to row i, followed by the next free index of 1000. No generation is
  // written here, none is in a gen file and the meta says 0, so the set loads as the oldest form.
  std::string maps;
  write_varint_u64(maps, 1000);
  for (int i = 0; i < 1000; ++i) {
    write_varint_u64(maps, 10000 + i);
    write_varint_u64(maps, i);
  }
  write_varint_u64(maps, 1000);
  for (int i = 0; i < 1000; ++i) {
    write_varint_u64(maps, i);
    write_varint_u64(maps, 10000 + i);
  }
  write_varint_u64(maps, 1000);
  put_file(dir.path() / "native_mappings.bin", maps);
  auto index = HnswIndex::load(dir.path(), StorageMode::Full);
  ASSERT_TRUE(index) << index.error().message;
  ASSERT_TRUE((*index)->reorder_for_locality());
  const auto m = (*index)->mappings_snapshot();
  EXPECT_EQ(m.id_to_idx.at(10005), 0u);
  // Neighbours of 5 in list order: 4, then 6.
  EXPECT_EQ(m.id_to_idx.at(10004), 1u);
  // From the entry outward, 5, 4 and 6 become 0, 1 and 2, and the rest of the chain fills the
  // numbers up to 989.
  EXPECT_EQ(m.id_to_idx.at(10006), 2u);
  // The ten isolated nodes are never reached, so they follow the 990 visited ones and happen to
  // keep their numbers; dropping them would lose stored points.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(m.id_to_idx.at(10990 + i), 990u + i);
}

}  // namespace
}  // namespace helvodb
