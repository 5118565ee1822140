#pragma once
// A recursive file-system watcher over inotify, and the batcher that turns bursts of changes into
// one request per key per window.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace tavlo::app::indexing {

enum class WatchEventKind { create, modify, remove, rename, other, access };

struct WatchEvent {
  WatchEventKind kind = WatchEventKind::other;
  std::vector<std::string> paths;  // absolute, as the watched root was given
};

// Receives each event, or the text of a watcher error, on the watcher's notification thread.
using WatchHandler = std::function<void(const std::expected<WatchEvent, std::string>&)>;

class FileWatcher {
 public:
  // Starts the notification thread. Errors: the system's text.
  static Result<std::unique_ptr<FileWatcher>> create(WatchHandler handler);
  // Stops notifications and joins the notification thread.
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Watches `root` and every folder below it (folders made later too). Links are not followed.
  Result<void> watch_recursive(const std::filesystem::path& root);

 private:
  FileWatcher(int inotify_fd, int stop_fd, WatchHandler handler);
  void run();
  void add_tree(const std::string& dir);

  int inotify_fd_;
  int stop_fd_;
  WatchHandler handler_;
  std::mutex mutex_;
  std::map<int, std::string> dirs_;  // watch descriptor -> folder, guarded by mutex_
  std::vector<std::string> roots_;   // guarded by mutex_
  std::thread thread_;
};

// Collects keys for a fixed window after the first signal (later signals do not extend it) and
// then hands them to `deliver` in ascending byte order. The signal channel holds at most one
// signal. Destroying the batcher closes the channel; its thread ends after the batch it may be
// delivering.
class WatchBatcher {
 public:
  using Deliver = std::function<void(const std::string& key)>;
  WatchBatcher(std::chrono::milliseconds window, Deliver deliver);
  ~WatchBatcher();
  WatchBatcher(const WatchBatcher&) = delete;
  WatchBatcher& operator=(const WatchBatcher&) = delete;

  // Records the keys and signals the thread (without waiting). Empty keys change nothing.
  void add(const std::set<std::string>& keys);

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::set<std::string> pending;
    bool signal = false;
    bool closed = false;
  };
  static void run(std::shared_ptr<Shared> shared, std::chrono::milliseconds window,
                  Deliver deliver);

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// True when `path` is `dir` or lies inside it, compared component by component.
bool path_within(std::string_view path, std::string_view dir);

}  // namespace tavlo::app::indexing
