// "bm25.wal", "bm25.snapshot" and the durable write path of Bm25Index.
//
// The log is a frame log (storage/frame_log.h); a record's body is an operation byte (1 add,
// 2 remove), the point id as u64 little-endian and, for an add, a u32 text length and the UTF-8
// text. The index is derived from the payloads: a log or snapshot that does not read back whole
// makes the open rebuild it from them instead.

#include <fcntl.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/hash.h"
#include "base/little_endian.h"
#include "base/utf8.h"
#include "helvodb/core/compact_codec.h"
#include "helvodb/core/log.h"
#include "helvodb/storage/file_ops.h"
#include "helvodb/storage/frame_log.h"
#include "helvodb/storage/open_report.h"
#include "helvodb/text/bm25_index.h"
#include "helvodb/text/bm25_internals.h"
#include "helvodb/text/text_files.h"
#include "helvodb/text/tokenizer.h"

namespace helvodb {
namespace fs = std::filesystem;

namespace bm25_detail {

void write_document(std::string& out, std::uint64_t point, const Bm25Document& doc) {
  write_varint_u64(out, point);
  write_length_prefix(out, doc.term_counts.size());
  for (const auto& [term, count] : doc.term_counts) {
    write_bytes(out, term);
    write_varint_u32(out, count);
  }
  write_varint_u32(out, doc.length);
}

bool read_document(CompactReader& r, std::uint64_t& point, Bm25Document& doc) {
  std::uint64_t terms = 0;
  if (!r.u64(point) || !r.count(terms, 2)) return false;
  for (std::uint64_t t = 0; t < terms; ++t) {
    std::string term;
    std::uint32_t n = 0;
    if (!r.text(term) || !r.u32(n)) return false;
    doc.term_counts[std::move(term)] = n;
  }
  return r.u32(doc.length);
}

}  // namespace bm25_detail
namespace {

using text_files::get_le32;
using text_files::get_le64;
using text_files::read_whole;

constexpr std::string_view kWalLabel = "BM25 WAL";
constexpr std::uint32_t kSnapshotVersion = bm25_detail::kDocumentsForm;
constexpr std::uint8_t kOpAdd = 1;
constexpr std::uint8_t kOpRemove = 2;

fs::path wal_path(const fs::path& dir) { return dir / "bm25.wal"; }
fs::path snapshot_path(const fs::path& dir) { return dir / "bm25.snapshot"; }

// The byte position of the first malformed UTF-8 sequence, or nothing.
std::optional<std::size_t> invalid_utf8_at(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t pos = 0;
  while (pos < length) {
    const std::int32_t here = pos;
    UChar32 c = 0;
    U8_NEXT(bytes, pos, length, c);
    if (c < 0) return static_cast<std::size_t>(here);
  }
  return std::nullopt;
}

HelvoResult<void> append_frame(const fs::path& dir, std::string_view frame, bool sync = true) {
  return append_wal_frames(wal_path(dir), kWalLabel, frame, sync);
}

bool read_state(CompactReader& r, Bm25State& s) {
  if (!r.f32(s.k1) || !r.f32(s.b)) return false;
  std::uint64_t count = 0;
  if (!r.count(count, 3)) return false;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t id = 0;
    Bm25Document doc;
    if (!bm25_detail::read_document(r, id, doc)) return false;
    s.documents[id] = std::move(doc);
  }
  if (!r.count(count, 2)) return false;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t id = 0;
    std::uint32_t n = 0;
    if (!r.u64(id) || !r.u32(n)) return false;
    s.point_to_doc[id] = n;
  }
  if (!r.count(count, 2)) return false;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint32_t n = 0;
    std::uint64_t id = 0;
    if (!r.u32(n) || !r.u64(id)) return false;
    s.doc_to_point[n] = id;
  }
  if (!r.count(count, 1)) return false;
  s.free_doc_ids.reserve(CompactReader::reserve_for(count, sizeof(std::uint32_t)));
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint32_t n = 0;
    if (!r.u32(n)) return false;
    s.free_doc_ids.push_back(n);
  }
  return r.u32(s.next_doc_id) && r.u64(s.doc_count) && r.u64(s.total_length);
}

