// The saved note index: a run's first listing that takes its parses from the index answers what
// a full read of the files answers, whatever happened to the files or the index between runs.

#include "app/storage/notes/saved_note_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/storage/garden/garden_caches.h"
#include "app/storage/notes/note_store.h"
#include "base/call_counts.h"
#include "base/file_stamp.h"
#include "base/hash.h"
#include "base/little_endian.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/temp_garden.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;

// Files change at most this long before a listing may keep them.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(2'100)); }

class SavedNoteIndexTest : public ::testing::Test, protected testing::TempGarden {
 protected:
  fs::path index_path() const { return saved_note_index_path(app(), root().identity()); }

  // One run: new caches, the shared listing through the saved index, compared with a full read
  // of the files by a root without caches. Answers how many note files the run parsed. The
  // caches go at the end of the run, and with them the background save, which is joined.
  std::uint64_t run_and_compare(const std::string& when) {
    const CallCounter parses(CountedCall::note_file_parse);
    std::uint64_t parsed = 0;
    {
      GardenCacheHolder holder;
      const GardenRoot cached = with_garden_caches(root(), &holder);
      auto got = list_shared_note_files(cached, index_path());
      parsed = parses.count();
      compare(got, when);
    }
    return parsed;
  }

  void compare(const Result<std::shared_ptr<const SharedNoteListing>>& got,
               const std::string& when) const {
    auto fresh = list_note_files(root());
    ASSERT_TRUE(fresh) << when << ": " << fresh.error().message;
    ASSERT_TRUE(got) << when << ": " << got.error().message;
    ASSERT_EQ((*got)->notes.size(), fresh->notes.size()) << when;
    for (std::size_t i = 0; i < fresh->notes.size(); ++i)
      ASSERT_TRUE(*(*got)->notes[i] == fresh->notes[i])
          << when << ": note " << i << " " << fresh->notes[i].id;
    ASSERT_EQ((*got)->failures.size(), fresh->failures.size()) << when;
    for (std::size_t i = 0; i < fresh->failures.size(); ++i) {
      EXPECT_EQ((*got)->failures[i].path, fresh->failures[i].path) << when;
      EXPECT_EQ((*got)->failures[i].reason, fresh->failures[i].reason) << when;
    }
  }
};

// A random note file of the id `id` (whose name is "{id}.md"), in any of the forms other editors
// leave: titles, options, keys of other tools, CR LF line ends, a byte-order mark.
std::string random_note(std::mt19937_64& rng, const std::string& id, bool daily) {
  static const std::vector<std::string> words = {"alpha", "Beta",     "GAMMA", "délta", "Ωmega",
                                                 "#tag",  "[[link]]", "zeta",  "eta",   "ÆON"};
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::string fm = "id: '" + id + "'\n";
  if (daily) fm += "kind: daily\ndate: " + id + "\n";
  if (pick(2)) fm += "title: T " + words[pick(words.size())] + "\n";
  if (pick(4) == 0) fm += "pinned: true\n";
  if (pick(4) == 0) fm += "project: true\n";
  if (pick(5) == 0) fm += "toc_depth: " + std::to_string(1 + pick(6)) + "\n";
  if (pick(4) == 0) fm += "author: someone # a key of another tool\n";
  fm += "updated_at: '2025-01-0" + std::to_string(1 + pick(3)) + "T00:00:00Z'\n";
  std::string body;
  for (std::size_t n = 1 + pick(60); n > 0; --n)
    body += words[pick(words.size())] + (pick(8) ? " " : "\n");
  std::string text = testing::note_text(fm, body);
  if (pick(6) == 0) {
    std::string crlf;
    for (char c : text) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    text = std::move(crlf);
  }
  if (pick(8) == 0) text = "\xEF\xBB\xBF" + text;
  return text;
}

