// Creating, finding, listing and deleting collections: admission and its texts, what each
// creation writes into the configuration, the observer and the schema counter, lazy loads,
// one instance per collection under concurrent callers, and copies held past a deletion.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fs_fault_injection.h"
#include "helvodb/database/database.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {

namespace fs = std::filesystem;

// Two tests create and look up collections from eight threads at once, so the callbacks append
// under a lock. The tests themselves read `created` and `deleted` without it, which holds only
// while no other thread is still inside the database; the threaded creation test joins its threads
// before it looks.
class RecordingObserver final : public DatabaseObserver {
 public:
  void on_collection_created(const std::string& name, const NewCollectionInfo& info) override {
    std::lock_guard lock(mutex_);
    created.emplace_back(name, info);
  }
  void on_collection_deleted(const std::string& name) override {
    std::lock_guard lock(mutex_);
    deleted.push_back(name);
  }
  std::vector<std::pair<std::string, NewCollectionInfo>> created;
  std::vector<std::string> deleted;

 private:
  std::mutex mutex_;
};

// GoogleTest builds a fresh fixture for each test, so the folder and the recorded calls start
// empty. Within one test they are shared by all the databases it opens, and what a first database
// announced is still counted after a reopen.
class DatabaseCollectionsTest : public ::testing::Test {
 protected:
  // Repeated calls open the same folder with the same observer. A test that reopens lets the
  // earlier database go out of scope first, so that the second one starts from what is on disk.
  // The check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
  std::shared_ptr<Database> open(HelvoConfig config = {}) {
    auto db = Database::open_with_config(dir(), config, observer_);
    EXPECT_TRUE(db.has_value());
    return db ? *db : nullptr;
  }
  // One level down in the test's own folder, so that what a refused name would reach beside
  // the database ("..") is the test's to check too.
  fs::path dir() const { return tmp_.path() / "db"; }

  // The fixture's members are destroyed after the locals of the test body, so the folder and the
  // observer outlive the databases opened there.
  tavlo::testing::TempDir tmp_{"helvo-dbc"};
  std::shared_ptr<RecordingObserver> observer_ = std::make_shared<RecordingObserver>();
};

TEST_F(DatabaseCollectionsTest, AdmissionRefusals) {
  HelvoConfig config;
  // With "people" registered one place is still free, so the refusals below have to come from the
  // name and not from the count.
  config.limits.max_collections = 2;
  auto db = open(config);
  ASSERT_TRUE(db->create_graph_collection("people", GraphSchema{}));
  // Made directly on disk after the open, so the registry knows nothing of it and only a look at
  // the folder can refuse the name.
  fs::create_directories(dir() / "left_behind");

  struct Case {
    std::string name;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"..", "[HELVO-034] Invalid collection name '..': path traversal is not allowed"},
      {"a/b",
       "[HELVO-034] Invalid collection name 'a/b': contains forbidden character '/'; only ASCII "
       "letters, digits, underscores, and hyphens are allowed"},
      // Registered in another kind's registry.
      {"people", "[HELVO-001] Collection 'people' already exists"},
      // A directory that was never loaded.
      {"left_behind", "[HELVO-001] Collection 'left_behind' already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = db->create_collection(c.name, 4, DistanceMetric::Cosine, StorageMode::Full);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().message(), c.message);
  }
  EXPECT_FALSE(fs::exists(dir() / ".." / "a"));
  // "left_behind" blocks its name but is not listed: the list comes from the registry, not from
  // the directory.
  EXPECT_EQ(db->list_collections(), std::vector<std::string>{"people"});
}

