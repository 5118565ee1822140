// The texts a snapshot's record checks build, against the decode the first change runs without
// them. Over seeded text records (mixed-width runs typed by a few peers, style ranges): the check
// that builds answers as the plain check and the decode do, for whole, cut and mutated records
// alike, and what it builds writes what the decoded state writes. Two stores filled from one
// seeded section, one building its texts in the checks and one not, stay alike through seeded
// reads, copies, diffs, evictions and writes.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "state_fixture.h"
#include "support/hostile_input.h"
#include "support/test_seed.h"
#include "support/vimo_random_richtext.h"
#include "vimo/containers/richtext_container_state.h"
#include "vimo/richtext/richtext_codec.h"
#include "vimo/state/container_wrapper.h"
#include "vimo/state/record.h"

namespace vimo {
namespace {

using testing::bytes_of;
using testing::state_section;
using testing::StateFixture;
using ByteVec = std::vector<std::uint8_t>;

const ContainerIdx kProbe = ContainerIdx::from_index_and_type(0, ContainerType::text());

// A random text record (testing::RandomRichtext): `runs` runs, anchors only when `styled`.
struct RandomText : testing::RandomRichtext {
  RandomText(std::mt19937& rng, int runs, bool styled) : RandomRichtext(rng, runs, styled) {}

