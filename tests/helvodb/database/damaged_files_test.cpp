// Every file of a database folder damaged in turn: one byte flipped in the middle, cut in the
// middle, zero-filled, removed, replaced by a FIFO or by a link to a copy elsewhere. Opening the
// database then either gives back exactly what was written (every point, payload, edge, text and
// sparse vector), or fails with an error naming the file, or keeps what it can and names the
// file in the collection's warnings; it never loses data without saying so, and never hangs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/fs_fault_injection.h"
#include "helvodb/core/json_values.h"
#include "helvodb/core/log.h"
#include "helvodb/database/database.h"
#include "records/json/text_reader.h"
#include "statement_support.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {

namespace fs = std::filesystem;
using tavlo::testing::get_file;
using tavlo::testing::put_file;

constexpr std::string_view kName = "k";
constexpr std::size_t kDimension = 4;

JsonValue parse_json(std::string_view text) {
  auto v = tavlo::records::json::parse(text);
  if (!v) std::abort();
  return std::move(*v);
}

std::vector<float> vector_of(std::uint64_t id, int version) {
  return {static_cast<float>(id), static_cast<float>(version), static_cast<float>(id % 7) * 0.5F,
          1.0F};
}

// What the test wrote, and what the open must give back.
struct Reference {
  std::map<std::uint64_t, std::vector<float>> vectors;
  std::map<std::uint64_t, std::string> payloads;  // compact JSON text
  std::map<std::uint64_t, std::string> edges;     // id -> "source>target:label"
  std::map<std::uint64_t, std::map<std::uint32_t, float>> sparse;
};

std::string word_of(std::uint64_t id) { return "w" + std::to_string(id % 5); }

std::vector<Point> points(std::uint64_t from, std::uint64_t to, int version, Reference& ref) {
  std::vector<Point> out;
  for (std::uint64_t id = from; id < to; ++id) {
    Point p;
    p.id = id;
    p.vector = vector_of(id, version);
    const std::string text = "{\"t\":\"" + word_of(id) + " v" + std::to_string(version) + "\"}";
    p.payload = parse_json(text);
    SparseVector s{{static_cast<std::uint32_t>(id % 3), 7}, {1.0F, 0.5F}};
    SparseVector title{{static_cast<std::uint32_t>(id % 4)}, {static_cast<float>(version + 1)}};
    p.sparse_vectors = NamedSparseVectors{{"", s}, {"title", title}};
    ref.vectors[id] = p.vector;
    ref.payloads[id] = text;
    out.push_back(std::move(p));
  }
  return out;
}

void add_edges(Collection& c, std::uint64_t from, std::uint64_t to, Reference& ref) {
  for (std::uint64_t id = from; id < to; ++id) {
    GraphEdge e{id, id % 10, (id * 3) % 10 + 1, "E", {}};
    ASSERT_TRUE(c.add_edge(e).has_value());
    ref.edges[id] = std::to_string(e.source) + ">" + std::to_string(e.target) + ":" + e.label;
  }
}

// A database with one collection whose every store has data both in its checkpoint files and
// in its logs: a full flush in the middle, then more writes. `n` points go in before the flush
// (enough for a quantised mode to train its quantiser), more after it.
Reference build(const fs::path& dir, StorageMode mode = StorageMode::Full, std::uint64_t n = 30) {
  Reference ref;
  auto db = Database::open(dir);
  if (!db) std::abort();
  if (!(*db)->create_collection(kName, kDimension, DistanceMetric::Euclidean, mode)) {
    std::abort();
  }
  auto c = helvodb::writable((*db)->get_vector_collection(kName));
  if (!c) std::abort();
  EXPECT_TRUE(c->upsert(points(1, n + 1, 0, ref)).has_value());
  // Deleted before the edges are added: a point's deletion takes its edges with it.
  const std::uint64_t gone[] = {4, 9};
  EXPECT_TRUE(c->delete_points(gone).has_value());
  for (std::uint64_t id : gone) {
    ref.vectors.erase(id);
    ref.payloads.erase(id);
  }
  add_edges(*c, 1, 16, ref);
  EXPECT_TRUE(testing::run_statement(**db, "ANALYZE k").has_value());
  EXPECT_TRUE(c->flush_full().has_value());
  EXPECT_TRUE(c->upsert(points(n - 5, n + 11, 1, ref)).has_value());
  add_edges(*c, 16, 24, ref);
  EXPECT_TRUE(c->delete_edge(3).has_value());
  ref.edges.erase(3);
  return ref;
}

