// Collections, indexes, guard rails and maintenance through the command frame: exact answers,
// exact error objects, the events of creation, deletion and writes, and the lock of another
// holder of the database directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "command_fixture.h"
#include "helvodb/database/database.h"

namespace tavlo::helvodb_commands {
namespace {

using testing::CommandFixture;
using testing::json_answer;
using testing::object_error;
using testing::plain_error;

// The lock file is checked after a command has run. Its size of zero shows that holding the
// directory does not depend on anything written into the file.
TEST(CollectionCommandsTest, AnEmptyDatabaseListsNothingAndLeavesAnEmptyLockFile) {
  CommandFixture f;
  EXPECT_EQ(f.ok("list_collections"), "[]");
  const auto lock = f.database_dir() / "helvodb.lock";
  ASSERT_TRUE(std::filesystem::exists(lock));
  EXPECT_EQ(std::filesystem::file_size(lock), 0U);
}

// The second opener must come before any command. Its open succeeds although the fixture already
// exists, so building the service does not take the directory; the first command does. With a
// command run first, the service would be the holder and `other` the one refused.
TEST(CollectionCommandsTest, AnotherHolderOfTheDirectoryIsRefusedUntilItLetsGo) {
  CommandFixture f;
  auto other = helvodb::Database::open(f.database_dir());
  ASSERT_TRUE(other.has_value());
  const std::string dir = f.database_dir().string();
  // The directory is pasted between the quotes as it stands, so the expected text matches as long
  // as the path holds no character that JSON escapes.
  const std::string locked =
      R"({"code":"HELVO-031","message":"Database error: [HELVO-031] Database is already opened by another process: )" +
      dir + "\"}";
  EXPECT_EQ(f.call("list_collections"), object_error(locked));
  // No collection `x` exists, yet the answer is the lock error and not HELVO-002: opening the
  // database comes before the lookup of the name.
  EXPECT_EQ(f.call("get_collection", R"({"name":"x"})"), object_error(locked));
  // The arrow reaches the value inside `other`, so this lets go of the database while `other`
  // stays in scope. The next command then succeeds on the same service, which shows that a failed
  // open is not remembered and is tried again.
  other->reset();
  EXPECT_EQ(f.ok("list_collections"), "[]");
}

TEST(CollectionCommandsTest, CreationAndDeletionEmitExactlyTheirEvents) {
  CommandFixture f;
  EXPECT_EQ(f.ok("create_collection", R"({"request":{"name":"n","dimension":3}})"),
            R"({"name":"n","dimension":3,"metric":"cosine","count":0,"storageMode":"full"})");
  EXPECT_EQ(f.ok("delete_collection", R"({"name":"n"})"), "null");
  // take() swaps the recorded list for an empty one, so these two entries cover the calls up to
  // here and later checks start afresh. The order matters too: the events must arrive in the order
  // of the commands.
  const auto events = f.events.take();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].first, "helvodb://collection-created");
  EXPECT_EQ(events[0].second, R"({"collection":"n","operation":"created"})");
  EXPECT_EQ(events[1].first, "helvodb://collection-deleted");
  EXPECT_EQ(events[1].second, R"({"collection":"n","operation":"deleted"})");
  // A failed creation and a failed deletion say nothing.
  EXPECT_EQ(
      f.call("delete_collection", R"({"name":"n"})"),
      object_error(
          R"({"code":"HELVO-002","message":"Database error: [HELVO-002] Collection 'n' not found"})"));
  // Seven characters are exactly `{"name"`. A failed call would begin with "ERROR " instead, so
  // this confirms the creation without repeating the whole description.
  ASSERT_EQ(f.ok("create_collection", R"({"request":{"name":"m","dimension":3}})").substr(0, 7),
            R"({"name")");
  // Throws away the event of creating `m`. Without this the emptiness check below would fail on
  // the successful creation rather than judge the refused duplicate.
  f.events.take();
  EXPECT_EQ(f.call("create_collection", R"({"request":{"name":"m","dimension":3}})").kind,
            CommandReply::Kind::error_object);
  EXPECT_TRUE(f.events.take().empty());
}

