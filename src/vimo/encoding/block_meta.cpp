/*
 * Writes and reads a block's outer layout, five numbers and eight length-prefixed sections, and
 * the contents of its header, change-metadata, key and container sections. On the way in,
 * parse_encoded_block splits the bytes, decode_block_meta turns the header into per-change
 * counters, lamports and dependencies, and load_block_meta adds the key list and then the
 * container list, which needs both peers and keys. Columns are joined without length prefixes, so
 * writer and reader must keep the same order and counts. Unreadable input comes back as an error,
 * while a broken expectation on the writing side trips an invariant check.
 */
#include "vimo/encoding/block_meta.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/utf8.h"
#include "vimo/core/fault.h"
#include "vimo/encoding/column_kinds.h"
#include "vimo/encoding/encoding_arenas.h"
#include "vimo/encoding/scalar_codec.h"

namespace vimo {
namespace {

std::unexpected<VimoError> block_error(std::string_view what) {
  return std::unexpected(VimoError::decode("Decode block error: " + std::string(what)));
}

// The outer layout's reader words its failures as other copies of Vimo do.
std::unexpected<VimoError> layout_error(ScalarError error) {
  const std::string_view text =
      error == ScalarError::input_ended
          ? "Hit the end of buffer, expected more data"
          : "Found a varint that didn't terminate. Is the usize too big for this platform?";
  return std::unexpected(VimoError::decode("Decode block error " + std::string(text)));
}

// So does the header's reader of the peer count and the change lengths.
std::unexpected<VimoError> header_number_error(ScalarError error) {
  const std::string_view text = error == ScalarError::input_ended
                                    ? "failed to fill whole buffer"
                                    : "The number being read is larger than can be represented";
  return std::unexpected(VimoError::decode("Decode block error " + std::string(text)));
}

// Counts and lengths must fit the section's writer types.
std::uint32_t length_u32(std::size_t n) {
  check_invariant(n <= std::numeric_limits<std::uint32_t>::max(), "length fits in u32");
  return static_cast<std::uint32_t>(n);
}

}  // namespace

// The order of both lists is the format; parse_encoded_block repeats it and must change along with
// it.
void write_encoded_block(std::vector<std::uint8_t>& out, const EncodedBlock& block) {
  for (const std::uint32_t field : {block.first_counter, block.counter_span, block.first_lamport,
                                    block.lamport_span, block.change_count}) {
    write_uleb128(out, std::uint64_t{field});
  }
  for (const auto section : {block.header, block.change_meta, block.cids, block.keys,
                             block.positions, block.ops, block.delete_id_starts, block.values}) {
    write_byte_string(out, section);
  }
}

VimoResult<EncodedBlock> parse_encoded_block(std::span<const std::uint8_t> bytes) {
  ByteCursor in(bytes);
  EncodedBlock block;
  for (std::uint32_t* field : {&block.first_counter, &block.counter_span, &block.first_lamport,
                               &block.lamport_span, &block.change_count}) {
    const auto value = in.read_uleb32();
    if (!value) return layout_error(value.error());
    *field = *value;
  }
  for (auto* section : {&block.header, &block.change_meta, &block.cids, &block.keys,
                        &block.positions, &block.ops, &block.delete_id_starts, &block.values}) {
    const auto value = in.read_byte_string();
    if (!value) return layout_error(value.error());
    *section = *value;
  }
  return block;
}

// `peers` must already hold the block's own peer at the front and the peers used elsewhere in the
// block, because dependencies add theirs at the end and the finished table is written here.
BlockHeaderSections encode_block_header(std::span<const ChangeHeaderInput> changes,
                                        PeerRegister& peers) {
  check_invariant(!peers.empty(), "the block's own peer is registered first");
  const PeerID own = peers.values().front();
  std::vector<std::uint8_t> lengths;
  DeltaOfDeltaEncoder lamports;
  DeltaOfDeltaEncoder timestamps;
  RleEncoder<std::uint32_t> message_lengths;
  std::vector<std::uint8_t> messages;
  BoolRleEncoder self_flags;
  RleEncoder<std::uint64_t> other_counts;
  RleEncoder<std::uint64_t> dep_peers;
  DeltaOfDeltaEncoder dep_counters;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const ChangeHeaderInput& change = changes[i];
    check_invariant(change.len >= 0, "change length below 2^31");
    // The last change's length and lamport are left out, as the reader derives them from the
    // block's spans. Lengths 3, 4, 5 with a counter span of 12 are written as 3, 4 and read back
    // with 12 - 7 = 5.
    if (i + 1 < changes.size()) {
      write_uleb128(lengths, std::uint64_t{static_cast<std::uint32_t>(change.len)});
      check_invariant(lamports.append(change.lamport).has_value(), "lamport column append");
    }
    check_invariant(timestamps.append(change.timestamp).has_value(), "timestamp column append");
    message_lengths.append(length_u32(change.message.size()));
    messages.insert(messages.end(), change.message.begin(), change.message.end());
    bool self_dep = false;
    std::uint64_t others = 0;
    if (change.deps != nullptr) {
      change.deps->for_each([&](const ID& dep) {
        if (dep.peer == own) {
          // Only the flag is kept. The reader rebuilds this dependency as the counter just before
          // the change, and it is not counted in `others`.
          self_dep = true;
          return;
        }
        dep_peers.append(peers.register_value(dep.peer));
        check_invariant(dep_counters.append(dep.counter).has_value(), "dep counter append");
        ++others;
      });
    }
    self_flags.append(self_dep);
    other_counts.append(others);
  }
  BlockHeaderSections out;
  out.header.reserve(15 * changes.size());
  // Written only now, since the loop above may have registered new peers.
  write_peer_table(out.header, peers.values());
  out.header.insert(out.header.end(), lengths.begin(), lengths.end());
  // The counts must precede the dependency columns: their sum tells the reader how many entries
  // those columns hold.
  for (const auto& column : {self_flags.finish(), other_counts.finish(), dep_peers.finish(),
                             dep_counters.finish(), lamports.finish()}) {
    out.header.insert(out.header.end(), column.begin(), column.end());
  }
  // Messages follow as bare bytes with no separators; the lengths column is what splits them.
  for (const auto& column : {timestamps.finish(), message_lengths.finish(), messages}) {
    out.change_meta.insert(out.change_meta.end(), column.begin(), column.end());
  }
  return out;
}

