#include "app/storage/notes/note_store.h"

#include <sched.h>
#include <sys/resource.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "app/storage/garden/garden_caches.h"
#include "app/storage/garden/garden_path.h"
#include "app/storage/notes/note_dir_watch.h"
#include "app/storage/notes/note_file.h"
#include "app/storage/notes/saved_note_index.h"
#include "app/storage/notes/unwatched_scan.h"
#include "app/storage/notes/valid_note.h"
#include "app/storage/notes/verified_garden.h"
#include "base/time.h"
#include "base/utf8.h"
#include "domain/hashtags.h"
#include "domain/note_identity.h"
#include "domain/pairing_merge.h"
#include "domain/rfc3339.h"
#include "domain/wiki_links.h"

namespace tavlo::app {

namespace {

// Note files one parallel task reads and parses: enough to outweigh the task's cost (a note
// takes some microseconds), few enough to spread a small Garden over the workers.
constexpr std::size_t kFilesPerTask = 16;
// Notes one parallel task resolves to their files: a path check, two stats for a daily note.
constexpr std::size_t kNotesPerResolve = 512;
// How long after a listing its parses are saved, unless the run ends first (WatchedNotes).
constexpr std::chrono::milliseconds kSaveDelay{1'000};
// Directory entries listed before they are handed to the workers to read: small enough that
// the reads start early, large enough to spread over the workers in tasks of kFilesPerTask.
constexpr std::size_t kEntriesPerPiece = 256;

// The note in the bytes read from `path` (or the read's error).
Result<domain::NoteDocument> read_note_bytes(std::string_view path, Result<std::string> read) {
  std::string bytes = TAVLO_TRY(std::move(read));
  if (!is_valid_utf8(bytes)) return fail("Note is not UTF-8: " + std::string(path));
  return parse_note_file_bytes(path, std::move(bytes));
}

// The head of a text for sorting: its first N bytes held inline, as big-endian words, and its
// size, so that a comparison compares integers (as memcmp orders the bytes, but without its
// call) and the text itself is read only when the heads cannot tell. It does not hold the text,
// which keeps the keys a listing sorts small: a key moves as the sort swaps it.
template <std::size_t N>
class InlineTextHead {
  static_assert(N % 8 == 0);

 public:
  // What compare answers when both texts are longer than N and their heads agree.
  static constexpr int kUndecided = 2;
  InlineTextHead() = default;
  explicit InlineTextHead(std::string_view text)
      : size_(static_cast<std::uint32_t>(
            std::min<std::size_t>(text.size(), std::numeric_limits<std::uint32_t>::max()))) {
    std::array<unsigned char, N> head{};
    std::memcpy(head.data(), text.data(), std::min(N, text.size()));
    for (std::size_t w = 0; w < N / 8; ++w) {
      std::uint64_t word = 0;
      std::memcpy(&word, head.data() + 8 * w, 8);
      // Big-endian: the text's first byte is the word's most significant.
      if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
      words_[w] = word;
    }
  }
  // -1, 0 or 1 as the texts compare byte by byte, or kUndecided.
  int compare(const InlineTextHead& other) const {
    // Past the end of the shorter text its head holds zeros, which sort at or below any byte
    // the longer one holds there, as the shorter text sorts first. A difference found is the
    // texts' own; equal heads leave the sizes and the rest to decide.
    for (std::size_t w = 0; w < N / 8; ++w)
      if (words_[w] != other.words_[w]) return words_[w] < other.words_[w] ? -1 : 1;
    if (size_ <= N || other.size_ <= N)
      return size_ < other.size_ ? -1 : size_ > other.size_ ? 1 : 0;
    return kUndecided;
  }

 private:
  std::array<std::uint64_t, N / 8> words_{};
  std::uint32_t size_ = 0;
};

// A note's place in the listing's order: the heads of its update time and id, and where it is.
struct ListingKey {
  InlineTextHead<24> updated_at;
  InlineTextHead<16> id;
  std::uint32_t index = 0;
  bool daily = false;  // the id is a date: a second file may hold the identity
};
// The key of `note`, a note or its summary.
template <class Note>
ListingKey listing_key_of(const Note& note, std::size_t index) {
  return ListingKey{InlineTextHead<24>(note.updated_at), InlineTextHead<16>(note.id),
                    static_cast<std::uint32_t>(index), domain::is_daily_date(note.id)};
}
// -1, 0 or 1 as `a` and `b` compare byte by byte.
int text_order(std::string_view a, std::string_view b) {
  const int order = a.compare(b);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

template <class Listing>
using ItemOf = typename decltype(Listing::notes)::value_type;
// Only a listing of shared notes is visited (ListingVisit).
template <class Listing>
constexpr bool kVisited =
    std::is_same_v<ItemOf<Listing>, std::shared_ptr<const domain::NoteDocument>>;

// What a listing's item says of its note: items are notes, summaries or shared notes.
template <class T>
const T& listed(const T& item) {
  return item;
}
template <class T>
const T& listed(const std::shared_ptr<const T>& item) {
  return *item;
}

// A kept parse as the listing's item: shared as it is where the item is a shared note, else a
// copy.
template <class Make>
auto make_from_kept(const Make& make, const std::shared_ptr<const domain::NoteDocument>& kept) {
  if constexpr (std::is_invocable_v<Make, std::shared_ptr<const domain::NoteDocument>>)
    return make(kept);
  else
    return make(domain::NoteDocument(*kept));
}

// The notes a listing parsed, by Garden path, each with the stamp its file had just before it was
// read: a file whose stamp is unchanged holds the same bytes, so its parse is reused (a search
// over 10,000 notes then reads none of them again). A file that changed after its stamp was
// taken gets a new stamp and is read anew next time, so a reused parse is never older than the
// file; a file changed within the last two seconds is not kept at all (see `settled`). One per
// Garden (GardenCaches); unreadable and invalid files are never kept.
class ParsedNoteCache {
 public:
  using Stamp = GardenDirReader::FileStamp;
  struct Entry {
    Stamp stamp;
    std::shared_ptr<const domain::NoteDocument> note;
  };

  // File times advance in clock ticks of a few milliseconds, so a file written again within the
  // tick it was read in keeps its stamp. Only a file whose times are well before the listing's
  // start is kept; a newer one is read again until it has settled.
  static bool settled(const Stamp& stamp, std::int64_t listed_at_ns) {
    constexpr std::int64_t kSettleNs = 2'000'000'000;
    return std::max(stamp.modified_ns, stamp.changed_ns) < listed_at_ns - kSettleNs;
  }

  std::shared_ptr<const domain::NoteDocument> find(const std::string& path,
                                                   const Stamp& stamp) const {
    const std::shared_lock lock(mutex_);
    auto it = entries_.find(path);
    return it != entries_.end() && it->second.stamp == stamp ? it->second.note : nullptr;
  }
  // Keeps `fresh` and forgets every other entry of `dir` that the listing did not name.
  // `for_each_listed(each)` calls `each` with every entry the listing named.
  template <class ForEachListed>
  void update(std::string_view dir, std::vector<std::pair<std::string, Entry>> fresh,
              const ForEachListed& for_each_listed) {
    const std::unique_lock lock(mutex_);
    std::unordered_set<std::string_view> named;
    for_each_listed([&](const GardenEntry& entry) { named.insert(entry.path); });
    std::erase_if(entries_, [&](const auto& item) {
      const std::string& path = item.first;
      return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/' &&
             !named.contains(path);
    });
    for (auto& [path, entry] : fresh) entries_.insert_or_assign(std::move(path), std::move(entry));
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// A parse the shared listing keeps, with the stamp its file had before it was read when that
// stamp may be saved (settled, and taken because the Garden saves its index).
struct WatchedParse {
  std::shared_ptr<const domain::NoteDocument> note;
  std::optional<FileStamp> stamp;
};

// One piece of a directory's listing with the parse of each entry that has one, beside it.
struct ParsedPiece {
  std::vector<GardenEntry> entries;
  std::vector<std::optional<WatchedParse>> parses;
};

// Gives the calling thread alone (a nice value set for a thread id holds for that thread on
// Linux) the lowest priority, for the index save beside a run's first search: the search's
// workers come first. A refusal leaves the thread as it was; it only runs sooner.
void lower_this_thread_priority() {
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
}

// The folders a Garden's notes lie in, as NoteDirWatch and UnwatchedScan take them.
std::vector<std::string> note_dir_names() {
  return {std::string(kNotesDir), std::string(kDailyDir)};
}

// Adds the parse of `path` to what a save writes, if it may be saved.
void add_saved_note(std::vector<SavedNote>& notes, const std::string& path,
                    const WatchedParse& parse) {
  if (parse.stamp && can_save_note(*parse.note))
    notes.push_back(SavedNote{path, *parse.stamp, parse.note});
}

// The notes the shared listing parsed, kept while a NoteDirWatch of the Garden's note folders
// names every file that changed since: a listing then reads only the named files and stats
// none of the others, and while nothing changed the answer is the last one, the very objects.
// With a saved index (saved_note_index.h) the first listing after the watch started takes the
// parses of the files whose stamps it saved, and the parses are saved again, in the background,
// once enough of them were read from their files. One per file-system Garden (GardenCaches).
struct WatchedNotes {
  std::mutex mutex;  // one listing at a time; guards everything below
  std::unique_ptr<NoteDirWatch> watch;
  // No watch yet: the listing to come reads every file anyway (there is no saved index to take
  // parses from), before the watch starts, and the watch starts after it (UnwatchedScan).
  bool watch_deferred = false;
  // The system refused the watch once: a restart starts it at once, and without it every
  // listing looks at each file.
  bool watch_refused = false;
  // The listing that read every file before the watch started, whose files are still to be
  // looked at again (check_unwatched_scan): nothing it kept is used before that look, which the
  // next listing or the save, whichever comes first, makes.
  std::shared_ptr<const UnwatchedScan> unchecked;
  // The folder watched: a moved Garden keeps its identity, and so its caches, in a new folder.
  std::filesystem::path root;
  // Valid parses by Garden path, read after the watch started. Unreadable files are not kept.
  std::unordered_map<std::string, WatchedParse> parsed;
  // The parses of the listing that found `parsed` empty (the first after a start), not yet in
  // it, as that listing's pieces: a Garden's first listing reads every file, and inserting
  // 50,000 of them one by one (or only moving them into one list) would lengthen it by a
  // fifth, while the map is wanted only by a later listing that reads some files again
  // (index_parsed). Shared with a save running in the background, which reads them and
  // changes nothing.
  std::shared_ptr<std::vector<ParsedPiece>> unindexed;

  // Starts the watch, then looks at every file the unwatched listing read (UnwatchedScan): one
  // that may have changed since its read is forgotten, as if the watch had named it, so that
  // the next listing reads it again, and every other one gets the stamp a save keeps it by.
  void check_unwatched_scan() {
    const std::shared_ptr<const UnwatchedScan> scan = std::exchange(unchecked, nullptr);
    if (!scan) return;
    // First the watch: a change from now on is its event, one before shows in the file's ctime.
    watch = NoteDirWatch::start(root, note_dir_names());
    if (!watch) watch_refused = true;
    UnwatchedScan::Folders folders = scan->reopen();
    if (!watch || folders.keep_nothing || !unindexed) {
      parsed.clear();
      unindexed.reset();
      listing.reset();
      unsaved = 0;
      return;
    }
    // Entries made or removed meanwhile: the folders are listed again.
    if (folders.entries_changed) listing.reset();
    std::atomic<bool> dropped{false};
    std::vector<ParsedPiece>& pieces = *unindexed;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pieces.size()),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t p = range.begin(); p != range.end(); ++p) {
                          ParsedPiece& piece = pieces[p];
                          for (std::size_t i = 0; i < piece.parses.size(); ++i) {
                            if (!piece.parses[i]) continue;
                            const GardenEntry& entry = piece.entries[i];
                            const bool daily = entry.path.starts_with(kDailyDir) &&
                                               entry.path.size() > kDailyDir.size() &&
                                               entry.path[kDailyDir.size()] == '/';
                            const auto stamp = scan->stamp_if_unchanged(
                                folders.dirs[daily ? 1 : 0].get(), entry.name);
                            if (!stamp) {
                              piece.parses[i].reset();
                              dropped.store(true, std::memory_order_relaxed);
                            } else if (ParsedNoteCache::settled(*stamp, scan->started_ns())) {
                              piece.parses[i]->stamp = *stamp;
                            }
                          }
                        }
                      });
    if (dropped.load()) listing.reset();
  }

  void index_parsed() {
    if (!unindexed) return;
    // While a save still reads the pieces they are copied, else moved.
    const bool shared = saving && !saving->done.load();
    std::size_t count = 0;
    for (const ParsedPiece& piece : *unindexed) count += piece.entries.size();
    parsed.reserve(parsed.size() + count);
    for (ParsedPiece& piece : *unindexed) {
      for (std::size_t i = 0; i < piece.parses.size(); ++i) {
        if (!piece.parses[i]) continue;
        if (shared)
          parsed.insert_or_assign(piece.entries[i].path, *piece.parses[i]);
        else
          parsed.insert_or_assign(std::move(piece.entries[i].path), std::move(*piece.parses[i]));
      }
    }
    unindexed.reset();
  }
  std::shared_ptr<const SharedNoteListing> listing;  // the last answer; null once anything changed
  std::uint64_t generation = 0;

  // Where the parses are saved between runs; empty: nowhere.
  std::filesystem::path saved_path;
  // The index loaded when the watch (re)started, for the listing that follows only: read on
  // the workers while that listing lists the first folder, whose reads wait for it.
  struct LoadingIndex {
    tbb::task_group group;
    std::shared_ptr<const SavedNoteIndex> index;  // once `done`
    std::atomic<bool> done{false};
    ~LoadingIndex() { group.wait(); }
    // The index, once loaded; waits for it.
    const SavedNoteIndex* wait() {
      group.wait();
      return index.get();
    }
  };
  std::unique_ptr<LoadingIndex> saved;
  // Parses with a saved stamp read from their files since the index was last saved.
  std::size_t unsaved = 0;

  // Saves the stamped parses in the background when the index lacks more than a few of them: a
  // rewrite costs the whole Garden, so it waits for a thirty-second of the notes to be read
  // (and is made at once after a listing that found no index). A save still running is left to
  // finish; the next listing asks again.
  void save_if_due(std::size_t listed) {
    if (saved_path.empty() || unsaved == 0 || unsaved <= listed / 32) return;
    if (saving && !saving->done.load()) return;
    std::vector<SavedNote> notes;
    notes.reserve(parsed.size());
    for (const auto& [path, parse] : parsed) add_saved_note(notes, path, parse);
    unsaved = 0;
    if (saver.joinable()) saver.join();
    saving = std::make_shared<SaveState>();
    // The unindexed pieces (a first listing's) are gathered by the saver itself, so that the
    // listing answers without waiting for 50,000 paths to be copied.
    saver = std::jthread([this, state = saving, path = saved_path, root_dir = root.string(),
                          notes = std::move(notes), scan = unchecked,
                          pieces = std::shared_ptr<const std::vector<ParsedPiece>>(unindexed)](
                             const std::stop_token& hurry) mutable {
      lower_this_thread_priority();
      // The index serves the next run, not this one: the save waits until the search that
      // listed the notes has long answered, since even at the lowest priority its work (a
      // pass over every parse, megabytes encoded and written) slowed that search's later
      // steps by a tenth. Letting go of the Garden's caches (at the end of a run) ends the
      // wait, so a run never ends without its save.
      {
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        never.wait_for(lock, hurry, kSaveDelay, [] { return false; });
      }
      // The files of a listing made before the watch started get their stamps (or are left out)
      // by the look after it, unless a listing made that look already. A listing that started
      // again since forgot this one's parses: none of them has a stamp then. The saver is joined
      // before the rest of the state goes.
      if (scan) {
        const std::lock_guard lock(mutex);
        if (unchecked == scan) check_unwatched_scan();
      }
      if (pieces) {
        for (const ParsedPiece& piece : *pieces)
          for (std::size_t i = 0; i < piece.parses.size(); ++i)
            if (piece.parses[i]) add_saved_note(notes, piece.entries[i].path, *piece.parses[i]);
        // Let go before the save counts as done: index_parsed then moves the pieces.
        pieces.reset();
      }
      // A failed save leaves the files it did not write as they were; the next run reads more
      // notes from their files.
      save_note_index(path, root_dir, std::move(notes));
      state->done.store(true);
    });
  }
  struct SaveState {
    std::atomic<bool> done{false};
  };
  std::shared_ptr<SaveState> saving;
  std::jthread saver;  // last: joined before the rest goes
};

// Whether a listed piece holds `count` entries or more (its records are counted).
bool piece_holds(const GardenDirPiece& piece, std::size_t count) {
  if (piece.built) return piece.built->entries.size() + piece.built->refused.size() >= count;
  std::size_t held = 0;
  for (std::size_t at = 0; at < piece.records.size() && held < count; ++held)
    at += 2 + static_cast<unsigned char>(piece.records[at + 1]);
  return held >= count;
}

// How many threads a listing may keep busy: the arena's, or fewer where the process allows
// fewer.
std::size_t allowed_threads() {
  const auto arena = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
  const std::size_t allowed =
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  return std::max<std::size_t>(1, std::min(arena, allowed));
}

// Reads the pieces of a large directory on threads that each have a descriptor table of their
// own. Threads that share the process's table contend for it on every open and close (its
// lock, and the count of the directory's descriptor that each open relative to it takes): 50,000
// notes read on seven such threads took two and a half times as long as on seven with tables
// of their own. A thread's table is a copy of the process's made as it starts, so the
// directory's descriptor, opened before, is there; it holds the process's other open files
// until the thread ends with the listing, a few milliseconds later, and the thread opens nothing
// that outlives it. The listing's thread, which keeps the process's table, reads with them
// once it has listed the directory. A piece is built and sized by the thread that takes it,
// then read in stretches that idle threads help with, so that the last pieces end together.
template <class Piece>
class OwnTableReaders {
 public:
  using Prepare = std::function<void(Piece&)>;
  using Read = std::function<void(Piece&, std::size_t, std::size_t)>;
  OwnTableReaders(Prepare prepare, Read read, std::size_t threads)
      : prepare_(std::move(prepare)), read_(std::move(read)) {
    threads_.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
      try {
        threads_.emplace_back([this] {
          // Without a table of its own (refused) the thread reads all the same, through the
          // shared one.
          (void)::unshare(CLONE_FILES);
          work();
        });
      } catch (const std::system_error&) {
        // No thread to be had (a process or memory limit): those started, and the listing's
        // own thread in `finish`, read everything.
        break;
      }
    }
  }
  OwnTableReaders(const OwnTableReaders&) = delete;
  OwnTableReaders& operator=(const OwnTableReaders&) = delete;
  ~OwnTableReaders() { finish_and_join(); }

