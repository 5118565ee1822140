#pragma once
// A stored graph edge: its id, the points it joins, its label and its properties.

#include <cstdint>
#include <string>

#include "helvodb/core/json_values.h"

namespace helvodb {

struct GraphEdge {
  std::uint64_t id = 0;
  std::uint64_t source = 0;
  std::uint64_t target = 0;
  std::string label;
  JsonObject properties;  // one value per name (a name given twice keeps the later value)

  bool operator==(const GraphEdge&) const = default;
};

}  // namespace helvodb
