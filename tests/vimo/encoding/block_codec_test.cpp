// Change blocks from changes and back: a golden block, random changes of every op kind (unknown
// container kinds too) through encode_block and decode_change_block, each decode refusal with
// its error, and hostile blocks (cuts, mutations, runs of a billion rows, huge change lengths)
// that must fail fast without large allocations.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "column_test_bytes.h"
#include "support/allocation_counter.h"
#include "support/hostile_input.h"
#include "support/test_seed.h"
#include "vimo/encoding/block_decode.h"
#include "vimo/encoding/block_encode.h"
#include "vimo/encoding/block_meta.h"
#include "vimo/encoding/column_kinds.h"
#include "vimo/encoding/column_table.h"
#include "vimo/encoding/scalar_codec.h"

namespace vimo {
namespace {

using testing::bytes;
using testing::Bytes;
using testing::cat;
using testing::hex;
using Clock = std::chrono::steady_clock;
namespace ov = op_value;

constexpr std::size_t kOneMiB = std::size_t{1} << 20;
constexpr PeerID kPeer = 7;

const VimoError kCorrupt = VimoError(err::DecodeDataCorruptionError{});

Change make_change(Counter counter, Lamport lamport, std::vector<Op> ops, Frontiers deps = {},
                   std::int64_t timestamp = 0, const char* message = nullptr) {
  Change change;
  change.id = ID{kPeer, counter};
  change.lamport = lamport;
  change.deps = std::move(deps);
  change.timestamp = timestamp;
  if (message != nullptr) change.commit_msg = std::make_shared<const std::string>(message);
  change.ops = std::move(ops);
  return change;
}

class CapturedLog : public LogSink {
 public:
  explicit CapturedLog(bool accept = true) : accept_(accept) {}
  bool accepts(LogLevel, std::string_view) const override { return accept_; }
  void record(LogLevel level, std::string_view target, std::string_view message) override {
    EXPECT_EQ(level, LogLevel::info);
    EXPECT_EQ(target, kBlockEncodeTarget);
    lines.emplace_back(message);
  }
  std::vector<std::string> lines;

 private:
  bool accept_;
};

TEST(EncodeBlock, OneMapSetGolden) {
  SharedArena arena;
  const ContainerIdx doc =
      arena.register_container(ContainerID::new_root("doc", ContainerType::map()));
  const std::vector<Change> changes = {
      make_change(0, 0, {Op{MapSet{"title", VimoValue::from_i64(5)}, 0, doc}})};
  CapturedLog log;
  const Bytes block = encode_block(changes, arena, &log);
  EXPECT_EQ(hex(block),
            "00 01 00 01 01 "                                      // fields
            "10 01 07 00 00 00 00 00 00 00 01 01 00 00 00 00 00 "  // header
            "05 01 00 00 01 00 "                                   // change_meta
            "06 01 04 01 00 00 02 "                                // cids: root, key 1
            "0A 05 74 69 74 6C 65 03 64 6F 63 "                    // keys: title, doc
            "00 "                                                  // positions
            "0E 01 04 02 01 00 02 01 00 02 01 0B 02 01 01 "        // ops
            "00 "                                                  // delete_id_starts
            "02 03 05");                                           // values: I64 5
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "Diagnosing EncodedBlock:", "  header 16 bytes", "  change_meta 5 bytes",
                           "  cids: 6 bytes", "  keys: 10 bytes", "  positions: 0 bytes",
                           "  ops: 14 bytes", "  delete_id_starts: 0 bytes", "  values: 2 bytes"}));
  CapturedLog silent(false);
  (void)encode_block(changes, arena, &silent);
  EXPECT_TRUE(silent.lines.empty());

  // A key equal to the root's name shares its entry.
  const std::vector<Change> same = {make_change(0, 0, {Op{MapSet{"doc", std::nullopt}, 0, doc}})};
  const Bytes same_block = encode_block(same, arena);  // the parsed sections point into it
  const auto parsed = parse_encoded_block(same_block);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(hex(parsed->keys), "03 64 6F 63");
  EXPECT_EQ(hex(parsed->cids), "01 04 01 00 00 00");

  SharedArena other;
  const auto decoded = decode_change_block(block, other);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  ASSERT_EQ(decoded->size(), 1u);
  EXPECT_EQ((*decoded)[0].ops.size(), 1u);
  EXPECT_EQ(std::get<MapSet>((*decoded)[0].ops[0].content.v).value, VimoValue::from_i64(5));
}

// Sections of small blocks byte for byte: prefix-compressed tree positions, the deleted-root
// parent, counter increments, deletions and container values.
TEST(EncodeBlock, SectionGoldens) {
  SharedArena arena;
  const ContainerIdx tree =
      arena.register_container(ContainerID::new_root("tree", ContainerType::tree()));
  const ContainerIdx count =
      arena.register_container(ContainerID::new_root("n", ContainerType::counter()));
  const ContainerIdx text =
      arena.register_container(ContainerID::new_root("t", ContainerType::text()));
  const ContainerIdx doc =
      arena.register_container(ContainerID::new_root("d", ContainerType::map()));
  const auto tree_op = [](TreeOp::Kind kind, TreeID target, std::vector<std::uint8_t> position) {
    auto op = std::make_shared<TreeOp>();
    op->kind = kind;
    op->target = target;
    op->position = std::move(position);
    return OpContent(std::shared_ptr<const TreeOp>(std::move(op)));
  };
  {
    const std::vector<Change> changes = {
        make_change(0, 0,
                    {Op{tree_op(TreeOp::Kind::create, {kPeer, 0}, {'a', 'b', 'c'}), 0, tree},
                     Op{tree_op(TreeOp::Kind::move, {kPeer, 0}, {'a', 'b'}), 1, tree}})};
    const Bytes block = encode_block(changes, arena);
    const auto parts = parse_encoded_block(block);
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(hex(parts->positions), "01 02 03 03 00 02 06 02 02 61 62 01 63");
    // Target peer 0, counter 0, position 1 (abc sorts after ab), no parent; then position 0.
    EXPECT_EQ(hex(parts->values), "00 00 01 01 00 00 00 01");
    EXPECT_EQ(hex(parts->delete_id_starts), "");
  }
  {
    const std::vector<Change> changes = {
        make_change(0, 0, {Op{tree_op(TreeOp::Kind::remove, {3, 4}, {}), 0, tree}})};
    const Bytes block = encode_block(changes, arena);
    const auto parts = parse_encoded_block(block);
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(hex(parts->positions), "");
    // Peers: own, the target's, then PeerID max for the deleted root.
    EXPECT_EQ(hex(parts->header.first(25)),
              "03 07 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 FF FF FF FF FF FF FF FF");
    EXPECT_EQ(hex(parts->values), "01 04 00 00 02 FF FF FF FF 07");
    SharedArena other;
    const auto decoded = decode_change_block(block, other);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(std::get<std::shared_ptr<const TreeOp>>((*decoded)[0].ops[0].content.v)->kind,
              TreeOp::Kind::remove);
  }
  {
    const std::vector<Change> changes = {make_change(
        0, 0,
        {Op{FutureOp(CounterIncrement{2.5}), 0, count},
         Op{FutureOp(CounterIncrement{100}), 1, count},
         Op{FutureOp(CounterIncrement{134'217'728.0}), 2, count},
         Op{list_op::Delete{DeleteSpanWithId{ID{9, 4}, DeleteSpan{6, -2}}}, 3, text},
         Op{MapSet{"k", VimoValue::container(ContainerID::normal(kPeer, 5, ContainerType::text()))},
            5, doc}})};
    const Bytes block = encode_block(changes, arena);  // the parsed sections point into it
    const auto parts = parse_encoded_block(block);
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(hex(parts->values),
              "40 04 00 00 00 00 00 00 "  // 2.5
              "E4 00 "                    // 100
              "41 A0 00 00 00 00 00 00 "  // 2^27
              "09 02");                   // a Text container: its type code only
    // One deletion: peer 1 (9), counter 4, length -2.
    EXPECT_EQ(hex(parts->delete_id_starts), "01 03 02 01 02 02 01 08 02 01 03");
  }
}

