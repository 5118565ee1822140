// Where the bytes of a full snapshot go. Replays one recorded editing trace (one commit per
// transaction, as bench_vimo_traces does), exports the full snapshot and prints, per section,
// its stored size, the raw size of its entries and, for the op log's change blocks and the
// container records, the raw size of each of their parts and what each part costs compressed on
// its own (LZ4 at the export's effort, the parts of all blocks concatenated).
//
//   build/bin/bench_vimo_snapshot_anatomy [--data DIR] [--trace NAME] [--txns N]
// DIR as for bench_vimo_traces; NAME defaults to automerge-paper.

#include <lz4.h>
#include <lz4hc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "editing_trace.h"
#include "trace_replay.h"
#include "vimo/containers/container_state.h"
#include "vimo/doc/vimo_doc.h"
#include "vimo/encoding/block_decode.h"
#include "vimo/encoding/block_meta.h"
#include "vimo/export/export.h"
#include "vimo/handler/text_handler.h"
#include "vimo/kv_store/mem_kv_store.h"
#include "vimo/state/record.h"

namespace {

using Blob = std::vector<std::uint8_t>;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_vimo_snapshot_anatomy: %s\n", what.c_str());
  std::exit(1);
}

std::size_t lz4hc_size(const Blob& bytes) {
  if (bytes.empty()) return 0;
  // Compressed in 64 KiB pieces, as the export's blocks are.
  std::size_t total = 0;
  std::vector<char> out(static_cast<std::size_t>(LZ4_compressBound(65536)));
  // Each step equals the longest piece, so pieces neither overlap nor leave gaps: 100,000 bytes
  // become 65,535 and 34,465. The buffer is sized for 65,536 bytes, which covers either.
  for (std::size_t at = 0; at < bytes.size(); at += 65535) {
    const int n = static_cast<int>(std::min<std::size_t>(65535, bytes.size() - at));
    const int packed = LZ4_compress_HC(reinterpret_cast<const char*>(bytes.data() + at), out.data(),
                                       n, static_cast<int>(out.size()), 12);
    // A piece that fails to compress, or does not get smaller, counts at its raw size: 1,000 bytes
    // that pack to 1,010 add 1,000. The total therefore cannot exceed the input size.
    total += static_cast<std::size_t>(packed > 0 && packed < n ? packed : n);
  }
  return total;
}

// Gathers the bytes of each named part over all blocks or records, so that `print` can compress
// each part as one run. The map prints the parts in name order.
struct Parts {
  std::map<std::string, Blob> parts;
  void add(const std::string& name, std::span<const std::uint8_t> bytes) {
    // The first use of a name creates an empty blob, so a part that stays empty still gets its
    // line, with zeros.
    Blob& into = parts[name];
    into.insert(into.end(), bytes.begin(), bytes.end());
  }
  void print(const char* title) const {
    std::size_t raw = 0;
    std::size_t packed = 0;
    std::printf("  %s\n", title);
    for (const auto& [name, bytes] : parts) {
      const std::size_t p = lz4hc_size(bytes);
      raw += bytes.size();
      packed += p;
      std::printf("    %-18s raw %9zu  lz4hc %9zu\n", name.c_str(), bytes.size(), p);
    }
    // The packed sum adds up parts compressed separately; it is not the size of all parts
    // compressed together.
    std::printf("    %-18s raw %9zu  lz4hc %9zu\n", "(sum)", raw, packed);
  }
};

