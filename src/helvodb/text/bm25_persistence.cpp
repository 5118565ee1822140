// "bm25.wal", "bm25.snapshot" and the durable write path of Bm25Index.
//
// A log frame is a u32 little-endian length and an entry: an operation byte (1 add, 2 remove), the
// point id as u64 little-endian and, for an add, a u32 text length and the UTF-8 text.

#include <fcntl.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include "helvodb/core/compact_codec.h"
#include "helvodb/core/log.h"
#include "helvodb/storage/file_ops.h"
#include "helvodb/storage/frame_log.h"
#include "helvodb/text/bm25_index.h"
#include "helvodb/text/text_files.h"
#include "helvodb/text/tokenizer.h"

namespace helvodb {
namespace fs = std::filesystem;
namespace {

using text_files::get_le32;
using text_files::get_le64;
using text_files::read_whole;

constexpr std::string_view kWalLabel = "BM25 WAL";
constexpr std::uint32_t kSnapshotVersion = 1;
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

HelvoResult<void> append_frame(const fs::path& dir, std::string_view frame) {
  return append_wal_frames(wal_path(dir), kWalLabel, frame);
}

void write_document(std::string& out, std::uint64_t id, const Bm25Document& doc) {
  write_varint_u64(out, id);
  write_length_prefix(out, doc.term_counts.size());
  for (const auto& [term, count] : doc.term_counts) {
    write_bytes(out, term);
    write_varint_u32(out, count);
  }
  write_varint_u32(out, doc.length);
}

bool read_state(CompactReader& r, Bm25State& s) {
  if (!r.f32(s.k1) || !r.f32(s.b)) return false;
  std::uint64_t count = 0;
  if (!r.count(count, 3)) return false;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t id = 0;
    std::uint64_t terms = 0;
    Bm25Document doc;
    if (!r.u64(id) || !r.count(terms, 2)) return false;
    for (std::uint64_t t = 0; t < terms; ++t) {
      std::string term;
      std::uint32_t n = 0;
      if (!r.text(term) || !r.u32(n)) return false;
      doc.term_counts[std::move(term)] = n;
    }
    if (!r.u32(doc.length)) return false;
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
  for (const auto& [id, doc] : s.documents) write_document(out, id, doc);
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

HelvoResult<Bm25State> decode_bm25_snapshot(std::string_view bytes) {
  CompactReader r(bytes);
  std::uint32_t version = 0;
  Bm25State s;
  // The version is checked before the rest, so a file of another version reports its version
  // rather than whatever its different layout makes the decoder trip over.
  if (r.u32(version) && version != kSnapshotVersion) {
    return helvo_fail(herr::IndexCorrupted{"BM25 snapshot version mismatch: got " +
                                           std::to_string(version) + ", expected " +
                                           std::to_string(kSnapshotVersion)});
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
  out.reserve(out.size() + 17 + text.size());
  file_ops::put_le32(out, static_cast<std::uint32_t>(13 + len));
  out.push_back(static_cast<char>(kOpAdd));
  file_ops::put_le64(out, point_id);
  file_ops::put_le32(out, static_cast<std::uint32_t>(len));
  out.append(text);
  return {};
}

void put_remove_frame(std::string& out, std::uint64_t point_id) {
  file_ops::put_le32(out, 9);
  out.push_back(static_cast<char>(kOpRemove));
  file_ops::put_le64(out, point_id);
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

HelvoResult<std::uint64_t> replay_bm25_wal(std::string_view data, Bm25Index& index) {
  std::uint64_t applied = 0;
  std::size_t pos = 0;
  while (pos < data.size()) {
    auto frame = read_wal_frame_len(data, pos, kWalLabel);
    if (!frame) break;
    const auto [start, length] = *frame;
    const std::size_t remain = data.size() - start;
    if (length > remain) {
      log_warn("BM25 WAL truncated at offset " + std::to_string(start) + ": declared " +
               std::to_string(length) + " bytes but only " + std::to_string(remain) + " remain");
      break;
    }
    const std::string_view entry = data.substr(start, length);
    const std::string at = std::to_string(start);
    const auto op = entry.empty() ? std::uint8_t{0} : static_cast<std::uint8_t>(entry[0]);
    if (entry.empty()) {
      log_warn("BM25 WAL empty entry at offset " + at);
    } else if (op == kOpAdd) {
      if (entry.size() < 13) {
        log_warn("BM25 WAL add entry too short at offset " + at);
      } else if (std::uint64_t text_len = get_le32(entry, 9); text_len > entry.size() - 13) {
        log_warn("BM25 WAL add entry truncated at offset " + at);
      } else {
        const std::string_view text = entry.substr(13, text_len);
        if (auto bad = invalid_utf8_at(text)) {
          return helvo_fail(HelvoError::index("BM25 WAL add: invalid utf8 at " + at +
                                              ": invalid utf-8 sequence at byte " +
                                              std::to_string(*bad)));
        }
        index.add_document(get_le64(entry, 1), text);
        ++applied;
      }
    } else if (op == kOpRemove) {
      // An id needs its 8 bytes; a shorter entry names no point.
      if (entry.size() < 9) {
        log_warn("BM25 WAL remove entry too short at offset " + at);
      } else {
        index.remove_document(get_le64(entry, 1));
        ++applied;
      }
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%02x", op);
      log_warn("BM25 WAL unknown op 0x" + std::string(hex) + " at offset " + at);
    }
    pos = start + length;
  }
  return applied;
}

HelvoResult<void> Bm25Index::remove_point(const fs::path& dir, std::uint64_t point_id) {
  std::lock_guard log_guard(log_lock_);
  if (auto r = append_bm25_wal_remove(dir, point_id); !r) return r;
  remove_document(point_id);
  return {};
}

HelvoResult<void> Bm25Index::index_point_text(const fs::path& dir, std::uint64_t point_id,
                                              const JsonValue* payload) {
  std::string text = payload == nullptr ? std::string() : payload_text(*payload);
  auto terms = tokenize_text(text);
  std::lock_guard log_guard(log_lock_);
  if (terms.empty()) {
    if (auto r = append_bm25_wal_remove(dir, point_id); !r) return r;
    remove_document(point_id);
    return {};
  }
  if (auto r = append_bm25_wal_add(dir, point_id, text); !r) return r;
  std::unique_lock guard(lock_);
  add_locked(point_id, terms);
  return {};
}

HelvoResult<void> Bm25Index::index_points_text(
    const fs::path& dir, const std::vector<std::pair<std::uint64_t, const JsonValue*>>& points) {
  if (points.empty()) return {};
  // Terms per point; an empty list is a removal.
  std::vector<std::vector<std::string>> terms(points.size());
  std::string frames;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto& [point_id, payload] = points[i];
    const std::string text = payload == nullptr ? std::string() : payload_text(*payload);
    terms[i] = tokenize_text(text);
    if (terms[i].empty()) {
      put_remove_frame(frames, point_id);
    } else if (auto r = put_add_frame(frames, point_id, text); !r) {
      return r;
    }
  }
  std::lock_guard log_guard(log_lock_);
  if (auto r = append_frame(dir, frames); !r) return r;
  std::unique_lock guard(lock_);
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (terms[i].empty()) {
      remove_locked(points[i].first);
    } else {
      add_locked(points[i].first, terms[i]);
    }
  }
  return {};
}

HelvoResult<void> Bm25Index::write_snapshot(const fs::path& dir) {
  std::lock_guard log_guard(log_lock_);
  if (document_count() == 0) return {};
  const std::string bytes = encode_bm25_snapshot(copy_state());
  if (auto r = atomic_write_file(snapshot_path(dir), bytes); !r) {
    return helvo_fail(HelvoError::index("BM25 snapshot write: " + r.error().message));
  }
  return truncate_wal_file(wal_path(dir), kWalLabel);
}

HelvoResult<std::unique_ptr<Bm25Index>> load_bm25(const fs::path& dir) {
  remove_stale_atomic_temporaries(snapshot_path(dir));
  auto snapshot = read_whole(snapshot_path(dir));
  if (!snapshot) {
    return helvo_fail(HelvoError::index("BM25 snapshot read: " + snapshot.error().message));
  }
  if (!*snapshot) return std::unique_ptr<Bm25Index>();
  auto state = decode_bm25_snapshot(**snapshot);
  if (!state) return helvo_fail(state.error());
  auto index = std::make_unique<Bm25Index>(std::move(*state));
  auto wal = read_whole(wal_path(dir));
  if (!wal) return helvo_fail(HelvoError::index("BM25 WAL read: " + wal.error().message));
  std::uint64_t applied = 0;
  if (*wal) {
    auto replayed = replay_bm25_wal(**wal, *index);
    if (!replayed) return helvo_fail(replayed.error());
    applied = *replayed;
  }
  log_debug("BM25 restored from snapshot + " + std::to_string(applied) + " WAL entries (" +
            std::to_string(index->document_count()) + " docs)");
  return index;
}

std::unique_ptr<Bm25Index> rebuild_bm25(
    const std::vector<std::pair<std::uint64_t, const JsonValue*>>& payloads) {
  auto index = std::make_unique<Bm25Index>(1.2f, 0.75f);
  for (const auto& [id, payload] : payloads) {
    if (payload == nullptr) continue;
    const std::string text = payload_text(*payload);
    if (!text.empty()) index->add_document(id, text);
  }
  log_debug("BM25 snapshot absent; rebuilt from payload storage (" +
            std::to_string(index->document_count()) + " docs)");
  return index;
}

}  // namespace helvodb