  // A listed piece, to read (from the listing's thread).
  void add(Piece& piece) {
    {
      const std::lock_guard lock(mutex_);
      listed_.push_back(&piece);
    }
    changed_.notify_one();
  }
  // No piece comes after: the calling thread reads with the others until every piece is read.
  // An exception a reader met is thrown here.
  void finish() {
    finish_and_join();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  void finish_and_join() {
    if (threads_.empty() && finished_) return;
    {
      const std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
    work();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }
  // Takes pieces to build, else helps with stretches left in built ones, until none are left.
  void work() {
    try {
      for (;;) {
        Piece* piece = nullptr;
        bool build = false;
        {
          std::unique_lock lock(mutex_);
          for (;;) {
            std::erase_if(open_, [](Piece* p) {
              return p->next_entry.load(std::memory_order_relaxed) >= p->read.size();
            });
            if (!listed_.empty()) {
              piece = listed_.front();
              listed_.pop_front();
              build = true;
              break;
            }
            if (!open_.empty()) {
              piece = open_.front();
              break;
            }
            if (finished_) return;
            changed_.wait(lock);
          }
        }
        if (build) {
          prepare_(*piece);
          {
            const std::lock_guard lock(mutex_);
            open_.push_back(piece);
          }
          changed_.notify_all();
        }
        const std::size_t size = piece->read.size();
        for (std::size_t begin = 0; (begin = piece->next_entry.fetch_add(
                                         kFilesPerTask, std::memory_order_relaxed)) < size;)
          read_(*piece, begin, std::min(size, begin + kFilesPerTask));
      }
    } catch (...) {
      const std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
      // The pieces this thread did not finish are not read: the listing fails with the error.
    }
  }

  Prepare prepare_;
  Read read_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Piece*> listed_;   // guarded by mutex_: to build
  std::vector<Piece*> open_;    // guarded by mutex_: built, with stretches left
  bool finished_ = false;       // guarded by mutex_
  std::exception_ptr failure_;  // guarded by mutex_ until the threads are joined
  std::vector<std::thread> threads_;
};

// Appends the notes of one directory, each turned into the listing's item by `make` as soon as
// it is parsed, so that a listing of summaries never holds the files' bytes and contents all at
// once. Failures of single files and entries are recorded, not answered. Files are read and
// parsed in parallel, each piece of the directory as soon as it is listed, so that listing
// 50,000 entries and checking their names overlaps the reads; the results keep the
// directory's order. With `visit`, each note taken in is visited on the worker that took it, and
// the answers are appended beside the notes. With `keys` (shared notes only, which stay where
// they are), each note's key is made there too, while the note is cached, and appended beside it.
template <class Listing, class Make>
Result<void> list_note_dir(const VerifiedGarden& garden, std::string_view dir_name,
                           const Make& make, Listing& out, WatchedNotes* watched,
                           ListingVisit* visit, std::vector<ListingKey>* keys) {
  auto dir = TAVLO_TRY(normalize_garden_path(dir_name));
  auto exists = TAVLO_TRY(garden.exists(dir));
  if (!exists) return {};

  const GardenDirReader reader(garden, dir);
  // A watched Garden keeps parses by the watch's word, others by each file's stamp.
  ParsedNoteCache* cache = watched ? nullptr : garden_cache<ParsedNoteCache>(garden.root());
  // A listing before the watch started reads each file alone, and looks at it afterwards
  // (WatchedNotes::check_unwatched_scan).
  const bool unwatched = watched && !watched->watch;
  // A watched Garden whose parses are saved stamps each file before reading it.
  const bool stamp_watched = watched && !unwatched && !watched->saved_path.empty();
  // Null until the index is loaded (or when there is none to load).
  const SavedNoteIndex* saved = nullptr;
  auto* loading = watched ? watched->saved.get() : nullptr;
  if (loading && loading->done.load(std::memory_order_acquire)) {
    saved = loading->wait();
    loading = nullptr;
  }
  std::atomic<std::size_t> unsaved = 0;
  const std::int64_t listed_at_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
  struct Piece {
    // As listed, until a worker builds `listed` from it: the listing thread only reads.
    GardenDirPiece raw;
    GardenDirListing listed;
    std::vector<std::optional<Result<ItemOf<Listing>>>> read;
    std::vector<const void*> answers;  // visit's, beside `read`
    std::vector<ListingKey> keys;      // beside `read`, with `keys`
    std::vector<std::optional<ParsedNoteCache::Entry>> fresh;
    std::vector<std::optional<WatchedParse>> watched_fresh;
    // The stamps of a piece listed while the index still loaded, taken meanwhile (one per
    // entry); empty: taken as the piece is read.
    std::vector<std::optional<ParsedNoteCache::Stamp>> stamps;
    bool only_notes = false;             // built, and the entries that are no note files are gone
    std::atomic<std::size_t> failed{0};  // entries of `read` that hold an error
    std::atomic<std::size_t> next_entry{0};  // the first entry no reader took (OwnTableReaders)
  };
  auto keep_notes = [](Piece& piece) {
    if (piece.only_notes) return;
    piece.listed = build_garden_dir_piece(std::move(piece.raw));
    std::erase_if(piece.listed.entries, [](const GardenEntry& entry) {
      return !entry.is_file || !entry.path.ends_with(".md");
    });
    piece.only_notes = true;
  };
  // Stamps a piece that waits for the index: the stamps, all wanted if an index is there, need
  // only the watch, which started before the listing; the workers take them while the index
  // is read rather than after.
  auto stamp_piece = [&](Piece& piece) {
    keep_notes(piece);
    const std::vector<GardenEntry>& entries = piece.listed.entries;
    piece.stamps.resize(entries.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, entries.size(), kFilesPerTask),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t i = range.begin(); i != range.end(); ++i)
                          piece.stamps[i] = reader.stamp(entries[i]);
                      });
  };
  // Sizes a piece's slots for its entries, once they are built.
  auto prepare_piece = [&](Piece& piece) {
    keep_notes(piece);
    const std::size_t size = piece.listed.entries.size();
    piece.read.resize(size);
    if (cache) piece.fresh.resize(size);
    if (watched) piece.watched_fresh.resize(size);
    if (visit) piece.answers.resize(size);
    if (keys) piece.keys.resize(size);
  };
  // Reads (or takes from what was kept) the entries [begin, end) of a prepared piece.
  auto read_range = [&](Piece& piece, std::size_t begin, std::size_t end) {
    std::vector<GardenEntry>& entries = piece.listed.entries;
    // Counted here and added once: one counter shared by every worker, counted per note,
    // would go from core to core.
    std::size_t task_unsaved = 0;
    std::size_t task_failed = 0;
    for (std::size_t i = begin; i != end; ++i) {
      std::optional<ParsedNoteCache::Stamp> stamp;
      std::shared_ptr<const domain::NoteDocument> kept;
      if (watched) {
        // Only read here while the listing holds the watch's lock.
        if (auto it = watched->parsed.find(entries[i].path); it != watched->parsed.end())
          kept = it->second.note;
        // Without a saved index the stamp comes with the read, from its descriptor.
        if (!kept && saved)
          stamp = piece.stamps.empty() ? reader.stamp(entries[i]) : piece.stamps[i];
        if (!kept && saved && stamp) {
          if (auto note = saved->find(entries[i].path, *stamp)) {
            auto shared = std::make_shared<const domain::NoteDocument>(std::move(*note));
            piece.read[i] = make_from_kept(make, shared);
            piece.watched_fresh[i] = WatchedParse{std::move(shared), stamp};
            continue;
          }
        }
      } else if (cache && (stamp = reader.stamp(entries[i]))) {
        kept = cache->find(entries[i].path, *stamp);
      }
      if (kept) {
        piece.read[i] = make_from_kept(make, kept);
        continue;
      }
      FileStamp read_stamp;
      auto note = read_note_bytes(entries[i].path,
                                  unwatched ? reader.read_listed(entries[i], kNoteFileLimit)
                                            : reader.read(entries[i], kNoteFileLimit,
                                                          stamp_watched ? &read_stamp : nullptr));
      if (stamp_watched && read_stamp.inode != 0) stamp = read_stamp;
      if (!note) {
        piece.read[i] = std::unexpected(std::move(note.error()));
        ++task_failed;
        continue;
      }
      const bool settled = stamp && ParsedNoteCache::settled(*stamp, listed_at_ns);
      if (watched || settled) {
        auto shared = std::make_shared<const domain::NoteDocument>(std::move(*note));
        piece.read[i] = make_from_kept(make, shared);
        if (watched) {
          // An unwatched listing's parses get their stamps from the look after it.
          if (settled || unwatched) ++task_unsaved;
          piece.watched_fresh[i] = WatchedParse{std::move(shared), settled ? stamp : std::nullopt};
        } else {
          piece.fresh[i].emplace(ParsedNoteCache::Entry{*stamp, std::move(shared)});
        }
        continue;
      }
      piece.read[i] = make(std::move(*note));
    }
    if (task_unsaved != 0) unsaved.fetch_add(task_unsaved, std::memory_order_relaxed);
    if (task_failed != 0) piece.failed.fetch_add(task_failed, std::memory_order_relaxed);
    // Keyed and visited right after the task's reads, while their bytes are still cached.
    if constexpr (kVisited<Listing>) {
      for (std::size_t i = begin; i != end; ++i) {
        const auto& item = *piece.read[i];
        if (!item) continue;
        if (keys) piece.keys[i] = listing_key_of(**item, 0);
        if (visit) piece.answers[i] = visit->visit(*item);
      }
    }
  };
  auto read_piece = [&](Piece& piece) {
    prepare_piece(piece);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, piece.read.size(), kFilesPerTask),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        read_range(piece, range.begin(), range.end());
                      });
  };
  // Stable addresses: a piece is read by the workers while the next ones are listed.
  std::deque<Piece> pieces;
  tbb::task_group reads;
  // Pieces listed while the index still loads wait for it, stamped meanwhile.
  std::vector<Piece*> held;
  tbb::task_group stamping;
  auto read_held = [&] {
    saved = loading->wait();
    loading = nullptr;
    stamping.wait();
    for (Piece* piece : held) reads.run([&read_piece, piece] { read_piece(*piece); });
    held.clear();
  };
  // A first listing without a saved index reads every file: a directory of more than one
  // piece is read on threads with descriptor tables of their own, the listing's thread last.
  const bool reads_every_file = watched && watched->parsed.empty() && loading == nullptr;
  const std::size_t threads = allowed_threads();
  std::optional<OwnTableReaders<Piece>> own_tables;
  bool decided = false;
  const Result<void> listed =
      garden.list_in_pieces(dir, kEntriesPerPiece, [&](GardenDirPiece&& part) {
        Piece& piece = pieces.emplace_back();
        piece.raw = std::move(part);
        if (loading && !loading->done.load(std::memory_order_acquire)) {
          held.push_back(&piece);
          stamping.run([&stamp_piece, &piece] { stamp_piece(piece); });
          return;
        }
        if (loading) read_held();
        if (!decided) {
          decided = true;
          // Only the last piece of a directory is short.
          if (reads_every_file && threads > 1 && !piece.raw.built &&
              piece_holds(piece.raw, kEntriesPerPiece))
            own_tables.emplace(prepare_piece, read_range, threads - 1);
        }
        if (own_tables)
          own_tables->add(piece);
        else
          reads.run([&read_piece, &piece] { read_piece(piece); });
      });
  if (loading) read_held();
  stamping.wait();
  if (own_tables) own_tables->finish();
  reads.wait();
  if (!listed) {
    return fail(listed.error().kind, "Cannot list notes in " + dir + ": " + listed.error().message,
                listed.error().os_code);
  }

  // An entry the listing refused (a link, a name that is not UTF-8) fails alone, like a file
  // that cannot be read; as with other entries, only those named as notes count.
  for (Piece& piece : pieces) {
    for (RefusedGardenEntry& refused : piece.listed.refused) {
      if (!refused.name.ends_with(".md")) continue;
      out.failures.push_back(
          NoteListFailure{std::move(refused.path), std::move(refused.error.message)});
    }
  }
  if (cache) {
    std::vector<std::pair<std::string, ParsedNoteCache::Entry>> kept;
    for (Piece& piece : pieces) {
      for (std::size_t i = 0; i < piece.fresh.size(); ++i)
        if (piece.fresh[i])
          kept.emplace_back(piece.listed.entries[i].path, std::move(*piece.fresh[i]));
    }
    cache->update(dir, std::move(kept), [&](auto&& each) {
      for (const Piece& piece : pieces)
        for (const GardenEntry& entry : piece.listed.entries) each(entry);
    });
  }
  if (watched) watched->unsaved += unsaved.load();
  // Nothing was kept to forget: the parses wait, unindexed, for a listing that needs them
  // (moved there below, once the failures have taken their paths).
  const bool keep_unindexed = watched && watched->parsed.empty();
  if (watched && !keep_unindexed) {
    std::unordered_set<std::string_view> named;
    for (const Piece& piece : pieces)
      for (const GardenEntry& entry : piece.listed.entries) named.insert(entry.path);
    std::erase_if(watched->parsed, [&](const auto& item) {
      const std::string& path = item.first;
      return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/' &&
             !named.contains(path);
    });
    for (Piece& piece : pieces)
      for (std::size_t i = 0; i < piece.watched_fresh.size(); ++i)
        if (piece.watched_fresh[i])
          watched->parsed.insert_or_assign(piece.listed.entries[i].path,
                                           std::move(*piece.watched_fresh[i]));
  }
  // The notes are moved into the listing side by side, each piece into a stretch of its own:
  // one thread moving 50,000 notes with their keys and answers held every other worker idle
  // after the last read. The failures, few (each piece counted its own), are taken in order
  // as the stretches are found; a piece without one is not looked into.
  const std::size_t first_note = out.notes.size();
  std::vector<std::size_t> stretch(pieces.size());
  std::size_t taken = first_note;
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    Piece& piece = pieces[p];
    stretch[p] = taken;
    const std::size_t failed = piece.failed.load(std::memory_order_relaxed);
    taken += piece.read.size() - failed;
    if (failed == 0) continue;
    for (std::size_t i = 0; i < piece.read.size(); ++i) {
      Result<ItemOf<Listing>>& item = *piece.read[i];
      if (!item) {
        out.failures.push_back(NoteListFailure{std::move(piece.listed.entries[i].path),
                                               std::move(item.error().message)});
      }
    }
  }
  // Keys and answers run beside the notes, from the listing's first directory on.
  const std::size_t first_key = keys ? keys->size() : 0;
  const std::size_t first_answer = visit ? visit->answers.size() : 0;
  out.notes.resize(taken);
  if (keys) keys->resize(first_key + (taken - first_note));
  if (visit) visit->answers.resize(first_answer + (taken - first_note));
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pieces.size()),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t p = range.begin(); p != range.end(); ++p) {
                        Piece& piece = pieces[p];
                        std::size_t at = stretch[p];
                        for (std::size_t i = 0; i < piece.read.size(); ++i) {
                          Result<ItemOf<Listing>>& item = *piece.read[i];
                          if (!item) continue;
                          if (keys) {
                            ListingKey& key = (*keys)[first_key + (at - first_note)];
                            key = piece.keys[i];
                            key.index = static_cast<std::uint32_t>(at);
                          }
                          out.notes[at] = std::move(*item);
                          if (visit)
                            visit->answers[first_answer + (at - first_note)] = piece.answers[i];
                          ++at;
                        }
                      }
                    });
  if (keep_unindexed) {
    if (!watched->unindexed) watched->unindexed = std::make_shared<std::vector<ParsedPiece>>();
    for (Piece& piece : pieces)
      watched->unindexed->push_back(
          ParsedPiece{std::move(piece.listed.entries), std::move(piece.watched_fresh)});
  }
  return {};
}

