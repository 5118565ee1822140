// The three memories, expiry and consolidation, export and import, and snapshots restored into a
// live memory, all on a fake clock.

#include "helvodb/agent/agent_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "helvodb/agent/memory_export.h"
#include "memory_fixture.h"
#include "support/hostile_input.h"

namespace helvodb::agent {
namespace {

namespace fs = std::filesystem;
using testing::MemoryTest;

// Keeps the order of the listing, so a comparison with the result checks sorting as well as
// membership.
std::vector<std::uint64_t> episode_ids(const std::vector<Episode>& episodes) {
  std::vector<std::uint64_t> out;
  for (const Episode& e : episodes) out.push_back(e.id);
  return out;
}

// Returns a sorted set, so tests of membership do not depend on the order in which copy() lists
// the ids.
std::set<std::uint64_t> fact_ids(SemanticMemory& semantic) {
  auto ids = semantic.ids().copy();
  return {ids.begin(), ids.end()};
}

// ---- construction and errors

TEST(AgentMemoryErrorTest, DisplayTexts) {
  EXPECT_EQ(AgentMemoryError(amerr::NotFound{"Procedure 42"}).message(),
            "Item not found: Procedure 42");
  EXPECT_EQ(AgentMemoryError(amerr::DimensionMismatch{384, 383}).message(),
            "Invalid embedding dimension: expected 384, got 383");
  EXPECT_EQ(AgentMemoryError::collection_not_found().message(),
            "Collection error: Collection not found");
  // A wrapped database error keeps its own code and text behind the outer prefix, so nothing of
  // the cause is lost in the message.
  EXPECT_EQ(AgentMemoryError(amerr::Database{herr::Query{"x"}}).message(),
            "Database error: [HELVO-010] Query error: x");
  EXPECT_EQ(AgentMemoryError(amerr::Snapshot{"y"}).message(), "Snapshot error: y");
  EXPECT_EQ(AgentMemoryError(amerr::Io{"z"}).message(), "IO error: z");
  EXPECT_EQ(AgentMemoryError(amerr::Initialization{"w"}).message(),
            "Failed to initialize memory: w");
}

TEST_F(MemoryTest, AnExistingCollectionOfAnotherDimensionIsRefused) {
  // The fixture's database already holds collections of kDim, so asking for 8 has to fail instead
  // of reusing or rebuilding them. The error names the existing dimension first and the requested
  // one second.
  auto other = AgentMemory::create(database_, 8);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), AgentMemoryError(amerr::DimensionMismatch{kDim, 8}));
}

TEST_F(MemoryTest, AMissingCollectionAnswersCollectionNotFound) {
  // The collection is removed underneath a memory that is already open. The next query has to
  // notice this and report it, not answer with an empty list.
  ASSERT_TRUE(database_->delete_collection(kSemanticCollection).has_value());
  auto r = memory_->semantic().query(e(0), 3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Collection error: Collection not found");
}

// ---- semantic memory

TEST_F(MemoryTest, SemanticStoreQueryAndDimensionChecks) {
  auto& semantic = memory_->semantic();
  ASSERT_TRUE(semantic.store(1, "first", e(0)).has_value());
  ASSERT_TRUE(semantic.store(2, "second", e(1)).has_value());
  auto hits = semantic.query(e(0), 10);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].id, 1u);
  EXPECT_EQ((*hits)[0].content, "first");
  // A limit of 0 is a valid request with an empty answer, not an error.
  EXPECT_TRUE(semantic.query(e(0), 0)->empty());

  const std::vector<float> short_one(kDim - 1, 1.0f);
  // The middle call has TTL 0, which otherwise stores nothing and succeeds. It is refused here as
  // well, so the dimension is checked before the TTL is looked at.
  for (auto r : {semantic.store(3, "x", short_one), semantic.store_with_ttl(3, "x", short_one, 0),
                 semantic.store_with_ttl(3, "x", short_one, 5)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), AgentMemoryError(amerr::DimensionMismatch{kDim, kDim - 1}));
  }
  EXPECT_EQ(semantic.query(short_one, 1).error(),
            AgentMemoryError(amerr::DimensionMismatch{kDim, kDim - 1}));
  // Id 3 is absent after three refused stores, so a refusal leaves no trace in the id set.
  EXPECT_EQ(fact_ids(semantic), (std::set<std::uint64_t>{1, 2}));
}

