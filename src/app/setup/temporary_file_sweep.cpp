#include "app/setup/temporary_file_sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "app/storage/drafts/emergency_drafts.h"
#include "app/storage/garden/garden_beneath.h"
#include "app/storage/garden/garden_files.h"
#include "app/storage/garden/garden_location.h"
#include "app/storage/note_versions/note_version_store.h"
#include "app/storage/sync/note_replicas.h"
#include "app/storage/sync/sync_outbox.h"
#include "app/storage/sync/sync_state.h"
#include "app/storage/trash/trash_store.h"
#include "base/durable_write.h"
#include "base/error_text.h"
#include "base/file_read.h"
#include "base/hash.h"
#include "base/unique_fd.h"

namespace tavlo::app {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// The Garden's web folders (app/web keeps its pages there; web/save holds a folder per page).
constexpr std::string_view kWebDir = "web";
constexpr std::string_view kWebHistoryDir = "history";
constexpr std::string_view kWebIndexDir = "index";
constexpr std::string_view kWebSaveDir = "save";

// Which of the writers' temporary names a folder may hold.
enum class TempForms { durable, durable_and_atomic };

bool is_temporary_name(std::string_view name, TempForms forms) {
  return is_durable_temp_name(name) ||
         (forms == TempForms::durable_and_atomic && is_atomic_temp_name(name));
}

Clock::time_point modified_at(const struct stat& st) {
  return Clock::from_time_t(st.st_mtim.tv_sec) +
         std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// The names in the open directory `dir_fd`, read from its start through a duplicate (which
// shares the position, hence the rewind).
std::vector<std::string> names_in(int dir_fd, const std::string& shown, TemporaryFileSweep& out) {
  std::vector<std::string> names;
  const int listed = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  DIR* stream = listed < 0 ? nullptr : ::fdopendir(listed);
  if (stream == nullptr) {
    out.push_back(io_error_at(errno, shown).message);
    if (listed >= 0) ::close(listed);
    return names;
  }
  ::rewinddir(stream);
  for (const dirent* item; (item = ::readdir(stream)) != nullptr;) {
    const std::string_view name(item->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  return names;
}

// Removes the stale temporary files directly in the open directory `dir_fd` (shown as `shown`).
void sweep_open_dir(int dir_fd, const std::string& shown, TempForms forms, Clock::time_point cutoff,
                    TemporaryFileSweep& out) {
  for (const std::string& name : names_in(dir_fd, shown, out)) {
    if (!is_temporary_name(name, forms)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
    if (!S_ISREG(st.st_mode) || modified_at(st) >= cutoff) continue;
    // unlinkat never follows a link, so an entry swapped meanwhile is at worst a link removed.
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      out.push_back(io_error_at(errno, shown + "/" + name).message);
    }
  }
}

// Opens `name` in `dir_fd` as a directory, never through a link; nothing when it is missing, a
// link or not a directory (none of them is a folder Tavlo writes to).
std::optional<UniqueFd> open_folder(int dir_fd, const std::string& name, const std::string& shown,
                                    TemporaryFileSweep& out) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid()) return fd;
  if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
    out.push_back(io_error_at(errno, shown).message);
  }
  return std::nullopt;
}

// The subfolders of the open directory `dir_fd` (never links), by name.
std::vector<std::string> subfolders_in(int dir_fd, const std::string& shown,
                                       TemporaryFileSweep& out) {
  std::vector<std::string> folders;
  for (std::string& name : names_in(dir_fd, shown, out)) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      folders.push_back(std::move(name));
    }
  }
  return folders;
}

// Sweeps every subfolder of the folder `name` in `dir_fd` (shown as `shown`).
void sweep_subfolders(int dir_fd, const std::string& name, const std::string& shown,
                      Clock::time_point cutoff, TemporaryFileSweep& out) {
  auto folder = open_folder(dir_fd, name, shown, out);
  if (!folder) return;
  for (const std::string& sub : subfolders_in(folder->get(), shown, out)) {
    const std::string sub_shown = shown + "/" + sub;
    if (auto opened = open_folder(folder->get(), sub, sub_shown, out)) {
      sweep_open_dir(opened->get(), sub_shown, TempForms::durable, cutoff, out);
    }
  }
}

// The version files of one note's versions folder that its manifest no longer lists: a save
// killed between the manifest's write and the removal of the version it superseded or dropped
// leaves them. Only a file older than the manifest goes (a newer one may be a version written
// just before its entry), and only while the manifest reads and counts its entries, so that a
// manifest cut short never costs the versions it lost.
void sweep_unlisted_versions(int dir_fd, const std::string& shown, TemporaryFileSweep& out) {
  const std::string manifest_name(kVersionManifestName);
  UniqueFd manifest(::openat(dir_fd, manifest_name.c_str(), kFileReadOpenFlags));
  if (!manifest.valid()) return;
  struct stat manifest_st {};
  if (::fstat(manifest.get(), &manifest_st) != 0 || !S_ISREG(manifest_st.st_mode)) return;
  auto text = read_open_file(manifest.get(), shown + "/" + manifest_name, kVersionManifestLimit);
  if (!text) return;
  const std::optional<std::vector<std::string>> listed = counted_manifest_revisions(*text);
  if (!listed) return;
  const Clock::time_point manifest_written = modified_at(manifest_st);
  for (const std::string& name : names_in(dir_fd, shown, out)) {
    if (!name.ends_with(".vimo")) continue;
    const std::string revision = name.substr(0, name.size() - 5);
    if (revision.size() != 64 || !is_lower_hex_digest(revision)) continue;
    if (std::ranges::find(*listed, revision) != listed->end()) continue;
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || modified_at(st) >= manifest_written) continue;
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      out.push_back(io_error_at(errno, shown + "/" + name).message);
    }
  }
}

}  // namespace

