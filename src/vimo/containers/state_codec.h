#pragma once
// Pieces the state encoders and decoders share: the peer register that numbers peers for a peer
// table, and the full-id table's columns.

#include <string_view>
#include <unordered_map>
#include <vector>

#include "vimo/core/errors.h"
#include "vimo/core/ids.h"
#include "vimo/encoding/column_kinds.h"
#include "vimo/encoding/column_table.h"

namespace vimo {

// Numbers peers in order of first use.
class PeerRegister {
 public:
  std::uint64_t index(PeerID peer) {
    auto [at, added] = index_.emplace(peer, peers_.size());
    if (added) peers_.push_back(peer);
    return at->second;
  }
  const std::vector<PeerID>& peers() const { return peers_; }

 private:
  std::unordered_map<PeerID, std::uint64_t> index_;
  std::vector<PeerID> peers_;
};

using FullIdTableWriter =
    TableWriter<DeltaRle<std::uint64_t>, DeltaRle<std::int32_t>, DeltaRle<std::int32_t>>;
using FullIdTableReader =
    TableReader<DeltaRle<std::uint64_t>, DeltaRle<std::int32_t>, DeltaRle<std::int32_t>>;

inline void append_full_id(FullIdTableWriter& table, PeerRegister& peers, const IdFull& id) {
  table.append(peers.index(id.peer), id.counter,
               static_cast<std::int32_t>(static_cast<std::int64_t>(id.lamport) - id.counter));
}

// "{context}: {column error}"-style wrapping of a column failure.
inline VimoError column_failure(std::string_view prefix, const ColumnError& error) {
  return VimoError::decode(std::string(prefix) + error.message());
}

}  // namespace vimo