  ByteVec record() const {
    ByteVec out;
    write_record_header(out, ContainerType::text(), 1, std::nullopt);
    encode_richtext_value(std::span<const RichtextElement>(elements), out);
    encode_richtext_state(std::span<const RichtextElement>(elements), out);
    return out;
  }
};

ByteVec encoded(const ContainerState& state) {
  ByteVec out;
  state.encode_value(out);
  state.encode_state(out);
  return out;
}

// One record read three ways: the plain check, the check that builds, and the decode. They
// accept and refuse alike, with the same error; what the check built writes what the decoded
// state writes, and a wrapper handed it decodes to that state. Answers whether it was accepted.
bool compare_record(const ByteVec& record) {
  auto plain = ContainerWrapper::from_bytes(Bytes(record));
  if (!plain) return false;  // a damaged header: no state to read
  const auto checked = plain->check_state();
  const auto built = plain->check_state_building_text();
  auto decoding = ContainerWrapper::from_bytes(Bytes(record));
  const auto decoded = decoding->decode_state(kProbe);
  EXPECT_EQ(checked.has_value(), decoded.has_value());
  EXPECT_EQ(built.has_value(), decoded.has_value());
  if (!decoded) {
    if (!checked) {
      EXPECT_EQ(checked.error(), decoded.error());
    }
    if (!built) {
      EXPECT_EQ(built.error(), decoded.error());
    }
    return false;
  }
  if (plain->kind().kind() != ContainerKind::text) {
    // A damaged kind byte made it another kind's record: checked, nothing built.
    EXPECT_FALSE(built && *built);
    return true;
  }
  if (!built || !*built) {
    ADD_FAILURE() << "a text record's check built nothing";
    return true;
  }
  const RichtextContainerState from_check(kProbe, **built);
  EXPECT_EQ(encoded(from_check), encoded(decoding->state()));
  EXPECT_EQ(from_check.get_value(), decoding->state().get_value());
  EXPECT_EQ(from_check.content().len_entity(),
            dynamic_cast<const RichtextContainerState&>(decoding->state()).content().len_entity());
  auto handed = ContainerWrapper::from_bytes(Bytes(record));
  handed->keep_built_text(**built);
  EXPECT_FALSE(handed->is_decoded());
  EXPECT_TRUE(handed->decode_state(kProbe).has_value());
  EXPECT_EQ(bytes_of(handed->encode()), bytes_of(decoding->encode()));
  return true;
}

TEST(BuiltTexts, ChecksThatBuildAnswerAsTheDecodeOnWholeCutAndMutatedRecords) {
  const std::uint32_t seed =
      tavlo::testing::test_seed("BuiltTexts.ChecksThatBuildAnswerAsTheDecodeOnWholeCutAndMutated");
  std::mt19937 rng(seed);
  int accepted = 0;
  int refused = 0;
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const RandomText made(rng, std::uniform_int_distribution<int>(0, 25)(rng), rng() % 4 != 0);
    const ByteVec record = made.record();
    ASSERT_TRUE(compare_record(record));
    const auto count = [&](bool ok) { (ok ? accepted : refused) += 1; };
    tavlo::testing::for_each_truncation(std::span<const std::uint8_t>(record),
                                        [&](std::span<const std::uint8_t> cut) {
                                          count(compare_record(ByteVec(cut.begin(), cut.end())));
                                        });
    tavlo::testing::Damage damage;
    damage.edits = {tavlo::testing::Edit::replace, tavlo::testing::Edit::insert,
                    tavlo::testing::Edit::erase, tavlo::testing::Edit::flip_bit};
    tavlo::testing::for_each_mutation(record, 60, damage, static_cast<std::uint32_t>(rng()),
                                      [&](const ByteVec& d) { count(compare_record(d)); });
  }
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
}

// A random diff that fits a text of `len` entities: a retain, then an insert of a new chunk
// and, for a text without anchors, a deletion.
RichtextRawDiff random_diff(std::mt19937& rng, StrArena& arena, std::uint64_t len, bool plain,
                            Counter& counter) {
  RichtextRawDiff diff;
  const std::uint64_t at = len == 0 ? 0 : rng() % (len + 1);
  if (at > 0) diff.items.emplace_back(richtext_diff::Retain{at});
  std::uint64_t del = 0;
  if (plain && at < len && rng() % 2 == 0) del = 1 + rng() % std::min<std::uint64_t>(len - at, 9);
  std::optional<RichtextElement> value;
  if (del == 0 || rng() % 2 == 0) {
    const std::string typed = rng() % 2 == 0 ? "xyz" : "\xE2\x82\xAC!";
    TextChunk chunk = TextChunk::make(arena.alloc(typed).slice,
                                      IdFull{9, counter, static_cast<Lamport>(counter)});
    counter += static_cast<Counter>(chunk.unicode_len);
    value = RichtextElement(std::move(chunk));
  }
  diff.items.emplace_back(richtext_diff::Replace{std::move(value), del});
  return diff;
}

// Two stores over one section, one building its texts while it checks the records and one not,
// driven through the same seeded steps.
void run_twin_stores(std::mt19937& rng, const std::vector<std::pair<ContainerID, Bytes>>& records,
                     const std::vector<bool>& plain, int steps) {
  StateFixture built;
  StateFixture lazy;
  const Bytes section = state_section(records);
  ASSERT_TRUE(built.state.store().decode(section.span(), BuildTexts::yes).has_value());
  ASSERT_TRUE(lazy.state.store().decode(section.span(), BuildTexts::no).has_value());
  std::vector<ContainerIdx> idx;
  for (const auto& [id, record] : records) {
    idx.push_back(built.arena.register_container(id));
    ASSERT_EQ(lazy.arena.register_container(id), idx.back());
  }
  StrArena typed;
  Counter counter = 0;
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const std::size_t c = rng() % idx.size();
    const ContainerIdx i = idx[c];
    switch (rng() % 6) {
      case 0:
        EXPECT_EQ(built.state.container_value(i), lazy.state.container_value(i));
        break;
      case 1:
        EXPECT_EQ(built.state.container_text(i).text, lazy.state.container_text(i).text);
        break;
      case 2: {
        InnerStore& a = built.state.store();
        InnerStore& b = lazy.state.store();
        a.restore_slot(i, a.save_slot(i));
        b.restore_slot(i, b.save_slot(i));
        break;
      }
      case 3: {
        auto& a = dynamic_cast<RichtextContainerState&>(built.state.store().get_state_mut(i));
        auto& b = dynamic_cast<RichtextContainerState&>(lazy.state.store().get_state_mut(i));
        ASSERT_EQ(a.content().len_entity(), b.content().len_entity());
        const StateDiff diff = random_diff(rng, typed, a.content().len_entity(), plain[c], counter);
        StateContext actx{built.arena};
        StateContext bctx{lazy.arena};
        ASSERT_TRUE(a.check_diff(diff, actx).has_value());
        ASSERT_TRUE(a.apply_diff(diff, DiffMode::import, actx).has_value());
        ASSERT_TRUE(b.apply_diff(diff, DiffMode::import, bctx).has_value());
        break;
      }
      case 4:
        EXPECT_EQ(built.state.is_state_loaded(i), lazy.state.is_state_loaded(i));
        break;
      default:
        EXPECT_EQ(bytes_of(built.state.store().export_bytes()),
                  bytes_of(lazy.state.store().export_bytes()));
        break;
    }
  }
  for (const ContainerIdx i : idx) {
    EXPECT_EQ(built.state.container_value(i), lazy.state.container_value(i));
  }
  EXPECT_EQ(bytes_of(built.state.store().export_bytes()),
            bytes_of(lazy.state.store().export_bytes()));
}