TEST_F(MemoryTest, SemanticTimeToLive) {
  auto& semantic = memory_->semantic();
  ASSERT_TRUE(semantic.store(1, "kept", e(0)).has_value());
  ASSERT_TRUE(semantic.store(2, "short", e(0, 0.1f)).has_value());
  // TTL 0 deletes the fact and stores nothing.
  ASSERT_TRUE(semantic.store_with_ttl(1, "gone", e(0), 0).has_value());
  EXPECT_FALSE(semantic.ids().contains(1));
  // Id 9 was never stored, and TTL 0 still succeeds: deleting something absent is not an error.
  ASSERT_TRUE(semantic.store_with_ttl(9, "never stored", e(0), 0).has_value());

  ASSERT_TRUE(semantic.store_with_ttl(2, "short", e(0, 0.1f), 1).has_value());
  // Only fact 2 is left to find, since fact 1 was deleted above. With a TTL of 1 it is visible now
  // and hidden after the clock moves by 1, so an entry counts as expired at its deadline and not
  // one tick later.
  EXPECT_EQ(semantic.query(e(0), 5)->size(), 1u);
  clock_.advance(1);
  EXPECT_TRUE(semantic.query(e(0), 5)->empty());  // left out once its second has passed
  EXPECT_TRUE(semantic.ids().contains(2));        // but still stored

  // A plain store of a fact with an expiry keeps it (registry and payload).
  ASSERT_TRUE(semantic.store_with_ttl(3, "a", e(1), 100).has_value());
  // Copied by value, because the second store below could change the registry's entry in place and
  // the comparison would then prove nothing.
  const TtlEntry before = *memory_->ttl().entry(MemoryKind::semantic, 3);
  ASSERT_TRUE(semantic.store(3, "b", e(1)).has_value());
  EXPECT_EQ(memory_->ttl().entry(MemoryKind::semantic, 3), before);
  // Reads the stored point itself, since a query shows neither the expiry in the payload nor
  // whether it agrees with the registry. The two must stay equal while the content changes from
  // "a" to "b".
  auto stored =
      fetch_memory_entry(*helvodb::writable(database_->get_vector_collection(kSemanticCollection)),
                         semantic.core(), 3);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->payload->as_object().find("_helvo_expires_at")->as_unsigned(),
            before.expires_at);
  EXPECT_EQ(stored->payload->as_object().find("content")->as_string(), "b");
}

TEST_F(MemoryTest, SearchAsksForMoreWhenBestHitsExpired) {
  auto& semantic = memory_->semantic();
  for (std::uint64_t id = 1; id <= 6; ++id) {
    ASSERT_TRUE(semantic.store(id, "f" + std::to_string(id), e(0, 0.01f * float(id))).has_value());
  }
  // Unlike store_with_ttl with 0, set_ttl with 0 deletes nothing. The three facts expire at once
  // but stay in the collection, where they still take the best places in a search.
  for (std::uint64_t id = 1; id <= 3; ++id) memory_->set_ttl(MemoryKind::semantic, id, 0);
  // Facts 1 to 3 lie closest to e(0). A search that fetched only three candidates and then dropped
  // the expired ones would return nothing, so the query has to look further until it has three
  // live facts or runs out.
  auto hits = semantic.query(e(0), 3);
  ASSERT_TRUE(hits.has_value());
  std::set<std::uint64_t> got;
  for (const Fact& f : *hits) got.insert(f.id);
  EXPECT_EQ(got, (std::set<std::uint64_t>{4, 5, 6}));
}

TEST_F(MemoryTest, SerializeThenDeserializeGivesBackTheSameFacts) {
  auto& semantic = memory_->semantic();
  EXPECT_EQ(semantic.serialize().value(), R"({"points":[],"edges":[]})");
  ASSERT_TRUE(semantic.store(1, "one", e(0)).has_value());
  ASSERT_TRUE(semantic.store_with_ttl(2, "two", e(1), 50).has_value());
  const std::string bytes = semantic.serialize().value();

  // An import replaces the contents and does not merge: a document without points empties both the
  // id set and the search results. That differs from importing empty bytes.
  ASSERT_TRUE(semantic.deserialize(R"({"points":[],"edges":[]})").has_value());
  EXPECT_TRUE(semantic.ids().copy().empty());
  EXPECT_TRUE(semantic.query(e(0), 5)->empty());

  ASSERT_TRUE(semantic.deserialize("").has_value());  // empty bytes change nothing
  ASSERT_TRUE(semantic.deserialize(bytes).has_value());
  EXPECT_EQ(fact_ids(semantic), (std::set<std::uint64_t>{1, 2}));
  auto again = semantic.serialize().value();
  auto a = read_memory_snapshot(bytes).value();
  auto b = read_memory_snapshot(again).value();
  // The order of points in an export is not part of the promise, so both documents are parsed and
  // sorted by id before they are compared. Fact 2 has a TTL, so its payload with the expiry must
  // survive the round trip too.
  auto by_id = [](const Point& x, const Point& y) { return x.id < y.id; };
  std::sort(a.points.begin(), a.points.end(), by_id);
  std::sort(b.points.begin(), b.points.end(), by_id);
  EXPECT_EQ(a, b);
}

TEST_F(MemoryTest, ImportThatWouldFailChangesNothing) {
  auto& semantic = memory_->semantic();
  ASSERT_TRUE(semantic.store(1, "one", e(0)).has_value());
  const std::string before = semantic.serialize().value();
  // Each case fails at a different stage: parsing, dimension, value, sparse name or edge. "second
  // point bad" begins with a valid point, so writing points while checking them would leave id 5
  // behind. In "overflowing value", 1e39 is valid JSON but above the float maximum of about
  // 3.4e38. Only the start of the message is compared, where the prefix tells a document that
  // cannot be read from one the collection rejects.
  struct Case {
    const char* what;
    std::string bytes;
    const char* starts;
  } cases[] = {
      {"not json", "nope", "IO error: "},
      {"wrong dimension", R"({"points":[{"id":5,"vector":[1,2],"payload":null}],"edges":[]})",
       "Collection error: [HELVO-004] Vector dimension mismatch: expected 4, got 2"},
      {"second point bad",
       R"({"points":[{"id":5,"vector":[1,0,0,0],"payload":null},{"id":6,"vector":[],"payload":null}]})",
       "Collection error: [HELVO-004]"},
      {"overflowing value",
       R"({"points":[{"id":5,"vector":[1e39,0,0,0],"payload":null}],"edges":[]})",
       "Collection error: [HELVO-005]"},
      {"bad sparse name",
       R"({"points":[{"id":5,"vector":[1,0,0,0],"payload":null,"sparse_vectors":{"../x":{"indices":[1],"values":[1]}}}],"edges":[]})",
       "Collection error: "},
      {"edge missing label", R"({"points":[],"edges":[{"id":1,"source":1,"target":2}]})",
       "IO error: "},
  };
  for (const Case& c : cases) {
    auto r = semantic.deserialize(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().message().starts_with(c.starts)) << c.what << ": " << r.error().message();
    // The export and the id set are checked separately, as one could change without the other.
    EXPECT_EQ(semantic.serialize().value(), before) << c.what;
    EXPECT_EQ(fact_ids(semantic), (std::set<std::uint64_t>{1})) << c.what;
  }
}

