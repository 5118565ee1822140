#pragma once
// What the search and repository families share: the run's indexing context and the one search
// over the current Garden.

#include "app/commands/command_call.h"
#include "app/indexing/garden_search.h"
#include "app/indexing/index_jobs.h"
#include "base/error.h"

namespace tavlo::app {

// The application-data directory and IndexJobs of the run (null when the call's view does not
// hold it).
indexing::IndexContext index_context_of(const AppHandle& app);

// The search of "search" and "search_repository".
Result<indexing::SearchResults> run_garden_search(const AppHandle& app,
                                                  const indexing::SearchRequest& request);

}  // namespace tavlo::app
