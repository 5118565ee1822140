/*
 * Turns notes and parts of notes between domain structures and YAML or JSON text. Reading takes a
 * typed record first, with further keys gathered in a kept list; note_options_from_yaml then picks
 * the option keys out of that list, and what is left becomes the note's kept front matter. JSON
 * input is changed into the same generic values and sent through the YAML readers, so both formats
 * share one set of rules, with path and position cleared from the errors. Writing puts options
 * first, then the note's own keys, then, in YAML only, the kept entries whose names are not
 * already taken.
 */
#include "records/note/note_document_records.h"

#include <array>
#include <utility>
#include <vector>

#include "records/note/front_matter_scan.h"
#include "records/note/record_fields.h"
#include "records/yaml/entry_source.h"

namespace tavlo::records {

namespace {

using yaml::GenericEntries;
using yaml::GenericEntry;
using yaml::GenericMap;
using yaml::GenericValue;
using Kind = yaml::GenericValue::Kind;

using note_fields::join_path;
using note_fields::key_node;

// JSON errors carry neither path nor position.
ReadError as_json_error(ReadError error) {
  // The JSON readers below go through the generic YAML reader, which may fill these three in. The
  // error's kind and message are left as they are.
  error.path.clear();
  error.line = 0;
  error.column = 0;
  return error;
}

// `reason` may also be written as a map whose one key is the variant name and whose value is
// null or an empty map; it is turned into the plain name before the typed read.
std::expected<void, ReadError> normalize_reason(GenericValue& reason, yaml::GenericReader& g) {
  // A plain text is already in the wanted form. Whether it names a known variant is left to the
  // typed read that follows.
  if (reason.kind() == Kind::text) return {};
  if (reason.kind() != Kind::map) return std::unexpected(g.invalid_type(reason, "string or map"));
  const yaml::GenericMap& map = reason.as_map();
  // An empty map fails here as well as one with two keys, so map.front() below has an entry to
  // return.
  if (map.size() != 1) {
    return std::unexpected(g.error(ReadErrorKind::invalid_length,
                                   invalid_length_message(map.size(), "map with a single key"),
                                   reason));
  }
  const auto& [key, value] = map.front();
  if (key.kind() != Kind::text) return std::unexpected(g.invalid_type(key, "variant identifier"));
  // An empty map counts as no payload, so {x: {}} and {x: null} both become the text x. An empty
  // list, false or an empty text does not count and is refused.
  bool unit = value.kind() == Kind::null || value.kind() == Kind::none ||
              (value.kind() == Kind::map && value.as_map().empty());
  if (!unit) return std::unexpected(g.invalid_type(value, "unit"));
  // The new value is built in full before `reason` is assigned, because `map`, `key` and `value`
  // all refer into the value that the assignment replaces.
  GenericValue name(key.as_text());
  // The map's position goes onto the plain name, so that a later error about the name can still
  // point at the place in the input.
  name.line = reason.line;
  name.column = reason.column;
  reason = std::move(name);
  return {};
}

// Rewrites a decision's reason in place, in either shape a decision may take: a map with a
// "reason" key, or a list whose first item is the reason. Any other kind, and an empty list,
// passes through unchanged for the typed read to judge. Callers hand in a copy, since the value is
// modified.
std::expected<void, ReadError> normalize_decision(GenericValue& decision, yaml::GenericReader& g) {
  if (decision.kind() == Kind::map) {
    for (auto& [key, value] : decision.as_map()) {
      // The loop does not stop at the first match, so a repeated "reason" key is normalized too
      // and the typed read meets both in the same form.
      if (key.kind() != Kind::text || key.as_text() != "reason") continue;
      std::size_t mark = g.push_key("reason");
      auto done = normalize_reason(value, g);
      // The key is popped before the result is tested, so the reader's path is restored on failure
      // as well as on success. The error was made inside the call, while the key was still on the
      // path.
      g.pop(mark);
      TAVLO_TRY(std::move(done));
    }
  } else if (decision.kind() == Kind::list && !decision.as_list().empty()) {
    std::size_t mark = g.push_index(0);
    auto done = normalize_reason(decision.as_list().front(), g);
    g.pop(mark);
    TAVLO_TRY(std::move(done));
  }
  return {};
}

// Does the same one level further out: it finds the pending decision by key, or as item 0 of the
// list form, and hands it to normalize_decision. The nested pushes build up the path of an error
// about the reason, from tavlo through the decision.
std::expected<void, ReadError> normalize_tavlo(GenericValue& tavlo, yaml::GenericReader& g) {
  if (tavlo.kind() == Kind::map) {
    for (auto& [key, value] : tavlo.as_map()) {
      if (key.kind() != Kind::text || key.as_text() != "pending_decision") continue;
      std::size_t mark = g.push_key("pending_decision");
      auto done = normalize_decision(value, g);
      g.pop(mark);
      TAVLO_TRY(std::move(done));
    }
  } else if (tavlo.kind() == Kind::list && !tavlo.as_list().empty()) {
    std::size_t mark = g.push_index(0);
    auto done = normalize_decision(tavlo.as_list().front(), g);
    g.pop(mark);
    TAVLO_TRY(std::move(done));
  }
  return {};
}

std::expected<std::optional<domain::TavloNoteMetadata>, ReadError> read_tavlo_option(
    const GenericValue& value, std::string_view path) {
  // The input is const and normalizing rewrites in place, hence the copy. A null is neither a map
  // nor a list, so it goes through normalize_tavlo untouched and the optional read decides what it
  // means.
  GenericValue copy = value;
  yaml::GenericReader g{std::string(path)};
  TAVLO_TRY(normalize_tavlo(copy, g));
  return yaml::read_generic<std::optional<domain::TavloNoteMetadata>>(copy, std::string(path));
}

// Takes over every member in the object's order, the note's own keys included.
// note_options_from_yaml sorts the options out of them, and the JSON reader does not use the
// remainder.
GenericEntries entries_from_json(const json::Object& object) {
  GenericEntries entries;
  for (const auto& [key, value] : object) entries.emplace_back(key, generic_from_json(value));
  return entries;
}

// Keys a YAML mapping of a note already writes; kept keys by these names are not written again.
constexpr std::array<std::string_view, 10> kFrontMatterKeys = {
    "tocDepth", "toc_depth", "project", "pinned", "tavlo",
    "id",       "kind",      "title",   "date",   "updated_at"};
// Differs from the front matter list in having "content" and "updatedAt" but not "updated_at", so
// a kept "updated_at" is written into the document form. Both spellings of the depth key are in
// each list because the reader treats them as one option: a kept toc_depth next to a written
// tocDepth would read back as a duplicate.
constexpr std::array<std::string_view, 11> kDocumentKeys = {
    "tocDepth", "toc_depth", "project", "pinned",  "tavlo",    "id",
    "kind",     "title",     "date",    "content", "updatedAt"};

// The kept front matter as one gathered value: a mapping, or none for a text without entries.
Result<GenericValue> read_kept(const std::string& kept) {
  auto value = yaml::read_yaml<GenericValue>(kept);
  if (!value) return fail("kept front matter cannot be read: " + value.error().text());
  if (value->kind() != Kind::none && value->kind() != Kind::map) {
    return fail("kept front matter is not a mapping");
  }
  return std::move(*value);
}

// A key that is not text, such as the number 5, matches no name and is therefore kept. Names are
// compared exactly, case included.
template <std::size_t N>
bool is_written(const GenericValue& key, const std::array<std::string_view, N>& written) {
  if (key.kind() != Kind::text) return false;
  for (std::string_view name : written) {
    if (name == key.as_text()) return true;
  }
  return false;
}

// Adds the kept entries after those already in `mapping`, in their own order. The kept text is
// parsed before the first one is added, so a text that cannot be read gives an error with
// `mapping` unchanged.
template <std::size_t N>
Result<void> append_kept(yaml::OutNode& mapping, const std::string& kept,
                         const std::array<std::string_view, N>& written) {
  if (kept.empty()) return {};
  const GenericValue value = TAVLO_TRY(read_kept(kept));
  if (value.kind() == Kind::none) return {};
  for (const auto& [key, item] : value.as_map()) {
    if (!is_written(key, written)) {
      mapping.entries.emplace_back(yaml::out_node(key), yaml::out_node(item));
    }
  }
  return {};
}

// Whether `text`, the writer's own keys `own` followed by kept entries, reads back as the own
// keys and then exactly `kept`.
bool reads_back(const std::string& text, const std::string& own, const GenericMap& kept) {
  auto all = yaml::read_yaml<GenericValue>(text);
  auto head = yaml::read_yaml<GenericValue>(own);
  if (!all || !head || all->kind() != Kind::map || head->kind() != Kind::map) return false;
  const GenericMap& got = all->as_map();
  const GenericMap& own_entries = head->as_map();
  // The sizes must agree before the loop, since it indexes both lists by position. With 4 own keys
  // and 2 kept ones, `got` must hold 6 entries, and got[4] is compared with kept[0]. Order matters
  // as well as content.
  if (got.size() != own_entries.size() + kept.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const GenericEntry& want =
        i < own_entries.size() ? own_entries[i] : kept[i - own_entries.size()];
    if (!yaml::same_data(got[i].first, want.first) ||
        !yaml::same_data(got[i].second, want.second)) {
      return false;
    }
  }
  return true;
}

// The document of its own keys and its options (kept front matter aside).
domain::NoteDocument document_of(NoteDocumentFields fields, domain::NoteOptions options) {
  // The kept entries in `fields` are not looked at, so a caller that wants them must take them out
  // before moving `fields` in. kept_front_matter is left for the caller to set.
  domain::NoteDocument note;
  note.options = std::move(options);
  note.id = std::move(fields.id);
  note.kind = fields.kind;
  note.title = std::move(fields.title);
  note.date = std::move(fields.date);
  note.content = std::move(fields.content);
  note.updated_at = std::move(fields.updated_at);
  return note;
}

}  // namespace

// ---------------------------------------------------------------- reading

void name_tagged_gather_failure(ReadError& error) {
  // A value under a gathered key that carries a local tag cannot be kept; the gathering reader
  // names it "enum".
  if (error.tagged_any_value) {
    error.message = "untagged and internally tagged enums do not support enum input";
  }
}

// Moves the option keys out of `entries` and leaves the others there in their order. That
// replacement happens only at the end: after an error `entries` may hold moved-from items, so a
// caller should return the error and not use the list again.
std::expected<domain::NoteOptions, ReadError> note_options_from_yaml(GenericEntries& entries,
                                                                     std::string_view base_path) {
  static constexpr std::array<std::string_view, 4> kOptions = {"tocDepth", "project", "pinned",
                                                               "tavlo"};
  domain::NoteOptions out;
  std::array<bool, 4> seen{};
  GenericEntries rest;
  rest.reserve(entries.size());
  for (auto& entry : entries) {
    const std::string& key = entry.first;
    const GenericValue& value = entry.second;
    // The value 4, the size of kOptions, stands for "not an option". toc_depth starts at slot 0,
    // which it shares with tocDepth, so having both in one note is a duplicate, reported under the
    // name tocDepth.
    std::size_t slot = key == "toc_depth" ? 0 : kOptions.size();
    for (std::size_t k = 0; k < kOptions.size() && slot == kOptions.size(); ++k) {
      if (kOptions[k] == key) slot = k;
    }
    if (slot == kOptions.size()) {
      rest.push_back(std::move(entry));
      continue;
    }
    if (seen[slot]) {
      yaml::GenericReader g{std::string(base_path)};
      return std::unexpected(
          g.error(ReadErrorKind::duplicate_key, duplicate_field_message(kOptions[slot]), value));
    }
    seen[slot] = true;
    // The path uses the key as the input spells it, so an error in the value of toc_depth names
    // toc_depth.
    std::string path = join_path(base_path, key);
    switch (slot) {
      case 0: {
        out.toc_depth = TAVLO_TRY(yaml::read_generic<std::optional<std::uint8_t>>(value, path));
        break;
      }
      case 1:
      case 2: {
        (slot == 1 ? out.project : out.pinned) = TAVLO_TRY(yaml::read_generic<bool>(value, path));
        break;
      }
      // Only slot 3, "tavlo", gets here, because slot 4 was dealt with before the switch.
      default: {
        out.tavlo = TAVLO_TRY(read_tavlo_option(value, path));
        break;
      }
    }
  }
  entries = std::move(rest);
  return out;
}

std::expected<Metadata, ReadError> parse_note_metadata_yaml(std::string_view text) {
  auto metadata = yaml::read_yaml<Metadata>(text);
  if (!metadata) {
    name_tagged_gather_failure(metadata.error());
    return metadata;
  }
  // The typed read leaves option keys among the gathered entries. This call takes them out, so
  // that `kept` ends up with only the keys that belong to neither the record nor the options.
  metadata->options = TAVLO_TRY(note_options_from_yaml(metadata->kept));
  return metadata;
}

std::expected<Metadata, ReadError> note_metadata_from_yaml(std::string_view text) {
  // The scanner accepts only id, kind, title, date and updated_at, so its result has no options or
  // kept entries to sort out. One line such as "pinned: true" makes it return nothing, and the
  // whole text is then parsed in full.
  if (auto scanned = scan_simple_note_metadata(text)) return std::move(*scanned);
  return parse_note_metadata_yaml(text);
}

std::expected<domain::NoteDocument, ReadError> note_document_from_fields(
    NoteDocumentFields fields, std::string_view base_path) {
  // The order of these steps matters. Reading the options removes their keys from fields.kept, the
  // text is then made from what remains, and only after that is `fields` moved away. Making the
  // text first would store the options a second time as kept front matter.
  domain::NoteOptions options = TAVLO_TRY(note_options_from_yaml(fields.kept, base_path));
  std::string kept = kept_front_matter_text(fields.kept);
  domain::NoteDocument note = document_of(std::move(fields), std::move(options));
  note.kept_front_matter = std::move(kept);
  return note;
}

std::expected<domain::NoteDocument, ReadError> note_document_from_yaml(std::string_view text) {
  auto fields = yaml::read_yaml<NoteDocumentFields>(text);
  if (!fields) name_tagged_gather_failure(fields.error());
  return note_document_from_fields(TAVLO_TRY(std::move(fields)));
}

std::expected<domain::NoteDocument, ReadError> note_document_from_json(const json::Value& value) {
  if (!value.is_object()) {
    json::ValueReader in;
    in.fail_invalid_type(value, "struct NoteDocument");
    return std::unexpected(in.take_error());
  }
  // The own keys first; a missing one is reported only after the options read.
  auto fields = json::from_value<NoteDocumentFields>(value);
  // A missing key is held back and any other error returned at once. If an object lacks a required
  // key and also has an unreadable option, the option's error is the one reported; the held error
  // comes out at the final return.
  if (!fields && fields.error().kind != ReadErrorKind::missing_key) {
    return std::unexpected(std::move(fields.error()));
  }
  GenericEntries entries = entries_from_json(value.as_object());
  auto options = note_options_from_yaml(entries);
  if (!options) return std::unexpected(as_json_error(std::move(options.error())));
  return document_of(TAVLO_TRY(std::move(fields)), std::move(*options));
}

// Converts recursively, keeping member order and the difference between unsigned, signed and
// floating numbers, so the typed read sees the same kind of number the JSON value had. No line or
// column is set on the results.
yaml::GenericValue generic_from_json(const json::Value& value) {
  using Type = json::Value::Type;
  switch (value.type()) {
    case Type::null:
      return GenericValue(nullptr);
    case Type::boolean:
      return GenericValue(value.as_bool());
    case Type::unsigned_integer:
      return GenericValue(value.as_unsigned());
    case Type::signed_integer:
      return GenericValue(value.as_signed());
    case Type::floating:
      return GenericValue(value.as_double());
    case Type::string:
      return GenericValue(value.as_string());
    case Type::array: {
      yaml::GenericList list;
      list.reserve(value.as_array().size());
      for (const json::Value& item : value.as_array()) list.push_back(generic_from_json(item));
      return GenericValue(std::move(list));
    }
    case Type::object: {
      yaml::GenericMap map;
      map.reserve(value.as_object().size());
      for (const auto& [key, item] : value.as_object()) {
        map.emplace_back(GenericValue(key), generic_from_json(item));
      }
      return GenericValue(std::move(map));
    }
  }
  return GenericValue(nullptr);
}

// Works like read_tavlo_option, except that the target type is not optional, so the metadata
// itself must be there.
std::expected<domain::TavloNoteMetadata, ReadError> tavlo_note_metadata_from_yaml(
    const GenericValue& value, std::string_view base_path) {
  GenericValue copy = value;
  yaml::GenericReader g{std::string(base_path)};
  TAVLO_TRY(normalize_tavlo(copy, g));
  return yaml::read_generic<domain::TavloNoteMetadata>(copy, std::string(base_path));
}

std::expected<domain::TavloNoteMetadata, ReadError> tavlo_note_metadata_from_json(
    const json::Value& value) {
  auto read = tavlo_note_metadata_from_yaml(generic_from_json(value));
  if (!read) return std::unexpected(as_json_error(std::move(read.error())));
  return read;
}

// Here the value is itself the decision, so normalizing starts one level further in and error
// paths begin at `base_path`, with no "pending_decision" step.
std::expected<domain::PendingDecision, ReadError> pending_decision_from_yaml(
    const GenericValue& value, std::string_view base_path) {
  GenericValue copy = value;
  yaml::GenericReader g{std::string(base_path)};
  TAVLO_TRY(normalize_decision(copy, g));
  return yaml::read_generic<domain::PendingDecision>(copy, std::string(base_path));
}

std::expected<domain::PendingDecision, ReadError> pending_decision_from_json(
    const json::Value& value) {
  auto read = pending_decision_from_yaml(generic_from_json(value));
  if (!read) return std::unexpected(as_json_error(std::move(read.error())));
  return read;
}

// Has no alternative spelling to normalize, so the value is read directly and needs no copy.
std::expected<domain::PairingMerge, ReadError> pairing_merge_from_yaml(const GenericValue& value,
                                                                       std::string_view base_path) {
  return yaml::read_generic<domain::PairingMerge>(value, std::string(base_path));
}

std::expected<domain::PairingMerge, ReadError> pairing_merge_from_json(const json::Value& value) {
  auto read = pairing_merge_from_yaml(generic_from_json(value));
  if (!read) return std::unexpected(as_json_error(std::move(read.error())));
  return read;
}

std::expected<domain::PairingVersion, ReadError> pairing_version_from_yaml(
    const GenericValue& value, std::string_view base_path) {
  return yaml::read_generic<domain::PairingVersion>(value, std::string(base_path));
}

std::expected<domain::PairingVersion, ReadError> pairing_version_from_json(
    const json::Value& value) {
  auto read = pairing_version_from_yaml(generic_from_json(value));
  if (!read) return std::unexpected(as_json_error(std::move(read.error())));
  return read;
}

// ---------------------------------------------------------------- writing

std::string kept_front_matter_text(std::string_view source, const GenericEntries& entries) {
  return yaml::entries_text_from_source(source, entries);
}

std::string kept_front_matter_text(const GenericEntries& entries) {
  // No entries must give an empty text, not an emitted empty mapping, because the writers take an
  // empty kept_front_matter to mean there is nothing to add.
  if (entries.empty()) return {};
  yaml::OutNode mapping;
  mapping.kind = yaml::OutNode::Kind::map;
  for (const auto& [key, value] : entries) {
    mapping.entries.emplace_back(key_node(key), yaml::out_node(value));
  }
  return yaml::emit_yaml(mapping);
}

// A flag that is false writes no key at all. The depth goes out as tocDepth whichever spelling it
// was read from.
void note_options_to_yaml(yaml::OutNode& mapping, const domain::NoteOptions& options) {
  if (options.toc_depth) {
    mapping.entries.emplace_back(key_node("tocDepth"), yaml::to_out(*options.toc_depth));
  }
  if (options.project) mapping.entries.emplace_back(key_node("project"), yaml::to_out(true));
  if (options.pinned) mapping.entries.emplace_back(key_node("pinned"), yaml::to_out(true));
  if (options.tavlo) mapping.entries.emplace_back(key_node("tavlo"), yaml::to_out(*options.tavlo));
}

Result<std::string> note_front_matter_to_yaml(const domain::NoteDocument& note) {
  yaml::OutNode mapping;
  mapping.kind = yaml::OutNode::Kind::map;
  note_options_to_yaml(mapping, note.options);
  mapping.entries.emplace_back(key_node("id"), yaml::to_out(note.id));
  mapping.entries.emplace_back(key_node("kind"), yaml::to_out(note.kind));
  if (note.title) mapping.entries.emplace_back(key_node("title"), yaml::to_out(*note.title));
  if (note.date) mapping.entries.emplace_back(key_node("date"), yaml::to_out(*note.date));
  mapping.entries.emplace_back(key_node("updated_at"), yaml::to_out(note.updated_at));
  // The own keys are emitted by themselves first: this text is the result when nothing is kept,
  // the start of the longer text otherwise, and the reference that reads_back compares against.
  std::string own = yaml::emit_yaml(mapping);
  if (note.kept_front_matter.empty()) return own;

  const GenericValue kept = TAVLO_TRY(read_kept(note.kept_front_matter));
  if (kept.kind() == Kind::none) return own;
  // Each kept key goes back as its own lines, so another tool's spelling of its value ("1.10",
  // "0o755", a block scalar, comments) survives; a key whose lines cannot stand alone is
  // written anew.
  const std::vector<yaml::EntrySource> sources =
      yaml::top_level_entry_sources(note.kept_front_matter);
  // Source lines are matched to parsed entries by position alone, so they are used only when the
  // counts agree. With 3 entries but 2 sources, no line could be matched reliably and sources[2]
  // would be out of range, so every entry is emitted from its value.
  const bool sourced = sources.size() == kept.as_map().size();
  std::string text = own;
  GenericMap appended;  // the kept entries `text` holds, in order
  for (std::size_t i = 0; i < kept.as_map().size(); ++i) {
    const auto& [key, item] = kept.as_map()[i];
    if (is_written(key, kFrontMatterKeys)) continue;
    // Recorded before choosing between source lines and a new emission, so that the check at the
    // end covers entries written either way.
    appended.push_back(kept.as_map()[i]);
    if (sourced && !sources[i].lines.empty()) {
      yaml::append_lines(text, sources[i].lines);
      continue;
    }
    yaml::OutNode entry;
    entry.kind = yaml::OutNode::Kind::map;
    entry.entries.emplace_back(yaml::out_node(key), yaml::out_node(item));
    text += yaml::emit_yaml(entry);
  }
  if (reads_back(text, own, appended)) return text;
  // Lines that would read otherwise beside the rest (not expected, but a note file must read
  // back as the note): every kept key is written anew.
  for (const auto& [key, item] : appended) {
    // `mapping` still holds just the own keys, since the loop above added to `text` only. Adding
    // the entries here gives one complete mapping, at the cost of the kept values' original
    // spelling and comments.
    mapping.entries.emplace_back(yaml::out_node(key), yaml::out_node(item));
  }
  return yaml::emit_yaml(mapping);
}

// Unlike the front matter, this form includes the content, writes title and date keys even when
// they are unset, and names the time updatedAt.
Result<yaml::OutNode> note_document_to_yaml_node(const domain::NoteDocument& note) {
  yaml::OutNode mapping;
  mapping.kind = yaml::OutNode::Kind::map;
  note_options_to_yaml(mapping, note.options);
  mapping.entries.emplace_back(key_node("id"), yaml::to_out(note.id));
  mapping.entries.emplace_back(key_node("kind"), yaml::to_out(note.kind));
  mapping.entries.emplace_back(key_node("title"), yaml::to_out(note.title));
  mapping.entries.emplace_back(key_node("date"), yaml::to_out(note.date));
  mapping.entries.emplace_back(key_node("content"), yaml::to_out_borrowing(note.content));
  mapping.entries.emplace_back(key_node("updatedAt"), yaml::to_out(note.updated_at));
  TAVLO_TRY(append_kept(mapping, note.kept_front_matter, kDocumentKeys));
  return mapping;
}

void note_kind_to_json(json::JsonWriter& w, domain::NoteKind kind) {
  w.key("kind");
  w.value(domain::note_kind_name(kind));
}

void toc_depth_to_json(json::JsonWriter& w, std::optional<std::uint8_t> depth) {
  if (!depth) return;
  w.key("tocDepth");
  w.value(*depth);
}

// Writes members into an object the caller has already opened. As in YAML, unset options and false
// flags leave no key.
void note_options_to_json(json::JsonWriter& w, const domain::NoteOptions& options) {
  toc_depth_to_json(w, options.toc_depth);
  if (options.project) {
    w.key("project");
    w.value(true);
  }
  if (options.pinned) {
    w.key("pinned");
    w.value(true);
  }
  if (options.tavlo) {
    w.key("tavlo");
    tavlo_note_metadata_to_json(w, *options.tavlo);
  }
}

void tavlo_note_metadata_to_json(json::JsonWriter& w, const domain::TavloNoteMetadata& tavlo) {
  json::write(w, tavlo);
}

void pairing_version_to_json(json::JsonWriter& w, const domain::PairingVersion& version) {
  json::write(w, version);
}

// Neither opens nor closes the object, so a caller can put members of its own beside these. The
// kept front matter is not written to JSON.
void note_document_members_to_json(json::JsonWriter& w, const domain::NoteDocument& note) {
  note_options_to_json(w, note.options);
  w.key("id");
  w.value(note.id);
  note_kind_to_json(w, note.kind);
  w.key("title");
  json::write(w, note.title);
  w.key("date");
  json::write(w, note.date);
  w.key("content");
  w.value(note.content);
  w.key("updatedAt");
  w.value(note.updated_at);
}

std::string note_document_to_json(const domain::NoteDocument& note) {
  json::JsonWriter w;
  w.begin_object();
  note_document_members_to_json(w, note);
  w.end_object();
  return w.take();
}

Result<std::string> note_document_to_json(const Result<domain::NoteDocument>& note) {
  // Returns the error before the note is dereferenced, so `*note` is reached only when there is a
  // value.
  TAVLO_TRY(status_of(note));
  return note_document_to_json(*note);
}

}  // namespace tavlo::records