TEST_F(MemoryTest, HostileDocumentsAreRefusedOrImportedWhole) {
  auto& semantic = memory_->semantic();
  ASSERT_TRUE(semantic.store(1, "one", e(0)).has_value());
  ASSERT_TRUE(semantic.store(2, "two", e(1)).has_value());
  const std::string good = semantic.serialize().value();
  tavlo::testing::Damage damage;
  // The characters JSON is built from. Damage made of these often leaves a document that still
  // parses, so it reaches the later checks and does not stop at the first syntax error.
  damage.alphabet = R"({}[]":,0123456789.-e)";
  int refused = 0;
  tavlo::testing::for_each_mutation(good, 60, damage, 61, [&](const std::string& bad) {
    const std::string before = semantic.serialize().value();
    auto r = semantic.deserialize(bad);
    // Damage may also produce another valid document, which is imported and may change the facts.
    // Only a refusal promises unchanged contents.
    if (!r) {
      ++refused;
      EXPECT_EQ(semantic.serialize().value(), before) << bad;
    }
    // Puts the good facts back, so an accepted mutation does not carry over into the next round.
    ASSERT_TRUE(semantic.deserialize(good).has_value());
  });
  // Guards against a test that passes for nothing: if nearly all mutations were accepted, the
  // check inside the callback would hardly run.
  EXPECT_GT(refused, 30);
}

// A vector that is not finite is refused where it is written, so a memory export never meets one
// from this build (the export still refuses one read from an older store).
TEST_F(MemoryTest, VectorsThatAreNotFiniteNeverReachTheStore) {
  auto collection = helvodb::writable(database_->get_vector_collection(kSemanticCollection));
  ASSERT_TRUE(collection.has_value());
  Point p;
  p.id = 77;
  p.vector = {1.0f, std::numeric_limits<float>::infinity(), 0.0f, 0.0f};
  // Written straight to the collection, past the memory, to show that the refusal belongs to the
  // collection and covers each caller that writes this way.
  EXPECT_FALSE(collection->upsert({p}).has_value());
  const std::uint64_t ids[] = {77};
  // The refused point must not be partly stored either, so reading id 77 back has to fail.
  EXPECT_FALSE(collection->fetch_points(ids).front().has_value());
}

TEST_F(MemoryTest, LargeExportsWrittenInRunsMatchTheDocument) {
  auto collection = helvodb::writable(database_->get_vector_collection(kSemanticCollection));
  std::vector<Point> points;
  for (std::uint64_t id = 1; id <= 5000; ++id) {
    // The remainder keeps the second argument between 0 and 0.096, whatever the id.
    points.push_back(Point{id, e(id, 0.001f * float(id % 97)),
                           build_memory_payload("fact " + std::to_string(id)), std::nullopt});
  }
  ASSERT_TRUE(collection->upsert(points).has_value());
  // Edge 1 joins two stored points. Edge 2 ends at 9999, beyond the 5000 stored ids, so the export
  // leaves it out and the expected document below lists edge 1 alone.
  ASSERT_TRUE(collection
                  ->add_edges_batch(
                      {GraphEdge{1, 10, 4000, "rel", {}}, GraphEdge{2, 10, 9999, "dangling", {}}})
                  .has_value());
  std::vector<std::uint64_t> ids;
  // The unsigned counter stops at 0 because the condition is id >= 1; with >= 0 it would wrap
  // around and never end. Descending order differs from the order of insertion, so the comparison
  // also shows that the export follows the ids it is given.
  for (std::uint64_t id = 5000; id >= 1; --id) ids.push_back(id);
  ids.push_back(123456);  // not stored: left out
  auto exported = export_memory_collection(*collection, ids);
  ASSERT_TRUE(exported.has_value());
  std::vector<Point> expected;
  // The expected text is built the simple way, with all points in memory and one call of the
  // writer. The export has to match it byte for byte, including at the joins between its runs.
  for (auto& p : collection->fetch_points(ids)) {
    if (p) expected.push_back(std::move(*p));
  }
  std::string want;
  write_memory_snapshot(expected, {GraphEdge{1, 10, 4000, "rel", {}}}, want);
  EXPECT_EQ(*exported, want);

  // Id 4500 is already stored, so this is an overwrite. If it got through, or removed the old
  // point before failing, the second export would differ from want.
  Point bad{4500,
            {1.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f},
            std::nullopt,
            std::nullopt};
  // Refused at the write, the stored point stays as it was and the export with it.
  EXPECT_FALSE(collection->upsert({bad}).has_value());
  auto again = export_memory_collection(*collection, ids);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, want);
}

