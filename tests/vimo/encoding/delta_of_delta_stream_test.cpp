// The delta-of-delta stream reader against a plain reader that takes its bits one by one: the
// same steps (values, ends, cuts) and the same rest after each, for streams the encoder wrote,
// the same streams cut short anywhere, and random bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "vimo/encoding/delta_of_delta.h"
#include "vimo/encoding/scalar_codec.h"

namespace vimo {
namespace {

// Reads a stream of known layout (head, then the bit count byte at `count_at`) a bit at a time.
class BitwiseDodReader {
 public:
  BitwiseDodReader(std::span<const std::uint8_t> column, std::optional<std::int64_t> head,
                   std::size_t count_at)
      : column_(column), head_(head), stream_at_(count_at + 1) {
    const unsigned used = column[count_at];
    const std::size_t stream_bytes = column.size() - stream_at_;
    limit_ = stream_bytes == 0 ? 0 : (stream_bytes - 1) * 8 + used;
  }

  DeltaOfDeltaStream::Step step() {
    if (head_) {
      previous_ = *head_;
      step_ = 0;
      head_.reset();
      return {DeltaOfDeltaStream::StepKind::value, previous_};
    }
    const auto first = bit();
    if (!first) return {DeltaOfDeltaStream::StepKind::end, 0};
    __int128 second = 0;
    if (*first == 1) {
      unsigned ones = 1;
      while (ones < 5) {
        const auto next = bit();
        if (!next) return {DeltaOfDeltaStream::StepKind::cut, 0};
        if (*next == 0) break;
        ++ones;
      }
      static constexpr unsigned kWidths[] = {7, 9, 12, 21, 64};
      static constexpr std::int64_t kBiases[] = {63, 255, 2047, 1048575, 0};
      const unsigned width = kWidths[ones - 1];
      if (limit_ - at_ < width) return {DeltaOfDeltaStream::StepKind::cut, 0};
      std::uint64_t payload = 0;
      for (unsigned i = 0; i < width; ++i) payload = (payload << 1) | *bit();
      second = ones == 5 ? static_cast<__int128>(static_cast<std::int64_t>(payload))
                         : static_cast<__int128>(payload) - kBiases[ones - 1];
    }
    step_ = saturating_add(step_, second);
    previous_ = saturating_add(previous_, step_);
    return {DeltaOfDeltaStream::StepKind::value, previous_};
  }

  // Offset in the column of the first byte no bit was read from.
  std::size_t rest_at() const { return stream_at_ + static_cast<std::size_t>((at_ + 7) / 8); }

 private:
  std::optional<unsigned> bit() {
    if (at_ >= limit_) return std::nullopt;
    const unsigned byte = column_[stream_at_ + static_cast<std::size_t>(at_ / 8)];
    const unsigned value = (byte >> (7 - at_ % 8)) & 1u;
    ++at_;
    return value;
  }

