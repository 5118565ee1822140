#include "vimo/diff_calc/text_update.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "vimo/diff_calc/myers.h"

namespace vimo {

namespace {

// Scalar values in valid UTF-8: the bytes that do not continue a character (10xxxxxx), eight at
// a time.
std::size_t scalar_count(std::string_view text) {
  std::size_t continuations = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    // One bit per continuation byte, moved to the byte's low bit; the multiply sums the bytes.
    const std::uint64_t marks = ((w & ~(w << 1)) & 0x8080808080808080ull) >> 7;
    continuations += static_cast<std::size_t>((marks * 0x0101010101010101ull) >> 56);
  }
  for (; i < text.size(); ++i) {
    continuations += (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  }
  return text.size() - continuations;
}

// What the items of a text need: bytes when every character is ASCII (the bytes are then the
// scalar values), 16 bits when none lies beyond the Basic Multilingual Plane (no 4-byte
// sequence, whose lead byte is 11110xxx), else 32.
enum class ItemWidth : std::uint8_t { bytes, bmp, full };

ItemWidth item_width(std::string_view text) {
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  std::uint64_t high = 0;
  std::uint64_t four = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    high |= w;
    // Bit 7 of a byte ends set exactly when its bits 7 to 4 all are: shifts within a word move
    // a byte's own lower bits into its bit 7.
    four |= w & (w << 1) & (w << 2) & (w << 3);
  }
  for (; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    high |= b;
    four |= (b & 0xF0) == 0xF0 ? 0x80 : 0;
  }
  if ((four & kHighs) != 0) return ItemWidth::full;
  return (high & kHighs) != 0 ? ItemWidth::bmp : ItemWidth::bytes;
}

// Scalar values of valid UTF-8, each of which fits in T. Decoding stops at a character cut by
// the end instead of reading past it.
template <class T>
std::vector<T> scalar_values(std::string_view text) {
  std::vector<T> out;
  out.reserve(scalar_count(text));
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      out.push_back(lead);
      ++p;
      continue;
    }
    const std::size_t len = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (static_cast<std::size_t>(end - p) < len) break;
    std::uint32_t cp = lead & (len == 2 ? 0x1Fu : len == 3 ? 0x0Fu : 0x07u);
    for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (p[i] & 0x3Fu);
    out.push_back(static_cast<T>(cp));
    p += len;
  }
  return out;
}

DiffOptions diff_options(const TextUpdateOptions& options) {
  DiffOptions out{.prefer_grouped_edits = options.prefer_grouped_edits, .deadline = {}};
  if (options.time_limit_ms) out.deadline = DiffDeadline{*options.time_limit_ms, wall_clock_ms()};
  return out;
}

TextUpdateResult finish(DiffOutcome outcome, std::optional<VimoError>& refused) {
  if (outcome == DiffOutcome::timed_out) return std::unexpected(TextUpdateTimeout{});
  if (outcome == DiffOutcome::stopped) return std::unexpected(std::move(*refused));
  return {};
}

// The character sink: it keeps where old item `last_old_` now begins in the text (`pos_`,
// counted from the end of the shared front, which the engine never sees). Inserted runs are
// encoded from the new items; ASCII items are the bytes themselves.
template <class T>
class CharSink final : public DiffSink {
 public:
  CharSink(TextEditTarget& target, std::span<const T> new_items, std::size_t front)
      : target_(target), new_(new_items), front_(front) {}

  bool remove(std::size_t old_index, std::size_t count) override {
    pos_ += old_index - last_old_;
    last_old_ = old_index + count;
    return keep(target_.remove(front_ + pos_, count));
  }

  bool insert(std::size_t old_index, std::size_t new_index, std::size_t count) override {
    if (old_index > last_old_) {
      pos_ += old_index - last_old_;
      last_old_ = old_index;
    }
    const T* items = new_.data() + new_index;
    std::string_view inserted;
    if constexpr (sizeof(T) == 1) {
      inserted = std::string_view(reinterpret_cast<const char*>(items), count);
    } else {
      text_.clear();
      for (std::size_t i = 0; i < count; ++i) tavlo::append_utf8(text_, items[i]);
      inserted = text_;
    }
    if (!keep(target_.insert(front_ + pos_, inserted))) return false;
    pos_ += count;
    return true;
  }

  std::optional<VimoError> refused;

 private:
  bool keep(VimoResult<> done) {
    if (done) return true;
    refused = std::move(done.error());
    return false;
  }

  TextEditTarget& target_;
  std::span<const T> new_;
  std::size_t front_;
  std::string text_;
  std::size_t last_old_ = 0;
  std::size_t pos_ = 0;
};

template <class T>
TextUpdateResult diff_chars(TextEditTarget& target, std::span<const T> old_items,
                            std::span<const T> new_items, std::size_t front,
                            const TextUpdateOptions& options) {
  CharSink<T> sink(target, new_items, front);
  const DiffOutcome outcome = myers_diff(sink, diff_options(options), old_items, new_items);
  return finish(outcome, sink.refused);
}

