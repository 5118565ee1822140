/*
 * Runs sodium_init under call_once: concurrent first callers wait, and after a throw the next call
 * retries.
 */
#include "app/storage/sync/sodium_support.h"

#include <sodium.h>

#include <mutex>
#include <stdexcept>

namespace tavlo::app {

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  });
}

}  // namespace tavlo::app
