// Replica files and the two path catalogs: file names, loading and saving, the catalogs' YAML
// and their sorted, repeat-free writes, and which paths are pairing copies.

#include "app/storage/sync/note_replicas.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/storage/sync/sync_document.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;
using testing::get_file;
using testing::put_file;

// The hyphenated lower-case form. Retire builds a copy's file name from it, and Recognised derives
// its hyphen-free, braced and urn spellings from it, so a new value must still be a well-formed
// UUID.
constexpr std::string_view kUuid = "0190a6c2-7f1e-7c3d-9a1b-5e2f3c4d6e7f";

// Both constants are joined to the storage root, so they are relative paths. The tests read the
// files' bytes through these helpers rather than through the catalog functions, because listing
// can itself rewrite the catalog.
fs::path catalog(const testing::TempDir& base) { return base / kReplicaPathCatalog; }
fs::path retired(const testing::TempDir& base) { return base / kRetiredReplicaPathCatalog; }

TEST(ReplicaFiles, NamedByTheDigestOfThePath) {
  const testing::TempDir base;
  // Written out instead of computed, so a change of digest, of the text being digested or of the
  // extension fails here. Such a change would leave replicas already on disk under names that
  // nobody looks up.
  const std::string name = "f998e7b392286f2a66ba41d9ad700229d8ceedffee16a661253daee1ff66f849.vimo";
  EXPECT_EQ(sync_replica_path(base.path(), "notes/a.md", ReplicaCopy::local),
            base / "sync/replicas" / name);
  // Both copies of a path share one file name; the directory alone keeps them apart.
  EXPECT_EQ(sync_replica_path(base.path(), "notes/a.md", ReplicaCopy::relay),
            base / "sync/relay" / name);
}

TEST(ReplicaFiles, SaveAndLoad) {
  const testing::TempDir base;
  // The result has two layers: the outer one says whether the load worked, the inner one whether
  // there was a file. A path with no replica yet is a success holding nothing, so callers must
  // check both before dereferencing.
  auto missing = load_sync_replica(base.path(), "notes/a.md", ReplicaCopy::local);
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_FALSE(*missing);

  vimo::VimoDoc doc = vimo::vimo_doc_new();
  vimo::start_auto_commit(doc);
  ASSERT_TRUE(write_sync_markdown(doc, "---\nid: a\n---\nBody"));
  ASSERT_TRUE(write_sync_presence(doc, domain::SyncPresenceState::present));
  ASSERT_TRUE(save_sync_replica(base.path(), "notes/a.md", ReplicaCopy::local, doc));
  // The saved bytes open with a fixed prefix. The last sample in UnloadableFilesFail carries the
  // same prefix, to get past a check that looks no further.
  EXPECT_TRUE(get_file(sync_replica_path(base.path(), "notes/a.md", ReplicaCopy::local))
                  .starts_with("vimo"));
  // The relay copy is another file.
  EXPECT_FALSE(fs::exists(sync_replica_path(base.path(), "notes/a.md", ReplicaCopy::relay)));

  auto loaded = load_sync_replica(base.path(), "notes/a.md", ReplicaCopy::local);
  ASSERT_TRUE(loaded && *loaded);
  vimo::VimoDoc& back = **loaded;
  // Front matter and body come back as one text, byte for byte, including the missing final
  // newline.
  EXPECT_EQ(*read_sync_markdown(back), "---\nid: a\n---\nBody");
  EXPECT_EQ(*read_sync_presence(back, domain::PresenceEncoding::register_entry),
            domain::SyncPresenceState::present);
  // Stricter than the two reads above: a document rebuilt by writing the same text and presence
  // again could satisfy them and still differ here. Loading has to bring back the operation
  // history, not just the visible values.
  EXPECT_EQ(vimo::oplog_vv(back), vimo::oplog_vv(doc));
  // Loaded with auto-commit started: it takes edits at once.
  EXPECT_TRUE(write_sync_presence(back, domain::SyncPresenceState::deleted));
}

