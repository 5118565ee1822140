#pragma once
// The calculators of list, text and movable-list containers. Each keeps a tracker that holds
// every op of its container from a start version on (fed in causal order, checked out before
// each change to the version its author saw), and answers the difference between the pass's two
// versions from it, or from a tracker rebuilt by replaying the container's ops when concurrent
// history makes the kept one unusable. A text calculator prepared for a linear pass builds its
// diff directly from the ops instead.
//
// Ops that contradict the recorded history (positions past the visible length, deletes of
// deleted items or of ids never recorded, a style end without its start, a move of an element
// with no visible place) answer DecodeDataCorruptionError: only forged or corrupt updates carry
// them.

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "vimo/containers/container_state.h"
#include "vimo/core/errors.h"
#include "vimo/core/version.h"
#include "vimo/diff_calc/calculators.h"
#include "vimo/diff_calc/history_cache.h"
#include "vimo/diff_calc/version_info.h"
#include "vimo/richtext/chunk_delta.h"
#include "vimo/richtext/tracker.h"

namespace vimo {

class OpLog;

// Whether `a` holds every op `b` holds (absent peers count 0).
bool vv_includes(const VersionVector& a, const VersionVector& b);
// Whether the op log keeps its history only from a shallow root on.
bool history_trimmed(OpLog& oplog);

// A mark the text tracker's anchors refer to by index, with its style start op's end position:
// the end anchor goes one entity after it (the start anchor takes one).
struct TrackedStyle {
  StyleOpRef style;
  std::uint32_t end = 0;
};

// The tracker of one list-like container and the version it starts at.
class ListCalculator {
 public:
  // Starts at the empty version, where no base content exists.
  ListCalculator() : tracker_(std::make_unique<Tracker>(false)) {}

  // Keeps the tracker when `target` lies between its start and what it recorded; otherwise
  // starts a fresh one at `target` (without base content when that is the empty version of an
  // untrimmed history). Then checks it out to `target`.
  VimoResult<> prepare_diff_tracker(const VersionVector& target, bool trimmed);
  void mark_concurrent() { saw_concurrent_op_ = true; }
  bool saw_concurrent_op() const { return saw_concurrent_op_; }
  VimoResult<> feed_op(const ChangeOp& op, const VersionVector* version_before);
  // Content inserted before a shallow root is read from the root's state through `cache`.
  VimoResult<CalculatedDiff> calculate(ContainerIdx idx, OpLog& oplog, HistoryCache& cache,
                                       const DiffCalcVersionInfo& info,
                                       const ReportNewContainer& report);

  Tracker& tracker() { return *tracker_; }
  void set_tracker(std::unique_ptr<Tracker> tracker) { tracker_ = std::move(tracker); }
  const VersionVector& start_vv() const { return start_vv_; }

 private:
  VersionVector start_vv_;
  std::unique_ptr<Tracker> tracker_;
  bool saw_concurrent_op_ = false;
};

class TextCalculator {
 public:
  TextCalculator() : tracked_(std::make_unique<Tracked>()) {}

  // Linear passes build the diff straight from the ops; the others use the tracker.
  VimoResult<> prepare(const VersionVector& replay_base, DiffMode mode, bool trimmed);
  void mark_concurrent() {
    if (tracked_) tracked_->saw_concurrent_op = true;
  }
  // Style starts before a shallow root are read from the root's state through `cache`.
  VimoResult<> feed_op(OpLog& oplog, HistoryCache& cache, const ChangeOp& op,
                       const VersionVector* version_before);
  // Text inserted before a shallow root is read from the root's state through `cache`.
  VimoResult<CalculatedDiff> calculate(ContainerIdx idx, OpLog& oplog, HistoryCache& cache,
                                       const DiffCalcVersionInfo& info);
  void finish_round();

 private:
  struct Tracked {
    std::vector<TrackedStyle> styles;
    std::unique_ptr<Tracker> tracker = std::make_unique<Tracker>(false);
    VersionVector start_vv;
    bool saw_concurrent_op = false;
  };
  struct Linear {
    ChunkDeltaRope delta;
    // The mark of the style start just fed and where its end anchor goes.
    std::optional<TrackedStyle> pending;
    // The pass starts from an empty text: positions past the delta's length are forged.
    bool from_empty = false;
  };
  VimoResult<> feed_linear(OpLog& oplog, HistoryCache& cache, const ChangeOp& op);

  std::unique_ptr<Tracked> tracked_;  // none while linear
  std::unique_ptr<Linear> linear_;
};

class MovableListCalculator {
 public:
  VimoResult<> prepare(const VersionVector& replay_base, DiffMode mode, bool trimmed);
  void mark_concurrent() { list_.mark_concurrent(); }
  VimoResult<> feed_op(OpLog& oplog, HistoryCache& cache, const ChangeOp& op,
                       const VersionVector* version_before);
  VimoResult<CalculatedDiff> calculate(ContainerIdx idx, OpLog& oplog, HistoryCache& cache,
                                       const DiffCalcVersionInfo& info,
                                       const ReportNewContainer& report);

 private:
  ListCalculator list_;
  std::map<CompactIdLp, ElementDelta> changed_elements_;
  // Move op -> the element it moved.
  std::map<ID, IdLp> move_targets_;
  DiffMode mode_ = DiffMode::checkout;
};

// A text container's tracker kept from one import to the next: every op of the container from
// the empty version up to the tracker's recorded version, with no base content, so positions
// are exact and a difference between any two recorded versions needs no replay.
struct KeptTextTracker {
  std::unique_ptr<Tracker> tracker = std::make_unique<Tracker>(false);
  std::vector<TrackedStyle> styles;
};

// Records one op of the container (by `peer`, its first atom at `lamport`), the tracker checked
// out to `version_before` first when given.
VimoResult<> kept_text_feed(OpLog& oplog, HistoryCache& cache, KeptTextTracker& kept, const Op& op,
                            PeerID peer, Lamport lamport, const VersionVector* version_before);
// The container's diff from `from` to `to`, both recorded, as a text calculator answers it.
VimoResult<RichtextRawDiff> kept_text_diff(ContainerIdx idx, OpLog& oplog, HistoryCache& cache,
                                           KeptTextTracker& kept, const VersionVector& from,
                                           const VersionVector& to);

// ---- pieces the calculators share, exposed for tests ----

// A list insert or delete into the tracker.
VimoResult<> list_apply_op(Tracker& tracker, const ChangeOp& op);
// A text op into the tracker; style anchors refer to `styles` by index.
VimoResult<> text_apply_op(OpLog& oplog, HistoryCache& cache, Tracker& tracker,
                           std::vector<TrackedStyle>& styles, const Op& op, PeerID peer,
                           Lamport lamport);
// A movable-list op into the tracker; a move's source is looked up in the history cache when
// `look_up_sources`, else a marker id stands for it.
VimoResult<> tracker_move_item(Tracker& tracker, std::map<ID, IdLp>& move_targets,
                               HistoryCache& cache, const ChangeOp& op, bool look_up_sources);
// The style start that a style end op (peer, counter) closes, from the op log; a start the op
// log no longer holds (before a shallow root) from its end anchor in `root_state`, the text's
// state at the root, when given.
std::optional<TrackedStyle> find_style_start(OpLog& oplog, const ContainerState* root_state,
                                             PeerID peer, Counter end_counter);

}  // namespace vimo
