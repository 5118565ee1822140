/*
 * Turns a run of changes into the bytes of one block. Tree positions are ranked first, since op
 * payloads refer to them by rank; then the ops are walked in order, each adding a table row and
 * registering the peers, keys and containers it names. The container list comes next and registers
 * further peers and root names, so the key list is written after it. The header is built last
 * because dependencies can still add peers to the table it opens with. Registration order decides
 * the indexes in the output, so reordering these steps changes the bytes.
 */
#include "vimo/encoding/block_encode.h"

#include <cmath>
#include <map>
#include <string>
#include <unordered_map>

#include "vimo/core/fault.h"
#include "vimo/encoding/block_columns.h"
#include "vimo/encoding/block_meta.h"
#include "vimo/encoding/encoding_arenas.h"
#include "vimo/encoding/op_value.h"
#include "vimo/encoding/registers.h"

namespace vimo {
namespace {

namespace ov = op_value;

// A counter increment is written as a whole number when it is one and small enough that every
// copy reads it back exactly.
constexpr double kWholeIncrementLimit = 134'217'728.0;  // 2^27

// One op's line in the op table. It keeps no offset into the payload bytes, so rows and payloads
// must be added in the same order.
struct OpRow {
  std::uint32_t container;
  std::int32_t prop;
  std::uint8_t kind;
  std::uint32_t len;
};

std::int32_t to_prop(std::int64_t value) {
  check_invariant(value >= INT32_MIN && value <= INT32_MAX, "prop fits in i32");
  return static_cast<std::int32_t>(value);
}

// The limit is tighter than 32 bits because encode casts change lengths to the signed Counter,
// where 2^31 would come out negative.
std::uint32_t to_len(std::size_t value) {
  check_invariant(value < (std::size_t{1} << 31), "atom length below 2^31");
  return static_cast<std::uint32_t>(value);
}

std::uint32_t to_u32(std::size_t value) {
  check_invariant(value <= UINT32_MAX, "index fits in u32");
  return static_cast<std::uint32_t>(value);
}

// Holds the state of one encoding. The registers, rows and payloads only grow and nothing resets
// them, so an instance serves a single encode call.
class BlockEncoder {
 public:
  BlockEncoder(std::span<const Change> changes, SharedArena& arena)
      : changes_(changes), arena_(arena) {
    // The block's own peer must take index 0: encode_block_header reads the first entry as the
    // peer whose dependencies become flags.
    peers_.register_value(changes.front().id.peer);
  }

  std::vector<std::uint8_t> encode(LogSink* log) {
    collect_positions();
    for (const Change& change : changes_) {
      for (const Op& op : change.ops) encode_op(op);
    }
    std::vector<EncodedContainerRef> cids;
    cids.reserve(containers_.size());
    // Peers and keys may grow here but containers_ does not, so the list being walked stays put. A
    // root entry carries the index of its name where a normal one carries its counter.
    for (const ContainerID& id : containers_.values()) {
      if (id.is_root()) {
        cids.push_back({0, to_prop(static_cast<std::int64_t>(keys_.register_value(id.name()))),
                        id.container_type().to_u8(), 1});
      } else {
        cids.push_back(
            {peers_.register_value(id.peer()), id.counter(), id.container_type().to_u8(), 0});
      }
    }
    std::vector<std::uint8_t> cids_bytes;
    write_container_list(cids_bytes, cids);
    std::vector<std::uint8_t> keys_bytes;
    // Written back to back with no count, since the reader goes on until the section ends.
    for (const InternalString& key : keys_.values()) write_byte_string(keys_bytes, key.as_str());
    std::vector<std::uint8_t> positions_bytes;
    if (!positions_.empty()) {
      std::vector<std::vector<std::uint8_t>> sorted;
      sorted.reserve(positions_.size());
      for (const auto& [position, rank] : positions_) sorted.push_back(position);
      positions_bytes = encode_position_arena(sorted);
    }
    OpTableWriter ops;
    for (const OpRow& row : rows_) ops.append(row.container, row.prop, row.kind, row.len);
    std::vector<std::uint8_t> ops_bytes = ops.finish_record();
    std::vector<std::uint8_t> delete_bytes;
    // A block without deletions gets a section of zero bytes instead of a table with no rows.
    if (deletions_ > 0) delete_bytes = delete_starts_.finish_record();

    std::vector<ChangeHeaderInput> inputs;
    inputs.reserve(changes_.size());
    for (const Change& change : changes_) {
      inputs.push_back(
          {change.id.counter, static_cast<Counter>(to_len(change.atom_len())), change.lamport,
           change.timestamp, &change.deps,
           change.commit_msg ? std::string_view(*change.commit_msg) : std::string_view()});
    }
    const BlockHeaderSections header = encode_block_header(inputs, peers_);

    const Change& first = changes_.front();
    const Change& last = changes_.back();
    const auto last_len = static_cast<std::int64_t>(last.atom_len());
    EncodedBlock block;
    block.first_counter = static_cast<std::uint32_t>(first.id.counter);
    // Spans run from the start of the first change to the end of the last: counters 10 and 25 with
    // 5 atoms in the last change give 25 + 5 - 10 = 20. Lamports can jump between changes, so 7
    // and 40 in the same block give 40 + 5 - 7 = 38.
    block.counter_span = static_cast<std::uint32_t>(last.id.counter + last_len - first.id.counter);
    block.first_lamport = first.lamport;
    block.lamport_span = static_cast<std::uint32_t>(last.lamport + last_len - first.lamport);
    block.change_count = to_u32(changes_.size());
    block.header = header.header;
    block.change_meta = header.change_meta;
    block.cids = cids_bytes;
    block.keys = keys_bytes;
    block.positions = positions_bytes;
    block.ops = ops_bytes;
    block.delete_id_starts = delete_bytes;
    block.values = values_;
    diagnose(block, log);
    std::vector<std::uint8_t> out;
    write_encoded_block(out, block);
    return out;
  }

