#include "app/storage/sync/sync_document.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/storage/notes/note_file.h"

namespace tavlo::app {

namespace {

using domain::SyncPresenceState;

constexpr std::string_view kOpening = "---\n";
constexpr std::string_view kClosing = "\n---\n";
constexpr std::string_view kUpdatedAtPrefix = "updated_at:";
constexpr std::string_view kPresent = "present";
constexpr std::string_view kDeleted = "deleted";
constexpr std::string_view kInvalidPresence = "Invalid sync presence state";
constexpr std::string_view kInvalidUpdateTime = "Invalid Sync Markdown update time";

// The front matter and what follows its closing line, byte-exact: no other line end counts.
struct FrontMatter {
  std::string_view text;       // between "---\n" and the first "\n---\n" after it
  std::string_view remainder;  // after that "\n---\n"
};

std::optional<FrontMatter> closed_front_matter(std::string_view markdown) {
  if (!markdown.starts_with(kOpening)) return std::nullopt;
  const std::size_t close = markdown.find(kClosing, kOpening.size());
  if (close == std::string_view::npos) return std::nullopt;
  return FrontMatter{markdown.substr(kOpening.size(), close - kOpening.size()),
                     markdown.substr(close + kClosing.size())};
}

// Split at every "\n"; a final empty piece is a line too, and a "\r" stays in its line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool is_updated_at_line(std::string_view line) { return line.starts_with(kUpdatedAtPrefix); }

std::unexpected<Error> invalid_presence() {
  return fail(ErrorKind::invalid_input, std::string(kInvalidPresence));
}

std::unexpected<Error> document_error(const vimo::VimoError& error) {
  return fail(error.message());
}

std::unexpected<Error> update_error(const vimo::TextUpdateError& error) {
  if (const auto* refused = std::get_if<vimo::VimoError>(&error)) return document_error(*refused);
  return fail(std::get<vimo::TextUpdateTimeout>(error).message());
}

Result<vimo::TextHandler> root_text(vimo::VimoDoc& doc, std::string_view name) {
  auto text = vimo::vimo_get_text(doc, name);
  if (!text) return fail("Invalid root container name: " + std::string(name));
  return std::move(*text);
}

Result<vimo::MapHandler> root_map(vimo::VimoDoc& doc, std::string_view name) {
  auto map = vimo::vimo_get_map(doc, name);
  if (!map) return fail("Invalid root container name: " + std::string(name));
  return std::move(*map);
}

// No time limit and the refined (grouped) diff, so that a save records the edit a person made.
const vimo::TextUpdateOptions& text_update_options() {
  static const vimo::TextUpdateOptions options{.time_limit_ms = std::nullopt,
                                               .prefer_grouped_edits = true};
  return options;
}

Result<void> update_text(const vimo::TextHandler& text, std::string_view next) {
  auto updated = vimo::vimo_text_update(text, next, text_update_options());
  if (!updated) return update_error(updated.error());
  return {};
}

Result<SyncPresenceState> presence_of_word(const vimo::VimoValue& value) {
  const std::string* word = value.as_string();
  if (word == nullptr) return invalid_presence();
  if (*word == kPresent) return SyncPresenceState::present;
  if (*word == kDeleted) return SyncPresenceState::deleted;
  return invalid_presence();
}

// The register's entry: none when absent, a container reading as invalid.
Result<std::optional<SyncPresenceState>> register_entry(vimo::VimoDoc& doc) {
  const vimo::MapHandler map = TAVLO_TRY(root_map(doc, kSyncPresenceMap));
  const auto entry = vimo::vimo_map_get(map, kSyncPresenceKey);
  if (!entry) return std::optional<SyncPresenceState>();
  const auto* value = std::get_if<vimo::VimoValue>(&*entry);
  if (value == nullptr) return invalid_presence();
  return std::optional<SyncPresenceState>(TAVLO_TRY(presence_of_word(*value)));
}

}  // namespace

std::string_view sync_presence_word(SyncPresenceState state) {
  return state == SyncPresenceState::present ? kPresent : kDeleted;
}

Result<std::optional<std::string>> find_updated_at_line(std::string_view markdown) {
  const auto front = closed_front_matter(markdown);
  if (!front) return std::optional<std::string>();
  const std::string reduced = TAVLO_TRY(pick_newest_updated_at(front->text));
  for (std::string_view line : split_lines(reduced)) {
    if (is_updated_at_line(line)) return std::optional<std::string>(std::string(line));
  }
  return std::optional<std::string>();
}

Result<std::string> replace_updated_at_line(std::string_view markdown,
                                            std::optional<std::string_view> line) {
  const auto front = closed_front_matter(markdown);
  if (!front) {
    if (line) {
      return fail(ErrorKind::invalid_input,
                  "Sync Markdown update time requires closed front matter");
    }
    return std::string(markdown);
  }
  std::string out;
  out.reserve(markdown.size() + (line ? line->size() + 1 : 0));
  out += kOpening;
  bool replaced = false;
  bool first = true;
  auto add = [&](std::string_view piece) {
    if (!first) out += '\n';
    out += piece;
    first = false;
  };
  for (std::string_view current : split_lines(front->text)) {
    if (!is_updated_at_line(current)) {
      add(current);
      continue;
    }
    if (!replaced && line) add(*line);
    replaced = true;
  }
  if (!replaced && line) add(*line);
  out += kClosing;
  out += front->remainder;
  return out;
}

Result<std::string> read_sync_markdown(vimo::VimoDoc& doc) {
  const vimo::TextHandler text = TAVLO_TRY(root_text(doc, kSyncMarkdownText));
  std::string stored = vimo::vimo_text_to_string(text);
  const vimo::MapHandler map = TAVLO_TRY(root_map(doc, kSyncMarkdownMap));
  const auto entry = vimo::vimo_map_get(map, kUpdatedAtLineKey);
  if (!entry) return stored;
  const auto* value = std::get_if<vimo::VimoValue>(&*entry);
  if (value == nullptr) return fail(ErrorKind::invalid_input, std::string(kInvalidUpdateTime));
  if (value->is_null()) return replace_updated_at_line(stored, std::nullopt);
  const std::string* line = value->as_string();
  if (line == nullptr || !is_updated_at_line(*line) || line->find('\n') != std::string::npos) {
    return fail(ErrorKind::invalid_input, std::string(kInvalidUpdateTime));
  }
  return replace_updated_at_line(stored, std::string_view(*line));
}

Result<void> write_sync_markdown(vimo::VimoDoc& doc, std::string_view markdown) {
  const vimo::MapHandler map = TAVLO_TRY(root_map(doc, kSyncMarkdownMap));
  const bool has_entry = vimo::vimo_map_get_value(map, kUpdatedAtLineKey).has_value();
  // A document that no longer reads (merged edits left its text without a closed front matter
  // while the entry holds a line) is mended by the write: the text becomes `markdown` whole and
  // the entry its line. Refusing it would stop this note's sync, and every other's, for good.
  const auto current = read_sync_markdown(doc);
  if (has_entry && current && *current == markdown) return {};

  const std::optional<std::string> line = TAVLO_TRY(find_updated_at_line(markdown));
  const vimo::TextHandler text = TAVLO_TRY(root_text(doc, kSyncMarkdownText));
  const std::string stored = vimo::vimo_text_to_string(text);
  std::string next;
  if (closed_front_matter(stored) && closed_front_matter(markdown)) {
    // The stored line stays; the entry carries the current one.
    const std::optional<std::string> anchor = TAVLO_TRY(find_updated_at_line(stored));
    next = TAVLO_TRY(replace_updated_at_line(markdown, anchor));
  } else {
    next = std::string(markdown);
  }
  TAVLO_TRY(update_text(text, next));
  auto inserted = vimo::vimo_map_insert(
      map, kUpdatedAtLineKey, line ? vimo::VimoValue::string(*line) : vimo::VimoValue::null());
  if (!inserted) return document_error(inserted.error());
  return {};
}

namespace {

// The key of a front-matter line that starts a top-level entry ("key: ..." or "key:"), none for
// an indented, list, comment or blank line.
std::optional<std::string_view> top_level_key(std::string_view line) {
  if (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '-' || line[0] == '#')
    return std::nullopt;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  return line.substr(0, colon);
}

// `markdown` without the later entries of front-matter keys given twice (each entry its key line
// and the indented lines under it).
std::string without_repeated_keys(std::string_view markdown) {
  const auto front = closed_front_matter(markdown);
  if (!front) return std::string(markdown);
  std::string out(kOpening);
  std::set<std::string_view, std::less<>> seen;
  bool dropping = false;
  const std::vector<std::string_view> lines = split_lines(front->text);
  for (std::string_view line : lines) {
    if (const auto key = top_level_key(line)) dropping = !seen.insert(*key).second;
    if (dropping) continue;
    out += line;
    out += '\n';
  }
  out.pop_back();  // the last line's end is the closing line's
  out += kClosing;
  out += front->remainder;
  return out;
}

std::string_view without_leading_newlines(std::string_view text) {
  while (text.starts_with('\n')) text.remove_prefix(1);
  return text;
}

// `markdown` without the second front matters of its note in its body: each a block at a line
// start from "---\n" to "\n---\n" holding the first front matter's `id:` line and no blank line,
// and, when the text after the block (up to the next one) is a body kept before it again, that
// text.
std::string without_doubled_front_matter(std::string_view markdown) {
  const auto front = closed_front_matter(markdown);
  if (!front) return std::string(markdown);
  std::optional<std::string_view> id_line;
  for (std::string_view line : split_lines(front->text)) {
    if (line.starts_with("id:")) {
      id_line = line;
      break;
    }
  }
  if (!id_line) return std::string(markdown);

  // The blocks' [start, end) in the body, end just past their closing line.
  const std::string_view body = front->remainder;
  std::vector<std::pair<std::size_t, std::size_t>> blocks;
  for (std::size_t at = 0; at < body.size();) {
    const bool line_start = at == 0 || body[at - 1] == '\n';
    if (line_start && body.substr(at).starts_with(kOpening)) {
      const std::size_t close = body.find(kClosing, at + kOpening.size() - 1);
      if (close != std::string_view::npos) {
        const std::string_view inner =
            body.substr(at + kOpening.size(), close + 1 - at - kOpening.size());
        const bool same_note =
            inner.find(std::string(*id_line) + "\n") == 0 ||
            inner.find("\n" + std::string(*id_line) + "\n") != std::string_view::npos;
        if (same_note && inner.find("\n\n") == std::string_view::npos) {
          blocks.emplace_back(at, close + kClosing.size());
          at = close + kClosing.size();
          continue;
        }
      }
    }
    const std::size_t next_line = body.find('\n', at);
    if (next_line == std::string_view::npos) break;
    at = next_line + 1;
  }
  if (blocks.empty()) return std::string(markdown);

  std::vector<std::string_view> kept{
      without_leading_newlines(body.substr(0, blocks.front().first))};
  std::string out(markdown.substr(0, markdown.size() - body.size()));
  out += body.substr(0, blocks.front().first);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::size_t after = blocks[i].second;
    const std::size_t until = i + 1 < blocks.size() ? blocks[i + 1].first : body.size();
    const std::string_view text = body.substr(after, until - after);
    if (std::ranges::find(kept, without_leading_newlines(text)) != kept.end()) continue;
    kept.push_back(without_leading_newlines(text));
    out += text;
  }
  return out;
}

}  // namespace

