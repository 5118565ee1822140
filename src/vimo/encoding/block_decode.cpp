#include "vimo/encoding/block_decode.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "vimo/core/fault.h"
#include "vimo/encoding/encoding_arenas.h"

namespace vimo {
namespace {

namespace ov = op_value;

// A peer of the block's table. Inlined: most op rows look one up.
[[gnu::always_inline]] inline std::optional<PeerID> peer_at(const BlockTables& tables,
                                                            std::uint64_t index) {
  if (index >= tables.peers.size()) return std::nullopt;
  return tables.peers[static_cast<std::size_t>(index)];
}

// The next deletion's span, taking its start from the block's deletion-start rows. Inlined into
// the row readers, as text_insert is: most rows take one of the two.
[[gnu::always_inline]] inline VimoResult<DeleteSpanWithId> delete_span(std::int32_t prop,
                                                                       DeleteStartCursor& deletions,
                                                                       const BlockTables& tables) {
  const std::size_t row = deletions.next;
  if (row >= deletions.counters.size()) return std::unexpected(VimoError::corrupt_data());
  const std::uint64_t peer_index = deletions.peer_indexes[row];
  const std::int32_t counter = deletions.counters[row];
  const std::int64_t signed_len = deletions.signed_lens[row];
  const auto peer = peer_at(tables, peer_index);
  // The deleted ids must be ids an op can have: a counter from 0 up, and the whole run below
  // 2^31.
  const std::int64_t length = signed_len < 0 ? -signed_len : signed_len;
  if (!peer || counter < 0 || signed_len < -std::numeric_limits<std::int32_t>::max() ||
      length > std::int64_t{std::numeric_limits<Counter>::max()} - counter) {
    return std::unexpected(VimoError::corrupt_data());
  }
  ++deletions.next;
  return DeleteSpanWithId{ID{*peer, counter}, DeleteSpan{std::int64_t{prop}, signed_len}};
}

VimoResult<OpContent> delete_content(std::int32_t prop, DeleteStartCursor& deletions,
                                     const BlockTables& tables) {
  auto span = delete_span(prop, deletions, tables);
  if (!span) return std::unexpected(std::move(span.error()));
  return OpContent(list_op::Delete{*span});
}

// A text insert of a text container: its text stored in the arena (or taken from the block's
// reserved texts). `chars`: the text's characters when the caller knows them. `known_valid`: the
// caller read the text with the UTF-8 check of the value reader, which the arena then skips.
[[gnu::always_inline]] inline VimoResult<list_op::InsertText> text_insert(
    std::string_view text, std::int32_t prop, SharedArena& arena, ReservedTexts* reserved,
    std::optional<std::size_t> chars = std::nullopt, bool known_valid = false) {
  if (prop < 0) return std::unexpected(VimoError::corrupt_data());
  StrAllocResult stored = reserved != nullptr
                              ? reserved->texts.next(static_cast<std::uint32_t>(text.size()),
                                                     chars ? *chars : valid_utf8_char_count(text))
                              : arena.alloc_str(text, known_valid);
  return list_op::InsertText{std::move(stored.slice),
                             static_cast<std::uint32_t>(stored.unicode_start),
                             static_cast<std::uint32_t>(stored.unicode_end - stored.unicode_start),
                             static_cast<std::uint32_t>(prop)};
}

VimoResult<OpContent> text_content(OpValue& value, std::int32_t prop, DeleteStartCursor& deletions,
                                   const BlockTables& tables, SharedArena& arena,
                                   ReservedTexts* reserved) {
  switch (kind_of(value)) {
    case ValueKind::null:
      return OpContent(list_op::StyleEnd{});
    case ValueKind::str: {
      auto insert = text_insert(std::get<ov::Str>(value).text, prop, arena, reserved);
      if (!insert) return std::unexpected(std::move(insert.error()));
      return OpContent(std::move(*insert));
    }
    case ValueKind::seq_delete:
      return delete_content(prop, deletions, tables);
    case ValueKind::style_start: {
      auto& style = std::get<ov::StyleStart>(value);
      std::uint32_t end;
      if (prop < 0 || __builtin_add_overflow(static_cast<std::uint32_t>(prop), style.len, &end)) {
        return std::unexpected(VimoError::corrupt_data());
      }
      return OpContent(list_op::StyleStart{static_cast<std::uint32_t>(prop), end,
                                           std::move(style.key), std::move(style.value),
                                           TextStyleInfo{style.info}});
    }
    default:
      return std::unexpected(VimoError::corrupt_data());
  }
}

VimoResult<OpContent> list_content(OpValue& value, std::int32_t prop, bool movable,
                                   DeleteStartCursor& deletions, const BlockTables& tables,
                                   SharedArena& arena) {
  switch (kind_of(value)) {
    case ValueKind::seq_delete:
      return delete_content(prop, deletions, tables);
    case ValueKind::value: {
      VimoValue& inserted = std::get<ov::Value>(value).value;
      if (inserted.as_list() == nullptr || prop < 0)
        return std::unexpected(VimoError::corrupt_data());
      const auto [start, end] = arena.alloc_values(inserted.take_list());
      if (end > SliceRange::kPlaceholderStart) return std::unexpected(VimoError::corrupt_data());
      return OpContent(list_op::Insert{
          SliceRange{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)},
          static_cast<std::size_t>(prop)});
    }
    case ValueKind::move_value: {
      const auto& move = std::get<ov::MoveValue>(value);
      const auto peer = peer_at(tables, move.peer_index);
      if (!movable || !peer || prop < 0 || move.lamport == kCompactLamportNone)
        return std::unexpected(VimoError::corrupt_data());
      return OpContent(
          list_op::Move{move.from, IdLp{*peer, move.lamport}, static_cast<std::uint32_t>(prop)});
    }
    case ValueKind::set_value: {
      auto& set = std::get<ov::SetValue>(value);
      const auto peer = peer_at(tables, set.peer_index);
      if (!movable || !peer || set.lamport == kCompactLamportNone)
        return std::unexpected(VimoError::corrupt_data());
      return OpContent(list_op::Set{IdLp{*peer, set.lamport}, std::move(set.value)});
    }
    default:
      return std::unexpected(VimoError::corrupt_data());
  }
}

VimoResult<OpContent> tree_content(const OpValue& value, const BlockTables& tables, ID op_id) {
  const auto* move = std::get_if<ov::TreeMoveFull>(&value);
  if (move == nullptr) return std::unexpected(VimoError::corrupt_data());
  const auto target_peer = peer_at(tables, move->target_peer);
  if (!target_peer || move->target_counter == kCompactCounterNone)
    return std::unexpected(VimoError::corrupt_data());
  auto op = std::make_shared<TreeOp>();
  op->target = TreeID{*target_peer, move->target_counter};
  if (move->parent_is_none == 0) {
    const auto parent_peer = peer_at(tables, move->parent_peer);
    if (!parent_peer) return std::unexpected(VimoError::corrupt_data());
    if (*parent_peer == kPeerIdMax && move->parent_counter == kCompactCounterNone) {
      op->kind = TreeOp::Kind::remove;
      return OpContent(std::shared_ptr<const TreeOp>(std::move(op)));
    }
    if (move->parent_counter == kCompactCounterNone)
      return std::unexpected(VimoError::corrupt_data());
    op->parent = TreeID{*parent_peer, move->parent_counter};
  }
  if (move->position >= tables.positions.size()) return std::unexpected(VimoError::corrupt_data());
  op->position = tables.positions[static_cast<std::size_t>(move->position)];
  op->kind =
      op->target == TreeID{op_id.peer, op_id.counter} ? TreeOp::Kind::create : TreeOp::Kind::move;
  return OpContent(std::shared_ptr<const TreeOp>(std::move(op)));
}

// A column failure met while walking the op rows.
std::unexpected<VimoError> column_failure(const ColumnError& error) {
  return std::unexpected(error.to_vimo_error());
}

}  // namespace