TEST(EncodeBlock, EmptyBlockIsAnInternalFault) {
  SharedArena arena;
  EXPECT_THROW((void)encode_block({}, arena), InternalFault);
}

// --- random changes of every kind ---

struct Containers {
  ContainerIdx text, map, list, movable, tree, counter, future_root, future_normal;
  explicit Containers(SharedArena& arena)
      : text(arena.register_container(ContainerID::new_root("body", ContainerType::text()))),
        map(arena.register_container(ContainerID::new_root("doc", ContainerType::map()))),
        list(arena.register_container(ContainerID::normal(9, 3, ContainerType::list()))),
        movable(arena.register_container(
            ContainerID::new_root("moves", ContainerType::movable_list()))),
        tree(arena.register_container(ContainerID::new_root("tree", ContainerType::tree()))),
        counter(arena.register_container(ContainerID::new_root("count", ContainerType::counter()))),
        future_root(
            arena.register_container(ContainerID::new_root("later", ContainerType::from_u8(7)))),
        future_normal(
            arena.register_container(ContainerID::normal(11, 0, ContainerType::from_u8(40)))) {}
};

class ChangeMaker {
 public:
  ChangeMaker(SharedArena& arena, std::uint32_t seed) : arena_(arena), c_(arena), random_(seed) {}

  std::vector<Change> changes(int count) {
    std::vector<Change> out;
    Counter counter = below(50);
    Lamport lamport = below(1000);
    for (int i = 0; i < count; ++i) {
      Frontiers deps;
      if (counter > 0 && (i > 0 || below(2) == 0)) deps.push(ID{kPeer, counter - 1});
      for (int d = below(3); d > 0; --d)
        deps.push(ID{static_cast<PeerID>(100 + below(4)), below(1000)});
      std::vector<Op> ops;
      Counter at = counter;
      for (int n = 1 + below(6); n > 0; --n) {
        Op op = make_op(at);
        at += static_cast<Counter>(op.atom_len());
        ops.push_back(std::move(op));
      }
      const char* messages[] = {nullptr, "fix",
                                "\xC3\xA9"
                                "dition"};
      out.push_back(make_change(counter, lamport, std::move(ops), std::move(deps),
                                1'700'000'000 + below(100'000), messages[below(3)]));
      lamport += static_cast<Lamport>(at - counter) + below(5);
      counter = at;
    }
    return out;
  }

 private:
  int below(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }

  VimoValue scalar() {
    switch (below(7)) {
      case 0:
        return VimoValue();
      case 1:
        return VimoValue::from_bool(below(2) == 0);
      case 2:
        return VimoValue::from_double(below(1000) / 7.0);
      case 3:
        return VimoValue::from_i64(static_cast<std::int64_t>(random_()) - (1LL << 31));
      case 4:
        return VimoValue::string(std::string("v\xC3\xA4l") + std::to_string(below(9)));
      case 5:
        return VimoValue::binary(VimoBinary{1, 2, static_cast<std::uint8_t>(below(256))});
      default:
        return VimoValue::from_i64(below(3));
    }
  }

  // Any value; a container must be the child the op creates (its own peer and counter).
  VimoValue value(Counter counter, bool containers = true) {
    switch (below(4)) {
      case 0: {
        VimoList items;
        for (int n = below(3); n > 0; --n) items.push_back(scalar());
        return VimoValue::list(std::move(items));
      }
      case 1: {
        VimoMap entries;
        for (int n = below(3); n > 0; --n) {
          entries["k" + std::to_string(below(5))] =
              below(2) == 0 ? scalar() : VimoValue::map(VimoMap{{"inner", scalar()}});
        }
        return VimoValue::map(std::move(entries));
      }
      case 2:
        if (containers) {
          return VimoValue::container(
              ContainerID::normal(kPeer, counter, ContainerType::from_u8(below(6))));
        }
        return scalar();
      default:
        return scalar();
    }
  }

  std::vector<std::uint8_t> position() {
    std::vector<std::uint8_t> p = {0x80};
    for (int n = below(3); n > 0; --n) p.push_back(static_cast<std::uint8_t>(0x40 + below(4)));
    return p;
  }

  Op make_op(Counter counter) {
    switch (below(14)) {
      case 0: {
        const std::string text = below(2) == 0 ? "hé" : "typing";
        const StrAllocResult r = arena_.alloc_str(text);
        return Op{list_op::InsertText{r.slice, static_cast<std::uint32_t>(r.unicode_start),
                                      static_cast<std::uint32_t>(r.unicode_end - r.unicode_start),
                                      static_cast<std::uint32_t>(below(100))},
                  counter, c_.text};
      }
      case 1: {
        const std::int64_t len = 1 + below(4);
        return Op{
            list_op::Delete{DeleteSpanWithId{ID{below(2) == 0 ? kPeer : 55, below(500)},
                                             DeleteSpan{below(100), below(2) == 0 ? len : -len}}},
            counter, below(3) == 0 ? c_.text : (below(2) == 0 ? c_.list : c_.movable)};
      }
      case 2:
        return Op{list_op::StyleStart{5, static_cast<std::uint32_t>(5 + below(9)),
                                      below(2) == 0 ? "bold" : "link", value(counter),
                                      TextStyleInfo{static_cast<std::uint8_t>(below(256))}},
                  counter, c_.text};
      case 3:
        return Op{list_op::StyleEnd{}, counter, c_.text};
      case 4:
        return Op{MapSet{below(2) == 0 ? "title" : "doc", value(counter)}, counter, c_.map};
      case 5:
        return Op{MapSet{"gone", std::nullopt}, counter, c_.map};
      case 6: {
        std::vector<VimoValue> values;
        for (int n = 1 + below(3); n > 0; --n) values.push_back(scalar());
        const auto [start, end] = arena_.alloc_values(std::move(values));
        return Op{list_op::Insert{SliceRange{static_cast<std::uint32_t>(start),
                                             static_cast<std::uint32_t>(end)},
                                  static_cast<std::size_t>(below(20))},
                  counter, below(2) == 0 ? c_.list : c_.movable};
      }
      case 7:
        return Op{list_op::Move{static_cast<std::uint32_t>(below(9)),
                                IdLp{below(2) == 0 ? kPeer : 66, static_cast<Lamport>(below(1000))},
                                static_cast<std::uint32_t>(below(9))},
                  counter, c_.movable};
      case 8:
        return Op{list_op::Set{IdLp{67, static_cast<Lamport>(below(1000))}, value(counter)},
                  counter, c_.movable};
      case 9: {
        auto op = std::make_shared<TreeOp>();
        const int kind = below(3);
        op->kind = kind == 0   ? TreeOp::Kind::create
                   : kind == 1 ? TreeOp::Kind::move
                               : TreeOp::Kind::remove;
        op->target = kind == 0 ? TreeID{kPeer, counter} : TreeID{77, below(100)};
        if (kind != 2) {
          if (below(2) == 0) op->parent = TreeID{78, below(100)};
          op->position = position();
        }
        return Op{OpContent(std::shared_ptr<const TreeOp>(std::move(op))), counter, c_.tree};
      }
      case 10: {
        const double deltas[] = {3, -2, 2.5, 134'217'728.0, -134'217'727.0, 1e300, 0.1};
        return Op{FutureOp(CounterIncrement{deltas[below(7)]}), counter, c_.counter};
      }
      default: {
        // Unknown containers keep any kind as read; payloads without key or peer references
        // (those index the block they came from).
        const OpValue values[] = {
            ov::Null{},
            ov::True{},
            ov::I64{-9},
            ov::Str{"x"},
            ov::ContainerRef{3},
            ov::IntDelta{-4},
            ov::Value{VimoValue::from_i64(8)},
            ov::TreeMoveShort{1, 0, 2, 3},
            ov::Future{static_cast<std::uint8_t>(17 + below(110)), {}},
        };
        const OpValue& v = values[below(9)];
        std::vector<std::uint8_t> raw = {kind_byte_of(v)};
        if (below(2) == 0 && std::holds_alternative<ov::Future>(v)) raw[0] |= 0x80;
        write_op_value(raw, v, [](std::string_view) -> std::uint64_t { return 0; });
        return Op{FutureOp(UnknownOp{below(50) - 25, std::move(raw)}), counter,
                  below(2) == 0 ? c_.future_root : c_.future_normal};
      }
    }
  }

  SharedArena& arena_;
  Containers c_;
  std::mt19937 random_;
};