void collect_text(const JsonValue& value, std::string& out) {
  if (value.is_string()) {
    if (!out.empty()) out.push_back(' ');
    out += value.as_string();
  } else if (value.is_array()) {
    for (const auto& item : value.as_array()) collect_text(item, out);
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.as_object()) collect_text(item, out);
  }
}

}  // namespace

std::string payload_text(const JsonValue& payload) {
  std::string out;
  collect_text(payload, out);
  return out;
}

std::string encode_bm25_snapshot(const Bm25State& s) {
  std::string out;
  write_varint_u32(out, kSnapshotVersion);
  write_f32(out, s.k1);
  write_f32(out, s.b);
  write_length_prefix(out, s.documents.size());
  for (const auto& [id, doc] : s.documents) bm25_detail::write_document(out, id, doc);
  write_length_prefix(out, s.point_to_doc.size());
  for (const auto& [id, n] : s.point_to_doc) {
    write_varint_u64(out, id);
    write_varint_u32(out, n);
  }
  write_length_prefix(out, s.doc_to_point.size());
  for (const auto& [n, id] : s.doc_to_point) {
    write_varint_u32(out, n);
    write_varint_u64(out, id);
  }
  write_length_prefix(out, s.free_doc_ids.size());
  for (auto n : s.free_doc_ids) write_varint_u32(out, n);
  write_varint_u32(out, s.next_doc_id);
  write_varint_u64(out, s.doc_count);
  write_varint_u64(out, s.total_length);
  return out;
}

namespace {

// The snapshot ends with "HB25" and the CRC-32 of the bytes before them; the earlier form has no
// trailer. Answers the encoded state's bytes, or nothing when the checksum fails.
constexpr std::string_view kSnapshotTrailer = "HB25";

std::optional<std::string_view> checked_snapshot_body(std::string_view bytes) {
  if (bytes.size() < 8 || bytes.substr(bytes.size() - 8, 4) != kSnapshotTrailer) return bytes;
  const std::string_view body = bytes.substr(0, bytes.size() - 8);
  if (tavlo::crc32(body) != get_le32(bytes, bytes.size() - 4)) return std::nullopt;
  return body;
}

}  // namespace

HelvoResult<Bm25State> decode_bm25_snapshot(std::string_view checked) {
  const auto body = checked_snapshot_body(checked);
  if (!body) return helvo_fail(herr::IndexCorrupted{"BM25 snapshot checksum mismatch"});
  const std::string_view bytes = *body;
  CompactReader r(bytes);
  std::uint32_t version = 0;
  Bm25State s;
  // The version is checked before the rest, so a file of another version reports its version
  // rather than whatever its different layout makes the decoder trip over.
  if (r.u32(version) && version == bm25_detail::kPostingsForm) {
    const auto index = Bm25Index::from_snapshot_bytes(checked);
    if (!index) {
      return helvo_fail(
          HelvoError::index("BM25 snapshot deserialize: the postings do not read back whole"));
    }
    return index->copy_state();
  }
  if (r.ok() && version != kSnapshotVersion) {
    return helvo_fail(herr::IndexCorrupted{
        "BM25 snapshot version mismatch: got " + std::to_string(version) + ", expected " +
        std::to_string(kSnapshotVersion) + " or " + std::to_string(bm25_detail::kPostingsForm)});
  }
  if (!r.ok() || !read_state(r, s)) {
    return helvo_fail(HelvoError::index("BM25 snapshot deserialize: " + r.error().message));
  }
  // The stored count and total are not trusted: they are recounted from the documents that have
  // a document number.
  s.doc_count = 0;
  s.total_length = 0;
  for (const auto& [id, doc] : s.documents) {
    if (!s.point_to_doc.contains(id)) {
      log_warn("BM25 snapshot: document for point_id " + std::to_string(id) +
               " missing from point_to_doc — skipping inverted-index reconstruction for this doc");
      continue;
    }
    s.doc_count += 1;
    s.total_length += doc.length;
  }
  if (s.doc_count > 0 && s.total_length == 0) {
    return helvo_fail(
        herr::IndexCorrupted{"BM25 snapshot: doc_count > 0 but total document length is 0"});
  }
  return s;
}

