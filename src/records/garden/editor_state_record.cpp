/*
 * Reads and writes the editor state through one pair of templates for maps keyed by document
 * identity, which the specialisations bind to cursor and flag values. Reading a file runs in two
 * stages, the YAML reader first and then the domain's normalisation; writing builds a mapping node
 * and emits it.
 */
#include "records/garden/editor_state_record.h"

#include "records/yaml/yaml.h"

namespace tavlo::records {

namespace yaml {

namespace {

// Walks the mapping's events in key and value pairs. With the mapping start at 4 and the single
// entry doc-a: 120, the key is at 5, the value at 6 and the end at 7.
template <class T>
std::expected<std::map<std::string, T>, ReadError> read_identity_map(Reader& r, std::size_t index) {
  const std::size_t at = TAVLO_TRY(r.resolve(index));
  const Event& node = r.event(at);
  std::map<std::string, T> out;
  if (node.is_plain() && node.text.empty()) return out;
  if (node.kind != EventKind::mapping_start) return std::unexpected(r.wrong_kind(node, "a map"));
  TAVLO_TRY(r.enter(node));
  std::size_t i = at + 1;
  for (;;) {
    // Checked before the event is looked at, since a stream that stops without a mapping end would
    // otherwise be indexed past its last event.
    if (i >= r.size()) return std::unexpected(r.ended());
    if (r.event(i).kind == EventKind::mapping_end) break;
    std::string key = TAVLO_TRY(r.read_text(i));
    std::size_t value_at = r.next(i);
    if (value_at >= r.size()) return std::unexpected(r.ended());
    // The key stays pushed while its value is read. The result is held first, so the pop runs for
    // a failed value too, before the error is returned.
    std::size_t mark = r.push_key(key);
    auto value = read_as<T>(r, value_at);
    r.pop(mark);
    // a repeated identity keeps its later value
    out.insert_or_assign(std::move(key), TAVLO_TRY(std::move(value)));
    i = r.next(value_at);
  }
  r.leave();
  return out;
}

template <class T>
OutNode identity_map_out(const std::map<std::string, T>& map) {
  OutNode node;
  node.kind = OutNode::Kind::map;
  // std::map iterates in ascending key order, so equal maps give their entries in the same
  // sequence, doc-a before doc-b.
  for (const auto& [identity, value] : map) {
    node.entries.emplace_back(OutNode::text_scalar(identity), to_out(value));
  }
  return node;
}

}  // namespace

template <>
std::expected<DocumentCursors, ReadError> read_as<DocumentCursors>(Reader& r, std::size_t index) {
  return read_identity_map<std::uint64_t>(r, index);
}

template <>
std::expected<DocumentFlags, ReadError> read_as<DocumentFlags>(Reader& r, std::size_t index) {
  return read_identity_map<bool>(r, index);
}

template <>
OutNode to_out<DocumentCursors>(const DocumentCursors& value) {
  return identity_map_out(value);
}

template <>
OutNode to_out<DocumentFlags>(const DocumentFlags& value) {
  return identity_map_out(value);
}

}  // namespace yaml

void document_flags_to_yaml(yaml::OutNode& mapping, std::string_view key,
                            const DocumentFlags& flags) {
  mapping.entries.emplace_back(yaml::OutNode::text_scalar(std::string(key)), yaml::to_out(flags));
}

std::expected<domain::EditorStateRecord, ReadError> editor_state_record_from_yaml(
    std::string_view text) {
  // A file without a document is damage (a cut write, another tool), not an empty state: it
  // is refused, so no later save overwrites what might still be recovered from it.
  return yaml::read_yaml<domain::EditorStateRecord>(text, yaml::EmptyText::eof_error);
}

std::string editor_state_record_to_yaml(const domain::EditorStateRecord& state) {
  yaml::OutNode root;
  root.kind = yaml::OutNode::Kind::map;
  root.entries.emplace_back(yaml::OutNode::text_scalar("cursors"), yaml::to_out(state.cursors));
  document_flags_to_yaml(root, "frontmatter_hidden", state.frontmatter_hidden);
  document_flags_to_yaml(root, "reading_modes", state.reading_modes);
  return yaml::emit_yaml(root);
}

Result<domain::EditorStateRecord> editor_state_from_file_text(std::string_view text) {
  constexpr std::string_view kPrefix = "Invalid editor-state.yaml: ";
  auto read = editor_state_record_from_yaml(text);
  if (!read) return fail(std::string(kPrefix) + read.error().text());
  // The three maps are moved out of the record just read, so its contents must not be used
  // afterwards; what is returned is the rebuilt record.
  auto normalized =
      domain::editor_state_normalize(std::move(read->cursors), std::move(read->frontmatter_hidden),
                                     std::move(read->reading_modes));
  if (!normalized) return fail(std::string(kPrefix) + normalized.error().message);
  return std::move(*normalized);
}

}  // namespace tavlo::records
