/*
 * Keeps a statement's time limit by its own clock, gives each variable name a slot, and answers
 * each binding set once. BindingSetSeen::insert writes a set as words of variable code and id,
 * hashes them, and probes an open-addressed table whose entries point into one shared arena. The
 * key, code tables and arena are members changed on insert without a lock, so one instance must
 * not be used by two threads at once.
 */
#include "helvodb/exec/match_types.h"

namespace helvodb::exec {

std::unique_ptr<MatchGuard> MatchGuard::from_limits(const GuardrailLimits& limits,
                                                    MonotonicClock clock) {
  auto g = std::make_unique<MatchGuard>();
  g->max_cardinality = limits.max_cardinality;
  g->timeout_ms = limits.timeout_ms;
  g->max_depth = limits.max_depth;
  g->clock = std::move(clock);
  // Read only after the clock is in place: elapsed_ms subtracts this from the same clock, and
  // times from two clocks cannot be compared.
  g->started_at = g->clock();
  return g;
}

std::uint64_t MatchGuard::elapsed_ms() const {
  const auto elapsed = clock() - started_at;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // A clock reading earlier than started_at gives 0; a plain cast would wrap to a huge value and
  // trip the deadline.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

HelvoResult<void> MatchGuard::check_deadline() const {
  if (timeout_ms == 0) return {};
  const std::uint64_t elapsed = elapsed_ms();
  // Reaching the limit already fails: with timeout_ms 50, an elapsed 50 fails, while 49.9 is
  // truncated to 49 and passes.
  if (elapsed >= timeout_ms) return helvo_fail(to_error(violation::Timeout{timeout_ms, elapsed}));
  return {};
}

}  // namespace helvodb::exec

namespace helvodb::exec {

namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 29);
}

}  // namespace

BindingNames::BindingNames(std::vector<std::string> names) : names_(std::move(names)) {
  std::ranges::sort(names_);
  // unique drops only neighbouring duplicates, hence the sort first: b, a, b becomes a, b, and b
  // has slot 1.
  names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
}

std::shared_ptr<const BindingNames> BindingNames::of(std::vector<std::string> names) {
  return std::make_shared<const BindingNames>(std::move(names));
}

std::optional<std::size_t> BindingNames::slot(std::string_view name) const {
  const auto it = std::lower_bound(names_.begin(), names_.end(), name,
                                   [](const std::string& a, std::string_view b) { return a < b; });
  if (it == names_.end() || *it != name) return std::nullopt;
  return static_cast<std::size_t>(it - names_.begin());
}

// The code is the name's place in aliases_, which only grows, so codes inside kept keys stay
// valid. The kind prefix keeps a node and a relationship both called x apart, as nx and ex.
std::uint64_t BindingSetSeen::alias_code(char kind, const std::string& alias) {
  for (std::size_t i = 0; i < aliases_.size(); ++i) {
    if (aliases_[i].size() == alias.size() + 1 && aliases_[i][0] == kind &&
        std::string_view(aliases_[i]).substr(1) == alias) {
      return i;
    }
  }
  aliases_.push_back(kind + alias);
  return aliases_.size() - 1;
}

void BindingSetSeen::grow() {
  std::vector<Slot> old = std::move(slots_);
  // Sizes run 64, 128, 256: the mask works only for powers of two.
  slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.length == UINT32_MAX) continue;
    std::size_t i = s.hash & mask;
    while (slots_[i].length != UINT32_MAX) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

const std::vector<std::uint64_t>& BindingSetSeen::codes_of(
    TableCodes& known, char kind, const std::shared_ptr<const BindingNames>& names) {
  // Tables are compared by pointer. Holding the shared_ptr keeps the old table alive, so its
  // address cannot come back as a different table.
  if (known.names == names) return known.codes;
  known.names = names;
  known.codes.clear();
  if (names) {
    for (std::size_t s = 0; s < names->size(); ++s) {
      known.codes.push_back(alias_code(kind, names->name(s)));
    }
  }
  return known.codes;
}

bool BindingSetSeen::insert(const NodeBindings& nodes, const EdgeBindings& edges,
                            const EdgePaths& paths) {
  // Each entry is its variable's code and its id; a path's entries carry their place. The key's
  // length is known before it is filled, so it is written in place.
  std::size_t words = 2 * (nodes.size() + edges.size());
  paths.for_each_bound(
      [&](std::size_t, const std::vector<std::uint64_t>& ids) { words += 2 * ids.size(); });
  key_.resize(words);
  std::uint64_t* at = key_.data();
  if (!nodes.empty()) {
    const std::vector<std::uint64_t>& codes = codes_of(node_codes_, 'n', nodes.names());
    nodes.for_each_bound([&](std::size_t slot, std::uint64_t id) {
      *at++ = codes[slot];
      *at++ = id;
    });
  }
  if (!edges.empty()) {
    const std::vector<std::uint64_t>& codes = codes_of(edge_codes_, 'e', edges.names());
    edges.for_each_bound([&](std::size_t slot, std::uint64_t id) {
      *at++ = codes[slot];
      *at++ = id;
    });
  }
  if (!paths.empty()) {
    const std::vector<std::uint64_t>& codes = codes_of(path_codes_, 'p', paths.names());
    paths.for_each_bound([&](std::size_t slot, const std::vector<std::uint64_t>& ids) {
      for (std::size_t i = 0; i < ids.size(); ++i) {
        *at++ = codes[slot] | (static_cast<std::uint64_t>(i) << 32);
        *at++ = ids[i];
      }
    });
  }
  // One multiply per word, one full mix at the end: the words are small codes and ids.
  std::uint64_t hash = key_.size();
  for (const std::uint64_t word : key_) {
    hash = (hash ^ word) * 0x9e3779b97f4a7c15ULL;
    hash ^= hash >> 32;
  }
  hash = mix(hash, 0);
  // Growing before the probe keeps the table at most half full, so an empty slot ends every probe;
  // with 64 slots, the 33rd set doubles it. It also makes the first slots, without which the mask
  // would wrap.
  if ((used_ + 1) * 2 > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  while (slots_[i].length != UINT32_MAX) {
    const Slot& s = slots_[i];
    // The words decide, not the hash, so two different sets with equal hashes are both kept.
    if (s.hash == hash && s.length == key_.size() &&
        std::equal(key_.begin(), key_.end(), arena_.begin() + s.offset)) {
      return false;
    }
    i = (i + 1) & mask;
  }
  // The offset is the arena's size before the key is appended, so this must come before the
  // insert.
  slots_[i] = Slot{hash, static_cast<std::uint32_t>(arena_.size()),
                   static_cast<std::uint32_t>(key_.size())};
  arena_.insert(arena_.end(), key_.begin(), key_.end());
  ++used_;
  return true;
}

}  // namespace helvodb::exec