// An op with its arena-specific parts (container index, text and value ranges) replaced by what
// they stand for, so ops of two arenas compare.
struct PlainOp {
  Counter counter = 0;
  ContainerID container;
  OpContent content;
  std::string text;
  VimoList values;
  friend bool operator==(const PlainOp&, const PlainOp&) = default;
};

std::vector<PlainOp> plain_ops(const Change& change, SharedArena& arena) {
  std::vector<PlainOp> out;
  for (const Op& op : change.ops) {
    PlainOp p{op.counter, *arena.idx_to_id(op.container), op.content, {}, {}};
    if (auto* list = std::get_if<ListOpContent>(&p.content.v)) {
      if (auto* text = std::get_if<list_op::InsertText>(&list->v)) {
        p.text = std::string(text->slice.as_str());
        text->slice = ArenaSlice();
        text->unicode_start = 0;
      } else if (auto* insert = std::get_if<list_op::Insert>(&list->v)) {
        p.values = arena.get_values(insert->slice.start, insert->slice.end);
        insert->slice = SliceRange{};
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

void expect_same_changes(const std::vector<Change>& a, SharedArena& arena_a,
                         const std::vector<Change>& b, SharedArena& arena_b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].id, b[i].id) << i;
    EXPECT_EQ(a[i].lamport, b[i].lamport) << i;
    EXPECT_EQ(a[i].deps.debug_string(), b[i].deps.debug_string()) << i;
    EXPECT_EQ(a[i].timestamp, b[i].timestamp) << i;
    EXPECT_EQ(a[i].commit_msg ? *a[i].commit_msg : "", b[i].commit_msg ? *b[i].commit_msg : "");
    EXPECT_TRUE(plain_ops(a[i], arena_a) == plain_ops(b[i], arena_b)) << "change " << i;
  }
}

TEST(BlockCodec, RandomChangesOfEveryKindRoundTrip) {
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    SharedArena arena;
    ChangeMaker maker(arena, seed);
    const std::vector<Change> changes = maker.changes(1 + static_cast<int>(seed % 6));
    const Bytes block = encode_block(changes, arena);
    SharedArena other;
    std::optional<BlockMeta> meta;
    const auto decoded = decode_change_block(block, meta, other);
    ASSERT_TRUE(decoded.has_value()) << "seed " << seed << ": " << decoded.error().message();
    expect_same_changes(changes, arena, *decoded, other);
    // Parsed blocks stay in memory as long as their document: each change holds its ops without
    // the slack of a vector grown one push at a time.
    for (const Change& change : *decoded) EXPECT_EQ(change.ops.capacity(), change.ops.size());
    if (HasFailure()) FAIL() << "seed " << seed;
    // The cached meta serves the next decode, and the decoded changes encode again into a
    // block of the same changes (dependencies may be listed in another order).
    ASSERT_TRUE(meta && meta->keys && meta->containers);
    SharedArena third;
    ASSERT_TRUE(decode_change_block(block, meta, third).has_value());
    // A stored block's header serves the same way: read in place when whole (the empty cache
    // stays empty), copied into the cache and completed there when it lacks its lists.
    for (const int lacking : {0, 1, 2, 3}) {  // bit 0: the keys, bit 1: the containers
      BlockMeta header = *meta;
      if ((lacking & 1) != 0) header.keys.reset();
      if ((lacking & 2) != 0) header.containers.reset();
      const bool whole = lacking == 0;
      SharedArena from_header;
      std::optional<BlockMeta> cache;
      const auto read = decode_change_block(block, cache, from_header, nullptr, nullptr, &header);
      ASSERT_TRUE(read.has_value()) << "seed " << seed << ": " << read.error().message();
      expect_same_changes(changes, arena, *read, from_header);
      EXPECT_EQ(cache.has_value(), !whole) << "seed " << seed;
      if (cache) EXPECT_TRUE(cache->keys && cache->containers) << "seed " << seed;
    }
    if (HasFailure()) FAIL() << "seed " << seed;
    SharedArena fourth;
    const auto again = decode_change_block(encode_block(*decoded, other), fourth);
    ASSERT_TRUE(again.has_value()) << "seed " << seed << ": " << again.error().message();
    expect_same_changes(*decoded, other, *again, fourth);
  }
}

