// Frame logs and whole-file sidecar writes.

#include "helvodb/storage/frame_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "helvodb/core/log.h"
#include "helvodb/storage/open_report.h"
#include "storage_helpers.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {
namespace fs = std::filesystem;
using testing::read_bytes;

// The bodies a scan of `data` visits, and the losses it reports.
struct Scanned {
  // Owned copies of the visited bytes, so they stay valid after the scanned buffer is gone.
  std::vector<std::string> bodies;
  std::vector<std::string> losses;
  LogScan scan;
};

// Every scan uses the label "edges.wal", which the damage test expects at the start of each loss
// text.
Scanned scan(std::string_view data) {
  Scanned out;
  OpenReport report;
  {
    // The report is not passed to scan_log_records; losses reach it because this scope is active
    // while the scan runs.
    ScopedOpenReport scope(&report);
    out.scan = scan_log_records(data, "edges.wal", [&](std::string_view body, std::size_t) {
      out.bodies.emplace_back(body);
    });
  }
  out.losses = report.take();
  return out;
}

std::vector<std::string> sample_bodies() {
  std::vector<std::string> bodies;
  // Lengths run 1, 8, 15, 22, 6, 13 and so on. All twelve differ, none is zero, and each body has
  // its own letter, so a body that is missing or out of order shows up in a comparison.
  for (int i = 0; i < 12; ++i) bodies.push_back(std::string(1 + (i * 7) % 23, char('a' + i)));
  // This is record 12, long enough that cutting 100 bytes from the end of the log still falls
  // inside it.
  bodies.push_back(std::string(9000, 'z'));
  return bodies;
}

// The log of `bodies`, with the offset where each record starts.
std::string log_of(const std::vector<std::string>& bodies, std::vector<std::size_t>& starts) {
  std::string log = log_header(false);
  for (const std::string& b : bodies) {
    // Taken before the append, so record i begins at starts[i] and ends where record i + 1 begins.
    // The end of the last record is not stored.
    starts.push_back(log.size());
    append_log_record(log, b);
  }
  return log;
}

TEST(FrameLogTest, DamagedRecordsNeverHideTheOnesAfterThem) {
  const std::vector<std::string> bodies = sample_bodies();
  std::vector<std::size_t> starts;
  const std::string log = log_of(bodies, starts);
  {
    // The undamaged log comes first as a control: with no damage there must be no loss, and
    // whole_end must reach the last byte.
    const Scanned clean = scan(log);
    EXPECT_EQ(clean.bodies, bodies);
    EXPECT_TRUE(clean.losses.empty());
    EXPECT_TRUE(clean.scan.current_form);
    EXPECT_EQ(clean.scan.whole_end, log.size());
  }
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::size_t> lost;  // records not visited
  };
  // Works on a copy and flips a single bit, so the byte is certain to change and each case starts
  // from the same log.
  auto flipped = [&](std::size_t at) {
    std::string d = log;
    d[at] = static_cast<char>(d[at] ^ 0x10);
    return d;
  };
  // Offset 1 in a record falls in its length, offset 5 in its checksum, and kLogRecordOverhead is
  // where its body starts. Inserted garbage costs no record but must still be reported. Zeroing
  // record 8 keeps its size, so the records after it stay at their offsets.
  const std::vector<Case> cases{
      {"body byte of record 3", flipped(starts[3] + kLogRecordOverhead), {3}},
      {"length of record 5", flipped(starts[5] + 1), {5}},
      {"checksum of record 0", flipped(starts[0] + 5), {0}},
      {"garbage between 6 and 7",
       log.substr(0, starts[7]) + std::string(37, '\x01') + log.substr(starts[7]),
       {}},
      {"record 8 zeroed",
       log.substr(0, starts[8]) + std::string(starts[9] - starts[8], '\0') + log.substr(starts[9]),
       {8}},
      {"cut inside the last record", log.substr(0, log.size() - 100), {12}},
  };
  for (const Case& c : cases) {
    const Scanned s = scan(c.bytes);
    std::vector<std::string> want;
    // What should be visited is every body whose index is not listed as lost, in written order.
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      if (std::find(c.lost.begin(), c.lost.end(), i) == c.lost.end()) want.push_back(bodies[i]);
    }
    EXPECT_EQ(s.bodies, want) << c.what;
    ASSERT_FALSE(s.losses.empty()) << c.what;
    for (const std::string& loss : s.losses) EXPECT_TRUE(loss.starts_with("edges.wal: ")) << loss;
  }
}

