// The sparse index's log ("{B}.wal") and its three files ("{B}.idx", "{B}.terms", "{B}.meta").

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/hash.h"
#include "helvodb/core/compact_codec.h"
#include "helvodb/core/log.h"
#include "helvodb/storage/file_ops.h"
#include "helvodb/storage/frame_log.h"
#include "helvodb/storage/open_report.h"
#include "helvodb/text/sparse_index.h"
#include "helvodb/text/text_files.h"

namespace helvodb {
namespace fs = std::filesystem;
namespace {

using text_files::get_le32;
using text_files::get_le64;
using text_files::read_whole;

// The first byte of a log record's body. An upsert follows it with an 8-byte point id, a 4-byte
// pair count and 8 bytes per pair, a delete with the point id alone, so a delete body is 9 bytes
// long.
constexpr std::uint8_t kOpUpsert = 1;
constexpr std::uint8_t kOpDelete = 2;
// Version 2 ends with the CRC-32 of the postings file, of the term directory and of the meta
// bytes before it; version 1 (no checksums) is still read.
constexpr std::uint32_t kMetaVersion = 2;
// A version 1 meta ends right after its term count, so the load has no sums to compare the other
// two files with.
constexpr std::uint32_t kMetaVersionUnchecked = 1;

HelvoError sparse_error(std::string text) { return herr::SparseIndexError{std::move(text)}; }

// Copies the bits instead of converting the number. The four bytes at `at` must lie inside `d`;
// the callers compare lengths first.
float get_f32(std::string_view d, std::size_t at) {
  const std::uint32_t bits = get_le32(d, at);
  float f = 0.0f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Writes the bit pattern, so a weight reads back through get_f32 exactly as it was stored.
void put_f32(std::string& out, float f) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &f, 4);
  file_ops::put_le32(out, bits);
}

// Appends `frames` to the log with one write and one fsync; a failure cuts the log back.
HelvoResult<void> append_frames(const fs::path& wal, std::string_view frames) {
  // The failed step picks the message: what is neither "open" nor "write" is reported as a flush
  // failure.
  auto r = append_log_records(wal, frames);
  if (r) return {};
  const LogAppendError& e = r.error();
  if (e.step == "open") return helvo_fail(sparse_error("WAL open failed: " + e.error.message));
  if (e.step == "write") return helvo_fail(sparse_wal_write_error(e.error));
  return helvo_fail(sparse_error("WAL flush failed: " + e.error.message));
}

// Builds a complete record in memory, so that several deletes can be joined and appended in one
// go.
std::string delete_frame(std::uint64_t id) {
  std::string f;
  // The start returned here has to reach finish_log_record, which completes the record once its
  // body is in place.
  const std::size_t start = begin_log_record(f);
  f.push_back(static_cast<char>(kOpDelete));
  file_ops::put_le64(f, id);
  finish_log_record(f, start);
  return f;
}

fs::path file_of(const fs::path& dir, std::string_view base, std::string_view ext) {
  return dir / (std::string(base) + "." + std::string(ext));
}

}  // namespace

// The empty name gives "sparse" and "title" gives "sparse-title". The hyphen keeps the unnamed
// index's files apart from those of every named one.
std::string sparse_index_base_name(std::string_view name) {
  return name.empty() ? std::string("sparse") : "sparse-" + std::string(name);
}

// The name becomes part of file names, so it is held to characters and words that file systems
// accept. The empty name is valid and stands for the unnamed index.
HelvoResult<void> validate_sparse_vector_name(std::string_view name) {
  auto fail = [&](std::string reason) {
    return helvo_fail(herr::InvalidVector{"invalid sparse vector name '" + std::string(name) +
                                          "': " + std::move(reason)});
  };
  if (name.empty()) return {};
  // The length counts bytes and is tested before the characters are, so 65 two-byte letters fail
  // here with 130 bytes and not as forbidden characters.
  if (name.size() > 128) return fail("exceeds maximum length of 128 characters");
  if (name.front() == '-') return fail("must not start with a hyphen");
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) {
      return fail(
          "contains a forbidden character; only ASCII letters, digits, underscores, and "
          "hyphens are allowed");
    }
  }
  // The comparison runs on an upper-cased copy, so "con" and "Com1" are refused as well.
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // Matches COM1 to COM9 and LPT1 to LPT9 only; "COM0" and "COM10" pass.
  const bool numbered = upper.size() == 4 &&
                        (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
                        upper[3] <= '9';
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || numbered) {
    return fail("is a Windows reserved device name");
  }
  return {};
}