// Two layers refuse a request. Arguments that do not fit the request's shape (wrong type, missing
// field, negative dimension, short array) give plain text that names the command, while
// well-formed values that are not acceptable (alpha, metric, storage mode) give an object with a
// code.
TEST(CollectionCommandsTest, CreateCollectionReadsMetricModeAndGraphParameters) {
  CommandFixture f;
  struct Case {
    // The value of the `request` key alone; the loop wraps it into the argument object.
    const char* request;
    CommandReply reply;
  };
  // Metric and mode are matched without regard to case, and the metric also without outer blanks:
  // " L2 " becomes euclidean. A request may be an array in field order, with trailing optional
  // fields left out, so four of nine elements pass but one does not, as `dimension` is required. A
  // missing metric means cosine, whereas an explicit null is refused. Alpha 1 is the lowest value
  // accepted.
  const Case cases[] = {
      {R"({"name":"a","dimension":4,"metric":" L2 ","storageMode":"INT8"})",
       json_answer(
           R"({"name":"a","dimension":4,"metric":"euclidean","count":0,"storageMode":"sq8"})")},
      {R"(["b",4,"ip","PRODUCT_QUANTIZATION"])",
       json_answer(R"({"name":"b","dimension":4,"metric":"dot","count":0,"storageMode":"pq"})")},
      {R"({"name":"c","dimension":4,"hnswAlpha":1})",
       json_answer(
           R"({"name":"c","dimension":4,"metric":"cosine","count":0,"storageMode":"full"})")},
      {R"({"name":"d","dimension":4,"hnswAlpha":0.9})",
       object_error(
           R"({"code":"HELVO-009","message":"Database error: [HELVO-009] Configuration error: hnsw alpha must be finite and >= 1.0 (VAMANA range), got 0.9"})")},
      {R"({"name":"e","dimension":4,"metric":"manhattan"})",
       object_error(
           R"({"code":"INVALID_CONFIG","message":"Invalid configuration: Unknown metric. Use: cosine, euclidean, l2, dot, dotproduct, inner, ip, hamming, jaccard"})")},
      {R"({"name":"e","dimension":4,"storageMode":" Zip "})",
       object_error(
           R"({"code":"INVALID_CONFIG","message":"Invalid configuration: Unknown storage mode ' Zip '. Valid options: full, f32, sq8, int8, binary, bit, pq, product_quantization, rabitq"})")},
      {R"({"name":"e","dimension":4,"metric":null})",
       plain_error("invalid args `request` for command `create_collection`: invalid type: null, "
                   "expected a string")},
      {R"({"name":"e"})",
       plain_error(
           "invalid args `request` for command `create_collection`: missing field `dimension`")},
      {R"({"name":"e","dimension":-1})",
       plain_error("invalid args `request` for command `create_collection`: invalid value: integer "
                   "`-1`, expected u64")},
      {R"(["e"])",
       plain_error("invalid args `request` for command `create_collection`: invalid length 1, "
                   "expected struct CreateCollectionRequest with 9 elements")},
  };
  // All cases share one database, so the accepted ones need distinct names. The name `e` can recur
  // because its requests are refused and leave no collection behind.
  for (const Case& c : cases) {
    EXPECT_EQ(f.call("create_collection", std::string(R"({"request":)") + c.request + "}"), c.reply)
        << c.request;
  }
  EXPECT_EQ(f.call("create_collection", "{}"),
            plain_error("invalid args `request` for command `create_collection`: command "
                        "create_collection missing required key request"));
}

