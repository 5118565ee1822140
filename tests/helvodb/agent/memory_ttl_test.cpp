// The expiry registry: when entries expire, its byte form and what the decoder refuses.

#include "helvodb/agent/memory_ttl.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "memory_fixture.h"

namespace helvodb::agent {
namespace {

using testing::FakeClock;

// Checks the expiry registry against hand-built bytes and a clock the test moves. A stream is a
// count from le64, lowest byte first, followed by records from entry, and the decode tests alter
// one part of that layout at a time. The clock test uses a FakeClock, whose counter is shared with
// the clock handed to the registry, so an advance is seen there at once.
std::string le64(std::uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// One record takes 1 + 3 * 8 = 25 bytes. The kind is not checked here, so a case can pass a value
// the decoder must refuse, such as 3.
std::string entry(std::uint8_t kind, std::uint64_t id, std::uint64_t expires, std::uint64_t set) {
  return std::string(1, static_cast<char>(kind)) + le64(id) + le64(expires) + le64(set);
}

TEST(MemoryTtlTest, ExpiryFollowsTheClock) {
  FakeClock clock;
  MemoryTtl ttl(clock.clock());
  // The fake time stands still until advance, so the registry reads this same second and the exact
  // comparison with now + 10 holds.
  const auto now = static_cast<std::uint64_t>(clock.now());
  ttl.set(MemoryKind::semantic, 1, 0);
  ttl.set(MemoryKind::semantic, 2, 10);
  // A plain sum of now and the maximum would wrap to now - 1, already in the past, so the expiry
  // has to stop at the maximum. Id 2 is also used under semantic: the kind is part of the key.
  ttl.set(MemoryKind::episodic, 2, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(ttl.is_expired(MemoryKind::semantic, 1));  // a TTL of 0 expires at once
  EXPECT_FALSE(ttl.is_expired(MemoryKind::semantic, 2));
  EXPECT_FALSE(ttl.is_expired(MemoryKind::procedural, 1));  // no entry never expires
  EXPECT_EQ(ttl.entry(MemoryKind::semantic, 2), (TtlEntry{now + 10, now}));
  EXPECT_EQ(ttl.entry(MemoryKind::episodic, 2)->expires_at,
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(ttl.count_expired(MemoryKind::semantic), 1u);

  clock.advance(10);  // at expires_at the entry is expired
  EXPECT_TRUE(ttl.is_expired(MemoryKind::semantic, 2));
  EXPECT_EQ(ttl.count_expired(MemoryKind::semantic), 2u);
  EXPECT_EQ(ttl.count_expired(MemoryKind::episodic), 0u);
  EXPECT_EQ(ttl.expired_entries().size(), 2u);

  ttl.remove(MemoryKind::semantic, 1);
  EXPECT_FALSE(ttl.is_expired(MemoryKind::semantic, 1));
  // Semantic 2 has expired but still counts, because expiry alone does not take an entry out.
  EXPECT_EQ(ttl.size(), 2u);
}

TEST(MemoryTtlTest, EmptyRegistryEncodesToEightZeroBytes) {
  MemoryTtl ttl;
  EXPECT_EQ(ttl.encode(), std::string(8, '\0'));
  auto decoded = MemoryTtl::decode(std::string(8, '\0'));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->empty());
}

TEST(MemoryTtlTest, EncodeThenDecodeGivesTheSameEntries) {
  MemoryTtl ttl;
  ttl.insert(MemoryKind::semantic, 7, 100, 50);
  ttl.insert(MemoryKind::episodic, 7, 200, 60);
  ttl.insert(MemoryKind::procedural, std::numeric_limits<std::uint64_t>::max(), 1, 2);
  const std::string bytes = ttl.encode();
  EXPECT_EQ(bytes.size(), 8u + 3 * kTtlEntryBytes);
  auto decoded = MemoryTtl::decode(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, ttl.entries());
}

TEST(MemoryTtlTest, DecodeRefusesMalformedBytes) {
  const std::string one = le64(1) + entry(0, 5, 9, 1);
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"seven bytes", std::string(7, '\0'), false},
      {"one entry", one, true},
      {"kind 3", le64(1) + entry(3, 5, 9, 1), false},
      {"a byte short", one.substr(0, one.size() - 1), false},
      {"a byte more", one + "x", false},
      {"count above the entries", le64(2) + entry(0, 5, 9, 1), false},
      {"count 0 with an entry", le64(0) + entry(0, 5, 9, 1), false},
      {"huge count", le64(std::numeric_limits<std::uint64_t>::max()), false},
      {"kind 3 after a good entry", le64(2) + entry(1, 1, 1, 1) + entry(3, 2, 2, 2), false},
  };
  // The count must account for the bytes exactly: 2 over one record lacks 25 bytes, and 0 over one
  // record leaves 25 unread. A bad second record refuses the whole input, not just itself.
  for (const Case& c : cases) {
    EXPECT_EQ(MemoryTtl::decode(c.bytes).has_value(), c.ok) << c.what;
  }
  EXPECT_EQ(one.size(), 33u);
}

TEST(MemoryTtlTest, LaterDuplicateWins) {
  // Both records have kind 2 and id 4, so a count of 2 is valid although one entry remains.
  auto decoded = MemoryTtl::decode(le64(2) + entry(2, 4, 10, 1) + entry(2, 4, 20, 2));
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->size(), 1u);
  EXPECT_EQ(decoded->begin()->second, (TtlEntry{20, 2}));
}

}  // namespace
}  // namespace helvodb::agent