TEST(ReplicaFiles, UnloadableFilesFail) {
  const testing::TempDir base;
  const fs::path file = sync_replica_path(base.path(), "notes/a.md", ReplicaCopy::local);
  // Three ways to be unloadable: no prefix, no bytes at all, and the right prefix followed by 40
  // bytes of junk. The zero-length file matters most, because it must fail, whereas an absent file
  // loads as nothing.
  for (const std::string& bytes : {std::string("random bytes, not a snapshot"), std::string(),
                                   std::string("vimo") + std::string(40, '\x07')}) {
    put_file(file, bytes);
    auto loaded = load_sync_replica(base.path(), "notes/a.md", ReplicaCopy::local);
    ASSERT_FALSE(loaded);
    // The wording for damaged content is left open; the test asks just that there is some.
    EXPECT_FALSE(loaded.error().message.empty());
  }
  // A directory in the file's place is the system's refusal, naming the file.
  fs::remove(file);
  // The regular file has to be gone first, since create_directories fails where a non-directory
  // already has the name.
  fs::create_directories(file);
  auto refused = load_sync_replica(base.path(), "notes/a.md", ReplicaCopy::local);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find(file.string()), std::string::npos);
}

TEST(ReplicaCatalog, ReadingRefusals) {
  const testing::TempDir base;
  // An absent catalog reads as an empty list, so a fresh root needs no setup. The "empty file" row
  // below is the opposite case: a catalog that exists but holds nothing is an error.
  auto empty = read_replica_path_catalog(base.path(), kReplicaPathCatalog, kReplicaCatalogLabel);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  struct Case {
    const char* name;
    std::string text;
  };
  // A valid catalog is one YAML document whose top level is a sequence of plain texts. Each row
  // breaks one part of that: the top level is a mapping or a bare scalar, there is no document,
  // there are two, or an item is itself a sequence.
  const Case cases[] = {
      {"mapping", "a: b\n"},
      {"empty file", ""},
      {"two documents", "- notes/a.md\n---\n- notes/b.md\n"},
      {"item not a text", "- [notes/a.md]\n"},
      {"scalar", "notes/a.md\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_file(catalog(base), c.text);
    // From the second round on, the retired catalog still holds the previous row's broken text
    // while this runs, yet the message must name the live catalog.
    auto read = list_replica_paths(base.path());
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().message.starts_with("Invalid sync replica catalog: "))
        << read.error().message;
    // The prefix alone is not enough: some detail has to follow it.
    EXPECT_GT(read.error().message.size(), std::string("Invalid sync replica catalog: ").size());
    put_file(retired(base), c.text);
    // The same bytes in the other catalog give the other prefix, which tells a user which of the
    // two files is broken. An unreadable retired catalog is an error, not a "not retired" answer.
    auto retired_read = is_replica_path_retired(base.path(), "notes/a.md");
    ASSERT_FALSE(retired_read);
    EXPECT_TRUE(retired_read.error().message.starts_with("Invalid retired sync replica catalog: "));
  }
}

TEST(ReplicaCatalog, RecordSortedWithoutRepeats) {
  const testing::TempDir base;
  // Recorded in reverse order, so the sorted file below cannot come from plain appending.
  ASSERT_TRUE(record_replica_path(base.path(), "notes/b.md"));
  ASSERT_TRUE(record_replica_path(base.path(), "notes/a.md"));
  // Checked before the listing call, which shows that recording does the sorting and not a later
  // read.
  EXPECT_EQ(get_file(catalog(base)), "- notes/a.md\n- notes/b.md\n");
  EXPECT_EQ(*list_replica_paths(base.path()),
            (std::vector<std::string>{"notes/a.md", "notes/b.md"}));

  // A path already held writes nothing: an unsorted catalog stays unsorted.
  put_file(catalog(base), "- notes/b.md\n- notes/a.md\n");
  ASSERT_TRUE(record_replica_path(base.path(), "notes/a.md"));
  EXPECT_EQ(get_file(catalog(base)), "- notes/b.md\n- notes/a.md\n");
  // A new one sorts everything.
  ASSERT_TRUE(record_replica_path(base.path(), "daily/2024-05-01.md"));
  EXPECT_EQ(get_file(catalog(base)), "- daily/2024-05-01.md\n- notes/a.md\n- notes/b.md\n");
}