// The text arena as a parse left it: every byte, the three lengths and the offset checkpoints.
std::string text_arena_print(SharedArena& arena) {
  return arena.with_str_arena([](const StrArena& str) {
    std::string out = std::to_string(str.len_bytes()) + "/" + std::to_string(str.len_utf16()) +
                      "/" + std::to_string(str.len_unicode()) + " [";
    for (const StrIndexEntry& entry : str.index()) {
      out += std::to_string(entry.bytes) + ":" + std::to_string(entry.utf16) + ":" +
             std::to_string(entry.unicode) + " ";
    }
    return out + "] " + std::string(str.slice_bytes(0, str.buffer_len()).as_str());
  });
}

// The counted record of a column table with `extra` more values of 0 after the end of column
// `column`, as one repeat run: the table's rows stay those of its shorter columns, but the column
// holds more values than the block has counters, so the decoder takes its row-by-row reader.
Bytes with_longer_column(std::span<const std::uint8_t> record, std::size_t column,
                         std::uint64_t extra) {
  ByteCursor in(record);
  EXPECT_TRUE(read_field_count(in, 1).has_value());
  const std::uint64_t count = in.read_uleb64().value();
  std::vector<std::vector<std::uint8_t>> columns;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto bytes = in.read_byte_string().value();
    columns.emplace_back(bytes.begin(), bytes.end());
  }
  write_uleb128(columns.at(column), extra * 2);  // zigzag of a repeat run's length
  columns.at(column).push_back(0);
  Bytes out;
  write_field_count(out, 1);
  write_column_table(out, columns);
  return out;
}

// One room lent to parse after parse (as a change store lends its own) leaves nothing of a block
// in the next: seeded blocks of every kind, longer and shorter, with deletions and without, some
// read row by row, decode through a shared room into what they decode into without one.
TEST(DecodeChangeBlock, ARoomLentFromParseToParseChangesNothing) {
  const std::uint32_t seed =
      tavlo::testing::test_seed("DecodeChangeBlock.ARoomLentFromParseToParseChangesNothing");
  std::mt19937 rng(seed);
  BlockDecodeRoom room;
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    SharedArena arena;
    ChangeMaker maker(arena, rng());
    const int count = 1 + static_cast<int>(rng() % 8);
    Bytes block = encode_block(maker.changes(count), arena);
    const auto rows = rng() % 4;
    if (rows < 2) {
      // Now and then a block whose op table or deletion starts are read row by row.
      EncodedBlock parts = parse_encoded_block(block).value();
      const std::uint64_t extra = std::uint64_t{parts.counter_span} + 1;
      const Bytes ops = with_longer_column(parts.ops, 1, extra);
      const Bytes starts = parts.delete_id_starts.empty()
                               ? Bytes()
                               : with_longer_column(parts.delete_id_starts, 1, extra);
      if (rows == 0) parts.ops = ops;
      if (rows == 1 && !starts.empty()) parts.delete_id_starts = starts;
      Bytes rewritten;
      write_encoded_block(rewritten, parts);
      block = std::move(rewritten);
    }
    SharedArena alone_arena;
    const auto alone = decode_change_block(block, alone_arena);
    SharedArena lent_arena;
    const auto lent = decode_change_block(block, lent_arena, nullptr, &room);
    ASSERT_TRUE(alone.has_value()) << alone.error().message();
    ASSERT_TRUE(lent.has_value()) << lent.error().message();
    expect_same_changes(*alone, alone_arena, *lent, lent_arena);
    EXPECT_EQ(text_arena_print(lent_arena), text_arena_print(alone_arena));
    if (HasFailure()) FAIL();
  }
}

// Blocks whose op table or deletion starts are read row by row (a column longer than the block's
// counters) decode into the changes, and the text arena, of the same block read column by column,
// which most blocks are: over seeded changes of every kind, typed text among them.
TEST(DecodeChangeBlock, ColumnsReadRowByRowDecodeAsReadWhole) {
  const std::uint32_t seed =
      tavlo::testing::test_seed("DecodeChangeBlock.ColumnsReadRowByRowDecodeAsReadWhole");
  int with_deletions = 0;
  for (std::uint32_t round = 0; round < 150; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    SharedArena arena;
    ChangeMaker maker(arena, seed + round);
    const std::vector<Change> changes = maker.changes(1 + static_cast<int>(round % 7));
    const Bytes block = encode_block(changes, arena);
    SharedArena whole_arena;
    const auto whole = decode_change_block(block, whole_arena);
    ASSERT_TRUE(whole.has_value()) << whole.error().message();
    expect_same_changes(changes, arena, *whole, whole_arena);

    const auto parts = parse_encoded_block(block);
    ASSERT_TRUE(parts.has_value());
    const std::uint64_t extra = std::uint64_t{parts->counter_span} + 1;
    const bool deletes = !parts->delete_id_starts.empty();
    with_deletions += deletes ? 1 : 0;
    for (const int longer : {1, 2, 3}) {  // bit 0: the op table, bit 1: the deletion starts
      if ((longer & 2) != 0 && !deletes) continue;
      EncodedBlock rewritten = *parts;
      const Bytes ops = with_longer_column(parts->ops, 0, extra);
      const Bytes starts =
          deletes ? with_longer_column(parts->delete_id_starts, 2, extra) : Bytes();
      if ((longer & 1) != 0) rewritten.ops = ops;
      if ((longer & 2) != 0) rewritten.delete_id_starts = starts;
      Bytes rewritten_block;
      write_encoded_block(rewritten_block, rewritten);
      SharedArena rows_arena;
      const auto by_rows = decode_change_block(rewritten_block, rows_arena);
      ASSERT_TRUE(by_rows.has_value()) << "longer " << longer << ": " << by_rows.error().message();
      expect_same_changes(*whole, whole_arena, *by_rows, rows_arena);
      EXPECT_EQ(text_arena_print(rows_arena), text_arena_print(whole_arena)) << "longer " << longer;
      for (const Change& change : *by_rows) EXPECT_EQ(change.ops.capacity(), change.ops.size());
      // The checker reads the same rows.
      SharedArena check_arena;
      std::optional<BlockMeta> meta;
      EXPECT_TRUE(check_change_block(rewritten_block, meta, check_arena).has_value())
          << "longer " << longer;
    }
    if (HasFailure()) FAIL();
  }
  EXPECT_GT(with_deletions, 30) << "the seeded changes delete too rarely to test the starts";
}

