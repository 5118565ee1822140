#pragma once
// Joining a sync Garden that another device created: everything the relay holds is pulled, the
// newest complete bootstrap and the deltas stored after it are applied into fresh local replicas
// (and so into the Garden), the configuration is written with a new device identity, and one
// exchange sends what only this device had.
//
// The bootstrap is the newest complete one whose parts all open under the Garden key; nothing on
// the device changes before that is known, so a wrong key (or a relay that has nothing usable)
// leaves the device as it was. A delta after it that does not open is passed over and noted in
// the configuration, as the exchange does.
//
// The join choice decides what happens to the current Garden:
//   merge          its synchronised files and its Trash are held: the documents are built from
//                  the relay's bundles alone, and only then does each file that the relay also
//                  has meet its document (HeldGardenFiles): the same text stays byte for byte, a
//                  different one becomes this device's edit or a pairing decision, and what
//                  only this device has is sent by the closing exchange. Text that both sides
//                  hold is thus never merged in twice (a re-join doubles nothing);
//   deleteCurrent  the Trash is emptied and every synchronised Markdown file is deleted.
//
// A join that fails after its stores began to change removes them again and puts back the
// Garden's synchronised folders, Trash and version store as they were before it, so the device
// is left as it was: not connected, without sync stores, no note of it changed. The pull holds at
// most kMaxRelayPullHeldBytes of bundles, and the join with its closing exchange gets the sync
// run's time budget (kJoinOutOfTimeMessage when the pull does not finish within it).
//
// Blocking; the caller holds the sync gate and then the note mutation gate for the whole join.

#include <filesystem>
#include <functional>
#include <string_view>

#include "app/storage/garden/garden_root.h"
#include "app/storage/sync/sync_exchange.h"
#include "base/error.h"
#include "records/sync/pairing_code.h"
#include "records/sync/sync_status.h"

namespace tavlo::app {

inline constexpr std::string_view kJoinWhileConnectedMessage =
    "Disconnect the current sync Garden before joining another";
inline constexpr std::string_view kInvalidTrashBeforeJoinMessage =
    "Current Trash contains invalid entries; nothing was deleted";
inline constexpr std::string_view kJoinOutOfTimeMessage =
    "The sync relay did not hand over the sync Garden in time; try joining again";
// Followed by the closing exchange's error text.
inline constexpr std::string_view kJoinExchangePendingPrefix =
    "Connected, but local pairing changes are waiting to sync: ";

struct SyncJoinOptions {
  // Web rules, presence report and version clock for applying the pulled bundles, and the relay
  // settings of the pull; the closing exchange runs with all of it.
  SyncExchangeOptions exchange;
  // Called once the configuration is first written, just before the closing exchange (tests take
  // the relay away here).
  std::function<void()> before_closing_exchange;
};

// The join on `app_data_dir`'s sync stores and `garden` with the pairing code `pairing_code`.
// Answers the counts of the join (uploads of the closing exchange, every bundle pulled, the
// documents the applied bundles changed) and the status of the configuration as written. A
// failed closing exchange is no failure: its text is kept in the configuration's `lastError`
// after kJoinExchangePendingPrefix.
Result<records::SyncRunResult> run_sync_join(const std::filesystem::path& app_data_dir,
                                             const GardenRoot& garden,
                                             std::string_view pairing_code,
                                             records::JoinChoice choice,
                                             const SyncJoinOptions& options = {});

// Empties the Trash of `garden` and removes every regular file whose name ends in ".md" from
// the synchronised folders (one level; subfolders and other files stay). A Trash with an entry
// that cannot be read stops it before anything is deleted (kInvalidTrashBeforeJoinMessage); after
// that the first failure ends it and what was deleted stays deleted.
Result<void> delete_current_synced_content(const GardenRoot& garden);

}  // namespace tavlo::app