Result<bool> mend_merged_first_texts(vimo::VimoDoc& doc) {
  const vimo::TextHandler text = TAVLO_TRY(root_text(doc, kSyncMarkdownText));
  const std::string stored = vimo::vimo_text_to_string(text);
  const std::string mended = without_doubled_front_matter(without_repeated_keys(stored));
  if (mended == stored) return false;
  // The plain diff: the edit that only removes characters is the shortest, and it is the one
  // found, the same on every device.
  auto updated = vimo::vimo_text_update(text, mended, vimo::TextUpdateOptions{});
  if (!updated) return update_error(updated.error());
  return true;
}

Result<SyncPresenceState> read_legacy_presence(vimo::VimoDoc& doc) {
  const vimo::TextHandler text = TAVLO_TRY(root_text(doc, kSyncPresenceText));
  auto state = domain::decode_sync_presence_state(vimo::vimo_text_to_string(text));
  if (!state) return invalid_presence();
  return *state;
}

Result<SyncPresenceState> read_presence_register(vimo::VimoDoc& doc) {
  const std::optional<SyncPresenceState> entry = TAVLO_TRY(register_entry(doc));
  if (entry) return *entry;
  return read_legacy_presence(doc);
}

Result<SyncPresenceState> read_sync_presence(vimo::VimoDoc& doc,
                                             domain::PresenceEncoding encoding) {
  const std::optional<SyncPresenceState> entry = TAVLO_TRY(register_entry(doc));
  if (encoding == domain::PresenceEncoding::register_entry) {
    if (!entry) return invalid_presence();
    return *entry;
  }
  return read_legacy_presence(doc);
}

