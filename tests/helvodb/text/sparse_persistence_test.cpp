/*
 * Tests what the sparse index keeps on disk: a log of changes and the saved idx, terms and meta
 * files. Logged changes are appended to the log, a save writes the three files and cuts the log
 * back to its header, and a load reads the files and replays the log over them. The tests write
 * logs and files byte by byte, damage them, stop a save between its renames, and inject a failed
 * sync or a power cut. The outcome is mostly judged by comparing the postings of whole indexes,
 * whatever their segments look like.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/fs_fault_injection.h"
#include "helvodb/core/log.h"
#include "helvodb/storage/file_ops.h"
#include "helvodb/storage/frame_log.h"
#include "helvodb/text/sparse_index.h"
#include "storage_helpers.h"
#include "support/hostile_input.h"
#include "support/power_cut.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {
namespace fs = std::filesystem;
using tavlo::testing::TempDir;

const auto read_file = [](const fs::path& p) { return testing::read_bytes(p); };
const auto write_file = [](const fs::path& p, std::string_view b) {
  testing::write_bytes_to(p, b);
};

SparseVector vec(std::vector<std::uint32_t> indices, std::vector<float> values) {
  return SparseVector{std::move(indices), std::move(values)};
}

// The encoder returns a framed record, which is why body_of can strip the frame again. The result
// is dereferenced unchecked, so the vector must be encodable.
std::string upsert(std::uint64_t id, const SparseVector& v) {
  return *encode_sparse_wal_upsert(id, v);
}

// Built by hand so that the layout is pinned by the test: the operation byte 2, then the id as
// eight little-endian bytes, 9 bytes in total.
std::string del_body(std::uint64_t id) {
  std::string f;
  f.push_back(2);
  file_ops::put_le64(f, id);
  return f;
}
std::string record(std::string_view body) {
  std::string out;
  append_log_record(out, body);
  return out;
}
std::string del(std::uint64_t id) { return record(del_body(id)); }
// Undoes record: skips the length and the checksum and leaves the body.
std::string body_of(const std::string& rec) { return rec.substr(kLogRecordOverhead); }
// The earlier form has a 4-byte length and no checksum, and its log starts without a header.
std::string earlier_frame(std::string_view body) {
  std::string f;
  file_ops::put_le32(f, static_cast<std::uint32_t>(body.size()));
  return f + std::string(body);
}

// The whole content of an index, term by term.
std::map<std::uint32_t, PostingList> content(const SparseIndex& index) {
  // Copies only the posting lists into an ordered map, so two indexes compare equal if their
  // visible postings do, even when one has frozen segments and the other does not.
  std::map<std::uint32_t, PostingList> out;
  for (auto& [term, entry] : index.merged_postings()) out[term] = entry.first;
  return out;
}

TEST(SparseWalTest, FramesAndSizeLimit) {
  TempDir dir;
  const fs::path wal = dir / "sparse.wal";
  ASSERT_TRUE(append_sparse_wal_upsert(wal, 1, vec({}, {})).has_value());
  EXPECT_EQ(fs::file_size(wal), kLogHeaderBytes + 21u);  // header, length, CRC, 13-byte body
  ASSERT_TRUE(append_sparse_wal_upsert(wal, 2, vec({3, 4}, {0.5f})).has_value());  // one pair
  // A pair takes 8 bytes, so this record is 21 + 8 = 29. Term 4 has no weight and is not written.
  EXPECT_EQ(fs::file_size(wal), kLogHeaderBytes + 21u + 29u);
  ASSERT_TRUE(append_sparse_wal_delete(wal, 2).has_value());
  // Skips the two upserts, 21 + 29 = 50 bytes. The literal needs its length given, since it
  // contains zero bytes.
  EXPECT_EQ(read_file(wal).substr(kLogHeaderBytes + 50),
            record(std::string("\x02\x02\x00\x00\x00\x00\x00\x00\x00", 9)));

  // The largest count that fits: 13 + 8 * 536870910 = 4294967293, just under the u32 limit of
  // 4294967295. One more pair gives 4294967301.
  EXPECT_TRUE(check_sparse_wal_pair_count(536870910).has_value());
  auto refused = check_sparse_wal_pair_count(536870911);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "[HELVO-030] Sparse index error: WAL entry too large: nnz=536870911 would overflow u32 "
            "length prefix");
  EXPECT_EQ(sparse_index_base_name(""), "sparse");
  EXPECT_EQ(sparse_index_base_name("title"), "sparse-title");
  EXPECT_EQ(*sparse_wal_path("/d", "title"), fs::path("/d/sparse-title.wal"));
}

TEST(SparseWalTest, NamesBecomeFileNames) {
  // Letters, digits, underscores and inner hyphens pass, and the empty name stands for the unnamed
  // index. COM0 is not among the reserved device names.
  for (std::string_view ok : {"", "title", "a_b-c", "COM0", "x1"}) {
    EXPECT_TRUE(validate_sparse_vector_name(ok).has_value()) << ok;
  }
  // Names become part of a path, so separators and dots are refused. Reserved device names are
  // matched without regard to case, as "nul" and "Lpt3" show.
  for (std::string_view bad :
       {"../x", "a/b", "-lead", "with space", "nul", "Lpt3", "caf\xc3\xa9", "."}) {
    auto r = validate_sparse_vector_name(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().message().starts_with("[HELVO-005] ")) << r.error().message();
  }
  EXPECT_FALSE(validate_sparse_vector_name(std::string(129, 'a')).has_value());
  TempDir dir;
  // The load checks the name itself, so a caller cannot reach outside the directory by skipping
  // the validation.
  EXPECT_FALSE(load_named_sparse_index(dir.path(), "../escape").has_value());
}

struct ReplayCase {
  std::string name;
  std::string log;
  // Counts the records that took effect, deletes included; skipped ones are left out.
  std::uint64_t applied;
  std::map<std::uint32_t, PostingList> content;
};

TEST(SparseWalTest, ReplayTable) {
  const std::string h = log_header(false);
  const std::string a = upsert(1, vec({5}, {1.0f}));
  const std::string b = upsert(2, vec({5}, {2.0f}));
  std::string short_upsert = body_of(a);
  short_upsert.resize(12);  // shorter than an upsert needs
  const std::string extra = record(body_of(upsert(3, vec({6}, {1.0f}))) + "12345");
  // This body and the other hand-made ones are framed after the change, so their checksums match
  // and the replay has to judge them by content.
  std::string op7 = del_body(1);
  op7[0] = 7;
  std::string bad_id = del_body(1);
  bad_id.resize(4);
  std::string flipped = b;
  // Changes a body byte behind an already computed checksum. The length stays right, so the replay
  // can step over this record and go on with the next.
  flipped[kLogRecordOverhead + 3] ^= 1;
  // Damage at the tail ends the replay with what came before: b without its last byte leaves only
  // a applied. Damage inside the log costs just the record it hits, and later records still count.
  const std::vector<ReplayCase> cases = {
      {"stray bytes", h + a + "\x01\x02", 1, {{5, {{1, 1.0f}}}}},
      {"declared past end", h + a + b.substr(0, b.size() - 1), 1, {{5, {{1, 1.0f}}}}},
      {"zero bytes between skipped",
       h + a + std::string(4, '\0') + b,
       2,
       {{5, {{1, 1.0f}, {2, 2.0f}}}}},
      {"flipped record skipped",
       h + a + flipped + upsert(3, vec({6}, {1.0f})),
       2,
       {{5, {{1, 1.0f}}}, {6, {{3, 1.0f}}}}},
      {"short upsert skipped", h + record(short_upsert) + b, 1, {{5, {{2, 2.0f}}}}},
      {"extra bytes ignored", h + extra + b, 2, {{5, {{2, 2.0f}}}, {6, {{3, 1.0f}}}}},
      {"op 7 skipped", h + a + record(op7) + b, 2, {{5, {{1, 1.0f}, {2, 2.0f}}}}},
      {"short delete skipped", h + a + record(bad_id) + b, 2, {{5, {{1, 1.0f}, {2, 2.0f}}}}},
      {"repeated terms summed, zeros dropped",
       h + upsert(4, vec({9, 9, 8}, {0.5f, 0.25f, 0.0f})),
       1,
       {{9, {{4, 0.75f}}}}},
      {"delete", h + a + b + del(1), 3, {{5, {{2, 2.0f}}}}},
      {"earlier form",
       earlier_frame(body_of(a)) + earlier_frame(body_of(b)) + earlier_frame(del_body(1)),
       3,
       {{5, {{2, 2.0f}}}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "s.wal", c.log);
    LogCapture quiet;
    SparseIndex index;
    auto applied = replay_sparse_wal(dir / "s.wal", index);
    ASSERT_TRUE(applied.has_value()) << c.name;
    EXPECT_EQ(*applied, c.applied) << c.name;
    EXPECT_EQ(content(index), c.content) << c.name;
  }
  SparseIndex index;
  TempDir dir;
  // A log that does not exist counts as empty, not as an error.
  EXPECT_EQ(*replay_sparse_wal(dir / "missing.wal", index), 0u);
}

TEST(SparseSaveTest, EmptyIndexAndRoundTrip) {
  TempDir dir;
  SparseIndex empty;
  ASSERT_TRUE(empty.save(dir.path(), "sparse").has_value());
  EXPECT_EQ(read_file(dir / "sparse.terms"), std::string(1, '\0'));
  EXPECT_EQ(read_file(dir / "sparse.idx"), "");
  // Version 2, no documents, no terms, then the CRC-32 of the postings, the term directory and
  // the meta bytes before it.
  const std::string meta = read_file(dir / "sparse.meta");
  // Three bytes for the version and the two zero counts, plus three checksums of 4 bytes: 3 + 12 =
  // 15.
  ASSERT_EQ(meta.size(), 15u);
  EXPECT_EQ(meta.substr(0, 3), std::string("\x02\x00\x00", 3));
  auto loaded = SparseIndex::load(dir.path(), "sparse");
  ASSERT_TRUE(loaded.has_value());
  // A saved empty index comes back as an index, unlike a name that was never saved, which gives
  // null at the end of this test.
  ASSERT_NE(loaded->get(), nullptr);
  EXPECT_TRUE(content(**loaded).empty());

  // Frozen segments, tombstones and the log all come back.
  SparseIndex index;
  const fs::path wal = dir / "sparse-t.wal";
  std::vector<std::pair<std::uint64_t, SparseVector>> batch;
  // Goes past the freeze threshold, so the save has to cover more than the active segment.
  for (std::uint64_t id = 0; id < kSparseFreezePoints + 50; ++id) {
    // The weight of term 100 differs from point to point, so postings assigned to the wrong id
    // would show.
    batch.push_back({id, vec({static_cast<std::uint32_t>(id % 7), 100}, {0.5f, 1.0f + id})});
  }
  ASSERT_TRUE(index.upsert_logged(wal, batch).has_value());
  ASSERT_TRUE(index.remove_logged(wal, 3).has_value());
  ASSERT_TRUE(index.save(dir.path(), "sparse-t").has_value());
  EXPECT_EQ(fs::file_size(wal), kLogHeaderBytes);
  // This change and the next are in the log only, so the load must replay them over the saved
  // files: point 3 comes back after its saved removal, and point 4 disappears although it was
  // saved.
  ASSERT_TRUE(index.upsert_logged(wal, {{3, vec({2, 2}, {0.25f, 0.25f})}}).has_value());
  ASSERT_TRUE(index.remove_logged(wal, 4).has_value());
  auto back = SparseIndex::load(dir.path(), "sparse-t");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(content(**back), content(index));
  EXPECT_EQ((*back)->doc_count(), index.doc_count());
  const auto q = vec({2, 100}, {1.0f, 0.5f});
  EXPECT_EQ(sparse_search(**back, q, 10), sparse_search(index, q, 10));
  // The live insert was normalised like the replay: the repeated term is summed.
  EXPECT_EQ(index.postings(2).front(), (Posting{2, 0.5f}));

  // Neither files nor frames: no index.
  auto none = SparseIndex::load(dir.path(), "sparse-none");
  ASSERT_TRUE(none.has_value());
  // Absence is a success that holds a null pointer, so a caller has to check both the result and
  // the pointer.
  EXPECT_EQ(none->get(), nullptr);
}

// A load that replays more than 9,999 log frames saves the index at once and empties the log;
// 9,999 frames are only replayed. Both with saved files and with the log alone.
TEST(SparseSaveTest, LoadSavesAfterMoreThan9999Frames) {
  for (const bool saved_first : {false, true}) {
    for (const std::uint64_t frames : {9999U, 10000U}) {
      SCOPED_TRACE(std::to_string(frames) + (saved_first ? " frames over saved files" : " frames"));
      TempDir dir;
      if (saved_first) {
        // Leaves a saved set with one point; the log written below then replaces the one this save
        // emptied.
        SparseIndex base;
        ASSERT_TRUE(base.upsert_logged(dir / "sparse.wal", {{1, vec({1}, {1.0f})}}).has_value());
        ASSERT_TRUE(base.save(dir.path(), "sparse").has_value());
      }
      // A log written after a save says so in its header.
      std::string log = log_header(saved_first);
      for (std::uint64_t id = 0; id < frames; ++id) {
        log += upsert(id, vec({static_cast<std::uint32_t>(id % 5)}, {1.0f + id}));
      }
      write_file(dir / "sparse.wal", log);
      // Taken before the load, because the load itself may write the meta.
      const bool had_meta = fs::exists(dir / "sparse.meta");
      auto loaded = SparseIndex::load(dir.path(), "sparse");
      ASSERT_TRUE(loaded.has_value());
      ASSERT_NE(loaded->get(), nullptr);
      if (frames > 9999) {
        EXPECT_EQ(fs::file_size(dir / "sparse.wal"), kLogHeaderBytes);
        ASSERT_TRUE(fs::exists(dir / "sparse.meta"));
      } else {
        // At the limit the load must leave the disk as it was: the log keeps its full size and no
        // meta appears that was not there before.
        EXPECT_EQ(fs::file_size(dir / "sparse.wal"), log.size());
        EXPECT_EQ(fs::exists(dir / "sparse.meta"), had_meta);
      }
      // Saved or replayed, the next load answers the same index.
      auto again = SparseIndex::load(dir.path(), "sparse");
      // After 10000 frames this load reads the files the first one saved; after 9999 it replays
      // the same log again.
      ASSERT_TRUE(again.has_value());
      ASSERT_NE(again->get(), nullptr);
      EXPECT_EQ(content(**again), content(**loaded));
      EXPECT_EQ((*again)->doc_count(), (*loaded)->doc_count());
    }
  }
}

TEST(SparseSaveTest, LoadErrors) {
  TempDir dir;
  SparseIndex index;
  // Two terms with one posting each. A posting takes 12 bytes, so the idx file has 24.
  index.insert(1, vec({1, 2}, {1.0f, 2.0f}));
  ASSERT_TRUE(index.save(dir.path(), "sparse").has_value());
  const std::string meta = read_file(dir / "sparse.meta");
  const std::string idx = read_file(dir / "sparse.idx");
  // A null index would also read as "ok" here; only errors are told apart.
  auto error_of = [&] {
    auto r = SparseIndex::load(dir.path(), "sparse");
    return r.has_value() ? std::string("ok") : r.error().message();
  };
  // Every error names the file it concerns.
  const std::string lead = "[HELVO-030] Sparse index error: " + dir.path().string() + "/sparse.";
  // The version is judged before anything else, so one byte is enough for this error.
  write_file(dir / "sparse.meta", "\x03");
  EXPECT_EQ(error_of(), lead + "meta: unsupported sparse meta version: 3");
  // The earlier meta, without checksums, is still read.
  write_file(dir / "sparse.meta", std::string("\x01\x01\x03", 3));
  // Version 1, one document, three terms: the count disagrees with the two terms in the directory.
  EXPECT_EQ(error_of(), lead + "terms: load terms: term count mismatch (meta 3 != decoded 2)");
  write_file(dir / "sparse.meta", std::string("\x01\x01\x02", 3));
  EXPECT_EQ(error_of(), "ok");
  write_file(dir / "sparse.idx", idx.substr(0, idx.size() - 1));
  // The postings of term 2 run from byte 12 to 24, and the shortened file ends at 23. Without
  // checksums this range check is what catches it.
  EXPECT_EQ(error_of(), lead + "idx: load idx: term 2 offset 12+12 exceeds file size 23");
  // The current meta checks each file whole: a zeroed postings file is refused, not read.
  write_file(dir / "sparse.meta", meta);
  // The size is unchanged, so a range check would pass and only the checksum can tell.
  write_file(dir / "sparse.idx", std::string(idx.size(), '\0'));
  EXPECT_EQ(error_of(), lead + "idx: checksum mismatch");
  std::string bad_meta = meta;
  // Changes the document count, which the meta's checksum over its own bytes must catch.
  bad_meta[1] ^= 1;
  write_file(dir / "sparse.meta", bad_meta);
  EXPECT_EQ(error_of(), lead + "meta: checksum mismatch");
  write_file(dir / "sparse.meta", meta);
  // A missing meta beside saved postings is an error naming it, not an empty index.
  fs::remove(dir / "sparse.meta");
  EXPECT_EQ(error_of(), lead + "meta: missing beside the saved postings");
  write_file(dir / "sparse.meta", meta);

  // Every damaged meta, terms and idx file is an error or an index, never a crash.
  const std::string terms = read_file(dir / "sparse.terms");
  // The postings are still zeroed from the check above and must be valid again, so that the loop
  // damages one file at a time.
  write_file(dir / "sparse.idx", idx);
  tavlo::testing::Damage damage;
  for (const char* ext : {"meta", "terms", "idx"}) {
    const std::string valid = read_file(dir / (std::string("sparse.") + ext));
    tavlo::testing::for_each_mutation(valid, 300, damage, 46, [&](const std::string& bytes) {
      write_file(dir / (std::string("sparse.") + ext), bytes);
      auto r = SparseIndex::load(dir.path(), "sparse");
      // An accepted index is also searched, so that damage which passes the load is still
      // exercised when postings are read.
      if (r.has_value() && *r) (void)sparse_search(**r, vec({1, 2}, {1.0f, 1.0f}), 3);
    });
    write_file(dir / (std::string("sparse.") + ext), valid);
  }
}

TEST(SparseSaveTest, LoadFinishesOrDropsAnInterruptedSave) {
  TempDir dir;
  SparseIndex older;
  older.insert(1, vec({1}, {1.0f}));
  ASSERT_TRUE(older.save(dir.path(), "sparse").has_value());
  SparseIndex newer;
  newer.insert(1, vec({1}, {1.0f}));
  newer.insert(2, vec({7}, {2.0f}));
  // The newer save goes to a directory of its own, to get a complete set of files to copy from.
  TempDir other;
  ASSERT_TRUE(newer.save(other.path(), "sparse").has_value());
  // The idx rename happened, terms and meta were not renamed yet.
  fs::copy_file(other / "sparse.idx", dir / "sparse.idx", fs::copy_options::overwrite_existing);
  fs::copy_file(other / "sparse.terms", dir / "sparse.terms.tmp");
  fs::copy_file(other / "sparse.meta", dir / "sparse.meta.tmp");
  auto loaded = SparseIndex::load(dir.path(), "sparse");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(content(**loaded), content(newer));
  EXPECT_FALSE(fs::exists(dir / "sparse.meta.tmp"));

  // Before the first rename: the temporaries go and the old files stay.
  write_file(dir / "sparse.idx.tmp", "junk");
  write_file(dir / "sparse.terms.tmp", "junk");
  loaded = SparseIndex::load(dir.path(), "sparse");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(content(**loaded), content(newer));
  EXPECT_FALSE(fs::exists(dir / "sparse.idx.tmp"));
  EXPECT_FALSE(fs::exists(dir / "sparse.terms.tmp"));
}

// A power cut at every write and sync point of logged upserts, deletes and saves: reopening
// gives every acknowledged change; the interrupted one is old or new.
TEST(SparsePowerCutTest, WritesAndSaves) {
  LogCapture quiet;
  // A save uses neither id nor v, and a delete uses only id.
  struct Step {
    int kind;  // 0 upsert, 1 delete, 2 save
    std::uint64_t id;
    SparseVector v;
  };
  // Changes come before, between and after two saves, so the cuts meet a log alone, a save over
  // older files, and a log on top of saved files.
  const std::vector<Step> steps = {
      {0, 1, vec({1, 2}, {1.0f, 0.5f})},
      {0, 2, vec({2}, {2.0f})},
      {2, 0, {}},
      {1, 1, {}},
      {0, 3, vec({3}, {3.0f})},
      {2, 0, {}},
      {0, 2, vec({4}, {4.0f})},
  };
  auto run = [](SparseIndex& index, const fs::path& dir, const Step& s) {
    const fs::path wal = dir / "sparse.wal";
    switch (s.kind) {
      case 0:
        return index.upsert_logged(wal, {{s.id, s.v}}).has_value();
      case 1:
        return index.remove_logged(wal, s.id).has_value();
      default:
        return index.save(dir, "sparse").has_value();
    }
  };
  // A first run without a cut counts the points where one can fall, and the loop below then cuts
  // at each of them.
  int total = 0;
  {
    TempDir dir;
    SparseIndex index;
    tavlo::testing::PowerCut count(dir.path());
    for (const auto& s : steps) ASSERT_TRUE(run(index, dir.path(), s));
    total = count.calls();
  }
  std::mt19937 random(4646);
  for (int cut_at = 1; cut_at <= total; ++cut_at) {
    TempDir dir;
    // The watched directory is separate from the "after" directories, which are created beside it.
    const fs::path data = dir / "c";
    fs::create_directory(data);
    SparseIndex committed_model;
    SparseIndex interrupted_model;
    SparseIndex index;
    std::vector<fs::path> outs;
    {
      tavlo::testing::PowerCut cut(data, cut_at);
      for (const auto& s : steps) {
        // Once the power is gone no further step runs, and that step counts as interrupted.
        const bool ok = !cut.crashed() && run(index, data, s);
        auto apply = [&](SparseIndex& m) {
          if (s.kind == 0) m.insert(s.id, s.v);
          if (s.kind == 1) m.remove(s.id);
        };
        // The interrupted model gets the step even if it failed, the committed one only after
        // success, so they differ by at most one change. A save alters neither: for a cut during a
        // save the two are equal, and nothing may be lost or added.
        apply(interrupted_model);
        if (!ok) break;
        apply(committed_model);
      }
      // One cut can leave different states on disk, so three random ones are tried.
      for (int v = 0; v < 3; ++v) {
        outs.push_back(dir / ("after-" + std::to_string(v)));
        fs::create_directory(outs.back());
        cut.materialize(outs.back(), random);
      }
    }
    for (const auto& out : outs) {
      auto loaded = SparseIndex::load(out, "sparse");
      ASSERT_TRUE(loaded.has_value()) << "cut " << cut_at << ": " << loaded.error().message();
      // A cut early in the first upsert may leave neither files nor records; the null index then
      // counts as empty, which is what the committed model holds.
      const auto got = *loaded ? content(**loaded) : std::map<std::uint32_t, PostingList>{};
      // Whole contents are compared, so a change that is only partly there fails: point 1 from the
      // first step must have both terms or neither.
      EXPECT_TRUE(got == content(committed_model) || got == content(interrupted_model))
          << "cut " << cut_at;
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(SparseSaveTest, FailedAppendIsCutBack) {
  TempDir dir;
  SparseIndex index;
  const fs::path wal = dir / "sparse.wal";
  ASSERT_TRUE(index.upsert_logged(wal, {{1, vec({1}, {1.0f})}}).has_value());
  tavlo::inject_fs_fault_for_testing(tavlo::FsCall::fsync, 1, EIO);
  // Two points in one call: the failed sync must take back both records, not just the last one.
  auto failed = index.upsert_logged(wal, {{2, vec({1}, {2.0f})}, {3, vec({1}, {3.0f})}});
  tavlo::clear_fs_fault_for_testing();
  ASSERT_FALSE(failed.has_value());
  // Only the first record is left, 8 + 13 + 8 = 29 bytes.
  EXPECT_EQ(fs::file_size(wal), kLogHeaderBytes + 29u);
  // The points of the failed call must not be visible in memory either, or a search would show
  // what a reopen loses.
  EXPECT_EQ(index.postings(1).size(), 1u);
  ASSERT_TRUE(index.remove_logged(wal, 1).has_value());
  SparseIndex replayed;
  // The upsert and the delete of point 1. Records left over from the failed call would raise the
  // count or stop the replay before the delete.
  EXPECT_EQ(*replay_sparse_wal(wal, replayed), 2u);
  EXPECT_TRUE(replayed.postings(1).empty());
}

}  // namespace
}  // namespace helvodb