std::string both_paths_text(std::string_view id) {
  std::string text = "notes/";
  text += id;
  text += ".md; daily/";
  text += id;
  text += ".md";
  return text;
}

// The listing of "notes" and "daily" with every note turned into an item by `make`; items carry
// the note's `id` and `updated_at`.
template <class Listing, class Make>
Result<Listing> list_notes_as(const GardenRoot& root, const Make& make,
                              WatchedNotes* watched = nullptr, ListingVisit* visit = nullptr) {
  auto garden = TAVLO_TRY(VerifiedGarden::open(root));
  Listing listing;
  if (visit) visit->answers.clear();
  // Shared notes are keyed as they are read; others, which move, once listed.
  std::vector<ListingKey> all_keys;
  for (std::string_view dir : {kNotesDir, kDailyDir}) {
    TAVLO_TRY(list_note_dir(garden, dir, make, listing, watched, visit,
                            kVisited<Listing> ? &all_keys : nullptr));
  }

  // Keep only notes whose identity resolves to one file; a date identity with a file in both
  // directories drops both notes, each with its own failure.
  //
  // Update times compare as texts, byte by byte, not as instants. The keys are sorted side by
  // side, each holding the first bytes of its note's two texts: most comparisons then read no
  // note. Notes not keyed as they were read are resolved and given their keys in one pass over
  // the notes, side by side: each reads a note that is no longer in the cache.
  const bool keyed = all_keys.size() == listing.notes.size();
  if (!keyed) all_keys.assign(listing.notes.size(), ListingKey{});
  // The notes whose identity has a file in both directories, with the message: few (most
  // Gardens have none), so held apart rather than in a slot per note, which cost every listing
  // megabytes made, zeroed and let go.
  std::mutex conflicts_mutex;
  std::vector<std::pair<std::size_t, std::string>> conflicts;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, listing.notes.size(), kNotesPerResolve),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        if (!keyed) all_keys[i] = listing_key_of(listed(listing.notes[i]), i);
                        // Only a date identity can have a second file: any other id is its file's
                        // name (which the listing checked: UTF-8, one path part) and resolves to
                        // "notes/{id}.md" with no look-up, as note_file_path would, which spares it
                        // two paths a note.
                        if (all_keys[i].daily) {
                          if (auto resolved = note_file_path(garden, listed(listing.notes[i]).id);
                              !resolved) {
                            const std::lock_guard lock(conflicts_mutex);
                            conflicts.emplace_back(i, std::move(resolved.error().message));
                          }
                        }
                      }
                    });
  // Without conflicts (the common case) every key is sorted as it stands.
  std::vector<ListingKey> keys;
  if (!conflicts.empty()) {
    // In the notes' order, as their failures were always added.
    std::ranges::sort(conflicts, {}, &std::pair<std::size_t, std::string>::first);
    keys.reserve(all_keys.size() - conflicts.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < all_keys.size(); ++i) {
      if (next < conflicts.size() && conflicts[next].first == i) {
        listing.failures.push_back(NoteListFailure{both_paths_text(listed(listing.notes[i]).id),
                                                   std::move(conflicts[next].second)});
        ++next;
      } else {
        keys.push_back(all_keys[i]);
      }
    }
  } else {
    keys = std::move(all_keys);
  }
  // A note's texts are read only where the heads of two keys cannot tell them apart.
  constexpr int kUndecided = InlineTextHead<8>::kUndecided;
  tbb::parallel_sort(keys.begin(), keys.end(), [&](const ListingKey& a, const ListingKey& b) {
    int by_time = a.updated_at.compare(b.updated_at);
    if (by_time == kUndecided)
      by_time = text_order(listed(listing.notes[a.index]).updated_at,
                           listed(listing.notes[b.index]).updated_at);
    if (by_time != 0) return by_time > 0;
    int by_id = a.id.compare(b.id);
    if (by_id == kUndecided)
      by_id = text_order(listed(listing.notes[a.index]).id, listed(listing.notes[b.index]).id);
    return by_id < 0;
  });
  // Gathered side by side: each item is read from a place the cache no longer holds.
  std::vector<ItemOf<Listing>> sorted(keys.size());
  std::vector<const void*> sorted_answers(visit ? keys.size() : 0);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, keys.size(), kNotesPerResolve),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t k = range.begin(); k != range.end(); ++k) {
                        sorted[k] = std::move(listing.notes[keys[k].index]);
                        if (visit) sorted_answers[k] = visit->answers[keys[k].index];
                      }
                    });
  listing.notes = std::move(sorted);
  if (visit) visit->answers = std::move(sorted_answers);
  std::stable_sort(
      listing.failures.begin(), listing.failures.end(),
      [](const NoteListFailure& a, const NoteListFailure& b) { return a.path < b.path; });
  return listing;
}

