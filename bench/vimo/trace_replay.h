#pragma once
// Replaying a recorded editing session (editing_trace.h) through a Vimo document's text, as the
// benchmarks and the stored-bytes check do.

#include <cstddef>
#include <optional>
#include <string>

#include "editing_trace.h"
#include "vimo/doc/vimo_doc.h"
#include "vimo/handler/text_handler.h"

namespace bench {

// Replays the trace's transactions [begin, end) into `text` with every position shifted by `base`
// characters, committing `doc` after each transaction. Answers what failed, or nothing.
inline std::optional<std::string> replay_trace(vimo::VimoDoc& doc, const vimo::TextHandler& text,
                                               const Trace& trace, std::size_t end,
                                               std::size_t base = 0, std::size_t begin = 0) {
  std::size_t patch = begin == 0 ? 0 : trace.txn_ends[begin - 1];
  for (std::size_t t = begin; t < end; ++t) {
    for (; patch < trace.txn_ends[t]; ++patch) {
      const Patch& p = trace.patches[patch];
      if (p.removed > 0) {
        if (auto done = text.remove(base + p.pos, p.removed, vimo::PositionUnit::unicode); !done) {
          return "delete: " + done.error().message();
        }
      }
      if (!p.inserted.empty()) {
        if (auto done = text.insert(base + p.pos, p.inserted, vimo::PositionUnit::unicode); !done) {
          return "insert: " + done.error().message();
        }
      }
    }
    doc.commit();
  }
  return std::nullopt;
}

}  // namespace bench