TEST_F(DatabaseCollectionsTest, TheCollectionCountLimit) {
  HelvoConfig config;
  config.limits.max_collections = 1;
  auto db = open(config);
  ASSERT_TRUE(db->create_metadata_collection("one"));
  // The turns try a vector, a metadata and a graph collection in that order. The one place is held
  // by a metadata collection, so a refusal in all three turns shows that the limit counts across
  // kinds and not within one.
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    auto created = kind == 0
                       ? db->create_collection("two", 4, DistanceMetric::Cosine, StorageMode::Full)
                   : kind == 1 ? db->create_metadata_collection("two")
                               : db->create_graph_collection("two", GraphSchema{});
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().message(),
              "[HELVO-027] Guard-rail violation: max_collections limit reached (1 / 1); raise "
              "`limits.max_collections` in HelvoConfig to create more");
    EXPECT_FALSE(fs::exists(dir() / "two"));
  }
  // Deleting frees the place.
  ASSERT_TRUE(db->delete_collection("one"));
  // The same name was refused three times above, so this also shows that a refusal for the count
  // does not reserve or block the name.
  EXPECT_TRUE(db->create_metadata_collection("two"));
}

TEST_F(DatabaseCollectionsTest, DimensionChecksLeaveNoDirectory) {
  auto db = open();
  auto zero = db->create_collection("zero", 0, DistanceMetric::Cosine, StorageMode::Full);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error(), HelvoError(herr::InvalidDimension{0, 1, 65536}));
  EXPECT_FALSE(fs::exists(dir() / "zero"));

  // 5000 is not refused in the way zero was: the error is the guard rail's, with the default cap
  // of 4096 in its text, since `open()` was given no limits of its own. This also sends the check
  // through the graph creation with embeddings.
  auto wide = db->create_graph_collection_with_embeddings("wide", GraphSchema{}, 5000,
                                                          DistanceMetric::Cosine);
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().message(),
            "[HELVO-027] Guard-rail violation: vector dimension 5000 exceeds configured "
            "max_dimensions cap of 4096; raise `limits.max_dimensions` in HelvoConfig to allow "
            "larger vectors");
  EXPECT_FALSE(fs::exists(dir() / "wide"));
  // The failed attempts left the names free.
  EXPECT_TRUE(db->create_collection("zero", 3, DistanceMetric::Cosine, StorageMode::Full));
  // Of the three attempts only the last one succeeded, so the counter stands at 1 and the observer
  // heard once. A refused creation must move neither.
  EXPECT_EQ(db->schema_epoch(), 1U);
  EXPECT_EQ(observer_->created.size(), 1U);
}

// A creation that fails part-way leaves neither a directory nor a registration, so the name
// stays free; the observer hears of nothing.
TEST_F(DatabaseCollectionsTest, AFailedCreationLeavesNothingBehind) {
  auto db = open();
  int failures = 0;
  // Each turn makes a later file creation fail with "no space left". Once `nth` is past the last
  // such call a creation makes, the fault no longer strikes and the creation succeeds, so the loop
  // covers the failure points without knowing their number.
  for (int nth = 1; nth <= 6; ++nth) {
    SCOPED_TRACE(nth);
    tavlo::inject_fs_fault_for_testing(tavlo::FsCall::create, nth, ENOSPC);
    auto created = db->create_collection("docs", 4, DistanceMetric::Cosine, StorageMode::Full);
    // Cleared straight after the creation, before any other call, so that a fault that has not
    // struck yet cannot hit the deletion below or the next turn. The answer tells whether it
    // struck.
    const bool fired = tavlo::clear_fs_fault_for_testing();
    // A success has to be deleted again, otherwise the next turn would be refused because "docs"
    // exists and would count as a failure that no fault caused.
    if (created) {
      ASSERT_TRUE(db->delete_collection("docs"));
      continue;
    }
    ++failures;
    // A failure without a fired fault would mean that the creation was refused for another reason,
    // such as remains of the turn before.
    EXPECT_TRUE(fired) << created.error().message();
    EXPECT_FALSE(fs::exists(dir() / "docs"));
    EXPECT_FALSE(db->contains_collection("docs"));
  }
  // Without this the test would pass even if no fault ever reached a creation, because the checks
  // for leftovers run only after a failure.
  EXPECT_GE(failures, 1);
  // Only successful turns are announced: with four failures, for instance, 6 - 4 = 2 creations
  // reach the observer.
  EXPECT_EQ(observer_->created.size(), static_cast<std::size_t>(6 - failures));
  EXPECT_TRUE(db->create_collection("docs", 4, DistanceMetric::Cosine, StorageMode::Full));
}

