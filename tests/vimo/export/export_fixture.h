#pragma once
// A small document for the export tests: an op log and a state behind document locks, driven by
// hand-made changes, with checkouts through the diff pass. It implements ExportHost the way the
// document does, and imports blobs the way the document's import entry does (without
// checkpoints or events), so round trips can be checked below the document facade.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vimo/diff_calc/diff_calculator.h"
#include "vimo/diff_calc/history_cache.h"
#include "vimo/export/export.h"

namespace vimo::testing {

using Blob = std::vector<std::uint8_t>;

class TestDoc : public ExportHost {
 public:
  explicit TestDoc(PeerID peer = 1)
      : peer_(std::make_shared<std::atomic<PeerID>>(peer)),
        oplog_(group_, LockKind::oplog, std::in_place, arena_, interval_),
        state_(group_, LockKind::state, std::in_place, arena_, peer_) {}

  // ---- ExportHost ----
  VimoMutex<OpLog>& oplog() override { return oplog_; }
  VimoMutex<DocState>& state() override { return state_; }
  bool is_detached() override { return detached_; }
  void set_detached(bool detached) override { detached_ = detached; }
  Frontiers state_frontiers() override { return state_.lock()->frontiers(); }
  VimoResult<void> checkout_without_emitting(const Frontiers& frontiers, bool, bool) override {
    ++checkouts;
    return move_state_to(frontiers, TriggerKind::checkout);
  }
  std::size_t drop_pending_events() override { return state_.lock()->take_events().size(); }
  VimoResult<void> checkout_to_latest(const InternalString&) override {
    const Frontiers latest = oplog_.lock()->dag().frontiers();
    auto moved = move_state_to(latest, TriggerKind::checkout);
    if (moved) detached_ = false;
    return moved;
  }
  std::shared_ptr<ShallowRootStore>& shallow_root_store() override { return shallow_root_; }

  // ---- building history ----
  ContainerIdx root(std::string_view name, ContainerType type) {
    return arena_.register_container(ContainerID::new_root(name, type));
  }
  // Commits one change of `contents` by `peer` on the latest version (or `deps`) and brings the
  // state along (unless detached). Answers the ID of its first op.
  ID commit(PeerID peer, std::vector<std::pair<ContainerIdx, OpContent>> contents,
            std::optional<Frontiers> deps = std::nullopt) {
    ID first;
    {
      auto log = oplog_.lock();
      Change c;
      c.id = {peer, log->dag().vv().get(peer)};
      c.deps = deps ? *deps : log->dag().frontiers();
      c.lamport = *log->dag().frontiers_to_next_lamport(c.deps);
      Counter at = c.id.counter;
      for (auto& [container, content] : contents) {
        Op op{std::move(content), at, container};
        at += static_cast<Counter>(op.atom_len());
        c.ops.push_back(std::move(op));
      }
      first = c.id;
      log->insert_new_change(std::move(c), false);
    }
    if (!detached_) {
      const Frontiers latest = frontiers();
      EXPECT_TRUE(move_state_to(latest, TriggerKind::import));
    }
    return first;
  }
  ID set(PeerID peer, ContainerIdx map, std::string key, std::optional<VimoValue> value) {
    return commit(peer, {{map, OpContent(MapSet{InternalString(key), std::move(value)})}});
  }
  ID increment(PeerID peer, ContainerIdx counter, double delta) {
    return commit(peer, {{counter, OpContent(FutureOp(CounterIncrement{delta}))}});
  }

  // ---- reading ----
  VersionVector vv() { return oplog_.lock()->dag().vv(); }
  Frontiers frontiers() { return oplog_.lock()->dag().frontiers(); }
  VimoValue value_of(const ContainerID& id) {
    auto idx = arena_.id_to_idx(id);
    if (!idx) return VimoValue::null();
    return state_.lock()->container_value(*idx);
  }
  VimoValue deep_value() { return state_.lock()->get_deep_value(); }

