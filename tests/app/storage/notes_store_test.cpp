#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/storage/garden/garden_caches.h"
#include "app/storage/garden/garden_files.h"
#include "app/storage/notes/note_file.h"
#include "app/storage/notes/note_store.h"
#include "base/time.h"
#include "records/json/text_reader.h"
#include "records/note/note_document_records.h"
#include "support/temp_garden.h"
#include "support/tree_snapshot.h"

namespace tavlo::app {
namespace {

using domain::NoteDocument;
using domain::NoteKind;
namespace fs = std::filesystem;

// A folder Garden with its marker (see support/temp_garden.h); put, get and has take paths in it.
class NoteStore : public ::testing::Test, protected testing::TempGarden {
 protected:
  void put_note(std::string_view path, std::string_view id, std::string_view updated_at,
                std::string_view body, std::string_view extra = {}) const {
    put(path, testing::note_text("id: '" + std::string(id) + "'\n" + std::string(extra) +
                                     "updated_at: " + std::string(updated_at) + "\n",
                                 body));
  }
  // Every file of the Garden with its bytes.
  std::map<std::string, std::string> files() const { return testing::snapshot_tree(dir()); }
  std::vector<std::string> listed_ids() const {
    auto listing = list_note_files(root());
    EXPECT_TRUE(listing) << listing.error().message;
    std::vector<std::string> ids;
    if (listing) {
      for (const NoteDocument& n : listing->notes) ids.push_back(n.id);
    }
    return ids;
  }
};

NoteDocument note(std::string id, std::string content, NoteKind kind = NoteKind::note) {
  NoteDocument n;
  n.id = std::move(id);
  n.kind = kind;
  if (kind == NoteKind::daily) n.date = n.id;
  n.content = std::move(content);
  n.updated_at = "2025-01-01T00:00:00Z";
  return n;
}

// What save_note does under the gate: prepare, then write.
Result<NoteDocument> save(const GardenRoot& g, NoteDocument n) {
  auto prepared = prepare_note_file(g, std::move(n));
  if (!prepared) return std::unexpected(prepared.error());
  if (auto written = write_garden_file(g, prepared->path, prepared->text); !written) {
    return std::unexpected(written.error());
  }
  return prepared->note;
}

TEST_F(NoteStore, EmptyGardenListsNothing) {
  auto listing = list_note_files(root());
  ASSERT_TRUE(listing) << listing.error().message;
  EXPECT_TRUE(listing->notes.empty());
  EXPECT_TRUE(listing->failures.empty());
}

// The order of a listing, newest update-time text first and then id, for texts that share long
// heads (update times with fractions and offsets, ids with one stem) or are heads of each other.
TEST_F(NoteStore, ListsInUpdateTimeTextThenIdOrder) {
  const std::vector<std::string> times = {
      "2025-01-01T00:00:00Z",           "2025-01-01T00:00:00.5Z",
      "2025-01-01T00:00:00.123456789Z", "2025-01-01T00:00:00.123456788Z",
      "2025-01-01T00:00:00.1234567Z",   "2025-01-01T00:00:00.123456789+02:00",
      "2024-12-31T23:59:59Z",           "2025-01-01T00:00:00.1234+00:00"};
  // Bytes above 0x7F (UTF-8) sort after every ASCII byte, as the texts compare.
  const std::vector<std::string> stems = {
      "a", "ab", "a-very-long-shared-stem", "a-very-long-shared",
      "é", "z",  "a-very-long-sharedé",     "Ωmega"};
  std::vector<std::pair<std::string, std::string>> expected;  // (time, id)
  for (std::size_t i = 0; i < 96; ++i) {
    const std::string id = stems[i % stems.size()] + (i % 3 == 0 ? "" : "-" + std::to_string(i));
    if (std::ranges::find(expected, id, &std::pair<std::string, std::string>::second) !=
        expected.end())
      continue;
    const std::string& time = times[(i * 5 + i / stems.size()) % times.size()];
    put_note("notes/" + id + ".md", id, time, "body");
    expected.emplace_back(time, id);
  }
  std::ranges::sort(expected, [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  std::vector<std::string> ids;
  for (const auto& item : expected) ids.push_back(item.second);
  EXPECT_EQ(listed_ids(), ids);
}

TEST_F(NoteStore, BrokenFilesAreReportedAndOthersStillListed) {
  put_note("notes/a.md", "a", "2025-01-01T00:00:00Z", "A");
  put("notes/readme.txt", "not a note");
  std::filesystem::create_directories(dir() / "notes/archive");
  put_note("notes/archive/deep.md", "deep", "2025-01-01T00:00:00Z", "ignored");
  put("notes/broken.md", "---\nid: broken\n");
  put("notes/misnamed.md", testing::note_text("id: other\n", "x"));
  put("daily/2025-01-05.md", "caf\xE9");
  auto listing = list_note_files(root());
  ASSERT_TRUE(listing) << listing.error().message;
  ASSERT_EQ(listing->notes.size(), 1u);
  EXPECT_EQ(listing->notes[0].id, "a");
  EXPECT_EQ(listing->failures,
            (std::vector<NoteListFailure>{
                {"daily/2025-01-05.md", "Note is not UTF-8: daily/2025-01-05.md"},
                {"notes/broken.md", "note front matter is not closed"},
                {"notes/misnamed.md", "note identity does not match its filename"}}));
}

TEST_F(NoteStore, OrderIsUpdateTimeTextDescendingThenIdentity) {
  // 'Z' sorts after '.', so the earlier instant is listed first.
  put_note("notes/whole.md", "whole", "2025-01-02T00:00:00Z", "x");
  put_note("notes/fraction.md", "fraction", "2025-01-02T00:00:00.5Z", "x");
  put_note("notes/b.md", "b", "2025-01-01T00:00:00Z", "x");
  put_note("notes/a.md", "a", "2025-01-01T00:00:00Z", "x");
  put_note("daily/2025-01-03.md", "2025-01-03", "2025-01-03T00:00:00Z", "x");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"2025-01-03", "whole", "fraction", "a", "b"}));
}

TEST_F(NoteStore, IdentityInBothFoldersIsLeftOutWithTwoFailures) {
  put("notes/2025-03-09.md", "legacy");
  put("daily/2025-03-09.md", "daily");
  put_note("notes/keep.md", "keep", "2025-01-01T00:00:00Z", "x");
  auto listing = list_note_files(root());
  ASSERT_TRUE(listing) << listing.error().message;
  ASSERT_EQ(listing->notes.size(), 1u);
  const NoteListFailure conflict{
      "notes/2025-03-09.md; daily/2025-03-09.md",
      "Conflicting note files: daily/2025-03-09.md and notes/2025-03-09.md. Neither file was "
      "changed."};
  EXPECT_EQ(listing->failures, (std::vector<NoteListFailure>{conflict, conflict}));
}

TEST_F(NoteStore, SymbolicLinksOutOfTheGardenAreRefused) {
  put("../outside/secret.md", testing::note_text("id: evil\n", "secret"));
  std::filesystem::create_directories(dir() / "notes");
  ASSERT_EQ(::symlink((base() / "outside/secret.md").c_str(), (dir() / "notes/evil.md").c_str()),
            0);
  // The link fails alone; the listing goes on.
  put_note("notes/kept.md", "kept", "2025-01-01T00:00:00Z", "x");
  auto listed = list_note_files(root());
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->notes.size(), 1u);
  EXPECT_EQ(listed->failures,
            (std::vector<NoteListFailure>{
                {"notes/evil.md", "Garden entries must not be symbolic links: notes/evil.md"}}));
  EXPECT_EQ(read_note_file(root(), "notes/evil.md").error().message,
            "Garden entries must not be symbolic links: notes/evil.md");
  // A whole folder linked out of the Garden.
  std::filesystem::remove(dir() / "notes/evil.md");
  ASSERT_EQ(::symlink((base() / "outside").c_str(), (dir() / "daily").c_str()), 0);
  EXPECT_EQ(list_note_files(root()).error().message,
            "Cannot list notes in daily: Garden entries must not be symbolic links: daily");
  EXPECT_EQ(save(root(), note("2025-01-01", "x", NoteKind::daily)).error().message,
            "Garden entries must not be symbolic links: daily/2025-01-01.md");
  EXPECT_FALSE(std::filesystem::exists(base() / "outside/2025-01-01.md"));
}

