/*
 * Converts the Alpha UI records between text and structs by handing each to the generic JSON or
 * YAML reader for its type. The registry is written by hand instead: a mapping node is built entry
 * by entry, the release and probation helpers append to that same node, and the finished tree is
 * emitted last.
 */
#include "records/garden/alpha_ui_records.h"

#include "records/json/record_json.h"
#include "records/yaml/yaml.h"

namespace tavlo::records {

std::expected<domain::AlphaUiManifest, ReadError> alpha_ui_manifest_from_json(
    std::string_view text) {
  return json::read_json<domain::AlphaUiManifest>(text);
}

std::expected<AlphaUiArchiveManifest, ReadError> alpha_ui_archive_manifest_from_json(
    std::string_view text) {
  return json::read_json<AlphaUiArchiveManifest>(text);
}

std::expected<domain::AlphaUiRegistry, ReadError> alpha_ui_registry_from_yaml(
    std::string_view text) {
  // With eof_error a text without a document is an error, so an empty state file is not taken for
  // a registry of defaults, although every key may be absent.
  return yaml::read_yaml<domain::AlphaUiRegistry>(text, yaml::EmptyText::eof_error);
}

std::expected<domain::AlphaUiRelease, ReadError> alpha_ui_release_from_yaml(std::string_view text) {
  return yaml::read_yaml<domain::AlphaUiRelease>(text, yaml::EmptyText::eof_error);
}

std::expected<domain::AlphaUiProbation, ReadError> alpha_ui_probation_from_yaml(
    std::string_view text) {
  return yaml::read_yaml<domain::AlphaUiProbation>(text, yaml::EmptyText::eof_error);
}

std::string alpha_ui_registry_to_yaml(const domain::AlphaUiRegistry& registry) {
  using yaml::OutNode;
  using yaml::to_out;
  OutNode root;
  root.kind = OutNode::Kind::map;
  // Appends to root by reference. The order of the calls below is the order of the entries, so the
  // helper calls have to stay between their neighbours.
  auto add = [&](const char* key, OutNode value) {
    root.entries.emplace_back(OutNode::text_scalar(key), std::move(value));
  };
  add("schema_version", to_out(registry.schema_version));
  add("host_version", to_out(registry.host_version));
  add("native_contract", to_out(registry.native_contract));
  alpha_ui_release_to_yaml(root, "active", registry.active);
  alpha_ui_release_to_yaml(root, "pending", registry.pending);
  alpha_ui_probation_to_yaml(root, registry.probation);
  add("failed_generations", to_out(registry.failed_generations));
  add("rollback_notice", to_out(registry.rollback_notice));
  return yaml::emit_yaml(root);
}

void alpha_ui_release_to_yaml(yaml::OutNode& mapping, std::string_view key,
                              const std::optional<domain::AlphaUiRelease>& release) {
  mapping.entries.emplace_back(yaml::OutNode::text_scalar(std::string(key)), yaml::to_out(release));
}

void alpha_ui_probation_to_yaml(yaml::OutNode& mapping,
                                const std::optional<domain::AlphaUiProbation>& probation) {
  mapping.entries.emplace_back(yaml::OutNode::text_scalar("probation"), yaml::to_out(probation));
}

void alpha_ui_release_to_json(json::JsonWriter& w, std::string_view key,
                              const std::optional<domain::AlphaUiRelease>& release) {
  // The key has to come directly before its value, and the caller must already have the enclosing
  // object open.
  w.key(key);
  json::write(w, release);
}

}  // namespace tavlo::records
