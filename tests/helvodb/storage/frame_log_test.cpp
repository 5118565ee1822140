// Frame logs and whole-file sidecar writes.

#include "helvodb/storage/frame_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "helvodb/core/log.h"
#include "storage_helpers.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {
namespace fs = std::filesystem;
using testing::read_bytes;

TEST(FrameLogTest, FramesAreWrittenSyncedAndWalked) {
  tavlo::testing::TempDir dir;
  const fs::path log = dir.path() / "edges.wal";
  {
    auto w = open_wal_writer(log, "Edge WAL");
    ASSERT_TRUE(w.has_value());
    const std::string body(9000, 'b');
    for (std::string_view piece :
         {std::string_view("\x03\0\0\0abc", 7), std::string_view("\0\0\0\0", 4)}) {
      ASSERT_TRUE(w->write(piece).has_value());
    }
    ASSERT_TRUE(w->write(std::string_view("\x28\x23\0\0", 4)).has_value());
    ASSERT_TRUE(w->write(body).has_value());  // larger than the buffer: straight to the file
    ASSERT_TRUE(sync_wal_writer(*w, "Edge WAL").has_value());
  }
  const std::string data = read_bytes(log);
  ASSERT_EQ(data.size(), 7u + 4 + 4 + 9000);
  LogCapture capture;
  std::size_t offset = 0;
  std::vector<std::uint32_t> lengths;
  while (offset < data.size()) {
    auto frame = read_wal_frame_len(data, offset, "Edge WAL");
    ASSERT_TRUE(frame.has_value());
    lengths.push_back(frame->second);
    offset = frame->first + frame->second;
  }
  EXPECT_EQ(lengths, (std::vector<std::uint32_t>{3, 0, 9000}));
  EXPECT_TRUE(capture.records().empty());

  const std::string stray = data + "xy";
  EXPECT_FALSE(read_wal_frame_len(stray, data.size(), "BM25 WAL").has_value());
  EXPECT_EQ(
      capture.count(LogLevel::warn, "BM25 WAL truncated at offset " + std::to_string(data.size()) +
                                        ": not enough bytes for length prefix"),
      1u);
}

TEST(FrameLogTest, TruncateAndErrors) {
  tavlo::testing::TempDir dir;
  const fs::path missing = dir.path() / "bm25.wal";
  EXPECT_TRUE(truncate_wal_file(missing, "BM25 WAL").has_value());
  EXPECT_FALSE(fs::exists(missing));
  testing::write_bytes_to(missing, "abc");
  EXPECT_TRUE(truncate_wal_file(missing, "BM25 WAL").has_value());
  EXPECT_EQ(fs::file_size(missing), 0u);
  // A directory cannot be opened for writing.
  fs::create_directory(dir.path() / "d.wal");
  auto r = truncate_wal_file(dir.path() / "d.wal", "Edge WAL");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "[HELVO-007] Index error: Edge WAL truncate open: Is a directory (os error 21)");
  auto open = open_wal_writer(dir.path() / "nowhere" / "x.wal", "BM25 WAL");
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().message(),
            "[HELVO-007] Index error: BM25 WAL open: No such file or directory (os error 2)");
  EXPECT_EQ(wal_write_error("Edge WAL", IoError::from_errno(28)).message(),
            "[HELVO-007] Index error: Edge WAL write: No space left on device (os error 28)");
}

TEST(AtomicWriteFileTest, ReplacesWholeAndLeavesNoTemporary) {
  tavlo::testing::TempDir dir;
  const fs::path target = dir.path() / "native_meta.bin";
  ASSERT_TRUE(atomic_write_file(target, "old").has_value());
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
  EXPECT_EQ(a.substr(0, a.size() - 1), b.substr(0, b.size() - 1));
  EXPECT_TRUE(a.ends_with(".5"));

  // A rename onto a directory fails, and the temporary is gone.
  fs::create_directory(dir.path() / "occupied");
  fs::create_directory(dir.path() / "occupied" / "x");
  auto failed = atomic_write_file(dir.path() / "occupied", "bytes");
  EXPECT_FALSE(failed.has_value());
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
  }
  // Stale temporaries of a target are swept by name.
  testing::write_bytes_to(dir.path() / "edge_store.bin.tmp.1.2.3", "x");
  testing::write_bytes_to(dir.path() / "edge_store.bin.keep", "x");
  EXPECT_EQ(remove_stale_atomic_temporaries(dir.path() / "edge_store.bin"), 1u);
  EXPECT_TRUE(fs::exists(dir.path() / "edge_store.bin.keep"));
}

}  // namespace
}  // namespace helvodb