namespace {

// Appends one add frame to `out`; the too-large errors before anything is appended.
HelvoResult<void> put_add_frame(std::string& out, std::uint64_t point_id, std::string_view text) {
  const std::uint64_t len = text.size();
  if (len > std::numeric_limits<std::uint32_t>::max()) {
    return helvo_fail(HelvoError::index("BM25 WAL: text too large (" + std::to_string(len) +
                                        " bytes) to encode"));
  }
  if (len > std::numeric_limits<std::uint32_t>::max() - 13) {
    return helvo_fail(HelvoError::index(
        "BM25 WAL: entry too large (text_len=" + std::to_string(len) + ") to fit in u32 prefix"));
  }
  out.reserve(out.size() + kLogRecordOverhead + 13 + text.size());
  const std::size_t start = begin_log_record(out);
  out.push_back(static_cast<char>(kOpAdd));
  file_ops::put_le64(out, point_id);
  file_ops::put_le32(out, static_cast<std::uint32_t>(len));
  out.append(text);
  finish_log_record(out, start);
  return {};
}

void put_remove_frame(std::string& out, std::uint64_t point_id) {
  const std::size_t start = begin_log_record(out);
  out.push_back(static_cast<char>(kOpRemove));
  file_ops::put_le64(out, point_id);
  finish_log_record(out, start);
}

// The remove frames of `point_ids` in their order, as put_remove_frame writes them one by one.
// A removal of a hundred thousand points spent about as long on its frames as on its sync: the
// frames are all one size, so a large batch is written side by side, each piece in its own
// place, and each frame's checksum carries on from the one of the framing it shares with all
// the others (its length and operation), over the id alone.
void put_remove_frames(std::string& out, std::span<const std::uint64_t> point_ids) {
  std::string first;
  put_remove_frame(first, 0);
  const std::size_t size = first.size();
  char head[5];
  std::memcpy(head, first.data(), 4);  // the length
  head[4] = static_cast<char>(kOpRemove);
  const std::uint32_t shared = tavlo::crc32(std::string_view(head, 5));
  const std::size_t base = out.size();
  out.resize(base + point_ids.size() * size);
  bm25_detail::parallel_pieces(point_ids.size(), 16384, [&](std::size_t begin, std::size_t end) {
    char* at = out.data() + base + begin * size;
    for (std::size_t i = begin; i < end; ++i, at += size) {
      std::memcpy(at, first.data(), size);
      tavlo::le::store<std::uint64_t>(at + kLogRecordOverhead + 1, point_ids[i]);
      const std::uint32_t crc =
          tavlo::crc32(std::string_view(at + kLogRecordOverhead + 1, 8), shared);
      tavlo::le::store_u32(at + 4, crc);
    }
  });
}

}  // namespace

HelvoResult<void> append_bm25_wal_add(const fs::path& dir, std::uint64_t point_id,
                                      std::string_view text) {
  std::string frame;
  if (auto r = put_add_frame(frame, point_id, text); !r) return r;
  return append_frame(dir, frame);
}

HelvoResult<void> append_bm25_wal_remove(const fs::path& dir, std::uint64_t point_id) {
  std::string frame;
  put_remove_frame(frame, point_id);
  return append_frame(dir, frame);
}

namespace {

// Replayed adds wait here and go into the index together, tokenised on several threads, before
// the next remove, every 4,096 adds and at the end: the same changes in the same order as one at
// a time.
struct ReplayBatch {
  static constexpr std::size_t kMostAdds = 4096;  // the texts held apart at once
  Bm25Index& index;
  std::vector<std::pair<std::uint64_t, std::string>> adds;

