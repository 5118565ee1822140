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
#include "vimo/richtext/richtext_codec.h"
#include "vimo/state/record.h"

namespace vimo {

namespace {

constexpr std::string_view kContext = "Redact dead style values failed";
constexpr std::uint8_t kExpandBefore = 0x02;
constexpr std::uint8_t kExpandAfter = 0x04;

using StyleId = std::pair<PeerID, Counter>;
using StyleIds = std::set<StyleId>;

std::unexpected<VimoError> fail(std::string_view what) {
  return std::unexpected(VimoError::decode(std::string(kContext) + ": " + std::string(what)));
}
std::unexpected<VimoError> fail_spans(const ColumnError& error) {
  return fail("invalid spans: " + error.message());
}

// The record with its dead styles' values replaced, or none when nothing was redacted. `only`:
// redact only styles in this set (none: every dead style).
VimoResult<std::optional<Bytes>> redact_record(const Bytes& record, const StyleIds* only,
                                               StyleIds& redacted) {
  const std::span<const std::uint8_t> bytes = record.span();
  auto header = read_record_header(bytes);
  if (!header) return std::unexpected(header.error());
  std::span<const std::uint8_t> after_value = bytes.subspan(header->value_offset);
  if (!read_portable_string_view(after_value)) return fail("invalid text value");

  ByteCursor in(after_value);
  auto peers = read_peer_table(in, kContext);
  if (!peers) return std::unexpected(peers.error());
  if (auto fields = read_field_count(in, 3); !fields) return fail_spans(fields.error());
  auto spans = RichtextSpanReader::open(in);
  if (!spans) return fail_spans(spans.error());
  const std::size_t state_at = bytes.size() - in.remaining() - in.offset();
  auto style_rows = read_richtext_style_rows(in);
  if (!style_rows) return fail_spans(style_rows.error());
  std::vector<RichtextMarkRow>& marks = style_rows->marks;
  const std::size_t marks_at = state_at + style_rows->marks_offset;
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
      RichtextMarkRow& mark = marks[style.mark];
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
  write_richtext_marks(out, marks);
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