// Creation answers describe the kind of collection, while the list does not: `meta` is created
// with metric "none" and mode "metadata_only" but listed as cosine and full.
TEST(CollectionCommandsTest, DescriptionsOfEveryKindAndTheirRefusals) {
  CommandFixture f;
  ASSERT_EQ(
      f.call("create_metadata_collection", R"({"request":{"name":"meta"}})"),
      json_answer(
          R"({"name":"meta","dimension":0,"metric":"none","count":0,"storageMode":"metadata_only"})"));
  ASSERT_EQ(
      f.call("create_graph_collection", R"({"request":{"name":"G","metric":"L2"}})"),
      json_answer(R"({"name":"G","dimension":0,"metric":"L2","count":0,"storageMode":"graph"})"));
  ASSERT_EQ(f.ok("create_collection", R"({"request":{"name":"docs","dimension":2,"metric":"l2"}})")
                .front(),
            '{');
  // Created as meta, G, docs but listed as G, docs, meta: the order follows the names, with the
  // capital before the small letters, and not the time of creation.
  EXPECT_EQ(f.ok("list_collections"),
            R"([{"name":"G","dimension":0,"metric":"cosine","count":0,"storageMode":"full"},)"
            R"({"name":"docs","dimension":2,"metric":"euclidean","count":0,"storageMode":"full"},)"
            R"({"name":"meta","dimension":0,"metric":"cosine","count":0,"storageMode":"full"}])");
  EXPECT_EQ(
      f.call("get_collection", R"({"name":"meta"})"),
      object_error(
          R"({"code":"INVALID_CONFIG","message":"Invalid configuration: Collection 'meta' is not a vector collection"})"));
  // This not-found message lacks the "Database error: [HELVO-002]" prefix that delete_collection
  // puts before it, so the two texts cannot share one expected string.
  EXPECT_EQ(f.call("is_empty", R"({"name":"nope"})"),
            object_error(R"({"code":"HELVO-002","message":"Collection 'nope' not found"})"));
  EXPECT_EQ(f.ok("is_empty", R"({"name":"docs"})"), "true");
  EXPECT_EQ(
      f.ok("upsert", R"({"request":{"collection":"docs","points":[{"id":1,"vector":[1,2]}]}})"),
      "1");
  EXPECT_EQ(f.ok("get_collection", R"({"name":"docs"})"),
            R"({"name":"docs","dimension":2,"metric":"euclidean","count":1,"storageMode":"full"})");
  EXPECT_EQ(f.ok("is_empty", R"({"name":"docs"})"), "false");
  EXPECT_EQ(f.ok("flush", R"({"name":"docs"})"), "null");
  // Nothing has been deleted or replaced since the single upsert, so compaction has 0 to report.
  EXPECT_EQ(f.ok("compact_storage", R"({"name":"docs"})"), "0");
  EXPECT_EQ(f.call("flush", R"({"name":"G"})").kind, CommandReply::Kind::error_object);
  // `G` exists and is listed above, yet it is reported as not found: a graph collection does not
  // count as a target for this command.
  EXPECT_EQ(f.call("drop_index", R"({"request":{"collection":"G","fieldName":"x"}})"),
            object_error(R"({"code":"HELVO-002","message":"Collection 'G' not found"})"));
}

TEST(CollectionCommandsTest, SecondaryIndexesAreListedCreatedAndDropped) {
  CommandFixture f;
  ASSERT_EQ(f.ok("create_collection", R"({"request":{"name":"docs","dimension":2}})").front(), '{');
  EXPECT_EQ(f.ok("list_indexes", R"({"request":{"collection":"docs"}})"), "[]");
  EXPECT_EQ(f.ok("create_index", R"({"request":["docs","category"]})"), "null");
  EXPECT_EQ(
      f.ok("list_indexes", R"({"request":["docs"]})"),
      R"([{"label":"secondary","property":"category","indexType":"hash","cardinality":0,"memoryBytes":0}])");
  // The unknown `indexType` "x" does not stop the drop; collection and field name are enough to
  // find the index.
  EXPECT_EQ(f.ok("drop_index",
                 R"({"request":{"collection":"docs","fieldName":"category","indexType":"x"}})"),
            "true");
  // Dropping an index that is already gone is an answer of false, not an error.
  EXPECT_EQ(f.ok("drop_index", R"({"request":{"collection":"docs","fieldName":"category"}})"),
            "false");
  EXPECT_EQ(f.call("list_indexes", R"({"request":{"collection":"nope"}})"),
            object_error(R"({"code":"HELVO-002","message":"Collection 'nope' not found"})"));
}