// The name is validated before the path is built, so a name with a slash or dots never reaches the
// file system.
HelvoResult<fs::path> sparse_wal_path(const fs::path& dir, std::string_view name) {
  if (auto r = validate_sparse_vector_name(name); !r) return helvo_fail(r.error());
  return dir / (sparse_index_base_name(name) + ".wal");
}

// SparseIndex::load takes a base name and does not check it, so the check happens here. A success
// may hold a null pointer, which means that nothing was stored under this name.
HelvoResult<std::unique_ptr<SparseIndex>> load_named_sparse_index(const fs::path& dir,
                                                                  std::string_view name) {
  if (auto r = validate_sparse_vector_name(name); !r) return helvo_fail(r.error());
  return SparseIndex::load(dir, sparse_index_base_name(name));
}

// Works on the count alone, so the limit can be tested without a vector of that size.
HelvoResult<void> check_sparse_wal_pair_count(std::uint64_t nnz) {
  if (nnz > kSparseWalMaxPairs) {
    return helvo_fail(sparse_error("WAL entry too large: nnz=" + std::to_string(nnz) +
                                   " would overflow u32 length prefix"));
  }
  return {};
}

HelvoResult<std::string> encode_sparse_wal_upsert(std::uint64_t point_id,
                                                  const SparseVector& vector) {
  // An index without a value, or a value without an index, is dropped: 5 indices with 4 values
  // give 4 pairs.
  const std::uint64_t nnz = std::min(vector.indices.size(), vector.values.size());
  if (auto r = check_sparse_wal_pair_count(nnz); !r) return helvo_fail(r.error());
  std::string f;
  // The 13 bytes are the op (1), the point id (8) and the pair count (4). A vector of 3 pairs has
  // a body of 13 + 24 = 37 bytes.
  f.reserve(kLogRecordOverhead + 13 + 8 * nnz);
  const std::size_t start = begin_log_record(f);
  f.push_back(static_cast<char>(kOpUpsert));
  file_ops::put_le64(f, point_id);
  file_ops::put_le32(f, static_cast<std::uint32_t>(nnz));
  for (std::uint64_t i = 0; i < nnz; ++i) {
    file_ops::put_le32(f, vector.indices[i]);
    put_f32(f, vector.values[i]);
  }
  finish_log_record(f, start);
  return f;
}

HelvoResult<void> append_sparse_wal_upsert(const fs::path& wal, std::uint64_t point_id,
                                           const SparseVector& vector) {
  auto frame = encode_sparse_wal_upsert(point_id, vector);
  if (!frame) return helvo_fail(frame.error());
  return append_frames(wal, *frame);
}

HelvoResult<void> append_sparse_wal_delete(const fs::path& wal, std::uint64_t point_id) {
  return append_frames(wal, delete_frame(point_id));
}

// For callers that don't need to know whether the log follows a save.
HelvoResult<std::uint64_t> replay_sparse_wal(const fs::path& wal, SparseIndex& index) {
  return replay_sparse_log(wal, index, nullptr);
}

// Returns the number of records applied. A record that can't be decoded is reported and skipped,
// and the replay goes on; only a failed read of the log is an error. A log with an upsert, an
// unknown op and a delete gives 2.
HelvoResult<std::uint64_t> replay_sparse_log(const fs::path& wal, SparseIndex& index,
                                             bool* checkpointed) {
  std::uint64_t applied = 0;
  const std::string file = wal.filename().string();
  auto scan = replay_log_file(wal, "Sparse WAL", [&](std::string_view body, std::size_t at) {
    auto skipped = [&](const std::string& why) {
      report_open_loss(file + ": " + why + " at offset " + std::to_string(at));
    };
    if (body.empty()) return skipped("empty entry");
    const auto op = static_cast<std::uint8_t>(body[0]);
    if (op == kOpUpsert) {
      if (body.size() < 13) return skipped("upsert entry too short");
      // The count is widened to 64 bits, so 13 + 8 * nnz below can't wrap even for the largest
      // 32-bit count.
      const std::uint64_t nnz = get_le32(body, 9);
      // Tested before the reserve, so a damaged count can't ask for memory that the record doesn't
      // back. With nnz = 2 the body needs 29 bytes; bytes beyond that are ignored.
      if (body.size() < 13 + 8 * nnz) return skipped("upsert entry truncated");
      std::vector<std::pair<std::uint32_t, float>> pairs;
      pairs.reserve(nnz);
      for (std::uint64_t i = 0; i < nnz; ++i) {
        // Pair i has its index at 13 + 8i and its weight four bytes later: pair 1 is read at 21
        // and 25.
        pairs.emplace_back(get_le32(body, 13 + 8 * i), get_f32(body, 17 + 8 * i));
      }
      // The pairs go through the same conversion as in upsert_logged, so a record written straight
      // from a caller's vector is normalized here too.
      index.insert(get_le64(body, 1), sparse_vector_from_index_map(std::move(pairs)));
      ++applied;
    } else if (op == kOpDelete) {
      if (body.size() < 9) return skipped("delete entry too short");
      index.remove(get_le64(body, 1));
      // Counts records, not points: two upserts of one id count twice, and a delete counts
      // whatever it finds.
      ++applied;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%02x", op);
      skipped("unknown op 0x" + std::string(hex));
    }
  });
  if (!scan) return helvo_fail(sparse_error("WAL read failed: " + scan.error().message()));
  // Set only after a complete scan; on an error the caller's value stays as it was.
  if (checkpointed != nullptr) *checkpointed = scan->checkpointed;
  return applied;
}

