#pragma once
// Independent pieces of one job spread over a few threads: the caller works on the pieces too,
// and a process-wide pool of helpers joins in when it is free. Used where an import checks many
// blocks that do not depend on each other.

#include <cstddef>
#include <functional>

namespace vimo {

// Runs `piece(i)` once for every i in [0, count), on the calling thread and up to three helper
// threads, and returns when all have run. Pieces must not depend on each other's order; each
// should write only what belongs to its own index, so that the caller can read the results in
// index order and answer as a serial loop would. With `parallel` false, or a single piece,
// everything runs on the caller in order. An exception thrown by a piece is rethrown here once
// every piece has run: the one of the lowest index.
void run_pieces(std::size_t count, bool parallel, const std::function<void(std::size_t)>& piece);

}  // namespace vimo
