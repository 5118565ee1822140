// Hostile requests for every one of the 67 commands: each field of a valid request replaced by
// values of the wrong kind, huge numbers, short arrays and deep nesting, and random edits of
// the whole argument text. Each call answers an invalid-args text, an error object or an
// answer; none ends the process. A huge page size allocates nothing beyond the page.

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "command_fixture.h"
#include "helvodb/index/hnsw/contiguous_vectors.h"
#include "records/json/writer.h"
#include "support/allocation_counter.h"
#include "support/hostile_input.h"

namespace tavlo::helvodb_commands {
namespace {

using testing::CommandFixture;

// Takes valid requests, damages them and checks that the command frame still replies in a known
// form. The two request tables are joined by all_requests, and prepare makes the collections
// "docs" and "g" that many of them name. The damaged texts come from substitutions, from fixed
// malformed shapes or from a random mutator, and go through expect_a_reply. That check accepts an
// answer as it is and looks at the form of errors, so the main thing proved is that the process
// survives. Each test keeps one fixture, so what earlier requests changed stays for later ones.
struct Request {
  std::string command;
  std::string args;
};

// One valid call per command but the agent memory's, on the collections `prepare` makes.
const Request kRequests[] = {
    {"create_collection",
     R"({"request":{"name":"h1","dimension":2,"metric":"l2","storageMode":"full","hnswM":8,"hnswEfConstruction":20,"hnswAlpha":1.2,"hnswMaxElements":100,"pqRescoreOversampling":2}})"},
    {"create_metadata_collection", R"({"request":{"name":"h2"}})"},
    {"create_graph_collection",
     R"({"request":{"name":"h3","dimension":2,"metric":"cosine","graphSchema":{"schemaless":true,"node_types":[{"name":"P","properties":{"n":"integer"}}],"edge_types":[]}}})"},
    {"delete_collection", R"({"name":"h2"})"},
    {"get_collection", R"({"name":"docs"})"},
    {"list_collections", R"({})"},
    {"is_empty", R"({"name":"docs"})"},
    {"flush", R"({"name":"docs"})"},
    {"compact_storage", R"({"name":"docs"})"},
    {"scroll_collection",
     R"({"request":{"collection":"docs","cursor":1,"batchSize":2,"filter":{"condition":{"type":"match","field":"t","value":"a"}}}})"},
    {"train_pq", R"({"request":{"collection":"docs","m":1,"k":2,"opq":false}})"},
    {"get_guardrails", R"({"name":"docs"})"},
    {"update_guardrails",
     R"({"limits":{"maxDepth":10,"maxCardinality":100000,"memoryLimitBytes":104857600,"timeoutMs":30000,"rateLimitQps":100000,"circuitFailureThreshold":5,"circuitRecoverySeconds":30}})"},
    {"list_indexes", R"({"request":{"collection":"docs"}})"},
    {"create_index", R"({"request":{"collection":"docs","fieldName":"t"}})"},
    {"drop_index", R"({"request":{"collection":"docs","fieldName":"t"}})"},
    {"upsert",
     R"({"request":{"collection":"docs","points":[{"id":9,"vector":[1,2],"payload":{"t":"a"}}]}})"},
    {"upsert_metadata",
     R"({"request":{"collection":"docs","points":[{"id":9,"payload":{"t":"b"}}]}})"},
    {"get_points", R"({"request":{"collection":"docs","ids":[1,2,9]}})"},
    {"delete_points", R"({"request":{"collection":"docs","ids":[77]}})"},
    {"search",
     R"({"request":{"collection":"docs","vector":[1,2],"topK":3,"filter":null,"quality":"fast"}})"},
    {"search_ids", R"({"request":{"collection":"docs","vector":[1,2],"topK":3}})"},
    {"batch_search",
     R"({"request":{"collection":"docs","searches":[{"vector":[1,2],"topK":2,"filter":null,"quality":null}]}})"},
    {"text_search", R"({"request":{"collection":"docs","query":"a","topK":3,"filter":null}})"},
    {"hybrid_search",
     R"({"request":{"collection":"docs","vector":[1,2],"query":"a","topK":3,"vectorWeight":0.5,"filter":null}})"},
    {"multi_query_search",
     R"({"request":{"collection":"docs","vectors":[[1,2],[2,1]],"topK":3,"fusion":"weighted","fusionParams":{"avgWeight":0.6},"filter":null}})"},
    {"query",
     R"({"request":{"query":"SELECT * FROM docs WHERE t = $t LIMIT 2","params":{"t":"a"}}})"},
    {"sparse_upsert",
     R"({"request":{"collection":"docs","points":[{"id":3,"vector":[1,1],"payload":null,"sparseVector":{"1":0.5}}]}})"},
    {"sparse_search",
     R"({"request":{"collection":"docs","sparseVector":{"1":1},"topK":3,"indexName":null}})"},
    {"hybrid_sparse_search",
     R"({"request":{"collection":"docs","vector":[1,2],"sparseVector":{"1":1},"topK":3}})"},
    {"traverse_graph",
     R"({"request":{"collection":"g","source":1,"maxDepth":3,"relTypes":["r"],"limit":10,"algorithm":"dfs"}})"},
    {"traverse_graph_parallel",
     R"({"request":{"collection":"g","sources":[1,2],"maxDepth":3,"limit":10,"relTypes":null}})"},
    {"get_node_degree", R"({"request":{"collection":"g","nodeId":1}})"},
    {"get_edges", R"({"request":{"collection":"g","label":"r","source":1,"target":2}})"},
    {"add_edge",
     R"({"request":{"collection":"g","id":50,"source":1,"target":2,"label":"r","properties":{"w":1}}})"},
    {"add_edges_batch",
     R"({"request":{"collection":"g","edges":[{"id":51,"source":1,"target":2,"label":"r","properties":null}]}})"},
};

// One call per agent-memory command; their embeddings have the memory's 384 values.
std::vector<Request> memory_requests() {
  // One leading 1 and 383 zeros make the 384 values. A valid length matters because a wrong one
  // could be refused before the other fields are looked at.
  std::string e = "[1";
  for (int i = 1; i < 384; ++i) e += ",0";
  e += "]";
  return {
      {"semantic_store", R"({"request":{"id":1,"content":"c","embedding":)" + e + "}}"},
      {"semantic_store_with_ttl",
       R"({"request":{"id":2,"content":"c","embedding":)" + e + R"(,"ttlSeconds":60}})"},
      {"semantic_query", R"({"request":{"embedding":)" + e + R"(,"topK":3}})"},
      {"semantic_delete", R"({"request":{"id":2}})"},
      {"semantic_dimension", "{}"},
      {"semantic_serialize", "{}"},
      {"semantic_deserialize", R"({"data":[1,2,3]})"},
      {"episodic_record",
       R"({"request":{"eventId":1,"content":"c","timestamp":5,"embedding":)" + e + "}}"},
      {"episodic_recent", R"({"request":{"limit":3,"sinceTimestamp":1}})"},
      {"episodic_recall_similar", R"({"request":{"embedding":)" + e + R"(,"topK":3}})"},
      {"episodic_older_than", R"({"request":{"timestamp":9,"limit":3}})"},
      {"episodic_delete", R"({"request":{"eventId":7}})"},
      {"episodic_serialize", "{}"},
      {"episodic_deserialize", R"({"data":[]})"},
      {"procedural_learn",
       R"({"request":{"procedureId":1,"name":"p","steps":["a","b"],"embedding":)" + e +
           R"(,"confidence":0.5}})"},
      {"procedural_recall",
       R"({"request":{"embedding":)" + e + R"(,"topK":3,"minConfidence":0.1}})"},
      {"procedural_reinforce", R"({"request":{"procedureId":1,"success":true}})"},
      {"procedural_list_all", "{}"},
      {"procedural_delete", R"({"request":{"procedureId":9}})"},
      {"procedural_serialize", "{}"},
      {"procedural_deserialize", R"({"data":[0]})"},
      {"memory_set_ttl", R"({"request":{"kind":"semantic","id":1,"ttlSeconds":60}})"},
      {"memory_auto_expire", "{}"},
      {"memory_evict_low_confidence", R"({"request":{"minConfidence":0.2}})"},
      {"memory_snapshot", "{}"},
      {"memory_load_latest_snapshot", "{}"},
      {"memory_load_snapshot_version", R"({"request":{"version":1}})"},
      {"memory_list_snapshot_versions", "{}"},
      {"memory_query_semantic",
       R"({"request":{"sql":"SELECT * FROM memories LIMIT 2","params":{"a":1}}})"},
      {"memory_query_episodic", R"({"request":{"sql":"SELECT * FROM memories","params":{}}})"},
      {"memory_query_procedural", R"({"request":{"sql":"SELECT COUNT(*) FROM memories"}})"},
  };
}

// The fixed table is const and is copied; the memory requests are a temporary that lives until the
// loop ends, so their strings can be moved out.
std::vector<Request> all_requests() {
  std::vector<Request> all(std::begin(kRequests), std::end(kRequests));
  for (Request& r : memory_requests()) all.push_back(std::move(r));
  return all;
}

// JSON texts, parsed before use. The integers sit at type limits: 18446744073709551615 is the
// largest unsigned 64-bit value, the next entry is one more, and 4294967296 is one past the
// unsigned 32-bit range. 1e300 is finite as a double but far beyond a 32-bit float.
const char* const kHostileValues[] = {
    "null",
    "true",
    "\"x\"",
    "\"\"",
    "-1",
    "1.5",
    "1e300",
    "-1e300",
    "18446744073709551615",
    "18446744073709551616",
    "4294967296",
    "[]",
    "[1]",
    "{}",
    "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
    "{\"condition\":{\"type\":\"and\",\"conditions\":[]}}"};

// Must run before any request that names "docs" or "g". It leaves points 1 and 2 in "docs" and one
// edge from node 1 to node 2 in "g". It returns void because the ASSERT macros need that.
void prepare(CommandFixture& f) {
  ASSERT_EQ(f.ok("create_collection", R"({"request":{"name":"docs","dimension":2}})").front(), '{');
  // The points are written as arrays of id, vector and payload instead of objects, and the answer
  // is the number of points, 2.
  ASSERT_EQ(
      f.ok("upsert",
           R"({"request":{"collection":"docs","points":[[1,[1,0],{"t":"a"}],[2,[0,1],null]]}})"),
      "2");
  ASSERT_EQ(f.ok("create_graph_collection", R"({"request":{"name":"g"}})").front(), '{');
  // Here the whole request is an array: the collection, then edges as id, source, target and
  // label. The trailing properties are left off, and the answer counts one edge.
  ASSERT_EQ(f.ok("add_edges_batch", R"({"request":["g",[[1,1,2,"r"]]]})"), "1");
}

// Sorts the reply by kind. A plain answer passes unexamined because a replaced field can still be
// valid, such as null for an optional filter. The command and its arguments are printed on
// failure, which is what is needed to repeat the call.
void expect_a_reply(CommandFixture& f, std::string_view command, const std::string& args) {
  const CommandReply r = f.call(command, args);
  if (r.kind == CommandReply::Kind::error_text) {
    // Either the frame's refusal of the argument or a text the test made of unparsable JSON.
    EXPECT_TRUE(r.body.starts_with("invalid args `") || r.body.starts_with("test: "))
        << command << " " << args << " -> " << r.body;
  } else if (r.kind == CommandReply::Kind::error_object) {
    EXPECT_TRUE(r.body.starts_with("{\"code\":\"")) << command << " " << args;
  }
}

// Every member of every object in `args` (outermost first), one at a time, with `value`.
std::vector<std::string> substitutions(const records::json::Value& args, const std::string& value) {
  std::vector<std::string> out;
  auto replacement = records::json::parse(value);
  // A value the parser refuses gives an empty list, so the caller makes no calls with it.
  if (!replacement) return out;
  // Paths are gathered first and applied afterwards, so each output differs from the original in
  // exactly one member and the walk never sees a replaced value.
  std::vector<std::vector<std::string>> paths;
  // A std::function, since the lambda has to call itself by name. It enters objects but not
  // arrays: {"request":{"collection":"docs","ids":[77]}} gives three paths, request,
  // request/collection and request/ids, while 77 itself is not replaced alone.
  std::function<void(const records::json::Value&, std::vector<std::string>)> walk =
      [&](const records::json::Value& v, std::vector<std::string> path) {
        if (!v.is_object()) return;
        for (const auto& [key, item] : v.as_object()) {
          auto p = path;
          p.push_back(key);
          paths.push_back(p);
          walk(item, p);
        }
      };
  walk(args, {});
  for (const auto& path : paths) {
    // A fresh copy for each path, so replacements do not pile up.
    records::json::Value copy = args;
    records::json::Value* at = &copy;
    // Follows the keys down from the root. The path was collected from the same value, so each key
    // is found.
    for (const auto& key : path) at = at->as_object().find(key);
    *at = *replacement;
    records::json::JsonWriter w;
    w.value(copy);
    out.push_back(w.take());
  }
  return out;
}

TEST(HostileRequestsTest, TheTablesHoldEveryCommandOnce) {
  std::set<std::string> named;
  for (const Request& r : all_requests()) {
    // A negative index means the frame does not know the name.
    EXPECT_GE(helvodb_command_index(r.command), 0) << r.command;
    EXPECT_TRUE(named.insert(r.command).second) << r.command;
  }
  // With each name known and none repeated, an equal count means no command is left out. A command
  // added to the frame without a request here fails at this point.
  EXPECT_EQ(named.size(), kHelvoDbCommandNames.size());
}

TEST(HostileRequestsTest, EveryFieldOfEveryRequestTakesWrongKindsAndHugeValues) {
  CommandFixture f;
  prepare(f);
  for (const Request& r : all_requests()) {
    auto args = records::json::parse(r.args);
    ASSERT_TRUE(args.has_value()) << r.command;
    // There are 16 values, so delete_collection with its single member gets up to 16 calls. A
    // command whose arguments are {} has no member to replace and gets just the two fixed shapes
    // below.
    for (const char* value : kHostileValues) {
      for (const std::string& hostile : substitutions(*args, value))
        expect_a_reply(f, r.command, hostile);
    }
    // The request as an array cut short, and nested too deeply for any reader.
    expect_a_reply(f, r.command, R"({"request":["docs"],"name":["docs"],"limits":[1]})");
    // The 5000 opening brackets are matched by 5000 closing ones, so the text is well formed and
    // only its depth can be objected to. A reader that recursed without a limit would use stack
    // for every level.
    std::string deep = std::string(5000, '[') + std::string(5000, ']');
    expect_a_reply(f, r.command, R"({"request":)" + deep + "}");
  }
}

TEST(HostileRequestsTest, HugeGraphParametersOnFreshCollections) {
  CommandFixture f;
  // The vector matrix is allocated for hnswMaxElements rows up front; a ceiling of 1 GiB makes
  // the huge counts fail alike on every machine instead of touching whatever memory it has.
  struct Ceiling {
    // The initializer runs before the constructor's body, so this holds the old limit before the
    // new one is set. The destructor puts it back however the test ends, which keeps the ceiling
    // from reaching other tests.
    std::uint64_t saved = helvodb::alloc_byte_limit();
    Ceiling() { helvodb::set_alloc_byte_limit(std::uint64_t{1} << 30); }
    ~Ceiling() { helvodb::set_alloc_byte_limit(saved); }
  } ceiling;
  // Numbers the collections p0 to p11, one for each of the 4 fields times 3 values, so no case
  // meets a collection left by another.
  int n = 0;
  for (const char* field :
       {"hnswM", "hnswEfConstruction", "hnswMaxElements", "pqRescoreOversampling"}) {
    for (const char* value : {"0", "4294967295", "18446744073709551615"}) {
      const std::string name = "p" + std::to_string(n++);
      expect_a_reply(f, "create_collection",
                     std::string(R"({"request":{"name":")") + name + R"(","dimension":4,")" +
                         field + "\":" + value + "}}");
      // Sent whether or not the creation succeeded. After a refusal it meets a missing collection
      // and must still be answered; otherwise it builds the graph with the extreme setting.
      expect_a_reply(f, "upsert",
                     std::string(R"({"request":{"collection":")") + name +
                         R"(","points":[[1,[1,2,3,4],null],[2,[4,3,2,1],null]]}})");
      // Asks for the largest unsigned 64-bit count of results when at most two points exist, so a
      // buffer sized from topK would show here.
      expect_a_reply(f, "search",
                     std::string(R"({"request":{"collection":")") + name +
                         R"(","vector":[1,2,3,4],"topK":18446744073709551615}})");
    }
  }
}