  void flush() {
    if (adds.empty()) return;
    index.add_documents(bm25_text_changes(adds));
    adds.clear();
  }
};

// Applies one record's body: true when it changed the index, false for a body that names no
// change (reported), an error for invalid UTF-8.
HelvoResult<bool> apply_bm25_record(std::string_view entry, std::size_t offset,
                                    ReplayBatch& batch) {
  const std::string at = std::to_string(offset);
  const auto op = entry.empty() ? std::uint8_t{0} : static_cast<std::uint8_t>(entry[0]);
  auto skipped = [&](std::string why) {
    report_open_loss("bm25.wal: " + why + " at offset " + at);
    return false;
  };
  if (entry.empty()) return skipped("empty entry");
  if (op == kOpAdd) {
    if (entry.size() < 13) return skipped("add entry too short");
    const std::uint64_t text_len = get_le32(entry, 9);
    if (text_len > entry.size() - 13) return skipped("add entry truncated");
    const std::string_view text = entry.substr(13, text_len);
    if (auto bad = invalid_utf8_at(text)) {
      return helvo_fail(HelvoError::index("BM25 WAL add: invalid utf8 at " + at +
                                          ": invalid utf-8 sequence at byte " +
                                          std::to_string(*bad)));
    }
    batch.adds.emplace_back(get_le64(entry, 1), std::string(text));
    if (batch.adds.size() == ReplayBatch::kMostAdds) batch.flush();
    return true;
  }
  if (op == kOpRemove) {
    // An id needs its 8 bytes; a shorter entry names no point.
    if (entry.size() < 9) return skipped("remove entry too short");
    batch.flush();
    batch.index.remove_document(get_le64(entry, 1));
    return true;
  }
  char hex[8];
  std::snprintf(hex, sizeof hex, "%02x", op);
  return skipped("unknown op 0x" + std::string(hex));
}

}  // namespace

HelvoResult<std::uint64_t> replay_bm25_wal(std::string_view data, Bm25Index& index) {
  std::uint64_t applied = 0;
  std::optional<HelvoError> failed;
  ReplayBatch batch{index, {}};
  (void)scan_log_records(data, "bm25.wal", [&](std::string_view body, std::size_t at) {
    if (failed) return;
    auto r = apply_bm25_record(body, at, batch);
    if (!r) {
      failed = r.error();
    } else if (*r) {
      ++applied;
    }
  });
  if (failed) return helvo_fail(*failed);
  batch.flush();
  return applied;
}

using RawScan = bm25_detail::RawVarints;

HelvoResult<void> Bm25Index::remove_point(const fs::path& dir, std::uint64_t point_id) {
  std::lock_guard log_guard(log_lock_);
  if (auto r = append_bm25_wal_remove(dir, point_id); !r) return r;
  remove_document(point_id);
  return {};
}

struct Bm25Index::Removal::State {
  std::uint64_t changes = 0;  // the index's change count that the plan was made at
  Internals::RemovalPlan plan;
  std::string frames;
};

Bm25Index::Removal::Removal() = default;
Bm25Index::Removal::~Removal() = default;
Bm25Index::Removal::Removal(Removal&&) noexcept = default;
Bm25Index::Removal& Bm25Index::Removal::operator=(Removal&&) noexcept = default;

HelvoResult<void> Bm25Index::remove_points(const fs::path& dir,
                                           std::span<const std::uint64_t> point_ids, bool sync) {
  return commit_removal(dir, point_ids, prepare_removal(point_ids), sync);
}

Bm25Index::Removal Bm25Index::prepare_removal(std::span<const std::uint64_t> point_ids) const {
  Removal removal;
  if (point_ids.empty()) return removal;
  removal.state_ = std::make_unique<Removal::State>();
  Removal::State& state = *removal.state_;
  // The plan reads the point map and lists as the last removal leaves them: settled, also when
  // another removal is deferred between the settling and the read lock.
  std::shared_lock guard(lock_, std::defer_lock);
  do {
    if (guard.owns_lock()) guard.unlock();
    settle();
    guard.lock();
  } while (in_->deferred);
  state.changes = changes_;
  state.plan = in_->plan_removal(point_ids, Internals::Lookup::chosen, false);
  // Only the points the index holds are logged: the log replays to the index as it is, so a
  // removal of a point it does not hold would replay as nothing. A batch of points without text
  // writes and syncs nothing. The plan has looked each one up already. The frames and the count
  // of what each list loses, both large for a large batch, are made side by side.
  const auto write_frames = [&] { put_remove_frames(state.frames, state.plan.held); };
  const auto count = [&] { in_->count_departing(state.plan); };
  if (state.plan.held.size() < 4096) {
    write_frames();
    count();
  } else {
    tbb::this_task_arena::isolate([&] { tbb::parallel_invoke(write_frames, count); });
  }
  return removal;
}

