/*
 * Replaces the global allocation and deallocation operators with ones built on malloc and free
 * that keep running totals in shared atomics. The allocating forms end in counted_alloc and the
 * freeing forms in release, which takes off the same usable size that count_live added. A check
 * resets a total, runs the step it measures, then reads the total. The totals cover the whole
 * process, so work on other threads is included.
 */
#include "support/allocation_counter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_largest{0};
std::atomic<std::size_t> g_count{0};
// No reset touches this one: it follows the blocks held right now, and zeroing it would make later
// frees wrap below zero.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
std::atomic<std::size_t> g_baseline{0};

void count_live(void* p) {
  // fetch_add answers the value before the addition, so the size is added once more: with 100
  // bytes held and a 24-byte block, live is 124.
  const std::size_t live =
      g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop also ends when another thread has already stored a
  // higher one.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

void release(void* p) {
  if (p == nullptr) return;
  // The size has to be read before free, while the block still belongs to us.
  g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

void* counted_alloc(std::size_t n) {
  // Count and largest size are recorded before malloc runs, so a request that fails still shows in
  // both.
  g_count.fetch_add(1, std::memory_order_relaxed);
  std::size_t seen = g_largest.load(std::memory_order_relaxed);
  while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
  // malloc, so that AddressSanitizer still watches every block through its malloc interceptor.
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    count_live(p);
    return p;
  }
  throw std::bad_alloc();
}

// Keeps the probe allocation observable, so the compiler cannot drop it.
void* volatile g_probe = nullptr;

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
// The nothrow forms too (std::stable_sort's buffer uses them): a block from the runtime's own
// new freed by ours would be a new/free mismatch under AddressSanitizer.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  // counted_alloc reports failure by throwing, which would terminate the program if it left a
  // noexcept function.
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace tavlo::testing {

void reset_largest_allocation() { g_largest.store(0, std::memory_order_relaxed); }

void reset_allocation_count() { g_count.store(0, std::memory_order_relaxed); }

std::size_t allocation_count() { return g_count.load(std::memory_order_relaxed); }

std::size_t largest_allocation() { return g_largest.load(std::memory_order_relaxed); }

// With 1000 bytes live at the reset and a later high of 1500, peak_live_bytes() answers 500.
void reset_peak_live_bytes() {
  const std::size_t live = g_live.load(std::memory_order_relaxed);
  g_baseline.store(live, std::memory_order_relaxed);
  g_peak.store(live, std::memory_order_relaxed);
}

std::size_t peak_live_bytes() {
  return g_peak.load(std::memory_order_relaxed) - g_baseline.load(std::memory_order_relaxed);
}

// Clears the largest size before and after its 3 MiB probe, so call it before the measurement, not
// in the middle. The allocation count and the peak do keep the probe.
bool allocation_counting_works() {
  constexpr std::size_t kProbe = std::size_t{3} << 20;
  reset_largest_allocation();
  g_probe = ::operator new(kProbe);
  ::operator delete(g_probe);
  g_probe = nullptr;
  const bool works = largest_allocation() >= kProbe;
  reset_largest_allocation();
  return works;
}

}  // namespace tavlo::testing