// Reads the header section and the block's numbers; the key and container lists stay unset for
// load_block_meta to fill. Counts are checked against the bytes at hand before memory is sized by
// them.
VimoResult<BlockMeta> decode_block_meta(const EncodedBlock& block) {
  const std::uint32_t n = block.change_count;
  if (n == 0) return block_error("empty change block");
  ByteCursor in(block.header);

  const auto peer_count = in.read_uleb64();
  if (!peer_count) return header_number_error(peer_count.error());
  // From 2^61 on, the multiplication by 8 below would wrap: 2^61 * 8 is 2^64, which is 0 in 64
  // bits.
  if (*peer_count >= (std::uint64_t{1} << 61)) return block_error("peer length overflow");
  // A table of no peers is refused because its first entry is the block's own peer.
  if (*peer_count == 0 || *peer_count * 8 > in.remaining()) {
    return block_error("invalid peer table");
  }
  BlockMeta meta;
  const auto peer_bytes = *in.read_bytes(static_cast<std::size_t>(*peer_count * 8));
  meta.peers.resize(static_cast<std::size_t>(*peer_count));
  for (std::size_t i = 0; i < meta.peers.size(); ++i) {
    PeerID peer = 0;
    // Little-endian: the bytes 01 02 followed by six zeros give 0x0201, or 513.
    for (int b = 7; b >= 0; --b)
      peer = (peer << 8) | peer_bytes[i * 8 + static_cast<std::size_t>(b)];
    meta.peers[i] = peer;
  }
  meta.peer = meta.peers.front();
  meta.change_count = n;
  meta.first_counter = static_cast<Counter>(block.first_counter);

  // Every length takes at least one byte: a count the bytes cannot hold fails as reading would,
  // before anything is sized by it.
  if (n - 1 > in.remaining()) return header_number_error(ScalarError::input_ended);
  std::vector<Counter> lengths;
  lengths.reserve(n);
  Counter sum = 0;
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    const auto length = in.read_uleb64();
    if (!length) return header_number_error(length.error());
    const auto low = static_cast<Counter>(static_cast<std::uint32_t>(*length));
    if (low < 0) return block_error("invalid counter length");
    if (__builtin_add_overflow(sum, low, &sum)) return block_error("counter length overflow");
    lengths.push_back(low);
  }
  Counter last_length;
  // The span less the other lengths: 12 - (3 + 4) = 5. A span of 6 would leave -1 and is refused.
  if (__builtin_sub_overflow(static_cast<Counter>(block.counter_span), sum, &last_length) ||
      last_length < 0) {
    return block_error("invalid counter length");
  }
  lengths.push_back(last_length);

  // Each column is decoded for a known number of entries and hands on the bytes after it, so the
  // calls must follow the writer's order.
  const auto flags = decode_exact_with_rest<BoolRle>(in.rest(), n);
  if (!flags) return block_error("invalid deps");
  const auto counts = decode_exact_with_rest<Rle<std::uint64_t>>(flags->rest, n);
  if (!counts) return block_error("invalid deps");
  std::uint64_t dep_total = 0;
  // The sum is checked for overflow, as a wrapped total could look small and pass the bound below.
  for (const std::uint64_t count : counts->values) {
    if (__builtin_add_overflow(dep_total, count, &dep_total)) return block_error("invalid deps");
  }
  // Each dependency counter takes at least one bit of the delta-of-delta column after them.
  if (dep_total > 8 * std::uint64_t{counts->rest.size()} + 1) return block_error("invalid deps");
  const auto dep_peers = decode_exact_with_rest<Rle<std::uint64_t>>(counts->rest, dep_total);
  if (!dep_peers) return block_error("invalid deps");
  const auto dep_counters =
      decode_exact_with_rest<DeltaOfDelta<std::uint32_t>>(dep_peers->rest, dep_total);
  if (!dep_counters) return block_error("invalid deps");

  meta.deps.resize(n);
  meta.counters.reserve(std::size_t{n} + 1);
  std::size_t next_dep = 0;
  Counter c = meta.first_counter;
  for (std::uint32_t i = 0; i < n; ++i) {
    Frontiers& deps = meta.deps[i];
    if (flags->values[i]) {
      // c - 1 would overflow at the smallest Counter, so the flag is refused there.
      if (c == std::numeric_limits<Counter>::min()) return block_error("invalid self dependency");
      deps.push(ID{meta.peer, c - 1});
    }
    for (std::uint64_t d = 0; d < counts->values[i]; ++d, ++next_dep) {
      if (next_dep >= dep_peers->values.size() || next_dep >= dep_counters->values.size()) {
        return block_error("invalid deps");
      }
      const std::uint64_t index = dep_peers->values[next_dep];
      if (index >= meta.peers.size()) return block_error("invalid peer index");
      const std::uint32_t counter = dep_counters->values[next_dep];
      // A counter is never negative.
      if (counter > static_cast<std::uint32_t>(std::numeric_limits<Counter>::max())) {
        return block_error("invalid deps");
      }
      deps.push(ID{meta.peers[static_cast<std::size_t>(index)], static_cast<Counter>(counter)});
    }
    // Pushed before the length is added, so entry i is where change i starts: from 10 with lengths
    // 3, 4, 5 the entries are 10, 13, 17.
    meta.counters.push_back(c);
    if (__builtin_add_overflow(c, lengths[i], &c)) return block_error("counter overflow");
  }

  const auto lamports =
      decode_exact_with_rest<DeltaOfDelta<std::uint32_t>>(dep_counters->rest, n - 1);
  if (!lamports) return block_error("invalid lamport");
  meta.lamports = std::move(lamports->values);
  Lamport last_lamport;
  // The last change starts at the first lamport plus the span less its length: 7 + 38 - 5 = 40.
  // The comparison keeps that unsigned subtraction from wrapping.
  if (__builtin_add_overflow(block.first_lamport, block.lamport_span, &last_lamport) ||
      last_lamport < static_cast<Lamport>(last_length)) {
    return block_error("invalid lamport");
  }
  meta.lamports.push_back(last_lamport - static_cast<Lamport>(last_length));
  // Every atom's lamport must be one an id can hold: none reaches the reserved value.
  for (std::uint32_t i = 0; i < n; ++i) {
    Lamport end;
    if (__builtin_add_overflow(meta.lamports[i], static_cast<Lamport>(lengths[i]), &end) ||
        meta.lamports[i] == kCompactLamportNone) {
      return block_error("invalid lamport");
    }
  }

  Counter end_counter;
  if (__builtin_add_overflow(meta.first_counter, static_cast<Counter>(block.counter_span),
                             &end_counter)) {
    return block_error("counter overflow");
  }
  // Closes the list, so counters[i + 1] - counters[i] is the length of change i, the last
  // included: 22 - 17 = 5.
  meta.counters.push_back(end_counter);
  return meta;
}

