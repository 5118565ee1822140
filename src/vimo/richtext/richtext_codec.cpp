#include "vimo/richtext/richtext_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "vimo/core/counter_math.h"
#include "vimo/core/leb128.h"
#include "vimo/core/utf8.h"
#include "vimo/core/value_forms.h"
#include "vimo/encoding/column_kinds.h"
#include "vimo/encoding/column_table.h"
#include "vimo/encoding/encoding_arenas.h"

namespace vimo {

namespace {

constexpr std::string_view kContext = "Decode richtext state failed";

using SpanTableWriter = TableWriter<DeltaRle<std::uint64_t>, DeltaRle<std::int32_t>,
                                    DeltaRle<std::int32_t>, DeltaRle<std::int32_t>>;

// Numbers peers and keys in order of first use.
template <class K>
class Register {
 public:
  std::uint64_t index(const K& key) {
    auto [at, added] = index_.emplace(key, order_.size());
    if (added) order_.push_back(key);
    return at->second;
  }
  const std::vector<K>& order() const { return order_; }

 private:
  std::map<K, std::uint64_t> index_;
  std::vector<K> order_;
};

std::int32_t lamport_delta(Lamport lamport, Counter counter) {
  return static_cast<std::int32_t>(static_cast<std::int64_t>(lamport) - counter);
}

std::unexpected<VimoError> fail(std::string_view what) {
  return std::unexpected(VimoError::decode(std::string(kContext) + ": " + std::string(what)));
}
std::unexpected<VimoError> fail_spans(const ColumnError& error) {
  return std::unexpected(
      VimoError::decode(std::string(kContext) + ": invalid spans: " + error.message()));
}

// The bytes and UTF-16 units of the first `chars` characters of `text`, valid UTF-8 cut on a
// character boundary; nothing when it has fewer. One walk instead of finding the run's end and
// then checking and measuring the run.
struct RunLengths {
  std::size_t bytes = 0;
  std::size_t utf16 = 0;
};
std::optional<RunLengths> measure_run(std::string_view text, std::size_t chars) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  std::size_t seen = 0;
  std::size_t wide = 0;  // characters of two UTF-16 units
  while (seen < chars) {
    if (i + 8 <= size) {
      // Up to 8 characters at once while they are ASCII; a short run's bytes past its end are
      // masked off.
      const std::size_t take = std::min<std::size_t>(8, chars - seen);
      std::uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      const unsigned past = 8 * static_cast<unsigned>(8 - take);
      const std::uint64_t high = std::endian::native == std::endian::little
                                     ? 0x8080808080808080ull >> past
                                     : 0x8080808080808080ull << past;
      if ((word & high) == 0) {
        seen += take;
        i += take;
        continue;
      }
    }
    if (i >= size) return std::nullopt;
    wide += utf8::utf16_units(p[i]) - 1;
    i += utf8::char_len(p[i]);
    ++seen;
  }
  if (i > size) return std::nullopt;
  return RunLengths{i, chars + wide};
}

}  // namespace

std::expected<RichtextStyleRows, ColumnError> read_richtext_style_rows(ByteCursor& in) {
  RichtextStyleRows rows;
  const auto key_count = in.read_count(1);
  if (!key_count) return std::unexpected(ColumnError::from_scalar(key_count.error()));
  rows.keys.reserve(*key_count);
  for (std::size_t i = 0; i < *key_count; ++i) {
    const auto key = in.read_text();
    if (!key) return std::unexpected(ColumnError::from_scalar(key.error()));
    rows.keys.emplace_back(*key);
  }
  rows.marks_offset = in.offset();
  // A mark takes at least its field count, a key index, a value tag and its flags.
  const auto mark_count = in.read_count(4);
  if (!mark_count) return std::unexpected(ColumnError::from_scalar(mark_count.error()));
  rows.marks.reserve(*mark_count);
  for (std::size_t i = 0; i < *mark_count; ++i) {
    if (auto fields = read_field_count(in, 3); !fields) return std::unexpected(fields.error());
    RichtextMarkRow m;
    const auto key = in.read_uleb64();
    if (!key) return std::unexpected(ColumnError::from_scalar(key.error()));
    m.key = *key;
    std::span<const std::uint8_t> rest = in.rest();
    const std::size_t before = rest.size();
    auto v = read_portable_value(rest);
    if (!v) return std::unexpected(ColumnError::from_scalar(ScalarError::invalid_length));
    (void)in.read_bytes(before - rest.size());
    m.value = std::move(*v);
    const auto info = in.read_u8();
    if (!info) return std::unexpected(ColumnError::from_scalar(info.error()));
    m.info = *info;
    rows.marks.push_back(std::move(m));
  }
  return rows;
}