  std::span<const std::uint8_t> column_;
  std::optional<std::int64_t> head_;
  std::size_t stream_at_;
  std::uint64_t limit_ = 0;
  std::uint64_t at_ = 0;
  __int128 previous_ = 0;
  __int128 step_ = 0;
};

// Every step of both readers until either stops, and where each leaves the rest.
void expect_same_steps(std::span<const std::uint8_t> column, std::optional<std::int64_t> head,
                       std::size_t count_at, std::uint64_t seed) {
  BitwiseDodReader plain(column, head, count_at);
  DeltaOfDeltaStream stream(column);
  ASSERT_TRUE(stream.start().has_value()) << "seed " << seed;
  for (int i = 0; i < 10'000; ++i) {
    const DeltaOfDeltaStream::Step want = plain.step();
    const DeltaOfDeltaStream::Step got = stream.step();
    ASSERT_EQ(got.kind, want.kind) << "seed " << seed << " step " << i;
    ASSERT_TRUE(got.value == want.value) << "seed " << seed << " step " << i;
    ASSERT_EQ(stream.rest().data() - column.data(), static_cast<std::ptrdiff_t>(plain.rest_at()))
        << "seed " << seed << " step " << i;
    if (want.kind != DeltaOfDeltaStream::StepKind::value) return;
  }
}

// The head's bytes and the offset of the bit count byte after it.
std::size_t write_head(std::vector<std::uint8_t>& out, std::optional<std::int64_t> head) {
  out.push_back(head ? 1 : 0);
  if (head) write_zigzag(out, *head);
  return out.size();
}

TEST(DeltaOfDeltaStream, MatchesBitwiseReaderOnWrittenAndCutStreams) {
  const std::uint64_t seed = std::random_device{}();
  std::cout << "seed " << seed << '\n';
  std::mt19937_64 random(seed);
  for (int round = 0; round < 400; ++round) {
    // Second differences of every code width, mixed in stretches, so that codes start at every
    // bit of a byte and cross word ends.
    DeltaOfDeltaEncoder encoder;
    std::int64_t value = static_cast<std::int64_t>(random() >> 3) - (std::int64_t{1} << 60);
    std::int64_t step = 0;
    const std::size_t count = random() % 120;
    std::optional<std::int64_t> head;
    for (std::size_t i = 0; i < count; ++i) {
      static constexpr int kWidths[] = {0, 6, 8, 11, 20, 24, 40};
      const int width = kWidths[random() % 7];
      const std::int64_t second =
          width == 0 ? 0
                     : static_cast<std::int64_t>(random() % (std::uint64_t{1} << width)) -
                           (std::int64_t{1} << (width - 1));
      step += second;
      value += step;
      ASSERT_TRUE(encoder.append(value).has_value()) << "seed " << seed;
      if (!head) head = value;
    }
    const std::vector<std::uint8_t> whole = encoder.finish();
    std::vector<std::uint8_t> probe;
    const std::size_t count_at = write_head(probe, head);
    ASSERT_LT(count_at, whole.size()) << "seed " << seed;
    expect_same_steps(whole, head, count_at, seed);
    // Followed by other bytes, as a block's next column follows it: the reader cannot tell them
    // from its own, and both readers must take them alike.
    std::vector<std::uint8_t> followed = whole;
    for (std::size_t i = random() % 12; i > 0; --i) {
      followed.push_back(static_cast<std::uint8_t>(random()));
    }
    expect_same_steps(followed, head, count_at, seed);
    // Cut after any byte, with any bit count for its new last byte.
    if (whole.size() > count_at + 1) {
      std::vector<std::uint8_t> cut(
          whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(
                                             count_at + 1 + random() % (whole.size() - count_at)));
      cut[count_at] = static_cast<std::uint8_t>(random() % 9);
      expect_same_steps(cut, head, count_at, seed);
    }
  }
}

TEST(DeltaOfDeltaStream, MatchesBitwiseReaderOnRandomBytes) {
  const std::uint64_t seed = std::random_device{}();
  std::cout << "seed " << seed << '\n';
  std::mt19937_64 random(seed);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::uint8_t> column;
    const std::optional<std::int64_t> head =
        random() % 2 == 0 ? std::nullopt
                          : std::optional<std::int64_t>(static_cast<std::int64_t>(random()));
    const std::size_t count_at = write_head(column, head);
    const std::size_t stream_bytes = random() % 40;
    column.push_back(static_cast<std::uint8_t>(stream_bytes == 0 ? 0 : random() % 9));
    // Mostly ones now and then, so that long prefixes and 64-bit payloads come up often.
    const bool dense = random() % 2 == 0;
    for (std::size_t i = 0; i < stream_bytes; ++i) {
      const auto byte = static_cast<std::uint8_t>(random());
      column.push_back(dense ? static_cast<std::uint8_t>(byte | random()) : byte);
    }
    expect_same_steps(column, head, count_at, seed);
  }
}

}  // namespace
}  // namespace vimo