TEST_F(NoteStore, FolderLinkedInsideTheGardenIsListed) {
  put_note("elsewhere/2025-02-02.md", "2025-02-02", "2025-02-02T00:00:00Z", "x");
  ASSERT_EQ(::symlink("elsewhere", (dir() / "daily").c_str()), 0);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"2025-02-02"}));
}

TEST_F(NoteStore, ManyNotesKeepTheirOrderAndFailures) {
  // Enough files for the listing to hand them to the readers in several pieces, each split
  // over several tasks.
  for (int i = 0; i < 700; ++i) {
    const std::string id = "n" + std::to_string(1000 + i);
    if (i % 50 == 7) {
      put("notes/" + id + ".md", "---\nunclosed");
    } else {
      put_note("notes/" + id + ".md", id, "2025-01-01T00:00:00Z", "body " + id);
    }
  }
  // Entries that are not notes, and one the listing refuses, anywhere among the others.
  fs::create_directories(dir() / "notes/folder.md");
  put("notes/n1250.txt", "not a note");
  fs::create_symlink("n1001.md", dir() / "notes/link.md");
  auto listing = list_note_summaries(root());
  ASSERT_TRUE(listing) << listing.error().message;
  ASSERT_EQ(listing->notes.size(), 686u);
  std::vector<std::string> failed;
  for (const NoteListFailure& failure : listing->failures) failed.push_back(failure.path);
  std::vector<std::string> expected;
  for (int i = 7; i < 700; i += 50)
    expected.push_back("notes/n" + std::to_string(1000 + i) + ".md");
  expected.push_back("notes/link.md");
  std::sort(expected.begin(), expected.end());  // failures are listed by path
  EXPECT_EQ(failed, expected);
  for (std::size_t i = 1; i < listing->notes.size(); ++i) {
    EXPECT_LT(listing->notes[i - 1].id, listing->notes[i].id);
    EXPECT_EQ(listing->notes[i].preview, "body " + listing->notes[i].id);
  }
}