// Text inserts are checked as UTF-8 once, by the value reader, and stored as written: over
// seeded texts of one to four bytes a character and of lengths on both sides of an offset
// checkpoint, a parse leaves the text arena as storing each text with its own check does. A
// text made invalid (a byte of 0xFF in place of one of its ASCII bytes) is refused, the texts
// before it stored and nothing after.
TEST(DecodeChangeBlock, TextsAreCheckedOnceAndStoredAsWritten) {
  std::mt19937 rng(
      tavlo::testing::test_seed("DecodeChangeBlock.TextsAreCheckedOnceAndStoredAsWritten"));
  const char* pieces[] = {"a", "Z", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x99\x82"};
  const auto random_text = [&](bool marked) {
    std::string text;
    const std::size_t chars = rng() % 3 == 0 ? 100 + rng() % 120 : 1 + rng() % 12;
    for (std::size_t i = 0; i < chars; ++i) text += pieces[rng() % 6];
    // The marker, an ASCII run no other text or field holds, is where damage goes.
    if (marked) text.insert(rng() % (text.size() + 1) == 0 ? 0 : text.size(), "QXQ");
    return text;
  };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    SharedArena source;
    const ContainerIdx text_root =
        source.register_container(ContainerID::new_root("t", ContainerType::text()));
    const int count = 1 + static_cast<int>(rng() % 12);
    const int marked = static_cast<int>(rng() % static_cast<unsigned>(count));
    std::vector<std::string> texts;
    std::vector<Op> ops;
    Counter counter = 0;
    for (int i = 0; i < count; ++i) {
      texts.push_back(random_text(i == marked));
      const StrAllocResult r = source.alloc_str(texts.back());
      const auto len = static_cast<std::uint32_t>(r.unicode_end - r.unicode_start);
      ops.push_back(Op{list_op::InsertText{r.slice, static_cast<std::uint32_t>(r.unicode_start),
                                           len, static_cast<std::uint32_t>(rng() % 50)},
                       counter, text_root});
      counter += static_cast<Counter>(len);
    }
    const std::vector<Change> changes = {make_change(0, 0, std::move(ops))};
    const Bytes valid = encode_block(changes, source);

    const auto expect_parse = [&](const Bytes& input, int stored) {
      SharedArena arena;
      SharedArena reference;
      (void)arena.alloc_str("earlier \xC3\xA9");
      (void)reference.alloc_str("earlier \xC3\xA9");
      reference.register_container(ContainerID::new_root("t", ContainerType::text()));
      for (int i = 0; i < stored; ++i)
        (void)reference.alloc_str(texts[static_cast<std::size_t>(i)]);
      const auto decoded = decode_change_block(input, arena);
      if (stored == count) {
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
        ASSERT_EQ(decoded->size(), 1u);
        ASSERT_EQ((*decoded)[0].ops.size(), texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
          const auto& insert = std::get<list_op::InsertText>(
              std::get<ListOpContent>((*decoded)[0].ops[i].content.v).v);
          EXPECT_EQ(insert.slice.as_str(), texts[i]) << "text " << i;
        }
      } else {
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), kCorrupt);
      }
      EXPECT_EQ(text_arena_print(arena), text_arena_print(reference));
    };
    expect_parse(valid, count);
    Bytes damaged = valid;
    const std::string_view marker = "QXQ";
    const auto at = std::search(damaged.begin(), damaged.end(), marker.begin(), marker.end());
    ASSERT_NE(at, damaged.end());
    *(at + 1) = 0xFF;
    expect_parse(damaged, marked);
    if (HasFailure()) return;
  }
}

// --- refusals ---

// A block's sections as editable copies.
struct BlockParts {
  EncodedBlock block;
  Bytes header, change_meta, cids, keys, positions, ops, deletes, values;

  explicit BlockParts(const Bytes& bytes) : block(*parse_encoded_block(bytes)) {
    for (auto [view, copy] : sections()) copy->assign(view->begin(), view->end());
  }
  Bytes join() {
    for (auto [view, copy] : sections()) *view = *copy;
    Bytes out;
    write_encoded_block(out, block);
    return out;
  }

 private:
  std::array<std::pair<std::span<const std::uint8_t>*, Bytes*>, 8> sections() {
    return {{{&block.header, &header},
             {&block.change_meta, &change_meta},
             {&block.cids, &cids},
             {&block.keys, &keys},
             {&block.positions, &positions},
             {&block.ops, &ops},
             {&block.delete_id_starts, &deletes},
             {&block.values, &values}}};
  }
};

// Two map sets (counters 0 and 1, keys 0 and 1) in one change.
Bytes two_map_sets(SharedArena& arena) {
  const ContainerIdx doc =
      arena.register_container(ContainerID::new_root("doc", ContainerType::map()));
  const std::vector<Change> changes = {make_change(
      0, 0,
      {Op{MapSet{"a", VimoValue::from_i64(1)}, 0, doc}, Op{MapSet{"b", std::nullopt}, 1, doc}})};
  return encode_block(changes, arena);
}

Bytes op_table(std::vector<std::uint32_t> containers, std::vector<std::int32_t> props,
               std::vector<std::uint8_t> kinds, std::vector<std::uint32_t> lens) {
  OpTableWriter writer;
  for (std::size_t i = 0; i < containers.size(); ++i) {
    writer.append(containers[i], props[i], kinds[i], lens[i]);
  }
  return writer.finish_record();
}

TEST(DecodeChangeBlock, RefusalsAndTheirErrors) {
  SharedArena source;
  const Bytes valid = two_map_sets(source);
  struct Case {
    const char* name;
    std::function<void(BlockParts&)> edit;
    VimoError error;
  };
  const Case cases[] = {
      {"container index = container count",
       [](BlockParts& p) {
         p.ops = op_table({0, 1}, {0, 1}, {11, 8}, {1, 1});
       },
       kCorrupt},
      {"map key index = key count",
       [](BlockParts& p) {
         p.ops = op_table({0, 0}, {0, 3}, {11, 8}, {1, 1});
       },
       kCorrupt},
      {"kind a map refuses",
       [](BlockParts& p) {
         p.ops = op_table({0, 0}, {0, 1}, {11, 9}, {1, 1});
       },
       kCorrupt},
      {"op row of length 0",
       [](BlockParts& p) {
         p.ops = op_table({0, 0}, {0, 1}, {11, 8}, {1, 0});
       },
       kCorrupt},
      {"op length its content lacks",
       [](BlockParts& p) {
         p.ops = op_table({0, 0}, {0, 1}, {11, 8}, {1, 2});
       },
       kCorrupt},
      {"ops past the block",
       [](BlockParts& p) {
         p.ops = op_table({0, 0, 0}, {0, 1, 1}, {11, 8, 8}, {1, 1, 1});
       },
       kCorrupt},
      {"prop sum out of 32 bits",
       [](BlockParts& p) {
         p.ops = cat({bytes({0x01, 0x04, 0x02, 0x04, 0x00}),
                      // prop differences 2^31 and then 1: the first prop leaves i32
                      bytes({0x07, 0x03, 0x80, 0x80, 0x80, 0x80, 0x10, 0x02}),
                      bytes({0x03, 0x03, 0x0B, 0x08}), bytes({0x02, 0x04, 0x01})});
       },
       VimoError::decode("Failed to decode Columnar: `2147483648 cannot be safely converted "
                         "from i128` during rle decoding")},
      {"op table framing",
       [](BlockParts& p) {
         p.ops = bytes({0x01, 0x03});
       },
       VimoError::unknown("Scalar encoding error: Found a count that does not fit the data it "
                          "describes")},
      {"deletion table framing",
       [](BlockParts& p) {
         p.deletes = bytes({0x01, 0x09});
       },
       VimoError::unknown("Scalar encoding error: Found a count that does not fit the data it "
                          "describes")},
      {"position table framing", [](BlockParts& p) { p.positions = bytes({0x02}); },
       VimoError::unknown("Scalar encoding error: Found a count that does not fit the data it "
                          "describes")},
      {"position arena rule",
       [](BlockParts& p) {
         TableWriter<Rle<std::uint64_t>, Plain<std::span<const std::uint8_t>>> positions;
         const Bytes ab = bytes({'a', 'b'});
         positions.append(1, ab);
         p.positions = positions.finish_record();
       },
       VimoError::decode("Decode position arena failed: first common prefix is nonzero")},
      {"values cut", [](BlockParts& p) { p.values.pop_back(); }, kCorrupt},
      {"message past change_meta",
       [](BlockParts& p) {
         p.change_meta = bytes({1, 0, 0, 1, 5});
       },
       kCorrupt},
      {"timestamps missing", [](BlockParts& p) { p.change_meta = {}; }, kCorrupt},
      {"key list cut", [](BlockParts& p) { p.keys.pop_back(); }, kCorrupt},
      {"empty change block", [](BlockParts& p) { p.block.change_count = 0; },
       VimoError::decode("Decode block error: empty change block")},
  };
  for (const Case& c : cases) {
    BlockParts parts(valid);
    c.edit(parts);
    SharedArena arena;
    const auto decoded = decode_change_block(parts.join(), arena);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error(), c.error) << c.name << ": " << decoded.error().message();
  }
  SharedArena arena;
  ASSERT_TRUE(decode_change_block(valid, arena).has_value());
}