VimoResult<BlockMeta> decode_block_meta_bytes(std::span<const std::uint8_t> bytes) {
  const auto block = parse_encoded_block(bytes);
  if (!block) return std::unexpected(block.error());
  return decode_block_meta(*block);
}

// There is no count, so reading stops at the end of the section and empty bytes give an empty
// list. Repeated keys keep their own entries, since a key is referred to by its place.
VimoResult<std::vector<InternalString>> decode_key_list(std::span<const std::uint8_t> bytes) {
  ByteCursor in(bytes);
  std::vector<InternalString> keys;
  while (!in.at_end()) {
    const auto key = in.read_text();
    if (!key) return std::unexpected(VimoError::corrupt_data());
    keys.emplace_back(*key);
  }
  return keys;
}

void write_container_list(std::vector<std::uint8_t>& out,
                          std::span<const EncodedContainerRef> entries) {
  write_uleb128(out, std::uint64_t{entries.size()});
  for (const EncodedContainerRef& entry : entries) {
    // The number of fields that follow in the entry; decode_container_list refuses another value.
    out.push_back(4);
    out.push_back(entry.is_root != 0 ? 1 : 0);
    out.push_back(entry.type_code);
    write_uleb128(out, entry.peer_index);
    write_zigzag(out, entry.counter_or_key);
  }
}

