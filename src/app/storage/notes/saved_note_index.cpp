#include "app/storage/notes/saved_note_index.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "base/durable_write.h"
#include "base/hash.h"
#include "base/little_endian.h"

namespace tavlo::app {

namespace {

constexpr std::string_view kMagic = "TVNOTEIX";
// Version 2 checks its header and blocks with CRC-32, which the CPU folds several times faster
// than version 1's xxHash32 (a first listing checks the whole index); version 1 is still read.
constexpr std::uint32_t kVersion = 2;
constexpr std::uint32_t kXxhashVersion = 1;
// Bytes of entries a block gathers before it is closed: enough to make checking a block worth a
// task, small enough to spread a Garden over the workers.
constexpr std::size_t kBlockBytes = 1 << 20;
constexpr std::size_t kBlockHeader = 12;  // entry count, byte length, xxHash32
constexpr std::size_t kStampBytes = 40;

// The checksum of a version's header and blocks.
std::uint32_t checksum(std::uint32_t version, std::string_view bytes) {
  return version == kXxhashVersion ? xxhash32(bytes) : crc32(bytes);
}

enum Flag : std::uint8_t {
  kDaily = 1,
  kHasTitle = 2,
  kHasDate = 4,
  kByteOrderMark = 8,
  kCrlf = 16,
  kProject = 32,
  kPinned = 64,
  kHasTocDepth = 128,
};

void append_text(std::string& out, std::string_view text) {
  le::append_u32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

void append_entry(std::string& out, const SavedNote& saved) {
  const domain::NoteDocument& note = *saved.note;
  append_text(out, saved.path);
  le::append_u64(out, saved.stamp.device);
  le::append_u64(out, saved.stamp.inode);
  le::append_u64(out, saved.stamp.size);
  le::append_u64(out, static_cast<std::uint64_t>(saved.stamp.modified_ns));
  le::append_u64(out, static_cast<std::uint64_t>(saved.stamp.changed_ns));
  std::uint8_t flags = 0;
  if (note.kind == domain::NoteKind::daily) flags |= kDaily;
  if (note.title) flags |= kHasTitle;
  if (note.date) flags |= kHasDate;
  if (note.file_style.byte_order_mark) flags |= kByteOrderMark;
  if (note.file_style.crlf) flags |= kCrlf;
  if (note.options.project) flags |= kProject;
  if (note.options.pinned) flags |= kPinned;
  if (note.options.toc_depth) flags |= kHasTocDepth;
  out.push_back(static_cast<char>(flags));
  out.push_back(static_cast<char>(note.options.toc_depth.value_or(0)));
  append_text(out, note.id);
  append_text(out, note.title.value_or(std::string()));
  append_text(out, note.date.value_or(std::string()));
  append_text(out, note.content);
  append_text(out, note.updated_at);
  append_text(out, note.kept_front_matter);
}

// The bytes append_entry writes for `saved`.
std::size_t entry_bytes(const SavedNote& saved) {
  const domain::NoteDocument& note = *saved.note;
  return 4 + saved.path.size() + kStampBytes + 2 + 6 * 4 + note.id.size() +
         (note.title ? note.title->size() : 0) + (note.date ? note.date->size() : 0) +
         note.content.size() + note.updated_at.size() + note.kept_front_matter.size();
}

// A bounds-checked cursor over stored bytes: a length read never reaches past the end.
struct Cursor {
  std::string_view bytes;
  std::size_t at = 0;
  bool ok = true;

  bool has(std::size_t n) {
    if (!ok || bytes.size() - at < n) ok = false;
    return ok;
  }
  std::uint32_t u32() {
    if (!has(4)) return 0;
    const std::uint32_t v = le::load_u32(bytes.data() + at);
    at += 4;
    return v;
  }
  std::uint64_t u64() {
    if (!has(8)) return 0;
    const std::uint64_t v = le::load_u64(bytes.data() + at);
    at += 8;
    return v;
  }
  std::uint8_t u8() {
    if (!has(1)) return 0;
    return static_cast<std::uint8_t>(bytes[at++]);
  }
  std::string_view text() {
    const std::uint32_t n = u32();
    if (!has(n)) return {};
    const std::string_view v = bytes.substr(at, n);
    at += n;
    return v;
  }
};

std::size_t shard_of(std::string_view path) { return xxhash32(path) % kSavedNoteShards; }

// The hash of a path in its shard's table (the process's own: the table is made at each load).
std::uint64_t path_hash(std::string_view path) { return std::hash<std::string_view>{}(path); }

std::filesystem::path shard_path(const std::filesystem::path& dir, std::size_t shard) {
  return dir / (std::to_string(shard) + ".index");
}

}  // namespace

std::filesystem::path saved_note_index_path(const std::filesystem::path& app_data_dir,
                                            std::string_view garden_identity) {
  return app_data_dir / "index" / "notes" / blake3_hex(garden_identity);
}

bool can_save_note(const domain::NoteDocument& note) { return !note.options.tavlo.has_value(); }

std::vector<std::string> encode_saved_notes(const std::string& root_dir,
                                            std::vector<SavedNote> notes) {
  std::erase_if(notes, [](const SavedNote& saved) { return !can_save_note(*saved.note); });
  std::ranges::sort(notes, {}, &SavedNote::path);
  std::vector<std::string> shards(kSavedNoteShards);
  std::vector<std::vector<const SavedNote*>> members(kSavedNoteShards);
  for (const SavedNote& saved : notes) members[shard_of(saved.path)].push_back(&saved);
  for (std::size_t shard = 0; shard < kSavedNoteShards; ++shard) {
    std::string& out = shards[shard];
    const std::vector<const SavedNote*>& in = members[shard];
    // Sized once: a Garden's index is as large as its notes, and growing it by doubling would
    // copy it about once more and touch twice the memory.
    std::size_t bytes = kMagic.size() + 4 + 4 + root_dir.size() + 4;
    for (const SavedNote* saved : in) bytes += entry_bytes(*saved);
    // A block closes at the entry that reaches kBlockBytes: at most one more than that fits.
    bytes += kBlockHeader * (bytes / kBlockBytes + 2);
    out.reserve(bytes);
    out = kMagic;
    le::append_u32(out, kVersion);
    append_text(out, root_dir);
    le::append_u32(out, checksum(kVersion, out));
    std::size_t begin = 0;
    while (begin < in.size()) {
      const std::size_t header_at = out.size();
      out.append(kBlockHeader, '\0');
      std::size_t end = begin;
      while (end < in.size() && out.size() - header_at < kBlockBytes) append_entry(out, *in[end++]);
      const std::string_view body = std::string_view(out).substr(header_at + kBlockHeader);
      le::store_u32(out.data() + header_at, static_cast<std::uint32_t>(end - begin));
      le::store_u32(out.data() + header_at + 4, static_cast<std::uint32_t>(body.size()));
      le::store_u32(out.data() + header_at + 8, checksum(kVersion, body));
      begin = end;
    }
  }
  return shards;
}

void save_note_index(const std::filesystem::path& dir, const std::string& root_dir,
                     std::vector<SavedNote> notes) {
  const std::vector<std::string> shards = encode_saved_notes(root_dir, std::move(notes));
  for (std::size_t shard = 0; shard < shards.size(); ++shard)
    (void)write_file_durably(shard_path(dir, shard), shards[shard]);
}

void SavedNoteIndex::decode_shard(std::size_t shard, MappedFile file, const std::string& root_dir) {
  // Decoded in place: the entries view the mapped bytes.
  Shard& into = shards_[shard];
  into.file = std::make_shared<const MappedFile>(std::move(file));
  into.bytes = into.file->bytes();
  if (!decode_into(into, root_dir)) into = Shard{};
}

bool SavedNoteIndex::decode_into(Shard& into, const std::string& root_dir) {
  const std::string_view all = into.bytes;
  Cursor head{all};
  if (!head.has(kMagic.size()) || all.substr(0, kMagic.size()) != kMagic) return false;
  head.at = kMagic.size();
  const std::uint32_t version = head.u32();
  if (version != kVersion && version != kXxhashVersion) return false;
  if (head.text() != root_dir) return false;
  const std::size_t header_end = head.at;
  if (head.u32() != checksum(version, all.substr(0, header_end)) || !head.ok) return false;

  struct Block {
    std::size_t at, size, count;
    std::uint32_t hash;
    std::size_t first = 0;  // index of its first entry
  };
  std::vector<Block> blocks;
  std::size_t entries = 0;
  while (head.ok && head.at < all.size()) {
    const std::size_t count = head.u32(), size = head.u32();
    const std::uint32_t hash = head.u32();
    // Every entry takes more than its stamp: a count beyond that is damage, and would size the
    // entries beyond the bytes there are.
    if (!head.has(size) || count > size / kStampBytes) return false;
    blocks.push_back(Block{head.at, size, count, hash, entries});
    entries += count;
    head.at += size;
  }
  if (!head.ok) return false;

  into.entries.resize(entries);
  std::vector<char> intact(blocks.size(), 0);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks.size(), 1), [&](const auto& range) {
    for (std::size_t b = range.begin(); b != range.end(); ++b) {
      const Block& block = blocks[b];
      const std::string_view body = all.substr(block.at, block.size);
      if (checksum(version, body) != block.hash) continue;
      Cursor c{body};
      for (std::size_t i = 0; i < block.count && c.ok; ++i) {
        Entry& entry = into.entries[block.first + i];
        entry.path = c.text();
        entry.stamp.device = c.u64();
        entry.stamp.inode = c.u64();
        entry.stamp.size = c.u64();
        entry.stamp.modified_ns = static_cast<std::int64_t>(c.u64());
        entry.stamp.changed_ns = static_cast<std::int64_t>(c.u64());
        c.u8();
        c.u8();
        entry.note_at = block.at + c.at;
        for (int field = 0; field < 6; ++field) c.text();
        entry.note_end = block.at + c.at;
      }
      intact[b] = c.ok && c.at == body.size();
    }
  });
  if (std::ranges::count(intact, 0) != 0) return false;
  // The writer sorts by path; an index that is not sorted is not one of ours.
  for (std::size_t i = 1; i < into.entries.size(); ++i)
    if (!(into.entries[i - 1].path < into.entries[i].path)) return false;
  std::size_t places = 16;
  while (places < 2 * into.entries.size()) places *= 2;
  into.slots.assign(places, Slot{});
  for (std::size_t i = 0; i < into.entries.size(); ++i) {
    const std::uint64_t hash = path_hash(into.entries[i].path);
    std::size_t at = hash & (places - 1);
    while (into.slots[at].entry != 0) at = (at + 1) & (places - 1);
    into.slots[at] =
        Slot{static_cast<std::uint32_t>(hash >> 32), static_cast<std::uint32_t>(i + 1)};
  }
  return true;
}