// A random Garden changed outside the app between runs, in every way a file can change: edits
// of the same size in place (also within the second of the listing before, and with the
// modification time put back), rewrites, additions, removals, renames, swaps, files that
// break and mend. Every run's listing equals a full read.
TEST_F(SavedNoteIndexTest, RunsAfterOutsideChangesListWhatAFullReadLists) {
  const std::uint64_t seed = std::random_device{}();
  std::printf("saved note index differential, seed %llu\n", static_cast<unsigned long long>(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };

  std::vector<std::string> paths;  // the note files there are now
  int next_id = 0;
  auto add = [&] {
    const bool daily = pick(6) == 0;
    std::string id;
    if (daily) {
      id = "2024-" + std::to_string(10 + pick(3)) + "-" + std::to_string(10 + pick(18));
    } else {
      id = "n" + std::to_string(next_id++);
    }
    const std::string path = (daily ? "daily/" : "notes/") + id + ".md";
    put(path, random_note(rng, id, daily));
    if (std::ranges::find(paths, path) == paths.end()) paths.push_back(path);
  };
  for (int i = 0; i < 400; ++i) add();
  put("notes/broken.md", "\xff\xfe not UTF-8");
  put("notes/bad-front.md", "---\nid: [unclosed\n---\nbody");
  paths.push_back("notes/broken.md");
  paths.push_back("notes/bad-front.md");

  // Overwrites one byte of a file in place with another letter: same size, same inode.
  auto edit_in_place = [&](const std::string& path, bool keep_mtime) {
    const fs::path file = dir() / path;
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    std::string text = get(path);
    // In the body: a note file without "updated_at" is listed with the time it was first read,
    // which a full read at another moment cannot repeat.
    const std::size_t body = text.find("\n---", 4);
    const std::size_t at = text.rfind('a');
    if (at == std::string::npos || body == std::string::npos || at < body + 4) return;
    text[at] = 'q';
    std::FILE* f = std::fopen(file.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
    std::fclose(f);
    if (keep_mtime) {
      const timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
  };
  auto random_change = [&] {
    if (paths.empty()) return add();
    const std::size_t which = pick(paths.size());
    const std::string path = paths[which];
    switch (pick(8)) {
      case 0:
      case 1:
        return edit_in_place(path, pick(2) == 0);
      case 2: {
        const std::string id = fs::path(path).stem().string();
        return put(path, random_note(rng, id, path.starts_with("daily/")));
      }
      case 3:
        return add();
      case 4:
        fs::remove(dir() / path);
        paths.erase(paths.begin() + static_cast<std::ptrdiff_t>(which));
        return;
      case 5: {  // renamed: the file keeps its inode under another name (its id no longer fits)
        const std::string to = "notes/r" + std::to_string(next_id++) + ".md";
        fs::rename(dir() / path, dir() / to);
        paths[which] = to;
        return;
      }
      case 6: {  // two files swap names
        const std::string other = paths[pick(paths.size())];
        if (other == path) return;
        fs::rename(dir() / path, dir() / "swap.tmp");
        fs::rename(dir() / other, dir() / path);
        fs::rename(dir() / "swap.tmp", dir() / other);
        return;
      }
      default:
        return put(path, pick(2) ? std::string("\xc3 broken") : get(path) + " more");
    }
  };

  settle();
  // The file that is not UTF-8 fails before it is parsed; the one whose front matter is broken
  // is parsed by every run, since a failure is never kept.
  EXPECT_EQ(run_and_compare("first run, no index"), paths.size() - 1);
  EXPECT_TRUE(fs::exists(index_path() / "0.index"));
  EXPECT_EQ(run_and_compare("unchanged Garden"), 1u) << "the saved index served no note";

  for (int round = 0; round < 4; ++round) {
    for (std::size_t n = 1 + pick(40); n > 0; --n) random_change();
    if (round % 2 == 0) settle();
    run_and_compare("round " + std::to_string(round) + ", after outside changes");
    // Racily clean: the same files changed again, same size, within the second of that run.
    for (int n = 0; n < 10; ++n) edit_in_place(paths[pick(paths.size())], pick(2) == 0);
    run_and_compare("round " + std::to_string(round) + ", after same-second edits");
    // Within a run the watch still sees every change made after the index was read.
    GardenCacheHolder holder;
    const GardenRoot cached = with_garden_caches(root(), &holder);
    ASSERT_TRUE(list_shared_note_files(cached, index_path()));
    for (int n = 0; n < 5; ++n) random_change();
    compare(list_shared_note_files(cached, index_path()),
            "round " + std::to_string(round) + ", changes within a run");
    // The watch started when the Garden opened, long before the run's first listing; the
    // files changed in between, some within the same tick and at the same size.
    GardenCacheHolder opened;
    const GardenRoot early = with_garden_caches(root(), &opened);
    start_note_folder_watch(early, index_path());
    for (int n = 0; n < 5; ++n) random_change();
    for (int n = 0; n < 5; ++n) edit_in_place(paths[pick(paths.size())], pick(2) == 0);
    compare(list_shared_note_files(early, index_path()),
            "round " + std::to_string(round) + ", changes after the watch started");
    for (int n = 0; n < 3; ++n) random_change();
    compare(list_shared_note_files(early, index_path()),
            "round " + std::to_string(round) + ", changes after that run's first listing");
  }
}

// Files changed while a run's first listing reads the saved index and stamps the files (and
// while the watch of the note folders starts, within the listing or before it), or while the
// first listing of all (no index) reads every file before the watch starts: the listing after
// it in the same run, and the first listing of the next run, answer what a full read answers.
TEST_F(SavedNoteIndexTest, ChangesDuringARunsFirstListingAreSeenAfterIt) {
  const std::uint64_t seed = std::random_device{}();
  std::printf("saved note index, changes during a listing, seed %llu\n",
              static_cast<unsigned long long>(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  constexpr int kNotes = 3'000;
  for (int i = 0; i < kNotes; ++i) {
    const std::string id = "n" + std::to_string(i);
    put("notes/" + id + ".md", random_note(rng, id, false));
  }
  settle();
  ASSERT_EQ(run_and_compare("first run, no index"), static_cast<std::uint64_t>(kNotes));

  int next_id = kNotes;
  for (int round = 0; round < 5; ++round) {
    const std::string when = "round " + std::to_string(round);
    // The last two rounds find no index: their first listings read every file unwatched.
    if (round >= 3) fs::remove_all(index_path());
    std::atomic<bool> listed{false};
    std::atomic<int> changes{0};
    // The writer goes on until the listing has answered, and makes a few changes at least.
    std::thread writer([&, writer_seed = rng()] {
      std::mt19937_64 mine(writer_seed);
      while (!listed.load() || changes.load() < 20) {
        const std::string id = "n" + std::to_string(mine() % kNotes);
        const std::string path = "notes/" + id + ".md";
        switch (mine() % 4) {
          case 0: {  // one byte of the body, in place: same size, same inode
            std::string text = get(path);
            if (text.empty()) break;
            text[text.size() - 1] = text.back() == 'x' ? 'y' : 'x';
            std::FILE* f = std::fopen((dir() / path).c_str(), "r+");
            if (f == nullptr) break;
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
            break;
          }
          case 1:
            put(path, random_note(mine, id, false));
            break;
          case 2:
            fs::remove(dir() / path);
            break;
          default: {
            const std::string added = "n" + std::to_string(next_id++);
            put("notes/" + added + ".md", random_note(mine, added, false));
          }
        }
        changes.fetch_add(1);
      }
    });
    GardenCacheHolder holder;
    const GardenRoot cached = with_garden_caches(root(), &holder);
    // Every other round the watch starts as the Garden opens, while the files change, and
    // the first listing comes later.
    if (round % 2 == 1) start_note_folder_watch(cached, index_path());
    const auto first = list_shared_note_files(cached, index_path());
    listed.store(true);
    writer.join();
    ASSERT_TRUE(first) << when << ": " << first.error().message;
    compare(list_shared_note_files(cached, index_path()), when + ", the listing after");
    // Each file's last change two seconds old, so the run's save may keep it.
    settle();
    compare(list_shared_note_files(cached, index_path()), when + ", settled");
  }
  run_and_compare("the run after");
}

// Rewrites one byte of the body of the note file `file` in place: same size, same inode, and
// the modification time put back as it was. Only the change time tells.
void rewrite_keeping_size_and_time(const fs::path& file) {
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  std::string text = testing::get_file(file);
  ASSERT_FALSE(text.empty());
  text.back() = text.back() == 'x' ? 'y' : 'x';
  std::FILE* f = std::fopen(file.c_str(), "r+");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
  std::fclose(f);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// What a first listing of all (no saved index) trusts of what it read before the folders'
// watch started rests on this: a change made after a reading of the coarse real-time clock
// carries a change time no earlier than that reading.
TEST(UnwatchedScanClock, AChangeIsNeverStampedBeforeTheCoarseClock) {
  testing::TempDir dir;
  const fs::path file = dir / "f";
  for (int i = 0; i < 2'000; ++i) {
    timespec before{};
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME_COARSE, &before), 0);
    testing::put_file(file, std::to_string(i));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    ASSERT_GE(timespec_ns(st.st_ctim), timespec_ns(before)) << "write " << i;
  }
}

// A first listing of all reads every file before the watch starts; the look after it (made by
// the next listing, or by the index save at the run's end) must find each file changed after
// its read, however it changed, and trust the others: the next listing (or the next run)
// parses the changed files alone and answers what a full read answers. A change after the look
// is the watch's.
struct UnwatchedChange {
  const char* name;
  int kind;              // see apply_change
  std::uint64_t parses;  // of the listing after the look: the files that changed
  bool look_by_save;
};
class UnwatchedFirstListing : public SavedNoteIndexTest,
                              public ::testing::WithParamInterface<UnwatchedChange> {
 protected:
  void apply_change(int kind) {
    switch (kind) {
      case 0:  // nothing
        return;
      case 1:
        return rewrite_keeping_size_and_time(dir() / "notes/n7.md");
      case 2:
        fs::remove(dir() / "notes/n7.md");
        return;
      case 3:  // a note renamed over another: the old file keeps its inode, under another name
        fs::rename(dir() / "notes/n9.md", dir() / "notes/n7.md");
        return;
      case 4:
        put("notes/added.md",
            testing::note_text("id: added\nupdated_at: '2025-01-09T00:00:00Z'\n", "added"));
        return;
      default:  // a daily note rewritten
        return rewrite_keeping_size_and_time(dir() / "daily/2024-10-10.md");
    }
  }
};

TEST_P(UnwatchedFirstListing, ChangesBetweenReadAndLookAreReadAgain) {
  const UnwatchedChange& c = GetParam();
  std::mt19937_64 rng(7);
  // Enough notes for several pieces of the folder, each read by its own workers.
  for (int i = 0; i < 600; ++i) {
    const std::string id = "n" + std::to_string(i);
    put("notes/" + id + ".md", random_note(rng, id, false));
  }
  put("daily/2024-10-10.md", random_note(rng, "2024-10-10", true));
  settle();
  ASSERT_FALSE(fs::exists(index_path()));
  const fs::path saved = c.look_by_save ? index_path() : fs::path();
  {
    GardenCacheHolder holder;
    const GardenRoot cached = with_garden_caches(root(), &holder);
    start_note_folder_watch(cached, saved);
    compare(list_shared_note_files(cached, saved), "the first listing");
    apply_change(c.kind);
    if (!c.look_by_save) {
      const CallCounter parses(CountedCall::note_file_parse);
      const auto after = list_shared_note_files(cached, saved);
      EXPECT_EQ(parses.count(), c.parses) << "files read again after the look";
      compare(after, "the listing after the change");
      // The watch runs from the look on. A failure (the renamed file's id no longer fits its
      // name) is never kept: it is parsed again too.
      rewrite_keeping_size_and_time(dir() / "notes/n11.md");
      const CallCounter later(CountedCall::note_file_parse);
      const auto watched = list_shared_note_files(cached, saved);
      EXPECT_EQ(later.count(), 1u + (after ? (*after)->failures.size() : 0));
      compare(watched, "after a change the watch saw");
      return;
    }
    // The run ends: the save makes the look, and keeps only what it trusts.
  }
  ASSERT_TRUE(fs::exists(index_path() / "0.index"));
  EXPECT_EQ(run_and_compare("the next run"), c.parses) << "files the saved index left out";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnwatchedFirstListing,
    ::testing::Values(
        UnwatchedChange{"Unchanged", 0, 0, false},
        UnwatchedChange{"RewrittenSameSizeAndTime", 1, 1, false},
        UnwatchedChange{"Removed", 2, 0, false}, UnwatchedChange{"RenamedOver", 3, 1, false},
        UnwatchedChange{"Added", 4, 1, false}, UnwatchedChange{"DailyRewritten", 5, 1, false},
        UnwatchedChange{"UnchangedSaved", 0, 0, true},
        UnwatchedChange{"RewrittenSameSizeAndTimeSaved", 1, 1, true},
        UnwatchedChange{"RemovedSaved", 2, 0, true},
        UnwatchedChange{"RenamedOverSaved", 3, 1, true}, UnwatchedChange{"AddedSaved", 4, 1, true}),
    [](const ::testing::TestParamInfo<UnwatchedChange>& info) { return info.param.name; });

// The bodies of the notes a run's first listing took from the saved index view its mapped
// files. While they are read, the run saves the index again in the background, other saves
// replace its files over and over, and the run's caches (and the index with them) go: every
// body keeps the bytes it was listed with, to the end, and the next run still answers what a
// full read answers.
TEST_F(SavedNoteIndexTest, BodiesFromTheIndexOutliveItsFilesBeingReplaced) {
  const std::uint64_t seed = std::random_device{}();
  std::printf("saved note index, bodies while the index is replaced, seed %llu\n",
              static_cast<unsigned long long>(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  constexpr int kNotes = 600;
  for (int i = 0; i < kNotes; ++i) {
    const std::string id = "n" + std::to_string(i);
    put("notes/" + id + ".md", random_note(rng, id, false));
  }
  settle();
  ASSERT_EQ(run_and_compare("first run, no index"), static_cast<std::uint64_t>(kNotes));

  auto holder = std::make_unique<GardenCacheHolder>();
  const GardenRoot cached = with_garden_caches(root(), holder.get());
  const auto listed = list_shared_note_files(cached, index_path());
  ASSERT_TRUE(listed) << listed.error().message;
  const std::shared_ptr<const SharedNoteListing> listing = *listed;
  std::vector<std::string> expected;
  std::size_t shared = 0;
  for (const auto& note : listing->notes) {
    expected.push_back(note->content.str());
    shared += note->content.is_shared() ? 1 : 0;
  }
  ASSERT_EQ(shared, listing->notes.size()) << "every body was taken from the index in place";

  // Reads every body again and again while the files change under it, each against its copy.
  std::atomic<bool> done{false};
  std::atomic<std::size_t> torn{0}, passes{0};
  std::thread reader([&] {
    while (!done.load() || passes.load() < 3) {
      for (std::size_t i = 0; i < expected.size(); ++i)
        if (listing->notes[i]->content.view() != expected[i]) torn.fetch_add(1);
      passes.fetch_add(1);
    }
  });
  // The run's own save, in the background: more than a thirty-second of the notes rewritten
  // (other bodies, other sizes), settled, and listed again.
  for (int i = 0; i < kNotes / 8; ++i) {
    const std::string id = "n" + std::to_string(rng() % kNotes);
    put("notes/" + id + ".md", random_note(rng, id, false));
  }
  settle();
  compare(list_shared_note_files(cached, index_path()), "after the rewrite");
  // Saves of other notes, each replacing every file of the index.
  for (int round = 0; round < 5; ++round) {
    std::vector<SavedNote> others;
    for (int i = 0; i < kNotes; ++i) {
      domain::NoteDocument note;
      note.id = "n" + std::to_string(i);
      note.content = std::string(50 + rng() % 400, static_cast<char>('a' + round));
      note.updated_at = "2025-01-01T00:00:00Z";
      others.push_back(SavedNote{"notes/" + note.id + ".md", FileStamp{},
                                 std::make_shared<const domain::NoteDocument>(std::move(note))});
    }
    save_note_index(index_path(), root().location().root_dir().string(), std::move(others));
  }
  // The run ends (its save joined, its index gone) while the bodies are still read.
  holder.reset();
  done.store(true);
  reader.join();
  EXPECT_EQ(torn.load(), 0u) << "bodies changed under their readers";
  for (std::size_t i = 0; i < expected.size(); ++i)
    ASSERT_EQ(listing->notes[i]->content.view(), expected[i]) << "note " << i;
  // The stamps of the last saves match no file: the next run reads them all, and answers right.
  run_and_compare("the run after");
}

// A file of the index that is damaged, cut short or not one of ours is read as empty: the run
// reads its notes from their files (and only those) and answers as a full read does, and saves
// a sound index for the next run.
TEST_F(SavedNoteIndexTest, DamagedOrForeignIndexFallsBackToAFullRead) {
  std::mt19937_64 rng(7);
  std::size_t in_first_shard = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string id = "n" + std::to_string(i);
    put("notes/" + id + ".md", random_note(rng, id, false));
    if (xxhash32("notes/" + id + ".md") % kSavedNoteShards == 0) ++in_first_shard;
  }
  ASSERT_GT(in_first_shard, 0u);
  settle();
  ASSERT_EQ(run_and_compare("first run"), 300u);
  const fs::path first_shard = index_path() / "0.index";
  const std::string sound = testing::get_file(first_shard);
  ASSERT_GT(sound.size(), 1'000u);
  // The Garden's folder name sits in the header: flipping one of its bytes makes the file
  // another folder's.
  const std::size_t in_root = sound.find(dir().filename().string());
  ASSERT_NE(in_root, std::string::npos);

  struct Case {
    std::string name;
    std::string bytes;
  };
  auto flipped = [&](std::size_t at) {
    std::string bytes = sound;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    return bytes;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"magic only", sound.substr(0, 8)},
      {"cut in the header", sound.substr(0, in_root + 2)},
      {"cut in a block", sound.substr(0, sound.size() / 2)},
      {"last byte missing", sound.substr(0, sound.size() - 1)},
      {"a byte too many", sound + "x"},
      {"another version", flipped(8)},
      {"another folder", flipped(in_root)},
      {"flipped in a block", flipped(sound.size() / 3)},
      {"flipped at the end", flipped(sound.size() - 1)},
      {"foreign text", "not an index at all, just some text\n"},
      {"a copy of a note", testing::get_file(dir() / "notes/n1.md")},
      {"another file of the index", testing::get_file(index_path() / "1.index")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::put_file(first_shard, c.bytes);
    EXPECT_EQ(run_and_compare(c.name), in_first_shard);
    EXPECT_EQ(run_and_compare(c.name + ", the run after"), 0u) << "no sound index was saved";
  }
  // Every file foreign: every note is read.
  for (std::size_t shard = 0; shard < kSavedNoteShards; ++shard)
    testing::put_file(index_path() / (std::to_string(shard) + ".index"), "foreign");
  EXPECT_EQ(run_and_compare("all foreign"), 300u);
  // A folder where a file of the index should be is no index either.
  fs::remove(first_shard);
  fs::create_directories(first_shard);
  EXPECT_EQ(run_and_compare("a folder in its place"), in_first_shard);
}

// The same file in the older form: version 1, its header and blocks checked with xxHash32.
std::string as_version_one(const std::string& index) {
  std::string out = index;
  EXPECT_EQ(le::load_u32(out.data() + 8), 2u);
  le::store_u32(out.data() + 8, 1);
  const std::size_t header_end = 12 + 4 + le::load_u32(out.data() + 12);
  le::store_u32(out.data() + header_end, xxhash32(std::string_view(out).substr(0, header_end)));
  for (std::size_t at = header_end + 4; at < out.size();) {
    const std::size_t size = le::load_u32(out.data() + at + 4);
    le::store_u32(out.data() + at + 8, xxhash32(std::string_view(out).substr(at + 12, size)));
    at += 12 + size;
  }
  return out;
}

// An index a run of the version before saved is read as it stands: the run after reads no note
// file (nor does the one after that), and answers what a full read answers; a version-1 file
// damaged in a block is refused like a version-2 one.
TEST_F(SavedNoteIndexTest, IndexOfTheVersionBeforeIsStillRead) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 200; ++i) {
    const std::string id = "n" + std::to_string(i);
    put("notes/" + id + ".md", random_note(rng, id, false));
  }
  settle();
  ASSERT_EQ(run_and_compare("first run"), 200u);
  std::vector<std::string> sound;
  for (std::size_t shard = 0; shard < kSavedNoteShards; ++shard) {
    const fs::path file = index_path() / (std::to_string(shard) + ".index");
    sound.push_back(testing::get_file(file));
    testing::put_file(file, as_version_one(sound.back()));
  }
  EXPECT_EQ(run_and_compare("version 1"), 0u);
  EXPECT_EQ(run_and_compare("version 1, the run after"), 0u);
  std::size_t in_first_shard = 0;
  for (int i = 0; i < 200; ++i)
    if (xxhash32("notes/n" + std::to_string(i) + ".md") % kSavedNoteShards == 0) ++in_first_shard;
  std::string damaged = as_version_one(sound[0]);
  damaged[damaged.size() - 3] = static_cast<char>(damaged[damaged.size() - 3] ^ 0x01);
  testing::put_file(index_path() / "0.index", damaged);
  EXPECT_EQ(run_and_compare("version 1, damaged"), in_first_shard);
}

}  // namespace
}  // namespace tavlo::app
