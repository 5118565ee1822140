/*
 * Builds ops and changes whose payloads live in the same arena that the store under test reads. An
 * op builder first allocates its content in the arena, then wraps the resulting slice with a
 * counter and one of the registered roots; make_change bundles such ops with an id, lamport and
 * dependencies for insertion. Counters are never assigned here, so callers must keep them
 * contiguous themselves. Ops must go to the store of the fixture that made them, because their
 * slices and container indexes belong to its arena.
 */
#pragma once
// A change store over a fresh arena with one text, one list and one map root, and builders for
// the changes the tests insert.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vimo/change_store/change_store.h"

namespace vimo::testing {

// The peers of the store tests.
inline constexpr PeerID A = 1, B = 2;

class CapturedWarnings : public LogSink {
 public:
  bool accepts(LogLevel, std::string_view) const override { return true; }
  void record(LogLevel level, std::string_view target, std::string_view message) override {
    // Checked on every message, so a log line of another level or target fails the running test.
    EXPECT_EQ(level, LogLevel::warn);
    EXPECT_EQ(target, kChangeStoreTarget);
    lines.emplace_back(message);
  }
  std::vector<std::string> lines;
};

struct StoreFixture {
  // Members initialize in declaration order: the arena and interval must precede the store built
  // from them, and the arena must precede the roots registered in it.
  SharedArena arena;
  MergeInterval interval = std::make_shared<std::atomic<std::int64_t>>(1000);
  ChangeStore store{arena, interval};
  ContainerIdx text = arena.register_container(ContainerID::new_root("t", ContainerType::text()));
  ContainerIdx list = arena.register_container(ContainerID::new_root("l", ContainerType::list()));
  ContainerIdx map = arena.register_container(ContainerID::new_root("m", ContainerType::map()));

  Op text_op(std::string_view content, Counter counter, std::uint32_t pos = 0) {
    const auto r = arena.alloc_str(content);
    const auto start = static_cast<std::uint32_t>(r.unicode_start);
    // The length counts Unicode positions, not bytes: text placed at [6000, 6005) gets start 6000
    // and length 5.
    return text_at(r.slice, start, static_cast<std::uint32_t>(r.unicode_end) - start, counter, pos);
  }
  // Unicode positions [start, end) of text already in the arena (one allocation keeps slices of
  // it joinable).
  Op text_range(std::uint32_t start, std::uint32_t end, Counter counter, std::uint32_t pos) {
    return text_at(arena.slice_by_unicode(start, end), start, end - start, counter, pos);
  }
  // `start` is where the text lies in the arena, while `pos` is where the op inserts it in the
  // document.
  Op text_at(const ArenaSlice& slice, std::uint32_t start, std::uint32_t len, Counter counter,
             std::uint32_t pos) {
    list_op::InsertText insert;
    insert.slice = slice;
    insert.unicode_start = start;
    insert.unicode_len = len;
    insert.pos = pos;
    Op op;
    op.content = OpContent(std::move(insert));
    op.counter = counter;
    op.container = text;
    return op;
  }
  Op list_op(std::size_t n, Counter counter) {
    const auto [start, end] = arena.alloc_values(std::vector<VimoValue>(n, VimoValue::from_i64(1)));
    list_op::Insert insert;
    insert.slice = SliceRange{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)};
    Op op;
    op.content = OpContent(std::move(insert));
    op.counter = counter;
    op.container = list;
    return op;
  }
  // The key is fixed, so repeated calls write the same map entry and differ only in counter and
  // value.
  Op set_op(Counter counter, std::int64_t value = 1) {
    return Op{MapSet{"k", VimoValue::from_i64(value)}, counter, map};
  }
};

}  // namespace vimo::testing

namespace vimo {
// Declared in the namespace of ID because GoogleTest finds PrintTo by argument-dependent lookup.
inline void PrintTo(const ID& id, std::ostream* out) { *out << id.to_string(); }
}  // namespace vimo

namespace vimo::testing {

// A null message leaves the change without one, whereas "" stores an empty message.
inline Change make_change(PeerID peer, Counter counter, Lamport lamport, std::vector<Op> ops,
                          Frontiers deps = {}, std::int64_t timestamp = 0,
                          const char* message = nullptr) {
  return Change{ID{peer, counter},
                lamport,
                std::move(deps),
                timestamp,
                message == nullptr ? nullptr : std::make_shared<const std::string>(message),
                std::move(ops)};
}

// The next change of `peer` after `counter - 1`, depending on it.
inline Frontiers after(PeerID peer, Counter counter) {
  // Counter 0 has no predecessor and gets no dependency; counter 10 depends on op 9.
  return counter == 0 ? Frontiers() : Frontiers(ID{peer, counter - 1});
}

}  // namespace vimo::testing