TEST(HostileRequestsTest, RandomEditsOfEveryRequestText) {
  CommandFixture f;
  prepare(f);
  tavlo::testing::Damage damage;
  // Mostly JSON punctuation, digits and number signs, so that many edits stay close to valid JSON
  // and some get past the parser to the commands.
  damage.alphabet = "{}[]\",:0123456789-.eE ntrfu";
  damage.any_byte_too = true;
  // Made once, outside the loops, and shared by all requests: 40 edits for each of the 67
  // commands, 2680 calls in all.
  tavlo::testing::Mutator mutate(damage, 60);
  for (const Request& r : all_requests()) {
    for (int i = 0; i < 40; ++i) expect_a_reply(f, r.command, mutate(r.args));
  }
}

TEST(HostileRequestsTest, AHugePageSizeAllocatesNothingBeyondThePage) {
  CommandFixture f;
  prepare(f);
  // Without working counting the limit below would prove nothing, so the test is skipped instead
  // of passing emptily.
  if (!tavlo::testing::allocation_counting_works()) GTEST_SKIP() << "allocations are not counted";
  // Reset after prepare, so that only the scroll request's allocations are measured.
  tavlo::testing::reset_largest_allocation();
  const std::string page = f.ok(
      "scroll_collection", R"({"request":{"collection":"docs","batchSize":18446744073709551615}})");
  // The expected tail is 16 characters long, hence the offset. The cursor 2 matches the id of the
  // last point prepare stored.
  EXPECT_EQ(page.substr(page.size() - 16), R"(,"nextCursor":2})");
  // The bound is 1 MiB. Two small points stay far below it, while space reserved for batchSize
  // entries could not.
  EXPECT_LT(tavlo::testing::largest_allocation(), 1U << 20);
}

}  // namespace
}  // namespace tavlo::helvodb_commands
