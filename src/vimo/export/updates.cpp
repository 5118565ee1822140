// The fast updates body: length-prefixed change blocks of a temporary change store, and the merge
// of decoded changes into an op log.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/little_endian.h"
#include "vimo/core/fault.h"
#include "vimo/core/leb128.h"
#include "vimo/core/mergeable.h"
#include "vimo/encoding/block_decode.h"
#include "vimo/export/export.h"
#include "vimo/export/export_support.h"

namespace vimo {

namespace {

// The changes of `from` the op log lacks, cut to what it lacks, as blocks of a temporary store.
void write_blocks(ChangeStore& temp, SharedArena arena, std::vector<std::uint8_t>& out) {
  // Each block goes out as a ULEB128 byte count followed by its bytes, with no block count in
  // front; decode_updates reads blocks until the body is used up. An empty store therefore writes
  // nothing.
  for (const ID& id : temp.block_ids()) {
    std::optional<ChangesBlockRef> block = temp.block_at(id);
    if (!block) continue;
    ChangesBlockRef held = *block;
    const ChangesBlockBytes bytes = ChangesBlock::ensure_bytes(held, arena);
    append_uleb128(out, bytes.bytes.size());
    out.insert(out.end(), bytes.bytes.data(), bytes.bytes.data() + bytes.bytes.size());
  }
}

// Confines an offset to [0, len], so a bound outside a change becomes the change's own edge: with
// len 10, -3 gives 0 and 14 gives 10.
std::int64_t clamp_offset(std::int64_t len, std::int64_t value) {
  return std::min(len, std::max<std::int64_t>(value, 0));
}

// Inserts the atoms of every stored change of `peer` inside [s, e) into `temp`; `from_start` is
// where the first offsets are counted from.
void copy_range(OpLog& oplog, ChangeStore& temp, PeerID peer, std::int64_t s, std::int64_t e,
                std::int64_t from_start, bool equal_offsets_fault) {
  // The casts to Counter rely on the callers, which pass s >= 0 and s < e.
  const IdSpan span{peer, CounterSpan{static_cast<Counter>(s), static_cast<Counter>(e)}};
  for (const BlockChangeRef& ref : oplog.change_store().iter_changes_in_span(span)) {
    const Change& change = ref.change();
    const auto len = static_cast<std::int64_t>(change.atom_len());
    // Offsets are relative to the change's first counter. For a change at counter 5 with 10 atoms,
    // from_start 8 and e 12 give lo 3 and hi 7, which keeps counters 8 to 11. The cut follows
    // from_start rather than s, and the two differ when encode_updates_from raises s to the
    // shallow start.
    const std::int64_t lo = clamp_offset(len, from_start - change.id.counter);
    const std::int64_t hi = clamp_offset(len, e - change.id.counter);
    // Equal offsets leave no atoms to copy. encode_updates_from treats that as a broken invariant,
    // while a range export just skips the change.
    if (lo == hi) {
      check_invariant(!equal_offsets_fault, "start != end");
      continue;
    }
    temp.insert_change(change.slice(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi)),
                       false, false);
  }
}

// The sort is stable, so changes with equal lamports keep the order in which they were decoded.
void sort_by_lamport(std::vector<Change>& changes) {
  if (changes.size() > 1) {
    std::ranges::stable_sort(changes, {}, [](const Change& c) { return c.lamport; });
  }
}

}  // namespace

// Both decode paths call this before their changes reach import_changes, so a bad change rejects
// the whole blob while the log's history is still untouched.
VimoResult<void> check_decoded_changes(SharedArena& arena, std::span<const Change> changes) {
  ContainerIdx last_checked;
  bool checked_any = false;
  for (const Change& change : changes) {
    // Every change a writer stores has an op; one without would have no last ID to wait for.
    if (change.ops.empty()) return std::unexpected(VimoError(err::DecodeDataCorruptionError{}));
    for (const Op& op : change.ops) {
      // Neighbouring ops often share a container, so a repeat of the last one skips the arena
      // lookup. checked_any keeps the default value of last_checked from passing as a container
      // already checked.
      if (checked_any && op.container == last_checked) continue;
      last_checked = op.container;
      checked_any = true;
      std::optional<ContainerID> id = arena.idx_to_id(op.container);
      // An index the arena cannot resolve passes here; the test concerns root names alone.
      if (id && !is_acceptable_root(*id)) {
        return std::unexpected(VimoError(err::InvalidRootContainerName{}));
      }
    }
  }
  return {};
}

