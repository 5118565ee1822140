#pragma once
// A model of what a file system keeps through a power cut, over the file-system fault seam
// (base/fs_fault_injection.h): it watches one directory's files through the calls the storage
// code names (FsCallSite), optionally makes the n-th call and every later one fail as if the
// machine stopped there, and then writes out a state the disk could hold afterwards:
//   - a file's bytes as of its last fsync (or msync), plus a random prefix of what was appended
//     since; bytes changed in place (mapped pages, rewrites) page by page old or new, the length
//     old or new;
//   - the directory's entries as of its last fsync, plus a random prefix of the creates, renames
//     and unlinks made since (so an unsynced rename may be undone).
// Everything in the directory when the model starts counts as durable.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/fs_fault_injection.h"

namespace tavlo::testing {

class PowerCut {
 public:
  static constexpr std::size_t kPage = 4096;

  // Watches `dir`; with `crash_at` > 0 the crash_at-th observed call and every later call fail.
  explicit PowerCut(std::filesystem::path dir, int crash_at = 0)
      : dir_(std::filesystem::absolute(dir)), crash_at_(crash_at) {
    for (const auto& [name, ino] : listing()) {
      inodes_[ino].durable = read_path(dir_ / name);
      inodes_[ino].known = true;
      pin(dir_ / name, ino);
      durable_names_[name] = ino;
    }
    observe_fs_call_sites_for_testing([this](const FsCallSite& site) { observe(site); });
  }
  ~PowerCut() {
    observe_fs_call_sites_for_testing({});
    clear_fs_fault_for_testing();
    for (const auto& [ino, fd] : pinned_) ::close(fd);
  }
  PowerCut(const PowerCut&) = delete;
  PowerCut& operator=(const PowerCut&) = delete;

  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool crashed() const {
    std::lock_guard lock(mutex_);
    return crashed_;
  }

  // Writes into the empty directory `out` one state the disk could hold after a cut now.
  void materialize(const std::filesystem::path& out, std::mt19937& random) {
    std::lock_guard lock(mutex_);
    resolve_create();
    std::map<std::string, ino_t> names = durable_names_;
    const std::size_t applied = random() % (ops_.size() + 1);
    for (std::size_t i = 0; i < applied; ++i) {
      const Op& op = ops_[i];
      switch (op.kind) {
        case Op::create:
          if (op.ino != 0) names[op.name] = op.ino;
          break;
        case Op::rename:
          if (op.ino != 0) {
            names.erase(op.name);
            names[op.target] = op.ino;
          }
          break;
        case Op::unlink:
          names.erase(op.name);
          break;
      }
    }
    const auto live = listing();
    std::unordered_map<ino_t, std::string> chosen;
    for (const auto& [name, ino] : names) {
      auto it = chosen.find(ino);
      if (it == chosen.end()) it = chosen.emplace(ino, content_after_cut(ino, live, random)).first;
      write_sparse(out / name, it->second);
    }
  }

 private:
  struct Inode {
    std::string durable;  // as of the last fsync (empty for a file made since the model began)
    bool known = false;
    std::optional<std::string> gone;  // the content when its last name went away
  };
  struct Op {
    enum Kind { create, rename, unlink } kind;
    std::string name;
    std::string target;
    ino_t ino = 0;
  };

  // The whole content of an open file, also one opened write-only or no longer named.
  static std::string read_fd(int fd) { return read_path("/proc/self/fd/" + std::to_string(fd)); }
  static std::string read_open(int fd) {
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return out;
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }
  static std::string read_path(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out = read_open(fd);
    ::close(fd);
    return out;
  }
  static ino_t ino_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  static void write_sparse(const std::filesystem::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return;
    for (std::size_t at = 0; at < bytes.size(); at += kPage) {
      const std::size_t n = std::min(kPage, bytes.size() - at);
      static const std::string zeros(kPage, '\0');
      if (bytes.compare(at, n, zeros, 0, n) == 0) continue;  // a hole reads as zeros
      if (::pwrite(fd, bytes.data() + at, n, static_cast<off_t>(at)) < 0) break;
    }
    if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
      // The file keeps what was written; the comparison of the test shows the difference.
    }
    ::close(fd);
  }