// Starts (or starts again) the watch of the Garden's note folders and forgets every parse kept
// before: the next listing reads every file, or takes it from the saved index loaded here.
// With `watched.mutex` held.
void restart_watch(WatchedNotes& watched, const GardenRoot& root,
                   const std::filesystem::path& saved_index) {
  watched.parsed.clear();
  watched.unindexed.reset();
  watched.unchecked.reset();
  watched.listing.reset();
  watched.root = root.location().root_dir();
  watched.saved_path = saved_index;
  watched.unsaved = 0;
  // The index is read while the watch starts (a watch added to a folder of 50,000 notes
  // marks each of their entries: milliseconds). When it was read does not matter: a saved
  // parse serves only a file whose stamp, taken by the listing after the watch started,
  // equals the saved one, and a change after that stamp is named by the watch.
  watched.saved.reset();
  // No folder, no index (a Garden's first run): nothing to wait for, and the listing's
  // pieces are not stamped ahead for an index that is not there.
  std::error_code no_folder;
  if (!saved_index.empty() && std::filesystem::is_directory(saved_index, no_folder)) {
    watched.saved = std::make_unique<WatchedNotes::LoadingIndex>();
    watched.saved->group.run(
        [loading = watched.saved.get(), saved_index, root_dir = watched.root.string()] {
          loading->index = load_saved_note_index(saved_index, root_dir);
          loading->done.store(true, std::memory_order_release);
        });
  }
  watched.watch.reset();
  // No index to take parses from: the listing to come reads every file, with no watch yet.
  watched.watch_deferred = !watched.saved && !watched.watch_refused;
  if (watched.watch_deferred) return;
  watched.watch = NoteDirWatch::start(watched.root, note_dir_names());
  // Without a watch every listing stamps every file, and the index is not read.
  if (!watched.watch) watched.saved.reset();
}

}  // namespace

