// ChangesBlock: building a block from stored bytes (header only), parsing and encoding its
// changes on demand, and the two searches inside a parsed block.

#include <algorithm>
#include <string>

#include "vimo/change_store/change_store.h"
#include "vimo/core/fault.h"
#include "vimo/encoding/block_decode.h"
#include "vimo/encoding/block_encode.h"

namespace vimo {

const std::vector<Change>& ChangesBlock::change_list() const {
  // Callers parse a block (ensure_changes) before they search or read it.
  if (changes == nullptr) internal_fault("change block is not parsed");
  return *changes;
}

VimoResult<std::shared_ptr<ChangesBlock>> ChangesBlock::decode_header(Bytes bytes) {
  auto header = decode_block_meta_bytes(bytes.span());
  if (!header) return std::unexpected(header.error());
  return from_header(std::move(bytes), std::move(*header));
}

VimoResult<std::shared_ptr<ChangesBlock>> ChangesBlock::from_header(Bytes bytes,
                                                                    ChangesBlockHeader header) {
  return from_header(std::move(bytes),
                     std::make_shared<const ChangesBlockHeader>(std::move(header)));
}

VimoResult<std::shared_ptr<ChangesBlock>> ChangesBlock::from_header(
    Bytes bytes, std::shared_ptr<const ChangesBlockHeader> shared) {
  const ChangesBlockHeader& header = *shared;
  if (header.counters.size() < 2) {
    return std::unexpected(VimoError::decode("Decode block error: missing counters"));
  }
  if (header.lamports.empty()) {
    return std::unexpected(VimoError::decode("Decode block error: missing lamports"));
  }
  const auto n = header.counters.size();
  const auto last_len = static_cast<Lamport>(static_cast<std::uint32_t>(header.counters[n - 1]) -
                                             static_cast<std::uint32_t>(header.counters[n - 2]));
  Lamport lamport_end = 0;
  if (__builtin_add_overflow(header.lamports.back(), last_len, &lamport_end)) {
    return std::unexpected(VimoError::decode("Decode block error: lamport overflow"));
  }
  auto block = std::make_shared<ChangesBlock>();
  block->peer = header.peer;
  block->counter_start = header.first_counter;
  block->counter_end = header.counters.back();
  block->lamport_start = header.lamports.front();
  block->lamport_end = lamport_end;
  block->estimated_size = bytes.size();
  block->flushed = true;
  block->bytes = ChangesBlockBytes{std::move(bytes), std::move(shared)};
  return block;
}

VimoResult<void> ChangesBlock::ensure_changes(std::shared_ptr<const ChangesBlock>& block,
                                              SharedArena& arena, BlockDecodeRoom* room) {
  if (block->changes != nullptr) return {};
  const ChangesBlockBytes& bytes = *block->bytes;
  std::optional<BlockMeta> meta;
  auto changes = decode_change_block(bytes.bytes.span(), meta, arena, nullptr,
                                     block->reserved_texts.get(), bytes.header.get(), room);
  if (!changes) return std::unexpected(changes.error());
  ChangesBlock& own = make_mut(block);
  own.changes = std::make_shared<std::vector<Change>>(std::move(*changes));
  own.reserved_texts = nullptr;
  return {};
}

ChangesBlockBytes ChangesBlock::ensure_bytes(std::shared_ptr<const ChangesBlock>& block,
                                             SharedArena& arena) {
  if (block->changes == nullptr) {
    // Stands for parsed changes, which this drops (a later parse stores its texts anew).
    if (block->reserved_texts != nullptr) make_mut(block).reserved_texts = nullptr;
    return *block->bytes;
  }
  if (block->bytes.has_value()) {
    ChangesBlockBytes bytes = *block->bytes;
    make_mut(block).changes = nullptr;
    return bytes;
  }
  Bytes encoded(encode_block(*block->changes, arena));
  auto header = decode_block_meta_bytes(encoded.span());
  if (!header) internal_fault("called `Result::unwrap()` on an `Err` value");
  ChangesBlock& own = make_mut(block);
  own.bytes = ChangesBlockBytes{std::move(encoded),
                                std::make_shared<const ChangesBlockHeader>(std::move(*header))};
  own.changes = nullptr;
  return *own.bytes;
}

ChangesBlock& ChangesBlock::make_mut(std::shared_ptr<const ChangesBlock>& block) {
  if (block.use_count() != 1) block = std::make_shared<ChangesBlock>(*block);
  // Every block is created non-const and this holder is now its only one.
  return const_cast<ChangesBlock&>(*block);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
}

namespace {

// Binary search in the halving manner of both lookups: `order(change)` is below 0 when the
// change lies before the target, 0 when it holds it, above 0 when after; `starts_after(change)`
// is whether it is above 0, which needs no change's length. The halving steps only ask that
// (whether the order is at most 0), so only the change they end on is measured. Answers the
// index of a holding change or the insertion position.
template <class StartsAfter, class Order>
std::pair<std::size_t, bool> search_changes(const std::vector<Change>& changes,
                                            StartsAfter starts_after, Order order) {
  std::size_t base = 0;
  std::size_t size = changes.size();
  if (size == 0) return {0, false};
  while (size > 1) {
    const std::size_t half = size / 2;
    const std::size_t mid = base + half;
    if (!starts_after(changes[mid])) base = mid;
    size -= half;
  }
  const int last = order(changes[base]);
  if (last == 0) return {base, true};
  return {base + (last < 0 ? 1 : 0), false};
}

}  // namespace

std::size_t ChangesBlock::change_index_by_counter(Counter counter) const {
  const auto starts_after = [&](const Change& change) { return change.id.counter > counter; };
  return search_changes(change_list(), starts_after,
                        [&](const Change& change) {
                          if (starts_after(change)) return 1;
                          const std::int64_t end = std::int64_t{change.id.counter} +
                                                   static_cast<std::int64_t>(change.atom_len());
                          return end <= counter ? -1 : 0;
                        })
      .first;
}

std::optional<std::size_t> ChangesBlock::change_index_by_lamport_lte(Lamport lamport) const {
  const auto starts_after = [&](const Change& change) { return change.lamport > lamport; };
  const auto [index, found] =
      search_changes(change_list(), starts_after, [&](const Change& change) {
        if (starts_after(change)) return 1;
        const std::uint64_t end =
            std::uint64_t{change.lamport} + static_cast<std::uint64_t>(change.atom_len());
        return end <= lamport ? -1 : 0;
      });
  if (found) return index;
  if (index > 0) return index - 1;
  return std::nullopt;
}

}  // namespace vimo
