#pragma once
// What a commit is given: origin, timestamp, message and whether the next transaction opens at
// once. A header of its own, as the document's public header hands these out.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vimo/core/internal_string.h"

namespace vimo {

struct CommitOptions {
  std::optional<InternalString> origin;
  std::optional<std::int64_t> timestamp;          // seconds since 1970-01-01 UTC
  std::shared_ptr<const std::string> commit_msg;  // null: none
  bool immediate_renew = true;

  // What the document's own commits use: no origin, timestamp or message, no renewal.
  static CommitOptions without_renewal() {
    CommitOptions options;
    options.immediate_renew = false;
    return options;
  }
};

}  // namespace vimo
