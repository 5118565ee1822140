/*
 * Gathers what a search needs from the application and hands it to the search engine as values and
 * callbacks. The callbacks delay the costly work, building a missing web index and listing the
 * notes, until the engine asks for it. They capture this call's locals by reference, so they are
 * valid only while the call runs.
 */
#include "app/families/search_support.h"

#include "app/families/family_support.h"
#include "app/storage/garden/garden_caches.h"
#include "app/storage/notes/note_file.h"
#include "app/storage/notes/note_store.h"
#include "app/storage/notes/saved_note_index.h"
#include "app/web/web_files.h"
#include "app/web/web_index.h"
#include "app/web/web_store.h"
#include "domain/note_identity.h"
#include "helvodb_commands/helvodb_state.h"

namespace tavlo::app {

namespace fs = std::filesystem;

indexing::IndexContext index_context_of(const AppHandle& app) {
  return indexing::IndexContext{app_data_dir_of(app), managed_state<IndexJobs>(app)};
}

Result<indexing::SearchResults> run_garden_search(const AppHandle& app,
                                                  const indexing::SearchRequest& request) {
  // Only the check matters; the parsed date is dropped. A malformed `today` fails here, before the
  // Garden is opened.
  TAVLO_TRY(domain::parse_daily_date(request.today));
  WebGarden web = TAVLO_TRY(open_web_garden(app_data_dir_of(app), scoped_backend_of(app)));
  // Attached before the callbacks are made, because the notes callback finds its memo through this
  // Garden.
  web.garden = with_garden_caches(std::move(web.garden), app.garden_caches.get());
  indexing::GardenSearchInputs inputs;
  inputs.app_data_dir = app_data_dir_of(app);
  inputs.jobs = managed_state<IndexJobs>(app);
  inputs.database = managed_state<helvodb_commands::HelvoDbState>(app);
  const fs::path cache_root = web.cache_root;
  const GardenRoot& garden = web.garden;
  inputs.web.ensure_index = [&]() -> Result<std::optional<std::string>> {
    std::error_code ec;
    if (fs::exists(web_index_path(cache_root), ec)) return std::nullopt;
    // Sync gate first, then web gate; taking them in the opposite order elsewhere could deadlock.
    auto sync_gate = managed_state<SyncGate>(app);
    if (!sync_gate) return fail(std::string(kPoisonedLock));
    const GateGuard sync = TAVLO_TRY(sync_gate->mutex.lock());
    auto web_gate = managed_state<WebMutationGate>(app);
    if (!web_gate) return fail(std::string(kPoisonedLock));
    const GateGuard web_guard = TAVLO_TRY(web_gate->mutex.lock());
    // Another search may have built the index while this one waited for the gates.
    if (fs::exists(web_index_path(cache_root), ec)) return std::nullopt;
    auto rebuilt = rebuild_web_index(garden, cache_root);
    // A failed rebuild is returned as text inside a successful result, unlike a gate failure,
    // which is an error.
    if (!rebuilt) return rebuilt.error().message;
    return std::nullopt;
  };
  inputs.web.read_index = [&] { return read_web_index(cache_root); };
  inputs.notes = [&](ListingVisit* visit) -> Result<indexing::NotesToMatch> {
    auto* memo = garden_cache<indexing::NoteSearchMemo>(garden);
    // Only a search that prepares every note matches them as they are listed; a later one has
    // most of them prepared, and matches those faster than the listing could visit them.
    if (memo != nullptr && !memo->knows_none()) visit = nullptr;
    std::shared_ptr<const SharedNoteListing> listing = TAVLO_TRY(list_shared_note_files(
        garden, saved_note_index_path(inputs.app_data_dir, garden.identity()), visit));
    // The answers are taken only after the listing has had its chance to fill them; without a
    // visit the list is empty.
    return indexing::notes_to_match(memo, std::move(listing),
                                    visit ? std::move(visit->answers) : std::vector<const void*>{});
  };
  return indexing::search_garden(inputs, request);
}

}  // namespace tavlo::app