void write_richtext_marks(std::vector<std::uint8_t>& out, std::span<const RichtextMarkRow> marks) {
  write_uleb128(out, marks.size());
  for (const RichtextMarkRow& m : marks) {
    write_field_count(out, 3);
    write_uleb128(out, m.key);
    write_portable_value(out, m.value);
    out.push_back(m.info);
  }
}

namespace {

// The elements of a built state's leaves, in order.
struct TreeElements {
  const RichtextState& state;
  template <class F>
  void each(F&& f) const {
    for (const auto& ref : state.tree().leaves()) f(ref.elem);
  }
};

// The elements of a list that stands for a state's leaves.
struct ListElements {
  std::span<const RichtextElement> elements;
  template <class F>
  void each(F&& f) const {
    for (const RichtextElement& e : elements) f(e);
  }
};

template <class Elements>
void encode_value_of(const Elements& elements, std::vector<std::uint8_t>& out) {
  // The portable string form (its length, then its bytes), written from the chunks in place
  // rather than through a copy of the whole text. The record's state part follows: for a long
  // text it is small beside the text, and room for it is kept, so that it does not move the
  // text to a larger buffer.
  std::uint64_t bytes = 0;
  elements.each([&](const RichtextElement& e) {
    if (const auto* c = std::get_if<TextChunk>(&e)) bytes += c->text.as_str().size();
  });
  out.reserve(out.size() + 10 + bytes + std::min<std::uint64_t>(bytes / 16, 64 << 10) + 64);
  append_uleb128(out, bytes);
  elements.each([&](const RichtextElement& e) {
    if (const auto* c = std::get_if<TextChunk>(&e)) {
      const std::string_view text = c->text.as_str();
      const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
      out.insert(out.end(), data, data + text.size());
    }
  });
}

template <class Elements>
void encode_state_of(const Elements& elements, std::vector<std::uint8_t>& out) {
  Register<PeerID> peers;
  Register<std::string> keys;
  SpanTableWriter spans;
  std::vector<RichtextMarkRow> marks;
  elements.each([&](const RichtextElement& e) {
    if (const auto* c = std::get_if<TextChunk>(&e)) {
      spans.append(peers.index(c->id.peer), c->id.counter,
                   lamport_delta(c->id.lamport, c->id.counter),
                   static_cast<std::int32_t>(c->unicode_len));
      return;
    }
    const auto& a = std::get<StyleAnchor>(e);
    const StyleOp& s = *a.style;
    if (a.anchor_type == AnchorType::start) {
      spans.append(peers.index(s.peer), s.cnt, lamport_delta(s.lamport, s.cnt), 0);
      marks.push_back({keys.index(std::string(s.key.as_str())), s.value, s.info.bits});
    } else {
      // The end anchor is the op right after its start.
      const auto end_cnt = static_cast<Counter>(static_cast<std::uint32_t>(s.cnt) + 1);
      spans.append(peers.index(s.peer), end_cnt, lamport_delta(s.lamport, s.cnt), -1);
    }
  });
  write_peer_table(out, peers.order());
  write_field_count(out, 3);
  spans.finish_into(out);
  write_uleb128(out, keys.order().size());
  for (const std::string& key : keys.order()) write_byte_string(out, key);
  write_richtext_marks(out, marks);
}

}  // namespace

void encode_richtext_value(const RichtextState& state, std::vector<std::uint8_t>& out) {
  encode_value_of(TreeElements{state}, out);
}