template <class T>
TextUpdateResult decode_and_diff_chars(TextEditTarget& target, std::string_view old_part,
                                       std::string_view new_part, std::size_t front,
                                       const TextUpdateOptions& options) {
  const std::vector<T> new_items = scalar_values<T>(new_part);
  const std::vector<T> old_items = scalar_values<T>(old_part);
  return diff_chars<T>(target, old_items, new_items, front, options);
}

// The distinct lines of both texts in order of first appearance; a line's id is its index.
// Lines are views into the two texts, which outlive the update. The map is open addressing over
// the line ids with the lines' hashes beside them.
class LineTable {
 public:
  // Each line ends right after a "\n"; a last piece without one is a line when not empty.
  // `starts` gets each line's byte offset in the text, and the text's length after the last.
  std::vector<std::uint32_t> add_text(std::string_view text, std::vector<std::size_t>* starts) {
    std::vector<std::uint32_t> out;
    out.reserve(text.size() / 32 + 1);
    if (starts != nullptr) starts->reserve(text.size() / 32 + 2);
    std::size_t start = 0;
    while (start < text.size()) {
      const auto [end, h] = scan_line(text, start);
      if (starts != nullptr) starts->push_back(start);
      out.push_back(id_of(text.substr(start, end - start), h));
      start = end;
    }
    if (starts != nullptr) starts->push_back(text.size());
    return out;
  }

  std::string_view line(std::uint32_t id) const { return lines_[id]; }

 private:
  static_assert(std::endian::native == std::endian::little, "the line scan reads words");

  static std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
    h = (h ^ word) * 0xFF51AFD7ED558CCDull;
    return h ^ (h >> 32);
  }

  // The end of the line that starts at `start` and its hash, in one pass eight bytes at a time:
  // the same bytes always give the same words, whether read whole or byte by byte at the end.
  static std::pair<std::size_t, std::uint64_t> scan_line(std::string_view text, std::size_t start) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    std::uint64_t h = 0x9E3779B97F4A7C15ull;
    std::size_t i = start;
    for (; i + 8 <= text.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      const std::uint64_t t = w ^ (kOnes * '\n');
      const std::uint64_t newline = (t - kOnes) & ~t & kHighs;
      if (newline != 0) {
        const auto bytes = static_cast<std::size_t>(std::countr_zero(newline) / 8 + 1);
        const std::uint64_t part = bytes == 8 ? w : w & ((std::uint64_t{1} << (8 * bytes)) - 1);
        const std::size_t end = i + bytes;
        return {end, finish(mix(h, part), end - start)};
      }
      h = mix(h, w);
    }
    // Fewer than eight bytes are left: the last word, zero-padded, byte by byte.
    std::uint64_t part = 0;
    const std::size_t tail = i;
    while (i < text.size()) {
      const char c = text[i];
      part |= std::uint64_t{static_cast<unsigned char>(c)} << (8 * (i - tail));
      ++i;
      if (c == '\n') break;
    }
    if (i > tail) h = mix(h, part);
    return {i, finish(h, i - start)};
  }

  static std::uint64_t finish(std::uint64_t h, std::size_t len) {
    h = (h ^ len) * 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 29);
  }

  std::uint32_t id_of(std::string_view line, std::uint64_t h) {
    if (2 * (lines_.size() + 1) > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = h & mask;; at = (at + 1) & mask) {
      const std::uint32_t slot = slots_[at];
      if (slot == 0) {
        const auto id = static_cast<std::uint32_t>(lines_.size());
        slots_[at] = id + 1;
        lines_.push_back(line);
        hashes_.push_back(h);
        return id;
      }
      if (hashes_[slot - 1] == h && lines_[slot - 1] == line) return slot - 1;
    }
  }

  void grow() {
    slots_.assign(slots_.empty() ? 256 : 2 * slots_.size(), 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t id = 0; id < lines_.size(); ++id) {
      std::size_t at = hashes_[id] & mask;
      while (slots_[at] != 0) at = (at + 1) & mask;
      slots_[at] = static_cast<std::uint32_t>(id + 1);
    }
  }

  std::vector<std::string_view> lines_;
  std::vector<std::uint64_t> hashes_;
  std::vector<std::uint32_t> slots_;  // id + 1; 0 is empty
};

// Positions count scalar values; they are counted over the bytes the sink walks past, deletes
// or inserts, each once.
class LineSink final : public DiffSink {
 public:
  LineSink(TextEditTarget& target, const LineTable& table, std::string_view old_text,
           const std::vector<std::size_t>& old_starts, const std::vector<std::uint32_t>& next,
           std::size_t start)
      : target_(target),
        table_(table),
        old_text_(old_text),
        old_starts_(old_starts),
        new_(next),
        pos_(start) {}

  bool remove(std::size_t old_index, std::size_t count) override {
    skip_to(old_index);
    last_old_ = old_index + count;
    return keep(target_.remove(pos_, old_chars(old_index, old_index + count)));
  }

