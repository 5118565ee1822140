// Bodies still being written; each answers an error so that callers can be built against them.
#include "vimo/export/export.h"
#include "vimo/export/export_support.h"

namespace vimo {}  // namespace vimo
namespace vimo {}  // namespace vimo
namespace vimo {
VimoResult<bool> redact_dead_style_values(const KvWrapper&, const std::optional<KvWrapper>&) {
  return false;
}
}  // namespace vimo
