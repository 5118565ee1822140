#include "app/web/web_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "app/storage/garden/garden_beneath.h"
#include "app/storage/garden/garden_files.h"
#include "app/storage/garden/garden_path.h"
#include "app/web/web_files.h"
#include "base/durable_write.h"
#include "base/error_text.h"
#include "base/file_read.h"
#include "base/file_stamp.h"
#include "base/hash.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "records/json/record_json.h"
#include "records/json/writer.h"
#include "records/web/web_page_records.h"

namespace tavlo::app {

namespace {

using records::IndexedText;

constexpr std::string_view kBudgetRefusal =
    "Web search index exceeds its 16 MiB text budget; previous index preserved";
constexpr std::string_view kJsonRefusal =
    "Web search JSON exceeds 64 MiB; previous index preserved";

// A file changed this recently may change again within the same timestamp tick without its
// times showing it, so it is read again by the next rebuild.
std::atomic<std::int64_t> settle_nanos{100'000'000};

// What tells a file's content apart without reading it.
using Stamp = FileStamp;

Stamp stamp_of(const struct stat& st) { return file_stamp_of(st); }

std::optional<Stamp> stat_at(int dir_fd, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return stamp_of(st);
}

std::optional<Stamp> lstat_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

// One collected file: its entry with the entry's JSON text, or the warning it gave.
struct Outcome {
  std::shared_ptr<const IndexedText> entry;
  std::shared_ptr<const std::string> json;
  std::string warning;
};

struct CachedFile {
  Stamp stamp;
  bool settled = false;
  Outcome outcome;
};

struct Collected {
  std::string key;  // "g" + Garden path, or "c" + cached file name
  std::optional<Stamp> stamp;
  bool settled = false;
  Outcome outcome;
};

// The page list's order: latest visit first, equal times by identity.
bool listed_before(const domain::WebPage& a, const domain::WebPage& b) {
  if (a.visited_at != b.visited_at) return a.visited_at > b.visited_at;
  return a.id < b.id;
}

// The stamps of the three folders the index is collected from, taken before they are listed:
// equal stamps later mean no file was added, removed or renamed in them meanwhile.
struct FolderStamps {
  std::optional<Stamp> history, index, cache;
  bool operator==(const FolderStamps&) const = default;
};

// What the previous rebuild of one index left.
struct IndexMemory {
  std::vector<Collected> order;  // every file, in collection order
  FolderStamps folders;
  std::string garden_root;  // root folder of the Garden it was built from; empty when scoped
  std::unordered_map<std::string, CachedFile> files;
  std::vector<std::pair<std::string, Stamp>> signature;  // every file, in collection order
  bool reusable = false;                                 // every file had a stamp and was settled
  std::optional<Stamp> index_stamp;
  std::string index_digest;  // BLAKE3 of the bytes "search.json" held when last written or seen
  WebIndexRebuild result;
};

std::mutex& memory_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::unordered_map<std::string, IndexMemory>& memories() {
  static std::unordered_map<std::string, IndexMemory> map;
  return map;
}

std::int64_t now_nanos() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return timespec_ns(t);
}

Outcome take_text(std::string bytes, bool saved, std::string_view garden_path) {
  auto warn = [&](const std::string& text) {
    Outcome out;
    out.warning = garden_path.empty() ? text : std::string(garden_path) + ": " + text;
    return out;
  };
  if (auto fault = find_utf8_fault(bytes)) return warn(utf8_error_text(*fault));
  auto text =
      garden_path.empty() ? parse_web_markdown(bytes) : check_web_text_path(garden_path, bytes);
  if (!text) return warn(text.error().message);
  auto entry = std::make_shared<IndexedText>();
  entry->metadata = std::move(text->metadata);
  entry->content = std::move(text->content);
  entry->saved = saved;
  records::json::JsonWriter w;
  records::json::write(w, *entry);
  return Outcome{std::move(entry), std::make_shared<const std::string>(w.take()), {}};
}

class Collector {
 public:
  Collector(const GardenRoot& garden, IndexMemory& memory, std::int64_t started)
      : garden_(garden), memory_(memory), settled_before_(started - settle_nanos.load()) {}

  std::vector<Collected> files;
  std::size_t total = 0;