// All vectors are normalized and encoded before the lock is taken, so one that can't be encoded
// fails the whole batch with log and index unchanged. The batch then goes to the log in a single
// append.
HelvoResult<void> SparseIndex::upsert_logged(
    const fs::path& wal, const std::vector<std::pair<std::uint64_t, SparseVector>>& points) {
  std::vector<SparseVector> normal;
  normal.reserve(points.size());
  std::string frames;
  for (const auto& [id, v] : points) {
    std::vector<std::pair<std::uint32_t, float>> pairs;
    const std::size_t n = std::min(v.indices.size(), v.values.size());
    pairs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) pairs.emplace_back(v.indices[i], v.values[i]);
    normal.push_back(sparse_vector_from_index_map(std::move(pairs)));
    // The normalized vector is logged, the same one that is inserted below, so a replay rebuilds
    // what memory held.
    auto frame = encode_sparse_wal_upsert(id, normal.back());
    if (!frame) return helvo_fail(frame.error());
    frames += *frame;
  }
  // The lock spans the append and the change in memory, so records stand in the log in the order
  // they were applied. save() holds it too: otherwise a record could arrive after the postings
  // were merged and be lost when the log is emptied.
  std::lock_guard guard(log_lock_);
  if (auto r = append_frames(wal, frames); !r) return r;
  // Memory changes only after the append succeeded; a failed append leaves the index as it was.
  // The batch is applied in log order, which matters when an id occurs twice.
  for (std::size_t i = 0; i < points.size(); ++i) insert(points[i].first, normal[i]);
  return {};
}

// The record is written without asking whether the point exists.
HelvoResult<void> SparseIndex::remove_logged(const fs::path& wal, std::uint64_t point_id) {
  std::lock_guard guard(log_lock_);
  if (auto r = append_frames(wal, delete_frame(point_id)); !r) return r;
  remove(point_id);
  return {};
}

HelvoResult<void> SparseIndex::remove_points_logged(const fs::path& wal,
                                                    std::span<const std::uint64_t> point_ids) {
  // With no ids there is nothing to make durable, so the log isn't touched.
  if (point_ids.empty()) return {};
  std::string frames;
  for (std::uint64_t id : point_ids) frames += delete_frame(id);
  std::lock_guard guard(log_lock_);
  if (auto r = append_frames(wal, frames); !r) return r;
  for (std::uint64_t id : point_ids) remove(id);
  return {};
}

