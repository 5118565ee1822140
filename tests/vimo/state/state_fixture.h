#pragma once
// A document state over a fresh arena, driven through its transaction protocol: each local
// operation is one transaction of one op, as a handler and commit would run it.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "vimo/kv_store/mem_kv_store.h"
#include "vimo/state/doc_state.h"

namespace vimo::testing {

struct StateFixture {
  SharedArena arena;
  std::shared_ptr<std::atomic<PeerID>> peer = std::make_shared<std::atomic<PeerID>>(1);
  DocState state{arena, peer};
  Counter next = 0;
  Lamport lamport = 0;

  ContainerIdx root(std::string_view name, ContainerType type) {
    return arena.register_container(ContainerID::new_root(name, type));
  }
  // The id the next operation gets: a child container created by it is named after it.
  ContainerID next_child(ContainerType type) const {
    return ContainerID::normal(peer->load(), next, type);
  }

  VimoResult<void> op(ContainerIdx container, RawOpContent content) {
    EXPECT_TRUE(state.start_txn(InternalString(""), TriggerKind::local).has_value());
    const std::size_t len = content.atom_len();
    RawOp raw{ID{peer->load(), next}, lamport, container, content};
    const Op stored = arena.convert_raw_op(std::move(content), next, container);
    auto result = state.apply_local_op(raw, stored);
    if (result) {
      next += static_cast<Counter>(len);
      lamport += static_cast<Lamport>(len);
      state.commit_txn(ID{peer->load(), next - 1});
    } else {
      state.abort_txn();
    }
    return result;
  }
  void set(ContainerIdx map, std::string key, std::optional<VimoValue> value) {
    ASSERT_TRUE(op(map, RawOpContent{OpContent(MapSet{InternalString(key), std::move(value)})}));
  }
  void increment(ContainerIdx counter, double delta) {
    ASSERT_TRUE(op(counter, RawOpContent{OpContent(FutureOp(CounterIncrement{delta}))}));
  }
  void insert(ContainerIdx list, std::size_t pos, VimoList values) {
    ASSERT_TRUE(op(list, RawOpContent{RawInsertValues{std::move(values), pos}}));
  }
};

// A state section built from records: (id, record) pairs, plus "fr" when given.
inline Bytes state_section(const std::vector<std::pair<ContainerID, Bytes>>& records,
                           std::optional<Frontiers> frontiers = std::nullopt) {
  MemKvStore kv;
  for (const auto& [id, record] : records) kv.set(id.to_bytes(), record);
  if (frontiers) {
    const std::string key = "fr";
    kv.set(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
           Bytes(frontiers->encode()));
  }
  return kv.export_all();
}

// Every record of a store's key-value store, by container id.
inline std::vector<std::pair<ContainerID, Bytes>> records_of(InnerStore& store) {
  std::vector<std::pair<ContainerID, Bytes>> out;
  for (const auto& [key, value] : store.kv().entries()) {
    out.emplace_back(ContainerID::from_bytes(key.span()), value);
  }
  return out;
}

inline std::vector<std::uint8_t> bytes_of(const Bytes& b) {
  return {b.span().begin(), b.span().end()};
}

// The recorded diff of an import (or of another trigger) that moves the state to `version`.
inline RecordedDiff import_of(std::vector<RecordedContainerDiff> diffs, Frontiers version,
                              TriggerKind trigger = TriggerKind::import) {
  for (auto& d : diffs) d.mode = DiffMode::import;
  return RecordedDiff{InternalString(""), trigger, std::move(diffs), std::move(version)};
}

}  // namespace vimo::testing