VimoResult<OpContent> decode_op_content(const ContainerID& container, OpValue value,
                                        std::int32_t prop, std::uint8_t raw_kind,
                                        std::span<const std::uint8_t> raw_payload,
                                        DeleteStartCursor& deletions, const BlockTables& tables,
                                        ID op_id, SharedArena& arena, ReservedTexts* reserved) {
  switch (container.container_type().kind()) {
    case ContainerKind::text:
      return text_content(value, prop, deletions, tables, arena, reserved);
    case ContainerKind::map: {
      // The key comes first, so a bad key refuses kinds the map would refuse anyway.
      if (prop < 0 || static_cast<std::size_t>(prop) >= tables.keys.size())
        return std::unexpected(VimoError::corrupt_data());
      const InternalString& key = tables.keys[static_cast<std::size_t>(prop)];
      if (kind_of(value) == ValueKind::map_delete) return OpContent(MapSet{key, std::nullopt});
      if (auto* set = std::get_if<ov::Value>(&value)) {
        return OpContent(MapSet{key, std::move(set->value)});
      }
      return std::unexpected(VimoError::corrupt_data());
    }
    case ContainerKind::list:
      return list_content(value, prop, false, deletions, tables, arena);
    case ContainerKind::movable_list:
      return list_content(value, prop, true, deletions, tables, arena);
    case ContainerKind::tree:
      return tree_content(value, tables, op_id);
    case ContainerKind::counter:
      if (const auto* n = std::get_if<ov::I64>(&value)) {
        return OpContent(FutureOp(CounterIncrement{static_cast<double>(n->value)}));
      }
      if (const auto* x = std::get_if<ov::F64>(&value)) {
        return OpContent(FutureOp(CounterIncrement{x->value}));
      }
      return std::unexpected(VimoError::corrupt_data());
    case ContainerKind::unknown: {
      // Kept as read, so that re-encoding writes the same kind byte and payload.
      UnknownOp unknown{prop, {}};
      unknown.value.reserve(raw_payload.size() + 1);
      unknown.value.push_back(raw_kind);
      unknown.value.insert(unknown.value.end(), raw_payload.begin(), raw_payload.end());
      return OpContent(FutureOp(std::move(unknown)));
    }
  }
  return std::unexpected(VimoError::corrupt_data());
}

