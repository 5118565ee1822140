#pragma once
// ChangeStore: every change of one document's op log, kept in blocks of consecutive changes of
// one peer. A block lives in memory (parsed, encoded or both) and in an external key-value store,
// encoded under the 12-byte key of its first change's ID; the external store also holds the
// latest version ("vv", "fr") and, for a shallow history, its start ("sv", "sf"). Blocks stay
// encoded until a lookup needs their changes, so a large history costs little memory until used.
//
// A ChangeStore value is a set of shared handles: copies share every block, the external store,
// the written version and the container index. Every operation runs under the op log's lock;
// the store's own mutexes only make the handles safe to move between threads.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vimo/core/arena.h"
#include "vimo/core/bytes.h"
#include "vimo/core/change.h"
#include "vimo/core/container_id.h"
#include "vimo/core/dag_node.h"
#include "vimo/core/errors.h"
#include "vimo/core/ids.h"
#include "vimo/core/kv_store.h"
#include "vimo/core/locks.h"
#include "vimo/core/version.h"
#include "vimo/encoding/block_decode.h"
#include "vimo/encoding/block_meta.h"
#include "vimo/encoding/log_sink.h"

namespace vimo {

// The estimated encoded size at which a block is closed, and the most a piece of a split change
// may hold.
inline constexpr std::size_t kMaxBlockSize = 4096;

// What the store learns of a block without parsing its changes.
using ChangesBlockHeader = BlockMeta;

// A block's encoded bytes and their header, decoded once and shared by every copy.
struct ChangesBlockBytes {
  Bytes bytes;
  std::shared_ptr<const ChangesBlockHeader> header;
};

// A run of consecutive changes of one peer. Always handled through a shared reference; a holder
// that changes a block copies it first when it is shared.
struct ChangesBlock {
  PeerID peer = 0;
  Counter counter_start = 0;  // first counter of the first change
  Counter counter_end = 0;    // one past the last change's last counter
  Lamport lamport_start = 0;
  Lamport lamport_end = 0;  // the last change's lamport plus its atom length
  std::size_t estimated_size = 0;
  // The external store holds exactly this content under the block's key.
  bool flushed = false;
  // At least one of the two is present: parsed changes, encoded bytes, or both of one content.
  std::shared_ptr<const std::vector<Change>> changes;
  std::optional<ChangesBlockBytes> bytes;
  // A block held as bytes whose arena entries were stored as a parse would store them (its DAG
  // nodes were read from its meta instead of its changes): the parse takes these texts. For the
  // arena it counts as parsed.
  std::shared_ptr<const StrBatch> reserved_texts;

  ID id() const { return {peer, counter_start}; }
  bool has_changes() const { return changes != nullptr; }
  // Whether parsing it would store nothing more in the arena.
  bool arena_entries_stored() const { return changes != nullptr || reserved_texts != nullptr; }
  const std::vector<Change>& change_list() const;  // parsed changes; internal fault without

  // A block from stored bytes: only the header is decoded. Failures: the header decoder's
  // DecodeError, or DecodeError "Decode block error: missing counters" / "... missing lamports"
  // / "... lamport overflow".
  static VimoResult<std::shared_ptr<ChangesBlock>> decode_header(Bytes bytes);
  // The same from a decoded header.
  static VimoResult<std::shared_ptr<ChangesBlock>> from_header(Bytes bytes,
                                                               ChangesBlockHeader header);
  // The same from a header decoded before (shared, not copied).
  static VimoResult<std::shared_ptr<ChangesBlock>> from_header(
      Bytes bytes, std::shared_ptr<const ChangesBlockHeader> header);