HelvoResult<void> Bm25Index::commit_removal(const fs::path& dir,
                                            std::span<const std::uint64_t> point_ids,
                                            Removal removal, bool sync) {
  if (point_ids.empty()) return {};
  // The log mutex keeps every other log writer out from here on.
  std::lock_guard log_guard(log_lock_);
  for (;;) {
    if (!removal.state_) removal = prepare_removal(point_ids);
    Removal::State& state = *removal.state_;
    std::unique_lock guard(lock_);
    // Planned before a change: worked out again. Also a plan that found none of the points
    // held, since the change may have added one of them.
    if (state.changes != changes_) {
      removal = Removal();
      continue;
    }
    if (state.frames.empty()) return {};
    // The documents leave every search now; the frames follow. On a failed append they are
    // gone from memory all the same, as they are from the caller's store.
    ++changes_;
    in_->defer_removal(std::move(state.plan));
    break;
  }
  // Set before the append: a failed one may still have left bytes that a sync would keep.
  if (!sync) unsynced_frames_ = true;
  return append_frame(dir, removal.state_->frames, sync);
}

HelvoResult<void> Bm25Index::sync_unsynced_frames(const fs::path& dir) {
  std::lock_guard log_guard(log_lock_);
  if (!unsynced_frames_) return {};
  auto fd = file_ops::open_file(wal_path(dir), O_WRONLY);
  if (!fd) return helvo_fail(wal_write_error(kWalLabel, fd.error()));
  if (auto r = file_ops::fsync_file(fd->get()); !r) {
    return helvo_fail(wal_write_error(kWalLabel, r.error()));
  }
  unsynced_frames_ = false;
  return {};
}

HelvoResult<void> Bm25Index::index_point_text(const fs::path& dir, std::uint64_t point_id,
                                              const JsonValue* payload) {
  const Bm25TextChange change = bm25_text_change(point_id, payload);
  std::lock_guard log_guard(log_lock_);
  if (change.terms.empty()) {
    if (auto r = append_bm25_wal_remove(dir, point_id); !r) return r;
    remove_document(point_id);
    return {};
  }
  if (auto r = append_bm25_wal_add(dir, point_id, change.text); !r) return r;
  std::unique_lock guard(lock_);
  in_->add(change);
  ++changes_;
  return {};
}

Bm25TextChange bm25_text_change(std::uint64_t point_id, const JsonValue* payload) {
  return bm25_text_change_of(point_id, payload == nullptr ? std::string() : payload_text(*payload));
}

HelvoResult<void> Bm25Index::index_points_text(
    const fs::path& dir, const std::vector<std::pair<std::uint64_t, const JsonValue*>>& points) {
  std::vector<Bm25TextChange> changes(points.size());
  parallel_pieces(points.size(), 16, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      changes[i] = bm25_text_change(points[i].first, points[i].second);
    }
  });
  return apply_text_changes(dir, changes);
}

HelvoResult<void> Bm25Index::apply_text_changes(const fs::path& dir,
                                                const std::vector<Bm25TextChange>& changes) {
  if (changes.empty()) return {};
  std::string frames;
  for (const Bm25TextChange& c : changes) {
    if (c.terms.empty()) {
      put_remove_frame(frames, c.point_id);
    } else if (auto r = put_add_frame(frames, c.point_id, c.text); !r) {
      return r;
    }
  }
  std::lock_guard log_guard(log_lock_);
  if (auto r = append_frame(dir, frames); !r) return r;
  std::unique_lock guard(lock_);
  in_->add_batch(changes);
  ++changes_;
  return {};
}

std::string Bm25Index::encode_snapshot() const {
  // Encoded straight from the index under its read lock: searches go on, and writers wait on
  // the log mutex during a snapshot anyway.
  settle();
  std::shared_lock guard(lock_);
  return bm25_detail::encode_postings_form(*in_);
}

HelvoResult<void> Bm25Index::write_snapshot(const fs::path& dir) {
  auto pending = begin_snapshot(dir);
  if (!pending) return helvo_fail(pending.error());
  return pending->install();
}

HelvoResult<Bm25Index::PendingSnapshot> Bm25Index::begin_snapshot(const fs::path& dir) {
  PendingSnapshot pending;
  pending.log_ = std::unique_lock(log_lock_);
  if (document_count() == 0) return pending;
  if (auto r = ensure_log_exists(wal_path(dir), kWalLabel); !r) return helvo_fail(r.error());
  std::string bytes = encode_snapshot();
  const std::uint32_t crc = tavlo::crc32(bytes);
  bytes += kSnapshotTrailer;
  file_ops::put_le32(bytes, crc);
  auto temporary = write_atomic_temporary(snapshot_path(dir), bytes);
  if (!temporary) {
    return helvo_fail(HelvoError::index("BM25 snapshot write: " + temporary.error().message));
  }
  pending.temporary_ = std::move(*temporary);
  pending.wal_ = wal_path(dir);
  return pending;
}

