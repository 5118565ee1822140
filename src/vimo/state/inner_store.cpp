/*
 * Holds container states in two layers: wrappers in entries_, found by the slot number of their
 * index, and encoded records in kv_, keyed by container id. Reads try the wrapper first and
 * otherwise load the record, while changes stay in the wrapper with `flushed` cleared until encode
 * writes them back. decode checks all incoming records before install puts them in place, which is
 * why later decoding failures are treated as internal faults. touch limits how many wrappers stay
 * around just for a cached value, and load_all brings evicted ones back.
 */
#include "vimo/state/inner_store.h"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>

#include "vimo/core/fault.h"
#include "vimo/core/value.h"
#include "vimo/kv_store/mem_kv_store.h"
#include "vimo/state/record.h"

namespace vimo {

namespace {

// The entry under this key is not a container, so scans that turn keys into container ids have to
// pass over it.
constexpr std::string_view kFrontiersKey = "fr";

std::unique_ptr<KvStore> new_kv() {
  return std::make_unique<MemKvStore>(4096, CompressionType::LZ4, false);
}

// Lazy paths meet only checked records; a failure there is the library's own fault.
template <class T>
T expect_decoded(VimoResult<T> result) {
  if (!result)
    internal_fault("stored container record failed to decode: " + result.error().message());
  // For a result without a value there is nothing to return, and the dereference is not compiled.
  if constexpr (!std::is_void_v<T>) return *std::move(result);
}

bool is_frontiers_key(std::span<const std::uint8_t> key) {
  return std::ranges::equal(
      key, kFrontiersKey, [](std::uint8_t b, char c) { return b == static_cast<std::uint8_t>(c); });
}

}  // namespace

ContainerIdx idx_of_slot(std::uint32_t slot, ContainerType type) {
  return ContainerIdx::from_index_and_type(slot, type);
}

// Compares the types as an index stores them, so two types that an index cannot tell apart count
// as the same kind.
bool same_kind(ContainerType a, ContainerType b) {
  return ContainerIdx::from_index_and_type(0, a) == ContainerIdx::from_index_and_type(0, b);
}

// A set handed in is shared with the caller, and encode reads its current content under the lock.
// Without one the store makes its own empty set, so drop_when_empty_ is never null.
InnerStore::InnerStore(SharedArena arena, DropWhenEmpty drop_when_empty)
    : arena_(std::move(arena)),
      kv_(new_kv()),
      drop_when_empty_(drop_when_empty
                           ? std::move(drop_when_empty)
                           : std::make_shared<Mutex<std::unordered_set<ContainerID>>>()) {}

// The lookup uses the slot number alone and ignores the type in `idx`; callers that care compare
// kinds themselves. The returned pointer goes stale when install resizes entries_, though the
// wrapper behind it stays where it is.
std::unique_ptr<ContainerWrapper>* InnerStore::slot(ContainerIdx idx) {
  const std::uint32_t s = idx.to_index();
  if (s >= entries_.size() || !entries_[s]) return nullptr;
  return &entries_[s];
}

ContainerWrapper* InnerStore::peek(ContainerIdx idx) {
  auto* held = slot(idx);
  return held ? held->get() : nullptr;
}

void InnerStore::install(ContainerIdx idx, ContainerWrapper wrapper) {
  const std::uint32_t s = idx.to_index();
  // Installing slot 7 into 3 entries grows the vector to 8 and leaves slots 3 to 6 null, so every
  // walk over entries_ must skip nulls.
  if (s >= entries_.size()) entries_.resize(std::size_t{s} + 1);
  entries_[s] = std::make_unique<ContainerWrapper>(std::move(wrapper));
}

// Attaches the text content that check_records already built for this id, if there is some. It is
// handed out once and then erased.
ContainerWrapper InnerStore::wrapper_of_record(const ContainerID& id, Bytes record) {
  ContainerWrapper wrapper = expect_decoded(ContainerWrapper::from_bytes(std::move(record)));
  if (built_texts_.empty()) return wrapper;
  if (auto built = built_texts_.find(id); built != built_texts_.end()) {
    wrapper.keep_built_text(std::move(built->second));
    built_texts_.erase(built);
  }
  return wrapper;
}

// Does not install the wrapper; the caller decides whether it is worth keeping. An empty result
// means there is no record, while an unregistered index is a fault.
std::optional<ContainerWrapper> InnerStore::load(ContainerIdx idx) {
  const auto id = arena_.idx_to_id(idx);
  if (!id) internal_fault("container index is not registered: " + idx.debug_string());
  auto record = kv_.get(id->to_bytes());
  if (!record) return std::nullopt;
  return wrapper_of_record(*id, std::move(*record));
}

// Returns null when neither a wrapper nor a record exists. It leaves `flushed` alone, so a change
// made through this pointer is not marked for encode; get_state_mut does that.
ContainerWrapper* InnerStore::get_mut(ContainerIdx idx) {
  if (auto* held = slot(idx)) return held->get();
  auto loaded = load(idx);
  if (!loaded) return nullptr;
  install(idx, std::move(*loaded));
  return entries_[idx.to_index()].get();
}

ContainerIdx InnerStore::get_or_create_mut(const ContainerID& id) {
  const ContainerIdx idx = arena_.register_container(id);
  // A wrapper of another kind in this slot does not count as a match and is replaced below, by the
  // stored record or by a fresh state.
  if (auto* held = slot(idx); held && same_kind((*held)->kind(), idx.get_type())) return idx;
  auto loaded = load(idx);
  if (loaded) {
    install(idx, std::move(*loaded));
  } else {
    install(idx, ContainerWrapper::from_state(new_container_state(idx, idx.get_type()), arena_));
  }
  return idx;
}

void InnerStore::install_state(std::unique_ptr<ContainerState> state) {
  const ContainerIdx idx = state->idx();
  if (!built_texts_.empty()) {
    // The prebuilt text belongs to the old record. Left in place, it would be attached to the new
    // record by a later load of this id.
    if (const auto id = arena_.idx_to_id(idx)) built_texts_.erase(*id);
  }
  install(idx, ContainerWrapper::from_state(std::move(state), arena_));
}

ContainerState& InnerStore::get_state_mut(ContainerIdx idx) {
  ContainerWrapper* wrapper = get_mut(idx);
  if (!wrapper) {
    install(idx, ContainerWrapper::from_state(new_container_state(idx, idx.get_type()), arena_));
    wrapper = entries_[idx.to_index()].get();
  }
  expect_decoded(wrapper->decode_state(idx));
  // The caller may change the state through the returned reference, so the record counts as
  // outdated from here on. This also keeps touch from evicting the wrapper.
  wrapper->flushed = false;
  return wrapper->state();
}

std::optional<VimoValue> InnerStore::get_map_entry(ContainerIdx idx, std::string_view key) {
  if (ContainerWrapper* wrapper = peek(idx)) {
    auto entry = expect_decoded(wrapper->get_map_entry(idx, key));
    // touch comes last: the read may have just filled the cache that makes the wrapper eligible,
    // and touch can free wrappers, so the pointer is not used afterwards.
    touch(idx);
    return entry;
  }
  auto loaded = load(idx);
  if (!loaded) return std::nullopt;
  auto entry = expect_decoded(loaded->get_map_entry(idx, key));
  if (loaded->is_decoded() || loaded->has_cached_value()) {
    install(idx, std::move(*loaded));
    touch(idx);
  }
  return entry;
}

// Runs `read` on the held wrapper, or on one loaded for this call. `read` must return a
// VimoResult, which is unwrapped here; an empty optional means the container has neither wrapper
// nor record.
template <class Read>
auto InnerStore::read_wrapper(ContainerIdx idx, Read&& read)
    -> std::optional<typename std::invoke_result_t<Read&, ContainerWrapper&>::value_type> {
  if (ContainerWrapper* wrapper = peek(idx)) {
    auto answer = expect_decoded(read(*wrapper));
    touch(idx);
    return answer;
  }
  auto loaded = load(idx);
  if (!loaded) return std::nullopt;
  auto answer = expect_decoded(read(*loaded));
  // A wrapper that now holds something decoded is kept, so the next read finds it.
  if (loaded->is_decoded() || loaded->has_cached_value()) {
    install(idx, std::move(*loaded));
    touch(idx);
  }
  return answer;
}

VimoValue InnerStore::get_value(ContainerIdx idx) {
  auto value = read_wrapper(idx, [&](ContainerWrapper& w) { return w.get_value(idx); });
  // A container that does not exist reads as the default of its type, and no entry is created for
  // it.
  return value ? std::move(*value) : default_value(idx.get_type());
}

TextHold InnerStore::get_text(ContainerIdx idx) {
  auto text = read_wrapper(idx, [&](ContainerWrapper& w) { return w.get_text(idx); });
  return text ? std::move(*text) : TextHold{};
}

// Only a wrapper that can be rebuilt from its record may go: an unflushed one holds changes that
// kv_ lacks, and a decoded one holds a live state. Without a cached value there is nothing to
// reclaim.
bool InnerStore::eligible_for_eviction(std::uint32_t s) const {
  if (s >= entries_.size() || !entries_[s]) return false;
  const ContainerWrapper& w = *entries_[s];
  return w.flushed && !w.is_decoded() && w.has_cached_value();
}

// Evicts in second-chance order. If the limit were 2, with A (referenced) and B (not referenced)
// queued, touching C would clear A's mark and move it to the back, then free B, leaving C, A. Each
// round removes an entry or clears a mark, so the loop ends.
void InnerStore::touch(ContainerIdx idx) {
  const std::uint32_t s = idx.to_index();
  if (!eligible_for_eviction(s)) return;
  ContainerWrapper& w = *entries_[s];
  if (!w.queued) {
    w.queued = true;
    value_cache_queue_.push_back(idx);
  }
  w.referenced = true;
  while (value_cache_queue_.size() > kValueCacheLimit) {
    const ContainerIdx front = value_cache_queue_.front();
    value_cache_queue_.pop_front();
    const std::uint32_t fs = front.to_index();
    if (!eligible_for_eviction(fs)) {
      // The wrapper leaves the queue but stays loaded. Clearing the flag lets a later touch queue
      // it again once it is eligible.
      if (fs < entries_.size() && entries_[fs]) entries_[fs]->queued = false;
      continue;
    }
    ContainerWrapper& candidate = *entries_[fs];
    if (candidate.referenced) {
      candidate.referenced = false;
      value_cache_queue_.push_back(front);
    } else {
      entries_[fs].reset();
      // Tells load_all that its earlier complete load no longer holds.
      evicted_ = true;
    }
  }
}

bool InnerStore::contains_id(const ContainerID& id) {
  // Looks the id up without registering it, so a mere question does not grow the arena. Wrappers
  // are asked first because a new container has no record before the next encode.
  if (const auto idx = arena_.id_to_idx(id)) {
    if (auto* held = slot(*idx); held && same_kind((*held)->kind(), idx->get_type())) return true;
  }
  const auto key = id.to_bytes();
  return kv_.with_store([&](KvStore& store) { return store.contains(key); });
}

// Registers roots only; other ids are skipped. The work is done once, until install brings in new
// records and resets the flag.
void InnerStore::register_all_containers() {
  if (roots_registered_ != 0) return;
  std::vector<Bytes> keys = kv_.with_all_entries([](KvScan& scan) {
    std::vector<Bytes> out;
    while (auto entry = scan.next()) out.push_back(std::move(entry->first));
    return out;
  });
  {
    auto tables = arena_.lock_tables();
    for (const Bytes& key : keys) {
      if (is_frontiers_key(key.span())) continue;
      const ContainerID id = ContainerID::from_bytes(key.span());
      if (id.is_root()) SharedArena::get_or_register(*tables, id);
    }
  }
  roots_registered_ = 1;
}

void InnerStore::encode() {
  std::vector<std::vector<std::uint8_t>> removals;
  std::vector<std::pair<std::vector<std::uint8_t>, Bytes>> writes;
  {
    // The drop set stays locked for the whole walk, so all entries are judged by the same set.
    // Changes to kv_ are collected and applied after the lock is released.
    auto drop = drop_when_empty_->lock();
    for (std::uint32_t s = 0; s < entries_.size(); ++s) {
      if (!entries_[s]) continue;
      ContainerWrapper& w = *entries_[s];
      const ContainerIdx idx = idx_of_slot(s, w.kind());
      const auto id = arena_.idx_to_id(idx);
      if (!id) internal_fault("container index is not registered: " + idx.debug_string());
      // A listed root with an empty value loses its record even if it is already flushed, since an
      // older record may exist. Entries with neither state nor cached value are not decoded just
      // for this test.
      if (id->is_root() && !drop->empty() && drop->contains(*id) &&
          (w.is_decoded() || w.has_cached_value())) {
        const VimoValue value = expect_decoded(w.get_value(idx));
        if (is_empty_container_value(w.kind(), value)) {
          built_texts_.erase(*id);
          removals.push_back(id->to_bytes());
          // Marked as flushed so that the next encode does not write the removed record again; the
          // wrapper itself stays in its slot.
          w.flushed = true;
          continue;
        }
      }
      if (!w.flushed) {
        // The record is about to be replaced, so text built from the old one must not be attached
        // to it later.
        built_texts_.erase(*id);
        writes.emplace_back(id->to_bytes(), w.encode());
        w.flushed = true;
      }
    }
  }
  // The order against the writes does not matter, because a slot adds its key to one of the two
  // lists at most.
  for (const auto& key : removals) kv_.remove(key);
  if (writes.empty()) return;
  kv_.with_store([&](KvStore& store) {
    for (auto& [key, record] : writes) store.set(key, std::move(record));
  });
}

VimoResult<std::optional<Frontiers>> InnerStore::decode(std::span<const std::uint8_t> bytes,
                                                        BuildTexts texts) {
  check_invariant(kv_.is_empty(), "self.kv.is_empty()");
  // The check fills a store of its own, so a failure here leaves this object as it was.
  auto checked = check_records(bytes, texts);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return install(std::move(*checked));
}

VimoResult<InnerStore::CheckedRecords> InnerStore::check_records(
    std::span<const std::uint8_t> bytes, BuildTexts texts) {
  CheckedRecords out{new_kv(), std::nullopt};
  KvStore& incoming = *out.records;
  if (auto imported = incoming.import_all(bytes); !imported) {
    return std::unexpected(VimoError::decode(imported.error()));
  }
  const std::vector<std::uint8_t> fr_key(kFrontiersKey.begin(), kFrontiersKey.end());
  if (auto fr = incoming.get(fr_key)) {
    // Taken out before the scan below, which expects every remaining key to be a container id.
    incoming.remove(fr_key);
    auto decoded = Frontiers::decode(fr->span());
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    out.frontiers.emplace(std::move(*decoded));
  }
  // Every record is checked before any of them is installed: afterwards the lazy paths only
  // ever decode what passed here.
  // A text's check reads all that its decode reads: up to kBuiltTextElements, the checks build
  // the texts' contents too.
  std::size_t built_elements = 0;
  std::unique_ptr<KvScan> scan = incoming.scan(KvBound::unbounded(), KvBound::unbounded());
  while (auto entry = scan->next()) {
    auto id = ContainerID::try_from_bytes(entry->first.span());
    if (!id) return std::unexpected(std::move(id.error()));
    auto wrapper = ContainerWrapper::from_bytes(entry->second);
    if (!wrapper) return std::unexpected(std::move(wrapper.error()));
    // The type in the key and the kind in the record must agree, because the index type comes from
    // the key and later picks how the state is read.
    if (wrapper->kind() != id->container_type()) {
      return std::unexpected(VimoError::decode("Decode container state failed"));
    }
    // The budget is tested before a text is built, so the last one may overshoot it. Texts after
    // that are still checked, but their contents are not kept.
    if (texts == BuildTexts::yes && built_elements < kBuiltTextElements &&
        wrapper->kind().kind() == ContainerKind::text) {
      auto built = wrapper->check_state_building_text();
      if (!built) return std::unexpected(std::move(built.error()));
      if (*built) {
        if (const RichtextLoader* loader = (*built)->loader()) {
          built_elements += loader->elements.size();
        }
        out.texts.insert_or_assign(std::move(*id), std::move(**built));
      }
    } else if (auto state = wrapper->check_state(); !state) {
      return std::unexpected(std::move(state.error()));
    }
  }
  // The scan runs over the store owned by `out`, so it is ended before that store is handed on.
  scan.reset();
  return out;
}

std::optional<Frontiers> InnerStore::install(CheckedRecords checked) {
  // Tested again here because install can also be called with records that were checked earlier.
  check_invariant(kv_.is_empty(), "self.kv.is_empty()");
  kv_.replace_store(std::move(checked.records));
  built_texts_ = std::move(checked.texts);
  {
    KvWrapper kv = kv_;
    // Captures a KvWrapper and not `this`, and reads just the record header to find the parent. A
    // missing record or unreadable header yields no parent.
    ParentResolver resolver = [kv](const ContainerID& id) -> std::optional<ContainerID> {
      const auto record = kv.get(id.to_bytes());
      if (!record) return std::nullopt;
      auto header = read_record_header(record->span());
      if (!header) return std::nullopt;
      return header->parent;
    };
    arena_.set_parent_resolver(std::move(resolver));
  }
  // Wrappers, queue and flags all describe the previous content and have to be reset together; a
  // leftover queue entry or flag would refer to slots that are gone.
  entries_.clear();
  value_cache_queue_.clear();
  evicted_ = false;
  all_loaded_ = false;
  roots_registered_ = 0;
  return std::move(checked.frontiers);
}

void InnerStore::load_all() {
  if (all_loaded_ && !evicted_) return;
  std::vector<KvEntry> records = kv_.with_all_entries([](KvScan& scan) {
    std::vector<KvEntry> out;
    while (auto entry = scan.next()) out.push_back(std::move(*entry));
    return out;
  });
  // All ids are registered under one table lock, and the wrappers are built after it is released.
  std::vector<std::tuple<ContainerIdx, ContainerID, Bytes>> found;
  {
    auto tables = arena_.lock_tables();
    for (auto& [key, record] : records) {
      if (is_frontiers_key(key.span())) continue;
      ContainerID id = ContainerID::from_bytes(key.span());
      const ContainerIdx idx = SharedArena::get_or_register(*tables, id);
      found.emplace_back(idx, std::move(id), std::move(record));
    }
  }
  for (auto& [idx, id, record] : found) {
    auto* held = slot(idx);
    // A wrapper already in place may hold changes that have not reached its record, so the record
    // must not overwrite it.
    if (held && same_kind((*held)->kind(), idx.get_type())) continue;
    install(idx, wrapper_of_record(id, std::move(record)));
  }
  evicted_ = false;
  all_loaded_ = true;
}

Bytes InnerStore::export_bytes() {
  // Without this step, changes still held in wrappers would be missing from the export.
  encode();
  return kv_.export_all();
}

// Covers only containers that have a wrapper, in slot order; call load_all first to include the
// rest. Each one is decoded and marked unflushed, so the next encode writes them all.
std::vector<std::pair<ContainerIdx, EventDiff>> InnerStore::iter_decoded() {
  std::vector<std::pair<ContainerIdx, EventDiff>> out;
  StateContext ctx{arena_};
  for (std::uint32_t s = 0; s < entries_.size(); ++s) {
    if (!entries_[s]) continue;
    ContainerWrapper& w = *entries_[s];
    const ContainerIdx idx = idx_of_slot(s, w.kind());
    expect_decoded(w.decode_state(idx));
    w.flushed = false;
    out.emplace_back(idx, w.state().to_diff(ctx));
  }
  return out;
}

std::vector<ContainerIdx> InnerStore::loaded_indexes() const {
  std::vector<ContainerIdx> out;
  for (std::uint32_t s = 0; s < entries_.size(); ++s) {
    if (entries_[s]) out.push_back(idx_of_slot(s, entries_[s]->kind()));
  }
  return out;
}

// entries_.size() would be too high, as the vector also has null slots.
std::size_t InnerStore::loaded_count() const {
  return static_cast<std::size_t>(
      std::ranges::count_if(entries_, [](const auto& e) { return e != nullptr; }));
}

// Pairs with restore_slot: an empty result records that the slot held nothing, and restoring it
// clears the slot again. Records in kv_ are not part of the copy.
std::optional<ContainerWrapper> InnerStore::save_slot(ContainerIdx idx) const {
  const std::uint32_t s = idx.to_index();
  if (s >= entries_.size() || !entries_[s]) return std::nullopt;
  return entries_[s]->clone();
}

void InnerStore::restore_slot(ContainerIdx idx, std::optional<ContainerWrapper> saved) {
  const std::uint32_t s = idx.to_index();
  if (!saved) {
    if (s < entries_.size()) entries_[s].reset();
    return;
  }
  // Builds a new wrapper object, so pointers obtained for this slot before the call are no longer
  // valid.
  install(idx, std::move(*saved));
}

}  // namespace vimo