// Rewrites the whole index, not just the changes, and keeps logged writers waiting until it is
// done. The log keeps its records until the last step, so an earlier failure doesn't lose them.
HelvoResult<void> SparseIndex::save(const fs::path& dir, std::string_view base) {
  std::lock_guard guard(log_lock_);
  // The log must exist before the meta file does, because load refuses a meta file with no log
  // beside it.
  if (auto r = ensure_log_exists(file_of(dir, base, "wal"), "Sparse WAL"); !r) {
    return helvo_fail(sparse_error("compact wal create: " + r.error().message()));
  }
  const auto merged = merged_postings();
  std::vector<std::uint32_t> terms;
  terms.reserve(merged.size());
  for (const auto& [term, entry] : merged) terms.push_back(term);
  // Sorting fixes the order of the directory and of the postings blocks, whatever order the merged
  // map yields.
  std::sort(terms.begin(), terms.end());
  std::string idx;
  std::string dir_bytes;
  write_varint_u64(dir_bytes, terms.size());
  for (auto term : terms) {
    const auto& [list, max] = merged.at(term);
    write_varint_u32(dir_bytes, term);
    // The offset is the size of the postings so far, so it has to be taken before this term's list
    // is appended. If term 3 has 2 postings and term 9 has 1, their offsets are 0 and 24 and the
    // file ends at 36.
    write_varint_u64(dir_bytes, idx.size());
    write_varint_u32(dir_bytes, static_cast<std::uint32_t>(list.size()));
    write_f32(dir_bytes, max);
    for (const auto& p : list) {
      file_ops::put_le64(idx, p.point_id);
      put_f32(idx, p.weight);
    }
  }
  std::string meta;
  write_varint_u32(meta, kMetaVersion);
  write_varint_u64(meta, doc_count());
  write_varint_u32(meta, static_cast<std::uint32_t>(terms.size()));
  file_ops::put_le32(meta, tavlo::crc32(idx));
  file_ops::put_le32(meta, tavlo::crc32(dir_bytes));
  // Computed last because it covers the two sums just added as well as the counts. The sums tie
  // the three files together, which lets load notice files from different saves.
  file_ops::put_le32(meta, tavlo::crc32(meta));

  // A commit: the three temporaries and the directory are durable before the first rename, and
  // the log is emptied only once the last rename is.
  const std::pair<const char*, const std::string*> parts[] = {
      {"idx", &idx}, {"terms", &dir_bytes}, {"meta", &meta}};
  // Both loops depend on this order: load takes a missing idx.tmp beside a later temporary as the
  // sign that the renames had begun.
  for (const auto& [ext, bytes] : parts) {
    if (auto r = file_ops::write_synced_file(file_of(dir, base, std::string(ext) + ".tmp"), *bytes);
        !r) {
      return helvo_fail(
          sparse_error("compact " + std::string(ext) + " write: " + r.error().message));
    }
  }
  if (auto r = file_ops::fsync_directory(dir); !r) {
    return helvo_fail(sparse_error("compact dir fsync: " + r.error().message));
  }
  // Each rename is made durable before the next: the open finishes a commit whose first
  // rename it finds done, and refuses files of two commits.
  for (const auto& [ext, bytes] : parts) {
    if (auto r = install_temporary(file_of(dir, base, std::string(ext) + ".tmp"),
                                   file_of(dir, base, ext));
        !r) {
      return helvo_fail(
          sparse_error("compact " + std::string(ext) + " install: " + r.error().message));
    }
  }
  // Durably empty before the next record: a cut could otherwise keep the new length over old
  // bytes, a stale record that replays over the newer files.
  if (auto r = truncate_wal_file(file_of(dir, base, "wal"), "Sparse WAL"); !r) {
    // The new files are already installed here, so the caller sees an error although the saved
    // state has moved on.
    return helvo_fail(sparse_error("compact wal truncate: " + r.error().message()));
  }
  return {};
}