  Result<void> garden_dir(std::string_view dir, bool saved) {
    const std::string path = TAVLO_TRY(normalize_garden_path("web/" + std::string(dir)));
    if (!TAVLO_TRY(garden_path_exists(garden_, path))) return {};
    const std::vector<GardenEntry> entries = TAVLO_TRY(list_garden_dir(garden_, path));
    const bool fs = garden_.location().is_filesystem();
    // Stamps are taken relative to the folder (one lookup each, not a walk of the whole path).
    // A folder swapped meanwhile only gives stamps that match nothing, so its files are read
    // again, through the Garden's own reads.
    UniqueFd dir_fd;
    if (fs) {
      if (auto root_fd = open_garden_root_fd(garden_.location().root_dir())) {
        if (auto opened = open_garden_dir_fd(root_fd->get(), path, false)) {
          dir_fd = std::move(*opened);
        }
      }
    }
    for (const GardenEntry& entry : entries) {
      if (!entry.is_file || entry.name.size() < 3 || !entry.name.ends_with(".md")) continue;
      std::optional<Stamp> stamp;
      if (dir_fd.valid()) stamp = stat_at(dir_fd.get(), entry.name.c_str());
      TAVLO_TRY(add("g" + entry.path, stamp, [&] {
        auto bytes =
            fs ? read_garden_file_fs(garden_.location().root_dir(), entry.path, kWebTextFileLimit)
               : read_garden_file(garden_, entry.path, kWebTextFileLimit);
        if (!bytes) return Outcome{nullptr, nullptr, entry.path + ": " + bytes.error().message};
        return take_text(std::move(*bytes), saved, entry.path);
      }));
    }
    return {};
  }

  Result<void> cache_dir(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return {};
    DIR* handle = ::opendir(dir.c_str());
    if (!handle) return std::unexpected(io_error_at(errno, lossy_utf8(dir.string())));
    std::unique_ptr<DIR, int (*)(DIR*)> owner(handle, ::closedir);
    for (;;) {
      errno = 0;
      const dirent* item = ::readdir(handle);
      if (!item) {
        if (errno != 0) return std::unexpected(io_error_at(errno, lossy_utf8(dir.string())));
        break;
      }
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      // Exactly the extension "md": ".md" itself has none.
      const std::size_t dot = name.rfind('.');
      if (dot == std::string_view::npos || dot == 0 || name.substr(dot) != ".md") continue;
      if (!is_valid_utf8(name)) continue;
      const std::filesystem::path file = dir / std::string(name);
      TAVLO_TRY(add("c" + std::string(name), stat_at(::dirfd(handle), item->d_name), [&] {
        auto bytes = read_file(file, kWebTextFileLimit);
        if (!bytes) return Outcome{nullptr, nullptr, bytes.error().message};
        return take_text(std::move(*bytes), false, {});
      }));
    }
    return {};
  }

 private:
  template <class Read>
  Result<void> add(std::string key, std::optional<Stamp> stamp, const Read& read) {
    Collected file;
    file.key = std::move(key);
    file.stamp = stamp;
    file.settled = stamp && stamp->changed_ns < settled_before_;
    auto known = memory_.files.find(file.key);
    if (stamp && known != memory_.files.end() && known->second.settled &&
        known->second.stamp == *stamp) {
      file.outcome = known->second.outcome;
    } else {
      file.outcome = read();
    }
    if (file.outcome.entry) {
      const IndexedText& e = *file.outcome.entry;
      total += e.content.size() + e.metadata.page.url.size() + e.metadata.page.title.size() +
               kWebIndexEntryOverhead;
      if (total > kWebIndexTextBudget) {
        return fail(ErrorKind::limit_exceeded, std::string(kBudgetRefusal));
      }
    }
    files.push_back(std::move(file));
    return {};
  }

