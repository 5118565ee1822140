/*
 * Writes a path-to-digest map as a YAML mapping and reads it back by walking the parser's events
 * by index.
 */
#include "records/search/scan_manifest.h"

#include <utility>

#include "records/yaml/yaml.h"

namespace tavlo::records {

std::string repository_scan_manifest_to_yaml(const RepositoryScanManifest& manifest) {
  yaml::OutNode root;
  root.kind = yaml::OutNode::Kind::map;
  // Binds by reference because the nodes borrow their text: copies made per iteration would be
  // gone before emit_yaml runs.
  for (const auto& [path, digest] : manifest) {
    root.entries.emplace_back(yaml::OutNode::text_scalar(path), yaml::OutNode::text_scalar(digest));
  }
  return yaml::emit_yaml(root);
}

std::expected<RepositoryScanManifest, ReadError> repository_scan_manifest_from_yaml(
    std::string_view text) {
  using yaml::EventKind;
  yaml::ParsedText parsed = yaml::parse_text(text);
  yaml::Reader r(parsed);
  RepositoryScanManifest out;
  const std::size_t at = TAVLO_TRY(r.resolve(0));
  const yaml::Event& node = r.event(at);
  if (node.kind == EventKind::mapping_start) {
    TAVLO_TRY(r.enter(node));
    std::size_t i = at + 1;
    for (;;) {
      // Running out of events before the mapping ends is an error, so an incomplete mapping never
      // comes back as a shorter manifest.
      if (i >= r.size()) return std::unexpected(r.ended());
      if (r.event(i).kind == EventKind::mapping_end) break;
      std::string key = TAVLO_TRY(r.read_text(i));
      std::size_t value_at = r.next(i);
      if (value_at >= r.size()) return std::unexpected(r.ended());
      // The key is on the reader's path only while its value is read. The value's result is held
      // until after the pop and unwrapped later, so the path is restored on failure too.
      std::size_t mark = r.push_key(key);
      auto value = r.read_text(value_at);
      r.pop(mark);
      // With "a: x" followed by "a: y", the second pass replaces x by y.
      out.insert_or_assign(std::move(key), TAVLO_TRY(std::move(value)));
      i = r.next(value_at);
    }
    r.leave();
  } else if (!(node.kind == EventKind::empty_document || (node.is_plain() && node.text.empty()))) {
    return std::unexpected(r.wrong_kind(node, "a map"));
  }
  TAVLO_TRY(r.finish());
  return out;
}

Result<RepositoryScanManifest> load_repository_scan_manifest(
    const Result<std::optional<std::string>>& file) {
  TAVLO_TRY(status_of(file));
  if (!*file) return RepositoryScanManifest{};
  auto manifest = repository_scan_manifest_from_yaml(**file);
  if (!manifest) return fail("Invalid index manifest: " + manifest.error().text());
  return std::move(*manifest);
}

}  // namespace tavlo::records