// The sparse vectors of the default sparse index and of the one named "title" (its terms from
// 1,000,000 on), point by point.
std::map<std::uint64_t, std::map<std::uint32_t, float>> sparse_of(const Collection& c) {
  std::map<std::uint64_t, std::map<std::uint32_t, float>> out;
  c.sparse_indexes->read([&](const auto& map) {
    for (const auto& [name, from] : {std::pair<std::string, std::uint32_t>{"", 0},
                                     std::pair<std::string, std::uint32_t>{"title", 1000000}}) {
      auto it = map.find(name);
      if (it == map.end()) continue;
      for (const auto& [term, postings] : it->second->merged_postings()) {
        for (const Posting& p : postings.first) out[p.point_id][from + term] = p.weight;
      }
    }
  });
  return out;
}

// The differences between what `c` holds and `ref`, one line each. With `exact_search` each
// point's own vector must find it first (not so under product quantisation, which ranks by
// approximate distances).
std::vector<std::string> differences(
    const Collection& c, const Reference& ref,
    const std::map<std::uint64_t, std::map<std::uint32_t, float>>& sparse_reference,
    bool exact_search) {
  std::vector<std::string> out;
  const std::vector<std::uint64_t> ids = c.sorted_point_ids();
  std::vector<std::uint64_t> want;
  for (const auto& [id, v] : ref.vectors) want.push_back(id);
  if (ids != want) out.push_back("point ids differ");
  std::vector<std::uint64_t> ask(want.begin(), want.end());
  const auto got = c.get_points(ask);
  for (std::size_t i = 0; i < ask.size(); ++i) {
    const std::uint64_t id = ask[i];
    if (!got[i]) {
      out.push_back("point " + std::to_string(id) + " missing");
      continue;
    }
    if (got[i]->vector != ref.vectors.at(id)) out.push_back("vector " + std::to_string(id));
    std::string text;
    if (got[i]->payload) write_json_value(*got[i]->payload, text);
    if (text != ref.payloads.at(id)) out.push_back("payload " + std::to_string(id) + ": " + text);
    auto hits = c.search(ref.vectors.at(id), 1);
    if (exact_search && (!hits || hits->empty() || (*hits)[0].point.id != id)) {
      out.push_back("search for " + std::to_string(id));
    }
  }
  std::map<std::uint64_t, std::string> edges;
  for (const GraphEdge& e : c.graph->edges().all_edges()) {
    edges[e.id] = std::to_string(e.source) + ">" + std::to_string(e.target) + ":" + e.label;
  }
  if (edges != ref.edges) out.push_back("edges differ");
  for (int w = 0; w < 5; ++w) {
    const std::string word = "w" + std::to_string(w);
    std::set<std::uint64_t> expected;
    for (const auto& [id, text] : ref.payloads) {
      if (word_of(id) == word) expected.insert(id);
    }
    std::set<std::uint64_t> found;
    for (const SearchResult& r : c.text_search(word, 1000)) found.insert(r.point.id);
    if (found != expected) out.push_back("text search " + word);
  }
  if (sparse_of(c) != sparse_reference) out.push_back("sparse vectors differ");
  return out;
}

std::vector<std::string> differences(
    const Collection& c, const Reference& ref,
    const std::map<std::uint64_t, std::map<std::uint32_t, float>>& sparse_reference) {
  return differences(c, ref, sparse_reference,
                     c.config().storage_mode != StorageMode::ProductQuantization);
}

enum class Damage { flip, cut, zero, remove, fifo, link };

const char* damage_name(Damage d) {
  switch (d) {
    case Damage::flip:
      return "flipped byte";
    case Damage::cut:
      return "cut in the middle";
    case Damage::zero:
      return "zero-filled";
    case Damage::remove:
      return "removed";
    case Damage::fifo:
      return "FIFO";
    case Damage::link:
      return "link to elsewhere";
  }
  return "";
}