TEST(DecodeChangeBlock, FewerOpsThanTheSpanEndEarly) {
  SharedArena source;
  BlockParts parts(two_map_sets(source));
  parts.ops = op_table({0}, {0}, {11}, {1});
  SharedArena arena;
  const auto decoded = decode_change_block(parts.join(), arena);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  ASSERT_EQ(decoded->size(), 1u);
  EXPECT_EQ((*decoded)[0].ops.size(), 1u);
}

// Op rows against the changes' boundaries: two changes of two counters each (typed "ab" and
// "cd"), whose op rows are rewritten. A row lying across a boundary, or past the block, refuses
// the block wherever it sits; rows that end on boundaries go to the change that holds them.
TEST(DecodeChangeBlock, RowsAcrossChangeBoundariesAreRefused) {
  SharedArena source;
  const ContainerIdx body =
      source.register_container(ContainerID::new_root("body", ContainerType::text()));
  const auto typed = [&](const char* text, Counter counter) {
    const StrAllocResult r = source.alloc_str(text);
    return Op{list_op::InsertText{r.slice, static_cast<std::uint32_t>(r.unicode_start),
                                  static_cast<std::uint32_t>(r.unicode_end - r.unicode_start),
                                  static_cast<std::uint32_t>(counter)},
              counter, body};
  };
  const std::vector<Change> written = {
      make_change(0, 0, {typed("ab", 0)}),
      make_change(2, 2, {typed("cd", 2)}, Frontiers(ID{kPeer, 1}))};
  const Bytes valid = encode_block(written, source);
  struct Case {
    const char* name;
    std::vector<std::string> texts;       // one row each, of the text's length
    std::optional<std::vector<int>> ops;  // ops per change; none: refused
  };
  const Case cases[] = {
      {"as written", {"ab", "cd"}, std::vector<int>{1, 1}},
      {"split inside the first change", {"a", "b", "cd"}, std::vector<int>{2, 1}},
      {"split inside the second change", {"ab", "c", "d"}, std::vector<int>{1, 2}},
      {"rows ending early", {"ab"}, std::vector<int>{1, 0}},
      {"one row over both changes", {"abcd"}, std::nullopt},
      {"a row across the boundary", {"a", "bc", "d"}, std::nullopt},
      {"the first row across the boundary", {"abc", "d"}, std::nullopt},
      {"the last row past the block", {"ab", "cde"}, std::nullopt},
      {"a row past the block after whole changes", {"ab", "cd", "e"}, std::nullopt},
  };
  for (const Case& c : cases) {
    BlockParts parts(valid);
    std::vector<std::uint32_t> lens;
    parts.values.clear();
    for (const std::string& text : c.texts) {
      lens.push_back(static_cast<std::uint32_t>(text.size()));
      parts.values.push_back(static_cast<std::uint8_t>(text.size()));
      parts.values.insert(parts.values.end(), text.begin(), text.end());
    }
    const std::size_t rows = c.texts.size();
    parts.ops = op_table(std::vector<std::uint32_t>(rows, 0), std::vector<std::int32_t>(rows, 0),
                         std::vector<std::uint8_t>(rows, 5), lens);
    SharedArena arena;
    const auto decoded = decode_change_block(parts.join(), arena);
    if (!c.ops) {
      ASSERT_FALSE(decoded.has_value()) << c.name;
      EXPECT_EQ(decoded.error(), kCorrupt) << c.name << ": " << decoded.error().message();
      continue;
    }
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().message();
    ASSERT_EQ(decoded->size(), c.ops->size()) << c.name;
    Counter at = 0;
    for (std::size_t i = 0; i < decoded->size(); ++i) {
      const Change& change = (*decoded)[i];
      EXPECT_EQ(change.ops.size(), static_cast<std::size_t>((*c.ops)[i])) << c.name;
      // A parsed block's op lists hold exactly their ops.
      EXPECT_EQ(change.ops.capacity(), change.ops.size()) << c.name;
      for (const Op& op : change.ops) {
        EXPECT_EQ(op.counter, at) << c.name;
        at += static_cast<Counter>(op.atom_len());
      }
    }
  }
}

TEST(DecodeChangeBlock, InvalidMessageIsLogged) {
  SharedArena source;
  BlockParts parts(two_map_sets(source));
  DeltaOfDeltaEncoder timestamps;
  ASSERT_TRUE(timestamps.append(0).has_value());
  parts.change_meta =
      cat({timestamps.finish(), encode_column<Rle<std::uint32_t>>(std::vector<std::uint32_t>{2}),
           bytes({0xC3, 0x28})});
  struct Warnings : LogSink {
    bool accepts(LogLevel, std::string_view) const override { return true; }
    void record(LogLevel level, std::string_view, std::string_view message) override {
      if (level == LogLevel::warn) seen.emplace_back(message);
    }
    std::vector<std::string> seen;
  } log;
  SharedArena arena;
  EXPECT_EQ(decode_change_block(parts.join(), arena, &log).error(), kCorrupt);
  EXPECT_EQ(log.seen, (std::vector<std::string>{"Invalid UTF8 String"}));
}