TEST_F(DatabaseCollectionsTest, WhatEachCreationWrites) {
  auto db = open();
  GraphSchema schema;
  schema.node_types.push_back(NodeType{"Person", {}});
  // The mode here is Full while the call below passes Binary. The two differ on purpose of the
  // check further down, which could not tell which one was kept if they were equal.
  config_file::HnswParams params{.max_connections = 8,
                                 .ef_construction = 120,
                                 .max_elements = 5000,
                                 .storage_mode = StorageMode::Full,
                                 .alpha = 1.0F};
  ASSERT_TRUE(db->create_collection("small", 256, DistanceMetric::Euclidean, StorageMode::SQ8));
  ASSERT_TRUE(db->create_collection_with_params("tuned", 8, DistanceMetric::DotProduct,
                                                StorageMode::Binary, params, std::nullopt));
  // One override is left out and the other is 500. The one left out is filled in from the
  // dimension, and 257 is just over the 256 boundary, so 32 connections are expected below, while
  // 500 is kept as `ef_construction`.
  ASSERT_TRUE(db->create_collection_with_overrides("stmt", 257, DistanceMetric::Cosine,
                                                   StorageMode::Full, std::nullopt, 500));
  ASSERT_TRUE(db->create_metadata_collection("meta"));
  ASSERT_TRUE(db->create_graph_collection("graph", schema));
  ASSERT_TRUE(db->create_graph_collection_with_embeddings("graph_emb", schema, 16,
                                                          DistanceMetric::Euclidean));
  // The counter starts at zero in a new database and moves by one per creation, whatever the kind
  // or the method used.
  EXPECT_EQ(db->schema_epoch(), 6U);

  // Looks through all kinds, so one helper serves the six collections. The configuration is
  // returned by value because the lookup result it comes from ends with the call. A failed lookup
  // is recorded and answered with a default configuration, so the remaining checks still run.
  auto config_of = [&](const std::string& name) {
    auto found = db->get_any_collection(name);
    EXPECT_TRUE(found.has_value()) << name;
    return found ? found->second->config() : CollectionConfig{};
  };
  const CollectionConfig small = config_of("small");
  EXPECT_EQ(small.name, "small");
  EXPECT_EQ(small.dimension, 256U);
  EXPECT_EQ(small.metric, DistanceMetric::Euclidean);
  EXPECT_EQ(small.storage_mode, StorageMode::SQ8);
  EXPECT_EQ(small.schema_version, 2U);
  EXPECT_EQ(small.point_count, 0U);
  EXPECT_EQ(small.pq_rescore_oversampling, 4U);
  // A plain creation leaves the index parameters unset rather than writing out defaults; the two
  // creations below, which were given parameters or an override, do store them.
  EXPECT_FALSE(small.hnsw_params.has_value());

  const CollectionConfig tuned = config_of("tuned");
  ASSERT_TRUE(tuned.hnsw_params.has_value());
  EXPECT_EQ(tuned.hnsw_params->max_connections, 8U);
  EXPECT_EQ(tuned.hnsw_params->storage_mode, StorageMode::Binary);  // the given mode wins
  EXPECT_EQ(tuned.pq_rescore_oversampling, std::nullopt);

  const CollectionConfig stmt = config_of("stmt");
  ASSERT_TRUE(stmt.hnsw_params.has_value());
  EXPECT_EQ(stmt.hnsw_params->max_connections, 32U);  // above 256 dimensions
  EXPECT_EQ(stmt.hnsw_params->ef_construction, 500U);
  EXPECT_EQ(stmt.hnsw_params->max_elements, 100000U);
  EXPECT_EQ(stmt.pq_rescore_oversampling, std::nullopt);

  const CollectionConfig meta = config_of("meta");
  EXPECT_TRUE(meta.metadata_only);
  // The caller gives a metadata collection neither dimension, metric nor mode, so these three are
  // the values the creation fills in itself.
  EXPECT_EQ(meta.dimension, 0U);
  EXPECT_EQ(meta.metric, DistanceMetric::Cosine);
  EXPECT_EQ(meta.storage_mode, StorageMode::Full);

  const CollectionConfig graph = config_of("graph");
  EXPECT_EQ(graph.graph_schema, schema);
  EXPECT_FALSE(graph.metadata_only);
  EXPECT_EQ(graph.embedding_dimension, std::nullopt);

  const CollectionConfig emb = config_of("graph_emb");
  EXPECT_EQ(emb.embedding_dimension, 16U);
  // With embeddings the dimension is written twice, in the graph's own field and in the general
  // one. The plain graph above leaves `embedding_dimension` unset.
  EXPECT_EQ(emb.dimension, 16U);
  EXPECT_EQ(emb.metric, DistanceMetric::Euclidean);
  EXPECT_EQ(emb.storage_mode, StorageMode::Full);

  // The size is asserted before the entries are indexed. They stand in the order of creation: 0 is
  // "small", 3 is "meta", 4 is "graph" and 5 is "graph_emb".
  ASSERT_EQ(observer_->created.size(), 6U);
  EXPECT_EQ(observer_->created[0].second,
            NewCollectionInfo(newinfo::Vector{256, DistanceMetric::Euclidean, StorageMode::SQ8}));
  EXPECT_EQ(observer_->created[3].second, NewCollectionInfo(newinfo::MetadataOnly{}));
  // No metric was passed for this graph, yet the announcement carries Cosine next to the empty
  // dimension.
  EXPECT_EQ(observer_->created[4].second,
            NewCollectionInfo(newinfo::Graph{std::nullopt, DistanceMetric::Cosine, schema}));
  EXPECT_EQ(observer_->created[5].second,
            NewCollectionInfo(newinfo::Graph{16, DistanceMetric::Euclidean, schema}));
}

