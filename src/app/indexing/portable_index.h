#pragma once
// Portable indexes in the Garden (".tavlo/indexes/repositories/{source id}/"): publishing a
// repository's committed generation for other devices, and reading a published source back with
// every check an importer makes, from the "latest" pointer down to each object's bytes.

#include <string>
#include <string_view>
#include <vector>

#include "app/storage/garden/garden_root.h"
#include "base/error.h"
#include "domain/repository_registry.h"
#include "domain/semantic_index.h"

namespace tavlo::app::indexing {

// ".tavlo/indexes/repositories/{id}"; an id that is no file-name component is refused.
Result<std::string> portable_source_dir(std::string_view source_id);

// Publishes `generation` when the repository shares its index, and appends exactly one note to
// the progress warnings: "Portable index published: {} of {} files ({} bytes)" or "Local index
// is ready; portable index could not be published: {}". Nothing when `syncIndex` is off.
void publish_repository_index(const Result<GardenRoot>& garden,
                              const domain::RegisteredRepository& repository,
                              const domain::IndexGeneration& generation,
                              domain::RepositoryIndexProgress& progress);

// One published source as read back: the manifest's name and generation id and a generation of
// the current profile built from the available objects (collection names left empty).
struct PortableSource {
  std::string source_id;
  std::string source_name;
  std::string generation_id;
  domain::IndexGeneration generation;
};

// The names of the folders inside ".tavlo/indexes/repositories" (none when it is missing), in
// ascending byte order.
Result<std::vector<std::string>> list_portable_sources(const GardenRoot& garden);

// Reads and checks one source: "Portable index latest pointer is invalid", "Portable index
// manifest exceeds the size limit", "Portable index manifest is incompatible or invalid", the
// object checks ("Portable index object checksum mismatch: {}" and the others) and the budget.
Result<PortableSource> read_portable_source(const GardenRoot& garden, std::string_view source_id);

// One pass over the visible sources: a source that reads replaces its previous import; one that
// fails keeps its previous import ("{}: {}; previous portable index retained") or is skipped
// ("{}: {}; portable index skipped"); previous imports whose folder is not visible are kept
// ("{}: source namespace is not currently visible; previous portable index retained").
struct PortablePass {
  std::vector<PortableSource> sources;
  std::vector<std::string> warnings;
};
PortablePass read_portable_sources(const GardenRoot& garden,
                                   const std::vector<std::string>& visible,
                                   const std::vector<PortableSource>& previous,
                                   const domain::RepositoryRegistry& registry);

}  // namespace tavlo::app::indexing