// Random damage anywhere in a random log: every record the damage does not touch is visited, in
// order, and nothing is visited that was not written.
TEST(FrameLogTest, SeededDamageKeepsEveryUntouchedRecord) {
  const std::uint64_t seed = std::random_device{}();
  // The seed is fresh on each run and appears in the trace of a failure; putting it in place of
  // the random one repeats the same 300 rounds.
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> bodies;
    const int n = 1 + static_cast<int>(rng() % 20);
    for (int i = 0; i < n; ++i) {
      std::string b(1 + rng() % 40, '\0');
      for (char& ch : b) ch = static_cast<char>(rng());
      bodies.push_back(std::move(b));
    }
    std::vector<std::size_t> starts;
    std::string log = log_of(bodies, starts);
    // One extra entry, the end of the log, lets starts[i + 1] be read for the last record too.
    starts.push_back(log.size());
    // Damage starts past the header, so the header stays whole in every round. There is at least
    // one record, so the modulus is never zero.
    const std::size_t from = kLogHeaderBytes + rng() % (log.size() - kLogHeaderBytes);
    const std::size_t span = 1 + rng() % 6;
    for (std::size_t i = from; i < std::min(log.size(), from + span); ++i) {
      // The mask is between 1 and 255, never 0, so every byte in the span really changes.
      log[i] = static_cast<char>(log[i] ^ (1 + rng() % 255));
    }
    const Scanned s = scan(log);
    std::vector<std::string> untouched;
    for (int i = 0; i < n; ++i) {
      // Both ranges are half-open. With damage over bytes 30 to 33, a record ending at 30 or
      // starting at 34 counts as untouched.
      if (starts[i + 1] <= from || starts[i] >= from + span) untouched.push_back(bodies[i]);
    }
    // Visited: every untouched record, in order, and nothing that was never written.
    std::size_t next = 0;
    for (const std::string& b : s.bodies) {
      ASSERT_NE(std::find(bodies.begin(), bodies.end(), b), bodies.end()) << "round " << round;
      // Walks the untouched list alongside the visited one. Another written body in between is
      // tolerated, but next reaches the end only if every untouched body was seen in order.
      if (next < untouched.size() && b == untouched[next]) ++next;
    }
    EXPECT_EQ(next, untouched.size()) << "round " << round;
    if (s.bodies.size() != bodies.size()) {
      EXPECT_FALSE(s.losses.empty()) << "round " << round;
    }
  }
}

TEST(FrameLogTest, EarlierFormIsReadAndRewrittenInTheCurrentOne) {
  tavlo::testing::TempDir dir;
  const fs::path log = dir.path() / "bm25.wal";
  // u32 length and body, no header, no checksum; then a torn record.
  testing::write_bytes_to(log, std::string("\x03\0\0\0abc\x02\0\0\0de\x09\0\0\0xy", 19));
  std::vector<std::string> seen;
  OpenReport report;
  // Stays active for the whole test, so both replays report here; take() between them leaves the
  // second check with only new losses.
  ScopedOpenReport scope(&report);
  auto scanned = replay_log_file(
      log, "BM25 WAL", [&](std::string_view body, std::size_t) { seen.emplace_back(body); });
  ASSERT_TRUE(scanned.has_value()) << scanned.error().message();
  EXPECT_FALSE(scanned->current_form);
  EXPECT_EQ(seen, (std::vector<std::string>{"abc", "de"}));
  EXPECT_EQ(report.take().size(), 1u);  // the torn record
  // The torn record announced 9 bytes and had 2, so the rewritten file holds just the two whole
  // records behind a header.
  std::string expected = log_header(false);
  append_log_record(expected, "abc");
  append_log_record(expected, "de");
  EXPECT_EQ(read_bytes(log), expected);
  // Appends follow in the same form, and the next replay reads everything.
  append_log_record(expected, "fgh");
  // Holds the bare record without a header, since the file already has one and a second would
  // break the comparison.
  std::string more;
  append_log_record(more, "fgh");
  ASSERT_TRUE(append_wal_frames(log, "BM25 WAL", more).has_value());
  EXPECT_EQ(read_bytes(log), expected);
  // The callback appends to this list, so bodies from the first replay would otherwise be counted
  // again.
  seen.clear();
  ASSERT_TRUE(replay_log_file(log, "BM25 WAL", [&](std::string_view body, std::size_t) {
                seen.emplace_back(body);
              }).has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"abc", "de", "fgh"}));
  EXPECT_TRUE(report.take().empty());
}