// Damages `file`; false when the damage does not apply (an empty file has no middle byte).
bool damage(const fs::path& file, Damage d, const fs::path& elsewhere) {
  std::string bytes = get_file(file);
  // The data file is made long ahead and ends in room no row uses yet: its middle is taken over
  // the bytes up to its last row, so that a flip or a cut hits rows.
  std::size_t used = bytes.size();
  if (file.filename() == "vectors.dat") {
    used = bytes.find_last_not_of('\0') == std::string::npos ? 0 : bytes.find_last_not_of('\0') + 1;
  }
  switch (d) {
    case Damage::flip:
      if (used == 0) return false;
      bytes[used / 2] = static_cast<char>(bytes[used / 2] ^ 0x5A);
      put_file(file, bytes);
      return true;
    case Damage::cut:
      if (used < 2) return false;
      fs::resize_file(file, used / 2);
      return true;
    case Damage::zero:
      if (bytes.empty()) return false;
      put_file(file, std::string(bytes.size(), '\0'));
      return true;
    case Damage::remove:
      fs::remove(file);
      return true;
    case Damage::fifo:
      fs::remove(file);
      return ::mkfifo(file.c_str(), 0644) == 0;
    case Damage::link:
      fs::copy_file(file, elsewhere, fs::copy_options::overwrite_existing);
      fs::remove(file);
      fs::create_symlink(elsewhere, file);
      return true;
  }
  return false;
}

bool names(const std::string& text, const std::string& file) {
  return text.find(file) != std::string::npos;
}

struct Outcome {
  bool finished = false;
  std::string failure;  // the open's error, when it failed
  std::vector<std::string> warnings;
  std::vector<std::string> differences;
};

// Opens a copy of `pristine` with each of `files` damaged in each way in turn; each must give
// back `ref` exactly, fail naming the file, or keep what it can with a warning naming it, within
// 5 s. Answers how many cases ran; `outcomes` counts them by kind.
int damage_table(const fs::path& tmp, const fs::path& pristine, const std::vector<fs::path>& files,
                 const Reference& ref,
                 const std::map<std::uint64_t, std::map<std::uint32_t, float>>& sparse_reference,
                 std::map<std::string, int>& outcomes) {
  int cases = 0;
  for (const fs::path& file : files) {
    for (Damage d :
         {Damage::flip, Damage::cut, Damage::zero, Damage::remove, Damage::fifo, Damage::link}) {
      const std::string where = file.string() + ", " + damage_name(d);
      const fs::path copy = tmp / ("case" + std::to_string(cases));
      fs::copy(pristine, copy, fs::copy_options::recursive);
      if (!damage(copy / file, d, tmp / ("elsewhere" + std::to_string(cases)))) {
        fs::remove_all(copy);
        continue;
      }
      ++cases;
      auto run = std::async(std::launch::async, [&copy, &ref, &sparse_reference] {
        Outcome o;
        auto db = Database::open(copy);
        if (!db) {
          o.failure = db.error().message();
        } else if (auto c = helvodb::writable((*db)->get_vector_collection(kName))) {
          o.warnings = c->open_warnings();
          o.differences = differences(*c, ref, sparse_reference);
        } else {
          o.failure = (*db)->collection_unavailable(kName).message();
        }
        o.finished = true;
        return o;
      });
      if (run.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << where << ": the open did not answer within 5 s";
        std::_Exit(1);  // the hung open cannot be joined
      }
      const Outcome o = run.get();
      const std::string name = file.filename().string();
      outcomes[!o.failure.empty()       ? "an error naming the file"
               : !o.differences.empty() ? "kept what it could, with a warning"
                                        : "exact data"]++;
      if (!o.failure.empty()) {
        EXPECT_TRUE(names(o.failure, name))
            << where << ": the error does not name the file: " << o.failure;
      } else if (!o.differences.empty()) {
        bool named = false;
        for (const std::string& w : o.warnings) named = named || names(w, name);
        EXPECT_TRUE(named) << where << ": data changed (" << o.differences.front()
                           << ") and no warning names the file";
      }
      fs::remove_all(copy);
    }
  }
  return cases;
}