TEST(DecodeOpContent, CombinationsOfTypeAndKind) {
  const std::vector<PeerID> peers = {kPeer, kPeerIdMax};
  const std::vector<InternalString> keys = {"k"};
  const std::vector<std::vector<std::uint8_t>> positions = {{0x80}};
  const BlockTables tables{peers, keys, positions};
  const auto decode = [&](ContainerType type, OpValue value, std::int32_t prop,
                          SharedArena& arena) {
    DeleteStartCursor deletions;
    return decode_op_content(ContainerID::new_root("c", type), std::move(value), prop, 0, {},
                             deletions, tables, ID{kPeer, 10}, arena);
  };
  SharedArena arena;
  // Text: str at prop 3; a style start of length 4 at prop 10; a value is refused.
  const auto insert = decode(ContainerType::text(), ov::Str{"ab"}, 3, arena);
  ASSERT_TRUE(insert.has_value());
  const auto& text = std::get<list_op::InsertText>(std::get<ListOpContent>(insert->v).v);
  EXPECT_EQ(text.unicode_len, 2u);
  EXPECT_EQ(text.pos, 3u);
  EXPECT_EQ(text.unicode_start, 0u);
  const auto style =
      decode(ContainerType::text(), ov::StyleStart{0, 4, "k", VimoValue()}, 10, arena);
  ASSERT_TRUE(style.has_value());
  EXPECT_EQ(std::get<list_op::StyleStart>(std::get<ListOpContent>(style->v).v).end, 14u);
  EXPECT_EQ(decode(ContainerType::text(), ov::Value{VimoValue()}, 0, arena).error(), kCorrupt);
  // Lists: a value that is not a list is refused, an empty list is an empty insert.
  EXPECT_EQ(decode(ContainerType::list(), ov::Value{VimoValue::from_i64(1)}, 0, arena).error(),
            kCorrupt);
  const auto empty = decode(ContainerType::list(), ov::Value{VimoValue::list({})}, 0, arena);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->atom_len(), 0u);
  // Counter: -2 as i64 is -2.0.
  EXPECT_EQ(std::get<CounterIncrement>(
                std::get<FutureOp>(decode(ContainerType::counter(), ov::I64{-2}, 0, arena)->v))
                .delta,
            -2.0);
  // Tree: kind 13 is refused; a full move on the op's own id with no parent creates; the
  // deleted-root parent deletes whatever the position says.
  EXPECT_EQ(decode(ContainerType::tree(), ov::TreeMoveShort{0, 1, 0, {}}, 0, arena).error(),
            kCorrupt);
  const auto create = decode(ContainerType::tree(), ov::TreeMoveFull{0, 10, 0, 1, 0, 0}, 0, arena);
  ASSERT_TRUE(create.has_value());
  EXPECT_EQ(std::get<std::shared_ptr<const TreeOp>>(create->v)->kind, TreeOp::Kind::create);
  const auto removed =
      decode(ContainerType::tree(), ov::TreeMoveFull{0, 3, 99, 0, 1, 0x7FFFFFFF}, 0, arena);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(std::get<std::shared_ptr<const TreeOp>>(removed->v)->kind, TreeOp::Kind::remove);
  EXPECT_EQ(decode(ContainerType::tree(), ov::TreeMoveFull{0, 3, 1, 1, 0, 0}, 0, arena).error(),
            kCorrupt);  // position index out of range
  // A delete with no deletion row left.
  EXPECT_EQ(decode(ContainerType::text(), ov::SeqDelete{}, 0, arena).error(), kCorrupt);
  // Map: the key is checked before the kind.
  EXPECT_EQ(decode(ContainerType::map(), ov::MapDelete{}, 1, arena).error(), kCorrupt);
  EXPECT_FALSE(std::get<MapSet>(decode(ContainerType::map(), ov::MapDelete{}, 0, arena)->v).value);
  // An unknown type takes every kind.
  EXPECT_TRUE(decode(ContainerType::from_u8(7), ov::TreeMoveShort{0, 1, 0, {}}, 4, arena));
  EXPECT_TRUE(decode(ContainerType::from_u8(7), ov::Future{100, {}}, 4, arena));
  // Refused contents leave the arena's text and values as they were.
  SharedArena untouched;
  (void)decode(ContainerType::map(), ov::Str{"abc"}, 0, untouched);
  (void)decode(ContainerType::movable_list(), ov::Str{"abc"}, 0, untouched);
  EXPECT_TRUE(untouched.is_empty());
}

// --- hostile blocks ---

// Decodes `input` within a second and without allocating more than 1 MiB at once; whatever
// decodes also encodes again without an internal fault.
void expect_fast_and_small(const Bytes& input, const char* name, bool must_fail) {
  const bool counting = tavlo::testing::allocation_counting_works();
  SharedArena arena;
  tavlo::testing::reset_largest_allocation();
  const auto start = Clock::now();
  const auto decoded = decode_change_block(input, arena);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << name;
  if (counting) {
    EXPECT_LE(tavlo::testing::largest_allocation(), kOneMiB) << name;
  }
  if (must_fail) {
    EXPECT_FALSE(decoded.has_value()) << name;
  }
  if (decoded && !decoded->empty()) {
    EXPECT_NO_THROW((void)encode_block(*decoded, arena)) << name << " " << hex(input);
  }
}

TEST(DecodeChangeBlockHostile, BillionRowRunsInTheOpTable) {
  SharedArena source;
  const Bytes valid = two_map_sets(source);
  // Six bytes each: a run header of 10^9, then the run's value.
  const auto run = [](std::uint8_t value) { return bytes({0x80, 0xA8, 0xD6, 0xB9, 0x07, value}); };
  const auto column = [](const Bytes& b) { return cat({bytes({static_cast<int>(b.size())}), b}); };
  const Bytes containers = run(0x00);  // delta 0: container 0 throughout
  const Bytes props = run(0x00);       // delta 0: key 0 throughout
  const Bytes kinds = run(0x08);       // map delete
  const Bytes lens = run(0x01);
  const Bytes fine[] = {bytes({0x04, 0x00}), bytes({0x03, 0x00, 0x02}), bytes({0x03, 0x0B, 0x08}),
                        bytes({0x04, 0x01})};
  const Bytes runs[] = {containers, props, kinds, lens};
  // Runs that stand for rows the table cannot hold: wrong containers, keys, kinds, lengths.
  const Bytes bad_runs[] = {run(0x02), run(0x06), run(0x10), run(0x00)};
  const auto table = [&](const Bytes(&cols)[4]) {
    return cat(
        {bytes({0x01, 0x04}), column(cols[0]), column(cols[1]), column(cols[2]), column(cols[3])});
  };
  {
    BlockParts parts(valid);
    parts.ops = table(runs);
    expect_fast_and_small(parts.join(), "all four columns", true);
  }
  for (int i = 0; i < 4; ++i) {
    Bytes cols[4] = {fine[0], fine[1], fine[2], fine[3]};
    cols[i] = bad_runs[i];
    BlockParts parts(valid);
    parts.ops = table(cols);
    expect_fast_and_small(parts.join(), "one column", true);
    // A well-meaning run in one column still yields only the rows the others hold.
    cols[i] = runs[i];
    BlockParts ok(valid);
    ok.ops = table(cols);
    expect_fast_and_small(ok.join(), "one plain run", false);
  }
}