  // ---- export and import ----
  std::expected<Blob, VimoEncodeError> export_blob(const ExportMode& mode) {
    return export_doc(*this, mode);
  }
  Blob must_export(const ExportMode& mode) {
    auto blob = export_blob(mode);
    EXPECT_TRUE(blob.has_value()) << (blob ? "" : blob.error().message());
    return blob ? *std::move(blob) : Blob{};
  }
  // The import entry's decisions: a snapshot into an empty attached document loads directly,
  // everything else merges changes and brings the state along.
  VimoResult<ImportStatus> import_blob(std::span<const std::uint8_t> blob) {
    auto header = parse_export_header(blob, true);
    if (!header) return std::unexpected(header.error());
    bool fresh = false;
    {
      auto log = oplog_.lock();
      fresh = !detached_ && log->dag().vv().empty() && arena_.is_empty() &&
              state_.lock()->can_import_snapshot();
    }
    if ((header->mode == EncodeMode::FastSnapshot ||
         header->mode == EncodeMode::OutdatedSnapshot) &&
        fresh) {
      return decode_snapshot(*this, header->mode, header->body, InternalString(""));
    }
    ImportStatus status;
    {
      auto log = oplog_.lock();
      const ArenaCheckpoint checkpoint = arena_.checkpoint();
      auto changes = decode_oplog(*log, *header);
      if (!changes) {
        arena_.rollback_to(checkpoint);
        return std::unexpected(changes.error());
      }
      ImportChangesResult merged = import_changes(*log, *std::move(changes));
      if (merged.depends_on_trimmed_history) {
        return std::unexpected(VimoError(err::ImportUpdatesThatDependsOnOutdatedVersion{}));
      }
      status = std::move(merged.status);
    }
    if (!detached_) {
      const Frontiers latest = frontiers();
      auto moved = move_state_to(latest, TriggerKind::import);
      if (!moved) return std::unexpected(moved.error());
    }
    return status;
  }

  int checkouts = 0;

 private:
  VimoResult<void> move_state_to(const Frontiers& to, TriggerKind trigger) {
    auto log = oplog_.lock();
    auto state = state_.lock();
    const Frontiers from = state->frontiers();
    auto from_vv = log->dag().frontiers_to_vv(from);
    auto to_vv = log->dag().frontiers_to_vv(to);
    if (!from_vv || !to_vv) return std::unexpected(VimoError(err::FrontiersNotFound{ID{}}));
    HistoryCache cache(*log);
    DiffCalculator calculator(DiffCalculator::RetainMode::once);
    auto pass = calculator.calc_diff(*log, cache, *from_vv, from, *to_vv, to);
    if (!pass) return std::unexpected(pass.error());
    RecordedDiff diff{InternalString(""), trigger, {}, to};
    for (ContainerDiffEntry& entry : pass->entries) {
      DiffPayload payload;
      if (entry.diff) payload = std::move(*entry.diff);
      diff.container_diffs.push_back(
          {entry.idx, std::move(payload), entry.recreate, entry.diff_mode});
    }
    return state->apply_diff(std::move(diff), pass->mode);
  }

  std::shared_ptr<LockGroup> group_ = std::make_shared<LockGroup>();
  SharedArena arena_;
  MergeInterval interval_ = std::make_shared<std::atomic<std::int64_t>>(1000);
  std::shared_ptr<std::atomic<PeerID>> peer_;
  VimoMutex<OpLog> oplog_;
  VimoMutex<DocState> state_;
  bool detached_ = false;
  std::shared_ptr<ShallowRootStore> shallow_root_;
};

inline const std::vector<std::uint8_t> kMagic = {'v', 'i', 'm', 'o'};

// Rewrites the checksum of a blob whose bytes from offset 20 were changed.
inline void rewrite_checksum(Blob& blob) {
  const std::uint32_t sum = export_checksum(std::span(blob).subspan(20));
  for (int i = 0; i < 4; ++i) blob[16 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
}

// A header with `mode` and a valid checksum over `body`.
inline Blob blob_with(std::uint16_t mode, std::span<const std::uint8_t> body) {
  Blob blob(22 + body.size(), 0);
  std::copy(kMagic.begin(), kMagic.end(), blob.begin());
  blob[20] = static_cast<std::uint8_t>(mode >> 8);
  blob[21] = static_cast<std::uint8_t>(mode);
  std::copy(body.begin(), body.end(), blob.begin() + 22);
  rewrite_checksum(blob);
  return blob;
}

// The map container most tests write to.
inline const ContainerID kNotes = ContainerID::new_root("notes", ContainerType::map());

// The little-endian u32 at `at` of a blob: a section length of the snapshot form.
inline std::uint32_t u32_at(const Blob& blob, std::size_t at) {
  return std::uint32_t(blob[at]) | std::uint32_t(blob[at + 1]) << 8 |
         std::uint32_t(blob[at + 2]) << 16 | std::uint32_t(blob[at + 3]) << 24;
}

}  // namespace vimo::testing
