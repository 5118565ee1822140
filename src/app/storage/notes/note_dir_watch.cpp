#include "app/storage/notes/note_dir_watch.h"

#include <sys/inotify.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace tavlo::app {

namespace {

// The note folders' entries: made, removed, renamed, written, truncated, their rights or times
// changed. Opening or reading a file is no change. The folder itself gone or moved ends the
// watch (and IN_IGNORED follows).
constexpr std::uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                   IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// The Garden folder's entries named as note folders.
constexpr std::uint32_t kRootMask = IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_FROM |
                                    IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kSelfGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

}  // namespace

std::unique_ptr<NoteDirWatch> NoteDirWatch::start(const std::filesystem::path& root,
                                                  std::vector<std::string> dirs) {
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.valid()) return nullptr;
  const int root_wd = ::inotify_add_watch(fd.get(), root.c_str(), kRootMask);
  if (root_wd < 0) return nullptr;
  std::vector<Dir> watched;
  for (std::string& name : dirs) {
    const int wd = ::inotify_add_watch(fd.get(), (root / name).c_str(), kDirMask);
    // A link (or anything but a folder) in a note folder's place: not watched at all.
    if (wd < 0 && errno != ENOENT) return nullptr;
    watched.push_back(Dir{wd, std::move(name)});
  }
  return std::unique_ptr<NoteDirWatch>(
      new NoteDirWatch(std::move(fd), root_wd, std::move(watched)));
}

NoteDirWatch::Changes NoteDirWatch::take_changes() {
  Changes changes;
  alignas(inotify_event) std::array<char, 64 * 1024> buffer;
  for (;;) {
    const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) break;
    if (got <= 0) {
      // The queue cannot be read: nothing it would have said is known.
      changes.everything = true;
      break;
    }
    for (ssize_t at = 0; at < got;) {
      inotify_event event;
      std::memcpy(&event, buffer.data() + at, sizeof event);
      const std::string_view name =
          event.len == 0
              ? std::string_view()
              : std::string_view(buffer.data() + at + sizeof event,
                                 ::strnlen(buffer.data() + at + sizeof event, event.len));
      at += static_cast<ssize_t>(sizeof event + event.len);
      if ((event.mask & IN_Q_OVERFLOW) != 0) {
        changes.everything = true;
        continue;
      }
      if (event.wd == root_wd_) {
        if ((event.mask & kSelfGone) != 0 ||
            std::ranges::any_of(dirs_, [&](const Dir& dir) { return dir.name == name; }))
          changes.everything = true;
        continue;
      }
      auto dir = std::ranges::find(dirs_, event.wd, &Dir::wd);
      if (dir == dirs_.end()) continue;
      // An event of the folder itself: gone, moved, its rights changed.
      if ((event.mask & kSelfGone) != 0 || name.empty()) {
        changes.everything = true;
        continue;
      }
      // Only ".md" entries are notes or stand in a note's place; editors' swap and backup files
      // come and go beside them.
      if (name.ends_with(".md")) changes.paths.push_back(dir->name + "/" + std::string(name));
    }
  }
  if (changes.everything) changes.paths.clear();
  std::ranges::sort(changes.paths);
  const auto [first, last] = std::ranges::unique(changes.paths);
  changes.paths.erase(first, last);
  return changes;
}

}  // namespace tavlo::app