VimoResult<std::vector<ContainerID>> decode_container_list(std::span<const std::uint8_t> bytes,
                                                           std::span<const PeerID> peers,
                                                           std::span<const InternalString> keys) {
  // One byte each for the field count, root flag, type, peer index and counter or key.
  constexpr std::size_t kEntryMinBytes = 5;
  constexpr std::size_t kReserveLimit = 65'536;
  ByteCursor in(bytes);
  const auto count = in.read_count(kEntryMinBytes);
  if (!count) return std::unexpected(VimoError::corrupt_data());
  std::vector<ContainerID> containers;
  // Caps the memory taken up front; a longer list grows as its entries are read.
  containers.reserve(std::min(*count, kReserveLimit));
  for (std::size_t i = 0; i < *count; ++i) {
    EncodedContainerRef ref;
    const auto fields = in.read_uleb64();
    const auto is_root = in.read_u8();
    const auto type = in.read_u8();
    if (!fields || *fields != 4 || !is_root || *is_root > 1 || !type)
      return std::unexpected(VimoError::corrupt_data());
    const auto peer_index = in.read_uleb64();
    if (!peer_index) return std::unexpected(VimoError::corrupt_data());
    const auto counter_or_key = in.read_zigzag32();
    if (!counter_or_key) return std::unexpected(VimoError::corrupt_data());
    ref.is_root = *is_root;
    ref.type_code = *type;
    ref.peer_index = *peer_index;
    ref.counter_or_key = *counter_or_key;
    auto id = decode_container_ref(ref, peers, keys);
    if (!id) return std::unexpected(std::move(id.error()));
    containers.push_back(std::move(*id));
  }
  return containers;
}

