// Bodies still being written; each answers an error so that callers can be built against them.
#include "vimo/export/export.h"
#include "vimo/export/export_support.h"

namespace vimo {}  // namespace vimo
namespace vimo {
std::expected<std::pair<SnapshotSections, Frontiers>, VimoEncodeError> shallow_snapshot_parts(
    ExportHost&, const Frontiers&) {
  return std::unexpected(
      VimoEncodeError::from_vimo_error(VimoError(err::NotImplemented{"shallow"})));
}
}  // namespace vimo
namespace vimo {
ExportWriteResult export_shallow_snapshot(ExportHost&, const Frontiers&,
                                          std::vector<std::uint8_t>&) {
  return std::unexpected(
      VimoEncodeError::from_vimo_error(VimoError(err::NotImplemented{"shallow"})));
}
ExportWriteResult export_state_only_snapshot(ExportHost&, const Frontiers&,
                                             std::vector<std::uint8_t>&) {
  return std::unexpected(
      VimoEncodeError::from_vimo_error(VimoError(err::NotImplemented{"state only"})));
}
ExportWriteResult encode_snapshot_at(ExportHost&, const Frontiers&, std::vector<std::uint8_t>&) {
  return std::unexpected(VimoEncodeError::from_vimo_error(VimoError(err::NotImplemented{"at"})));
}
}  // namespace vimo