std::optional<domain::NoteDocument> SavedNoteIndex::find(std::string_view path,
                                                         const FileStamp& stamp) const {
  const Shard& shard = shards_[shard_of(path)];
  if (shard.slots.empty()) return std::nullopt;
  const std::uint64_t hash = path_hash(path);
  const auto high = static_cast<std::uint32_t>(hash >> 32);
  const std::size_t mask = shard.slots.size() - 1;
  const Entry* it = nullptr;
  for (std::size_t at = hash & mask; shard.slots[at].entry != 0; at = (at + 1) & mask) {
    const Slot& slot = shard.slots[at];
    if (slot.hash == high && shard.entries[slot.entry - 1].path == path) {
      it = &shard.entries[slot.entry - 1];
      break;
    }
  }
  if (it == nullptr || !(it->stamp == stamp)) return std::nullopt;
  // The flag bytes sit just before the fields.
  const std::string_view all = shard.bytes;
  const auto flags = static_cast<std::uint8_t>(all[it->note_at - 2]);
  const auto toc_depth = static_cast<std::uint8_t>(all[it->note_at - 1]);
  Cursor c{all.substr(0, it->note_end), it->note_at};
  domain::NoteDocument note;
  note.id = c.text();
  const std::string_view title = c.text();
  const std::string_view date = c.text();
  const std::string_view content = c.text();
  note.updated_at = c.text();
  note.kept_front_matter = c.text();
  if (!c.ok) return std::nullopt;
  note.content = domain::NoteBody::shared(shard.file, content);
  note.kind = (flags & kDaily) != 0 ? domain::NoteKind::daily : domain::NoteKind::note;
  if ((flags & kHasTitle) != 0) note.title = std::string(title);
  if ((flags & kHasDate) != 0) note.date = std::string(date);
  note.file_style.byte_order_mark = (flags & kByteOrderMark) != 0;
  note.file_style.crlf = (flags & kCrlf) != 0;
  note.options.project = (flags & kProject) != 0;
  note.options.pinned = (flags & kPinned) != 0;
  if ((flags & kHasTocDepth) != 0) note.options.toc_depth = toc_depth;
  return note;
}

std::size_t SavedNoteIndex::size() const {
  std::size_t n = 0;
  for (const Shard& shard : shards_) n += shard.entries.size();
  return n;
}

std::shared_ptr<const SavedNoteIndex> load_saved_note_index(const std::filesystem::path& dir,
                                                            const std::string& root_dir) {
  auto index = std::make_shared<SavedNoteIndex>();
  tbb::parallel_for(std::size_t{0}, kSavedNoteShards, [&](std::size_t shard) {
    // Mapped, not copied: the files are the size of the Garden's notes and written only by
    // replacing them. The index goes after the listing that follows a start; a file stays
    // mapped while a note body found in it is alive.
    auto file = map_file_if_exists(shard_path(dir, shard), kSavedNoteIndexLimit);
    if (file && *file) index->decode_shard(shard, std::move(**file), root_dir);
  });
  if (index->size() == 0) return nullptr;
  return index;
}

}  // namespace tavlo::app