  std::map<std::string, ino_t> listing() const {
    std::map<std::string, ino_t> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->is_regular_file(ec)) out[it->path().filename().string()] = ino_of(it->path());
    }
    return out;
  }

  // Whether the file open as `fd` has a name in the watched directory.
  bool opened_inside(int fd) const {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return !ec && target.parent_path() == dir_;
  }

  bool inside(const char* path) const {
    return path != nullptr && std::filesystem::absolute(path).parent_path() == dir_;
  }
  static std::string name_of(const char* path) {
    return std::filesystem::path(path).filename().string();
  }

  // Keeps a known file open, so that its inode number is not handed to a later file while the
  // model still tells files apart by inode.
  void pin(const std::filesystem::path& path, ino_t ino) {
    if (pinned_.contains(ino)) return;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) pinned_.emplace(ino, fd);
  }

  // A create is resolved to its inode once the file exists: with several threads, the next
  // observed call may come from another thread before the creating one has made its file.
  void resolve_create() {
    std::erase_if(pending_creates_, [this](const std::string& name) {
      const ino_t ino = ino_of(dir_ / name);
      if (ino == 0) return false;
      inodes_[ino].known = true;
      pin(dir_ / name, ino);
      for (Op& op : ops_) {
        if (op.kind == Op::create && op.ino == 0 && op.name == name) op.ino = ino;
      }
      return true;
    });
  }

  void keep_gone(const std::string& name) {
    const ino_t ino = ino_of(dir_ / name);
    if (ino == 0) return;
    inodes_[ino].gone = read_path(dir_ / name);
  }

  void observe(const FsCallSite& site) {
    std::lock_guard lock(mutex_);
    ++calls_;
    if (crashed_) return;
    if (crash_at_ > 0 && calls_ == crash_at_) {
      crashed_ = true;
      // Every call from here fails, whatever its kind and thread: a call observed after this
      // one is not modelled, so it must not reach the disk either.
      inject_fs_crash_now_for_testing();
      return;
    }
    resolve_create();
    switch (site.call) {
      case FsCall::fsync:
      case FsCall::msync: {
        struct stat st {};
        if (site.fd < 0 || ::fstat(site.fd, &st) != 0) break;
        auto it = inodes_.find(st.st_ino);
        if (it == inodes_.end()) {
          // A file created by another thread between the observation of its create and the
          // create itself was not resolved then; its descriptor still tells where it lives.
          if (!opened_inside(site.fd)) break;  // a file of another directory
          it = inodes_.emplace(st.st_ino, Inode{}).first;
          it->second.known = true;
        }
        it->second.durable = read_fd(site.fd);
        break;
      }
      case FsCall::fsync_dir:
        if (site.path != nullptr && std::filesystem::absolute(site.path) == dir_) {
          durable_names_ = listing();
          ops_.clear();
        }
        break;
      case FsCall::create:
        if (inside(site.path)) {
          ops_.push_back(Op{Op::create, name_of(site.path), {}, 0});
          pending_creates_.push_back(name_of(site.path));
        }
        break;
      case FsCall::rename:
        if (inside(site.path) && inside(site.target)) {
          const std::string from = name_of(site.path), to = name_of(site.target);
          keep_gone(to);
          ops_.push_back(Op{Op::rename, from, to, ino_of(dir_ / from)});
        }
        break;
      case FsCall::unlink:
        if (inside(site.path)) {
          keep_gone(name_of(site.path));
          ops_.push_back(Op{Op::unlink, name_of(site.path), {}, 0});
        }
        break;
      default:
        break;
    }
  }

  std::string content_after_cut(ino_t ino, const std::map<std::string, ino_t>& live,
                                std::mt19937& random) {
    const Inode& node = inodes_[ino];
    std::optional<std::string> current;
    for (const auto& [name, live_ino] : live) {
      if (live_ino == ino) {
        current = read_path(dir_ / name);
        break;
      }
    }
    if (!current) current = node.gone.value_or(node.durable);
    const std::string& old = node.durable;
    if (current->size() >= old.size() && current->compare(0, old.size(), old) == 0) {
      const std::size_t extra = current->size() - old.size();
      return old + current->substr(old.size(), random() % (extra + 1));
    }
    const std::size_t length = random() % 2 == 0 ? old.size() : current->size();
    std::string out(length, '\0');
    for (std::size_t at = 0; at < length; at += kPage) {
      const std::string& from = random() % 2 == 0 ? old : *current;
      const std::size_t n = std::min(kPage, length - at);
      if (at < from.size()) from.copy(out.data() + at, std::min(n, from.size() - at), at);
    }
    return out;
  }

  std::filesystem::path dir_;
  int crash_at_;
  mutable std::mutex mutex_;
  int calls_ = 0;
  bool crashed_ = false;
  std::unordered_map<ino_t, Inode> inodes_;
  std::map<std::string, ino_t> durable_names_;
  std::vector<Op> ops_;
  std::vector<std::string> pending_creates_;  // created names whose file did not exist yet
  std::unordered_map<ino_t, int> pinned_;
};

}  // namespace tavlo::testing