// A header may claim a span of 10^9 counters, which a billion-row run of payload-free map
// deletes then fills: the op count is bounded before the rows become ops.
TEST(DecodeChangeBlockHostile, HugeSpanFilledByOneRun) {
  SharedArena source;
  const Bytes valid = two_map_sets(source);
  const auto run = [](std::uint8_t value) { return bytes({0x80, 0xA8, 0xD6, 0xB9, 0x07, value}); };
  const auto column = [](const Bytes& b) { return cat({bytes({static_cast<int>(b.size())}), b}); };
  BlockParts parts(valid);
  parts.block.counter_span = 1'000'000'000;
  parts.block.lamport_span = 1'000'000'000;
  parts.ops = cat({bytes({0x01, 0x04}), column(run(0x00)), column(run(0x00)), column(run(0x08)),
                   column(run(0x01))});
  parts.values.clear();
  expect_fast_and_small(parts.join(), "span of 10^9 filled by runs", true);
}

TEST(DecodeChangeBlockHostile, HugeChangeLengthAndCount) {
  SharedArena source;
  const Bytes valid = two_map_sets(source);
  {
    BlockParts parts(valid);
    parts.block.change_count = 2;
    // One peer, the first change's length 0xFFFFFFFF, then the rest of a two-change header.
    parts.header =
        cat({bytes({0x01, 7, 0, 0, 0, 0, 0, 0, 0}), bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}),
             bytes({0x02, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00})});
    SharedArena arena;
    const auto start = Clock::now();
    EXPECT_EQ(decode_change_block(parts.join(), arena).error(),
              VimoError::decode("Decode block error: invalid counter length"));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  }
  {
    BlockParts parts(valid);
    parts.block.change_count = 0xFFFFFFFF;
    expect_fast_and_small(parts.join(), "change count 2^32 - 1", true);
  }
}

TEST(DecodeChangeBlockHostile, CutsAndMutationsOfValidBlocks) {
  for (std::uint32_t seed : {3u, 11u, 29u}) {
    SharedArena arena;
    ChangeMaker maker(arena, seed);
    const Bytes valid = encode_block(maker.changes(4), arena);
    tavlo::testing::for_each_truncation(std::span<const std::uint8_t>(valid), [&](auto cut) {
      expect_fast_and_small(Bytes(cut.begin(), cut.end()), "cut", true);
    });
    tavlo::testing::Damage damage;
    damage.edits.push_back(tavlo::testing::Edit::flip_bit);
    damage.edits.push_back(tavlo::testing::Edit::splice);
    tavlo::testing::for_each_mutation(valid, 1500, damage, seed, [&](const Bytes& input) {
      expect_fast_and_small(input, "mutation", false);
    });
  }
}

// The import's check must accept exactly what the decoder accepts, with the same error, on
// valid blocks of every op kind and on their cuts and mutations.
TEST(CheckChangeBlock, AgreesWithTheDecoder) {
  const auto expect_agreement = [](const Bytes& input, const std::string& what) {
    SharedArena decode_arena;
    SharedArena check_arena;
    std::optional<BlockMeta> decode_meta;
    std::optional<BlockMeta> check_meta;
    const auto decoded = decode_change_block(input, decode_meta, decode_arena);
    const auto checked = check_change_block(input, check_meta, check_arena);
    ASSERT_EQ(decoded.has_value(), checked.has_value()) << what;
    if (!decoded) {
      EXPECT_EQ(decoded.error(), checked.error()) << what;
    }
  };
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SharedArena arena;
    ChangeMaker maker(arena, seed);
    const Bytes valid = encode_block(maker.changes(1 + static_cast<int>(seed % 5)), arena);
    SharedArena scratch;
    std::optional<BlockMeta> meta;
    ASSERT_TRUE(check_change_block(valid, meta, scratch).has_value()) << "seed " << seed;
    if (seed % 8 != 0) continue;
    tavlo::testing::for_each_truncation(std::span<const std::uint8_t>(valid), [&](auto cut) {
      expect_agreement(Bytes(cut.begin(), cut.end()), "cut, seed " + std::to_string(seed));
    });
    tavlo::testing::Damage damage;
    damage.edits = {tavlo::testing::Edit::flip_bit, tavlo::testing::Edit::replace,
                    tavlo::testing::Edit::splice};
    tavlo::testing::for_each_mutation(valid, 800, damage, seed, [&](const Bytes& input) {
      expect_agreement(input, "mutation, seed " + std::to_string(seed));
    });
  }
  // Text whose length differs from the op's, and a negative insert position.
  SharedArena source;
  const ContainerIdx text =
      source.register_container(ContainerID::new_root("t", ContainerType::text()));
  const StrAllocResult hello = source.alloc_str("h\xC3\xA9llo");
  const std::vector<Change> changes = {
      make_change(0, 0, {Op{list_op::InsertText{hello.slice, 0, 5, 0}, 0, text}})};
  const Bytes valid = encode_block(changes, source);
  BlockParts parts(valid);
  parts.ops = op_table({0}, {0}, {5}, {6});
  expect_agreement(parts.join(), "text length");
  parts.ops = op_table({0}, {-1}, {5}, {5});
  expect_agreement(parts.join(), "negative position");
  // Texts long enough to be measured eight bytes at a time, with characters of every width on
  // either side of the word boundaries; the op's length right, one short and one long.
  for (const std::string_view sample :
       {std::string_view("abcdefgh"),
        std::string_view("h\xC3\xA9llo w\xC3\xB6rld \xE2\x9C\x93 "
                         "\xF0\x9D\x84\x9E done!"),
        std::string_view(
            "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9")}) {
    SharedArena arena;
    const ContainerIdx t =
        arena.register_container(ContainerID::new_root("t", ContainerType::text()));
    const StrAllocResult stored = arena.alloc_str(sample);
    const auto chars = static_cast<std::uint32_t>(stored.unicode_end - stored.unicode_start);
    const std::vector<Change> inserted = {
        make_change(0, 0, {Op{list_op::InsertText{stored.slice, 0, chars, 0}, 0, t}})};
    const Bytes block = encode_block(inserted, arena);
    SharedArena scratch;
    std::optional<BlockMeta> meta;
    EXPECT_TRUE(check_change_block(block, meta, scratch).has_value()) << sample;
    BlockParts wrong(block);
    for (const std::uint32_t len : {chars - 1, chars + 1}) {
      wrong.ops = op_table({0}, {0}, {5}, {len});
      const Bytes input = wrong.join();
      std::optional<BlockMeta> wrong_meta;
      EXPECT_FALSE(check_change_block(input, wrong_meta, scratch).has_value()) << len;
      expect_agreement(input, std::string(sample) + " as " + std::to_string(len));
    }
  }
}

}  // namespace
}  // namespace vimo