// The process's open descriptors, each as its number and what it names.
std::set<std::string> open_descriptors() {
  std::set<std::string> out;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out.insert(entry.path().filename().string() + " " +
               fs::read_symlink(entry.path(), ec).string());
  }
  // The listing of /proc/self/fd itself.
  std::erase_if(out,
                [](const std::string& item) { return item.find("/proc/") != std::string::npos; });
  return out;
}

// Enough notes, with few update times among them, for the listing to sort them in many
// pieces and merge those in several stretches: every kind of listing (notes, summaries, shared
// notes with a visit's answers beside them) gives the order a plain sort of the (time, id) pairs
// written gives, leaving out broken files and identities in both folders. Seeded; the seed is
// printed (NOTE_ORDER_SEED=N repeats one).
TEST_F(NoteStore, ListingsOfManyPiecesKeepOnePlainOrder) {
  const unsigned seed = std::getenv("NOTE_ORDER_SEED")
                            ? static_cast<unsigned>(std::stoul(std::getenv("NOTE_ORDER_SEED")))
                            : std::random_device{}();
  std::printf("NoteStore order seed %u\n", seed);
  std::mt19937 rng(seed);
  const std::vector<std::string> times = {"'2025-01-01T00:00:00Z'", "'2025-01-01T00:00:00.5Z'",
                                          "'2025-01-02T00:00:00Z'", "'2024-12-31T23:59:59Z'",
                                          "'2025-01-01T00:00:00.25+01:00'"};
  const std::vector<std::string> stems = {"a", "n", "note-with-a-long-shared-stem-", "é"};
  std::vector<std::pair<std::string, std::string>> expected;  // (time, id)
  std::set<std::string> failed;
  std::set<std::string> ids;
  auto time_text = [](const std::string& quoted) { return quoted.substr(1, quoted.size() - 2); };
  for (int i = 0; i < 3'300; ++i) {
    const std::string id = stems[rng() % stems.size()] + std::to_string(rng() % 100'000);
    if (!ids.insert(id).second) continue;
    const std::string path = "notes/" + id + ".md";
    if (rng() % 200 == 0) {
      put(path, "---\nunclosed");
      failed.insert(path);
      continue;
    }
    const std::string& time = times[rng() % times.size()];
    put_note(path, id, time, "body");
    expected.emplace_back(time_text(time), id);
  }
  // Daily notes, some of whose dates also have a file in "notes": both are left out.
  for (int day = 1; day <= 28; ++day) {
    const std::string id = "2024-02-" + std::string(day < 10 ? "0" : "") + std::to_string(day);
    const std::string& time = times[rng() % times.size()];
    put_note("daily/" + id + ".md", id, time, "day", "kind: daily\ndate: " + id + "\n");
    if (day % 9 == 0) {
      put_note("notes/" + id + ".md", id, time, "legacy");
      failed.insert("notes/" + id + ".md; daily/" + id + ".md");
    } else {
      expected.emplace_back(time_text(time), id);
    }
  }
  std::ranges::sort(expected, [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  std::vector<std::string> want;
  for (const auto& item : expected) want.push_back(item.second);
  auto failed_paths = [](const std::vector<NoteListFailure>& failures) {
    std::set<std::string> paths;
    for (const NoteListFailure& failure : failures) paths.insert(failure.path);
    return paths;
  };

  EXPECT_EQ(listed_ids(), want);
  EXPECT_EQ(failed_paths(list_note_files(root())->failures), failed);
  auto summaries = list_note_summaries(root());
  ASSERT_TRUE(summaries) << summaries.error().message;
  std::vector<std::string> summary_ids;
  for (const auto& summary : summaries->notes) summary_ids.push_back(summary.id);
  EXPECT_EQ(summary_ids, want);
  EXPECT_EQ(failed_paths(summaries->failures), failed);

  GardenCacheHolder holder;
  const GardenRoot cached = with_garden_caches(root(), &holder);
  // The folder watch first: the first listing then reads every file on threads of its own,
  // which must leave the process's descriptors as they found them.
  start_note_folder_watch(cached);
  const std::set<std::string> descriptors_before = open_descriptors();
  ListingVisit visit{[](const std::shared_ptr<const NoteDocument>& note) {
    return static_cast<const void*>(note.get());
  }};
  auto shared = list_shared_note_files(cached, {}, &visit);
  ASSERT_TRUE(shared) << shared.error().message;
  EXPECT_EQ(open_descriptors(), descriptors_before);
  std::vector<std::string> shared_ids;
  for (const auto& shared_note : (*shared)->notes) shared_ids.push_back(shared_note->id);
  EXPECT_EQ(shared_ids, want);
  EXPECT_EQ(failed_paths((*shared)->failures), failed);
  ASSERT_EQ(visit.answers.size(), (*shared)->notes.size());
  for (std::size_t i = 0; i < visit.answers.size(); ++i)
    ASSERT_EQ(visit.answers[i], (*shared)->notes[i].get()) << "answer " << i;
}

// A root with the Garden's caches reuses the notes it parsed while their files stay as they
// were (once settled), and sees every change: a file rewritten in place, one replaced by a rename,
// one removed, one added, and one that became invalid.
TEST_F(NoteStore, CachedListingsSeeEveryChange) {
  GardenCacheHolder holder;
  const GardenRoot cached = with_garden_caches(root(), &holder);
  put_note("notes/a.md", "a", "'2025-01-03T00:00:00Z'", "first a");
  put_note("notes/b.md", "b", "'2025-01-02T00:00:00Z'", "first b");
  put_note("daily/2025-01-01.md", "2025-01-01", "'2025-01-01T00:00:00Z'", "day", "kind: daily\n");
  // Enough notes beside them for the listing to read the folder in several pieces.
  for (int i = 0; i < 600; ++i) {
    const std::string id = "m" + std::to_string(1000 + i);
    put_note("notes/" + id + ".md", id, "'2024-06-01T00:00:00Z'", "filler " + id);
  }
  auto contents = [&](const GardenRoot& r) {
    std::map<std::string, std::string> out;
    auto listing = list_note_files(r);
    EXPECT_TRUE(listing) << listing.error().message;
    if (listing) {
      for (const NoteDocument& n : listing->notes) out[n.id] = n.content;
      for (const auto& f : listing->failures) out["failure " + f.path] = f.reason;
    }
    return out;
  };
  // Files changed in the last two seconds are never kept (their times may not move again within
  // a clock tick); these settle first so that the cache serves them.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  for (int round = 0; round < 2; ++round) EXPECT_EQ(contents(cached), contents(root()));

  // Rewritten in place with the same size (a new change time), replaced, removed, added, broken.
  {
    const std::string path = (dir() / "notes/a.md").string();
    std::string text = get("notes/a.md");
    text.replace(text.find("first a"), 7, "other a");
    std::FILE* f = std::fopen(path.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
    std::fclose(f);
  }
  put_note("notes/b.md", "b", "'2025-01-02T00:00:00Z'", "second b");
  ASSERT_EQ(::unlink((dir() / "daily/2025-01-01.md").c_str()), 0);
  put_note("notes/c.md", "c", "'2025-01-04T00:00:00Z'", "new c");
  ASSERT_EQ(::unlink((dir() / "notes/m1300.md").c_str()), 0);
  const auto changed = contents(cached);
  EXPECT_EQ(changed, contents(root()));
  EXPECT_EQ(changed.at("a").find("other a"), 0u);
  EXPECT_EQ(changed.at("b").find("second b"), 0u);
  EXPECT_FALSE(changed.contains("2025-01-01"));
  EXPECT_FALSE(changed.contains("m1300"));
  EXPECT_EQ(changed.at("m1599").find("filler m1599"), 0u);
  put("notes/c.md", "\xff\xfe not UTF-8");
  EXPECT_EQ(contents(cached), contents(root()));
  EXPECT_FALSE(contents(cached).contains("c"));
}

TEST_F(NoteStore, SummaryTagsLinksAndPreview) {
  NoteDocument n = note("a", "\n  \n  First line #Work [[b|B]]\r\nSecond #alpha\n```\n#code\n```");
  n.title = "T";
  n.options.pinned = true;
  const NoteSummary s = summarize_note(n);
  EXPECT_EQ(s.preview, "  First line #Work [[b|B]]");
  EXPECT_EQ(s.tags, (std::vector<std::string>{"alpha", "work"}));
  EXPECT_EQ(s.link_targets, (std::vector<std::string>{"b"}));
  EXPECT_EQ(s.title, "T");
  EXPECT_TRUE(s.options.pinned);
  EXPECT_EQ(summarize_note(note("e", "")).preview, "");
}

// A first line of any length gives a preview of at most kNotePreviewMaxBytes, cut between two
// characters whatever their width.
TEST_F(NoteStore, ALongFirstLineIsCutBetweenCharacters) {
  static_assert(kNotePreviewMaxBytes == 256);
  const struct {
    std::string character;
    std::size_t kept;  // bytes of the preview
  } cases[] = {{"a", 256}, {"\xc3\xa9", 256}, {"\xe2\x82\xac", 255}, {"\xf0\x9f\x8c\xb1", 256}};
  for (const auto& c : cases) {
    std::string line;
    while (line.size() < 3 * kNotePreviewMaxBytes) line += c.character;
    const std::string preview = summarize_note(note("long", "\n" + line + "\nnext")).preview;
    EXPECT_EQ(preview, line.substr(0, c.kept)) << c.character;
  }
  const std::string exact(kNotePreviewMaxBytes, 'x');
  EXPECT_EQ(summarize_note(note("exact", exact + "\r\n")).preview, exact);
}

// Errors of the system name the file they concern.
TEST_F(NoteStore, ReadErrorsNameTheFile) {
  EXPECT_EQ(read_note_file(root(), "notes/none.md").error().message,
            "No such file or directory (os error 2): notes/none.md");
  put("notes/a.md", "a");
  EXPECT_EQ(read_note_file(root(), "notes/a.md/b.md").error().message,
            "Not a directory (os error 20): notes/a.md/b.md");
  EXPECT_EQ(note_file_path(root(), "2025-01-01").value(), "notes/2025-01-01.md");
  put("daily", "a file where a folder belongs");
  EXPECT_EQ(list_note_files(root()).error().message,
            "Cannot list notes in daily: Not a directory (os error 20): daily");
}

TEST_F(NoteStore, SaveStampsTimeAndWritesTheFileThatListsBack) {
  const Timestamp before = now_utc();
  auto saved = save(root(), note("a", "Hello"));
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_GE(*parse_rfc3339(saved->updated_at), before);
  EXPECT_EQ(get("notes/a.md"),
            "---\nid: a\nkind: note\nupdated_at: '" + saved->updated_at + "'\n---\n\nHello");
  auto daily = save(root(), note("2025-03-09", "Plan", NoteKind::daily));
  ASSERT_TRUE(daily) << daily.error().message;
  EXPECT_TRUE(has("daily/2025-03-09.md"));
  auto listing = list_note_files(root());
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->notes.size(), 2u);
  // A second save of a new identity sees the first one's file as the stored note.
  ASSERT_TRUE(save(root(), note("a", "Again")));
  EXPECT_EQ(list_note_files(root())->notes.size(), 2u);
}

TEST_F(NoteStore, SaveKeepsFrontMatterKeysOtherToolsWrote) {
  put("notes/a.md", testing::note_text("id: a\naliases:\n  - first\nupdated_at: "
                                       "2025-01-01T00:00:00Z\nrating: 5\n",
                                       "old"));
  auto saved = save(root(), note("a", "new"));
  ASSERT_TRUE(saved) << saved.error().message;
  const std::string text = get("notes/a.md");
  EXPECT_NE(text.find("aliases:"), std::string::npos) << text;
  EXPECT_NE(text.find("- first"), std::string::npos) << text;
  EXPECT_NE(text.find("rating: 5"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("---\n\nnew")) << text;
  auto back = read_note_file(root(), "notes/a.md");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->content, "new");
}

// ---------------------------------------------------------------- notes of other tools

std::string foreign_fixture(const std::string& name) {
  return testing::fixture_text("notes/foreign/" + name);
}

// The front matter of a note file: the lines between the marker lines, with their line ends.
std::string front_matter_lines(const std::string& file) {
  EXPECT_TRUE(file.starts_with("---\n"));
  const std::size_t close = file.find("\n---\n", 3);
  EXPECT_NE(close, std::string::npos);
  return file.substr(4, close + 1 - 4);
}

// One top-level key of a front matter with its lines as a reader of the file sees them: the
// key's own line and the nested lines below it, a comment at the margin going with the key below
// it, blank lines with the key above (the first key takes those above it too). Every line keeps
// its line end.
struct KeyBlock {
  std::string key;
  std::vector<std::string> lines;
};

std::vector<KeyBlock> key_blocks(const std::string& front_matter) {
  std::vector<KeyBlock> blocks;
  std::vector<std::string> waiting;  // lines for the next key: margin comments, leading blanks
  auto settle = [&] {
    if (blocks.empty()) return;
    for (std::string& line : waiting) blocks.back().lines.push_back(std::move(line));
    waiting.clear();
  };
  for (std::size_t start = 0; start < front_matter.size();) {
    std::size_t end = front_matter.find('\n', start);
    end = end == std::string::npos ? front_matter.size() : end + 1;
    std::string line = front_matter.substr(start, end - start);
    start = end;
    const bool blank = line.find_first_not_of(" \t\r\n") == std::string::npos;
    if (line.front() == '#' || (blank && (blocks.empty() || !waiting.empty()))) {
      waiting.push_back(std::move(line));
    } else if (line.front() == ' ' || line.front() == '\t' || blank) {
      settle();
      blocks.back().lines.push_back(std::move(line));
    } else {
      std::string key = line.substr(0, line.find(':'));
      if (key.size() >= 2 && (key.front() == '\'' || key.front() == '"')) {
        key = key.substr(1, key.size() - 2);
      }
      blocks.push_back(KeyBlock{std::move(key), std::move(waiting)});
      waiting.clear();
      blocks.back().lines.push_back(std::move(line));
    }
  }
  settle();
  return blocks;
}

bool owned_key(const std::string& key) {
  static const std::set<std::string> kOwned = {"tocDepth", "toc_depth", "project", "pinned",
                                               "tavlo",    "id",        "kind",    "title",
                                               "date",     "updated_at"};
  return kOwned.contains(key);
}

// The lines of the keys Tavlo does not own, in order, each tagged with its key for messages.
std::vector<std::string> foreign_lines(const std::string& file) {
  std::vector<std::string> out;
  for (const KeyBlock& block : key_blocks(front_matter_lines(file))) {
    if (owned_key(block.key)) continue;
    for (const std::string& line : block.lines) out.push_back(block.key + " | " + line);
  }
  return out;
}

// What the UI holds after opening a note: its JSON form, which carries no front-matter keys of
// other tools, read back as the document of a save.
NoteDocument as_ui_document(const NoteDocument& stored) {
  auto json = records::json::parse(records::note_document_to_json(stored));
  EXPECT_TRUE(json) << json.error().text();
  auto document = records::note_document_from_json(*json);
  EXPECT_TRUE(document) << document.error().text();
  return document ? *document : NoteDocument{};
}

TEST_F(NoteStore, SavingANoteOfAnotherToolRewritesOnlyTheKeysTavloOwns) {
  struct Case {
    const char* fixture;
    const char* path;
  };
  for (const Case& c :
       {Case{"trip-log.md", "notes/trip-log.md"}, Case{"2024-05-01.md", "daily/2024-05-01.md"},
        Case{"field-notes.md", "notes/field-notes.md"}}) {
    SCOPED_TRACE(c.fixture);
    const std::string original = foreign_fixture(c.fixture);
    ASSERT_FALSE(original.empty());
    put(c.path, original);

    auto loaded = read_note_file(root(), c.path);
    ASSERT_TRUE(loaded) << loaded.error().message;
    NoteDocument edited = as_ui_document(*loaded);
    edited.title = "Edited: title";
    edited.content = "Edited body\n";
    auto saved = save(root(), edited);
    ASSERT_TRUE(saved) << saved.error().message;
    const std::string text = get(c.path);

    // Every line of every other key, nested lines and comments included, is byte for byte the
    // line it was, in the same order.
    const std::vector<std::string> before = foreign_lines(original);
    const std::vector<std::string> after = foreign_lines(text);
    ASSERT_FALSE(before.empty());
    for (std::size_t i = 0; i < std::max(before.size(), after.size()); ++i) {
      EXPECT_EQ(i < after.size() ? after[i] : "(missing)",
                i < before.size() ? before[i] : "(extra)")
          << "line " << i;
    }
    // Tavlo's own keys come first, as it writes them.
    std::vector<std::string> keys;
    for (const KeyBlock& block : key_blocks(front_matter_lines(text))) keys.push_back(block.key);
    std::vector<std::string> own = {"id", "kind", "title"};
    if (saved->date) own.push_back("date");
    own.push_back("updated_at");
    ASSERT_GE(keys.size(), own.size());
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + own.size()), own);
    EXPECT_TRUE(text.ends_with("---\n\nEdited body\n")) << text;
    auto back = read_note_file(root(), c.path);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->title, "Edited: title");
    EXPECT_EQ(back->updated_at, saved->updated_at);

    // Saving again changes no byte but the update time.
    auto again = save(root(), as_ui_document(*back));
    ASSERT_TRUE(again) << again.error().message;
    std::string expected = text;
    expected.replace(expected.find(saved->updated_at), saved->updated_at.size(), again->updated_at);
    EXPECT_EQ(get(c.path), expected);
  }
}