  bool insert(std::size_t old_index, std::size_t new_index, std::size_t count) override {
    skip_to(old_index);
    text_.clear();
    for (std::size_t i = new_index; i < new_index + count; ++i) text_ += table_.line(new_[i]);
    if (!keep(target_.insert(pos_, text_))) return false;
    pos_ += scalar_count(text_);
    return true;
  }

  std::optional<VimoError> refused;

 private:
  std::size_t old_chars(std::size_t from, std::size_t to) const {
    return scalar_count(old_text_.substr(old_starts_[from], old_starts_[to] - old_starts_[from]));
  }

  // The engine reports in increasing old index, so skipping only ever moves forward.
  void skip_to(std::size_t old_index) {
    if (last_old_ >= old_index) return;
    pos_ += old_chars(last_old_, old_index);
    last_old_ = old_index;
  }

  bool keep(VimoResult<> done) {
    if (done) return true;
    refused = std::move(done.error());
    return false;
  }

  TextEditTarget& target_;
  const LineTable& table_;
  std::string_view old_text_;
  const std::vector<std::size_t>& old_starts_;
  const std::vector<std::uint32_t>& new_;
  std::string text_;
  std::size_t last_old_ = 0;
  std::size_t pos_;
};

// The two texts without the bytes they share at both ends, cut where the diff would trim too:
// the engine drops the items the texts share at both ends anyway, so they are never decoded or
// hashed. The back part starts after the front one, as the engine's suffix is taken from what
// its prefix leaves.
struct Middle {
  std::string_view old_part;
  std::string_view new_part;
  std::string_view front;  // shared, before both parts
};

bool continuation(std::string_view s, std::size_t at) {
  return at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80;
}

std::size_t shared_front(std::string_view a, std::string_view b) {
  const std::size_t len = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i + 8 <= len && std::memcmp(a.data() + i, b.data() + i, 8) == 0) i += 8;
  while (i < len && a[i] == b[i]) ++i;
  return i;
}

std::size_t shared_back(std::string_view a, std::string_view b, std::size_t limit) {
  std::size_t i = 0;
  while (i + 8 <= limit &&
         std::memcmp(a.data() + a.size() - i - 8, b.data() + b.size() - i - 8, 8) == 0) {
    i += 8;
  }
  while (i < limit && a[a.size() - 1 - i] == b[b.size() - 1 - i]) ++i;
  return i;
}

Middle char_middle(std::string_view a, std::string_view b) {
  std::size_t front = shared_front(a, b);
  while (front > 0 && (continuation(a, front) || continuation(b, front))) --front;
  std::size_t back = shared_back(a, b, std::min(a.size(), b.size()) - front);
  while (back > 0 && continuation(a, a.size() - back)) --back;
  return {a.substr(front, a.size() - back - front), b.substr(front, b.size() - back - front),
          a.substr(0, front)};
}

Middle line_middle(std::string_view a, std::string_view b) {
  const std::size_t shared = shared_front(a, b);
  // Whole lines only: up to the last line end inside the shared bytes.
  const std::size_t nl = a.substr(0, shared).rfind('\n');
  const std::size_t front = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t back = shared_back(a, b, std::min(a.size(), b.size()) - shared);
  // A line starts after a line end that lies inside the shared back bytes.
  const std::size_t first_nl = a.substr(a.size() - back).find('\n');
  back = first_nl == std::string_view::npos ? 0 : back - first_nl - 1;
  return {a.substr(front, a.size() - back - front), b.substr(front, b.size() - back - front),
          a.substr(0, front)};
}

}  // namespace

TextUpdateResult update_text(TextEditTarget& target, std::string_view current,
                             std::string_view next, const TextUpdateOptions& options) {
  const Middle middle = char_middle(current, next);
  const std::size_t front = scalar_count(middle.front);
  const ItemWidth width = std::max(item_width(middle.old_part), item_width(middle.new_part));
  switch (width) {
    case ItemWidth::bytes: {
      const auto bytes = [](std::string_view s) {
        return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
      };
      return diff_chars<std::uint8_t>(target, bytes(middle.old_part), bytes(middle.new_part), front,
                                      options);
    }
    case ItemWidth::bmp:
      return decode_and_diff_chars<std::uint16_t>(target, middle.old_part, middle.new_part, front,
                                                  options);
    case ItemWidth::full:
      break;
  }
  return decode_and_diff_chars<std::uint32_t>(target, middle.old_part, middle.new_part, front,
                                              options);
}

TextUpdateResult update_text_by_line(TextEditTarget& target, std::string_view current,
                                     std::string_view next, const TextUpdateOptions& options) {
  const Middle middle = line_middle(current, next);
  LineTable table;
  std::vector<std::size_t> old_starts;
  const std::vector<std::uint32_t> old_lines = table.add_text(middle.old_part, &old_starts);
  const std::vector<std::uint32_t> new_lines = table.add_text(middle.new_part, nullptr);
  LineSink sink(target, table, middle.old_part, old_starts, new_lines, scalar_count(middle.front));
  const DiffOutcome outcome = myers_diff(sink, diff_options(options), old_lines, new_lines);
  return finish(outcome, sink.refused);
}

}  // namespace vimo