namespace {

// An InsertText's atom length without storing the text: its Unicode length, with text_content's
// checks.
VimoResult<std::size_t> checked_text_len(const OpValue& value, std::int32_t prop) {
  if (prop < 0) return std::unexpected(VimoError::corrupt_data());
  // read_op_value accepted the text as UTF-8.
  return valid_utf8_char_count(std::get<ov::Str>(value).text);
}

// Reserves in each change the ops its counters hold, from the ops' lengths in row order; false
// (nothing reserved) when the lengths are not those of a well-formed block, whose rows the
// decode then refuses anyway.
bool reserve_ops_per_change(std::vector<Change>& changes, const BlockMeta& m,
                            std::uint64_t first_counter, std::span<const std::uint32_t> lens,
                            std::size_t rows) {
  const std::size_t n = changes.size();
  std::vector<std::uint32_t> counts(n, 0);
  std::int64_t counter = static_cast<std::int64_t>(first_counter);
  std::size_t k = 0;
  while (k < n && counter >= m.counters[k + 1]) ++k;
  for (std::size_t r = 0; r < rows; ++r) {
    if (k >= n || lens[r] == 0) return false;
    ++counts[k];
    counter += lens[r];
    while (k < n && counter >= m.counters[k + 1]) ++k;
  }
  for (std::size_t i = 0; i < n; ++i) changes[i].ops.reserve(counts[i]);
  return true;
}

// Decodes a block; with kKeep false only checks it: the same reads and checks, but text inserts
// are measured rather than stored in the arena and no change is kept.
template <bool kKeep>
VimoResult<std::vector<Change>> read_change_block(std::span<const std::uint8_t> bytes,
                                                  std::optional<BlockMeta>& meta,
                                                  SharedArena& arena, LogSink* log,
                                                  const StrBatch* reserved,
                                                  std::optional<BlockArenaPlan>* plan,
                                                  const BlockMeta* header, BlockDecodeRoom* room) {
  // A whole header is read where it is: copying its tables would cost more than many ops.
  const BlockMeta* whole =
      header != nullptr && header->keys && header->containers ? header : nullptr;
  if (whole == nullptr) {
    if (header != nullptr && !meta) meta = *header;
    if (!meta || !meta->keys || !meta->containers) {
      auto loaded = load_block_meta(bytes, std::move(meta));
      meta.reset();
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      meta = std::move(*loaded);
    }
    whole = &*meta;
  }
  const BlockMeta& m = *whole;
  const auto block = parse_encoded_block(bytes);
  if (!block) return std::unexpected(block.error());
  const std::uint32_t n = m.change_count;
  auto change_meta = decode_change_meta(block->change_meta, n, log);
  if (!change_meta) return std::unexpected(std::move(change_meta.error()));

  std::vector<std::vector<std::uint8_t>> positions;
  if (!block->positions.empty()) {
    const auto rows = decode_position_table(block->positions);
    if (!rows) return std::unexpected(VimoError::unknown(rows.error().message()));
    auto rebuilt = decode_position_arena(*rows);
    if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
    positions = std::move(*rebuilt);
  }

  auto ops = OpTableReader::open_record(block->ops);
  if (!ops) return std::unexpected(VimoError::unknown(ops.error().message()));
  // Every op takes at least one counter of the block, so the rows its columns hold are checked
  // against the span before any is decoded. Columns read whole when every value takes its short
  // form, no column holding more values than that: the rows are then the ones the row reader
  // gives and no column can fail. Otherwise the rows are counted, then read one by one, where a
  // column's failure shows after the rows before it.
  const Counter block_end = m.counters.back();
  const std::size_t most_rows =
      static_cast<std::size_t>(std::min<std::uint64_t>(block.value().counter_span, kMaxBlockOps));
  BlockDecodeRoom own_room;
  BlockDecodeRoom& buffers = room != nullptr ? *room : own_room;
  auto& columns = buffers.ops;
  const std::optional<std::size_t> whole_rows = ops->read_whole_short(columns, most_rows);
  std::uint64_t row_count = 0;
  if (whole_rows) {
    row_count = *whole_rows;
  } else {
    const auto counted = ops->count_rows();
    if (!counted) return column_failure(counted.error());
    if (*counted > block.value().counter_span || *counted > kMaxBlockOps)
      return std::unexpected(VimoError::corrupt_data());
    row_count = *counted;
  }
  // The deletion starts are read whole into their columns where they can be (their rows are
  // then those decode_delete_starts gives); otherwise through it, split into columns.
  auto& delete_columns = buffers.delete_starts;
  std::size_t delete_rows = 0;
  if (!block->delete_id_starts.empty()) {
    const auto reader = DeleteStartReader::open_record(block->delete_id_starts);
    const std::optional<std::size_t> whole =
        reader ? reader->read_whole_short(delete_columns, static_cast<std::size_t>(row_count))
               : std::nullopt;
    if (whole) {
      delete_rows = *whole;
    } else {
      auto rows = decode_delete_starts(block->delete_id_starts, row_count);
      if (!rows) return std::unexpected(VimoError::unknown(rows.error().message()));
      auto& [peer_indexes, counters, signed_lens] = delete_columns;
      peer_indexes.clear();
      counters.clear();
      signed_lens.clear();
      for (const auto& [peer_index, counter, signed_len] : *rows) {
        peer_indexes.push_back(peer_index);
        counters.push_back(counter);
        signed_lens.push_back(signed_len);
      }
      delete_rows = rows->size();
    }
  }

  std::vector<Change> changes(kKeep ? n : 0);
  for (std::uint32_t i = 0; kKeep && i < n; ++i) {
    Change& change = changes[i];
    change.id = ID{m.peer, m.counters[i]};
    change.lamport = m.lamports[i];
    change.deps = m.deps[i];
    change.timestamp = change_meta->timestamps[i];
    change.commit_msg = std::move(change_meta->messages[i]);
  }

  const BlockTables tables{m.peers, *m.keys, positions};
  DeleteStartCursor deletions{std::span(std::get<0>(delete_columns)).first(delete_rows),
                              std::span(std::get<1>(delete_columns)).first(delete_rows),
                              std::span(std::get<2>(delete_columns)).first(delete_rows), 0};
  std::span<const std::uint8_t> values = block->values;
  Counter counter = static_cast<Counter>(block->first_counter);
  std::vector<std::optional<ContainerIdx>> registered(m.containers->size());
  ReservedTexts reserved_texts;
  if (reserved != nullptr) reserved_texts.texts = StrBatchReader(*reserved);
  ReservedTexts* const texts_from = reserved != nullptr ? &reserved_texts : nullptr;
  // The plan being learnt; dropped at the first op that stores anything but text.
  std::optional<BlockArenaPlan> learnt;
  if (plan != nullptr) learnt.emplace();
  std::size_t k = 0;
  // A parsed block stays in memory as long as its document, so each change's ops get a vector
  // of their exact size: counted up front from the length column when it was read whole, else
  // trimmed once the change is complete. Either way each op is built once, in place.
  bool ops_counted = false;
  if constexpr (kKeep) {
    if (whole_rows)
      ops_counted = reserve_ops_per_change(changes, m, block->first_counter, std::get<3>(columns),
                                           *whole_rows);
  }
  const auto change_done = [&] {
    if constexpr (kKeep) {
      if (!ops_counted) changes[k].ops.shrink_to_fit();
    }
  };
  // Changes that hold no counters own no ops.
  while (k < n && counter >= m.counters[k + 1]) ++k;
  // What every op row ends with; `fill(OpContent&)` gives the op its decoded content (a no-op
  // when only checked). Inlined, like the row readers it ends, so that a row costs no calls.
  const auto place_op = [&](std::uint32_t container_index, const ContainerID& container,
                            std::uint32_t len, auto&& fill) __attribute__((always_inline))
                            ->VimoResult<void> {
    // Registering takes the arena's write lock; a block's ops name few containers, each
    // registered once.
    std::optional<ContainerIdx>& known = registered[container_index];
    if (!known) {
      known = arena.register_container(container);
      if (learnt) learnt->containers.push_back(container);
    }
    const ContainerIdx idx = *known;
    if (k >= n) return std::unexpected(VimoError::corrupt_data());
    Counter end;
    if (__builtin_add_overflow(counter, static_cast<Counter>(len), &end) || end > block_end ||
        end > m.counters[k + 1]) {
      return std::unexpected(VimoError::corrupt_data());
    }
    if constexpr (kKeep) {
      // Built where it stays: the default content is a list content, which the text kinds fill
      // in place.
      Op& op = changes[k].ops.emplace_back();
      op.counter = counter;
      op.container = idx;
      fill(op.content);
    }
    counter = end;
    while (k < n && counter >= m.counters[k + 1]) {
      change_done();
      ++k;
    }
    return {};
  };
  std::uint8_t last_kind_byte = 0;
  ValueKind last_kind = value_kind_from_byte(last_kind_byte).kind;
  // A row of a text container's insert or deletion (what typing makes), built without an
  // intermediate value and content: the same reads, checks, arena stores and failures as
  // take_op's general path. False for any other row, which take_op then reads. Inlined into the
  // row loops, which most rows leave through it.
  const auto take_text_op = [&](std::uint32_t container_index, std::int32_t prop,
                                std::uint8_t kind_byte, std::uint32_t len)
                                __attribute__((always_inline))
                                    ->VimoResult<bool> {
    if constexpr (kKeep) {
      if (len == 0 || len > static_cast<std::uint32_t>(std::numeric_limits<Counter>::max()) ||
          container_index >= m.containers->size()) {
        return false;
      }
      // The kind byte's column runs mostly hold one byte after another: the kind read last is
      // kept.
      if (kind_byte != last_kind_byte) {
        last_kind_byte = kind_byte;
        last_kind = value_kind_from_byte(kind_byte).kind;
      }
      const ValueKind value_kind = last_kind;
      if (value_kind != ValueKind::str && value_kind != ValueKind::seq_delete) return false;
      const ContainerID& container = (*m.containers)[container_index];
      if (container.container_type() != ContainerType::text()) return false;
      if (value_kind == ValueKind::seq_delete) {
        auto span = delete_span(prop, deletions, tables);
        if (!span) return std::unexpected(std::move(span.error()));
        if (span->atom_len() != len) return std::unexpected(VimoError::corrupt_data());
        TAVLO_TRY(place_op(container_index, container, len, [&](OpContent& content) {
          std::get<ListOpContent>(content.v).v.emplace<list_op::Delete>(list_op::Delete{*span});
        }));
        return true;
      }
      // Reserved texts come from a plan, learnt while checking these very bytes: each text's
      // characters were found to be its op's length then. Any other text is checked here as
      // UTF-8, once: the arena stores it without checking it again.
      const auto text = read_str_payload(values, reserved != nullptr);
      if (!text) return std::unexpected(VimoError::corrupt_data());
      auto insert =
          text_insert(*text, prop, arena, texts_from,
                      reserved != nullptr ? std::optional<std::size_t>(len) : std::nullopt,
                      /*known_valid=*/true);
      if (!insert) return std::unexpected(std::move(insert.error()));
      if (insert->unicode_len != len) return std::unexpected(VimoError::corrupt_data());
      TAVLO_TRY(place_op(container_index, container, len, [&](OpContent& content) {
        std::get<ListOpContent>(content.v).v.emplace<list_op::InsertText>(std::move(*insert));
      }));
      return true;
    } else {
      return false;
    }
  };
  // One op row of any other kind.
  const auto take_op = [&](std::uint32_t container_index, std::int32_t prop, std::uint8_t kind_byte,
                           std::uint32_t len) __attribute__((noinline))
                           ->VimoResult<void> {
    if (len == 0 || len > static_cast<std::uint32_t>(std::numeric_limits<Counter>::max())) {
      return std::unexpected(VimoError::corrupt_data());
    }
    const ID op_id{m.peer, counter};
    const std::span<const std::uint8_t> before = values;
    auto value = read_op_value(values, value_kind_from_byte(kind_byte), tables.keys, op_id.peer,
                               op_id.counter);
    if (!value) return std::unexpected(std::move(value.error()));
    if (container_index >= m.containers->size()) return std::unexpected(VimoError::corrupt_data());
    const ContainerID& container = (*m.containers)[container_index];
    const auto payload = before.first(before.size() - values.size());
    const ContainerKind container_kind = container.container_type().kind();
    if (!kKeep && container_kind == ContainerKind::text && kind_of(*value) == ValueKind::str) {
      const auto text_len = checked_text_len(*value, prop);
      if (!text_len) return std::unexpected(text_len.error());
      if (*text_len != len) return std::unexpected(VimoError::corrupt_data());
      if (learnt) {
        const std::string_view text = std::get<ov::Str>(*value).text;
        learnt->texts.emplace_back(
            static_cast<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(text.data()) -
                                       bytes.data()),
            static_cast<std::uint32_t>(text.size()));
      }
      return place_op(container_index, container, len, [](OpContent&) {});
    }
    if (!kKeep && kind_of(*value) == ValueKind::seq_delete &&
        (container_kind == ContainerKind::text || container_kind == ContainerKind::list ||
         container_kind == ContainerKind::movable_list)) {
      // A deletion is measured the same way: its span is checked, no content is built.
      const auto span = delete_span(prop, deletions, tables);
      if (!span) return std::unexpected(span.error());
      if (span->span.atom_len() != len) return std::unexpected(VimoError::corrupt_data());
      return place_op(container_index, container, len, [](OpContent&) {});
    }
    if (learnt &&
        (container_kind == ContainerKind::list || container_kind == ContainerKind::movable_list)) {
      learnt.reset();
    }
    auto decoded = decode_op_content(container, std::move(*value), prop, kind_byte, payload,
                                     deletions, tables, op_id, arena, texts_from);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    if (decoded->atom_len() != len) return std::unexpected(VimoError::corrupt_data());
    return place_op(container_index, container, len,
                    [&](OpContent& content) { content = std::move(*decoded); });
  };
  if (whole_rows) {
    const auto& [container_indexes, props, kind_bytes, lens] = columns;
    for (std::size_t r = 0; r < *whole_rows; ++r) {
      auto text = take_text_op(container_indexes[r], props[r], kind_bytes[r], lens[r]);
      if (!text) return std::unexpected(std::move(text.error()));
      if (!*text) TAVLO_TRY(take_op(container_indexes[r], props[r], kind_bytes[r], lens[r]));
    }
  } else {
    OpTableReader::Row row;
    std::optional<ColumnError> row_error;
    while (ops->next_into(row, row_error)) {
      const auto [container_index, prop, kind_byte, len] = row;
      auto text = take_text_op(container_index, prop, kind_byte, len);
      if (!text) return std::unexpected(std::move(text.error()));
      if (!*text) TAVLO_TRY(take_op(container_index, prop, kind_byte, len));
    }
    if (row_error) return column_failure(*row_error);
  }
  if (k < n) change_done();
  if (reserved != nullptr) {
    check_invariant(reserved_texts.texts.done(), "a reserved block parses into its reserved texts");
  }
  // Ops that stop short of the block's end leave the last changes shorter than the meta says.
  if (plan != nullptr && learnt && counter == block_end) *plan = std::move(learnt);
  return changes;
}

}  // namespace