void encode_richtext_state(const RichtextState& state, std::vector<std::uint8_t>& out) {
  encode_state_of(TreeElements{state}, out);
}

void encode_richtext_value(std::span<const RichtextElement> elements,
                           std::vector<std::uint8_t>& out) {
  encode_value_of(ListElements{elements}, out);
}

void encode_richtext_state(std::span<const RichtextElement> elements,
                           std::vector<std::uint8_t>& out) {
  encode_state_of(ListElements{elements}, out);
}

namespace {

// Reads the state part; with kKeep false only checks it: the same reads and checks, without
// copying the text or building elements (the answer is then an empty loader).
// `text` is none when the value is no string; `known_utf8` when its bytes were checked already.
// With a `keeper` of the text's bytes, the state uses them where they are instead of a copy.
template <bool kKeep>
VimoResult<RichtextLoader> read_richtext_state(std::optional<std::string_view> text,
                                               bool known_utf8, std::span<const std::uint8_t> state,
                                               std::shared_ptr<const void> keeper = nullptr) {
  ByteCursor in(state);
  const auto peers = read_peer_table(in, kContext);
  if (!peers) return std::unexpected(peers.error());
  // The arena holds only UTF-8, so other bytes are no text value either.
  if (!text || (!known_utf8 && !utf8::is_valid(*text))) return fail("value is not a string");

  if (auto fields = read_field_count(in, 3); !fields) return fail_spans(fields.error());
  auto spans = RichtextSpanReader::open(in);
  if (!spans) return fail_spans(spans.error());
  auto style_rows = read_richtext_style_rows(in);
  if (!style_rows) return fail_spans(style_rows.error());
  std::vector<InternalString>& keys = style_rows->keys;
  std::vector<RichtextMarkRow>& marks = style_rows->marks;

  StrArena arena;
  ArenaSlice all;
  if constexpr (kKeep) {
    if (keeper && !text->empty()) {
      // The text stays where its keeper holds it (checked as UTF-8 already): no copy, and no
      // arena index, which a loaded state never reads.
      const auto size = checked_cast<std::uint32_t>(text->size(), "text arena length");
      all = ArenaSlice(std::make_shared<const TextStorage>(*text, std::move(keeper)), 0, size);
    } else {
      all = arena.alloc(*text).slice;
    }
  }
  const std::string_view bytes = kKeep ? all.as_str() : *text;
  std::size_t at = 0;
  std::size_t next_mark = 0;
  std::map<std::pair<PeerID, Counter>, StyleOpRef> open;
  RichtextLoader loader;
  const auto take = [&](std::uint64_t peer_index, Counter counter, std::int32_t delta,
                        std::int32_t len) -> VimoResult<void> {
    // The common row in place; any other goes through resolve_full_id for its error.
    IdFull full;
    if (std::int32_t lamport; peer_index < peers->size() && counter >= 0 &&
                              !__builtin_add_overflow(counter, delta, &lamport) && lamport >= 0) {
      full = IdFull{(*peers)[static_cast<std::size_t>(peer_index)], counter,
                    static_cast<Lamport>(lamport)};
    } else {
      auto resolved = resolve_full_id(FullIdRow{peer_index, counter, delta}, *peers, kContext);
      if (!resolved) return std::unexpected(resolved.error());
      full = *resolved;
    }
    const IdFull* const id = &full;
    if (len == -1) {
      const auto found = open.find({id->peer, id->counter - 1});
      if (id->counter == 0 || found == open.end()) return fail("unmatched style end");
      if constexpr (kKeep) loader.push(StyleAnchor{found->second, AnchorType::end});
      open.erase(found);
    } else if (len == 0) {
      if (next_mark == marks.size()) return fail("missing style mark");
      RichtextMarkRow& m = marks[next_mark++];
      if (m.key >= keys.size()) return fail("style key index out of range");
      auto style =
          std::make_shared<const StyleOp>(StyleOp{id->lamport, id->peer, id->counter, keys[m.key],
                                                  std::move(m.value), TextStyleInfo{m.info}});
      open.insert_or_assign({id->peer, id->counter}, style);
      if constexpr (kKeep) loader.push(StyleAnchor{std::move(style), AnchorType::start});
    } else if (len < -1) {
      return fail("invalid text span length");
    } else if constexpr (kKeep) {
      const auto run = measure_run(bytes.substr(at), static_cast<std::size_t>(len));
      if (!run) return fail("text span exceeds value length");
      const auto from = static_cast<std::uint32_t>(at);
      at += run->bytes;
      // The value is UTF-8 and the run ends on a character boundary: no check or measure left.
      loader.push_text(all.slice(from, static_cast<std::uint32_t>(at)), *id,
                       static_cast<std::uint32_t>(len), static_cast<std::uint32_t>(run->utf16));
    } else {
      const auto run = utf8::unicode_to_byte(bytes.substr(at), static_cast<std::size_t>(len));
      if (!run) return fail("text span exceeds value length");
      at += *run;
    }
    return {};
  };
  // A text row covers a character at least and a mark two rows: a table of more rows than that
  // is read row by row, where its faults show.
  const std::size_t most_rows = text->size() + 2 * marks.size() + 1;
  std::tuple<std::vector<std::uint64_t>, std::vector<Counter>, std::vector<std::int32_t>,
             std::vector<std::int32_t>>
      columns;
  // A length takes a byte of its column unless a run repeats it: about a row a byte.
  const std::size_t rows_guess = std::min(spans->column(3).size(), most_rows);
  std::apply([&](auto&... column) { (column.reserve(rows_guess), ...); }, columns);
  if (const auto rows = spans->read_whole_short(columns, most_rows)) {
    const auto& [peer_indexes, counters, deltas, lens] = columns;
    if constexpr (kKeep) loader.elements.reserve(*rows);  // an element a row
    for (std::size_t r = 0; r < *rows; ++r) {
      TAVLO_TRY(take(peer_indexes[r], counters[r], deltas[r], lens[r]));
    }
  } else {
    if constexpr (kKeep) {
      // A row's length takes at least a byte of its column unless runs repeat it: room for about
      // as many elements as that column has bytes, within the readers' reserve limit.
      loader.elements.reserve(
          std::min(spans->column(3).size(), reserve_limit_for<RichtextElement>()));
    }
    RichtextSpanReader::Row row;
    std::optional<ColumnError> row_error;
    for (;;) {
      if (!spans->next_into(row, row_error)) {
        if (row_error) return fail_spans(*row_error);
        break;
      }
      const auto [peer_index, counter, delta, len] = row;
      TAVLO_TRY(take(peer_index, counter, delta, len));
    }
  }
  if (at != bytes.size()) return fail("text value not fully covered");
  if (next_mark != marks.size()) return fail("unused style mark");
  if (!open.empty()) return fail("unclosed style mark");
  return loader;
}

std::optional<std::string_view> string_of(const VimoValue& value) {
  const std::string* text = value.as_string();
  return text != nullptr ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace

VimoResult<RichtextLoader> decode_richtext_loader(const VimoValue& value,
                                                  std::span<const std::uint8_t> state) {
  return read_richtext_state<true>(string_of(value), false, state);
}

VimoResult<RichtextLoader> decode_richtext_loader_of_text(std::string_view text,
                                                          std::span<const std::uint8_t> state,
                                                          std::shared_ptr<const void> keeper) {
  return read_richtext_state<true>(text, true, state, std::move(keeper));
}

VimoResult<void> check_richtext_state(const VimoValue& value, std::span<const std::uint8_t> state) {
  TAVLO_TRY(read_richtext_state<false>(string_of(value), false, state));
  return {};
}

VimoResult<void> check_richtext_state_of_text(std::string_view text,
                                              std::span<const std::uint8_t> state) {
  TAVLO_TRY(read_richtext_state<false>(text, true, state));
  return {};
}

VimoResult<RichtextState> decode_richtext_state(const VimoValue& value,
                                                std::span<const std::uint8_t> state) {
  return RichtextState::from_loader(TAVLO_TRY(decode_richtext_loader(value, state)));
}

}  // namespace vimo