// Settles an interrupted save first, then reads meta, terms and postings, each checked against
// what was read before, and replays the log on top. A null pointer means there are no saved files
// and no log record was applied. Files that disagree make the load fail instead of yielding part
// of an index.
HelvoResult<std::unique_ptr<SparseIndex>> SparseIndex::load(const fs::path& dir,
                                                            std::string_view base) {
  // A save that crashed between its renames left the later temporaries: the first rename (idx)
  // happened, so the commit point was passed; finish it. Otherwise drop the temporaries.
  const fs::path idx_tmp = file_of(dir, base, "idx.tmp");
  const fs::path terms_tmp = file_of(dir, base, "terms.tmp");
  const fs::path meta_tmp = file_of(dir, base, "meta.tmp");
  // A crash after the idx rename leaves terms.tmp and meta.tmp, and one after the terms rename
  // leaves meta.tmp alone.
  const bool later = file_ops::exists(terms_tmp) || file_ops::exists(meta_tmp);
  // While idx.tmp is still there, the old files are a complete set, so a read-only open goes on
  // with them and leaves the temporaries alone.
  if (open_is_read_only()) {
    // Nothing is renamed or removed; a save cut short after its commit point needs its renames.
    if (later && !file_ops::exists(idx_tmp)) {
      return helvo_fail(sparse_error(file_of(dir, base, "meta").string() +
                                     ": a save cut short must be finished, which needs room"));
    }
  } else if (later && !file_ops::exists(idx_tmp)) {
    for (const char* ext : {"terms", "meta"}) {
      const fs::path tmp = file_of(dir, base, std::string(ext) + ".tmp");
      // The terms file may have been installed before the crash, which leaves only meta to rename.
      if (!file_ops::exists(tmp)) continue;
      if (auto r = install_temporary(tmp, file_of(dir, base, ext)); !r) {
        return helvo_fail(sparse_error("load recover rename: " + r.error().message));
      }
    }
  } else {
    for (const auto& tmp : {idx_tmp, terms_tmp, meta_tmp}) {
      if (file_ops::exists(tmp)) (void)file_ops::remove_file(tmp);
    }
  }

  const fs::path wal = file_of(dir, base, "wal");
  const fs::path meta_path = file_of(dir, base, "meta");
  // Every failure names the file it concerns: the saved files hold the only copy of the sparse
  // vectors written before the log.
  auto damaged = [](const fs::path& file, const std::string& why) {
    return helvo_fail(sparse_error(file.string() + ": " + why));
  };
  auto meta_bytes = read_whole(meta_path);
  if (!meta_bytes) return helvo_fail(sparse_error("load meta read: " + meta_bytes.error().message));
  std::unique_ptr<SparseIndex> index;
  // A missing file comes back as an empty optional, not as an error. Without meta the index can
  // only come from the log, which is acceptable only if no save ever completed; the checks in this
  // branch look for signs that one did.
  if (!*meta_bytes) {
    // Starting empty here would hide the vectors held in these files.
    if (file_ops::exists(file_of(dir, base, "idx")) ||
        file_ops::exists(file_of(dir, base, "terms"))) {
      return damaged(meta_path, "missing beside the saved postings");
    }
    index = std::make_unique<SparseIndex>();
    bool checkpointed = false;
    auto applied = replay_sparse_log(wal, *index, &checkpointed);
    if (!applied) return helvo_fail(applied.error());
    // A checkpointed log had earlier records moved into saved files, so replaying it alone would
    // give an incomplete index.
    if (checkpointed) return damaged(meta_path, "missing, though the log follows a save");
    if (*applied == 0) return std::unique_ptr<SparseIndex>();
    // From 10,000 applied records on, the log is folded into the files, so the next open has less
    // to replay. A read-only open skips this because a save writes.
    if (*applied > 9999 && !open_is_read_only()) {
      if (auto r = index->save(dir, base); !r) return helvo_fail(r.error());
    }
    return index;
  }
  if (!file_ops::exists(wal)) {
    // The log outlives every save: gone, it took the changes since the last one.
    return helvo_fail(sparse_error(
        missing_log_error(wal, "missing beside " + meta_path.filename().string()).message));
  }
  CompactReader meta(**meta_bytes);
  std::uint32_t version = 0;
  std::uint64_t doc_count = 0;
  std::uint32_t term_count = 0;
  if (!meta.u32(version))
    return damaged(meta_path, "load meta deserialize: " + meta.error().message);
  // The version first: another version's layout is not ours to decode.
  if (version != kMetaVersion && version != kMetaVersionUnchecked) {
    return damaged(meta_path, "unsupported sparse meta version: " + std::to_string(version));
  }
  if (!meta.u64(doc_count) || !meta.u32(term_count)) {
    return damaged(meta_path, "load meta deserialize: " + meta.error().message);
  }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> sums;  // postings, term directory
  {
    const std::string_view m = **meta_bytes;
    // The bytes taken by the version and the two counts. If they are 5, a version 2 meta is 17
    // bytes long, with the postings sum at 5, the directory sum at 9 and its own sum, over the
    // first 13 bytes, at 13.
    const std::size_t read = m.size() - meta.remaining();
    if (version == kMetaVersion) {
      // The length test comes first: it guarantees that the sums read after it lie inside the
      // file.
      if (meta.remaining() != 12 || tavlo::crc32(m.substr(0, read + 8)) != get_le32(m, read + 8)) {
        return damaged(meta_path, "checksum mismatch");
      }
      sums = std::pair{get_le32(m, read), get_le32(m, read + 4)};
    } else if (meta.remaining() != 0) {
      return damaged(meta_path, "bytes after the term count");
    }
  }
  const fs::path terms_path = file_of(dir, base, "terms");
  const fs::path idx_path = file_of(dir, base, "idx");
  auto terms_bytes = read_whole(terms_path);
  // A missing file is no error to read_whole, so the "no such file" message is made here. Beside a
  // meta file, the terms file is required.
  if (!terms_bytes || !*terms_bytes) {
    return helvo_fail(
        sparse_error("load terms read: " +
                     (terms_bytes ? IoError::from_errno(ENOENT).message + ": " + terms_path.string()
                                  : terms_bytes.error().message)));
  }
  // Skipped for version 1, where `sums` is empty. An intact directory from another save fails here
  // too, because the sum comes from this meta file.
  if (sums && tavlo::crc32(**terms_bytes) != sums->second) {
    return damaged(terms_path, "checksum mismatch");
  }
  // One term's record in the directory: where its block starts in the postings file, in bytes, how
  // many postings it has, and the maximum saved with it.
  struct Entry {
    std::uint32_t term = 0;
    std::uint64_t offset = 0;
    std::uint32_t count = 0;
    float max = 0.0f;
  };
  std::vector<Entry> entries;
  {
    CompactReader r(**terms_bytes);
    std::uint64_t n = 0;
    // An entry takes at least 7 bytes: one for each of the three varints and four for the float.
    bool ok = r.count(n, 7);
    // Stops at the first entry that doesn't decode, and that entry isn't kept.
    for (std::uint64_t i = 0; ok && i < n; ++i) {
      Entry e;
      ok = r.u32(e.term) && r.u64(e.offset) && r.u32(e.count) && r.f32(e.max);
      if (ok) entries.push_back(e);
    }
    if (!ok) return damaged(terms_path, "load terms deserialize: " + r.error().message);
  }
  // The count is stored in both files. For version 1, which has no sums, this is the check that
  // links the directory to the meta file.
  if (entries.size() != term_count) {
    return damaged(terms_path, "load terms: term count mismatch (meta " +
                                   std::to_string(term_count) + " != decoded " +
                                   std::to_string(entries.size()) + ")");
  }
  auto idx_bytes = read_whole(idx_path);
  if (!idx_bytes || !*idx_bytes) {
    return helvo_fail(
        sparse_error("load idx read: " +
                     (idx_bytes ? IoError::from_errno(ENOENT).message + ": " + idx_path.string()
                                : idx_bytes.error().message)));
  }
  const std::string_view data = **idx_bytes;
  if (sums && tavlo::crc32(data) != sums->first) return damaged(idx_path, "checksum mismatch");
  std::unordered_map<std::uint32_t, std::pair<PostingList, float>> postings;
  for (const auto& e : entries) {
    // A posting is an 8-byte point id and a 4-byte weight. The 64-bit factor keeps the product
    // from wrapping for any 32-bit count.
    const std::uint64_t length = 12ull * e.count;
    // Tested by subtraction, because a sum that wrapped around would look small and pass the size
    // check below.
    if (e.offset > std::numeric_limits<std::uint64_t>::max() - length) {
      return damaged(idx_path, "load idx: term " + std::to_string(e.term) + " range overflow");
    }
    // Offset 24 with 2 postings needs 48 bytes, so a 40-byte file is refused before anything is
    // reserved or read.
    if (e.offset + length > data.size()) {
      return damaged(idx_path, "load idx: term " + std::to_string(e.term) + " offset " +
                                   std::to_string(e.offset) + "+" + std::to_string(length) +
                                   " exceeds file size " + std::to_string(data.size()));
    }
    PostingList list;
    list.reserve(e.count);
    for (std::uint64_t i = 0; i < e.count; ++i) {
      const std::size_t at = static_cast<std::size_t>(e.offset + 12 * i);
      list.push_back({get_le64(data, at), get_f32(data, at + 8)});
    }
    // Readers rely on sorted, unique point ids; a damaged block is put right rather than trusted.
    sort_unique_postings(list);
    // The maximum comes from the directory and isn't recomputed from the list.
    postings[e.term] = {std::move(list), e.max};
  }
  index = std::make_unique<SparseIndex>(std::move(postings), doc_count);
  // After a crash between the last rename and the emptying of the log, these records are already
  // in the files, so applying them again must be harmless.
  auto applied = replay_sparse_wal(wal, *index);
  if (!applied) return helvo_fail(applied.error());
  if (*applied > 9999) {
    if (auto r = index->save(dir, base); !r) return helvo_fail(r.error());
  }
  return index;
}

}  // namespace helvodb
