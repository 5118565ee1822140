// Saving quotes.

#include "app/storage/quotes/quote_store.h"

#include "app/storage/garden/garden_files.h"
#include "app/storage/garden/garden_location.h"
#include "base/time.h"
#include "base/uuid.h"
#include "domain/note_text.h"

namespace tavlo::app {

Result<void> check_quote(const records::QuoteEntry& quote) {
  if (domain::is_blank(quote.text)) return fail("quote text cannot be empty");
  if (!quote.source_id || domain::is_blank(*quote.source_id))
    return fail("quote source id is required");
  if (!parse_rfc3339(quote.captured_at)) return fail("quote capture time must be RFC 3339");
  // A quote without a source line passes; a line that is given must be 1 or more.
  if (quote.source_line && *quote.source_line == 0) {
    return fail("quote source line must be one-based");
  }
  return {};
}

Result<records::QuoteEntry> save_quote_file(const GardenRoot& root, records::QuoteEntry quote) {
  TAVLO_TRY(check_quote(quote));
  quote.id = new_time_uuid_text();
  // The path is built from the id just set on the quote, so the answered id also names the file.
  auto path = TAVLO_TRY(normalize_garden_path(std::string(kQuotesDir) + "/" + quote.id + ".md"));
  TAVLO_TRY(write_garden_file(root, path, records::quote_file_text(quote)));
  return quote;
}

Result<records::QuoteEntry> save_quote(
    const std::filesystem::path& app_data_dir, records::QuoteEntry quote,
    const std::shared_ptr<scoped_storage::ScopedStorage>& scoped_backend) {
  // Checked before the Garden is looked up, so a bad quote gets its own error even when no Garden
  // can be reached; save_quote_file checks again for callers that come to it directly.
  TAVLO_TRY(check_quote(quote));
  const GardenRoot root = TAVLO_TRY(current_garden(app_data_dir, scoped_backend));
  return save_quote_file(root, std::move(quote));
}

}  // namespace tavlo::app