Result<void> insert_presence_entry(vimo::VimoDoc& doc, SyncPresenceState state) {
  const vimo::MapHandler map = TAVLO_TRY(root_map(doc, kSyncPresenceMap));
  auto inserted = vimo::vimo_map_insert(map, kSyncPresenceKey,
                                        vimo::VimoValue::string(sync_presence_word(state)));
  if (!inserted) return document_error(inserted.error());
  return {};
}

Result<void> write_sync_presence(vimo::VimoDoc& doc, SyncPresenceState state) {
  const std::string_view word = sync_presence_word(state);
  const vimo::TextHandler text = TAVLO_TRY(root_text(doc, kSyncPresenceText));
  if (vimo::vimo_text_to_string(text) != word) TAVLO_TRY(update_text(text, word));
  return insert_presence_entry(doc, state);
}

Result<bool> ensure_presence_register(vimo::VimoDoc& doc) {
  const SyncPresenceState current = TAVLO_TRY(read_presence_register(doc));
  const vimo::MapHandler map = TAVLO_TRY(root_map(doc, kSyncPresenceMap));
  if (vimo::vimo_map_get_value(map, kSyncPresenceKey)) return false;
  TAVLO_TRY(insert_presence_entry(doc, current));
  vimo::commit(doc);
  return true;
}

}  // namespace tavlo::app