struct RefusedSave {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;  // Garden path, text
  NoteDocument note;
  std::string error;
};

class RefusedSaves : public NoteStore, public ::testing::WithParamInterface<RefusedSave> {};

TEST_P(RefusedSaves, ChangeNothing) {
  const RefusedSave& c = GetParam();
  for (const auto& [path, text] : c.files) put(path, text);
  const auto before = files();
  auto saved = save(root(), c.note);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, c.error);
  EXPECT_EQ(files(), before);
}

std::vector<RefusedSave> refused_saves() {
  const std::string daily = testing::note_text("kind: daily\n", "daily");
  const std::string regular = testing::note_text("kind: note\n", "regular");
  const std::string kind_change =
      "Cannot change an existing note's kind or create a duplicate identity.";
  const std::string legacy =
      "A legacy daily file still exists in notes/. Restart to migrate it before saving.";
  NoteDocument now = note("n", "x");
  now.updated_at = "now";
  NoteDocument bad_id = note("../x", "x");
  NoteDocument abs_id = note("/etc/passwd", "x");
  NoteDocument deep = note("d", "x");
  deep.options.toc_depth = 7;
  return {
      {"RegularOverDaily", {{"daily/2025-03-09.md", daily}}, note("2025-03-09", "x"), kind_change},
      {"DailyOverLegacyDaily",
       {{"notes/2025-03-09.md", daily}},
       note("2025-03-09", "x", NoteKind::daily),
       legacy},
      {"DailyOverLegacyRegular",
       {{"notes/2025-03-09.md", regular}},
       note("2025-03-09", "x", NoteKind::daily),
       kind_change},
      {"BothFiles",
       {{"notes/2025-03-09.md", regular}, {"daily/2025-03-09.md", daily}},
       note("2025-03-09", "x", NoteKind::daily),
       "Conflicting note files: daily/2025-03-09.md and notes/2025-03-09.md. Neither file was "
       "changed."},
      {"StoredFileUnreadable",
       {{"notes/s.md", "---\nid: s\n"}},
       note("s", "x"),
       "note front matter is not closed"},
      {"StoredFileRepeatsAKey",
       {{"notes/s.md", testing::note_text("id: s\nversion: 1.10\nid: s\n", "x")}},
       note("s", "x"),
       "invalid note front matter: duplicate field `id`"},
      {"UpdateTimeNotRfc3339", {}, now, "note update time must be RFC 3339"},
      {"ParentPathIdentity", {}, bad_id, "note id must be a non-empty filename component"},
      {"AbsolutePathIdentity", {}, abs_id, "note id must be a non-empty filename component"},
      {"TocDepth", {}, deep, "Table of contents depth must be between 1 and 6"},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedSaves, ::testing::ValuesIn(refused_saves()),
                         [](const auto& info) { return info.param.name; });

TEST_F(NoteStore, PendingPairingOriginalsCannotChange) {
  put("notes/p.md",
      testing::note_text("tavlo:\n  pending_decision:\n    reason: pairing_without_common_base\n"
                         "    detected_at: 2025-01-01T00:00:00Z\n    pairing_merge:\n"
                         "      before: {content: local}\n      shared: {content: remote}\n"
                         "      baseline: {content: merged}\nid: p\n",
                         "merged"));
  auto stored = read_note_file(root(), "notes/p.md");
  ASSERT_TRUE(stored) << stored.error().message;
  NoteDocument changed = *stored;
  changed.options.tavlo->pending_decision->pairing_merge->before.content = "edited";
  const std::string before = get("notes/p.md");
  auto refused = save(root(), changed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Pairing merge originals cannot be changed or removed during review");
  EXPECT_EQ(get("notes/p.md"), before);
}

TEST_F(NoteStore, UnavailableGardenIsReportedUnchanged) {
  std::filesystem::remove(dir() / ".tavlo/garden.yaml");
  EXPECT_EQ(list_note_files(root()).error().message,
            "Garden unavailable: its identity marker cannot be reached");
  EXPECT_EQ(prepare_note_file(root(), note("a", "x")).error().message,
            "Garden unavailable: its identity marker cannot be reached");
}

}  // namespace
}  // namespace tavlo::app