Result<NoteListing> list_note_files(const GardenRoot& root) {
  return list_notes_as<NoteListing>(root, [](domain::NoteDocument note) { return note; });
}

Result<std::shared_ptr<const SharedNoteListing>> list_shared_note_files(
    const GardenRoot& root, const std::filesystem::path& saved_index, ListingVisit* visit) {
  struct Make {
    std::shared_ptr<const domain::NoteDocument> operator()(
        std::shared_ptr<const domain::NoteDocument> note) const {
      return note;
    }
    std::shared_ptr<const domain::NoteDocument> operator()(domain::NoteDocument note) const {
      return std::make_shared<const domain::NoteDocument>(std::move(note));
    }
  };
  WatchedNotes* watched =
      root.location().is_filesystem() ? garden_cache<WatchedNotes>(root) : nullptr;
  if (visit) visit->answers.clear();
  if (watched == nullptr)
    return std::make_shared<const SharedNoteListing>(
        TAVLO_TRY(list_notes_as<SharedNoteListing>(root, Make{}, nullptr, visit)));
  const std::lock_guard lock(watched->mutex);
  const std::filesystem::path& root_dir = root.location().root_dir();
  // What a listing read before the watch started is looked at again before anything else.
  if (watched->unchecked && watched->root == root_dir) watched->check_unwatched_scan();
  auto restart = [&] { restart_watch(*watched, root, saved_index); };
  if ((!watched->watch && !watched->watch_deferred) || watched->root != root_dir) {
    restart();
  } else if (!watched->watch) {
    // The watch waits for this listing, and nothing was kept that a change could have made stale.
  } else if (NoteDirWatch::Changes changes = watched->watch->take_changes(); changes.everything) {
    restart();
  } else if (!changes.paths.empty()) {
    watched->index_parsed();
    for (const std::string& path : changes.paths) watched->parsed.erase(path);
    watched->listing.reset();
  }
  // The listing reads every file before the watch starts, where the files' times tell what
  // changed after their reads; elsewhere the watch starts first, as for every other listing.
  std::shared_ptr<const UnwatchedScan> scan;
  if (watched->watch_deferred) {
    watched->watch_deferred = false;
    if (auto begun = UnwatchedScan::begin(watched->root, note_dir_names()))
      scan = std::make_shared<const UnwatchedScan>(std::move(*begun));
    else
      watched->watch = NoteDirWatch::start(watched->root, note_dir_names());
  }
  // Without a watch every file is looked at, by its stamp.
  if (!watched->watch && !scan)
    return std::make_shared<const SharedNoteListing>(
        TAVLO_TRY(list_notes_as<SharedNoteListing>(root, Make{}, nullptr, visit)));
  // A listing with failures is made again: an unreadable file may read the next time.
  if (watched->listing && watched->listing->failures.empty()) {
    TAVLO_TRY(VerifiedGarden::open(root));
    return watched->listing;
  }
  watched->index_parsed();
  auto made = list_notes_as<SharedNoteListing>(root, Make{}, watched, visit);
  // The saved index serves the listing after a (re)start only; later ones read what changed.
  watched->saved.reset();
  if (scan && made) {
    watched->unchecked = std::move(scan);
  } else if (scan) {
    // A failed listing's parses (of a folder listed before the failure) are never looked at:
    // the next listing reads every file again.
    watched->parsed.clear();
    watched->unindexed.reset();
    watched->unsaved = 0;
    watched->watch_deferred = true;
  }
  SharedNoteListing listing = TAVLO_TRY(std::move(made));
  listing.generation = ++watched->generation;
  watched->save_if_due(listing.notes.size());
  watched->listing = std::make_shared<const SharedNoteListing>(std::move(listing));
  return watched->listing;
}