TEST_F(DatabaseCollectionsTest, LookupsByKindAndTheLazyLoad) {
  {
    auto db = open();
    ASSERT_TRUE(db->create_graph_collection("g", GraphSchema{}));
    ASSERT_TRUE(db->create_collection("v", 3, DistanceMetric::Cosine, StorageMode::Full));
  }
  auto db = open();
  // "g" exists, but as a graph, so asking for it as a vector collection fails just as for an
  // unknown name. `writable` turns the handle into a result that holds a copy or an error.
  EXPECT_FALSE(helvodb::writable(db->get_vector_collection("g")).has_value());
  auto any = db->get_any_collection("g");
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(any->first, CollectionKind::Graph);
  EXPECT_FALSE(db->get_any_collection("..").has_value());
  EXPECT_FALSE(db->get_any_collection("missing").has_value());

  // A collection copied in after the open is found by its first lookup, then listed.
  fs::copy(dir() / "v", dir() / "copied", fs::copy_options::recursive);
  // Taken before the lazy load, to show below that loading a collection found on disk does not
  // count as a change of schema.
  const std::uint64_t epoch = db->schema_epoch();
  // This query looks at the registry alone and does not start a load, which is why "copied" is
  // still missing from the list on the next line.
  EXPECT_FALSE(db->contains_collection("copied"));
  EXPECT_EQ(db->list_collections(), (std::vector<std::string>{"g", "v"}));
  auto copied = helvodb::writable(db->get_vector_collection("copied"));
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(db->list_collections(), (std::vector<std::string>{"copied", "g", "v"}));
  EXPECT_EQ(db->schema_epoch(), epoch);
  // The two are the creations of "g" and "v" in the first database, heard by the same observer.
  EXPECT_TRUE(observer_->created.size() == 2U);  // the lazy load announced nothing
  // Every later lookup answers the same instance: the registry's own, not a copy of it.
  EXPECT_EQ(helvodb::writable(db->get_vector_collection("copied"))->config_file,
            copied->config_file);
  EXPECT_EQ(db->get_vector_collection("copied").get(), db->get_vector_collection("copied").get());
  EXPECT_EQ(db->get_any_collection("copied")->second.get(),
            db->get_vector_collection("copied").get());
  EXPECT_EQ(db->resolve_collection("copied")->get(), db->get_vector_collection("copied").get());
}