// ---- episodic memory

TEST_F(MemoryTest, EpisodeOrderWithEqualTimestamps) {
  auto& episodic = memory_->episodic();
  ASSERT_TRUE(episodic.record(5, 100, "five", e(0)).has_value());
  ASSERT_TRUE(episodic.record(9, 100, "nine", e(1)).has_value());
  // Equal timestamps are ordered by id, in the direction of the listing: the newest-first list
  // gives 9 before 5, the oldest-first list 5 before 9. One is therefore the exact reverse of the
  // other.
  EXPECT_EQ(episode_ids(episodic.recent(10, std::nullopt).value()),
            (std::vector<std::uint64_t>{9, 5}));
  EXPECT_EQ(episode_ids(episodic.older_than(101, 10).value()), (std::vector<std::uint64_t>{5, 9}));
  EXPECT_TRUE(episodic.recent(10, 100)->empty());      // since excludes t itself
  EXPECT_TRUE(episodic.older_than(100, 10)->empty());  // before excludes t itself
  EXPECT_TRUE(episodic.recent(0, std::nullopt)->empty());
}

TEST_F(MemoryTest, EpisodeListingsSkipExpiredAndMove) {
  auto& episodic = memory_->episodic();
  for (std::int64_t t = 1; t <= 3; ++t) {
    ASSERT_TRUE(episodic.record(static_cast<std::uint64_t>(t), t, "e", e(0)).has_value());
  }
  // All three episodes are before 4, and the limit of 2 keeps the oldest ones.
  EXPECT_EQ(episode_ids(episodic.older_than(4, 2).value()), (std::vector<std::uint64_t>{1, 2}));
  // Timestamps are signed. An index that compared them as unsigned numbers would place -5 after
  // all the others.
  ASSERT_TRUE(episodic.record(10, -5, "negative", e(0)).has_value());
  ASSERT_TRUE(episodic.record(11, 20, "newest", e(0)).has_value());
  ASSERT_TRUE(episodic.record(12, 19, "second newest", e(0)).has_value());
  // The two newest episodes are now expired but still in the index, so they stand in front of the
  // live ones in each newest-first listing.
  memory_->set_ttl(MemoryKind::episodic, 11, 0);
  memory_->set_ttl(MemoryKind::episodic, 12, 0);
  // The first pass asks for 4 candidates, two of them expired: still two live answers.
  EXPECT_EQ(episode_ids(episodic.recent(2, std::nullopt).value()),
            (std::vector<std::uint64_t>{3, 2}));
  EXPECT_EQ(episodic.older_than(0, 5).value().front().id, 10u);  // negative first

  // Recording a known id again moves it from time 1 to time 50. The index then holds ids 1, 2, 3,
  // 10, 11 and 12, six entries with the expired ones included; a leftover entry at time 1 would
  // make seven.
  ASSERT_TRUE(episodic.record(1, 50, "moved", e(0)).has_value());
  EXPECT_EQ(episodic.index().size(), 6u);
  EXPECT_EQ(episodic.recent(1, std::nullopt).value().front(), (Episode{1, "moved", 50}));
  // Both an expired and an unknown id give a successful result holding no episode, so callers
  // cannot tell the two apart and need not treat either as a failure.
  EXPECT_FALSE(episodic.get(11).value().has_value());  // expired reads as nothing
  EXPECT_FALSE(episodic.get(999).value().has_value());
}

TEST_F(MemoryTest, EpisodesSurviveReopenAndDeserialize) {
  auto& episodic = memory_->episodic();
  ASSERT_TRUE(episodic.record(1, 10, "a", e(0)).has_value());
  ASSERT_TRUE(episodic.record(2, 20, "b", e(1)).has_value());
  const std::string bytes = episodic.serialize().value();
  // From here on the test goes through memory_ again, because the episodic reference above belongs
  // to the memory that was open before. The listing has to come from what the database kept.
  open();
  EXPECT_EQ(episode_ids(memory_->episodic().recent(10, std::nullopt).value()),
            (std::vector<std::uint64_t>{2, 1}));
  // Moves the memory away from the exported state in both directions. The import then has to bring
  // episode 2 back and drop episode 3, which a merge would keep.
  ASSERT_TRUE(memory_->episodic().remove(2).has_value());
  ASSERT_TRUE(memory_->episodic().record(3, 30, "c", e(2)).has_value());
  ASSERT_TRUE(memory_->episodic().deserialize(bytes).has_value());
  EXPECT_EQ(episode_ids(memory_->episodic().recent(10, std::nullopt).value()),
            (std::vector<std::uint64_t>{2, 1}));
  // The time index and the vector search are separate structures, so the listing alone would not
  // show that the imported vectors can be found.
  auto similar = memory_->episodic().recall_similar(e(1), 1).value();
  ASSERT_EQ(similar.size(), 1u);
  EXPECT_EQ(similar[0].id, 2u);
  EXPECT_EQ(similar[0].description, "b");
}

// ---- procedural memory

