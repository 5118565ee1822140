// Bodies still being written; each answers an error so that callers can be built against them.
#include "vimo/export/export.h"

namespace vimo {

namespace {
VimoError not_yet(std::string_view what) {
  return VimoError(err::NotImplemented{std::string(what)});
}
}  // namespace

std::expected<std::vector<std::uint8_t>, VimoEncodeError> export_doc(ExportHost&,
                                                                     const ExportMode&) {
  return std::unexpected(VimoEncodeError::from_vimo_error(not_yet("export_doc")));
}

std::expected<void, VimoEncodeError> check_export_frontiers(ExportHost&, const Frontiers&) {
  return std::unexpected(VimoEncodeError::from_vimo_error(not_yet("check_export_frontiers")));
}

std::vector<std::uint8_t> export_committed_span(OpLog&, const IdSpan&) { return {}; }

void write_fast_snapshot_body(const SnapshotSections&, std::vector<std::uint8_t>&) {}

VimoResult<SnapshotSections> read_fast_snapshot_body(std::span<const std::uint8_t>) {
  return std::unexpected(not_yet("read_fast_snapshot_body"));
}

VimoResult<ImportStatus> decode_snapshot(ExportHost&, EncodeMode, std::span<const std::uint8_t>,
                                         const InternalString&) {
  return std::unexpected(not_yet("decode_snapshot"));
}

void encode_updates_from(OpLog&, const VersionVector&, std::vector<std::uint8_t>&) {}
void encode_updates_in_range(OpLog&, std::span<const IdSpan>, std::vector<std::uint8_t>&) {}

VimoResult<std::vector<Change>> decode_updates(OpLog&, Bytes) {
  return std::unexpected(not_yet("decode_updates"));
}
VimoResult<std::vector<Change>> decode_oplog(OpLog&, const ParsedExportHeader&) {
  return std::unexpected(not_yet("decode_oplog"));
}
ImportChangesResult import_changes(OpLog&, std::vector<Change>) { return {}; }
VimoResult<ImportStatus> import_oplog_blob(OpLog&, const ParsedExportHeader&) {
  return std::unexpected(not_yet("import_oplog_blob"));
}
std::vector<ContainerID> collect_new_root_containers(OpLog&, std::span<const Change>) { return {}; }
std::optional<RootMapFastPath> detect_root_map_fast_path(OpLog&, std::span<const Change>) {
  return std::nullopt;
}

}  // namespace vimo