TEST(FrameLogTest, AppendsStartWithTheHeaderAndTruncateKeepsItFlagged) {
  tavlo::testing::TempDir dir;
  const fs::path log = dir.path() / "edges.wal";
  std::string records;
  append_log_record(records, "one");
  ASSERT_TRUE(append_wal_frames(log, "Edge WAL", records).has_value());
  ASSERT_TRUE(append_wal_frames(log, "Edge WAL", records).has_value());
  // The first append creates the file and writes the header; the second adds only records.
  EXPECT_EQ(read_bytes(log), log_header(false) + records + records);
  ASSERT_TRUE(truncate_wal_file(log, "Edge WAL").has_value());
  EXPECT_EQ(read_bytes(log), log_header(true));
  auto scanned = replay_log_file(log, "Edge WAL", [](std::string_view, std::size_t) {});
  ASSERT_TRUE(scanned.has_value());
  // The true flag that truncation put in the header comes back as checkpointed.
  EXPECT_TRUE(scanned->checkpointed);
  EXPECT_EQ(scanned->records, 0u);
}

TEST(FrameLogTest, TruncateAndErrors) {
  tavlo::testing::TempDir dir;
  // A missing log is made, flagged: its checkpoint file is not found alone after this.
  const fs::path missing = dir.path() / "bm25.wal";
  EXPECT_TRUE(truncate_wal_file(missing, "BM25 WAL").has_value());
  EXPECT_EQ(read_bytes(missing), log_header(true));
  // A directory cannot be opened for writing.
  fs::create_directory(dir.path() / "d.wal");
  auto r = truncate_wal_file(dir.path() / "d.wal", "Edge WAL");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "[HELVO-007] Index error: Edge WAL truncate open: Is a directory (os error 21): " +
                (dir.path() / "d.wal").string());
  // The parent directory does not exist, so opening fails before the payload matters.
  auto open = append_wal_frames(dir.path() / "nowhere" / "x.wal", "BM25 WAL", "x");
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().message(),
            "[HELVO-007] Index error: BM25 WAL open: No such file or directory (os error 2): " +
                (dir.path() / "nowhere" / "x.wal").string());
  // Built straight from error number 28, so no full disk is needed; this message carries no path.
  EXPECT_EQ(wal_write_error("Edge WAL", IoError::from_errno(28)).message(),
            "[HELVO-007] Index error: Edge WAL write: No space left on device (os error 28)");
}

TEST(AtomicWriteFileTest, ReplacesWholeAndLeavesNoTemporary) {
  tavlo::testing::TempDir dir;
  const fs::path target = dir.path() / "native_meta.bin";
  ASSERT_TRUE(atomic_write_file(target, "old").has_value());
  // Empty content must still replace the old bytes.
  ASSERT_TRUE(atomic_write_file(target, "").has_value());
  EXPECT_EQ(read_bytes(target), "");
  ASSERT_TRUE(atomic_write_file(target, std::string(20000, 'n')).has_value());
  EXPECT_EQ(read_bytes(target).size(), 20000u);
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) entries += e.exists();
  EXPECT_EQ(entries, 1u);

  // The temporary name: name, pid, thread, counter; consecutive calls differ only in the counter.
  const std::string a = atomic_temp_name("native_meta.bin", 5);
  const std::string b = atomic_temp_name("native_meta.bin", 6);
  const std::string prefix = "native_meta.bin.tmp." + std::to_string(::getpid()) + ".";
  EXPECT_TRUE(a.starts_with(prefix)) << a;
  // Both counters have one digit, so dropping the last character leaves the parts that must be
  // equal.
  EXPECT_EQ(a.substr(0, a.size() - 1), b.substr(0, b.size() - 1));
  EXPECT_TRUE(a.ends_with(".5"));

  // A rename onto a directory fails, and the temporary is gone.
  fs::create_directory(dir.path() / "occupied");
  fs::create_directory(dir.path() / "occupied" / "x");
  auto failed = atomic_write_file(dir.path() / "occupied", "bytes");
  EXPECT_FALSE(failed.has_value());
  // Runs before the stale temporaries below are created, as their names would match this search.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
  }
  // Stale temporaries of a target are swept by name.
  testing::write_bytes_to(dir.path() / "edge_store.bin.tmp.1.2.3", "x");
  testing::write_bytes_to(dir.path() / "edge_store.bin.keep", "x");
  // Only the name with ".tmp." after the target is removed and counted; sharing the target's
  // prefix is not enough.
  EXPECT_EQ(remove_stale_atomic_temporaries(dir.path() / "edge_store.bin"), 1u);
  EXPECT_TRUE(fs::exists(dir.path() / "edge_store.bin.keep"));
}

}  // namespace
}  // namespace helvodb