// A registered collection is answered without reading its configuration again: not when the
// file is gone, nor when another process rewrote it as another kind (which must not open the
// same directory a second time under another registry). An unregistered name still loads.
TEST_F(DatabaseCollectionsTest, RegisteredLookupsDoNotReadTheConfigurationAgain) {
  {
    auto db = open();
    ASSERT_TRUE(db->create_collection("v", 3, DistanceMetric::Cosine, StorageMode::Full));
  }
  auto db = open();
  ASSERT_TRUE(db->create_metadata_collection("m"));
  const std::string vector_config = [&] {
    std::ifstream in(dir() / "v" / "config.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // "m" now carries the configuration of a vector collection on disk. The stream is a temporary,
  // destroyed at the end of the statement, so the text is written out and the file closed before
  // the next lookup.
  std::ofstream(dir() / "m" / "config.json", std::ios::trunc) << vector_config;
  auto resolved = db->resolve_collection("m");
  ASSERT_TRUE(resolved.has_value());
  // Had the file been read again, this would be false, as the text on disk is that of "v".
  EXPECT_TRUE((*resolved)->config().metadata_only);
  auto any = db->get_any_collection("m");
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(any->first, CollectionKind::MetadataOnly);
  fs::remove(dir() / "m" / "config.json");
  EXPECT_TRUE(db->resolve_collection("m").has_value());
  EXPECT_EQ(db->collection_kind("m"), "metadata");

  // The counterpart: "later" is not registered, so its configuration must come from the file, and
  // the dimension 3 is the one written for "v".
  fs::copy(dir() / "v", dir() / "later", fs::copy_options::recursive);
  auto later = db->resolve_collection("later");
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ((*later)->config().dimension, 3U);
  auto missing = db->resolve_collection("missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "[HELVO-002] Collection 'missing' not found");
}

TEST_F(DatabaseCollectionsTest, ListingIsSortedByBytes) {
  auto db = open();
  EXPECT_TRUE(db->list_collections().empty());
  // Created out of order, so that the sorting shows. In ASCII 'A' is 65, 'a' is 97 and 'b' is 98,
  // which puts the capital first; a comparison that ignores case would not fix the order of "A"
  // and "a".
  for (const char* name : {"b", "A", "a"}) ASSERT_TRUE(db->create_metadata_collection(name));
  EXPECT_EQ(db->list_collections(), (std::vector<std::string>{"A", "a", "b"}));
}

TEST_F(DatabaseCollectionsTest, Deletion) {
  auto db = open();
  ASSERT_TRUE(db->create_collection("docs", 3, DistanceMetric::Cosine, StorageMode::Full));
  ASSERT_TRUE(db->create_metadata_collection("gone_by_hand"));
  // Stored so that the deletion has statistics to drop; the query after it must find none.
  db->store_collection_stats("docs", CollectionStats{});
  const std::uint64_t epoch = db->schema_epoch();

  auto invalid = db->delete_collection("..");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(),
            "[HELVO-034] Invalid collection name '..': path traversal is not allowed");
  EXPECT_TRUE(fs::exists(dir() / "docs"));

  auto held = helvodb::writable(db->get_vector_collection("docs"));
  ASSERT_TRUE(held.has_value());
  // Shows that the copy was live beforehand, so the refusals further down are due to the deletion.
  ASSERT_TRUE(held->check_live());
  // Unlike `held`, which is a copy, this is the registry's own instance, so both ways of keeping a
  // collection are covered.
  const CollectionHandle handle = db->get_vector_collection("docs");
  ASSERT_TRUE(db->delete_collection("docs"));
  EXPECT_FALSE(fs::exists(dir() / "docs"));
  EXPECT_FALSE(db->collection_stats("docs").has_value());
  EXPECT_EQ(db->get_vector_collection("docs"), nullptr);
  // A copy, or the registry's handle, held past the deletion answers that the collection is
  // gone; the handle keeps the instance alive after the registry let it go.
  for (const Collection* kept : {static_cast<const Collection*>(&*held), handle.get()}) {
    auto live = kept->check_live();
    ASSERT_FALSE(live.has_value());
    EXPECT_EQ(live.error().message(), "[HELVO-002] Collection 'docs' not found");
  }
  // Its writes would go to files no longer in the directory and be lost while answering
  // success, so every operation that writes, and the reads that answer errors, refuse.
  const std::vector<float> v = {1, 0, 0};
  std::vector<Point> points(1);
  points[0].id = 1;
  points[0].vector = v;
  const std::uint64_t ids[] = {1};
  // The operations all run here, in the order written, while the list is being built; the loop
  // below only inspects the results. `status_of` drops the value of those that answer one, so that
  // they fit the same type. The point has the collection's 3 dimensions, leaving the deletion as
  // the reason to refuse.
  const std::vector<std::pair<std::string, HelvoResult<void>>> refused = {
      {"upsert", held->upsert(points)},
      {"delete_points", held->delete_points(ids)},
      {"flush", held->flush()},
      {"flush_full", held->flush_full()},
      {"create_index", held->create_index("tag")},
      {"scroll", tavlo::status_of(held->scroll(10, std::nullopt, nullptr))},
      {"search", tavlo::status_of(held->search(v, 3))},
      {"compact_storage", tavlo::status_of(held->compact_storage())},
  };
  for (const auto& [operation, result] : refused) {
    SCOPED_TRACE(operation);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "[HELVO-002] Collection 'docs' not found");
  }

  auto again = db->delete_collection("docs");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "[HELVO-002] Collection 'docs' not found");

  fs::remove_all(dir() / "gone_by_hand");
  // The registration decides, not the folder: with the folder already gone the deletion still
  // succeeds and clears the entry.
  EXPECT_TRUE(db->delete_collection("gone_by_hand"));
  EXPECT_TRUE(db->list_collections().empty());
  EXPECT_EQ(observer_->deleted, (std::vector<std::string>{"docs", "gone_by_hand"}));
  // Two successful deletions, two steps. The refused ".." and the second attempt on "docs" moved
  // neither the counter nor the observer's list.
  EXPECT_EQ(db->schema_epoch(), epoch + 2);

  // A directory on disk that is not registered is not the database's to delete.
  fs::create_directories(dir() / "stray");
  EXPECT_EQ(db->delete_collection("stray").error().code(), "HELVO-002");
  EXPECT_TRUE(fs::exists(dir() / "stray"));
  // The name is free again after a deletion.
  EXPECT_TRUE(db->create_collection("docs", 3, DistanceMetric::Cosine, StorageMode::Full));
}

