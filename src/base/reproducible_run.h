#pragma once
// A seam for tests that compare the bytes two builds store: while a reproducible run is set, what
// would differ between two runs of one program comes from the run instead.
//
//   - now_utc() (and so every stamp taken from it) answers the run's time, which moves only when
//     the test sets it again;
//   - a new time-ordered UUID takes that time, a counter that starts again from 0 whenever the
//     time is set, and random bits derived from both;
//   - a new Vimo document (and a renewal of its peer id) takes the run's peer id. Documents
//     that fork from one another, are edited apart and merged again would meet as one peer with
//     two histories: a test gives the other device's documents a peer id of their own.
//
// The clock and the peer ids depend only on what the test set, not on how many reads or draws
// came before, so a change that reads the clock or makes documents more or fewer times (a load
// kept instead of repeated) still stores the same bytes; the UUIDs of one step are numbered in
// the order drawn (temporary names of atomic replacements among them). Draws that leave nothing
// in stored files stay random: durable writes' temporary names (two writers at once must not
// meet) and the sealing nonces.
// The application never sets one.

#include <cstdint>
#include <optional>

namespace tavlo {

struct ReproducibleRun {
  std::int64_t now_ms = 0;          // Unix milliseconds answered as the current time
  std::uint64_t document_peer = 1;  // the peer id of every new Vimo document (not 2^64 - 1)
};

// Sets the run (none: the system's clock and random source again) and starts the UUID counter
// again.
void set_reproducible_run(std::optional<ReproducibleRun> run);
std::optional<ReproducibleRun> reproducible_run();

// Under a run: the next UUID counter of the run's current time (0, 1, ...).
std::uint64_t next_reproducible_uuid_counter();

}  // namespace tavlo
