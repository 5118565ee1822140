// A power cut at every write and sync point of the text index's log appends and snapshots: after
// the cut the directory holds what a file system may keep; reopening must show every acknowledged
// change, and the interrupted one old or new.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>

#include "base/fs_fault_injection.h"
#include "helvodb/core/log.h"
#include "helvodb/storage/frame_log.h"
#include "helvodb/text/bm25_index.h"
#include "records/json/value.h"
#include "support/power_cut.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {
namespace fs = std::filesystem;
using tavlo::records::json::Object;

JsonValue text_payload(std::string text) {
  Object o;
  o.set("body", JsonValue(std::move(text)));
  return JsonValue(std::move(o));
}

// What each point should hold: its text, or nothing.
using Expected = std::map<std::uint64_t, std::optional<std::string>>;

struct Step {
  std::uint64_t id = 0;             // the point changed (0: a snapshot)
  std::optional<std::string> text;  // the new text; nothing removes
};

bool run(Bm25Index& index, const fs::path& dir, const Step& step) {
  if (step.id == 0) return index.write_snapshot(dir).has_value();
  if (!step.text) return index.index_point_text(dir, step.id, nullptr).has_value();
  const JsonValue payload = text_payload(*step.text);
  return index.index_point_text(dir, step.id, &payload).has_value();
}

bool holds(const Bm25State& state, std::uint64_t id, const std::optional<std::string>& text) {
  if (!text) return !state.documents.contains(id);
  Bm25Index probe;
  probe.add_document(id, *text);
  auto want = probe.copy_state().documents;
  auto it = state.documents.find(id);
  return it != state.documents.end() && it->second == want.at(id);
}

TEST(Bm25PowerCutTest, LogAppendsAndSnapshots) {
  LogCapture quiet;
  const std::vector<Step> setup = {{1, "first words"}, {2, "second words"}, {0, {}}};
  const std::vector<Step> steps = {{3, "third words"}, {1, {}}, {0, {}}, {2, "changed text"},
                                   {4, "fourth one"},  {0, {}}, {4, {}}};
  auto prepare = [&](const fs::path& dir, Bm25Index& index, Expected& expected) {
    for (const Step& s : setup) {
      ASSERT_TRUE(run(index, dir, s));
      if (s.id != 0) expected[s.id] = s.text;
    }
  };
  int total = 0;
  {
    tavlo::testing::TempDir dir;
    Bm25Index index;
    Expected expected;
    prepare(dir.path(), index, expected);
    tavlo::testing::PowerCut count(dir.path());
    for (const Step& s : steps) ASSERT_TRUE(run(index, dir.path(), s));
    total = count.calls();
  }
  ASSERT_GT(total, 0);
  std::mt19937 random(4646);
  for (int cut_at = 1; cut_at <= total; ++cut_at) {
    tavlo::testing::TempDir dir;
    const fs::path data = dir / "c";
    fs::create_directory(data);
    Bm25Index index;
    Expected committed;
    prepare(data, index, committed);
    std::optional<Step> interrupted;
    std::vector<fs::path> outs;
    {
      tavlo::testing::PowerCut cut(data, cut_at);
      for (const Step& s : steps) {
        if (cut.crashed() || !run(index, data, s)) {
          interrupted = s;
          break;
        }
        if (s.id != 0) committed[s.id] = s.text;
      }
      for (int v = 0; v < 3; ++v) {
        outs.push_back(dir / ("after-" + std::to_string(v)));
        fs::create_directory(outs.back());
        cut.materialize(outs.back(), random);
      }
    }
    for (const fs::path& out : outs) {
      auto restored = load_bm25(out);
      ASSERT_TRUE(restored.has_value()) << "cut " << cut_at << ": " << restored.error().message();
      // A log the cut tore does not read back whole: the open rebuilds the index from the
      // payloads, which hold every acknowledged text.
      if (restored->get() == nullptr) continue;
      const Bm25State state = (*restored)->copy_state();
      for (const auto& [id, text] : committed) {
        const bool is_open = interrupted && interrupted->id == id;
        const bool ok = holds(state, id, text) || (is_open && holds(state, id, interrupted->text));
        EXPECT_TRUE(ok) << "cut " << cut_at << " point " << id;
      }
      if (interrupted && interrupted->id != 0 && !committed.contains(interrupted->id)) {
        EXPECT_TRUE(holds(state, interrupted->id, std::nullopt) ||
                    holds(state, interrupted->id, interrupted->text));
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// A failed sync cuts the log back, so the frame that was written but not acknowledged neither
// swallows the next frame nor comes back at the next open.
TEST(Bm25PowerCutTest, FailedAppendIsCutBack) {
  LogCapture quiet;
  tavlo::testing::TempDir dir;
  Bm25Index index;
  const JsonValue a = text_payload("alpha words");
  const JsonValue b = text_payload("beta words");
  const JsonValue c = text_payload("gamma words");
  ASSERT_TRUE(index.index_point_text(dir.path(), 1, &a).has_value());
  ASSERT_TRUE(index.write_snapshot(dir.path()).has_value());
  tavlo::inject_fs_fault_for_testing(tavlo::FsCall::fsync, 1, EIO);
  auto failed = index.index_point_text(dir.path(), 2, &b);
  tavlo::clear_fs_fault_for_testing();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "[HELVO-007] Index error: BM25 WAL fsync: " + IoError::from_errno(EIO).message);
  EXPECT_FALSE(index.contains(2));
  EXPECT_EQ(fs::file_size(dir / "bm25.wal"), kLogHeaderBytes);  // the emptied log's header
  ASSERT_TRUE(index.index_point_text(dir.path(), 3, &c).has_value());
  auto restored = load_bm25(dir.path());
  ASSERT_TRUE(restored.has_value());
  EXPECT_TRUE((*restored)->contains(1));
  EXPECT_FALSE((*restored)->contains(2));
  EXPECT_TRUE((*restored)->contains(3));
}

}  // namespace
}  // namespace helvodb