bool is_acceptable_root(const ContainerID& id) {
  // A non-root ID carries no user-chosen name, so it is accepted as is. A root needs a valid name,
  // unless is_mergeable recognises its ID.
  if (!id.is_root()) return true;
  return is_valid_root_name(id.name().as_str()) || is_mergeable(id);
}

void encode_updates_from(OpLog& oplog, const VersionVector& from, std::vector<std::uint8_t>& out) {
  ChangeStore temp(oplog.arena(), oplog.change_store().merge_interval());
  const ImVersionVector shallow_start = oplog.change_store().start_vv();
  const VersionVector latest = oplog.dag().vv();
  for (const auto& [peer, end] : latest.entries()) {
    // `wanted` stays unraised for copy_range, while s moves up to the first counter the store can
    // supply. With wanted 3, a shallow start of 5 and an end of 10, the span searched is [5, 10).
    // A peer the receiver already holds up to its end is skipped.
    const std::int64_t wanted = from.get(peer);
    std::int64_t s = std::max<std::int64_t>(wanted, 0);
    const std::int64_t e = end;
    if (s >= e) continue;
    s = std::max<std::int64_t>(s, shallow_start.get(peer));
    if (s >= e) continue;
    copy_range(oplog, temp, peer, s, e, wanted, true);
  }
  write_blocks(temp, oplog.arena(), out);
}

void encode_updates_in_range(OpLog& oplog, std::span<const IdSpan> spans,
                             std::vector<std::uint8_t>& out) {
  ChangeStore temp(oplog.arena(), oplog.change_store().merge_interval());
  for (const IdSpan& span : spans) {
    std::int64_t s = span.counter.start;
    std::int64_t e = span.counter.end;
    // A reversed span includes its start and excludes its end, so both bounds shift by one when it
    // is turned round: 7 down to 3 covers 7, 6, 5, 4 and becomes [4, 8).
    if (e < s) {
      const std::int64_t a = s;
      s = e + 1;
      e = a + 1;
    }
    // Counters below zero name no atoms: a span wholly below zero is dropped, and one that crosses
    // zero is cut to start there.
    if (e <= 0) continue;
    s = std::max<std::int64_t>(s, 0);
    if (s >= e) continue;
    copy_range(oplog, temp, span.peer, s, e, s, false);
  }
  write_blocks(temp, oplog.arena(), out);
}

std::vector<std::uint8_t> export_committed_span(OpLog& oplog, const IdSpan& span) {
  auto blob = encode_with_header(EncodeMode::FastUpdates, kExportHeaderLen,
                                 [&](std::vector<std::uint8_t>& out) -> ExportWriteResult {
                                   encode_updates_in_range(oplog, std::span(&span, 1), out);
                                   return {};
                                 });
  // The body writer has no failing path, so an error here would break an invariant and is not
  // handed to the caller.
  check_invariant(blob.has_value(), "updates export cannot fail");
  return *std::move(blob);
}

