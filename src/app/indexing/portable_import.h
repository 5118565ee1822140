#pragma once
// Importing the portable indexes that devices published into the Garden: one pass over the
// visible sources under the portable-index lock, a "portable_" collection staged for each newly
// imported generation, the list of imported sources written durably to
// "index/portable-sources.json", and the collections no import names any more retired.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/indexing/index_jobs.h"
#include "app/indexing/portable_index.h"
#include "app/storage/garden/garden_root.h"
#include "base/error.h"

namespace tavlo::scoped_storage {
class ScopedStorage;
}
namespace tavlo::helvodb_commands {
class HelvoDbState;
}

namespace tavlo::app::indexing {

std::filesystem::path imported_sources_path(const std::filesystem::path& app_data_dir);

// The stored list: empty when the file is missing; "Index manifest exceeds the size limit",
// "Invalid index manifest: {}" or the shared budget's text otherwise.
Result<std::vector<PortableSource>> read_imported_portable_sources(
    const std::filesystem::path& app_data_dir);

// The whole import; a source that fails is a warning, the rest (the Garden, the registry, the
// stored list, the database, the shared budget, staging, writing the list) fails the import and
// leaves the stored list as it was.
Result<PortablePass> import_portable_indexes(const std::filesystem::path& app_data_dir,
                                             const Result<GardenRoot>& garden,
                                             helvodb_commands::HelvoDbState* database);

// The start-up check's work: the import with the database IndexJobs keeps; answers the line a
// failure prints ("Portable indexes need attention: {}"), nothing on success (warnings are
// dropped).
std::optional<std::string> check_portable_indexes(
    const std::filesystem::path& app_data_dir,
    const std::shared_ptr<scoped_storage::ScopedStorage>& scoped_backend, const IndexJobs& jobs);

// The start-up check on a thread of its own, not waited for; its line goes to standard error.
void start_portable_index_check(std::filesystem::path app_data_dir,
                                std::shared_ptr<scoped_storage::ScopedStorage> scoped_backend,
                                std::shared_ptr<IndexJobs> jobs);

}  // namespace tavlo::app::indexing
