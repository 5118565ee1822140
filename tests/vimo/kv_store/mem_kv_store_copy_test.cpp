// MemKvStore's deep copy, its debug form, and skipping items of a scan from either end.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kv_test_bytes.h"
#include "vimo/kv_store/mem_kv_store.h"

namespace vimo {
namespace {

using testing::as_bytes;

std::string text(const Bytes& b) { return {b.span().begin(), b.span().end()}; }

std::vector<std::string> keys(KvStore& store) {
  std::vector<std::string> out;
  auto scan = store.scan(KvBound::unbounded(), KvBound::unbounded());
  while (auto item = scan->next()) out.push_back(text(item->first));
  return out;
}

// A store with a table and memory entries over it, one of them a removal marker.
std::unique_ptr<MemKvStore> layered() {
  auto store = std::make_unique<MemKvStore>();
  for (const char* key : {"a", "b", "c"}) {
    store->set(as_bytes(key), Bytes::copy_of(std::string_view(key)));
  }
  (void)store->export_all();
  store->set(as_bytes("d"), Bytes::copy_of(std::string_view("4")));
  store->remove(as_bytes("b"));
  return store;
}

TEST(MemKvStoreCopy, CloneIsDeepAndKeepsRemovalMarkers) {
  const auto owned = layered();
  MemKvStore& store = *owned;
  const std::unique_ptr<KvStore> copy = store.clone_store();
  EXPECT_EQ(keys(*copy), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(copy->size(), store.size());  // the marker still counts

  copy->set(as_bytes("e"), Bytes::copy_of(std::string_view("5")));
  copy->remove(as_bytes("a"));
  store.set(as_bytes("f"), Bytes::copy_of(std::string_view("6")));
  EXPECT_EQ(keys(store), (std::vector<std::string>{"a", "c", "d", "f"}));
  EXPECT_EQ(keys(*copy), (std::vector<std::string>{"c", "d", "e"}));
  // Both export and read back on their own.
  MemKvStore from_copy;
  ASSERT_TRUE(from_copy.import_all(copy->export_all().span()).has_value());
  EXPECT_EQ(keys(from_copy), (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_EQ(keys(store), (std::vector<std::string>{"a", "c", "d", "f"}));

  // Through the shared handle: a new handle to a new store.
  KvWrapper wrapper(layered());
  const KvWrapper cloned = wrapper.clone_store();
  EXPECT_FALSE(cloned.same_store(wrapper));
  cloned.remove(as_bytes("c"));
  EXPECT_TRUE(wrapper.get(as_bytes("c")).has_value());
}

// A clone reads its tables through the blocks its source decoded (and the source through the
// clone's): the value answered is the very buffer, not a second decode of it.
TEST(MemKvStoreCopy, CloneSharesTheDecodedBlocks) {
  MemKvStore source;
  source.set(as_bytes("long"), Bytes::copy_of(std::string(100000, 'x')));
  source.set(as_bytes("short"), Bytes::copy_of(std::string_view("y")));
  const Bytes exported = source.export_all();
  MemKvStore imported;
  ASSERT_TRUE(imported.import_all(exported.span()));
  const std::optional<Bytes> read = imported.get(as_bytes("long"));
  ASSERT_TRUE(read.has_value());
  const std::unique_ptr<KvStore> copy = imported.clone_store();
  const std::optional<Bytes> again = copy->get(as_bytes("long"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->data(), read->data());
  const std::optional<Bytes> short_in_copy = copy->get(as_bytes("short"));
  ASSERT_TRUE(short_in_copy.has_value());
  EXPECT_EQ(imported.get(as_bytes("short"))->data(), short_in_copy->data());
  // Writes still stay apart.
  copy->set(as_bytes("short"), Bytes::copy_of(std::string_view("z")));
  EXPECT_EQ(text(*imported.get(as_bytes("short"))), "y");
}

TEST(MemKvStoreCopy, DebugForm) {
  MemKvStore empty;
  EXPECT_EQ(empty.debug_string(),
            "MemKvStore { mem_table: {}, ss_table: [], block_size: 4096, compression_type: LZ4, "
            "should_encode_none: false }");
  const auto owned = layered();
  MemKvStore& store = *owned;
  store.set(std::vector<std::uint8_t>{0x00, '"', 0xFF}, Bytes::copy_of(std::string_view("\\")));
  const std::string form = store.debug_string();
  EXPECT_EQ(form.substr(0, form.find(", ss_table")),
            R"(MemKvStore { mem_table: {b"\x00\"\xff": b"\\", b"b": b"", b"d": b"4"})");
  EXPECT_NE(form.find(R"(first_key: b"a", last_key: b"c", blocks: 1)"), std::string::npos) << form;
  MemKvStore raw(256, CompressionType::None, true);
  EXPECT_NE(raw.debug_string().find("block_size: 256, compression_type: None, "
                                    "should_encode_none: true }"),
            std::string::npos);
}

TEST(MemKvStoreCopy, SkippingItemsOfAScan) {
  const auto owned = layered();
  MemKvStore& store = *owned;
  auto scan = store.scan(KvBound::unbounded(), KvBound::unbounded());
  EXPECT_EQ(scan->advance_by(1), 0u);
  EXPECT_EQ(text(scan->next()->first), "c");
  EXPECT_EQ(scan->advance_back_by(5), 4u);  // only "d" was left to drop
  EXPECT_FALSE(scan->next().has_value());

  auto again = store.scan(KvBound::unbounded(), KvBound::unbounded());
  EXPECT_EQ(text(again->nth(1)->first), "c");
  EXPECT_FALSE(again->nth(1).has_value());  // only "d" left: one past it is nothing
  auto back = store.scan(KvBound::unbounded(), KvBound::unbounded());
  EXPECT_EQ(text(back->nth_back(2)->first), "a");
  EXPECT_FALSE(back->nth_back(0).has_value());
}

}  // namespace
}  // namespace vimo
