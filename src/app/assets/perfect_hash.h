#pragma once
// Hash-and-displace perfect hashing over a fixed key set. A key hashes once; the hash picks a
// bucket, the bucket's displacement pair picks one slot, and the caller compares the key stored
// in that slot. Built by the asset-map generator at build time, and at run time for test maps.
//
// Slot of a key: (f2 + f1 * d1 + d2) mod n, with (g, f1, f2) from the key's hash and
// (d1, d2) the displacement pair of bucket g mod (number of buckets).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tavlo::app {

struct Displacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

struct KeyHash {
  std::uint32_t g;
  std::uint32_t f1;
  std::uint32_t f2;
};

KeyHash hash_key(std::string_view key, std::uint64_t seed);

// Slot index of `key` in a table of `slots` entries; `displacements` must not be empty.
inline std::size_t perfect_hash_slot(std::string_view key, std::uint64_t seed,
                                     std::span<const Displacement> displacements,
                                     std::size_t slots) {
  const KeyHash h = hash_key(key, seed);
  const Displacement& d = displacements[h.g % displacements.size()];
  const std::uint64_t mixed =
      static_cast<std::uint64_t>(h.f2) + static_cast<std::uint64_t>(h.f1) * d.d1 + d.d2;
  return static_cast<std::size_t>(mixed % slots);
}

struct PerfectHash {
  std::uint64_t seed = 0;
  std::vector<Displacement> displacements;
  std::vector<std::size_t> slot_of_key;  // slot_of_key[i]: the slot of keys[i]
};

// Builds a perfect hash of distinct `keys`; nothing when the keys are not distinct.
std::optional<PerfectHash> build_perfect_hash(std::span<const std::string_view> keys);

}  // namespace tavlo::app