  const GardenRoot& garden_;
  IndexMemory& memory_;
  std::int64_t settled_before_;
};

std::vector<domain::WebPage> latest_pages(const std::vector<Collected>& files) {
  std::vector<domain::WebPage> pages;
  std::unordered_map<std::string_view, std::size_t> at;
  for (const Collected& file : files) {
    if (!file.outcome.entry) continue;
    const domain::WebPage& page = file.outcome.entry->metadata.page;
    auto [it, fresh] = at.try_emplace(page.id, pages.size());
    if (fresh) {
      pages.push_back(page);
    } else if (page.visited_at > pages[it->second].visited_at) {
      pages[it->second] = page;
    }
  }
  std::sort(pages.begin(), pages.end(), listed_before);
  return pages;
}

FolderStamps folder_stamps(const GardenRoot& garden, const std::filesystem::path& cache_root) {
  const std::filesystem::path& root = garden.location().root_dir();
  return FolderStamps{lstat_stamp(root / "web/history"), lstat_stamp(root / "web/index"),
                      lstat_stamp(cache_root / "index")};
}

// Writes the index of `files` unless it holds those bytes already, and remembers the run.
// `added`: the files are the remembered ones with this one more, whose stamp alone is new.
Result<WebIndexRebuild> store_index(IndexMemory& memory, const std::filesystem::path& cache_root,
                                    std::vector<Collected> files, const FolderStamps& folders,
                                    const Collected* added = nullptr) {
  std::vector<std::pair<std::string, Stamp>> signature;
  bool reusable = true;
  signature.reserve(files.size());
  for (const Collected& file : files) {
    if (!file.stamp || !file.settled) {
      reusable = false;
      continue;
    }
    signature.emplace_back(file.key, *file.stamp);
  }

  const std::filesystem::path index_path = web_index_path(cache_root);
  const std::optional<Stamp> index_stamp = lstat_stamp(index_path);
  if (reusable && memory.reusable && signature == memory.signature && index_stamp &&
      memory.index_stamp == index_stamp) {
    memory.folders = folders;
    return memory.result;
  }

  // The array of the entries' JSON texts, as the writer makes it from the entries themselves.
  std::size_t length = 2;
  for (const Collected& file : files) {
    if (file.outcome.json) length += file.outcome.json->size() + 1;
  }
  std::string json;
  json.reserve(length);
  json += '[';
  std::vector<std::string> warnings;
  for (const Collected& file : files) {
    if (file.outcome.json) {
      if (json.size() > 1) json += ',';
      json += *file.outcome.json;
    } else {
      warnings.push_back(file.outcome.warning);
    }
  }
  json += ']';
  if (json.size() > records::kMaxWebIndexBytes) {
    memory = IndexMemory{};
    return fail(ErrorKind::limit_exceeded, std::string(kJsonRefusal));
  }
  std::string digest = blake3_hex(json);
  if (index_stamp && memory.index_stamp != index_stamp) {
    // A file this run has not seen yet (the first rebuild of the process, or one written by
    // someone else): its bytes decide whether it needs writing.
    auto held = read_file(index_path, {records::kMaxWebIndexBytes, "web index"});
    memory.index_stamp = index_stamp;
    memory.index_digest = held ? blake3_hex(*held) : std::string();
  }
  std::optional<Stamp> written = index_stamp;
  if (!index_stamp || memory.index_digest != digest) {
    auto ok = write_file_durably(index_path, json);
    if (!ok) {
      memory = IndexMemory{};
      return std::unexpected(std::move(ok).error());
    }
    written = lstat_stamp(index_path);
  }

  // After one added file nobody asks for the page list, and a later rebuild never reuses it (the
  // new file is too fresh), so it is not made.
  WebIndexRebuild result{added ? std::vector<domain::WebPage>{} : latest_pages(files),
                         std::move(warnings)};
  if (added) {
    if (added->stamp) {
      memory.files[added->key] = CachedFile{*added->stamp, added->settled, added->outcome};
    }
  } else {
    std::unordered_map<std::string, CachedFile> known;
    known.reserve(files.size());
    for (const Collected& file : files) {
      if (file.stamp) known.emplace(file.key, CachedFile{*file.stamp, file.settled, file.outcome});
    }
    memory.files = std::move(known);
  }
  memory.order = std::move(files);
  memory.folders = folders;
  memory.signature = std::move(signature);
  memory.reusable = reusable;
  memory.index_stamp = written;
  memory.index_digest = std::move(digest);
  memory.result = result;
  return result;
}

IndexMemory& memory_for(const GardenRoot& garden, const std::filesystem::path& cache_root) {
  IndexMemory& memory = memories()[cache_root.string()];
  const std::string root =
      garden.location().is_filesystem() ? garden.location().root_dir().string() : std::string();
  if (memory.garden_root != root || root.empty()) {
    memory = IndexMemory{};
    memory.garden_root = root;
  }
  return memory;
}

Result<WebIndexRebuild> rebuild_locked(const GardenRoot& garden,
                                       const std::filesystem::path& cache_root) {
  IndexMemory& memory = memory_for(garden, cache_root);
  const FolderStamps folders =
      garden.location().is_filesystem() ? folder_stamps(garden, cache_root) : FolderStamps{};
  Collector collect(garden, memory, now_nanos());
  auto collected = [&]() -> Result<void> {
    TAVLO_TRY(collect.garden_dir("history", false));
    TAVLO_TRY(collect.garden_dir("index", true));
    return collect.cache_dir(cache_root / "index");
  }();
  if (!collected) {
    memory = IndexMemory{};  // keep nothing of a failed run
    return std::unexpected(std::move(collected).error());
  }
  return store_index(memory, cache_root, std::move(collect.files), folders);
}

}  // namespace

