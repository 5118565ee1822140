/*
 * Builds a table layout in which each key of a fixed set has a slot of its own, with as many slots
 * as keys. Keys are hashed into small buckets, and for each bucket a displacement pair is searched
 * that sends its members to free slots. If a bucket finds none, the whole attempt starts again
 * with another seed. A lookup must use the same hash and slot formula, so changing either one
 * invalidates tables already generated.
 */
#include "app/assets/perfect_hash.h"

#include <algorithm>
#include <numeric>
#include <unordered_set>

namespace tavlo::app {

namespace {

constexpr std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// An average, not a limit: 9 keys give (9 + 3) / 4 = 3 buckets, and one of them may hold more than
// 4.
constexpr std::size_t kKeysPerBucket = 4;
constexpr int kSeedAttempts = 64;

}  // namespace

KeyHash hash_key(std::string_view key, std::uint64_t seed) {
  // FNV-1a over the bytes, then two finalisers so that g, f1 and f2 are independent enough.
  std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  // Reading bytes as unsigned keeps those from 0x80 up from being sign-extended, so the hash is
  // the same on platforms where char is signed.
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  const std::uint64_t a = mix64(h);
  const std::uint64_t b = mix64(h ^ 0x9e3779b97f4a7c15ULL);
  return {static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a),
          static_cast<std::uint32_t>(b)};
}

std::optional<PerfectHash> build_perfect_hash(std::span<const std::string_view> keys) {
  const std::size_t n = keys.size();
  {
    // Equal keys hash alike under every seed and could never be separated, so they are refused
    // before the search.
    std::unordered_set<std::string_view> distinct(keys.begin(), keys.end());
    if (distinct.size() != n) return std::nullopt;
  }
  PerfectHash result;
  if (n == 0) {
    // One pair keeps the bucket modulo in perfect_hash_slot from dividing by zero; the slot count
    // is still 0, so an empty table must not be looked up.
    result.displacements.push_back({0, 0});
    return result;
  }
  const std::size_t bucket_count = (n + kKeysPerBucket - 1) / kKeysPerBucket;

  for (int attempt = 0; attempt < kSeedAttempts; ++attempt) {
    // Seeds depend only on the attempt number, so the same keys in the same order give the same
    // table.
    const std::uint64_t seed = mix64(0x5441564c4f000000ULL + static_cast<std::uint64_t>(attempt));
    std::vector<KeyHash> hashes(n);
    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    for (std::size_t i = 0; i < n; ++i) {
      hashes[i] = hash_key(keys[i], seed);
      buckets[hashes[i].g % bucket_count].push_back(i);
    }
    std::vector<std::size_t> order(bucket_count);
    std::iota(order.begin(), order.end(), 0);
    // Large buckets go first, while most slots are free; single keys fit easily into what is left.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return buckets[a].size() > buckets[b].size();
    });

    std::vector<bool> taken(n, false);
    std::vector<Displacement> displacements(bucket_count, Displacement{0, 0});
    std::vector<std::size_t> slot_of_key(n);
    std::vector<std::size_t> trial;
    bool ok = true;
    for (std::size_t b : order) {
      const auto& members = buckets[b];
      if (members.empty()) continue;
      bool placed = false;
      // Values from n up would only repeat slots, since the slot is taken mod n.
      for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          trial.clear();
          bool fits = true;
          for (std::size_t k : members) {
            // Must equal the formula in perfect_hash_slot. With f2 = 7, f1 = 5, d1 = 1, d2 = 3 and
            // n = 10, the slot is 15 mod 10 = 5.
            const std::uint64_t mixed = static_cast<std::uint64_t>(hashes[k].f2) +
                                        static_cast<std::uint64_t>(hashes[k].f1) * d1 + d2;
            const std::size_t slot = static_cast<std::size_t>(mixed % n);
            if (taken[slot] || std::find(trial.begin(), trial.end(), slot) != trial.end()) {
              fits = false;
              break;
            }
            trial.push_back(slot);
          }
          if (!fits) continue;
          // Slots are claimed only once the whole bucket fits, so a failed trial leaves nothing to
          // undo.
          for (std::size_t j = 0; j < members.size(); ++j) {
            taken[trial[j]] = true;
            slot_of_key[members[j]] = trial[j];
          }
          displacements[b] = {d1, d2};
          placed = true;
        }
      }
      if (!placed) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    result.seed = seed;
    result.displacements = std::move(displacements);
    result.slot_of_key = std::move(slot_of_key);
    return result;
  }
  // Distinct keys can end here too, when all 64 seeds have failed.
  return std::nullopt;
}

}  // namespace tavlo::app