TEST(ReplicaCatalog, OnlyAuthoredPaths) {
  const testing::TempDir base;
  // As long as a 64-digit hex id. The refused list uses it again under "web/other/", where a good
  // name does not make up for the wrong folder.
  const std::string web_id(64, 'a');
  for (const std::string& path :
       std::vector<std::string>{"notes/a.md", "daily/2024-05-01.md",
                                "web/history/" + web_id + ".md", "web/index/0190a6c2-7f1e.md"}) {
    EXPECT_TRUE(record_replica_path(base.path(), path)) << path;
  }
  // One reason per row: wrong extension, wrong top folder, a history name that is not an id, an
  // unknown web folder, and no folder at all. "web/index/" above is looser than "web/history/", as
  // it accepts a shorter name.
  for (const std::string& path :
       std::vector<std::string>{"notes/a.txt", "quotes/q.md", "web/history/page.md",
                                "web/other/" + web_id + ".md", "notes.md"}) {
    auto refused = record_replica_path(base.path(), path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().message, "Sync replica path is not authored Markdown: " + path);
  }
}

TEST(ReplicaCatalog, ListingDropsAndNormalises) {
  const testing::TempDir base;
  {
    SCOPED_TRACE("a dropped item rewrites the catalog");
    // Recording refuses "quotes/q.md" with an error, but when it is already in the catalog,
    // listing drops it silently and saves the shorter list. Listing is therefore not a read-only
    // call.
    put_file(catalog(base), "- notes/a.md\n- quotes/q.md\n");
    EXPECT_EQ(*list_replica_paths(base.path()), std::vector<std::string>{"notes/a.md"});
    EXPECT_EQ(get_file(catalog(base)), "- notes/a.md\n");
  }
  {
    SCOPED_TRACE("a merely normalised item does not");
    put_file(catalog(base), "- notes/./a.md\n");
    // The caller gets the normalised path although the file keeps the old spelling, so the list
    // and the file's text can differ.
    EXPECT_EQ(*list_replica_paths(base.path()), std::vector<std::string>{"notes/a.md"});
    EXPECT_EQ(get_file(catalog(base)), "- notes/./a.md\n");
  }
  {
    SCOPED_TRACE("an item that is no Garden path fails the listing");
    put_file(catalog(base), "- notes/a.md\n- ../outside.md\n");
    auto refused = list_replica_paths(base.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Garden paths must stay inside the Garden");
    // One bad item fails the whole listing, good items included, and the file is left untouched so
    // that nothing is lost.
    EXPECT_EQ(get_file(catalog(base)), "- notes/a.md\n- ../outside.md\n");
  }
}

TEST(ReplicaCatalog, Retire) {
  const testing::TempDir base;
  // An empty list returns before anything is written; not even the "sync" directory appears.
  ASSERT_TRUE(retire_replica_paths(base.path(), {}));
  EXPECT_FALSE(fs::exists(base / "sync"));

  const std::string copy = "notes/p-pairing-copy-" + std::string(kUuid) + ".md";
  ASSERT_TRUE(record_replica_path(base.path(), "notes/a.md"));
  ASSERT_TRUE(record_replica_path(base.path(), copy));
  // The path is repeated within one call and again in the next, and the retired catalog must still
  // hold it once.
  ASSERT_TRUE(retire_replica_paths(base.path(), std::vector<std::string>{copy, copy}));
  ASSERT_TRUE(retire_replica_paths(base.path(), std::vector<std::string>{copy}));
  EXPECT_EQ(get_file(retired(base)), "- " + copy + "\n");
  EXPECT_TRUE(*is_replica_path_retired(base.path(), copy));
  EXPECT_FALSE(*is_replica_path_retired(base.path(), "notes/a.md"));
  // Retiring takes the path out of the live list as well as adding it to the retired one; the
  // other path stays.
  EXPECT_EQ(*list_replica_paths(base.path()), std::vector<std::string>{"notes/a.md"});

  // Retiring a path that was never listed still writes both catalogs.
  ASSERT_TRUE(retire_replica_paths(base.path(), std::vector<std::string>{"notes/z.md"}));
  EXPECT_EQ(get_file(retired(base)), "- " + copy + "\n- notes/z.md\n");
  EXPECT_EQ(get_file(catalog(base)), "- notes/a.md\n");
}

TEST(PairingCopyPaths, Recognised) {
  const std::string uuid(kUuid);
  std::string simple = uuid;
  // Leaves the 32 hex digits without hyphens, the second spelling in the table.
  std::erase(simple, '-');
  struct Case {
    std::string path;
    bool copy;
  };
  // A copy lies under "notes/", has some text before the marker, and has a full UUID between the
  // last marker and ".md". The false rows each break one of these: with "0" added, for example,
  // the UUID is one digit too long, and "notes/-pairing-copy-" has nothing before the marker.
  const Case cases[] = {
      {"notes/plan-pairing-copy-" + uuid + ".md", true},
      {"notes/plan-pairing-copy-" + simple + ".md", true},
      {"notes/plan-pairing-copy-{" + uuid + "}.md", true},
      {"notes/plan-pairing-copy-urn:uuid:" + uuid + ".md", true},
      {"notes/plan-pairing-copy-0190A6C2-7F1E-7C3D-9A1B-5E2F3C4D6E7F.md", true},
      // Judged after the last marker.
      {"notes/a-pairing-copy-x-pairing-copy-" + uuid + ".md", true},
      {"notes/a-pairing-copy-" + uuid + "-pairing-copy-x.md", false},
      {"notes/-pairing-copy-" + uuid + ".md", false},
      {"daily/x-pairing-copy-" + uuid + ".md", false},
      {"notes/plan-pairing-copy-abc.md", false},
      {"notes/plan-pairing-copy-" + uuid + ".txt", false},
      {"notes/plan-pairing-copy-" + uuid + "0.md", false},
      {"notes/.md", false},
      {"notes/plan.md", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_pairing_copy_path(c.path), c.copy) << c.path;
}

TEST(ReplicaPathRecorderTest, WritesWhatRecordingOneByOneWrites) {
  // The first directory is the reference, written by record_replica_path; the recorder has to
  // leave the same bytes in the second.
  const testing::TempDir one_by_one;
  const testing::TempDir recorded;
  put_file(catalog(one_by_one), "- notes/c.md\n- notes/a.md\n");
  put_file(catalog(recorded), "- notes/c.md\n- notes/a.md\n");
  ReplicaPathRecorder recorder(recorded.path());
  // Paths already listed leave the file as it was, unsorted.
  for (const char* path : {"notes/a.md", "notes/c.md"}) {
    ASSERT_TRUE(record_replica_path(one_by_one.path(), path));
    ASSERT_TRUE(recorder.record(path));
    // A flush with nothing new must not rewrite the file, or the unsorted start would come out
    // sorted.
    ASSERT_TRUE(recorder.flush());
    EXPECT_EQ(get_file(catalog(recorded)), get_file(catalog(one_by_one))) << path;
  }
  EXPECT_EQ(get_file(catalog(recorded)), "- notes/c.md\n- notes/a.md\n");
  // New ones are written on the flush, all at once, as one by one.
  for (const char* path : {"notes/b.md", "notes/b.md", "daily/d.md", "notes/a.md"}) {
    ASSERT_TRUE(record_replica_path(one_by_one.path(), path));
    ASSERT_TRUE(recorder.record(path));
  }
  // Until the flush the recorder's file is unchanged, so paths recorded without a flush are not on
  // disk.
  EXPECT_EQ(get_file(catalog(recorded)), "- notes/c.md\n- notes/a.md\n");
  ASSERT_TRUE(recorder.flush());
  EXPECT_EQ(get_file(catalog(recorded)), get_file(catalog(one_by_one)));
  EXPECT_EQ(get_file(catalog(recorded)),
            "- daily/d.md\n- notes/a.md\n- notes/b.md\n- notes/c.md\n");
  // An unacceptable path is refused at record, not held back until the flush.
  auto refused = recorder.record("notes/a.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Sync replica path is not authored Markdown: notes/a.txt");
}

}  // namespace
}  // namespace tavlo::app
