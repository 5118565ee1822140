/*
 * Packs the four sections of an agent memory into one checksummed byte string, unpacks it again,
 * and keeps such strings as numbered files in a directory. A save lists the directory, picks the
 * next number, encodes and writes the file, then lists again to prune. A load reads one file whole
 * and hands it to the decoder, which verifies the checksum before it cuts out a section. Only
 * saving takes the mutex; listing and loading run without it. Failures are returned as values of
 * one error type, whose text is built here.
 */
#include "helvodb/agent/snapshot_file.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include "base/hash.h"
#include "base/little_endian.h"
#include "helvodb/storage/file_ops.h"
#include "helvodb/storage/frame_log.h"

namespace helvodb::agent {

namespace {

// Nine bytes hold eight digits and the terminator; the zero padding keeps the width fixed, so 0x1f
// becomes "0000001f".
std::string hex8(std::uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

// Reads a u64 length at `offset`, then that many bytes, and moves `offset` past both. `limit` is
// where the checksum starts. `offset` must not exceed the input size or the first subtraction
// wraps; the decoder starts at 5 of at least 41 bytes, and a successful read leaves it at most at
// `limit`.
SnapshotResult<std::string> read_section(std::string_view bytes, std::size_t& offset,
                                         std::size_t limit, std::string_view name) {
  // This counts the checksum bytes as available too. A length field that reaches into them is
  // still refused below, because the offset after it is already beyond `limit`.
  if (bytes.size() - offset < 8)
    return std::unexpected(snaperr::Corrupted{"Not enough bytes for u64"});
  const std::uint64_t length = tavlo::le::load_u64(bytes.data() + offset);
  offset += 8;
  std::uint64_t end = 0;
  // The length comes from the file, so the sum is checked for wrapping: at offset 13 a length of
  // 2^64-1 would wrap to 12 and pass the comparison with `limit`.
  if (__builtin_add_overflow(static_cast<std::uint64_t>(offset), length, &end) || end > limit) {
    return std::unexpected(snaperr::Corrupted{std::string(name) + " data truncated"});
  }
  std::string section(bytes.substr(offset, static_cast<std::size_t>(length)));
  offset = static_cast<std::size_t>(end);
  return section;
}

}  // namespace

// The visitor needs an overload for each alternative of the variant, so a new kind of error does
// not compile until it has a text here.
std::string MemorySnapshotError::message() const {
  struct Display {
    std::string operator()(const snaperr::Io& e) const { return "IO error: " + e.error.text(); }
    std::string operator()(const snaperr::InvalidMagic&) const {
      return "Invalid snapshot magic bytes";
    }
    std::string operator()(const snaperr::UnsupportedVersion& e) const {
      return "Unsupported snapshot version: " + std::to_string(e.found);
    }
    std::string operator()(const snaperr::ChecksumMismatch& e) const {
      return "Checksum mismatch: expected " + hex8(e.expected) + ", got " + hex8(e.actual);
    }
    std::string operator()(const snaperr::Corrupted& e) const {
      return "Corrupted data: " + e.text;
    }
  };
  return std::visit(Display{}, v_);
}

std::string encode_memory_snapshot(const MemorySnapshotSections& s) {
  std::string out;
  out.reserve(kSnapshotMinBytes + s.semantic.size() + s.episodic.size() + s.procedural.size() +
              s.ttl.size());
  out += kSnapshotMagic;
  out.push_back(static_cast<char>(kSnapshotFormat));
  // The sections carry no tag in the bytes; their order alone identifies them and must match the
  // table in decode_memory_snapshot.
  for (const std::string* section : {&s.semantic, &s.episodic, &s.procedural, &s.ttl}) {
    tavlo::le::append_u64(out, section->size());
    out += *section;
  }
  // Computed before it is appended, so it covers the magic, the format byte and the sections but
  // not itself; the decoder leaves out the last four bytes to match.
  const std::uint32_t crc = tavlo::crc32(out);
  tavlo::le::append_u32(out, crc);
  return out;
}

SnapshotResult<MemorySnapshotSections> decode_memory_snapshot(std::string_view bytes) {
  // From here on the magic, byte 4 and the last four bytes are in range, and `limit` is at least
  // 37.
  if (bytes.size() < kSnapshotMinBytes) {
    return std::unexpected(snaperr::Corrupted{"Snapshot too small"});
  }
  // Magic and format are tested before the checksum, so a foreign file or another format is
  // reported as that and not as a mismatch.
  if (bytes.substr(0, 4) != kSnapshotMagic) return std::unexpected(snaperr::InvalidMagic{});
  const auto format = static_cast<std::uint8_t>(bytes[4]);
  if (format != kSnapshotFormat) return std::unexpected(snaperr::UnsupportedVersion{format});
  const std::size_t limit = bytes.size() - 4;
  const auto stored = tavlo::le::load_u32(bytes.data() + limit);
  const std::uint32_t computed = tavlo::crc32(bytes.substr(0, limit));
  if (stored != computed) return std::unexpected(snaperr::ChecksumMismatch{stored, computed});
  MemorySnapshotSections out;
  std::size_t offset = 5;
  // The names only serve the error text, as in "Episodic data truncated".
  const std::pair<std::string*, std::string_view> sections[] = {{&out.semantic, "Semantic"},
                                                                {&out.episodic, "Episodic"},
                                                                {&out.procedural, "Procedural"},
                                                                {&out.ttl, "TTL"}};
  for (const auto& [target, name] : sections) {
    auto section = read_section(bytes, offset, limit, name);
    if (!section) return std::unexpected(section.error());
    *target = std::move(*section);
  }
  return out;
}

// Eight digits is a minimum, not a maximum: 7 gives "snapshot_00000007.hamm", while 123456789
// keeps its nine digits. Text order of the names is therefore not version order.
std::string snapshot_file_name(std::uint64_t version) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%08llu", static_cast<unsigned long long>(version));
  return std::string("snapshot_") + digits + ".hamm";
}

std::optional<std::uint64_t> snapshot_version_of(std::string_view name) {
  constexpr std::string_view prefix = "snapshot_";
  constexpr std::string_view suffix = ".hamm";
  // At least 15 characters are required, 9 of prefix, 5 of suffix and one between, so the length
  // computed for `middle` cannot wrap. A temporary such as "snapshot_00000007.hamm.tmp.x" fails
  // the suffix test and never counts as a version.
  if (name.size() < prefix.size() + suffix.size() + 1 || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return std::nullopt;
  }
  std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (middle.starts_with('+')) middle.remove_prefix(1);
  // "snapshot_+.hamm" is long enough but has no digit left once the sign is gone; without this
  // test it would read as version 0.
  if (middle.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : middle) {
    if (c < '0' || c > '9') return std::nullopt;
    // Accepts up to 18446744073709551615; one more overflows in the addition and the name is
    // refused instead of wrapping to a small version.
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

SnapshotResult<std::vector<std::uint64_t>> SnapshotManager::list_versions() const {
  struct stat st {};
  // A directory that was never created counts as holding no snapshots, so load_latest answers "No
  // snapshots found" and not an IO error.
  if (::stat(directory_.c_str(), &st) != 0) return std::vector<std::uint64_t>{};
  DIR* dir = ::opendir(directory_.c_str());
  if (dir == nullptr) return std::unexpected(snaperr::Io{IoError::last()});
  std::vector<std::uint64_t> versions;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (auto v = snapshot_version_of(entry->d_name)) versions.push_back(*v);
  }
  ::closedir(dir);
  // readdir promises no order, while save and load_latest take the last element as the newest and
  // pruning removes from the front.
  std::sort(versions.begin(), versions.end());
  return versions;
}

SnapshotResult<std::uint64_t> SnapshotManager::save(const MemorySnapshotSections& sections) {
  std::lock_guard guard(save_lock_);
  if (auto r = file_ops::make_directories(directory_); !r) {
    return std::unexpected(snaperr::Io{r.error()});
  }
  auto before = list_versions();
  if (!before) return std::unexpected(before.error());
  std::uint64_t version = 1;
  if (!before->empty()) {
    // Adding one to the largest value would wrap to 0, which sorts as the oldest version.
    if (before->back() == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(
          snaperr::Corrupted{"no snapshot version left after " + std::to_string(before->back())});
    }
    // Gaps are not filled: with 3 and 5 present the next version is 6.
    version = before->back() + 1;
  }
  const std::string bytes = encode_memory_snapshot(sections);
  const std::filesystem::path file = directory_ / snapshot_file_name(version);
  // A save cut short at this version left its temporary behind (the version was never
  // installed, so it is chosen again now); saves are serialised, so none is being written.
  (void)remove_stale_atomic_temporaries(file);
  if (auto r = atomic_write_file(file, bytes); !r) {
    return std::unexpected(snaperr::Io{r.error()});
  }
  auto after = list_versions();
  if (!after) return std::unexpected(after.error());
  // The second listing includes the new file. With `keep_` 3 and versions 1 to 3 present, the save
  // writes 4, the excess is 1 and version 1 goes. Comparing first keeps the unsigned subtraction
  // from wrapping.
  if (after->size() > keep_) {
    const std::size_t excess = after->size() - keep_;
    for (std::size_t i = 0; i < excess; ++i) {
      // A failed removal leaves an old version behind; the next save prunes it again.
      (void)file_ops::remove_file(directory_ / snapshot_file_name((*after)[i]));
    }
  }
  return version;
}

SnapshotResult<MemorySnapshotSections> SnapshotManager::load(std::uint64_t version) const {
  auto bytes = file_ops::read_whole_file(directory_ / snapshot_file_name(version));
  if (!bytes) return std::unexpected(snaperr::Io{bytes.error()});
  // The read can succeed without a value; that case is reported as a missing file (ENOENT).
  if (!*bytes) return std::unexpected(snaperr::Io{IoError::from_errno(ENOENT)});
  return decode_memory_snapshot(**bytes);
}

// Only the highest version is tried: when it cannot be read or decoded, its error is the answer
// and no older snapshot is loaded instead.
SnapshotResult<std::pair<std::uint64_t, MemorySnapshotSections>> SnapshotManager::load_latest()
    const {
  auto versions = list_versions();
  if (!versions) return std::unexpected(versions.error());
  if (versions->empty()) return std::unexpected(snaperr::Corrupted{"No snapshots found"});
  auto sections = load(versions->back());
  if (!sections) return std::unexpected(sections.error());
  return std::make_pair(versions->back(), std::move(*sections));
}

}  // namespace helvodb::agent
