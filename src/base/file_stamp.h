#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>

namespace tavlo {

// What identifies one state of a file's bytes without reading them: a file replaced (a rename
// over it) gets another inode, one changed in place another change time.
struct FileStamp {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified_ns = 0, changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

inline std::int64_t timespec_ns(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

inline FileStamp file_stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size), timespec_ns(st.st_mtim),
                   timespec_ns(st.st_ctim)};
}

}  // namespace tavlo