TEST(BuiltTexts, StoresThatBuiltTheirTextsStayAsThoseThatDecodeLater) {
  const std::uint32_t seed =
      tavlo::testing::test_seed("BuiltTexts.StoresThatBuiltTheirTextsStayAsThoseThatDecodeLater");
  std::mt19937 rng(seed);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::pair<ContainerID, Bytes>> records;
    std::vector<bool> plain;
    const int texts = std::uniform_int_distribution<int>(1, 6)(rng);
    for (int t = 0; t < texts; ++t) {
      const RandomText made(rng, std::uniform_int_distribution<int>(1, 30)(rng), rng() % 2 == 0);
      records.emplace_back(ContainerID::new_root("t" + std::to_string(t), ContainerType::text()),
                           Bytes(made.record()));
      plain.push_back(!made.has_anchors);
    }
    run_twin_stores(rng, records, plain, 60);
  }
}

// Past the budget of built elements the checks only check, and past the value cache's limit
// read texts are dropped and loaded again: both stores still agree.
TEST(BuiltTexts, TextsPastTheBudgetAndEvictedTextsStayAlike) {
  const std::uint32_t seed =
      tavlo::testing::test_seed("BuiltTexts.TextsPastTheBudgetAndEvictedTextsStayAlike");
  std::mt19937 rng(seed);
  std::vector<std::pair<ContainerID, Bytes>> records;
  std::vector<bool> plain;
  // Keys order the scan: the long text comes first and takes the whole budget.
  const RandomText long_text(rng, static_cast<int>(kBuiltTextElements) + 50, false);
  records.emplace_back(ContainerID::new_root("a", ContainerType::text()),
                       Bytes(long_text.record()));
  plain.push_back(true);
  for (int t = 0; t < static_cast<int>(kValueCacheLimit) + 60; ++t) {
    const RandomText made(rng, 1 + static_cast<int>(rng() % 3), rng() % 2 == 0);
    records.emplace_back(ContainerID::new_root("t" + std::to_string(t), ContainerType::text()),
                         Bytes(made.record()));
    plain.push_back(!made.has_anchors);
  }
  run_twin_stores(rng, records, plain, 6000);
}

TEST(BuiltTexts, DamagedSectionsAreRefusedAlikeWhetherTheChecksBuildOrNot) {
  const std::uint32_t seed =
      tavlo::testing::test_seed("BuiltTexts.DamagedSectionsAreRefusedAlikeWhetherTheChecksBuild");
  std::mt19937 rng(seed);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const RandomText made(rng, std::uniform_int_distribution<int>(1, 20)(rng), true);
    const ByteVec record = made.record();
    tavlo::testing::for_each_mutation(
        record, 40, tavlo::testing::Damage{}, static_cast<std::uint32_t>(rng()),
        [&](const ByteVec& damaged) {
          const Bytes section =
              state_section({{ContainerID::new_root("t", ContainerType::text()), Bytes(damaged)}});
          const auto built = InnerStore::check_records(section.span(), BuildTexts::yes);
          const auto plain = InnerStore::check_records(section.span(), BuildTexts::no);
          ASSERT_EQ(built.has_value(), plain.has_value());
          if (!built) {
            EXPECT_EQ(built.error(), plain.error());
          }
        });
  }
}

}  // namespace
}  // namespace vimo