// An update names no collection: it carries limits alone, and `docs` reads them back afterwards.
TEST(CollectionCommandsTest, GuardRailsReadTheDefaultsAndTakeAnUpdate) {
  CommandFixture f;
  ASSERT_EQ(f.ok("create_collection", R"({"request":{"name":"docs","dimension":2}})").front(), '{');
  EXPECT_EQ(
      f.ok("get_guardrails", R"({"name":"docs"})"),
      R"({"maxDepth":10,"maxCardinality":100000,"memoryLimitBytes":104857600,"timeoutMs":30000,"rateLimitQps":100000,"circuitFailureThreshold":5,"circuitRecoverySeconds":30})");
  // 4294967296 is 2^32, one more than a u32 holds, so the arguments are refused before any limit
  // changes. The next call passes 4294967295, the largest value that fits, in array form with the
  // fields in the order of the object.
  EXPECT_EQ(
      f.call(
          "update_guardrails",
          R"({"limits":{"maxDepth":3,"maxCardinality":1,"memoryLimitBytes":2,"timeoutMs":3,"rateLimitQps":4294967296,"circuitFailureThreshold":5,"circuitRecoverySeconds":6}})"),
      plain_error("invalid args `limits` for command `update_guardrails`: invalid value: integer "
                  "`4294967296`, expected u32"));
  EXPECT_EQ(f.ok("update_guardrails", R"({"limits":[3,1,2,3,4294967295,5,6]})"), "null");
  EXPECT_EQ(
      f.ok("get_guardrails", R"({"name":"docs"})"),
      R"({"maxDepth":3,"maxCardinality":1,"memoryLimitBytes":2,"timeoutMs":3,"rateLimitQps":4294967295,"circuitFailureThreshold":5,"circuitRecoverySeconds":6})");
  ASSERT_EQ(f.ok("create_collection", R"({"request":{"name":"later","dimension":2}})").front(),
            '{');
  // Fourteen characters reach just past the 10 of `maxDepth`. A collection created after the
  // update starts from the default again, not from the 3 set above.
  EXPECT_EQ(f.ok("get_guardrails", R"({"name":"later"})").substr(0, 14), R"({"maxDepth":10)");
}

// Calls run_helvodb_command directly because the fixture's call() turns an unhandled name into a
// text reply, which would hide the difference between "not handled" and "handled with an error".
TEST(CollectionCommandsTest, NamesOutsideTheTableAreNotHandled) {
  CommandFixture f;
  auto args = records::json::parse("{}");
  // Names must match exactly: a capital, a trailing blank, a missing last letter, one letter too
  // many and the empty name all fall through.
  for (const char* name : {"stream_insert", "enable_streaming", "Search", "search ", "quer",
                           "memory_list_snapshot_versionsx", ""}) {
    EXPECT_FALSE(run_helvodb_command(f.table(), f.state(), name, *args).has_value()) << name;
  }
  EXPECT_GE(helvodb_command_index("query"), 0);
  EXPECT_GE(helvodb_command_index("memory_list_snapshot_versions"), 0);
  // Round trip over the whole table: the index found for a name must lead back to an entry with
  // the same text, so a lookup out of step with the list shows up here.
  for (std::string_view name : kHelvoDbCommandNames) {
    EXPECT_EQ(kHelvoDbCommandNames[static_cast<std::size_t>(helvodb_command_index(name))], name);
  }
}

}  // namespace
}  // namespace tavlo::helvodb_commands