  // Parses the changes of a block held only as bytes (the decoder's error leaves it so); `room`,
  // when given, lends the parse its column buffers.
  static VimoResult<void> ensure_changes(std::shared_ptr<const ChangesBlock>& block,
                                         SharedArena& arena, BlockDecodeRoom* room = nullptr);
  // Makes the bytes current (encoding parsed changes) and keeps only them.
  static ChangesBlockBytes ensure_bytes(std::shared_ptr<const ChangesBlock>& block,
                                        SharedArena& arena);
  // The block, copied first when another holder shares it.
  static ChangesBlock& make_mut(std::shared_ptr<const ChangesBlock>& block);

  // Index of the change that holds `counter`, or where one would be inserted.
  std::size_t change_index_by_counter(Counter counter) const;
  // Index of the last change starting at or below `lamport`; none below the first change.
  std::optional<std::size_t> change_index_by_lamport_lte(Lamport lamport) const;
};

using ChangesBlockRef = std::shared_ptr<const ChangesBlock>;

// One change of a parsed block.
struct BlockChangeRef {
  ChangesBlockRef block;
  std::size_t index = 0;
  const Change& change() const { return block->change_list()[index]; }
};

// One op of a stored change.
struct BlockOpRef {
  ChangesBlockRef block;
  std::size_t change_index = 0;
  std::size_t op_index = 0;
  const Change& change() const { return block->change_list()[change_index]; }
  const Op& op() const { return change().ops[op_index]; }
};

// The parts of an open import checkpoint that insertion keeps up to date: the first version of
// every block it changes that starts below `checkpoint_vv`, saved once per checkpoint.
struct ChangeStoreCheckpoint {
  const VersionVector* checkpoint_vv = nullptr;
  std::map<ID, ChangesBlockRef>* saved_blocks = nullptr;
};

// What import_all learnt of one stored block (see ChangeStore::Inner::checked_blocks).
struct CheckedBlock {
  Bytes bytes;  // as checked: the rest holds only while the store still has these
  std::shared_ptr<const ChangesBlockHeader> header;
  std::shared_ptr<const BlockArenaPlan> plan;

  bool holds(const Bytes& stored) const {
    return (stored.data() == bytes.data() && stored.size() == bytes.size()) || stored == bytes;
  }
};

// Diagnostic target of the store's warnings.
inline constexpr std::string_view kChangeStoreTarget = "vimo::change_store";

// What import_all read back from a stored history.
struct ImportedVersions {
  VersionVector vv;
  Frontiers frontiers;
  // For a shallow history: its start version and start frontiers.
  std::optional<std::pair<VersionVector, Frontiers>> start;
  // Every root container the stored blocks name, each once (for checks of the names).
  std::vector<ContainerID> roots;
};

// The root containers that the stored ops use, built on demand and dropped once too large.
struct ContainerIdIndex {
  enum class State : std::uint8_t { unknown, built, abandoned };
  State state = State::unknown;
  std::unordered_set<ContainerID> ids;
  std::size_t size = 0;  // bytes of the root names

  // The budget of root-name bytes past which the index is abandoned.
  static constexpr std::size_t kBudget = 0x40000;
  // Adds a root that is not a mergeable child (other ids are never recorded); false when its
  // name would pass the budget (nothing is added then).
  bool record(const ContainerID& id);
};

// The document's merge interval in seconds, shared with its configuration and read at every
// insertion.
using MergeInterval = std::shared_ptr<std::atomic<std::int64_t>>;

class ChangeStore {
 public:
  // An empty store over a new in-memory key-value store.
  ChangeStore(SharedArena arena, MergeInterval merge_interval);

  // --- insertion ---

  // Stores `change`. `split`: a change estimated above kMaxBlockSize is cut into pieces first.
  // `is_local`: merging into the previous change uses the merge interval (else 0 seconds). The
  // store must already hold in memory the last block of the change's peer, when it has one.
  // Answers the timestamp of the stored change that now holds the change's last op (the
  // change's own, or that of the change it was appended to).
  std::int64_t insert_change(Change change, bool split, bool is_local,
                             const ChangeStoreCheckpoint* checkpoint = nullptr);
  // The same, taking from `change` what it stores: its ops when it joins the previous change,
  // all of it otherwise. The caller may reuse the room of what is left and nothing else.
  std::int64_t insert_change_from(Change& change, bool split, bool is_local,
                                  const ChangeStoreCheckpoint* checkpoint = nullptr);
  static std::size_t estimate_change_size(const Change& change);
  // The pieces a change estimated above kMaxBlockSize is stored as: each within the budget
  // (but at least one atom), consecutive, each after the first depending on the one before.
  static std::vector<Change> split_change(Change change);

