#pragma once
// The diff pass: for two versions of one op log, what each container has to do to go from the
// first to the second. It walks the changes between the versions' common ancestor and their union
// in causal order, feeds every op to its container's calculator, and then asks the touched
// calculators for their diffs, parents before children.
//
// Import makes a fresh single-use calculator per pass; the document keeps one reusable calculator
// for checkouts, which keeps every container calculator from pass to pass and prepares them all
// as a checkout. Every container kind has its calculator: map, counter and tree here
// (calculators.h), list, text and movable list over trackers (tracker_calculators.h). Ops that
// contradict the recorded history answer DecodeDataCorruptionError.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "vimo/containers/container_state.h"
#include "vimo/core/errors.h"
#include "vimo/core/version.h"
#include "vimo/diff_calc/calculators.h"
#include "vimo/diff_calc/history_cache.h"
#include "vimo/diff_calc/tracker_calculators.h"

namespace vimo {

class OpLog;

struct ContainerDiffEntry {
  ContainerIdx idx;
  // Created during the pass: the document state creates it even when its diff is empty.
  bool recreate = false;
  std::optional<StateDiff> diff;  // none only for created containers nothing else touched
  DiffMode diff_mode = DiffMode::checkout;
};

struct DiffPassResult {
  std::vector<ContainerDiffEntry> entries;  // each container at most once, in no order
  DiffMode mode = DiffMode::linear;
};

class DiffCalculator {
 public:
  enum class RetainMode : std::uint8_t { once, once_used, reusable };

  explicit DiffCalculator(RetainMode mode) : retain_mode_(mode) {}

  // A second pass on a used single-use calculator, and ops the calculators cannot take, answer an
  // error; the calculator is not used again after one.
  VimoResult<DiffPassResult> calc_diff(OpLog& oplog, HistoryCache& cache,
                                       const VersionVector& from_vv,
                                       const Frontiers& from_frontiers, const VersionVector& to_vv,
                                       const Frontiers& to_frontiers);

 private:
  struct UnknownCalculator {};
  using Calculator = std::variant<MapCalculator, CounterCalculator, TreeCalculator, ListCalculator,
                                  TextCalculator, MovableListCalculator, UnknownCalculator>;
  struct Entry {
    std::uint16_t depth = 0;  // 0: unknown
    Calculator calculator;
  };

  VimoResult<DiffPassResult> pass(OpLog& oplog, HistoryCache& cache, const VersionVector& from_vv,
                                  const Frontiers& from_frontiers, const VersionVector& to_vv,
                                  const Frontiers& to_frontiers);
  static Calculator calculator_for(ContainerIdx idx);

  std::unordered_map<ContainerIdx, Entry> calculators_;
  RetainMode retain_mode_;
};

}  // namespace vimo
