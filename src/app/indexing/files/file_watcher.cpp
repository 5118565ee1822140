#include "app/indexing/files/file_watcher.h"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace tavlo::app::indexing {
namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR;

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

WatchEventKind kind_of(std::uint32_t mask) {
  if (mask & IN_CREATE) return WatchEventKind::create;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) return WatchEventKind::remove;
  if (mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) return WatchEventKind::rename;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) return WatchEventKind::modify;
  return WatchEventKind::other;
}

}  // namespace

bool path_within(std::string_view path, std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (!path.starts_with(dir)) return false;
  if (path.size() == dir.size()) return true;
  return dir == "/" || path[dir.size()] == '/';
}

Result<std::unique_ptr<FileWatcher>> FileWatcher::create(WatchHandler handler) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    return fail(errno_text(error), error);
  }
  const int stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop < 0) {
    const int error = errno;
    ::close(fd);
    return fail(errno_text(error), error);
  }
  std::unique_ptr<FileWatcher> watcher(new FileWatcher(fd, stop, std::move(handler)));
  try {
    watcher->thread_ = std::thread([w = watcher.get()] {
      pthread_setname_np(pthread_self(), "tavlo-watch");
      w->run();
    });
  } catch (const std::system_error& e) {
    return fail(e.code().message(), e.code().value());
  }
  return watcher;
}

FileWatcher::FileWatcher(int inotify_fd, int stop_fd, WatchHandler handler)
    : inotify_fd_(inotify_fd), stop_fd_(stop_fd), handler_(std::move(handler)) {}

FileWatcher::~FileWatcher() {
  const std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(inotify_fd_);
  ::close(stop_fd_);
}

void FileWatcher::add_tree(const std::string& dir) {
  const int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), kWatchMask);
  if (wd < 0) return;
  {
    std::lock_guard lock(mutex_);
    dirs_[wd] = dir;
  }
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return;
  std::vector<std::string> children;
  while (const dirent* d = ::readdir(handle)) {
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    if (d->d_type == DT_DIR) children.push_back(dir + "/" + d->d_name);
  }
  ::closedir(handle);
  for (const std::string& child : children) add_tree(child);
}

Result<void> FileWatcher::watch_recursive(const std::filesystem::path& root) {
  std::string dir = root.string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), kWatchMask);
  if (wd < 0) {
    const int error = errno;
    return fail(errno_text(error) + ": " + dir, error);
  }
  {
    std::lock_guard lock(mutex_);
    dirs_[wd] = dir;
    roots_.push_back(dir);
  }
  add_tree(dir);
  return {};
}

void FileWatcher::run() {
  alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
  for (;;) {
    std::array<pollfd, 2> fds{{{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      handler_(std::unexpected(errno_text(errno)));
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t got = ::read(inotify_fd_, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      handler_(std::unexpected(errno_text(errno)));
      return;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        // Changes were lost: every watched tree counts as changed.
        WatchEvent all{WatchEventKind::other, {}};
        {
          std::lock_guard lock(mutex_);
          all.paths = roots_;
        }
        handler_(all);
        continue;
      }
      std::string dir;
      {
        std::lock_guard lock(mutex_);
        auto it = dirs_.find(event->wd);
        if (it == dirs_.end()) continue;
        dir = it->second;
        if (event->mask & IN_IGNORED) {
          dirs_.erase(it);
          continue;
        }
      }
      std::string path = event->len > 0 ? dir + "/" + event->name : dir;
      if ((event->mask & (IN_CREATE | IN_MOVED_TO)) && (event->mask & IN_ISDIR)) add_tree(path);
      handler_(WatchEvent{kind_of(event->mask), {std::move(path)}});
    }
  }
}

WatchBatcher::WatchBatcher(std::chrono::milliseconds window, Deliver deliver)
    : shared_(std::make_shared<Shared>()) {
  thread_ = std::thread(&WatchBatcher::run, shared_, window, std::move(deliver));
}

WatchBatcher::~WatchBatcher() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
  }
  shared_->wake.notify_all();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
}

void WatchBatcher::add(const std::set<std::string>& keys) {
  if (keys.empty()) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->pending.insert(keys.begin(), keys.end());
    shared_->signal = true;
  }
  shared_->wake.notify_all();
}

void WatchBatcher::run(std::shared_ptr<Shared> shared, std::chrono::milliseconds window,
                       Deliver deliver) {
  pthread_setname_np(pthread_self(), "tavlo-watch-bat");
  std::unique_lock lock(shared->mutex);
  for (;;) {
    shared->wake.wait(lock, [&] { return shared->signal || shared->closed; });
    if (shared->closed) return;
    shared->signal = false;
    const auto deadline = std::chrono::steady_clock::now() + window;
    // Later signals fall into this window; only closing ends it early.
    if (shared->wake.wait_until(lock, deadline, [&] { return shared->closed; })) return;
    shared->signal = false;
    std::set<std::string> batch = std::exchange(shared->pending, {});
    lock.unlock();
    for (const std::string& key : batch) deliver(key);
    lock.lock();
  }
}

}  // namespace tavlo::app::indexing