HelvoResult<void> Bm25Index::PendingSnapshot::install() {
  HelvoResult<void> result;
  if (temporary_) {
    const AtomicTemporary temporary = std::move(*temporary_);
    temporary_.reset();
    if (auto r = install_atomic_temporary(temporary); !r) {
      result = helvo_fail(HelvoError::index("BM25 snapshot write: " + r.error().message));
    } else {
      result = truncate_wal_file(wal_, kWalLabel);
    }
  }
  if (log_.owns_lock()) log_.unlock();
  return result;
}

Bm25Index::PendingSnapshot::~PendingSnapshot() {
  if (temporary_) discard_atomic_temporary(*temporary_);
}

std::unique_ptr<Bm25Index> Bm25Index::from_snapshot_bytes(std::string_view checked) {
  const auto body = checked_snapshot_body(checked);
  if (!body) return nullptr;
  const std::string_view bytes = *body;
  if (!bytes.empty() && static_cast<std::uint8_t>(bytes[0]) == bm25_detail::kPostingsForm) {
    auto index = std::make_unique<Bm25Index>();
    if (!bm25_detail::restore_postings_form(bytes, *index->in_)) return nullptr;
    return index;
  }
  // The documents form. A first sequential pass notes where every document's terms start; the
  // documents are then read again a piece at a time on several threads (texts checked and hashed)
  // and indexed, so the terms are never all held apart from the index. Any failure answers nothing,
  // and the caller asks decode_bm25_snapshot for the failure's own message.
  CompactReader r(bytes);
  std::uint32_t version = 0;
  float k1 = 0;
  float b = 0;
  std::uint64_t count = 0;
  if (!r.u32(version) || version != kSnapshotVersion || !r.f32(k1) || !r.f32(b) ||
      !r.count(count, 3)) {
    return nullptr;
  }
  struct RawDoc {
    std::uint64_t point;
    std::size_t at;  // of the first term
    std::uint32_t terms;
    std::uint32_t length;
  };
  std::vector<RawDoc> docs;
  docs.reserve(static_cast<std::size_t>(count));
  const char* const base = bytes.data();
  RawScan scan{reinterpret_cast<const unsigned char*>(base) + r.position(),
               reinterpret_cast<const unsigned char*>(base) + bytes.size()};
  for (std::uint64_t i = 0; i < count; ++i) {
    RawDoc d{0, 0, 0, 0};
    std::uint64_t n = 0;
    if (!scan.u64(d.point) || !scan.u64(n) || n > scan.left() / 2) return nullptr;
    d.at = scan.offset(base);
    for (std::uint64_t t = 0; t < n; ++t) {
      std::uint64_t size = 0;
      std::uint32_t c = 0;
      if (!scan.u64(size) || size > scan.left()) return nullptr;
      scan.p += size;
      if (!scan.u32(c)) return nullptr;
    }
    if (!scan.u32(d.length)) return nullptr;
    d.terms = static_cast<std::uint32_t>(n);
    docs.push_back(d);
  }
  CompactReader rest(bytes.substr(scan.offset(base)));
  std::unordered_map<std::uint64_t, std::uint32_t> numbers;
  if (!rest.count(count, 2)) return nullptr;
  numbers.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t id = 0;
    std::uint32_t n = 0;
    if (!rest.u64(id) || !rest.u32(n)) return nullptr;
    numbers[id] = n;
  }
  if (!rest.count(count, 2)) return nullptr;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint32_t n = 0;
    std::uint64_t id = 0;
    if (!rest.u32(n) || !rest.u64(id)) return nullptr;
  }
  std::vector<std::uint32_t> free_ids;
  if (!rest.count(count, 1)) return nullptr;
  free_ids.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint32_t n = 0;
    if (!rest.u32(n)) return nullptr;
    free_ids.push_back(n);
  }
  std::uint32_t next = 0;
  std::uint64_t stored_count = 0;
  std::uint64_t stored_total = 0;
  if (!rest.u32(next) || !rest.u64(stored_count) || !rest.u64(stored_total)) return nullptr;

  // A point listed twice keeps its last document. The stored count and total are recounted.
  std::unordered_map<std::uint64_t, std::size_t> last;
  last.reserve(docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i) last[docs[i].point] = i;
  std::uint64_t recount = 0;
  std::uint64_t total = 0;
  for (const auto& [point, i] : last) {
    if (!numbers.contains(point)) continue;
    recount += 1;
    total += docs[i].length;
  }
  if (recount > 0 && total == 0) return nullptr;

  // Reads document i's terms into `out`, hashed, UTF-8 checked (false when not), a term named
  // twice keeping its last count; answers how many distinct terms it kept.
  auto read_terms = [&](const RawDoc& d, Bm25Term* out, std::vector<std::uint32_t>& table,
                        bool& valid) {
    CompactReader at(bytes.substr(d.at));
    std::size_t size = 16;
    while (size < std::size_t{d.terms} * 2) size *= 2;
    table.assign(size, 0);
    const std::size_t mask = size - 1;
    std::uint32_t kept = 0;
    for (std::uint32_t t = 0; t < d.terms; ++t) {
      std::string_view text;
      Bm25Term term;
      (void)at.bytes(text);  // checked by the first pass
      (void)at.u32(term.count);
      valid = valid && tavlo::is_valid_utf8(text);
      term.offset = static_cast<std::uint64_t>(text.data() - bytes.data());
      term.size = static_cast<std::uint32_t>(text.size());
      term.hash = bm25_detail::term_hash(text);
      for (std::size_t slot = term.hash & mask;; slot = (slot + 1) & mask) {
        if (table[slot] == 0) {
          out[kept++] = term;
          table[slot] = kept;
          break;
        }
        Bm25Term& seen = out[table[slot] - 1];
        if (seen.hash == term.hash &&
            std::string_view(bytes.data() + seen.offset, seen.size) == text) {
          seen.count = term.count;
          break;
        }
      }
    }
    return kept;
  };

  auto index = std::make_unique<Bm25Index>(k1, b);
  Internals& in = *index->in_;
  for (const auto& [point, i] : last) {
    if (numbers.contains(point)) continue;
    log_warn("BM25 snapshot: document for point_id " + std::to_string(point) +
             " missing from point_to_doc — skipping inverted-index reconstruction for this doc");
    std::vector<Bm25Term> list(docs[i].terms);
    std::vector<std::uint32_t> table;
    bool valid = true;
    list.resize(read_terms(docs[i], list.data(), table, valid));
    if (!valid) return nullptr;
    Bm25Document& doc = in.unnumbered[point];
    for (const Bm25Term& term : list) {
      doc.term_counts[std::string(bytes.substr(term.offset, term.size))] = term.count;
    }
    doc.length = docs[i].length;
  }
  std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs(numbers.begin(), numbers.end());
  std::vector<std::pair<std::uint32_t, std::size_t>> numbered;  // (number, document)
  numbered.reserve(last.size());
  in.install_numbers(pairs, free_ids, next, [&](std::uint64_t point, std::uint32_t number) {
    if (const auto it = last.find(point); it != last.end())
      numbered.emplace_back(number, it->second);
  });

  // Pieces of documents: their terms read on several threads into one reused buffer, then
  // indexed together.
  constexpr std::size_t kPiece = 4096;
  std::vector<Bm25Term> buffer;
  std::vector<std::size_t> first(kPiece + 1);
  std::vector<std::uint32_t> kept(kPiece);
  std::vector<std::array<std::uint32_t, bm25_detail::kShards + 1>> starts(kPiece);
  std::atomic<bool> valid{true};
  for (std::size_t from = 0; from < numbered.size(); from += kPiece) {
    const std::size_t n = std::min(kPiece, numbered.size() - from);
    first[0] = 0;
    for (std::size_t i = 0; i < n; ++i)
      first[i + 1] = first[i] + docs[numbered[from + i].second].terms;
    if (buffer.size() < first[n]) buffer.resize(first[n]);
    parallel_pieces(n, 64, [&](std::size_t begin, std::size_t end) {
      std::vector<std::uint32_t> table;
      bool ok = true;
      for (std::size_t i = begin; i < end; ++i) {
        const RawDoc& d = docs[numbered[from + i].second];
        kept[i] = read_terms(d, buffer.data() + first[i], table, ok);
        bm25_detail::group_by_shard(std::span<Bm25Term>(buffer.data() + first[i], kept[i]),
                                    starts[i]);
      }
      if (!ok) valid.store(false, std::memory_order_relaxed);
    });
    if (!valid.load()) return nullptr;
    std::vector<bm25_detail::Work> work;
    work.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto [number, doc] = numbered[from + i];
      in.open_document(number, docs[doc].length, kept[i]);
      work.push_back({number, bytes.data(),
                      std::span<const Bm25Term>(buffer.data() + first[i], kept[i]), &starts[i]});
    }
    in.index_work(work);
  }
  return index;
}

