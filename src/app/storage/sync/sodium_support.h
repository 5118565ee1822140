#pragma once
// libsodium set-up shared by the sync code: the library is initialised once per process before
// its first use (its random source and ciphers need it).

namespace tavlo::app {

// Initialises libsodium on the first call; later calls return at once. Throws when the library
// cannot start (no usable random source), which ends the running task.
void ensure_sodium();

}  // namespace tavlo::app