// Loads the section into a temporary store and moves its entries out. Callers use the entries
// after that store is gone, so an entry has to keep its own bytes alive.
std::vector<vimo::KvEntry> entries_of(std::span<const std::uint8_t> section) {
  vimo::MemKvStore store;
  if (!store.import_all(section)) die("a section does not import");
  std::vector<vimo::KvEntry> out;
  auto scan = store.scan(vimo::KvBound::unbounded(), vimo::KvBound::unbounded());
  while (auto entry = scan->next()) out.push_back(std::move(*entry));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("TAVLO_BENCHDATA_DIR");
  // A set, non-empty environment variable wins over the path built in at compile time. Both get
  // "/crdt" appended, whereas `--data` below replaces the whole folder as given.
  std::string folder =
      std::string(env != nullptr && *env != '\0' ? env : TAVLO_BENCHDATA_DIR) + "/crdt";
  std::string name = "automerge-paper";
  std::size_t limit = 0;
  int load_runs = 0;
  // Each option takes a value, so the loop reads arguments in pairs.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--data") {
      folder = argv[i + 1];
    } else if (a == "--trace") {
      name = argv[i + 1];
    } else if (a == "--load") {
      load_runs = std::atoi(argv[i + 1]);
    } else if (a == "--txns") {
      limit = static_cast<std::size_t>(std::atoll(argv[i + 1]));
    } else {
      die("usage: bench_vimo_snapshot_anatomy [--data DIR] [--trace NAME] [--txns N]");
    }
  }
  const std::string path = folder + "/" + name + ".json.gz";
  const bench::Trace trace = bench::load_trace(path.c_str());
  // A limit of 0 means the whole trace. Any other value must not exceed the recorded transactions,
  // since the replay indexes `txn_ends` up to it.
  const std::size_t txns = limit == 0 ? trace.txn_ends.size() : limit;

  vimo::VimoDoc doc = vimo::vimo_doc_new();
  doc.start_auto_commit();
  std::optional<vimo::TextHandler> text = doc.get_text("text");
  // The replay answers an error text or nothing, so a value here means failure.
  if (auto failed = bench::replay_trace(doc, *text, trace, txns)) die(*failed);
  auto blob = vimo::vimo_export(doc, vimo::ExportMode(vimo::export_mode::Snapshot{}));
  if (!blob) die("export");
  // The first section's length field follows the first 22 bytes. `body` and the sections cut from
  // it only point into `blob`, which has to outlive them.
  const std::span<const std::uint8_t> body = std::span(*blob).subspan(22);
  std::size_t at = 0;
  std::vector<std::span<const std::uint8_t>> sections;
  // Each of the three sections is a 4-byte little-endian length followed by that many bytes.
  // Length bytes 10 02 00 00 (hex) mean 528, so `at` moves on by 532.
  for (int i = 0; i < 3; ++i) {
    // The top byte is widened to unsigned before the shift; as a plain int, a value of 128 or more
    // would be shifted into the sign bit.
    const std::uint32_t len = body[at] | body[at + 1] << 8 | body[at + 2] << 16 |
                              static_cast<std::uint32_t>(body[at + 3]) << 24;
    sections.push_back(body.subspan(at + 4, len));
    at += 4 + len;
  }
  std::printf("%s, %zu transactions: snapshot %zu bytes; op log %zu, state %zu, shallow root %zu\n",
              name.c_str(), txns, blob->size(), sections[0].size(), sections[1].size(),
              sections[2].size());

  Parts oplog;
  std::size_t blocks = 0;
  std::size_t changes = 0;
  std::size_t ops = 0;
  std::size_t deletes = 0;
  for (const auto& [key, value] : entries_of(sections[0])) {
    // Only entries with a 12-byte key are treated as change blocks; the others are counted whole
    // under one name.
    if (key.size() != 12) {
      oplog.add("version entries", value.span());
      continue;
    }
    const auto block = vimo::parse_encoded_block(value.span());
    if (!block) die("a change block does not parse");
    ++blocks;
    changes += block->change_count;
    // Decoding serves only to count ops and deletions; the sizes come from the parsed block. The
    // arena lasts for one block and is declared before the changes decoded with it, so it is
    // destroyed after them.
    vimo::SharedArena scratch;
    const auto decoded = vimo::decode_change_block(value.span(), scratch);
    if (!decoded) die("a change block does not decode");
    for (const vimo::Change& change : *decoded) {
      for (const vimo::Op& op : change.ops) {
        ++ops;
        if (op.content.as_list_kind<vimo::list_op::Delete>() != nullptr) ++deletes;
      }
    }
    oplog.add("header", block->header);
    oplog.add("change_meta", block->change_meta);
    oplog.add("cids", block->cids);
    oplog.add("keys", block->keys);
    oplog.add("positions", block->positions);
    oplog.add("ops", block->ops);
    oplog.add("delete_id_starts", block->delete_id_starts);
    oplog.add("values", block->values);
    // What remains of the value once its eight parts are taken away: 1,000 bytes with parts of 970
    // leave 30. The sizes are unsigned, so the parts must not add up to more than the value.
    const std::size_t framed = value.size() - block->header.size() - block->change_meta.size() -
                               block->cids.size() - block->keys.size() - block->positions.size() -
                               block->ops.size() - block->delete_id_starts.size() -
                               block->values.size();
    oplog.add("block fields", value.span().first(framed));
  }
  std::printf("  %zu change blocks, %zu changes, %zu ops (%zu deletions)\n", blocks, changes, ops,
              deletes);
  oplog.print("op log section, change block parts:");

  Parts state;
  for (const auto& [key, value] : entries_of(sections[1])) {
    const auto header = vimo::read_record_header(value.span());
    if (!header) die("a record header does not read");
    std::span<const std::uint8_t> rest = value.span().subspan(header->value_offset);
    // Taken before the decode, which moves `rest` past the value it reads. For a 100-byte record
    // with a 10-byte header this is 90; if the decode leaves 30, the value is the 60 bytes after
    // the header and the state the last 30.
    const std::size_t before = rest.size();
    if (!vimo::decode_container_value(header->kind, rest)) die("a record value does not read");
    state.add("record header", value.span().first(header->value_offset));
    state.add("value", value.span().subspan(header->value_offset, before - rest.size()));
    state.add("state", rest);
  }
  state.print("state section, container record parts:");

  // Loading the snapshot and reading the text, `load_runs` times (for a profiler).
  double best = 0;
  // `load_runs` is 0 unless `--load` is given, so this loop is normally skipped.
  for (int r = 0; r < load_runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    auto loaded = vimo::vimo_from_snapshot(*blob);
    if (!loaded) die("vimo_from_snapshot");
    // Reading the text is part of the timed work. The document is released at the end of the loop
    // body, after the clock was read.
    const std::string read = vimo::vimo_text_to_string(*loaded->get_text("text"));
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // `trace.end` is the text after the last transaction, so the lengths can be compared only when
    // no limit was set.
    if (read.size() != trace.end.size() && limit == 0) die("the loaded text differs");
    if (r == 0 || ms < best) best = ms;
  }
  if (load_runs > 0) std::printf("  load and read the text: best of %d %.3f ms\n", load_runs, best);
  return 0;
}