HelvoResult<std::unique_ptr<Bm25Index>> load_bm25(const fs::path& dir) {
  remove_stale_atomic_temporaries(snapshot_path(dir));
  auto snapshot = read_whole(snapshot_path(dir));
  if (!snapshot) {
    return helvo_fail(HelvoError::index("BM25 snapshot read: " + snapshot.error().message));
  }
  if (!*snapshot) return std::unique_ptr<Bm25Index>();
  if (!file_ops::exists(wal_path(dir))) {
    // The log is kept beside its snapshot once written: gone, it took changes with it.
    log_warn(
        "bm25.wal is missing beside bm25.snapshot; the text index is rebuilt from the payloads");
    return std::unique_ptr<Bm25Index>();
  }
  std::unique_ptr<Bm25Index> index = Bm25Index::from_snapshot_bytes(**snapshot);
  if (!index) {
    auto state = decode_bm25_snapshot(**snapshot);
    if (!state) {
      log_warn("bm25.snapshot does not decode (" + state.error().message() +
               "); the text index is rebuilt from the payloads");
      return std::unique_ptr<Bm25Index>();
    }
    index = std::make_unique<Bm25Index>(std::move(*state));
  }
  snapshot->reset();
  // Damage inside the log makes the index one to rebuild from the payloads; a torn last record
  // (a write a crash cut short) is cut off and reported, as in every log.
  OpenReport* const outer = current_open_report();
  OpenReport losses;
  if (outer != nullptr && outer->read_only()) losses.set_read_only();
  std::uint64_t applied = 0;
  bool entry_lost = false;
  std::optional<HelvoError> failed;
  std::optional<LogScan> scanned;
  ReplayBatch batch{*index, {}};
  {
    ScopedOpenReport scope(&losses);
    auto scan =
        replay_log_file(wal_path(dir), kWalLabel, [&](std::string_view body, std::size_t at) {
          if (failed) return;
          auto r = apply_bm25_record(body, at, batch);
          if (!r) {
            failed = r.error();
          } else if (*r) {
            ++applied;
          } else {
            entry_lost = true;
          }
        });
    if (!scan) return helvo_fail(scan.error());
    scanned = *scan;
  }
  if (failed) return helvo_fail(*failed);
  batch.flush();
  std::vector<std::string> reported = losses.take();
  if (scanned->skipped > 0 || entry_lost) {
    log_warn("bm25.wal did not read back whole; the text index is rebuilt from the payloads");
    return std::unique_ptr<Bm25Index>();
  }
  if (outer != nullptr) {
    for (std::string& text : reported) outer->add(std::move(text));
  }
  log_debug("BM25 restored from snapshot + " + std::to_string(applied) + " WAL entries (" +
            std::to_string(index->document_count()) + " docs)");
  return index;
}

std::unique_ptr<Bm25Index> rebuild_bm25(
    const std::vector<std::pair<std::uint64_t, const JsonValue*>>& payloads) {
  auto index = std::make_unique<Bm25Index>(1.2f, 0.75f);
  std::vector<Bm25TextChange> changes(payloads.size());
  parallel_pieces(payloads.size(), 16, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (payloads[i].second != nullptr) {
        changes[i] = bm25_text_change(payloads[i].first, payloads[i].second);
      }
    }
  });
  // Only non-empty texts are added: a point without text has nothing to replace.
  std::erase_if(changes, [](const Bm25TextChange& c) { return c.terms.empty(); });
  index->add_documents(changes);
  log_debug("BM25 snapshot absent; rebuilt from payload storage (" +
            std::to_string(index->document_count()) + " docs)");
  return index;
}

}  // namespace helvodb