 private:
  // Removals are left out because tree_value writes them without a look-up. The first pass drops
  // duplicates and the second numbers what remains: {80}, {40 01}, {80} in hexadecimal gives {40
  // 01} rank 0 and {80} rank 1.
  void collect_positions() {
    for (const Change& change : changes_) {
      for (const Op& op : change.ops) {
        const auto* tree = std::get_if<std::shared_ptr<const TreeOp>>(&op.content.v);
        if (tree != nullptr && (*tree)->kind != TreeOp::Kind::remove) {
          positions_.emplace((*tree)->position, 0);
        }
      }
    }
    std::size_t rank = 0;
    for (auto& [position, index] : positions_) index = rank++;
  }

  std::uint64_t key_index(std::string_view key) {
    return keys_.register_value(InternalString(key));
  }

  void encode_op(const Op& op) {
    const std::optional<ContainerID> id = arena_.idx_to_id(op.container);
    check_invariant(id.has_value(), "op container is registered");
    const std::uint32_t container = to_u32(containers_.register_value(*id));
    const ContainerKind kind = id->container_type().kind();
    if (const auto* future = std::get_if<FutureOp>(&op.content.v)) {
      if (const auto* unknown = std::get_if<UnknownOp>(future)) {
        // Kept as it was read: its kind byte first, then the payload.
        check_invariant(!unknown->value.empty(), "an unknown op keeps its kind byte");
        // The stored kind byte goes into the row and the rest into the payloads unchanged, without
        // passing through write_op_value.
        rows_.push_back({container, unknown->prop, unknown->value.front(), 1});
        values_.insert(values_.end(), unknown->value.begin() + 1, unknown->value.end());
        return;
      }
    }
    std::int64_t prop = 0;
    std::size_t len = 1;
    OpValue value = ov::Null{};
    std::visit(
        [&](const auto& content) {
          using T = std::decay_t<decltype(content)>;
          if constexpr (std::is_same_v<T, ListOpContent>) {
            value = list_value(content, kind, prop, len);
          } else if constexpr (std::is_same_v<T, MapSet>) {
            check_invariant(kind == ContainerKind::map, "map op on a map");
            // Registered before write_op_value runs below, so this key gets its index ahead of new
            // keys nested in the value.
            prop = static_cast<std::int64_t>(key_index(content.key.as_str()));
            if (content.value) {
              value = ov::Value{*content.value};
            } else {
              value = ov::MapDelete{};
            }
          } else if constexpr (std::is_same_v<T, std::shared_ptr<const TreeOp>>) {
            check_invariant(kind == ContainerKind::tree, "tree op on a tree");
            value = tree_value(*content);
          } else {
            const double x = std::get<CounterIncrement>(content).delta;
            // 3.0 becomes the integer 3, while 2.5 and 134217728.0 stay doubles. NaN and the
            // infinities stay doubles too, as the subtraction yields NaN and the comparison is
            // then false.
            if (std::abs(x - std::trunc(x)) < 0x1p-52 && std::abs(x) < kWholeIncrementLimit) {
              value = ov::I64{static_cast<std::int64_t>(x)};
            } else {
              value = ov::F64{x};
            }
          }
        },
        op.content.v);
    write_op_value(values_, value, [this](std::string_view key) { return key_index(key); });
    rows_.push_back({container, to_prop(prop), kind_byte_of(value), to_len(len)});
  }