TEST_F(MemoryTest, ReinforcementArithmetic) {
  auto& procedural = memory_->procedural();
  ASSERT_TRUE(procedural.learn(1, "p", {"a", "b"}, e(0), 0.5f).has_value());
  // Taken before the clock moves, so that the creation time and the time of last use can be told
  // apart below.
  const auto created = clock_.now();
  clock_.advance(7);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(procedural.reinforce(1, true).has_value());
  auto listed = procedural.list_all().value();
  ASSERT_EQ(listed.size(), 1u);
  // Each success adds 0.1 and each failure takes off 0.05. The sums are made step by step in
  // float, so 0.5 plus three successes gives 0.80000007 and not 0.8. The exact comparison pins
  // this; computing it in double or in one step could change the last digits.
  EXPECT_EQ(listed[0].confidence, 0.80000007f);
  EXPECT_EQ(listed[0].steps, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(procedural.reinforce(1, false).has_value());
  EXPECT_EQ(procedural.list_all().value()[0].confidence, 0.75000006f);

  auto point = helvodb::writable(database_->get_vector_collection(kProceduralCollection))
                   ->fetch_points(std::vector<std::uint64_t>{1})[0];
  const JsonObject& o = point->payload->as_object();
  // Three successes and one failure make four uses. The creation time is carried over by each
  // rewrite of the payload, while the last use moves to 7 after it.
  EXPECT_EQ(o.find("usage_count")->as_unsigned(), 4u);
  EXPECT_EQ(o.find("success_count")->as_unsigned(), 3u);
  EXPECT_EQ(o.find("failure_count")->as_unsigned(), 1u);
  EXPECT_EQ(o.find("created_at")->as_unsigned(), static_cast<std::uint64_t>(created));
  EXPECT_EQ(o.find("last_used_at")->as_unsigned(), static_cast<std::uint64_t>(created + 7));

  // Confidence is clamped to the range 0 to 1: 0.95 + 0.1 stops at 1, and 0.03 - 0.05 stops at 0.
  // These procedures are learned without an embedding, which is allowed.
  struct Case {
    float start;
    bool success;
    float end;
  } cases[] = {{0.95f, true, 1.0f}, {1.0f, true, 1.0f}, {0.03f, false, 0.0f}, {0.02f, false, 0.0f}};
  std::uint64_t id = 10;
  for (const Case& c : cases) {
    ASSERT_TRUE(procedural.learn(id, "c", {}, std::nullopt, c.start).has_value());
    ASSERT_TRUE(procedural.reinforce(id, c.success).has_value());
    auto all = procedural.list_all().value();
    auto it = std::find_if(all.begin(), all.end(), [&](const Procedure& p) { return p.id == id; });
    ASSERT_NE(it, all.end());
    EXPECT_EQ(it->confidence, c.end) << c.start;
    ++id;
  }
}

TEST_F(MemoryTest, ReinforcingWithoutAStoredConfidenceStartsAtHalf) {
  auto collection = helvodb::writable(database_->get_vector_collection(kProceduralCollection));
  Point p;
  p.id = 3;
  p.vector = e(0);
  // A payload that learn would not write: it has no confidence and carries a field of its own.
  p.payload =
      JsonValue(JsonObject::from_unsorted({{"name", JsonValue("n")}, {"foreign", JsonValue(1)}}));
  ASSERT_TRUE(collection->upsert({p}).has_value());
  // The point was written past learn, so its id has to be entered by hand.
  memory_->procedural().ids().insert(3);
  EXPECT_TRUE(memory_->procedural().list_all()->empty());  // no numeric confidence: invisible
  ASSERT_TRUE(memory_->procedural().reinforce(3, true).has_value());
  auto all = memory_->procedural().list_all().value();
  ASSERT_EQ(all.size(), 1u);
  // A missing confidence counts as 0.5, and the success adds 0.1. From then on the procedure has a
  // number and appears in the listing.
  EXPECT_EQ(all[0].confidence, 0.6f);
  auto stored = collection->fetch_points(std::vector<std::uint64_t>{3})[0];
  // Reinforcing writes the payload anew from the fields it knows, so other fields are lost. Extra
  // data must not be kept in a procedure's payload.
  EXPECT_EQ(stored->payload->as_object().find("foreign"), nullptr);
}

TEST_F(MemoryTest, ReinforcingAnUnknownIdIsNotFound) {
  auto r = memory_->procedural().reinforce(42, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Item not found: Procedure 42");
}

TEST_F(MemoryTest, RecallFiltersByConfidenceAndNonFiniteIsNull) {
  auto& procedural = memory_->procedural();
  ASSERT_TRUE(procedural.learn(1, "exact", {}, e(0), 0.7f).has_value());
  ASSERT_TRUE(procedural.learn(2, "below", {}, e(0, 0.1f), 0.69f).has_value());
  ASSERT_TRUE(procedural.learn(3, "nan", {}, e(0, 0.2f), std::nanf("")).has_value());
  // The bound is inclusive: 0.7 passes and 0.69 does not. The NaN was stored as null and so fits
  // no threshold. The limit of 10 leaves room for all three, so confidence alone decides.
  auto got = procedural.recall(e(0), 10, 0.7f).value();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "exact");
  EXPECT_TRUE(procedural.recall(e(0), 0, 0.0f)->empty());
  EXPECT_EQ(procedural.list_all()->size(), 2u);  // the null confidence is skipped
}

TEST_F(MemoryTest, EightThreadsReinforcingOneProcedureLoseNoUpdate) {
  auto& procedural = memory_->procedural();
  ASSERT_TRUE(procedural.learn(1, "p", {}, e(0), 0.5f).has_value());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Success and failure alternate, and odd threads start with a failure. Four threads report
      // 63 successes and four report 62, so both counters are updated at the same time.
      for (int i = 0; i < 125; ++i) {
        // Failures are counted here and checked after the join, which keeps the assertions on the
        // main thread.
        if (!procedural.reinforce(1, (t + i) % 2 == 0).has_value()) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto point = helvodb::writable(database_->get_vector_collection(kProceduralCollection))
                   ->fetch_points(std::vector<std::uint64_t>{1})[0];
  const JsonObject& o = point->payload->as_object();
  // Reinforcing reads, changes and writes back. If two threads read the same state, one update
  // would vanish and the total would fall short of 8 * 125 = 1000. Confidence is not checked,
  // because clamping makes it depend on the order of the calls.
  EXPECT_EQ(o.find("usage_count")->as_unsigned(), 1000u);
  EXPECT_EQ(o.find("success_count")->as_unsigned() + o.find("failure_count")->as_unsigned(), 1000u);
}

TEST_F(MemoryTest, ADeserializeIsNotUndoneByReinforcementsRunningBesideIt) {
  auto& procedural = memory_->procedural();
  auto collection = helvodb::writable(database_->get_vector_collection(kProceduralCollection));
  const std::string only_two =
      R"({"points":[{"id":2,"vector":[0,1,0,0],"payload":{"name":"two","confidence":0.5}}],"edges":[]})";
  // The fault this looks for depends on timing, so one round proves little. Each round learns
  // procedure 1 again, since the import before it removed it.
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(procedural.learn(1, "one", {}, e(0), 0.5f).has_value());
    std::atomic<bool> stop{false};
    std::thread reinforcing([&] {
      while (!stop.load()) (void)procedural.reinforce(1, true);  // NotFound once it is gone
    });
    // Gives the other thread time to start, so that the import meets reinforcements already under
    // way.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(procedural.deserialize(only_two).has_value());
    // The loop is stopped only after the import has returned, so reinforcements also run against
    // the new contents. The join comes before the checks, which must not race with a late write.
    stop.store(true);
    reinforcing.join();
    // A reinforcement that read procedure 1 before the import must not write it back after.
    EXPECT_EQ(collection->sorted_point_ids(), (std::vector<std::uint64_t>{2})) << round;
    EXPECT_EQ(procedural.ids().copy(), (std::vector<std::uint64_t>{2})) << round;
  }
}

// ---- expiry, consolidation, eviction

TEST_F(MemoryTest, AutoExpireOnAnEmptyMemoryIsAllZeros) {
  EXPECT_EQ(memory_->auto_expire().value(), AutoExpireReport{});
}

TEST_F(MemoryTest, AutoExpireDeletesExpiredEntriesOfEachKind) {
  ASSERT_TRUE(memory_->semantic().store_with_ttl(1, "f", e(0), 5).has_value());
  ASSERT_TRUE(memory_->episodic().record(2, clock_.now(), "ep", e(0)).has_value());
  ASSERT_TRUE(memory_->procedural().learn(3, "p", {}, e(0), 0.9f).has_value());
  // Each of the three stored entries expires after 5. The episode is too new to be consolidated
  // and 0.9 is too high for eviction, so the other counters of the report stay at zero.
  memory_->set_ttl(MemoryKind::episodic, 2, 5);
  memory_->set_ttl(MemoryKind::procedural, 3, 5);
  memory_->set_ttl(MemoryKind::semantic, 404, 0);  // never stored: still counted once
  clock_.advance(5);
  AutoExpireReport want;
  // Fact 1 and the entry for 404: the count follows the registry, not what was really deleted.
  want.semantic_expired = 2;
  want.episodic_expired = 1;
  want.procedural_expired = 1;
  EXPECT_EQ(memory_->auto_expire().value(), want);
  // The registry must be emptied along with the entries. Anything left in it would be counted
  // again by the second run below.
  EXPECT_EQ(memory_->ttl().size(), 0u);
  EXPECT_TRUE(memory_->semantic().ids().copy().empty());
  EXPECT_EQ(memory_->auto_expire().value(), AutoExpireReport{});
}

TEST_F(MemoryTest, ConsolidationRunsInBatchesOfAThousand) {
  // Ten past the age of 604800, so these 1001 episodes qualify, one more than a single run takes.
  const std::int64_t old = clock_.now() - 604800 - 10;
  for (std::uint64_t id = 1; id <= 1001; ++id) {
    ASSERT_TRUE(memory_->episodic().record(id, old, "ep" + std::to_string(id), e(id)).has_value());
  }
  // Exactly at the age: not consolidated.
  ASSERT_TRUE(memory_->episodic().record(5000, clock_.now() - 604800, "edge", e(0)).has_value());
  // The first run stops at 1000 and sets the truncated flag, which tells the caller that more may
  // be waiting. The second takes the last one and clears the flag. Progress across the two runs
  // depends on consolidated episodes leaving the episodic index.
  auto first = memory_->auto_expire().value();
  EXPECT_EQ(first.episodic_consolidated, 1000u);
  EXPECT_TRUE(first.consolidation_truncated);
  auto second = memory_->auto_expire().value();
  EXPECT_EQ(second.episodic_consolidated, 1u);
  EXPECT_FALSE(second.consolidation_truncated);
  EXPECT_EQ(memory_->semantic().ids().size(), 1001u);
  // Only the episode exactly at the age remains, so the comparison is strict.
  EXPECT_EQ(memory_->episodic().index().size(), 1u);
}

TEST_F(MemoryTest, ConsolidationTakesANewIdWhenTheFactIdIsUsed) {
  ASSERT_TRUE(memory_->semantic().store(7, "existing", e(0)).has_value());
  ASSERT_TRUE(memory_->semantic().store(40, "largest", e(1)).has_value());
  // Episode 7 would become fact 7, but that id is taken, so it gets the largest fact id plus one:
  // 40 + 1 = 41. Episode 8 finds its own id free and keeps it. The returned value is the only way
  // for the caller to learn which id was used.
  EXPECT_EQ(memory_->consolidate_episode(7, "episode", e(2)).value(), 41u);
  EXPECT_EQ(memory_->consolidate_episode(8, "free", e(2)).value(), 8u);
  auto hits = memory_->semantic().query(e(0), 1).value();
  EXPECT_EQ(hits[0].content, "existing");

  // With the largest possible id in use, adding one would wrap around to 0. Consolidation has to
  // fail here and leave the facts as they are.
  ASSERT_TRUE(memory_->semantic()
                  .store(std::numeric_limits<std::uint64_t>::max(), "max", e(3))
                  .has_value());
  auto r = memory_->consolidate_episode(7, "episode", e(2));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Collection error: no free fact id for episode 7"))
      << r.error().message();
  EXPECT_EQ(memory_->semantic().query(e(3), 1).value()[0].content, "max");
}

TEST_F(MemoryTest, EvictionIsStrictlyBelowTheThreshold) {
  ASSERT_TRUE(memory_->procedural().learn(1, "edge", {}, e(0), 0.1f).has_value());
  ASSERT_TRUE(memory_->procedural().learn(2, "weak", {}, e(0), 0.09999f).has_value());
  ASSERT_TRUE(memory_->procedural().learn(3, "weaker", {}, e(0), 0.05f).has_value());
  auto report = memory_->auto_expire().value();
  // 0.09999 and 0.05 fall below the threshold and go, while exactly 0.1 stays.
  EXPECT_EQ(report.procedural_evicted, 2u);
  auto left = memory_->procedural().list_all().value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, 1u);
  // A comparison with NaN is false, so a NaN threshold evicts nothing instead of everything.
  EXPECT_EQ(memory_->evict_low_confidence(std::nanf("")).value(), 0u);
}

