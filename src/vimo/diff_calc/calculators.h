#pragma once
// The per-container calculators of a diff pass for maps, counters and trees: each is prepared
// once per pass, fed the pass's ops of its container in causal order, asked for its diff between
// the pass's two versions, and finished.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vimo/containers/container_state.h"
#include "vimo/core/change.h"
#include "vimo/core/container_id.h"
#include "vimo/diff_calc/history_cache.h"
#include "vimo/diff_calc/version_info.h"

namespace vimo {

class OpLog;

// Called for every child container a diff brings into existence.
using ReportNewContainer = std::function<void(const ContainerID&)>;
using CalculatedDiff = std::pair<StateDiff, DiffMode>;

// One op as the pass hands it over: cut to the walked range, with its change's peer and the
// lamport of its first atom.
struct ChangeOp {
  Op op;
  PeerID peer = 0;
  Lamport lamport = 0;
};

class MapCalculator {
 public:
  explicit MapCalculator(ContainerIdx idx) : idx_(idx) {}
  void prepare(DiffMode mode);
  void feed_op(const ChangeOp& op);
  CalculatedDiff calculate(HistoryCache& cache, const DiffCalcVersionInfo& info,
                           const ReportNewContainer& report);
  void finish_round();

 private:
  ContainerIdx idx_;
  // In the greater-updates and linear modes the newest value fed; otherwise only the keys count.
  std::map<std::string, std::optional<MapValue>> changed_keys_;
  DiffMode mode_ = DiffMode::checkout;
};

class CounterCalculator {
 public:
  void feed_op(const ChangeOp& op);
  // The increments the target has beyond the start minus those the start has beyond the target.
  CalculatedDiff calculate(const DiffCalcVersionInfo& info) const;

 private:
  std::map<ID, double> increments_;
};

class TreeCalculator {
 public:
  enum class SubMode : std::uint8_t { tracked, collect_linear, collect_greater };

  explicit TreeCalculator(ContainerIdx idx) : idx_(idx) {}
  void prepare(DiffMode mode);
  void feed_op(const ChangeOp& op);
  CalculatedDiff calculate(OpLog& oplog, HistoryCache& cache, const DiffCalcVersionInfo& info,
                           const ReportNewContainer& report);
  void finish_round();

 private:
  ContainerIdx idx_;
  SubMode sub_mode_ = SubMode::tracked;
  std::vector<TreeDeltaItem> items_;
};

// A diff with nothing to apply.
bool is_empty_diff(const StateDiff& diff);

}  // namespace vimo
