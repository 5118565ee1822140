// Damaged and forged blobs: every import answers an error or a result, never a crash, and a
// refused import leaves the document as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "export_fixture.h"
#include "support/allocation_counter.h"
#include "support/hostile_input.h"

namespace vimo {
namespace {

using testing::Blob;
using testing::TestDoc;

const ContainerID kNotes = ContainerID::new_root("notes", ContainerType::map());

struct Sources {
  Blob snapshot;
  Blob updates;
};

Sources make_sources() {
  TestDoc a{1};
  ContainerIdx notes = a.root("notes", ContainerType::map());
  ContainerIdx count = a.root("count", ContainerType::counter());
  for (int i = 0; i < 6; ++i) {
    a.set(1 + i % 3, notes, "k" + std::to_string(i % 4), VimoValue::from_i64(i));
    a.increment(2, count, i);
  }
  a.set(3, notes, "text", VimoValue::string(std::string("some longer text value")));
  return {a.must_export(export_mode::Snapshot{}), a.must_export(export_mode::Updates{})};
}

const Sources& sources() {
  static const Sources s = make_sources();
  return s;
}

// A document with one change of its own, to check that refusals change nothing.
struct Target {
  TestDoc doc{7};
  ContainerIdx mine = doc.root("mine", ContainerType::map());
  Target() { doc.set(7, mine, "x", VimoValue::from_i64(1)); }
};

// Imports `blob`; when refused, the document's versions and value must be as they were.
void expect_unchanged_on_error(TestDoc& doc, const Blob& blob, const std::string& what) {
  const VersionVector vv = doc.vv();
  const Frontiers frontiers = doc.frontiers();
  const Frontiers state = doc.state_frontiers();
  const VimoValue value = doc.deep_value();
  auto result = doc.import_blob(blob);
  if (result) return;
  EXPECT_EQ(doc.vv(), vv) << what;
  EXPECT_EQ(doc.frontiers(), frontiers) << what;
  EXPECT_EQ(doc.state_frontiers(), state) << what;
  EXPECT_EQ(doc.deep_value(), value) << what;
}

TEST(HostileBlobs, EveryTruncationIsRefused) {
  for (const Blob* whole : {&sources().snapshot, &sources().updates}) {
    for (std::size_t n = 0; n < whole->size(); ++n) {
      Blob cut(whole->begin(), whole->begin() + static_cast<std::ptrdiff_t>(n));
      TestDoc fresh;
      EXPECT_FALSE(fresh.import_blob(cut)) << n;
      // With the checksum made right again the decoders themselves must refuse.
      if (n >= 22) {
        testing::rewrite_checksum(cut);
        TestDoc empty;
        auto result = empty.import_blob(cut);
        if (!result) {
          EXPECT_TRUE(empty.vv().empty()) << n;
          EXPECT_TRUE(empty.state_frontiers().empty()) << n;
        }
        Target live;
        expect_unchanged_on_error(live.doc, cut, "cut at " + std::to_string(n));
      }
    }
    // After all that, the whole blob still imports.
    TestDoc fresh;
    EXPECT_TRUE(fresh.import_blob(*whole));
    EXPECT_EQ(fresh.value_of(kNotes).variant().index(), 7u);
  }
}

TEST(HostileBlobs, MutationsWithTheChecksumRewritten) {
  tavlo::testing::Damage damage;
  damage.edits = {tavlo::testing::Edit::replace, tavlo::testing::Edit::insert,
                  tavlo::testing::Edit::erase, tavlo::testing::Edit::flip_bit,
                  tavlo::testing::Edit::splice};
  std::uint32_t seed = 20;
  for (const Blob* whole : {&sources().snapshot, &sources().updates}) {
    tavlo::testing::Mutator mutate(damage, seed++);
    for (int round = 0; round < 300; ++round) {
      Blob body(whole->begin() + 22, whole->end());
      body = mutate(body);
      Blob blob;
      blob.reserve(22 + body.size());
      blob.insert(blob.end(), whole->begin(), whole->begin() + 22);
      blob.insert(blob.end(), body.begin(), body.end());
      testing::rewrite_checksum(blob);
      TestDoc empty;
      if (!empty.import_blob(blob)) {
        EXPECT_TRUE(empty.vv().empty()) << round;
        EXPECT_TRUE(empty.state_frontiers().empty()) << round;
        // A refused load leaves a document that still takes a good snapshot.
        EXPECT_TRUE(empty.import_blob(sources().snapshot)) << round;
      }
      Target live;
      expect_unchanged_on_error(live.doc, blob, "round " + std::to_string(round));
    }
  }
}

TEST(HostileBlobs, InvalidRootNamesAreRefused) {
  for (const std::string& name : {std::string(), std::string("a/b"), std::string("a\0b", 3)}) {
    TestDoc forger{3};
    ContainerIdx bad = forger.root(name, ContainerType::map());
    forger.set(3, bad, "k", VimoValue::from_i64(1));
    for (const Blob& blob : {forger.must_export(export_mode::Updates{}),
                             forger.must_export(export_mode::Snapshot{})}) {
      TestDoc empty;
      auto refused = empty.import_blob(blob);
      ASSERT_FALSE(refused) << debug_quote(name);
      EXPECT_EQ(refused.error(), VimoError(err::InvalidRootContainerName{}))
          << debug_quote(name) << " " << refused.error().message();
      EXPECT_TRUE(empty.vv().empty());
      EXPECT_TRUE(empty.import_blob(sources().snapshot));
      Target live;
      expect_unchanged_on_error(live.doc, blob, debug_quote(name));
      EXPECT_FALSE(live.doc.import_blob(blob));
    }
  }
}

TEST(HostileBlobs, SmallBlobsNeverClaimLargeAllocations) {
  if (!tavlo::testing::allocation_counting_works()) GTEST_SKIP() << "allocations not counted";
  constexpr std::size_t kLimit = std::size_t{16} << 20;
  tavlo::testing::Damage damage;
  damage.edits = {tavlo::testing::Edit::replace, tavlo::testing::Edit::insert,
                  tavlo::testing::Edit::flip_bit};
  damage.alphabet = tavlo::testing::alphabet_of("\xff\xfe\x7f\x80\x00\x01\x10\x40");
  damage.any_byte_too = true;
  tavlo::testing::Mutator mutate(damage, 7);
  for (const Blob* whole : {&sources().snapshot, &sources().updates}) {
    ASSERT_LE(whole->size(), 64u << 10);
    for (int round = 0; round < 300; ++round) {
      Blob blob = mutate(*whole);
      if (blob.size() >= 22) testing::rewrite_checksum(blob);
      TestDoc empty;
      tavlo::testing::reset_largest_allocation();
      (void)empty.import_blob(blob);
      EXPECT_LE(tavlo::testing::largest_allocation(), kLimit) << round;
    }
  }
}

}  // namespace
}  // namespace vimo
