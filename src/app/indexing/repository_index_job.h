#pragma once
// One repository's index job: walk the folder, keep what did not change, read and budget each
// text file, and build the new generation.

#include <cstdint>
#include <string_view>

#include "app/indexing/index_jobs.h"
#include "base/error.h"
#include "domain/semantic_index.h"

namespace tavlo::app::indexing {

inline constexpr std::uint64_t kMaxWalkEntries = 50'000;
inline constexpr std::uint64_t kMaxCandidateFiles = 10'000;
inline constexpr std::uint64_t kMaxIndexedFileBytes = 262'144;

inline constexpr std::string_view kJobSuperseded = "Index job was superseded or repository changed";
inline constexpr std::string_view kDatabaseNotInitialized =
    "Invalid configuration: Database not initialized";

// Adds counters and warnings to `progress` as it goes. Fails with the job's error text.
Result<void> run_repository_index_job(const IndexContext& context, std::string_view repository_id,
                                      std::uint64_t epoch,
                                      domain::RepositoryIndexProgress& progress);

}  // namespace tavlo::app::indexing