// Two states of the folder: as the writes left it (every store with data both in its checkpoint
// files and in its logs), and once an open has checkpointed it, as every database is after its
// first restart (the logs hold their checkpoint marks alone, so the checkpoint files are the
// only copy of what was written).
TEST(DamagedFilesTest, EveryFileEveryDamageGivesExactDataOrNamesTheFile) {
  for (bool checkpointed : {false, true}) {
    SCOPED_TRACE(checkpointed ? "checkpointed by an open" : "as written");
    tavlo::testing::TempDir tmp("helvo-damage");
    LogCapture quiet;
    const fs::path pristine = tmp / "pristine";
    const Reference ref = build(pristine);
    std::map<std::uint64_t, std::map<std::uint32_t, float>> sparse_reference;
    {
      // An open checkpoints the logs: unless that is the state wanted it reads a copy, so the
      // damaged ones start from full logs.
      const fs::path opened = checkpointed ? pristine : tmp / "reference";
      if (!checkpointed) fs::copy(pristine, opened, fs::copy_options::recursive);
      auto db = Database::open(opened);
      ASSERT_TRUE(db.has_value()) << db.error().message();
      auto c = helvodb::writable((*db)->get_vector_collection(kName));
      ASSERT_TRUE(c.has_value());
      sparse_reference = sparse_of(*c);
      ASSERT_EQ(sparse_reference.size(), ref.vectors.size());
      const auto diff = differences(*c, ref, sparse_reference);
      ASSERT_TRUE(diff.empty()) << diff.front();
      ASSERT_TRUE(c->open_warnings().empty()) << c->open_warnings().front();
    }
    // The files of the folder as a user's crash or disk would leave them: the database folder's
    // own and the collection's.
    std::vector<fs::path> files{kLockFileName};
    for (const auto& e : fs::directory_iterator(pristine / kName)) {
      if (e.is_regular_file()) files.push_back(fs::path(kName) / e.path().filename());
    }
    std::sort(files.begin(), files.end());
    for (const char* must : {"vectors.wal", "payloads.log", "bm25.wal", "edges.wal", "sparse.wal",
                             "sparse-title.wal", "edge_store.bin", "vectors.idx", "sparse.idx",
                             "sparse-title.idx", "config.json", "collection.stats.json"}) {
      ASSERT_TRUE(std::count(files.begin(), files.end(), fs::path(kName) / must) == 1) << must;
      if (!checkpointed &&
          (std::string_view(must).ends_with(".wal") || std::string_view(must) == "payloads.log")) {
        ASSERT_GT(fs::file_size(pristine / kName / must), 0U) << must;
      }
    }
    if (checkpointed) ASSERT_EQ(get_file(pristine / kName / "vectors.wal"), "\x04");
    // Every damage of "vectors.dat" is in the table: before the checkpoint the log holds all its
    // rows, after it "vectors.idx" holds each row's checksum.
    std::map<std::string, int> outcomes;  // exact, error naming the file, warning naming it
    const int cases = damage_table(tmp.path(), pristine, files, ref, sparse_reference, outcomes);
    EXPECT_GT(cases, 100);
    for (const auto& [what, n] : outcomes) {
      std::cout << (checkpointed ? "checkpointed: " : "as written: ") << n << " of " << cases
                << ": " << what << "\n";
    }
  }
}

// The quantised modes' own files: the RaBitQ quantiser and the product quantiser's codebook,
// damaged in every way, beside the files of the vector index that carries their codes.
TEST(DamagedFilesTest, EveryQuantizerFileEveryDamageGivesExactDataOrNamesTheFile) {
  struct Mode {
    StorageMode mode;
    std::vector<std::string> files;  // the mode's files, each must be there
  };
  for (const Mode& m : {Mode{StorageMode::RaBitQ, {"rabitq.idx"}},
                        Mode{StorageMode::ProductQuantization, {"codebook.pq"}}}) {
    SCOPED_TRACE(m.files.front());
    tavlo::testing::TempDir tmp("helvo-damage-q");
    LogCapture quiet;
    const fs::path pristine = tmp / "pristine";
    const Reference ref = build(pristine, m.mode, 1100);
    std::map<std::uint64_t, std::map<std::uint32_t, float>> sparse_reference;
    {
      fs::copy(pristine, tmp / "reference", fs::copy_options::recursive);
      auto db = Database::open(tmp / "reference");
      ASSERT_TRUE(db.has_value()) << db.error().message();
      auto c = helvodb::writable((*db)->get_vector_collection(kName));
      ASSERT_TRUE(c.has_value()) << (*db)->collection_unavailable(kName).message();
      sparse_reference = sparse_of(*c);
      const auto diff = differences(*c, ref, sparse_reference);
      ASSERT_TRUE(diff.empty()) << diff.front();
    }
    std::vector<fs::path> files;
    for (const std::string& name : m.files) {
      ASSERT_TRUE(fs::exists(pristine / kName / name)) << name;
      files.push_back(fs::path(kName) / name);
    }
    for (const auto& e : fs::directory_iterator(pristine / kName)) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file() && (name.starts_with("native_") || name.starts_with("hnsw"))) {
        files.push_back(fs::path(kName) / name);
      }
    }
    std::map<std::string, int> outcomes;
    const int cases = damage_table(tmp.path(), pristine, files, ref, sparse_reference, outcomes);
    EXPECT_GT(cases, 6);
    for (const auto& [what, n] : outcomes) {
      std::cout << m.files.front() << ": " << n << " of " << cases << ": " << what << "\n";
    }
  }
}