void start_note_folder_watch(const GardenRoot& root, const std::filesystem::path& saved_index) {
  if (!root.location().is_filesystem()) return;
  WatchedNotes* watched = garden_cache<WatchedNotes>(root);
  if (watched == nullptr) return;
  const std::lock_guard lock(watched->mutex);
  if ((watched->watch || watched->watch_deferred || watched->unchecked) &&
      watched->root == root.location().root_dir())
    return;
  restart_watch(*watched, root, saved_index);
}

NoteSummary summarize_note(const domain::NoteDocument& note) {
  NoteSummary summary = records::make_note_summary(note, domain::extract_hashtags(note.content),
                                                   domain::extract_wiki_links(note.content));
  // The preview is a line without its ending: a carriage return before the line feed goes too.
  if (summary.preview.ends_with('\r')) summary.preview.pop_back();
  if (summary.preview.size() > kNotePreviewMaxBytes) {
    summary.preview.resize(utf8_prefix_within(summary.preview, kNotePreviewMaxBytes).size());
  }
  return summary;
}

Result<NoteSummaryListing> list_note_summaries(const GardenRoot& root) {
  return list_notes_as<NoteSummaryListing>(
      root, [](const domain::NoteDocument& note) { return summarize_note(note); });
}

namespace {

Result<PreparedNoteFile> prepare_checked(const GardenRoot& root, const domain::NoteId* known,
                                         domain::NoteDocument note,
                                         const StoredNoteReader& read_stored) {
  ValidNote valid = TAVLO_TRY(validate_note(std::move(note), known));
  domain::NoteDocument stamped =
      domain::stamp_note_updated_at(std::move(valid.note), domain::OffsetTime{now_utc(), 0});

  auto garden = TAVLO_TRY(VerifiedGarden::open(root));
  auto current_path = TAVLO_TRY(note_file_path(garden, stamped.id));
  auto exists = TAVLO_TRY(garden.exists(current_path));
  if (exists) {
    auto stored = TAVLO_TRY(read_stored(garden, current_path));
    if (stored.kind != stamped.kind) {
      return fail("Cannot change an existing note's kind or create a duplicate identity.");
    }
    TAVLO_TRY(domain::finish_pairing_merge(stored, stamped));
    // Keys other tools wrote into the stored file survive a save from the UI, whose note never
    // carries them.
    if (stamped.kept_front_matter.empty()) {
      stamped.kept_front_matter = std::move(stored.kept_front_matter);
    }
    // The file keeps its byte-order mark and line ends, which the UI's note never carries.
    stamped.file_style = stored.file_style;
  }

  std::string path;
  if (stamped.date) {
    auto legacy = TAVLO_TRY(normalize_garden_path("notes/" + stamped.id + ".md"));
    auto legacy_exists = TAVLO_TRY(garden.exists(legacy));
    if (legacy_exists) {
      return fail(
          "A legacy daily file still exists in notes/. Restart to migrate it before saving.");
    }
    path = daily_note_path(*stamped.date);
  } else {
    auto notes_path = TAVLO_TRY(normalize_garden_path("notes/" + stamped.id + ".md"));
    path = std::move(notes_path);
  }

  std::string text = TAVLO_TRY(note_file_text(stamped));
  TAVLO_TRY(check_note_file_size(path, text.size()));
  return PreparedNoteFile{std::move(path), std::move(text), std::move(stamped)};
}

// The stored note read as read_note_file reads it, its id (the path's) not checked again.
StoredNoteReader read_stored_of(const domain::NoteId& id) {
  return
      [&id](const VerifiedGarden& garden, const std::string& path) -> Result<domain::NoteDocument> {
        const std::string bytes = TAVLO_TRY(read_note_file_text(garden, path));
        return parse_note_file(id, path, bytes);
      };
}

}  // namespace

Result<PreparedNoteFile> prepare_note_file(const GardenRoot& root, domain::NoteDocument note) {
  return prepare_checked(root, nullptr, std::move(note),
                         [](const VerifiedGarden& garden, const std::string& path) {
                           return read_note_file(garden, path);
                         });
}

Result<PreparedNoteFile> prepare_note_file(const GardenRoot& root, const domain::NoteId& id,
                                           domain::NoteDocument note) {
  return prepare_checked(root, &id, std::move(note), read_stored_of(id));
}

Result<PreparedNoteFile> prepare_note_file(const GardenRoot& root, const domain::NoteId& id,
                                           domain::NoteDocument note,
                                           const StoredNoteReader& read_stored) {
  return prepare_checked(root, &id, std::move(note), read_stored);
}

}  // namespace tavlo::app