VimoResult<std::vector<Change>> decode_change_block(
    std::span<const std::uint8_t> bytes, std::optional<BlockMeta>& meta, SharedArena& arena,
    LogSink* log, const StrBatch* reserved, const BlockMeta* header, BlockDecodeRoom* room) {
  return read_change_block<true>(bytes, meta, arena, log, reserved, nullptr, header, room);
}

VimoResult<void> check_change_block(std::span<const std::uint8_t> bytes,
                                    std::optional<BlockMeta>& meta, SharedArena& arena,
                                    std::optional<BlockArenaPlan>* plan) {
  if (plan != nullptr) plan->reset();
  auto checked =
      read_change_block<false>(bytes, meta, arena, nullptr, nullptr, plan, nullptr, nullptr);
  if (!checked) {
    if (plan != nullptr) plan->reset();
    return std::unexpected(std::move(checked.error()));
  }
  return {};
}

StrBatch reserve_block_arena(std::span<const std::uint8_t> bytes, const BlockArenaPlan& plan,
                             SharedArena& arena) {
  for (const ContainerID& container : plan.containers) arena.register_container(container);
  // The check that learnt the plan read each of these texts as an op value, which refuses
  // anything but UTF-8, and a plan is used only while the store holds the bytes it checked.
  return arena.alloc_valid_pieces(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), plan.texts);
}

VimoResult<std::vector<Change>> decode_change_block(std::span<const std::uint8_t> block,
                                                    SharedArena& arena, LogSink* log,
                                                    BlockDecodeRoom* room) {
  std::optional<BlockMeta> meta;
  return decode_change_block(block, meta, arena, log, nullptr, nullptr, room);
}

}  // namespace vimo