// Every file of the folder, by name, with its bytes.
std::map<std::string, std::string> folder_bytes(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = get_file(e.path());
  }
  return out;
}

bool any_names(const std::vector<std::string>& texts, const std::string& what) {
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& t) { return names(t, what); });
}

// A disk without room (full, or a read-only file system) while the logs hold writes that the
// open would checkpoint: the collection opens read-only, answers every read exactly, refuses
// writes with the cause, and changes no byte of any file, its logs included; once there is room
// again the next open checkpoints and writes as usual.
TEST(DamagedFilesTest, NoRoomToCheckpointOpensReadOnlyAndKeepsTheLogs) {
  struct Case {
    int os_code;
    const char* text;
  };
  for (const Case& room :
       {Case{ENOSPC, "No space left on device"}, Case{EROFS, "Read-only file system"}}) {
    SCOPED_TRACE(room.text);
    tavlo::testing::TempDir tmp("helvo-noroom");
    LogCapture quiet;
    const fs::path dir = tmp / "db";
    Reference ref = build(dir);
    std::map<std::uint64_t, std::map<std::uint32_t, float>> sparse_reference;
    {
      // The same writes opened with room, for the sparse vectors the reference compares.
      fs::copy(dir, tmp / "reference", fs::copy_options::recursive);
      auto db = Database::open(tmp / "reference");
      ASSERT_TRUE(db.has_value());
      auto c = helvodb::writable((*db)->get_vector_collection(kName));
      ASSERT_TRUE(c.has_value());
      sparse_reference = sparse_of(*c);
    }
    ASSERT_GT(fs::file_size(dir / kName / "vectors.wal"), 0U);
    const auto before = folder_bytes(dir);
    {
      tavlo::inject_fs_full_for_testing(room.os_code);
      auto db = Database::open(dir);
      ASSERT_TRUE(db.has_value()) << db.error().message();
      auto c = helvodb::writable((*db)->get_vector_collection(kName));
      ASSERT_TRUE(c.has_value()) << (*db)->collection_unavailable(kName).message();
      EXPECT_TRUE(c->is_read_only());
      const auto diff = differences(*c, ref, sparse_reference);
      EXPECT_TRUE(diff.empty()) << diff.front();
      EXPECT_TRUE(any_names(c->open_warnings(), "opened read-only"));
      EXPECT_TRUE(any_names(c->open_warnings(), room.text));
      Reference ignored;
      auto upsert = c->upsert(points(100, 101, 0, ignored));
      ASSERT_FALSE(upsert.has_value());
      EXPECT_TRUE(names(upsert.error().message(), "is read-only: " + std::string(room.text)))
          << upsert.error().message();
      auto edge = c->add_edge(GraphEdge{900, 1, 2, "E", {}});
      ASSERT_FALSE(edge.has_value());
      EXPECT_TRUE(names(edge.error().message(), "read-only"));
      const std::uint64_t one[] = {1};
      EXPECT_FALSE(c->delete_points(one).has_value());
      auto flushed = c->flush_full();
      ASSERT_FALSE(flushed.has_value());
      EXPECT_TRUE(names(flushed.error().message(), room.text));
    }
    tavlo::clear_fs_fault_for_testing();
    EXPECT_EQ(folder_bytes(dir), before) << "a file changed while there was no room";
    {
      auto db = Database::open(dir);
      ASSERT_TRUE(db.has_value()) << db.error().message();
      auto c = helvodb::writable((*db)->get_vector_collection(kName));
      ASSERT_TRUE(c.has_value());
      EXPECT_FALSE(c->is_read_only());
      EXPECT_TRUE(c->open_warnings().empty()) << c->open_warnings().front();
      const auto diff = differences(*c, ref, sparse_reference);
      EXPECT_TRUE(diff.empty()) << diff.front();
      EXPECT_EQ(get_file(dir / kName / "vectors.wal"), "\x04") << "the open checkpoints";
      EXPECT_TRUE(c->upsert(points(100, 101, 0, ref)).has_value());
    }
  }
}

}  // namespace
}  // namespace helvodb
