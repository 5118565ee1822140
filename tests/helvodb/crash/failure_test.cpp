// An injected failure at each call of every write: the call fails, memory is unchanged, the
// files keep nothing of it, and the store goes on working; a failure whose cut-back fails too
// makes the store refuse writes until reopened.

#include <gtest/gtest.h>

#include <functional>

#include "base/fs_fault_injection.h"
#include "crash_support.h"
#include "support/temp_dir.h"

namespace helvodb::crash {
namespace {
using tavlo::FsCall;

// What a caller can see of both stores.
struct Seen {
  std::map<std::uint64_t, std::vector<float>> vectors;
  std::map<std::uint64_t, JsonValue> payloads;
  std::uint64_t cursor = 0;
  std::uint64_t log_length = 0;
  bool operator==(const Seen&) const = default;
};

Seen seen(Stores& s) {
  Seen out;
  for (std::uint64_t id : s.vectors->ids()) out.vectors[id] = s.vectors->retrieve(id)->value();
  for (std::uint64_t id : s.payloads->ids()) out.payloads[id] = s.payloads->retrieve(id)->value();
  out.cursor = s.vectors->write_cursor();
  out.log_length = s.payloads->log_length();
  return out;
}

struct Op {
  const char* name;
  std::function<bool(Stores&)> run;
};

TEST(InjectedFailureTest, EveryCallOfEveryWriteFailsCleanly) {
  std::vector<VectorItem> big_batch;  // more than the 8 KiB buffer: written out at once
  for (std::uint64_t id = 50; id < 200; ++id) big_batch.emplace_back(id, vec(id, 3));
  const std::vector<Op> ops = {
      {"vector store", [](Stores& s) { return s.vectors->store(7, vec(7, 1)).has_value(); }},
      {"vector store new", [](Stores& s) { return s.vectors->store(8, vec(8)).has_value(); }},
      {"vector batch", [&](Stores& s) { return s.vectors->store_batch(big_batch).has_value(); }},
      {"vector delete", [](Stores& s) { return s.vectors->remove(1).has_value(); }},
      {"vector flush",
       [](Stores& s) {
         return s.vectors->store_batch({{9, vec(9)}}).has_value() && s.vectors->flush().has_value();
       }},
      {"payload store", [](Stores& s) { return s.payloads->store(7, payload(7, 1)).has_value(); }},
      {"payload batch",
       [](Stores& s) {
         return s.payloads->store_batch({{8, payload(8)}, {1, payload(1, 4)}}).has_value();
       }},
      {"payload delete", [](Stores& s) { return s.payloads->remove(1).has_value(); }},
  };
  const FsCall kinds[] = {FsCall::append, FsCall::fsync, FsCall::msync};
  int failures = 0;
  for (const Op& op : ops) {
    for (FsCall kind : kinds) {
      for (int nth = 1; nth <= 2; ++nth) {
        const std::string where = std::string(op.name) + ", call " +
                                  std::to_string(static_cast<int>(kind)) + " #" +
                                  std::to_string(nth);
        ScratchDir dir;
        Stores s{dir.path()};
        ASSERT_TRUE(s.open());
        ASSERT_TRUE(s.vectors->store_batch({{1, vec(1)}, {7, vec(7)}}).has_value());
        ASSERT_TRUE(s.vectors->flush().has_value());
        ASSERT_TRUE(s.payloads->store(1, payload(1)).has_value());
        const Seen before = seen(s);
        tavlo::inject_fs_fault_for_testing(kind, nth, EIO);
        const bool ok = op.run(s);
        const bool fired = tavlo::clear_fs_fault_for_testing();
        if (!fired) {
          EXPECT_TRUE(ok) << where;
          continue;
        }
        EXPECT_FALSE(ok) << where;
        ++failures;
        if (op.name != std::string("vector flush")) {
          EXPECT_EQ(seen(s), before) << where;
        }
        // The store goes on, and a reopen shows exactly what memory shows.
        ASSERT_TRUE(s.vectors->store(20, vec(20)).has_value()) << where;
        ASSERT_TRUE(s.payloads->store(20, payload(20)).has_value()) << where;
        ASSERT_TRUE(s.vectors->flush().has_value()) << where;
        const Seen after = seen(s);
        s.close();
        ASSERT_TRUE(s.open()) << where;
        Seen reopened = seen(s);
        reopened.cursor = after.cursor;  // the replay may place vectors differently
        EXPECT_EQ(reopened.vectors, after.vectors) << where;
        EXPECT_EQ(reopened.payloads, after.payloads) << where;
      }
    }
  }
  EXPECT_GE(failures, 12);  // the faults reached the calls of every operation
}

TEST(InjectedFailureTest, AFailedCutBackRefusesWritesUntilReopened) {
  ScratchDir dir;
  Stores s{dir.path()};
  ASSERT_TRUE(s.open());
  ASSERT_TRUE(s.vectors->store(1, vec(1)).has_value());
  ASSERT_TRUE(s.payloads->store(1, payload(1)).has_value());
  // The append fails and so does every later call, the cut-back included.
  tavlo::inject_fs_crash_for_testing(FsCall::append, 1);
  EXPECT_FALSE(s.vectors->store(2, vec(2)).has_value());
  EXPECT_FALSE(s.payloads->store(2, payload(2)).has_value());
  tavlo::clear_fs_fault_for_testing();
  auto refused = s.vectors->store(3, vec(3));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "the log could not be cut back after a failed write; reopen the store to write again");
  EXPECT_FALSE(s.vectors->remove(1).has_value());
  EXPECT_FALSE(s.payloads->store(3, payload(3)).has_value());
  s.close();
  ASSERT_TRUE(s.open());
  EXPECT_EQ(s.vectors->retrieve(1)->value(), vec(1));
  EXPECT_EQ(s.payloads->retrieve(1)->value(), payload(1));
  EXPECT_TRUE(s.vectors->store(3, vec(3)).has_value());
  EXPECT_TRUE(s.payloads->store(3, payload(3)).has_value());
}

}  // namespace
}  // namespace helvodb::crash