  // Returns the payload and sets prop and len through the references. Branches that leave them
  // alone rely on the caller's 0 and 1.
  OpValue list_value(const ListOpContent& content, ContainerKind kind, std::int64_t& prop,
                     std::size_t& len) {
    const bool is_list = kind == ContainerKind::list || kind == ContainerKind::movable_list;
    return std::visit(
        [&](const auto& op) -> OpValue {
          using T = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<T, list_op::Insert>) {
            check_invariant(is_list, "list insert on a list");
            check_invariant(!op.slice.is_placeholder(), "inserted values are known");
            prop = static_cast<std::int64_t>(op.pos);
            len = op.slice.len();
            return ov::Value{VimoValue::list(arena_.get_values(op.slice.start, op.slice.end))};
          } else if constexpr (std::is_same_v<T, list_op::InsertText>) {
            prop = op.pos;
            len = op.unicode_len;
            return ov::Str{op.slice.as_str()};
          } else if constexpr (std::is_same_v<T, list_op::Delete>) {
            prop = op.span.span.pos;
            len = op.span.atom_len();
            // The delete value itself carries no start, so the start lies in this side table,
            // where the nth delete op owns the nth row. The sign is kept only here: a signed
            // length of -3 gives 3 in the op row.
            delete_starts_.append(peers_.register_value(op.span.id_start.peer),
                                  op.span.id_start.counter, op.span.span.signed_len);
            ++deletions_;
            return ov::SeqDelete{};
          } else if constexpr (std::is_same_v<T, list_op::Move>) {
            prop = op.to;
            return ov::MoveValue{op.from, peers_.register_value(op.elem_id.peer),
                                 op.elem_id.lamport};
          } else if constexpr (std::is_same_v<T, list_op::Set>) {
            return ov::SetValue{peers_.register_value(op.elem_id.peer), op.elem_id.lamport,
                                op.value};
          } else if constexpr (std::is_same_v<T, list_op::StyleStart>) {
            prop = op.start;
            // The end is stored as a distance: a style from 4 to 9 writes start 4 and length 5.
            return ov::StyleStart{op.info.bits, op.end - op.start, op.key, op.value};
          } else {
            return ov::Null{};
          }
        },
        content.v);
  }

  // The target's peer is registered before the parent's; swapping the two would change the peer
  // indexes of the block.
  OpValue tree_value(const TreeOp& op) {
    ov::TreeMoveFull value;
    value.target_peer = peers_.register_value(op.target.peer);
    value.target_counter = op.target.counter;
    if (op.kind == TreeOp::Kind::remove) {
      value.parent_is_none = 0;
      // Enters the reserved peer in the block's table, so a removal can take up a peer index. The
      // position 0 below is no rank, and a block whose tree ops are removals alone has an empty
      // position section.
      value.parent_peer = peers_.register_value(kPeerIdMax);
      value.parent_counter = kCompactCounterNone;
      value.position = 0;
      return value;
    }
    value.position = positions_.at(op.position);
    if (op.parent) {
      value.parent_is_none = 0;
      value.parent_peer = peers_.register_value(op.parent->peer);
      value.parent_counter = op.parent->counter;
    } else {
      value.parent_is_none = 1;
    }
    return value;
  }

  static void diagnose(const EncodedBlock& block, LogSink* log) {
    if (log == nullptr || !log->accepts(LogLevel::info, kBlockEncodeTarget)) return;
    const auto line = [&](std::string_view text) {
      log->record(LogLevel::info, kBlockEncodeTarget, text);
    };
    const auto size = [](std::span<const std::uint8_t> s) { return std::to_string(s.size()); };
    line("Diagnosing EncodedBlock:");
    line("  header " + size(block.header) + " bytes");
    line("  change_meta " + size(block.change_meta) + " bytes");
    line("  cids: " + size(block.cids) + " bytes");
    line("  keys: " + size(block.keys) + " bytes");
    line("  positions: " + size(block.positions) + " bytes");
    line("  ops: " + size(block.ops) + " bytes");
    line("  delete_id_starts: " + size(block.delete_id_starts) + " bytes");
    line("  values: " + size(block.values) + " bytes");
  }

  std::span<const Change> changes_;
  SharedArena& arena_;
  PeerRegister peers_;
  KeyRegister keys_;
  ValueRegister<ContainerID> containers_;
  std::map<std::vector<std::uint8_t>, std::uint64_t> positions_;  // byte order: the ranks
  std::vector<OpRow> rows_;
  DeleteStartWriter delete_starts_;
  std::size_t deletions_ = 0;
  std::vector<std::uint8_t> values_;
};

}  // namespace

std::vector<std::uint8_t> encode_block(std::span<const Change> changes, SharedArena& arena,
                                       LogSink* log) {
  // Must come before the constructor, which reads the first change.
  if (changes.empty()) internal_fault("Empty block");
  return BlockEncoder(changes, arena).encode(log);
}

}  // namespace vimo