// Completes a meta that may be empty, partly filled or full. The layout is parsed even for a full
// one, so unreadable bytes fail either way. The meta is taken by value and handed back completed.
VimoResult<BlockMeta> load_block_meta(std::span<const std::uint8_t> bytes,
                                      std::optional<BlockMeta> meta) {
  const auto block = parse_encoded_block(bytes);
  if (!block) return std::unexpected(block.error());
  if (!meta) {
    auto decoded = decode_block_meta(*block);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    meta = std::move(*decoded);
  }
  if (!meta->keys) {
    auto keys = decode_key_list(block->keys);
    if (!keys) return std::unexpected(std::move(keys.error()));
    meta->keys = std::move(*keys);
  }
  if (!meta->containers) {
    // Must come after the keys, which name the root containers.
    auto containers = decode_container_list(block->cids, meta->peers, *meta->keys);
    if (!containers) return std::unexpected(std::move(containers.error()));
    meta->containers = std::move(*containers);
  }
  return std::move(*meta);
}

// Splits the section into timestamps, message lengths and the message bytes, which are whatever is
// left after the two columns.
VimoResult<ChangeMetaColumns> decode_change_meta(std::span<const std::uint8_t> bytes,
                                                 std::uint32_t n, LogSink* log) {
  // n comes from a checked block meta, whose header holds a byte per change.
  const auto timestamps = decode_exact_with_rest<DeltaOfDelta<std::int64_t>>(bytes, n);
  if (!timestamps) return std::unexpected(VimoError::corrupt_data());
  const auto lengths = decode_exact_with_rest<Rle<std::uint32_t>>(timestamps->rest, n);
  if (!lengths) return std::unexpected(VimoError::corrupt_data());
  const std::span<const std::uint8_t> area = lengths->rest;
  ChangeMetaColumns out;
  out.timestamps = std::move(timestamps->values);
  out.messages.reserve(n);
  std::uint32_t offset = 0;
  for (const std::uint32_t length : lengths->values) {
    // An absent and an empty message are both written with length 0, so either comes back as no
    // message.
    if (length == 0) {
      out.messages.emplace_back();
      continue;
    }
    std::uint32_t end;
    // Lengths 5, 0, 3 take bytes 0 to 4, nothing, and 5 to 7. Testing the end before the view is
    // made keeps it inside the area.
    if (__builtin_add_overflow(offset, length, &end) || end > area.size())
      return std::unexpected(VimoError::corrupt_data());
    const std::string_view text(reinterpret_cast<const char*>(area.data()) + offset, length);
    // One malformed message fails the whole section. The log record is what tells this cause
    // apart, as the error returned is the same for each failure here.
    if (!tavlo::is_valid_utf8(text)) {
      if (log != nullptr && log->accepts(LogLevel::warn, kBlockDecodeTarget)) {
        log->record(LogLevel::warn, kBlockDecodeTarget, "Invalid UTF8 String");
      }
      return std::unexpected(VimoError::corrupt_data());
    }
    out.messages.push_back(std::make_shared<const std::string>(text));
    offset = end;
  }
  return out;
}

}  // namespace vimo
