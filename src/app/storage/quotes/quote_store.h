#pragma once
// Quotes: passages the user marked in a note or a repository's document, each kept as a file of
// its own, "quotes/{id}.md", named by a new time-based UUID. A quote file, once written, is never
// changed or removed here; every save makes a new file.

#include <filesystem>
#include <memory>
#include <string_view>

#include "app/storage/garden/garden_root.h"
#include "base/error.h"
#include "records/garden/quote_entry.h"

namespace tavlo::scoped_storage {
class ScopedStorage;
}

namespace tavlo::app {

inline constexpr std::string_view kQuotesDir = "quotes";

// The quote's rules, in this order: "quote text cannot be empty", "quote source id is required",
// "quote capture time must be RFC 3339", "quote source line must be one-based".
Result<void> check_quote(const records::QuoteEntry& quote);

// Writes `quote` under a new identity into `root` (the request's `id` is ignored) and answers
// the saved quote. Nothing is written when a rule fails.
Result<records::QuoteEntry> save_quote_file(const GardenRoot& root, records::QuoteEntry quote);

// check_quote, then the current Garden of `app_data_dir` (a scoped one reached through
// `scoped_backend`), then save_quote_file.
Result<records::QuoteEntry> save_quote(
    const std::filesystem::path& app_data_dir, records::QuoteEntry quote,
    const std::shared_ptr<scoped_storage::ScopedStorage>& scoped_backend = nullptr);

}  // namespace tavlo::app
