/*
 * Checks the locks and the key-value wrapper of the core. A guard released by an exception poisons
 * its lock, and later acquisitions raise a fault naming the lock and the caller; the tests vary
 * when the exception starts and which kind of guard is held. The wrapper tests run over an
 * in-memory store and check that copies act on one store and that entries are compared by key and
 * value.
 */
#include "vimo/core/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "memory_kv_store.h"
#include "vimo/core/kv_store.h"

namespace vimo {
namespace {

// Raises the fault text of the lock's next acquisition, or "" when it succeeds.
template <class Acquire>
std::string fault_of(Acquire&& acquire) {
  try {
    acquire();
    return "";
  } catch (const InternalFault& fault) {
    return fault.text();
  }
}

TEST(VimoMutex, AFailureWhileHeldPoisonsIt) {
  // Each test gives its lock a LockGroup of its own, so no other lock takes part.
  VimoMutex<int> state(std::make_shared<LockGroup>(), LockKind::state, 1);
  EXPECT_THROW(
      {
        auto guard = state.lock();
        *guard = 2;
        throw std::runtime_error("the holder fails");
      },
      std::runtime_error);
  // No guard is left, yet a poisoned lock reports itself as locked.
  EXPECT_TRUE(state.is_locked());
  const std::string text = fault_of([&] { state.lock(); });
  EXPECT_TRUE(text.starts_with("poisoned VimoMutex at ")) << text;
  EXPECT_NE(text.find("locks_test.cpp"), std::string::npos) << text;  // the acquiring caller
  // It stays poisoned.
  EXPECT_NE(fault_of([&] { state.lock(); }), "");
}

TEST(VimoMutex, AFailureAfterReleaseDoesNotPoison) {
  VimoMutex<int> oplog(std::make_shared<LockGroup>(), LockKind::oplog, 1);
  EXPECT_THROW(
      {
        { *oplog.lock() = 5; }
        throw std::runtime_error("after release");
      },
      std::runtime_error);
  // The guard was a temporary inside the inner braces and had ended before the throw, so the value
  // 5 stands and the lock stays usable.
  EXPECT_EQ(*oplog.lock(), 5);
  EXPECT_FALSE(oplog.is_locked());
}

TEST(VimoMutex, GuardTakenDuringUnwindingPoisonsOnlyOnAFurtherFailure) {
  VimoMutex<int> lock(std::make_shared<LockGroup>(), LockKind::transaction, 0);
  struct CleanUp {
    VimoMutex<int>* lock;
    // One exception is already in flight when this guard is taken and still the same one when it
    // is released. Poisoning must therefore depend on a new failure during the hold, not on the
    // count being above zero.
    ~CleanUp() { *lock->lock() += 1; }  // runs while an exception unwinds
  };
  EXPECT_THROW(
      {
        CleanUp clean{&lock};
        throw std::runtime_error("x");
      },
      std::runtime_error);
  EXPECT_EQ(*lock.lock(), 1);
}

// The locks read the count of exceptions in flight from the thread's exception globals; it must
// agree with the library's answer, in a thread's first use too and while unwinding.
TEST(VimoMutex, ExceptionsInFlightAgreeWithTheLibrary) {
  struct Probe {
    int* seen;
    int* expected;
    ~Probe() {
      *seen = detail::exceptions_in_flight();
      *expected = std::uncaught_exceptions();
    }
  };
  const auto check = [] {
    EXPECT_EQ(detail::exceptions_in_flight(), 0);
    // The two start values differ, so the comparison fails if the probe's destructor never runs.
    int seen = -1;
    int expected = -2;
    try {
      Probe probe{&seen, &expected};
      throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(detail::exceptions_in_flight(), 0);
  };
  check();
  // A new thread has not touched its exception state yet, which covers the first use.
  std::thread other(check);
  other.join();
}

TEST(VimoMutex, IsLockedWhileAnotherThreadHoldsIt) {
  VimoMutex<int> lock(std::make_shared<LockGroup>(), LockKind::diff_calculator, 0);
  auto guard = lock.lock();
  std::atomic<bool> seen{false};
  // Asked from a second thread, since the answer must not depend on who holds the lock. The join
  // comes before `seen` is read.
  std::thread other([&] { seen = lock.is_locked(); });
  other.join();
  EXPECT_TRUE(seen);
  EXPECT_EQ(lock.kind(), LockKind::diff_calculator);
}

TEST(PlainLocks, PoisonWithTheirOwnNames) {
  Mutex<int> mutex(0);
  RwLock<int> rwlock(0);
  EXPECT_THROW(
      {
        auto guard = mutex.lock();
        throw std::runtime_error("x");
      },
      std::runtime_error);
  // The fault text tells the lock types apart: "mutex" and "rwlock" here, "VimoMutex" for the lock
  // above.
  EXPECT_TRUE(fault_of([&] { mutex.lock(); }).starts_with("poisoned mutex at "));

  // A failing reader leaves the lock sound; a failing writer poisons it for readers too.
  EXPECT_THROW(
      {
        auto guard = rwlock.read();
        throw std::runtime_error("x");
      },
      std::runtime_error);
  EXPECT_EQ(*rwlock.read(), 0);
  EXPECT_THROW(
      {
        auto guard = rwlock.write();
        throw std::runtime_error("x");
      },
      std::runtime_error);
  EXPECT_TRUE(fault_of([&] { rwlock.read(); }).starts_with("poisoned rwlock at "));
  EXPECT_TRUE(fault_of([&] { rwlock.write(); }).starts_with("poisoned rwlock at "));
}

TEST(PlainLocks, GuardCounterUnderContention) {
  Mutex<int> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // The temporary guard lives to the end of the statement, so the read, the addition and the
      // write all happen under the lock. Otherwise updates would be lost and the total would miss
      // 4 * 10'000.
      for (int i = 0; i < 10'000; ++i) *counter.lock() += 1;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(*counter.lock(), 40'000);
}

Bytes text(std::string_view s) { return Bytes::copy_of(s); }

KvWrapper store_with(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  KvWrapper store(std::make_unique<testing::MemoryKvStore>());
  for (const auto& [key, value] : entries) store.set(text(key).span(), text(value));
  return store;
}

TEST(KvWrapper, RemoveSameEntries) {
  KvWrapper same = store_with({{"a", "1"}, {"b", "2"}});
  // The store is its own argument here, so the call has to cope with both sides being the same
  // store; all entries match and it ends up empty.
  same.remove_same_entries(same);
  EXPECT_TRUE(same.is_empty());

  KvWrapper mine = store_with({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  const KvWrapper theirs = store_with({{"a", "1"}, {"b", "other"}, {"d", "4"}});
  mine.remove_same_entries(theirs);
  // "a" matches in key and value and goes. "b" stays because its value differs, and "c" because
  // the other store lacks it.
  const std::map<Bytes, Bytes> expected = {{text("b"), text("2")}, {text("c"), text("3")}};
  EXPECT_EQ(mine.entries_ordered(), expected);
  EXPECT_EQ(theirs.entries_ordered().size(), 3u);  // the other store keeps everything
}

TEST(KvWrapper, CopiesShareTheStoreAndEntriesAreOwned) {
  const KvWrapper store = store_with({{"k2", "v2"}, {"k1", "v1"}});
  const KvWrapper copy = store;
  EXPECT_TRUE(copy.same_store(store));
  // Removing through the copy works although it is const, and the original sees it, because a
  // wrapper is a handle to a shared store.
  copy.remove(text("k2").span());
  EXPECT_FALSE(store.get(text("k2").span()));
  EXPECT_EQ(store.get(text("k1").span()), text("v1"));

  const std::vector<KvEntry> entries = store.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, text("k1"));
  // Counts from the back, so next_back has to end the scan as well.
  const std::size_t count = store.with_all_entries([](KvScan& scan) {
    std::size_t n = 0;
    while (scan.next_back()) ++n;
    return n;
  });
  EXPECT_EQ(count, 1u);

  // Export and import must be a round trip into a fresh store, without sharing it.
  KvWrapper restored(std::make_unique<testing::MemoryKvStore>());
  ASSERT_TRUE(restored.import_all(store.export_all().span()));
  EXPECT_EQ(restored.entries_ordered(), store.entries_ordered());
}

}  // namespace
}  // namespace vimo