// Decodes without merging: the log lends its arena and its version vector. The first bad block
// fails the call, and the changes gathered so far are discarded with it.
VimoResult<std::vector<Change>> decode_updates(OpLog& oplog, std::span<const std::uint8_t> body) {
  std::vector<Change> result;
  std::span<const std::uint8_t> rest = body;
  const VersionVector& vv = oplog.dag().vv();
  BlockDecodeRoom room;  // one set of column buffers for every block of the body
  while (!rest.empty()) {
    // Bytes of the body consumed before this block; together with the size of the length field it
    // gives the offset where the payload starts.
    const std::size_t position = body.size() - rest.size();
    std::span<const std::uint8_t> after = rest;
    auto length = read_uleb128(after);
    if (!length) return std::unexpected(VimoError::decode("decode_updates: invalid block length"));
    const std::size_t field = rest.size() - after.size();
    // Checks that position + field + length fits in size_t, written as a subtraction so the test
    // cannot wrap itself. It also makes the later narrowing casts of the length lossless.
    if (*length > std::numeric_limits<std::size_t>::max() - position - field) {
      return std::unexpected(VimoError::decode("decode_updates: block length overflow"));
    }
    if (*length > after.size()) {
      return std::unexpected(VimoError::decode("decode_updates: truncated block payload"));
    }
    const std::span<const std::uint8_t> block = after.first(static_cast<std::size_t>(*length));
    rest = after.subspan(static_cast<std::size_t>(*length));
    auto changes = decode_change_block(block, oplog.arena(), nullptr, &room);
    if (!changes) return std::unexpected(std::move(changes.error()));
    if (auto names = check_decoded_changes(oplog.arena(), *changes); !names) {
      return std::unexpected(std::move(names.error()));
    }
    for (Change& change : *changes) {
      const std::int64_t known = vv.get(change.id.peer);
      const std::int64_t c = change.id.counter;
      const auto len = static_cast<std::int64_t>(change.atom_len());
      // Keeps just the part the log lacks. With known at 8, a change at counter 5 with 10 atoms is
      // sliced from offset 3, leaving counters 8 to 14. One that starts at or after 8 is kept
      // whole, and one that ends at or before 8 is dropped.
      if (c >= known) {
        result.push_back(std::move(change));
      } else if (c + len > known) {
        result.push_back(
            change.slice(static_cast<std::size_t>(known - c), static_cast<std::size_t>(len)));
      }
    }
  }
  sort_by_lamport(result);
  return result;
}

VimoResult<std::vector<Change>> decode_oplog(OpLog& oplog, const ParsedExportHeader& header) {
  switch (header.mode) {
    case EncodeMode::OutdatedRle:
    case EncodeMode::OutdatedSnapshot:
      return std::unexpected(VimoError(err::ImportUnsupportedEncodingMode{}));
    case EncodeMode::FastSnapshot: {
      const std::span<const std::uint8_t> body = header.body;
      // The oplog section begins with a four-byte little-endian length, so a shorter body cannot
      // be read at all.
      if (body.size() < 4) {
        return std::unexpected(VimoError::decode("decode_oplog: missing length prefix"));
      }
      const std::uint32_t len = tavlo::le::load_u32(body.data());
      // The sum is taken in 64 bits because a length near the 32-bit maximum would wrap:
      // 0xFFFFFFFF + 4 would become 3 and pass the test.
      if (std::uint64_t{len} + 4 > body.size()) {
        return std::unexpected(VimoError::decode("decode_oplog: invalid oplog length"));
      }
      // The temporary store shares the log's arena, so container indexes in the decoded changes
      // mean the same thing once they are merged. Bytes of the body after the oplog section are
      // not read here.
      ChangeStore store(oplog.arena(), oplog.change_store().merge_interval());
      if (auto imported = store.import_all(body.subspan(4, len)); !imported) {
        return std::unexpected(std::move(imported.error()));
      }
      std::vector<Change> changes;
      // The changes are copied because the store goes away on return. Unlike decode_updates, this
      // path does not trim known atoms; import_changes does.
      store.visit_all_changes([&](const Change& change) { changes.push_back(change); });
      if (auto names = check_decoded_changes(oplog.arena(), changes); !names) {
        return std::unexpected(std::move(names.error()));
      }
      sort_by_lamport(changes);
      return changes;
    }
    case EncodeMode::FastUpdates:
      return decode_updates(oplog, header.body);
    case EncodeMode::Auto:
      break;
  }
  return std::unexpected(VimoError::decode("Invalid import mode `Auto` in encoded blob"));
}