TEST_F(DatabaseCollectionsTest, AGraphHeldPastItsDeletionTakesNoEdges) {
  auto db = open();
  ASSERT_TRUE(db->create_graph_collection("people", GraphSchema{}));
  auto held = helvodb::writable(db->get_graph_collection("people"));
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(db->delete_collection("people"));
  // The edge is built and checked on its own first, so the refusals below cannot be blamed on a
  // malformed edge.
  auto edge = new_graph_edge(1, 10, 20, "KNOWS");
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(held->add_edge(*edge).error().code(), "HELVO-002");
  EXPECT_EQ(held->add_edges_batch({*edge}).error().code(), "HELVO-002");
  EXPECT_EQ(held->delete_edge(1).error().code(), "HELVO-002");
  EXPECT_EQ(held->upsert_graph_node(10, JsonValue()).error().code(), "HELVO-002");
}

TEST_F(DatabaseCollectionsTest, DeletionRemovesALinkNotWhatItPointsTo) {
  auto db = open();
  ASSERT_TRUE(db->create_metadata_collection("linked"));
  tavlo::testing::TempDir outside("helvo-outside");
  // Moves the real folder away and leaves a link in its place while the collection stays
  // registered. A rename cannot cross file systems, so both temporary folders have to be on the
  // same one.
  fs::rename(dir() / "linked", outside / "moved");
  fs::create_directory_symlink(outside / "moved", dir() / "linked");
  ASSERT_TRUE(db->delete_collection("linked"));
  // `symlink_status` looks at the link itself. A plain `exists` follows it, and would call a link
  // left dangling absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "linked")));
  EXPECT_TRUE(fs::exists(outside / "moved" / "config.json"));
}