Result<WebIndexRebuild> rebuild_web_index(const GardenRoot& garden,
                                          const std::filesystem::path& cache_root) {
  std::lock_guard<std::mutex> lock(memory_mutex());
  return rebuild_locked(garden, cache_root);
}

Result<void> write_and_index(const GardenRoot& garden, const std::filesystem::path& cache_root,
                             const std::function<Result<std::string>()>& write) {
  std::lock_guard<std::mutex> lock(memory_mutex());
  IndexMemory& memory = memory_for(garden, cache_root);
  const bool fs = garden.location().is_filesystem();
  const FolderStamps before = fs ? folder_stamps(garden, cache_root) : FolderStamps{};
  // The last rebuild still describes the folders: nothing was added, removed or renamed in them,
  // and the index is the one it wrote.
  const bool current = fs && !memory.order.empty() && memory.folders == before &&
                       memory.index_stamp.has_value() &&
                       lstat_stamp(web_index_path(cache_root)) == memory.index_stamp;
  const std::string path = TAVLO_TRY(write());
  if (!current) return status_of(rebuild_locked(garden, cache_root));

  const std::filesystem::path& root = garden.location().root_dir();
  const bool saved = path.starts_with("web/index/");
  Collected added;
  added.key = "g" + path;
  added.stamp = lstat_stamp(root / path);
  added.settled = false;
  auto bytes = read_garden_file_fs(root, path, kWebTextFileLimit);
  added.outcome = bytes ? take_text(std::move(*bytes), saved, path)
                        : Outcome{nullptr, nullptr, path + ": " + bytes.error().message};

  // The new file joins the end of its folder's part; a later rebuild puts it where the listing
  // has it.
  std::vector<Collected> files = std::move(memory.order);
  memory.order.clear();
  auto part = [](const std::string& key) {
    return key.starts_with("gweb/history/") ? 0 : key.starts_with("gweb/index/") ? 1 : 2;
  };
  const int own = part(added.key);
  auto at = files.end();
  for (auto it = files.begin(); it != files.end(); ++it) {
    if (it->key == added.key) {
      memory = IndexMemory{};
      return status_of(rebuild_locked(garden, cache_root));
    }
    if (at == files.end() && part(it->key) > own) at = it;
  }
  const Collected* inserted = &*files.insert(at, std::move(added));
  std::size_t total = 0;
  for (const Collected& file : files) {
    if (!file.outcome.entry) continue;
    const IndexedText& e = *file.outcome.entry;
    total += e.content.size() + e.metadata.page.url.size() + e.metadata.page.title.size() +
             kWebIndexEntryOverhead;
  }
  if (total > kWebIndexTextBudget) {
    memory = IndexMemory{};
    return fail(ErrorKind::limit_exceeded, std::string(kBudgetRefusal));
  }
  const Collected copy = *inserted;
  return status_of(
      store_index(memory, cache_root, std::move(files), folder_stamps(garden, cache_root), &copy));
}

void forget_web_index_cache() {
  std::lock_guard<std::mutex> lock(memory_mutex());
  memories().clear();
}

void set_web_index_settle_window_for_testing(std::int64_t nanoseconds) {
  settle_nanos.store(nanoseconds);
}

}  // namespace tavlo::app