  // --- lookups (stored blocks are loaded and parsed as needed) ---

  std::optional<BlockChangeRef> get_parsed_block(const ID& id);
  // The change of `peer` with the greatest lamport at or below `lamport`.
  std::optional<BlockChangeRef> get_change_by_lamport_lte(PeerID peer, Lamport lamport);
  // Loads the stored block that starts at or before (peer, counter) into memory, unparsed, and
  // then up to `older` of the peer's stored blocks below it that memory lacks.
  void get_block_containing(PeerID peer, Counter counter, std::size_t older = 0);
  void ensure_blocks_loaded_in_range(const std::optional<std::pair<ID, bool>>& start,
                                     const std::optional<std::pair<ID, bool>>& end);

  // The ID of `peer`'s op at `lamport`; none in a gap.
  std::optional<ID> idlp_to_id(PeerID peer, Lamport lamport);
  std::optional<BlockOpRef> get_op_with_id(const ID& id);
  Lamport max_lamport_of_frontiers(const Frontiers& frontiers);
  Lamport min_lamport_of_frontiers(const Frontiers& frontiers);

  // --- iteration ---

  // Every change that overlaps the span (whole, in counter order); a reverse span is an
  // internal fault.
  std::vector<BlockChangeRef> iter_changes_in_span(const IdSpan& span);
  // Every stored change in key order; the visitor must not call back into the store.
  void visit_all_changes(const std::function<void(const Change&)>& visit);
  // One DAG node per change of the block that holds (peer, counter); none without one. A block
  // untouched since import_all, whose parse would store only texts, is not parsed: its texts
  // are stored in the arena in the parse's order (kept for its later parse) and its nodes come
  // from its meta.
  std::optional<std::vector<AppDagNode>> dag_nodes_containing(PeerID peer, Counter counter);
  // Stores in the arena what the DAG's loads of the peer's stored blocks below `end` would, newest
  // first, each as dag_nodes_containing stores it, without building their nodes: texts stored
  // in one fixed order up front no longer follow the order later lookups come in.
  // False when a block there does not load (left for the lookup that needs it to report).
  bool store_arena_entries_below(PeerID peer, Counter end);
  // After every stored block the DAG may still load had its texts stored (each peer's
  // store_arena_entries_below up to the DAG's unparsed version): until a save, a rollback or an
  // import of stored bytes drops a block's stored texts, loads of the DAG's nodes store no text,
  // so the order they come in no longer reaches the arena.
  void note_every_block_has_entries();
  bool every_block_has_entries() const;

  // --- persistence ---

  void flush_and_compact(const VersionVector& vv, const Frontiers& frontiers);
  // Flushes, then the external store's bytes.
  Bytes encode_all(const VersionVector& vv, const Frontiers& frontiers);
  // A store of only the history after `start_vv`, as bytes.
  Bytes export_from(const VersionVector& start_vv, const Frontiers& start_frontiers,
                    const VersionVector& latest_vv, const Frontiers& latest_frontiers);
  // Loads an exported store into this empty one. The stored history is checked first; bad
  // bytes give DecodeError or DecodeDataCorruptionError and nothing is kept.
  VimoResult<ImportedVersions> import_all(std::span<const std::uint8_t> bytes);

  // --- import checkpoint ---

  // Drops every block at or above `checkpoint_vv` and puts the saved blocks back.
  void rollback_blocks(const VersionVector& checkpoint_vv,
                       const std::map<ID, ChangesBlockRef>& saved_blocks);

