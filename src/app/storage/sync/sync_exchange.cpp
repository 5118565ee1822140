#include "app/storage/sync/sync_exchange.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "app/storage/sync/note_replicas.h"
#include "app/storage/sync/sealed_bundle.h"
#include "app/storage/sync/sync_document.h"
#include "app/storage/sync/sync_outbox.h"
#include "base/base64.h"

namespace tavlo::app {

namespace {

namespace fs = std::filesystem;
using domain::DocumentChange;
using records::StoredRelayBundle;
using Clock = std::chrono::steady_clock;

}  // namespace

RelayRequestGate relay_time_gate(const SyncExchangeOptions& options) {
  SyncExchangeClock now = options.clock ? options.clock : SyncExchangeClock(&Clock::now);
  const Clock::time_point since = options.gates_held_since.value_or(now());
  const Clock::time_point end = since + options.time_budget;
  return [now = std::move(now), end] { return now() < end; };
}

Result<std::optional<DocumentChange>> export_replica_change(const fs::path& app_data_dir,
                                                            ListedReplica& replica,
                                                            const PresenceRejectionReport& report) {
  TAVLO_TRY(mark_replica_presence(app_data_dir, replica.path, replica.doc, report));
  std::optional<vimo::VimoDoc> relay =
      TAVLO_TRY(load_sync_replica(app_data_dir, replica.path, ReplicaCopy::relay));
  if (!relay) {
    relay = vimo::vimo_doc_new();
    vimo::start_auto_commit(*relay);
  }
  // A peer that only one side knows counts as 0 on the other, so a relay copy of an empty
  // document equals a replica that never had an operation.
  const vimo::VersionVector known = vimo::oplog_vv(*relay);
  if (vimo::oplog_vv(replica.doc) == known) return std::nullopt;
  auto updates = vimo::vimo_export(replica.doc, vimo::export_mode::Updates{known});
  if (!updates) return fail(updates.error().message());
  const std::string_view bytes(reinterpret_cast<const char*>(updates->data()), updates->size());
  return DocumentChange{replica.path, domain::ChangeEncoding::delta,
                        domain::PresenceEncoding::register_entry, base64url_encode(bytes)};
}

Result<std::vector<DocumentChange>> collect_replica_changes(const fs::path& app_data_dir,
                                                            const PresenceRejectionReport& report) {
  std::vector<DocumentChange> changes;
  for (ListedReplica& replica : TAVLO_TRY(load_listed_replicas(app_data_dir))) {
    std::optional<DocumentChange> change =
        TAVLO_TRY(export_replica_change(app_data_dir, replica, report));
    if (change) changes.push_back(std::move(*change));
  }
  return changes;
}

namespace {

// The file's current text and presence over its relay copy, under a new peer; the local replica
// when its change fits one bundle (answered), else nothing changes (none).
Result<std::optional<DocumentChange>> restart_replica_history(
    const fs::path& app_data_dir, ListedReplica& replica, std::string_view device_id,
    const PresenceRejectionReport& report) {
  const std::string markdown = TAVLO_TRY(read_sync_markdown(replica.doc));
  auto state = read_presence_register(replica.doc);
  if (!state) {
    if (report) report();
    return fail(ErrorKind::invalid_input, "Invalid sync presence state for " + replica.path);
  }
  std::optional<vimo::VimoDoc> fresh =
      TAVLO_TRY(load_sync_replica(app_data_dir, replica.path, ReplicaCopy::relay));
  if (!fresh) {
    fresh = vimo::vimo_doc_new();
    vimo::start_auto_commit(*fresh);
  }
  // Operations of the dropped history must never meet new ones under the same identity.
  vimo::renew_peer_id(*fresh);
  // A deletion changes the presence alone, as the scan records it: the relay's text stays.
  if (*state == domain::SyncPresenceState::present) {
    TAVLO_TRY(write_sync_markdown(*fresh, markdown));
  }
  TAVLO_TRY(write_sync_presence(*fresh, *state));
  vimo::commit(*fresh);
  ListedReplica candidate{replica.path, std::move(*fresh)};
  std::optional<DocumentChange> change =
      TAVLO_TRY(export_replica_change(app_data_dir, candidate, report));
  if (change && !change_fits_alone(device_id, *change)) return std::nullopt;
  TAVLO_TRY(save_sync_replica(app_data_dir, replica.path, ReplicaCopy::local, candidate.doc));
  replica.doc = std::move(candidate.doc);
  return change;
}

// A queued delta that starts a document (its path has no relay copy) goes out only after a pull,
// as a held-back document does: flushed unseen, it could start the document a second time
// beside another device's. Such an entry is dropped before the flush; the relay copies it
// would have advanced stay behind, so the exchange exports its changes again and holds them
// back. Should the relay have taken it before a crash, the copy it gets again is imported as
// nothing new.
Result<void> drop_queued_first_texts(const fs::path& app_data_dir,
                                     const records::SyncConfig& config) {
  std::error_code ec;
  fs::directory_iterator it(app_data_dir / kSyncOutboxDir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return fail(ErrorKind::os, ec.message(), ec.value());
  }
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  if (ec) return fail(ErrorKind::os, ec.message(), ec.value());
  for (const fs::path& entry : entries) {
    std::optional<records::RelayBundle> bundle = TAVLO_TRY(read_outbox_entry(app_data_dir, entry));
    if (!bundle) continue;
    auto plain = open_relay_bundle(config, *bundle);
    if (!plain) continue;  // the flush answers for it
    const bool starts_a_document = std::ranges::any_of(plain->changes, [&](const auto& change) {
      std::error_code missing;
      return !fs::exists(sync_replica_path(app_data_dir, change.path, ReplicaCopy::relay),
                         missing) &&
             !missing;
    });
    if (starts_a_document && !fs::remove(entry, ec) && ec) {
      return fail(ErrorKind::os, ec.message(), ec.value());
    }
  }
  return {};
}

}  // namespace

Result<std::vector<DocumentChange>> collect_sendable_changes(
    const fs::path& app_data_dir, std::string_view device_id, bool may_restart_history,
    const PresenceRejectionReport& report, std::vector<records::LeftOutSyncNote>& left_out) {
  std::vector<DocumentChange> changes;
  for (ListedReplica& replica : TAVLO_TRY(load_listed_replicas(app_data_dir))) {
    std::optional<DocumentChange> change =
        TAVLO_TRY(export_replica_change(app_data_dir, replica, report));
    if (!change) continue;
    if (change_fits_alone(device_id, *change)) {
      changes.push_back(std::move(*change));
      continue;
    }
    if (may_restart_history) {
      std::optional<DocumentChange> restarted =
          TAVLO_TRY(restart_replica_history(app_data_dir, replica, device_id, report));
      if (restarted) {
        changes.push_back(std::move(*restarted));
        continue;
      }
    }
    left_out.push_back({replica.path, std::string(kOversizedSyncNoteMessage)});
  }
  return changes;
}

Result<records::SyncRunResult> sync_garden_exchange(const fs::path& app_data_dir,
                                                    const GardenRoot& garden,
                                                    records::SyncConfig& config,
                                                    const SyncExchangeOptions& options) {
  const RelayRequestGate may_request = relay_time_gate(options);
  const PresenceRejectionReport& report = options.apply.report_presence;
  records::SyncRunResult result;

  TAVLO_TRY(drop_queued_first_texts(app_data_dir, config));
  result.uploaded_bundles =
      TAVLO_TRY(flush_sync_outbox(app_data_dir, config, options.relay, may_request));

  TAVLO_TRY(scan_synced_notes(app_data_dir, garden, report));
  // A history is started afresh only while nothing of the old one waits in the outbox: a queued
  // delta was exported from it, and the relay copy does not hold it yet.
  const bool may_restart_history = TAVLO_TRY(sync_outbox_is_empty(app_data_dir));
  std::vector<records::LeftOutSyncNote> left_out;
  std::vector<DocumentChange> changes = TAVLO_TRY(collect_sendable_changes(
      app_data_dir, config.device_id, may_restart_history, report, left_out));
  // A document this device started and never sent waits until the pull: when another device
  // made the same note meanwhile (today's daily note on two devices), its history arrives first
  // and this device's text meets it as an edit of that one, never as a second first text merged
  // beside it. Only while nothing is queued: a queued delta may be on the relay already.
  std::set<std::string, std::less<>> unsent;
  if (may_restart_history) {
    std::erase_if(changes, [&](const DocumentChange& change) {
      std::error_code error;
      if (fs::exists(sync_replica_path(app_data_dir, change.path, ReplicaCopy::relay), error) ||
          error) {
        return false;
      }
      unsent.insert(change.path);
      return true;
    });
  }
  const auto upload_changes = [&](std::vector<DocumentChange> sendable) -> Result<void> {
    const std::vector<domain::PlainBundle> bundles = TAVLO_TRY(
        pack_sync_bundles(config.device_id, std::move(sendable), domain::ChangeEncoding::delta));
    for (const domain::PlainBundle& plain : bundles) {
      const records::RelayBundle sealed =
          TAVLO_TRY(seal_relay_bundle(config, records::BundleKind::delta, {}, plain));
      // Queued first, so a delta the relay never confirmed goes out with a later exchange.
      TAVLO_TRY(write_outbox_entry(app_data_dir, sealed));
      if (!may_request()) continue;
      TAVLO_TRY(upload_outbox_entry(app_data_dir, config, sealed, options.relay));
      ++result.uploaded_bundles;
    }
    return {};
  };
  TAVLO_TRY(upload_changes(std::move(changes)));
  config.left_out_notes.reset();
  records::add_left_out_notes(config, std::exchange(left_out, {}));

  // Page by page: one page is held at a time, and what a page brought is applied (and the
  // cursor moved past it) before the next is asked for.
  std::uint64_t known = config.cursor;
  UnmergedChanges unmerged;
  RemoteApplyContext apply = options.apply;
  apply.unmerged = &unmerged;
  HeldGardenFiles adopted;
  if (!unsent.empty()) {
    apply.unsent = &unsent;
    apply.held = &adopted;
  }
  const RelayPageHandler on_page = [&](std::vector<StoredRelayBundle> page) -> Result<void> {
    result.downloaded_bundles += page.size();
    // A bundle with a change that builds on one the page lists later (a relay that serves
    // its bundles out of order) is applied again once the others are: importing what a
    // document holds adds nothing, so only the changes that waited go in.
    struct Waiting {
      domain::PlainBundle plain;
      std::vector<records::LeftOutSyncNote> gaps;
    };
    std::vector<Waiting> waiting;
    const auto attempt =
        [&](const domain::PlainBundle& plain) -> Result<std::vector<records::LeftOutSyncNote>> {
      UnmergedChanges gaps;
      RemoteApplyContext context = apply;
      context.unmerged = &gaps;
      result.changed_documents +=
          TAVLO_TRY(apply_opened_bundle(app_data_dir, garden, plain, context));
      return gaps.take();
    };
    for (const StoredRelayBundle& stored : select_new_delta_bundles(page, known)) {
      auto plain = open_remote_bundle(config, stored.bundle);
      if (!plain) {
        // Passed over, never retried: the relay can withhold bundles anyway, and one that
        // does not open would otherwise stop this device's sync for good.
        records::note_skipped_bundle(config, stored.bundle.bundle_id, plain.error().message);
        continue;
      }
      std::vector<records::LeftOutSyncNote> gaps = TAVLO_TRY(attempt(*plain));
      if (!gaps.empty()) waiting.push_back({std::move(*plain), std::move(gaps)});
    }
    for (bool progress = !waiting.empty(); progress;) {
      progress = false;
      for (Waiting& w : waiting) {
        if (w.gaps.empty()) continue;
        std::vector<records::LeftOutSyncNote> gaps = TAVLO_TRY(attempt(w.plain));
        progress = progress || gaps.size() < w.gaps.size();
        w.gaps = std::move(gaps);
      }
    }
    for (Waiting& w : waiting) {
      for (records::LeftOutSyncNote& gap : w.gaps) {
        unmerged.add(std::move(gap.path), std::move(gap.reason));
      }
    }
    // A relay that lists older bundles again after the new ones must not take the cursor
    // back: the device would pull and apply everything after it once more, every time.
    if (!page.empty()) config.cursor = std::max(config.cursor, page.back().cursor);
    return {};
  };
  const Result<RelayPullEnd> pulled = pull_relay_pages(config, options.relay, may_request, on_page);
  // Named also after a failure: the pages before it stay applied, gaps included.
  records::add_left_out_notes(config, unmerged.take());
  TAVLO_TRY(pulled);
  // The notes made here that another device's delta started meet that document now, once
  // everything pulled is in it.
  if (!unsent.empty()) {
    result.changed_documents += TAVLO_TRY(settle_held_files(app_data_dir, garden, adopted, apply));
    apply.held = nullptr;
    apply.unsent = nullptr;
  }
  // The documents held back go out now, as the pull left them.
  std::vector<DocumentChange> held_back;
  for (const std::string& path : unsent) {
    std::optional<vimo::VimoDoc> doc =
        TAVLO_TRY(load_sync_replica(app_data_dir, path, ReplicaCopy::local));
    if (!doc) continue;
    ListedReplica replica{path, std::move(*doc)};
    std::optional<DocumentChange> change =
        TAVLO_TRY(export_replica_change(app_data_dir, replica, report));
    if (!change) continue;
    if (change_fits_alone(config.device_id, *change)) {
      held_back.push_back(std::move(*change));
    } else {
      left_out.push_back({path, std::string(kOversizedSyncNoteMessage)});
    }
  }
  const std::uint64_t uploaded_before = result.uploaded_bundles;
  TAVLO_TRY(upload_changes(std::move(held_back)));
  records::add_left_out_notes(config, std::move(left_out));
  // What went out last comes back as every upload does, so the next exchange starts past it.
  if (result.uploaded_bundles > uploaded_before) {
    known = config.cursor;
    const Result<RelayPullEnd> again =
        pull_relay_pages(config, options.relay, may_request, on_page);
    records::add_left_out_notes(config, unmerged.take());
    TAVLO_TRY(again);
  }
  return result;
}

}  // namespace tavlo::app