// Merges in two passes. Ready changes go in at once and the rest wait until the whole batch has
// been seen; what still lacks something is then parked in the log. The changes come sorted by
// lamport from decode_oplog, which puts dependencies ahead of their dependents.
ImportChangesResult import_changes(OpLog& oplog, std::vector<Change> changes) {
  ImportChangesResult result;
  SpanMap& imported = result.status.imported;
  AppDag& dag = oplog.dag();
  const bool shallow = !dag.shallow_since_vv().empty();
  // Lamports are recomputed from the dependencies, so a sender cannot place a change anywhere
  // else in the order.
  auto insert = [&](Change whole) {
    // Only the part not held yet counts: it depends on the held part's last op, and the deps
    // of the whole change may lie before a shallow start.
    std::optional<Change> trimmed = oplog.trim_change_to_vv(std::move(whole));
    if (!trimmed) return;
    Change& change = *trimmed;
    Lamport lamport = 0;
    for (const ID& dep : change.deps.ids()) {
      // The node is dereferenced unchecked, so each dependency must already be in the DAG. That is
      // why insert is called just for changes whose dependencies are met.
      const AppDagNodeRef node = dag.get(dep);
      // A node covers a run of ops, so the dependency's own lamport is the node's plus its offset
      // in it. A dependency at counter 7 in a node starting at counter 5 with lamport 20 has
      // lamport 22, so the change gets at least 23. Without dependencies it stays 0.
      lamport =
          std::max(lamport, node->lamport + static_cast<Lamport>(dep.counter - node->cnt) + 1);
    }
    change.lamport = lamport;
    oplog.try_apply_pending(std::move(change), &imported);
  };

  std::vector<ID> worklist;
  std::vector<Change> waiting;
  for (Change& change : changes) {
    const std::int64_t known = dag.vv().get(change.id.peer);
    if (std::int64_t{change.id.counter} + static_cast<std::int64_t>(change.atom_len()) <= known) {
      continue;
    }
    // The change is left out and flagged, but the loop goes on and the rest of the batch is still
    // merged. import_oplog_blob turns the flag into an error afterwards.
    if (shallow && dag.new_part_before_shallow_root(change)) {
      result.depends_on_trimmed_history = true;
      continue;
    }
    // The ID is taken before the change is moved from.
    worklist.push_back(change.id_last());
    // A change must continue its peer's history as well as find its dependencies: one after a
    // gap waits like one with a missing dependency.
    if (std::holds_alternative<ChangeReady>(classify_change(dag.vv(), change))) {
      insert(std::move(change));
    } else {
      waiting.push_back(std::move(change));
    }
  }
  // Changes parked by earlier imports may have been waiting for these IDs, so they get their
  // chance before the waiting ones are classified again.
  oplog.release_pending(std::move(worklist), &imported);

  std::vector<ID> applied;
  std::vector<IdSpan> parked;
  for (Change& change : waiting) {
    const ChangeClass kind = classify_change(dag.vv(), change);
    if (std::holds_alternative<ChangeContained>(kind)) continue;
    // The span is noted before the move, for the pending report below. The log files the change
    // under the ID it lacks.
    if (const ID* missing = std::get_if<ID>(&kind)) {
      parked.push_back(change.id_span());
      oplog.record_pending_change(std::move(change), *missing);
      continue;
    }
    applied.push_back(change.id_last());
    insert(std::move(change));
  }
  // The second pass applied changes after the first release, so whatever waits on those needs
  // another release.
  if (!applied.empty()) oplog.release_pending(std::move(applied), &imported);

  // Built last, because a parked change may have been applied by the release just above; those are
  // recognised by their end being known.
  SpanMap pending;
  for (const IdSpan& span : parked) {
    const Counter known = dag.vv().get(span.peer);
    const Counter end = span.counter.norm_end();
    if (known >= end) continue;
    const CounterSpan range{std::max(span.counter.min(), known), end};
    // One range per peer, so several parked spans merge into their hull, gaps included. With known
    // at 12, spans [10, 15) and [20, 25) are reported as [12, 25).
    auto [it, inserted] = pending.try_emplace(span.peer, range);
    if (!inserted) {
      it->second =
          CounterSpan{std::min(it->second.start, range.start), std::max(it->second.end, range.end)};
    }
  }
  // With nothing waiting, the status keeps its pending field unset.
  if (!pending.empty()) result.status.pending = std::move(pending);
  return result;
}

VimoResult<ImportStatus> import_oplog_blob(OpLog& oplog, const ParsedExportHeader& header) {
  auto changes = decode_oplog(oplog, header);
  if (!changes) return std::unexpected(std::move(changes.error()));
  ImportChangesResult merged = import_changes(oplog, *std::move(changes));
  if (merged.depends_on_trimmed_history) {
    return std::unexpected(VimoError(err::ImportUpdatesThatDependsOnOutdatedVersion{}));
  }
  return std::move(merged.status);
}

}  // namespace vimo
