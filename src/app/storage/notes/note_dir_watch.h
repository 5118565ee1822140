#pragma once
// Which note files of a file-system Garden changed since the last look, as the kernel tells it
// (inotify on the Garden folder and its note folders). Nothing runs in the background: the
// kernel queues an event before the call that made the change returns, and take_changes reads
// the queue there and then, so every change made before a call, by Tavlo or by any other
// program, is in its answer. A listing that trusts what it read earlier for every file not named
// can then skip looking at each file again.
//
// What it does not see: a file changed through a hard link in another folder, or through a
// shared memory mapping, and changes made on another machine to a network folder. The Garden's
// note files are written through their own names, by Tavlo and by editors.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace tavlo::app {

class NoteDirWatch {
 public:
  // Watches the folder `root` for its entries named in `dirs`, and each of those that is a
  // folder for its entries. Null when the system gives no watch (inotify unavailable, its
  // limits reached) or when one of `dirs` is not a plain folder (a link): such a Garden is
  // looked at file by file. A missing folder is fine: its creation is a change.
  static std::unique_ptr<NoteDirWatch> start(const std::filesystem::path& root,
                                             std::vector<std::string> dirs);

  struct Changes {
    // The folders themselves changed (made, removed, moved, their rights), the Garden folder
    // went, or the kernel dropped events: nothing read before can be trusted.
    bool everything = false;
    std::vector<std::string> paths;  // "{dir}/{name}" of each ".md" entry that changed
  };
  // Everything queued since the last call (or the start), without waiting.
  Changes take_changes();

 private:
  struct Dir {
    int wd = -1;  // -1: missing at the start
    std::string name;
  };
  NoteDirWatch(UniqueFd fd, int root_wd, std::vector<Dir> dirs)
      : fd_(std::move(fd)), root_wd_(root_wd), dirs_(std::move(dirs)) {}

  UniqueFd fd_;
  int root_wd_;
  std::vector<Dir> dirs_;
};

}  // namespace tavlo::app