  // --- state ---

  const SharedArena& arena() const { return arena_; }
  const MergeInterval& merge_interval() const { return merge_interval_; }
  Frontiers start_frontiers() const;
  ImVersionVector start_vv() const;
  VersionVector external_vv() const;
  KvWrapper external_kv() const;
  // Keys of the in-memory blocks, in order.
  std::vector<ID> block_ids() const;
  // The in-memory block under `id`.
  std::optional<ChangesBlockRef> block_at(const ID& id) const;
  // Whether every stored change sits in a parsed block in memory, so that no lookup parses a
  // block (and appends its text to the arena); `vv` is the version of all the store holds.
  bool all_parsed(const VersionVector& vv) const;
  // Whether import_all learns the arena plans of the stored blocks (on by default). Off, every
  // DAG load parses its block: the same arena by another path, for comparisons.
  void set_arena_plans(bool enabled);
  // Where warnings about undecodable blocks go (shared by every copy of the store).
  void set_log_sink(std::shared_ptr<LogSink> sink) const;
  // The root-container index, locked (for the presence checks).
  Mutex<ContainerIdIndex>::Guard lock_container_index() const;
  // Whether a stored change may use one of `roots` (true errs on the safe side): builds the
  // root-container index on first use; an undecodable block or a budget overrun abandons it.
  bool contains_any_root(const std::unordered_set<ContainerID>& roots) const;

 private:
  using BlockMap = std::map<ID, std::shared_ptr<const ChangesBlock>>;
  struct Inner {
    Frontiers start_frontiers;
    ImVersionVector start_vv;
    BlockMap blocks;
    // What import_all learnt of each stored block while checking it: its meta (with the key and
    // container lists) for the first load, and its arena plan for the first DAG load. An entry
    // goes once its block changes, so one present means the store still holds the block's bytes
    // as they were checked; each part goes once used.
    std::map<ID, CheckedBlock> checked_blocks;
    bool learn_arena_plans = true;
    // Counts the events that may leave a block the DAG can load without its texts stored (a
    // save, a rollback, an import of stored bytes); note_every_block_has_entries records the
    // count it saw.
    std::uint64_t entries_dropped = 0;
    std::optional<std::uint64_t> every_block_has_entries_at;
    // The column buffers of the parses made under this lock.
    BlockDecodeRoom decode_room;
  };

  // The block of a stored entry, from its checked meta when import_all left one (else decoded).
  VimoResult<std::shared_ptr<ChangesBlock>> block_from_stored(Inner& inner, const ID& id,
                                                              Bytes bytes);
  // Stores the planned texts of `block` when it has a plan and nothing stored yet.
  void reserve_planned_texts(Inner& inner, BlockMap::iterator block);
  // The block holding (peer, counter) with its texts in the arena (reserved or parsed); none
  // when no block holds it or it does not parse.
  std::optional<ChangesBlockRef> block_with_arena_entries(PeerID peer, Counter counter);

  std::shared_ptr<Mutex<Inner>> inner_;
  SharedArena arena_;
  KvWrapper external_kv_;
  std::shared_ptr<Mutex<VersionVector>> external_vv_;
  MergeInterval merge_interval_;
  std::shared_ptr<Mutex<ContainerIdIndex>> container_index_;
  std::shared_ptr<Mutex<std::shared_ptr<LogSink>>> log_;

  void warn(std::string_view message, std::string_view field, const ID& id,
            const VimoError& error) const;
  void warn(std::string_view message) const;
  // The found block of the lamport search, parsed, and the change index.
  std::optional<BlockChangeRef> parse_for_lamport(std::shared_ptr<const ChangesBlock>& block,
                                                  Lamport lamport, std::string_view what);
  std::optional<BlockChangeRef> lamport_from_kv(Inner& inner, PeerID peer, Lamport lamport,
                                                Counter hi);
};

}  // namespace vimo