// ---- snapshots

TEST_F(MemoryTest, SnapshotOfAnEmptyMemoryIs121Bytes) {
  EXPECT_EQ(memory_->snapshot().value(), 1u);
  // Pins the file name, with the version padded to eight digits, and the size of the frame around
  // empty contents. A change in the file format shows up here first.
  EXPECT_EQ(fs::file_size(snapshot_dir() / "snapshot_00000001.hamm"), 121u);
  EXPECT_EQ(memory_->list_snapshot_versions().value(), (std::vector<std::uint64_t>{1}));
}

TEST_F(MemoryTest, LoadLatestBringsBackTheSnapshottedState) {
  ASSERT_TRUE(memory_->semantic().store(1, "fact", e(0)).has_value());
  ASSERT_TRUE(memory_->episodic().record(2, 10, "before", e(1)).has_value());
  ASSERT_TRUE(memory_->procedural().learn(3, "p", {"s"}, e(2), 0.6f).has_value());
  memory_->set_ttl(MemoryKind::procedural, 3, 1000);
  const std::uint64_t version = memory_->snapshot().value();

  // Changes each kind of state after the snapshot: one entry added, one removed and one new
  // expiry. Loading has to undo all three.
  ASSERT_TRUE(memory_->episodic().record(4, 20, "after", e(3)).has_value());
  ASSERT_TRUE(memory_->semantic().remove(1).has_value());
  memory_->set_ttl(MemoryKind::semantic, 99, 5);
  EXPECT_EQ(memory_->load_latest_snapshot().value(), version);
  EXPECT_EQ(episode_ids(memory_->episodic().recent(10, std::nullopt).value()),
            (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(fact_ids(memory_->semantic()), (std::set<std::uint64_t>{1}));
  EXPECT_TRUE(memory_->ttl().entry(MemoryKind::procedural, 3).has_value());
  // The registry is replaced and not merged, so an expiry set after the snapshot is gone while the
  // one inside it returns.
  EXPECT_FALSE(memory_->ttl().entry(MemoryKind::semantic, 99).has_value());
  EXPECT_EQ(memory_->procedural().list_all()->size(), 1u);
}

TEST_F(MemoryTest, EmptySectionsKeepTheMemoriesAndClearTheRegistry) {
  ASSERT_TRUE(memory_->semantic().store(1, "fact", e(0)).has_value());
  ASSERT_TRUE(memory_->episodic().record(2, 10, "ep", e(1)).has_value());
  ASSERT_TRUE(memory_->procedural().learn(3, "p", {}, e(2), 0.6f).has_value());
  memory_->set_ttl(MemoryKind::semantic, 1, 100);
  const std::string semantic = memory_->semantic().serialize().value();
  const std::string episodic = memory_->episodic().serialize().value();
  const std::string procedural = memory_->procedural().serialize().value();
  // An empty section means "leave this memory alone", but the registry has no such exception: the
  // expiry of fact 1 is dropped while the fact stays.
  ASSERT_TRUE(memory_->restore_snapshot(MemorySnapshotSections{}).has_value());
  EXPECT_EQ(memory_->semantic().serialize().value(), semantic);
  EXPECT_EQ(memory_->episodic().serialize().value(), episodic);
  EXPECT_EQ(memory_->procedural().serialize().value(), procedural);
  EXPECT_EQ(memory_->ttl().size(), 0u);
}

TEST_F(MemoryTest, WithoutAManagerSnapshotsAreRefused) {
  // Built on the same database and clock but given no snapshot manager. Only the snapshot calls
  // are refused; creating the memory succeeds.
  auto bare = AgentMemory::create(database_, kDim, clock_.clock()).value();
  EXPECT_EQ(bare->snapshot().error().message(), "Snapshot error: Snapshot manager not configured");
  EXPECT_EQ(bare->list_snapshot_versions().error().message(),
            "Snapshot error: Snapshot manager not configured");
}

TEST_F(MemoryTest, DamagedSnapshotsChangeNothing) {
  ASSERT_TRUE(memory_->semantic().store(1, "fact", e(0)).has_value());
  ASSERT_TRUE(memory_->episodic().record(2, 10, "ep", e(1)).has_value());
  memory_->set_ttl(MemoryKind::semantic, 1, 100);
  ASSERT_EQ(memory_->snapshot().value(), 1u);
  const fs::path file = snapshot_dir() / "snapshot_00000001.hamm";
  std::string good;
  {
    // The inner scope closes the file before the tests below begin to overwrite it.
    std::ifstream in(file, std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Makes the live memory differ from the snapshot. If a damaged file were loaded even in part,
  // fact 5 would disappear and the comparison would show it.
  ASSERT_TRUE(memory_->semantic().store(5, "later", e(2)).has_value());
  const std::string semantic_before = memory_->semantic().serialize().value();
  const std::string episodic_before = memory_->episodic().serialize().value();
  const TtlEntries ttl_before = memory_->ttl().entries();

  // Overwrites the snapshot file with the given bytes, tries to load it and compares both memories
  // and the registry with the state before. The inner scope closes the stream, so the bytes are on
  // file when the load reads them.
  auto expect_unchanged = [&](const std::string& bad, const std::string& what) {
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << bad;
    }
    auto r = memory_->load_snapshot_version(1);
    ASSERT_FALSE(r.has_value()) << what;
    EXPECT_EQ(memory_->semantic().serialize().value(), semantic_before) << what;
    EXPECT_EQ(memory_->episodic().serialize().value(), episodic_before) << what;
    EXPECT_EQ(memory_->ttl().entries(), ttl_before) << what;
  };
  tavlo::testing::Positions every_fourth{16, 4};
  tavlo::testing::for_each_truncation(
      std::string_view(good),
      [&](std::string_view cut) { expect_unchanged(std::string(cut), "cut"); }, every_fourth);
  // The mask 0x20 switches the case of an ASCII letter, so a flip inside a stored text such as
  // "fact" can leave valid JSON. Parsing alone would accept that, so the frame itself has to
  // reveal the change.
  tavlo::testing::for_each_byte_flip(
      good, {0x20},
      [&](std::string_view bad, std::size_t at) {
        expect_unchanged(std::string(bad), "flip " + std::to_string(at));
      },
      every_fourth);

  // Sections that frame correctly but do not restore: a bad point in the episodic section, and
  // a damaged registry.
  auto sections = decode_memory_snapshot(good).value();
  // Encoding the sections again gives a sound frame, so the fault is met only when the contents
  // are read. The semantic section is valid: restoring one section after another would already
  // have replaced the facts by the time the episodic one failed.
  MemorySnapshotSections bad_point = sections;
  bad_point.episodic = R"({"points":[{"id":1,"vector":[1],"payload":null}],"edges":[]})";
  expect_unchanged(encode_memory_snapshot(bad_point), "bad point");
  MemorySnapshotSections bad_ttl = sections;
  // The registry now ends one byte early. It has to be read before the memories are touched, or
  // its failure would come too late to leave them unchanged.
  bad_ttl.ttl.pop_back();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << encode_memory_snapshot(bad_ttl);
  }
  auto r = memory_->load_snapshot_version(1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Snapshot error: TTL state failed to deserialize (corrupt or incompatible snapshot)");
  EXPECT_EQ(memory_->semantic().serialize().value(), semantic_before);
  EXPECT_EQ(memory_->ttl().entries(), ttl_before);
}

TEST_F(MemoryTest, EightSimultaneousSnapshotsAreDistinctAndLoadable) {
  ASSERT_TRUE(memory_->semantic().store(1, "fact", e(0)).has_value());
  std::vector<std::uint64_t> versions(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < versions.size(); ++t) {
    // Each thread writes only its own slot, so no lock is needed. A failed snapshot leaves 0,
    // which is not among the expected versions.
    threads.emplace_back([&, t] { versions[t] = memory_->snapshot().value_or(0); });
  }
  for (std::thread& t : threads) t.join();
  const std::set<std::uint64_t> distinct(versions.begin(), versions.end());
  // The set drops duplicates, so two snapshots that took the same version would leave fewer than
  // eight members. Loading each one then shows that no file was overwritten or mixed with another.
  EXPECT_EQ(distinct, (std::set<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  for (std::uint64_t v : distinct) EXPECT_TRUE(memory_->load_snapshot_version(v).has_value()) << v;
}

}  // namespace
}  // namespace helvodb::agent