// A collection whose files do not open is still the user's to delete: its lookups answer the
// error naming the file, the deletion removes the folder (a link as a link) and frees the name.
TEST_F(DatabaseCollectionsTest, ACollectionThatFailedToOpenCanBeDeleted) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing. Only the case
    // that moves the folder uses `outside`.
    void (*damage)(const fs::path& folder, const fs::path& outside);
    const char* named;  // what the lookup's error names
  };
  const Case cases[] = {
      {"unparsable config.json",
       [](const fs::path& f, const fs::path&) { tavlo::testing::put_file(f / "config.json", "{"); },
       "config.json"},
      {"zero-filled vectors.idx",
       [](const fs::path& f, const fs::path&) {
         // The size is read before the file is overwritten, so the damaged file keeps its length
         // and only its content is wrong.
         const auto size = fs::file_size(f / "vectors.idx");
         tavlo::testing::put_file(f / "vectors.idx", std::string(size, '\0'));
       },
       "vectors.idx"},
      {"payloads.log removed",
       [](const fs::path& f, const fs::path&) { fs::remove(f / "payloads.log"); }, "payloads.log"},
      {"the folder a link",
       [](const fs::path& f, const fs::path& outside) {
         fs::rename(f, outside / "moved");
         fs::create_directory_symlink(outside / "moved", f);
       },
       "Symbolic links are not followed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder per case, so that the name "moved" inside it is free.
    tavlo::testing::TempDir outside("helvo-outside");
    const fs::path folder = dir() / "docs";
    {
      auto db = open();
      ASSERT_TRUE(db->create_collection("docs", 3, DistanceMetric::Cosine, StorageMode::Full));
      auto docs = helvodb::writable(db->get_vector_collection("docs"));
      ASSERT_TRUE(docs.has_value());
      std::vector<Point> points(1);
      points[0].id = 1;
      points[0].vector = {1, 0, 0};
      ASSERT_TRUE(docs->upsert(points));
      // The point is flushed and the database closed by the end of the scope before the damage is
      // done, so the damage meets finished files and the next open reads them from disk.
      ASSERT_TRUE(docs->flush_full());
    }
    c.damage(folder, outside.path());
    // Opening the database succeeds in spite of the damaged collection; the error belongs to that
    // collection and comes out in its lookups.
    auto db = open();
    EXPECT_FALSE(helvodb::writable(db->get_vector_collection("docs")).has_value());
    EXPECT_NE(db->collection_unavailable("docs").message().find(c.named), std::string::npos)
        << db->collection_unavailable("docs").message();
    ASSERT_TRUE(db->delete_collection("docs")) << c.what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    // The remembered reason has to go with the folder: from here the name answers as one that
    // never existed.
    EXPECT_EQ(db->collection_unavailable("docs").code(), "HELVO-002");
    EXPECT_EQ(db->delete_collection("docs").error().code(), "HELVO-002");
    // A full round with the same name shows that nothing of the old failure clings to it. The
    // deletion at the end frees "docs" for the next case.
    EXPECT_TRUE(db->create_collection("docs", 3, DistanceMetric::Cosine, StorageMode::Full));
    EXPECT_TRUE(helvodb::writable(db->get_vector_collection("docs")).has_value());
    ASSERT_TRUE(db->delete_collection("docs"));
  }
}