TemporaryFileSweep sweep_app_data_temporary_files(const fs::path& app_data_dir,
                                                  Clock::time_point now) {
  TemporaryFileSweep out;
  const Clock::time_point cutoff = now - kStaleTemporaryFileAge;
  const std::string shown = app_data_dir.string();
  UniqueFd dir(::open(app_data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno != ENOENT) out.push_back(io_error_at(errno, shown).message);
    return out;
  }
  sweep_open_dir(dir.get(), shown, TempForms::durable_and_atomic, cutoff, out);
  const std::string drafts(kEmergencyDraftsDir);
  if (auto folder = open_folder(dir.get(), drafts, shown + "/" + drafts, out)) {
    sweep_open_dir(folder->get(), shown + "/" + drafts, TempForms::durable, cutoff, out);
  }
  // A sync run killed mid-write leaves its siblings in the sync stores; every store sits one
  // level below "sync", which is opened once so a link in its place is never followed.
  const std::string sync_dir(kSyncDirName);
  if (auto sync = open_folder(dir.get(), sync_dir, shown + "/" + sync_dir, out)) {
    sweep_open_dir(sync->get(), shown + "/" + sync_dir, TempForms::durable, cutoff, out);
    for (const std::string_view store : {kSyncReplicasDir, kSyncRelayDir, kSyncOutboxDir}) {
      const std::string name(store.substr(sync_dir.size() + 1));
      const std::string store_shown = shown + "/" + std::string(store);
      if (auto folder = open_folder(sync->get(), name, store_shown, out)) {
        sweep_open_dir(folder->get(), store_shown, TempForms::durable, cutoff, out);
      }
    }
  }
  return out;
}

TemporaryFileSweep sweep_garden_temporary_files(const fs::path& garden_root,
                                                Clock::time_point now) {
  TemporaryFileSweep out;
  const Clock::time_point cutoff = now - kStaleTemporaryFileAge;
  auto root = open_garden_root_fd(garden_root);
  if (!root) {
    out.push_back(io_error_at(root.error(), garden_root.string()).message);
    return out;
  }
  for (const std::string_view entry : kGardenLayout) {
    const std::string folder_name(entry);
    auto folder = open_folder(root->get(), folder_name, folder_name, out);
    if (!folder) continue;
    sweep_open_dir(folder->get(), folder_name, TempForms::durable, cutoff, out);
    if (entry == kVersionsDir) {
      // One folder per note (and "originals"), each written like the standard folders.
      for (const std::string& name : subfolders_in(folder->get(), folder_name, out)) {
        const std::string shown = folder_name + "/" + name;
        if (auto note_dir = open_folder(folder->get(), name, shown, out)) {
          sweep_open_dir(note_dir->get(), shown, TempForms::durable, cutoff, out);
          sweep_unlisted_versions(note_dir->get(), shown, out);
        }
      }
      continue;
    }
    if (entry == kWebDir) {
      for (const std::string_view sub : {kWebHistoryDir, kWebIndexDir}) {
        const std::string name(sub);
        const std::string shown = folder_name + "/" + name;
        if (auto web_dir = open_folder(folder->get(), name, shown, out)) {
          sweep_open_dir(web_dir->get(), shown, TempForms::durable, cutoff, out);
        }
      }
      // A saved capture's files go into a folder per page.
      const std::string save(kWebSaveDir);
      sweep_subfolders(folder->get(), save, folder_name + "/" + save, cutoff, out);
      continue;
    }
    if (entry != kTrashDir) continue;
    // Each Trash entry gets its metadata written into it.
    for (const std::string& name : names_in(folder->get(), folder_name, out)) {
      const std::string shown = folder_name + "/" + name;
      struct stat st {};
      if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(st.st_mode)) {
        continue;
      }
      if (auto entry_dir = open_folder(folder->get(), name, shown, out)) {
        sweep_open_dir(entry_dir->get(), shown, TempForms::durable, cutoff, out);
      }
    }
  }
  return out;
}

TemporaryFileSweep sweep_start_up_leftovers(const fs::path& app_data_dir, Clock::time_point now) {
  TemporaryFileSweep out = sweep_app_data_temporary_files(app_data_dir, now);
  // Read only: where the Garden lies, and that it is one (its marker); opening it for the
  // commands may write, which is theirs to do.
  auto location = load_garden_root(app_data_dir);
  if (!location || !location->is_filesystem()) return out;
  auto marker = read_garden_marker(*location, kGardenMarkerPath);
  if (!marker || !*marker) return out;
  TemporaryFileSweep more = sweep_garden_temporary_files(location->root_dir(), now);
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

}  // namespace tavlo::app
