// The block store beside LevelDB in one run, over the same 1,000,000 entries (16-byte keys,
// 100-byte values, half of each value repeated so blocks compress): build and export, import
// plus 1,000,000 random reads, and a full scan. LevelDB works in a folder on tmpfs (/dev/shm)
// that the program makes and removes; its "export" is a full compaction into sorted tables.
// Prints each time, LevelDB's, and the ratio (block store / LevelDB); fails when a read misses.
//
//   build/bin/bench_vimo_kv_store [entries]

#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vimo/kv_store/mem_kv_store.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The span only borrows the string's bytes, so the string must stay alive and unchanged while the
// span is in use.
std::span<const std::uint8_t> view(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void die(const char* what) {
  std::fprintf(stderr, "bench_vimo_kv_store: %s\n", what);
  std::exit(1);
}

// Seconds per phase. Both run functions fill the same three fields, so `report` can divide them
// pair by pair.
struct Times {
  double build = 0;
  double reads = 0;
  double scan = 0;
};

// Needs at least one entry, values that all have the length of `values[0]`, indices in `order`
// below `keys.size()`, and distinct keys; the checks after the reads and the scan count on all of
// these.
Times run_block_store(const std::vector<std::string>& keys, const std::vector<std::string>& values,
                      const std::vector<std::size_t>& order) {
  Times t;
  auto start = Clock::now();
  vimo::MemKvStore store;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    store.set(view(keys[i]), vimo::Bytes::copy_of(view(values[i])));
  }
  // The export runs before the clock is read, so `build` covers filling the store and writing the
  // table, while the printing below is not timed.
  const vimo::Bytes exported = store.export_all();
  t.build = seconds_since(start);
  std::printf("  block store table: %zu bytes\n", exported.size());

  start = Clock::now();
  vimo::MemKvStore imported;
  // A second store is filled from the exported bytes, so the reads and the scan below measure the
  // imported table and not the store that built it. The import itself counts as part of `reads`.
  if (!imported.import_all(exported.span())) die("import failed");
  std::size_t found_bytes = 0;
  for (std::size_t i : order) {
    const std::optional<vimo::Bytes> value = imported.get(view(keys[i]));
    if (!value) die("block store read missed");
    found_bytes += value->size();
  }
  t.reads = seconds_since(start);
  // With equal value lengths the total is known: 1,000,000 reads of 100 bytes must give
  // 100,000,000.
  if (found_bytes != order.size() * values[0].size()) die("block store read wrong sizes");

  start = Clock::now();
  auto scan = imported.scan(vimo::KvBound::unbounded(), vimo::KvBound::unbounded());
  std::size_t items = 0;
  while (scan->next()) ++items;
  t.scan = seconds_since(start);
  // A key set twice would be one entry here and fail this check. Random 64-bit keys make that very
  // unlikely: for 1,000,000 of them the chance is about 3 in 100 million.
  if (items != keys.size()) die("block store scan missed entries");
  return t;
}

Times run_leveldb(const std::vector<std::string>& keys, const std::vector<std::string>& values,
                  const std::vector<std::size_t>& order, const std::string& folder) {
  Times t;
  leveldb::Options options;
  // `main` removes the folder beforehand, so without this option the first open would fail.
  options.create_if_missing = true;
  leveldb::DB* raw = nullptr;
  auto start = Clock::now();
  if (!leveldb::DB::Open(options, folder, &raw).ok()) die("leveldb open failed");
  std::unique_ptr<leveldb::DB> db(raw);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!db->Put(leveldb::WriteOptions(), keys[i], values[i]).ok()) die("leveldb put failed");
  }
  // Two null bounds mean the whole key range. The compaction is timed with the puts, as the export
  // is for the block store.
  db->CompactRange(nullptr, nullptr);
  // Closes the database inside the timed part. It must happen before the second open, because
  // LevelDB locks its folder while a database is open.
  db.reset();
  t.build = seconds_since(start);

  start = Clock::now();
  if (!leveldb::DB::Open(options, folder, &raw).ok()) die("leveldb reopen failed");
  db.reset(raw);
  std::string value;
  std::size_t found_bytes = 0;
  for (std::size_t i : order) {
    if (!db->Get(leveldb::ReadOptions(), keys[i], &value).ok()) die("leveldb read missed");
    found_bytes += value.size();
  }
  t.reads = seconds_since(start);
  if (found_bytes != order.size() * values[0].size()) die("leveldb read wrong sizes");

  start = Clock::now();
  // Declared after `db`, so it is destroyed first; LevelDB needs its iterators gone before the
  // database is deleted.
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
  std::size_t items = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next()) ++items;
  t.scan = seconds_since(start);
  if (items != keys.size()) die("leveldb scan missed entries");
  return t;
}

// The ratio is a quotient of times, so below 1 the block store is faster: 0.5 s against 1.0 s
// prints 0.50x.
void report(const char* what, double ours, double theirs) {
  std::printf("%-28s block store %8.3f s   LevelDB %8.3f s   ratio %.2fx\n", what, ours, theirs,
              ours / theirs);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  // The fixed seed gives the same keys, values and read order on every run with the same count.
  std::mt19937_64 random(42);
  std::vector<std::string> keys(count);
  std::vector<std::string> values(count);
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t bits = random();
    keys[i].resize(16);
    // Sixteen digits of 4 bits use up the 64 random bits, lowest first: bits ending in hex 2f give
    // a key that starts with "f2".
    for (char& c : keys[i]) {
      c = kHex[bits & 15];
      bits >>= 4;
    }
    // 50 random letters, then the same 50 again: about half compressible, like typical data.
    values[i].resize(100);
    for (std::size_t j = 0; j < 50; ++j) values[i][j] = static_cast<char>('a' + random() % 26);
    std::copy_n(values[i].begin(), 50, values[i].begin() + 50);
  }
  // Indices are drawn independently, so some entries are read several times and others not at all.
  // Both stores get the same sequence.
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = random() % count;

  const std::string folder = "/dev/shm/tavlo-bench-kv-" + std::to_string(::getpid());
  // Clears what an earlier process with the same id may have left, so that LevelDB starts empty.
  std::filesystem::remove_all(folder);
  std::printf("%zu entries, 16-byte keys, 100-byte values; LevelDB in %s\n", count, folder.c_str());
  const Times ours = run_block_store(keys, values, order);
  const Times theirs = run_leveldb(keys, values, order, folder);
  std::filesystem::remove_all(folder);
  report("build and export", ours.build, theirs.build);
  report("import + random reads", ours.reads, theirs.reads);
  report("full scan", ours.scan, theirs.scan);
  return 0;
}