TEST_F(DatabaseCollectionsTest, EightThreadsCreatingOneNameGetOneInstance) {
  auto db = open();
  std::atomic<int> ready{0};
  std::atomic<int> created{0};
  std::atomic<int> exists{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Each thread counts itself in and then spins until all eight have arrived, so that the
      // creations start as close together as possible and really compete.
      ready.fetch_add(1);
      while (ready.load() < 8) std::this_thread::yield();
      auto r = db->create_collection("shared", 4, DistanceMetric::Cosine, StorageMode::Full);
      if (r) {
        created.fetch_add(1);
      } else if (r.error().is<herr::CollectionExists>()) {
        exists.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(exists.load(), 7);
  EXPECT_EQ(observer_->created.size(), 1U);
  EXPECT_EQ(db->schema_epoch(), 1U);
}

TEST_F(DatabaseCollectionsTest, EightThreadsLoadingOneNameGetOneInstance) {
  {
    auto db = open();
    ASSERT_TRUE(db->create_collection("seed", 4, DistanceMetric::Cosine, StorageMode::Full));
  }
  auto db = open();
  // Copied in after the open, so the collection is not registered yet and the threads race for its
  // first load.
  fs::copy(dir() / "seed", dir() / "late", fs::copy_options::recursive);
  std::atomic<int> ready{0};
  // Sized beforehand and written by each thread at its own index, so no lock is needed. A failed
  // lookup leaves its slot null, which the loop after the join catches.
  std::vector<std::shared_ptr<ConfigFile>> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < 8) std::this_thread::yield();
      if (auto c = db->get_any_collection("late")) seen[i] = c->second->config_file;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s, seen[0]);
  }
  EXPECT_EQ(helvodb::writable(db->get_vector_collection("late"))->config_file, seen[0]);
}

TEST_F(DatabaseCollectionsTest, GuardrailLimitsReachOpenCollectionsOnly) {
  auto db = open();
  ASSERT_TRUE(db->create_metadata_collection("m"));
  ASSERT_TRUE(db->create_graph_collection("g", GraphSchema{}));
  // Both fields are set so that the result differs from the default limits, with which the
  // collection created later is compared.
  GuardrailLimits limits;
  limits.max_depth = 3;
  limits.rate_limit_qps = 2;
  db->update_guardrails(limits);
  EXPECT_EQ(helvodb::writable(db->get_metadata_collection("m"))->guardrail_limits(), limits);
  EXPECT_EQ(helvodb::writable(db->get_graph_collection("g"))->guardrail_limits(), limits);
  ASSERT_TRUE(db->create_metadata_collection("later"));
  // The update is handed to the collections registered at that moment and is not kept for later
  // ones, which start with the defaults.
  EXPECT_EQ(helvodb::writable(db->get_metadata_collection("later"))->guardrail_limits(),
            GuardrailLimits{});
}

TEST_F(DatabaseCollectionsTest, RegistryQueries) {
  auto db = open();
  ASSERT_TRUE(db->create_collection("v", 3, DistanceMetric::Cosine, StorageMode::Full));
  // An unknown name and a collection without indexes both answer an empty list here. The version
  // queries below do tell them apart: 0 for a collection with no writes, nothing for an unknown
  // name.
  EXPECT_TRUE(db->indexed_fields("unknown").empty());
  EXPECT_TRUE(db->indexed_fields("v").empty());
  EXPECT_EQ(db->collection_write_version("v"), 0U);
  EXPECT_EQ(db->collection_stats_version("v"), 0U);
  EXPECT_EQ(db->collection_write_version("unknown"), std::nullopt);
  EXPECT_EQ(db->collection_stats_version("unknown"), std::nullopt);
  EXPECT_TRUE(db->contains_collection("v"));
  EXPECT_FALSE(db->contains_collection("w"));
  auto read = db->read_collection_config("v");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->dimension, 3U);
  EXPECT_FALSE(db->read_collection_config("..").has_value());
}

}  // namespace
}  // namespace helvodb
