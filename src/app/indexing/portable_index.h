#pragma once
// Portable indexes in the Garden (".tavlo/indexes/repositories/{source id}/"): publishing a
// repository's committed generation for other devices, and reading a published source back with
// every check an importer makes, from the "latest" pointer down to each object's bytes.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/storage/garden/garden_root.h"
#include "base/error.h"
#include "domain/portable_index.h"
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
using PortableSource = domain::ImportedPortableSource;

// Publishing and importing never interleave within the process: both hold this for their Garden
// work (after the registry lock, never before it).
std::mutex& portable_index_lock();

// The names of the folders inside ".tavlo/indexes/repositories" (none when it is missing), in
// ascending byte order.
Result<std::vector<std::string>> list_portable_sources(const GardenRoot& garden);

// The checked manifest of one source: "Portable index latest pointer is invalid", "Portable index
// manifest exceeds the size limit", "Portable index manifest is incompatible or invalid".
Result<domain::PortableIndexManifest> read_portable_manifest(const GardenRoot& garden,
                                                             std::string_view source_id);
// The source's available objects, each checked ("Portable index object checksum mismatch: {}"
// and the others), within the budget of one index.
Result<PortableSource> read_portable_source_objects(const GardenRoot& garden,
                                                    std::string_view source_id,
                                                    const domain::PortableIndexManifest& manifest);
// Both of the above.
Result<PortableSource> read_portable_source(const GardenRoot& garden, std::string_view source_id);

// Adds one source to the budget that all imported sources share: 512 bytes and its three texts,
// then its generation. A refusal leaves the budget as it was ("Portable index metadata exceeds
// the safety limit" or the budget's text).
Result<void> check_portable_metadata_size(domain::IndexBudget& shared,
                                          const PortableSource& source);

// One pass over the visible sources: a source that reads replaces its previous import, unless
// `keep_previous` says the previous import of the same generation can stay as it is; one that
// fails keeps its previous import ("{}: {}; previous portable index retained") or is skipped
// ("{}: {}; portable index skipped"); previous imports whose folder is not visible are kept
// ("{}: source namespace is not currently visible; previous portable index retained").
// Registered repositories of this device are never imported. Every source kept is added to one
// shared budget, whose refusal fails the pass.
struct PortablePass {
  std::vector<PortableSource> sources;
  std::vector<std::string> warnings;
};
using KeepPrevious = std::function<bool(const PortableSource& previous,
                                        const domain::PortableIndexManifest& manifest)>;
Result<PortablePass> read_portable_sources(const GardenRoot& garden,
                                           const std::vector<std::string>& visible,
                                           const std::vector<PortableSource>& previous,
                                           const domain::RepositoryRegistry& registry,
                                           const KeepPrevious& keep_previous = {});

}  // namespace tavlo::app::indexing
