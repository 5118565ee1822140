// Redaction of dead style values: a style whose anchors enclose no text and that does not expand
// both ways can never style text again, so a shallow snapshot keeps its anchors and key but not
// its value. Works on rich-text container records directly, without building a state.
#include <map>
#include <set>
#include <string>
#include <utility>

#include "vimo/core/value_forms.h"
#include "vimo/encoding/column_kinds.h"
#include "vimo/encoding/column_table.h"
#include "vimo/encoding/encoding_arenas.h"
#include "vimo/export/export.h"
#include "vimo/export/export_support.h"
#include "vimo/state/record.h"

namespace vimo {

namespace {

constexpr std::string_view kContext = "Redact dead style values failed";
constexpr std::uint8_t kExpandBefore = 0x02;
constexpr std::uint8_t kExpandAfter = 0x04;

using SpanTableReader = TableReader<DeltaRle<std::uint64_t>, DeltaRle<std::int32_t>,
                                    DeltaRle<std::int32_t>, DeltaRle<std::int32_t>>;

using StyleId = std::pair<PeerID, Counter>;
using StyleIds = std::set<StyleId>;

std::unexpected<VimoError> fail(std::string_view what) {
  return std::unexpected(VimoError::decode(std::string(kContext) + ": " + std::string(what)));
}
std::unexpected<VimoError> fail_spans(const ColumnError& error) {
  return fail("invalid spans: " + error.message());
}
std::unexpected<VimoError> fail_spans(ScalarError error) {
  return fail_spans(ColumnError::from_scalar(error));
}

struct Mark {
  std::uint64_t key = 0;
  VimoValue value;
  std::uint8_t info = 0;
};

// The record with its dead styles' values replaced, or none when nothing was redacted. `only`:
// redact only styles in this set (none: every dead style).
VimoResult<std::optional<Bytes>> redact_record(const Bytes& record, const StyleIds* only,
                                               StyleIds& redacted) {
  const std::span<const std::uint8_t> bytes = record.span();
  auto header = read_record_header(bytes);
  if (!header) return std::unexpected(header.error());
  std::span<const std::uint8_t> after_value = bytes.subspan(header->value_offset);
  if (!read_portable_string(after_value)) return fail("invalid text value");

  ByteCursor in(after_value);
  auto peers = read_peer_table(in, kContext);
  if (!peers) return std::unexpected(peers.error());
  if (auto fields = read_field_count(in, 3); !fields) return fail_spans(fields.error());
  auto spans = SpanTableReader::open(in);
  if (!spans) return fail_spans(spans.error());
  const auto key_count = in.read_count(1);
  if (!key_count) return fail_spans(key_count.error());
  for (std::size_t i = 0; i < *key_count; ++i) {
    if (auto key = in.read_text(); !key) return fail_spans(key.error());
  }
  const std::size_t marks_at = bytes.size() - in.remaining();
  const auto mark_count = in.read_count(4);
  if (!mark_count) return fail_spans(mark_count.error());
  std::vector<Mark> marks;
  marks.reserve(*mark_count);
  for (std::size_t i = 0; i < *mark_count; ++i) {
    if (auto fields = read_field_count(in, 3); !fields) return fail_spans(fields.error());
    Mark m;
    const auto key = in.read_uleb64();
    if (!key) return fail_spans(key.error());
    m.key = *key;
    std::span<const std::uint8_t> rest = in.rest();
    const std::size_t before = rest.size();
    auto value = read_portable_value(rest);
    if (!value) return fail_spans(ScalarError::invalid_length);
    (void)in.read_bytes(before - rest.size());
    m.value = std::move(*value);
    const auto info = in.read_u8();
    if (!info) return fail_spans(info.error());
    m.info = *info;
    marks.push_back(std::move(m));
  }
  const std::size_t marks_end = bytes.size() - in.remaining();

  struct Open {
    std::size_t mark = 0;
    Counter counter = 0;
    std::size_t runs_before = 0;
  };
  std::map<std::pair<std::uint64_t, Counter>, Open> open;
  std::size_t runs = 0;
  std::size_t next_mark = 0;
  bool changed = false;
  for (;;) {
    auto row = spans->next();
    if (!row) return fail_spans(row.error());
    if (!*row) break;
    const auto [peer_index, counter, lamport_delta, len] = **row;
    if (len > 0) {
      ++runs;
    } else if (len == 0) {
      if (next_mark >= marks.size()) return fail("missing style mark");
      if (counter == std::numeric_limits<Counter>::max()) return fail("counter overflow");
      auto [at, added] =
          open.try_emplace({peer_index, counter + 1}, Open{next_mark, counter, runs});
      if (!added) return fail("duplicated style start");
      ++next_mark;
    } else if (len == -1) {
      auto found = open.find({peer_index, counter});
      if (found == open.end()) return fail("unmatched style end");
      const Open style = found->second;
      open.erase(found);
      Mark& mark = marks[style.mark];
      const bool expands_both = (mark.info & kExpandBefore) != 0 && (mark.info & kExpandAfter) != 0;
      if (style.runs_before != runs || expands_both || mark.value.is_null()) continue;
      if (peer_index >= peers->size()) return fail("peer index out of range");
      const StyleId id{(*peers)[peer_index], style.counter};
      if (only != nullptr && !only->contains(id)) continue;
      mark.value = VimoValue::null();
      redacted.insert(id);
      changed = true;
    } else {
      return fail("invalid text span length");
    }
  }
  if (!open.empty()) return fail("unclosed style mark");
  if (next_mark != marks.size()) return fail("unused style mark");
  if (!changed) return std::optional<Bytes>();

  // The bytes before the marks stay as they were; the marks are written again.
  std::vector<std::uint8_t> out(bytes.begin(),
                                bytes.begin() + static_cast<std::ptrdiff_t>(marks_at));
  write_uleb128(out, marks.size());
  for (const Mark& mark : marks) {
    write_field_count(out, 3);
    write_uleb128(out, mark.key);
    write_portable_value(out, mark.value);
    out.push_back(mark.info);
  }
  out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(marks_end), bytes.end());
  return std::optional<Bytes>(Bytes(std::move(out)));
}

// Every rich-text record of the store (normal texts, then root texts), redacted; the ids of the
// styles redacted, or none when no record changed.
VimoResult<std::optional<StyleIds>> redact_dead_styles_in_store(const KvWrapper& store,
                                                                const StyleIds* only) {
  std::vector<KvEntry> texts;
  for (KvEntry& entry : store.entries()) {
    const std::span<const std::uint8_t> key = entry.first.span();
    if (!key.empty() && key[0] == 0x02) texts.push_back(std::move(entry));
  }
  for (KvEntry& entry : store.entries()) {
    const std::span<const std::uint8_t> key = entry.first.span();
    if (!key.empty() && key[0] == 0x82) texts.push_back(std::move(entry));
  }
  StyleIds all;
  bool any = false;
  for (const KvEntry& entry : texts) {
    StyleIds redacted;
    auto rewritten = redact_record(entry.second, only, redacted);
    if (!rewritten) return std::unexpected(rewritten.error());
    if (!*rewritten) continue;
    store.set(entry.first.span(), **rewritten);
    all.insert(redacted.begin(), redacted.end());
    any = true;
  }
  if (!any) return std::optional<StyleIds>();
  return std::optional<StyleIds>(std::move(all));
}

}  // namespace

VimoResult<bool> redact_dead_style_values(const KvWrapper& root,
                                          const std::optional<KvWrapper>& latest) {
  auto at_root = redact_dead_styles_in_store(root, nullptr);
  if (!at_root) return std::unexpected(at_root.error());
  if (!*at_root) return false;
  if (latest) {
    // Exactly the styles redacted at the root, where they are dead in the latest state too.
    auto at_latest = redact_dead_styles_in_store(*latest, &**at_root);
    if (!at_latest) return std::unexpected(at_latest.error());
  }
  return true;
}

}  // namespace vimo
