#include "app/web/web_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "app/storage/garden/garden_files.h"
#include "app/storage/garden/garden_path.h"
#include "app/web/web_files.h"
#include "base/durable_write.h"
#include "base/error_text.h"
#include "base/file_read.h"
#include "base/hash.h"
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
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

std::int64_t nanos(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

Stamp stamp_of(const struct stat& st) {
  return Stamp{st.st_dev, st.st_ino, st.st_size, nanos(st.st_mtim), nanos(st.st_ctim)};
}

std::optional<Stamp> lstat_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

// One collected file: its entry, or the warning it gave.
struct Outcome {
  std::shared_ptr<const IndexedText> entry;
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

// What the previous rebuild of one index left.
struct IndexMemory {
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
  return nanos(t);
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
  return Outcome{std::move(entry), {}};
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
    for (const GardenEntry& entry : entries) {
      if (!entry.is_file || entry.name.size() < 3 || !entry.name.ends_with(".md")) continue;
      std::optional<Stamp> stamp;
      if (fs) stamp = lstat_stamp(garden_.location().root_dir() / entry.path);
      TAVLO_TRY(add("g" + entry.path, stamp, [&] {
        auto bytes =
            fs ? read_garden_file_fs(garden_.location().root_dir(), entry.path, kWebTextFileLimit)
               : read_garden_file(garden_, entry.path, kWebTextFileLimit);
        if (!bytes) return Outcome{nullptr, entry.path + ": " + bytes.error().message};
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
      TAVLO_TRY(add("c" + std::string(name), lstat_stamp(file), [&] {
        auto bytes = read_file(file, kWebTextFileLimit);
        if (!bytes) return Outcome{nullptr, bytes.error().message};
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
    file.settled = stamp && stamp->ctime_ns < settled_before_;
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
  std::sort(pages.begin(), pages.end(), [](const domain::WebPage& a, const domain::WebPage& b) {
    if (a.visited_at != b.visited_at) return a.visited_at > b.visited_at;
    return a.id < b.id;
  });
  return pages;
}

}  // namespace

Result<WebIndexRebuild> rebuild_web_index(const GardenRoot& garden,
                                          const std::filesystem::path& cache_root) {
  std::lock_guard<std::mutex> lock(memory_mutex());
  IndexMemory& memory = memories()[cache_root.string()];
  const std::string root =
      garden.location().is_filesystem() ? garden.location().root_dir().string() : std::string();
  if (memory.garden_root != root || root.empty()) {
    memory = IndexMemory{};
    memory.garden_root = root;
  }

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

  std::vector<std::pair<std::string, Stamp>> signature;
  bool reusable = true;
  signature.reserve(collect.files.size());
  for (const Collected& file : collect.files) {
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
    return memory.result;
  }

  records::json::JsonWriter w;
  w.begin_array();
  std::vector<std::string> warnings;
  for (const Collected& file : collect.files) {
    if (file.outcome.entry) {
      records::json::write(w, *file.outcome.entry);
    } else {
      warnings.push_back(file.outcome.warning);
    }
  }
  w.end_array();
  const std::string json = w.take();
  if (json.size() > records::kMaxWebIndexBytes) {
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

  WebIndexRebuild result{latest_pages(collect.files), std::move(warnings)};
  std::unordered_map<std::string, CachedFile> files;
  files.reserve(collect.files.size());
  for (Collected& file : collect.files) {
    if (!file.stamp) continue;
    files.emplace(std::move(file.key),
                  CachedFile{*file.stamp, file.settled, std::move(file.outcome)});
  }
  memory.files = std::move(files);
  memory.signature = std::move(signature);
  memory.reusable = reusable;
  memory.index_stamp = written;
  memory.index_digest = std::move(digest);
  memory.result = result;
  return result;
}

void forget_web_index_cache() {
  std::lock_guard<std::mutex> lock(memory_mutex());
  memories().clear();
}

void set_web_index_settle_window_for_testing(std::int64_t nanoseconds) {
  settle_nanos.store(nanoseconds);
}

}  // namespace tavlo::app
