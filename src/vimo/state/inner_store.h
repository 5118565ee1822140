#pragma once
// The container store of one document: a slot per ContainerIdx holding its ContainerWrapper,
// backed by a key-value store with one record per container under the container's id bytes
// (the state section of a snapshot). Containers are loaded on first use; containers that were
// only read are kept in a second-chance queue of 2,048 and dropped past it, to be reloaded from
// their unchanged record.
//
// Records from outside (decode) are checked whole before anything is installed, so the lazy
// paths below only ever meet bytes that decode; a failure there is an internal fault.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vimo/containers/container_state.h"
#include "vimo/core/arena.h"
#include "vimo/core/bytes.h"
#include "vimo/core/container_id.h"
#include "vimo/core/container_idx.h"
#include "vimo/core/errors.h"
#include "vimo/core/kv_store.h"
#include "vimo/core/locks.h"
#include "vimo/core/version.h"
#include "vimo/state/container_wrapper.h"

namespace vimo {

// Root containers persisted only while their value is not empty (the document's configuration;
// shared).
using DropWhenEmpty = std::shared_ptr<Mutex<std::unordered_set<ContainerID>>>;

inline constexpr std::size_t kValueCacheLimit = 2048;

// A text record's check reads everything its decode reads, so the checks of a snapshot's records
// also build the texts' contents, for the first change to take instead of decoding them again,
// while the texts built so far hold fewer elements (characters runs and style anchors) than this.
inline constexpr std::size_t kBuiltTextElements = std::size_t{1} << 16;

// Whether checking a snapshot's records also builds its texts' contents.
enum class BuildTexts : bool { no, yes };

class InnerStore {
 public:
  explicit InnerStore(SharedArena arena, DropWhenEmpty drop_when_empty = nullptr);
  InnerStore(InnerStore&&) noexcept = default;
  InnerStore& operator=(InnerStore&&) noexcept = default;

  // The wrapper, loading it from the key-value store when its slot is empty; nullptr when the
  // container has no record.
  ContainerWrapper* get_mut(ContainerIdx idx);
  // The wrapper when it is in memory; nullptr otherwise (nothing is loaded).
  ContainerWrapper* peek(ContainerIdx idx);
  // Registers the id and makes sure its slot holds a wrapper of its kind (from the record, or
  // a new empty state). Answers the index.
  ContainerIdx get_or_create_mut(const ContainerID& id);
  // Puts a built state in its container's slot (the container must be registered), replacing
  // what the slot held.
  void install_state(std::unique_ptr<ContainerState> state);
  // The decoded state, for changing: loaded or created as needed; the stored bytes are no
  // longer current afterwards.
  ContainerState& get_state_mut(ContainerIdx idx);
  // A map's entry without decoding its state; none when the map has no record.
  std::optional<VimoValue> get_map_entry(ContainerIdx idx, std::string_view key);
  // The container's value without decoding its state; the empty value of its kind when it is
  // nowhere (nothing is installed then).
  VimoValue get_value(ContainerIdx idx);
  // A text container's content as get_value would give it, without a copy where it can
  // (ContainerWrapper::get_text); empty when it is nowhere.
  TextHold get_text(ContainerIdx idx);
  // Notes a read that went through a lazy wrapper (the eviction queue).
  void touch(ContainerIdx idx);

  // Whether the store holds the container in memory (of the id's kind) or as a record.
  bool contains_id(const ContainerID& id);
  // Registers every stored root container with the arena, once per filling of the store.
  void register_all_containers();

  // Writes every changed container into the key-value store.
  void encode();
  // Replaces the contents by a snapshot's state section and answers its frontiers, when it
  // carried them. Every record is checked first (key, header, value and state); any failure is
  // a DecodeError and leaves the store as it was. The store must be empty (a fault otherwise).
  // With BuildTexts::yes the checks build the texts' contents (kBuiltTextElements), which the
  // containers' first decode_state takes; the wrappers stay lazy all the same.
  VimoResult<std::optional<Frontiers>> decode(std::span<const std::uint8_t> bytes,
                                              BuildTexts texts = BuildTexts::yes);
  // decode in two steps: the checks, which touch no store and may run on another thread while
  // the caller checks something else, and the installation of what passed.
  struct CheckedRecords {
    std::unique_ptr<KvStore> records;
    std::optional<Frontiers> frontiers;
    // Texts' contents built by the checks, by container, each from the record `records` holds.
    std::unordered_map<ContainerID, RichtextContainer> texts = {};
  };
  static VimoResult<CheckedRecords> check_records(std::span<const std::uint8_t> bytes,
                                                  BuildTexts texts = BuildTexts::yes);
  std::optional<Frontiers> install(CheckedRecords checked);
  // Makes sure every record has a wrapper.
  void load_all();
  // encode, then the key-value store's bytes.
  Bytes export_bytes();
  // Every loaded container, in slot order, with its whole state as an event diff.
  std::vector<std::pair<ContainerIdx, EventDiff>> iter_decoded();

  // Every occupied slot's index, in slot order.
  std::vector<ContainerIdx> loaded_indexes() const;
  std::size_t loaded_count() const;
  const KvWrapper& kv() const { return kv_; }
  SharedArena& arena() { return arena_; }
  const DropWhenEmpty& drop_when_empty() const { return drop_when_empty_; }
  bool evicted() const { return evicted_; }

  // Slot contents, for the all-or-nothing diff application: a copy of the slot (empty when
  // vacant), and putting it back.
  std::optional<ContainerWrapper> save_slot(ContainerIdx idx) const;
  void restore_slot(ContainerIdx idx, std::optional<ContainerWrapper> saved);

 private:
  std::unique_ptr<ContainerWrapper>* slot(ContainerIdx idx);
  void install(ContainerIdx idx, ContainerWrapper wrapper);
  std::optional<ContainerWrapper> load(ContainerIdx idx);
  // The wrapper of a stored record, with its text's content when the checks built it.
  ContainerWrapper wrapper_of_record(const ContainerID& id, Bytes record);
  // `read` on the held wrapper, else on one loaded from the record (kept when the read decoded
  // something); none when the container is nowhere.
  template <class Read>
  auto read_wrapper(ContainerIdx idx, Read&& read)
      -> std::optional<typename std::invoke_result_t<Read&, ContainerWrapper&>::value_type>;
  bool eligible_for_eviction(std::uint32_t slot) const;

  SharedArena arena_;
  KvWrapper kv_;
  DropWhenEmpty drop_when_empty_;
  std::vector<std::unique_ptr<ContainerWrapper>> entries_;
  std::deque<ContainerIdx> value_cache_queue_;
  // Texts' contents the checks built from the stored records, until their containers load; a
  // container whose record is written anew drops its entry.
  std::unordered_map<ContainerID, RichtextContainer> built_texts_;
  bool evicted_ = false;
  bool all_loaded_ = false;
  // 2: created empty; 0: filled from bytes; 1: roots registered.
  std::uint8_t roots_registered_ = 2;
};

// The index of a slot holding a container of `type` (the type bits of ContainerIdx).
ContainerIdx idx_of_slot(std::uint32_t slot, ContainerType type);

// Whether a slot's kind matches the index's kind (for unknown kinds, the same code).
bool same_kind(ContainerType a, ContainerType b);

}  // namespace vimo
