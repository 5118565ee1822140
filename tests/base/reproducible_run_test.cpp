// The reproducible run of the stored-bytes check: the clock and the UUIDs answer from the run
// alone, so the same steps give the same values in every process, and the system's come back
// when it is cleared.

#include "base/reproducible_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.h"
#include "base/uuid.h"

namespace tavlo {
namespace {

constexpr std::int64_t kJune = 1'717'200'000'000;  // 2024-06-01T00:00:00Z

std::vector<std::string> uuids_at(std::int64_t ms, int count) {
  set_reproducible_run(ReproducibleRun{ms, 7});
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(new_time_uuid_text());
  return out;
}

TEST(ReproducibleRun, ClockAndUuidsComeFromTheRunAndTheSystemsReturnAfterIt) {
  set_reproducible_run(ReproducibleRun{kJune, 7});
  EXPECT_EQ(now_unix_ms(), kJune);
  EXPECT_EQ(format_rfc3339(now_utc()), "2024-06-01T00:00:00+00:00");
  ASSERT_TRUE(reproducible_run().has_value());
  EXPECT_EQ(reproducible_run()->document_peer, 7u);

  // The same time set again gives the same UUIDs, whatever was drawn before; each is a version 7
  // UUID of the run's time, and they still sort in the order made.
  const std::vector<std::string> first = uuids_at(kJune, 50);
  (void)uuids_at(kJune + 60'000, 3);
  EXPECT_EQ(uuids_at(kJune, 50), first);
  for (std::size_t i = 0; i < first.size(); ++i) {
    const auto uuid = parse_uuid_text(first[i]);
    ASSERT_TRUE(uuid.has_value());
    EXPECT_EQ(uuid->version(), 7);
    EXPECT_TRUE(uuid->has_rfc_variant());
    EXPECT_EQ(uuid->unix_ms(), static_cast<std::uint64_t>(kJune));
    if (i > 0) {
      EXPECT_LT(first[i - 1], first[i]) << i;
    }
  }
  EXPECT_NE(uuids_at(kJune + 1, 1).front(), first.front());

  set_reproducible_run(std::nullopt);
  EXPECT_FALSE(reproducible_run().has_value());
  EXPECT_GT(now_unix_ms(), kJune + 60'000);
  EXPECT_NE(new_time_uuid_text(), new_time_uuid_text());
  EXPECT_GT(new_time_uuid().unix_ms(), static_cast<std::uint64_t>(kJune + 60'000));
}

}  // namespace
}  // namespace tavlo
