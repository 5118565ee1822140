#pragma once
// The durable files of the index ("index/{id}.generation.json", "index/portable-sources.json")
// and the commit of a repository's new generation: under the registry lock, after checking once
// more that the job still stands, the file is replaced whole (a new ".tmp" sibling of six random
// characters, mode 0600, synced, renamed over the target, the directory synced), and the
// repository's portable index is published before the lock is let go. A crash leaves the old or
// the new file, never a mix.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/indexing/index_jobs.h"
#include "base/error.h"
#include "domain/semantic_index.h"

namespace tavlo::app::indexing {

inline constexpr std::string_view kJobSuperseded = "Index job was superseded or repository changed";

// Replaces `target` with `text` durably. A failed directory sync after the rename is no failure:
// it is answered as the warning "The index manifest was published, but directory durability
// could not be confirmed: {}". Errors: "Missing index manifest parent" and the system's texts;
// the previous file stays and no temporary file is left.
Result<std::optional<std::string>> write_index_file(const std::filesystem::path& target,
                                                    std::string_view text);

// What a job hands to its commit.
struct IndexCommit {
  std::string repository_id;
  std::uint64_t epoch = 0;     // read when the job started
  std::filesystem::path root;  // the folder the job walked
  const domain::IndexGeneration& generation;
  bool publish = true;  // false: a generation of words only, which other devices cannot use
};

// Checks the job (registered, same epoch, same folder), writes the generation file and publishes
// the portable index, all under the registry lock. Warnings go to `progress`.
Result<void> commit_index_generation(const IndexContext& context, const IndexCommit& commit,
                                     domain::RepositoryIndexProgress& progress);

}  // namespace tavlo::app::indexing
