// Durable writes of the vector store and the payload log beside the same bytes appended and
// fsynced by hand (the floor), SQLite (WAL, synchronous=FULL) and LevelDB (sync=true), singly and
// in batches of 1,000; and opening a 100,000-entry vector log beside its I/O floor (reading the
// log, writing the vectors into a data file and syncing it). One run; ratios are reported with
// met/MISSED and never fail.
//
//   build/bin/bench_helvodb_storage [--quick]

#include <fcntl.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/hash.h"
#include "helvodb/core/log.h"
#include "helvodb/storage/mmap_storage.h"
#include "helvodb/storage/payload_storage.h"
#include "records/json/value.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Floats per vector: 384 * 4 = 1,536 bytes. Store opening, data file lengths and the log entry
// size in bench_open all derive from it, so a change here carries through.
constexpr std::size_t kDimension = 384;
// Items in one durable group, and the divisor behind the per-item figures: 10 batches count as
// 10,000 operations. The report labels spell out 1,000 as text and do not follow this value.
constexpr std::size_t kBatch = 1000;

// Owns one temporary directory for its scope. A store or database working inside should be closed
// before the Dir is destroyed, so declare the Dir first and let inner scopes end earlier.
struct Dir {
  fs::path path;
  Dir() {
    std::string pattern = (fs::temp_directory_path() / "tavlo-bench-helvodb-XXXXXX").string();
    // mkdtemp overwrites the X's in the string it is given, so the buffer must be mutable and path
    // can only be taken from it after the call.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~Dir() {
    // The error_code overload reports a failed removal through ec instead of throwing
    // filesystem_error, which would end the program if it left a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Depends on the id alone, so the workload's bytes and the vectors given to the store agree
// although they are built by separate calls. Components lie in [0, 1): id 1 starts with 31/997,
// then 32/997. Ids that are 997 apart get the same vector.
std::vector<float> vector_for(std::uint64_t id) {
  std::vector<float> v(kDimension);
  for (std::size_t i = 0; i < kDimension; ++i)
    v[i] = static_cast<float>((id * 31 + i) % 997) / 997.0f;
  return v;
}

// Like vector_for, a pure function of the id, so repeated calls build equal payloads. The text is
// one letter repeated 1,000 times: id 27 gives 27 % 26 = 1, hence 'b'.
helvodb::JsonValue payload_for(std::uint64_t id) {
  tavlo::records::json::Object o;
  o.set("id", helvodb::JsonValue(id));
  o.set("text", helvodb::JsonValue(std::string(1000, static_cast<char>('a' + id % 26))));
  return helvodb::JsonValue(std::move(o));
}

// Times only what the body does. Callers open files and prepare data before the call and close
// after it, so neither is counted, except in bench_open, where opening is the thing measured. The
// steady clock does not jump when the system time is adjusted.
double seconds_of(const std::function<void()>& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Active in every build type, unlike assert, because the calls being measured sit inside its
// argument. std::exit does not unwind the stack, so after a failure the current Dir stays on disk.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

// The floor: the given records appended to a file in the same directory, one fsync per group.
double floor_seconds(const fs::path& dir, const std::vector<std::string>& groups) {
  const int fd =
      ::open((dir / "floor.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  check(fd >= 0, "open floor");
  const double s = seconds_of([&] {
    for (const std::string& g : groups) {
      // The whole group goes out in one write, and a short count is treated as failure rather than
      // continued, so a finished run has written every byte.
      check(::write(fd, g.data(), g.size()) == static_cast<ssize_t>(g.size()), "floor write");
      check(::fsync(fd) == 0, "floor fsync");
    }
  });
  ::close(fd);
  return s;
}

double sqlite_seconds(
    const fs::path& dir,
    const std::vector<std::vector<std::pair<std::uint64_t, std::string>>>& groups) {
  sqlite3* db = nullptr;
  check(sqlite3_open((dir / "peer.sqlite").c_str(), &db) == SQLITE_OK, "sqlite open");
  // Runs before the timer, so creating the table is not counted. With WAL and synchronous=FULL,
  // SQLite syncs the log at each commit, which matches the floor's one fsync per group.
  check(sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                     "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB);",
                     nullptr, nullptr, nullptr) == SQLITE_OK,
        "sqlite setup");
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO t(id, v) VALUES(?, ?)", -1, &insert,
                           nullptr) == SQLITE_OK,
        "sqlite prepare");
  const double s = seconds_of([&] {
    for (const auto& group : groups) {
      // A group of one needs no BEGIN: in autocommit mode the insert is its own durable
      // transaction, so sqlite3_step carries the sync. Larger groups share one transaction and
      // sync once, at COMMIT.
      if (group.size() > 1) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      for (const auto& [id, bytes] : group) {
        sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(id));
        // SQLITE_STATIC makes SQLite use the bytes in place without a copy. They must stay alive
        // and unchanged while bound, which holds because groups outlives the statement.
        sqlite3_bind_blob(insert, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
        check(sqlite3_step(insert) == SQLITE_DONE, "sqlite insert");
        // A stepped statement must be reset before new values can be bound; without this the next
        // bind would be refused.
        sqlite3_reset(insert);
      }
      if (group.size() > 1)
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
    }
  });
  // The statement goes first: sqlite3_close refuses to close a connection that still has
  // unfinalized statements.
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return s;
}

double leveldb_seconds(
    const fs::path& dir,
    const std::vector<std::vector<std::pair<std::uint64_t, std::string>>>& groups) {
  leveldb::DB* db = nullptr;
  leveldb::Options options;
  options.create_if_missing = true;
  check(leveldb::DB::Open(options, (dir / "peer.leveldb").string(), &db).ok(), "leveldb open");
  leveldb::WriteOptions sync;
  // Makes each Write wait until its log record is synced. One WriteBatch per group then gives one
  // sync per group, as in the other systems.
  sync.sync = true;
  const double s = seconds_of([&] {
    for (const auto& group : groups) {
      leveldb::WriteBatch batch;
      for (const auto& [id, bytes] : group) {
        // The key is the id's 8 bytes in host order. Keys are distinct, but on a little-endian
        // machine they do not sort numerically, which is fine as nothing here reads them back.
        batch.Put(leveldb::Slice(reinterpret_cast<const char*>(&id), 8), bytes);
      }
      check(db->Write(sync, &batch).ok(), "leveldb write");
    }
  });
  delete db;
  return s;
}

// Takes a copy, so sorting leaves the caller's round order alone. The list must not be empty. An
// even count gives the upper middle value: {1, 2, 3, 4} yields 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The four systems measured in turns, `rounds` times; each figure is the median round.
struct Figures {
  // One entry per round, in seconds for the whole workload, not per operation. part_floor stays
  // empty when measure is given no such function, and report then leaves out its line.
  std::vector<double> ours, floor, sqlite, leveldb, part_floor;
};

// Here ops is the number of operations in one round, since each figure is one round's time: 0.2 s
// over 200 operations prints as 1000 us/op.
void report(const char* what, std::size_t ops, const Figures& f) {
  auto per = [ops](double s) { return s / static_cast<double>(ops) * 1e6; };
  const double ours = median(f.ours), floor = median(f.floor), sqlite = median(f.sqlite),
               leveldb = median(f.leveldb);
  // Ratios are the other system's time over ours, so larger is better: a floor of 95 us against
  // our 100 us gives 0.95, which meets 0.9. bench_open divides the other way round.
  const double vs_floor = floor / ours, vs_sqlite = sqlite / ours, vs_leveldb = leveldb / ours;
  std::printf("%-38s ours %8.1f us/op | floor %8.1f | SQLite %8.1f | LevelDB %8.1f\n", what,
              per(ours), per(floor), per(sqlite), per(leveldb));
  std::printf(
      "%-38s vs floor %.2fx (>= 0.9: %s), vs SQLite %.2fx (>= 1.0: %s), vs LevelDB %.2fx (>= 1.0: "
      "%s)\n",
      "", vs_floor, vs_floor >= 0.9 ? "met" : "MISSED", vs_sqlite,
      vs_sqlite >= 1.0 ? "met" : "MISSED", vs_leveldb, vs_leveldb >= 1.0 ? "met" : "MISSED");
  if (!f.part_floor.empty()) {
    const double part = median(f.part_floor);
    std::printf(
        "%-38s the format's own floor (records encoded, written and synced by hand as the format "
        "requires) %.1f us/op: "
        "%.2fx (>= 0.9: %s)\n",
        "", per(part), part / ours, part / ours >= 0.9 ? "met" : "MISSED");
  }
}

// Groups of (id, bytes) for the peers, and the store's own records for the floor.
struct Workload {
  // Both lists are indexed by group and hold the same entries in the same order. The part floors
  // rely on this when they pair floor_groups[g] or a payload list with groups[g].
  std::vector<std::vector<std::pair<std::uint64_t, std::string>>> groups;
  std::vector<std::string> floor_groups;
};

// Ids run on across groups: with 1,000 per group from id 1, the first group holds 1 to 1,000 and
// the second starts at 1,001. No id repeats, so the peers only ever insert new rows.
Workload vector_workload(std::size_t groups, std::size_t per_group, std::uint64_t first_id) {
  Workload w;
  std::uint64_t id = first_id;
  for (std::size_t g = 0; g < groups; ++g) {
    std::vector<std::pair<std::uint64_t, std::string>> group;
    std::string records;
    for (std::size_t i = 0; i < per_group; ++i, ++id) {
      const auto v = vector_for(id);
      group.emplace_back(id, std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4));
      // Appends to the group's string, leaving all its log records contiguous so that a floor can
      // issue them as a single write.
      helvodb::append_vector_wal_store_entry(records, id, v.data(), v.size());
    }
    w.groups.push_back(std::move(group));
    w.floor_groups.push_back(std::move(records));
  }
  return w;
}

Workload payload_workload(std::size_t groups, std::size_t per_group, std::uint64_t first_id) {
  Workload w;
  std::uint64_t id = first_id;
  for (std::size_t g = 0; g < groups; ++g) {
    std::vector<std::pair<std::uint64_t, std::string>> group;
    std::string records;
    for (std::size_t i = 0; i < per_group; ++i, ++id) {
      // The peers store the payload as JSON text, while the floor gets the log's encoded record of
      // the same payload.
      group.emplace_back(id, helvodb::json_value_text(payload_for(id)));
      records += *helvodb::encode_payload_record(id, payload_for(id));
    }
    w.groups.push_back(std::move(group));
    w.floor_groups.push_back(std::move(records));
  }
  return w;
}

// The vector store's own floor: each group's log records appended and its vectors copied into a
// mapped data file. A batch (the Part's flush) syncs the mapping and then the log; a single store
// (an acknowledged write) fsyncs the log before the copy and leaves the mapping to checkpoints.
double vector_part_floor_seconds(const fs::path& dir, const Workload& w, bool sync_mapping) {
  const int log =
      ::open((dir / "part.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  const int data = ::open((dir / "part.dat").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  std::size_t total = 0;
  for (const auto& g : w.groups) total += g.size() * kDimension * 4;
  // The file is at least 16 MiB (16,777,216 bytes). Even 10 batches of 1,000 need only 15,360,000
  // bytes, so the minimum applies to them as well; the vector total takes over from 10,923
  // vectors.
  const std::size_t length = std::max<std::size_t>(total, 16u << 20);
  // The file must reach its full length before it is written through the mapping, because touching
  // a mapped page beyond the end of the file raises SIGBUS.
  check(log >= 0 && data >= 0 && ::ftruncate(data, static_cast<off_t>(length)) == 0,
        "part floor files");
  char* map =
      static_cast<char*>(::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, data, 0));
  check(map != MAP_FAILED, "part floor map");
  // Runs on across groups, so every vector lands in fresh space; it ends at total, which never
  // exceeds length.
  std::size_t at = 0;
  const double s = seconds_of([&] {
    for (std::size_t g = 0; g < w.groups.size(); ++g) {
      const std::string& records = w.floor_groups[g];
      check(::write(log, records.data(), records.size()) == static_cast<ssize_t>(records.size()),
            "write");
      if (!sync_mapping) check(::fsync(log) == 0, "part floor fsync");
      for (const auto& [id, bytes] : w.groups[g]) {
        std::memcpy(map + at, bytes.data(), bytes.size());
        at += bytes.size();
      }
      if (sync_mapping) {
        // Syncs the whole mapping after each group, not just the pages that group touched, and
        // only then the log.
        check(::msync(map, length, MS_SYNC) == 0 && ::fsync(log) == 0, "part floor sync");
      }
    }
  });
  ::munmap(map, length);
  ::close(log);
  ::close(data);
  return s;
}

// This and the next function fix the sync_mapping choice so that both fit the two-argument
// part_floor parameter of measure.
double part_floor_seconds(const fs::path& dir, const Workload& w) {
  return vector_part_floor_seconds(dir, w, true);
}
double single_part_floor_seconds(const fs::path& dir, const Workload& w) {
  return vector_part_floor_seconds(dir, w, false);
}

// The payload log's own floor: each payload written as compact JSON with its record header and
// CRC-32 (the byte format), the batch appended and fsynced.
double payload_part_floor_seconds(const fs::path& dir, const Workload& w) {
  const int log =
      ::open((dir / "part.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  check(log >= 0, "payload floor file");
  // Payload values are built before the timer starts. Encoding them is timed, unlike in
  // floor_seconds, which writes records encoded in advance; the difference between the two floors
  // includes that encoding.
  std::vector<std::vector<helvodb::JsonValue>> payloads;
  for (const auto& g : w.groups) {
    std::vector<helvodb::JsonValue> values;
    for (const auto& [id, bytes] : g) values.push_back(payload_for(id));
    payloads.push_back(std::move(values));
  }
  const double s = seconds_of([&] {
    for (std::size_t g = 0; g < w.groups.size(); ++g) {
      std::string records;
      for (std::size_t i = 0; i < w.groups[g].size(); ++i) {
        check(helvodb::append_payload_record(records, w.groups[g][i].first, payloads[g][i])
                  .has_value(),
              "encode");
      }
      check(::write(log, records.data(), records.size()) == static_cast<ssize_t>(records.size()),
            "write");
      check(::fsync(log) == 0, "fsync");
    }
  });
  ::close(log);
  return s;
}

// Ours is called with an empty directory and must return seconds, so it decides for itself what
// setup stays outside the timer. An empty part_floor, the default, skips that measurement.
template <class Ours>
Figures measure(const Workload& w, int rounds, Ours&& ours,
                const std::function<double(const fs::path&, const Workload&)>& part_floor = {}) {
  Figures f;
  for (int r = 0; r < rounds; ++r) {
    // Fresh directories every round; the order turns so no system always goes first.
    for (int k = 0; k < 4; ++k) {
      Dir dir;
      fs::create_directory(dir.path / "c");
      // Round 0 runs ours, floor, SQLite, LevelDB; round 1 starts at the floor and ends with ours.
      // Over k = 0 to 3 each case comes up exactly once, so every list gains one entry per round.
      switch ((k + r) % 4) {
        case 0:
          f.ours.push_back(ours(dir.path / "c"));
          break;
        case 1:
          f.floor.push_back(floor_seconds(dir.path / "c", w.floor_groups));
          // Shares the Dir with the floor just measured but works one level up, and its file names
          // differ from floor.log, so the two never append to the same file.
          if (part_floor) f.part_floor.push_back(part_floor(dir.path, w));
          break;
        case 2:
          f.sqlite.push_back(sqlite_seconds(dir.path, w.groups));
          break;
        case 3:
          f.leveldb.push_back(leveldb_seconds(dir.path, w.groups));
          break;
      }
    }
  }
  return f;
}

void bench_writes(std::size_t singles, std::size_t batches, int rounds) {
  {
    const Workload w = vector_workload(singles, 1, 1);
    std::vector<std::vector<float>> vectors;
    // The workload keeps vectors only as bytes for the peers. The float form is rebuilt here,
    // ahead of the timer, so generating it does not count against the store.
    for (const auto& g : w.groups) vectors.push_back(vector_for(g[0].first));
    auto ours = [&](const fs::path& dir) {
      auto store = helvodb::MmapStorage::open(dir, kDimension);
      check(store.has_value(), "open store");
      // The elapsed time is computed before this lambda returns, and the store is destroyed after
      // that, so neither opening nor closing it is included.
      return seconds_of([&] {
        for (std::size_t i = 0; i < vectors.size(); ++i) {
          check((*store)->store(w.groups[i][0].first, vectors[i]).has_value(), "store");
        }
      });
    };
    report("384-d store, singly", singles, measure(w, rounds, ours, single_part_floor_seconds));
  }
  {
    const Workload w = vector_workload(batches, kBatch, 1);
    std::vector<std::vector<helvodb::VectorItem>> items;
    for (const auto& g : w.groups) {
      std::vector<helvodb::VectorItem> batch;
      for (const auto& [id, bytes] : g) batch.emplace_back(id, vector_for(id));
      items.push_back(std::move(batch));
    }
    auto ours = [&](const fs::path& dir) {
      auto store = helvodb::MmapStorage::open(dir, kDimension);
      check(store.has_value(), "open store");
      return seconds_of([&] {
        for (const auto& batch : items) {
          check((*store)->store_batch(batch).has_value(), "batch");
          // Flushing is part of each timed batch, as the counterpart of the msync and fsync that
          // part_floor_seconds performs per group.
          check((*store)->flush().has_value(), "flush");
        }
      });
    };
    report("384-d store, batches of 1,000 + flush", batches * kBatch,
           measure(w, rounds, ours, part_floor_seconds));
  }
  {
    const Workload w = payload_workload(singles, 1, 1);
    std::vector<helvodb::JsonValue> payloads;
    for (const auto& g : w.groups) payloads.push_back(payload_for(g[0].first));
    auto ours = [&](const fs::path& dir) {
      auto store = helvodb::LogPayloadStorage::open(dir);
      check(store.has_value(), "open payloads");
      return seconds_of([&] {
        for (std::size_t i = 0; i < payloads.size(); ++i) {
          check((*store)->store(w.groups[i][0].first, payloads[i]).has_value(), "payload");
        }
      });
    };
    // No part floor is passed, so this report has only the three comparisons with the floor and
    // the peers.
    report("1 KiB payload store, singly", singles, measure(w, rounds, ours));
  }
  {
    const Workload w = payload_workload(batches, kBatch, 1);
    std::vector<std::vector<std::pair<std::uint64_t, helvodb::JsonValue>>> items;
    for (const auto& g : w.groups) {
      std::vector<std::pair<std::uint64_t, helvodb::JsonValue>> batch;
      for (const auto& [id, bytes] : g) batch.emplace_back(id, payload_for(id));
      items.push_back(std::move(batch));
    }
    auto ours = [&](const fs::path& dir) {
      auto store = helvodb::LogPayloadStorage::open(dir);
      check(store.has_value(), "open payloads");
      return seconds_of([&] {
        for (const auto& batch : items)
          check((*store)->store_batch(batch, true).has_value(), "payload batch");
      });
    };
    report("1 KiB payload store, batches of 1,000", batches * kBatch,
           measure(w, rounds, ours, payload_part_floor_seconds));
  }
}

void bench_open(std::size_t entries) {
  Dir dir;
  const fs::path c = dir.path / "c";
  {
    auto store = helvodb::MmapStorage::open(c, kDimension);
    check(store.has_value(), "open store");
    for (std::size_t first = 0; first < entries; first += kBatch) {
      std::vector<helvodb::VectorItem> batch;
      // The min trims the last batch when entries is not a multiple of 1,000: with 2,500 entries
      // it covers ids 2,000 to 2,499. Ids start at 0 here.
      for (std::size_t id = first; id < std::min(entries, first + kBatch); ++id)
        batch.emplace_back(id, vector_for(id));
      check((*store)->store_batch(batch).has_value(), "batch");
    }
    // The flush and the end of this scope, which destroys the store, must both come before the
    // files are removed and copied below.
    check((*store)->flush().has_value(), "flush");
  }
  // The store left a log of every entry and a data file holding them; start the data file over so
  // that the open replays into an empty one, as after a crash before any checkpoint.
  fs::remove(c / "vectors.dat");
  const std::uint64_t log_bytes = fs::file_size(c / "vectors.wal");
  // The copy sits outside the store's directory, so the floor runs have their own input and the
  // log that the store replays is left untouched.
  const fs::path log_copy = dir.path / "floor.wal";
  fs::copy_file(c / "vectors.wal", log_copy);

  // The floor: read the log in 1 MiB pieces and write its vectors into a fresh mapped data file,
  // then make that file durable.
  std::uint64_t crc_sum = 0;
  // The timer covers everything, including opening, mapping and closing, because the store's open
  // is measured the same way. Each run gets its own file name and so starts from an empty data
  // file.
  auto floor_run = [&](bool with_crc, const char* name) {
    return seconds_of([&] {
      const int in = ::open(log_copy.c_str(), O_RDONLY | O_CLOEXEC);
      const int out =
          ::open((dir.path / name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      const std::size_t data_bytes = entries * kDimension * 4;
      check(in >= 0 && out >= 0 && ::ftruncate(out, static_cast<off_t>(data_bytes)) == 0,
            "floor files");
      char* map = static_cast<char*>(
          ::mmap(nullptr, data_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, out, 0));
      check(map != MAP_FAILED, "floor map");
      std::string buffer(1 << 20, '\0');
      std::size_t written = 0;
      // An entry is 13 bytes, then 1,536 bytes of vector, then 4 more: 1,553 in all. The checksum
      // below covers all but those last 4 bytes, and the copy starts at offset 13.
      const std::size_t entry = 17 + kDimension * 4;
      std::string carry;
      for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n <= 0) break;
        // Entries do not line up with the 1 MiB reads. The first read of 1,048,576 bytes holds 675
        // whole entries (1,048,275 bytes); the remaining 301 bytes stay in carry and are completed
        // by the next read.
        carry.append(buffer.data(), static_cast<std::size_t>(n));
        std::size_t at = 0;
        for (; at + entry <= carry.size(); at += entry) {
          // The sum feeds the bracketed digit in the final line, which gives the computed
          // checksums a visible use so that the work cannot be dropped.
          if (with_crc) crc_sum += tavlo::crc32(std::string_view(carry.data() + at, entry - 4));
          std::memcpy(map + written, carry.data() + at + 13, kDimension * 4);
          written += kDimension * 4;
        }
        // Drops only the entries already copied; at is the offset of the first incomplete one.
        carry.erase(0, at);
      }
      check(::msync(map, data_bytes, MS_SYNC) == 0 && ::fsync(out) == 0, "floor sync");
      ::munmap(map, data_bytes);
      ::close(in);
      ::close(out);
    });
  };
  const double floor = floor_run(false, "floor.dat");
  const double crc_floor = floor_run(true, "crc_floor.dat");
  std::size_t replayed = 0;
  const double ours = seconds_of([&] {
    // The store lives inside the timed body, so its destruction is counted along with the replay.
    // Its length is therefore carried out through replayed.
    auto store = helvodb::MmapStorage::open(c, kDimension);
    check(store.has_value(), "replay open");
    replayed = (*store)->len();
  });
  // An open that recovered fewer entries would look faster than it is, so the ratios are printed
  // only when the count matches.
  check(replayed == entries, "replayed every entry");
  // Our time over the floor's, so smaller is better and the target is an upper limit.
  const double ratio = ours / floor;
  std::printf(
      "open with a %zu-entry log (%.1f MB)  ours %.3f s | I/O floor %.3f s | %.2fx (<= 1.5: %s)\n",
      entries, static_cast<double>(log_bytes) / 1e6, ours, floor, ratio,
      ratio <= 1.5 ? "met" : "MISSED");
  std::printf(
      "%-38s the I/O floor with every entry's checksum verified %.3f s: %.2fx (<= 1.5: %s) "
      "[%llu]\n",
      "", crc_floor, ours / crc_floor, ours / crc_floor <= 1.5 ? "met" : "MISSED",
      static_cast<unsigned long long>(crc_sum % 10));
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  helvodb::LogCapture quiet;
  // Durable writes wait on a shared device: the load beside the figures tells how far to trust
  // them.
  auto print_load = [](const char* when) {
    double load[3] = {0, 0, 0};
    // getloadavg returns how many samples it filled in; with fewer than three, nothing is printed
    // and the benchmark goes on.
    if (::getloadavg(load, 3) == 3)
      std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
  };
  std::printf("bench_helvodb_storage (temporary directory %s)\n",
              fs::temp_directory_path().c_str());
  print_load("before");
  // A full run does 200 single writes and 10 batches over 3 rounds. With --quick it is 50, 3 and a
  // single round, so each median is just that one measurement.
  bench_writes(quick ? 50 : 200, quick ? 3 : 10, quick ? 1 : 3);
  bench_open(quick ? 10000 : 100000);
  print_load("after");
  return 0;
}
