/*
 * Builds the errors AggTree returns, whose kinds separate stale handles (not_found), bad arguments
 * (invalid_input) and broken structure (other).
 */
#include "vimo/tree/agg_tree.h"

#include <string>

namespace vimo::detail {

tavlo::Error stale_leaf_error() {
  return tavlo::Error{"stale leaf handle", 0, tavlo::ErrorKind::not_found};
}

// An offset equal to the length is valid, so callers come here only beyond it.
tavlo::Error offset_past_end_error(std::size_t offset, std::size_t len) {
  return tavlo::Error{"cursor offset " + std::to_string(offset) + " is past the element's length " +
                          std::to_string(len),
                      0, tavlo::ErrorKind::invalid_input};
}

tavlo::Error reversed_range_error() {
  return tavlo::Error{"range ends before it starts", 0, tavlo::ErrorKind::invalid_input};
}

// Reached only for cuts strictly inside an element.
tavlo::Error unsplittable_error() {
  return tavlo::Error{"these elements cannot be split", 0, tavlo::ErrorKind::invalid_input};
}

tavlo::Error broken_tree_error(std::string what) {
  return tavlo::Error{"broken tree: " + what, 0, tavlo::ErrorKind::other};
}

}  // namespace vimo::detail
