// Graph collections through the command frame: creation with schemas, traversals (cycles,
// first discovery, depth and limit), degrees, and edges added alone or in batches.

#include <gtest/gtest.h>

#include <string>

#include "command_fixture.h"

namespace tavlo::helvodb_commands {
namespace {

using testing::CommandFixture;
using testing::json_answer;
using testing::object_error;
using testing::plain_error;

TEST(GraphCommandsTest, TraversalTables) {
  struct Case {
    // Edges as arrays of id, source, target and label.
    const char* edges;
    // Either an object or an array in the order collection, source, depth, labels, limit,
    // algorithm; trailing fields may be left out.
    const char* request;
    // The exact JSON expected, so the order of rows counts. `path` holds edge ids, not node ids.
    const char* rows;
  };
  // Depth 0 and limit 0 both answer no rows. The label filter is case-sensitive, so "R" misses
  // "r", while an empty filter lets everything through. An unknown source is an empty answer, not
  // an error. With "dfs" node 3 at depth 2 comes before node 4 at depth 1, since the branch
  // through 2 is finished first. The last case uses 2^64-1 and 2^53+1; a double cannot hold either
  // exactly, so ids have to stay integers all the way from request to answer.
  const Case cases[] = {
      // A cycle a -> b -> a walked from a: b once, never a.
      {R"([[1,1,2,"r"],[2,2,1,"r"]])", R"({"collection":"g","source":1})",
       R"([{"targetId":2,"depth":1,"path":[1]}])"},
      // a -> b (1), b -> c (2), a -> c (3): c at depth 1 by path [3], not again at 2.
      {R"([[1,1,2,"r"],[2,2,3,"r"],[3,1,3,"r"]])", R"({"collection":"g","source":1})",
       R"([{"targetId":2,"depth":1,"path":[1]},{"targetId":3,"depth":1,"path":[3]}])"},
      {R"([[1,1,2,"r"],[2,2,3,"r"]])", R"(["g",1,0,null])", "[]"},
      {R"([[1,1,2,"r"],[2,2,3,"r"]])", R"(["g",1,3,null,0])", "[]"},
      {R"([[1,1,2,"r"],[2,2,3,"r"]])", R"(["g",1,3,["R"]])", "[]"},
      {R"([[1,1,2,"r"],[2,2,3,"r"]])", R"(["g",1,3,[]])",
       R"([{"targetId":2,"depth":1,"path":[1]},{"targetId":3,"depth":2,"path":[1,2]}])"},
      {R"([[1,1,2,"r"],[2,2,3,"r"]])", R"({"collection":"g","source":9})", "[]"},
      {R"([[1,1,2,"r"],[2,2,3,"r"],[3,1,4,"r"]])", R"(["g",1,3,null,10,"dfs"])",
       R"([{"targetId":2,"depth":1,"path":[1]},{"targetId":3,"depth":2,"path":[1,2]},{"targetId":4,"depth":1,"path":[3]}])"},
      {R"([[100,18446744073709551615,9007199254740993,"r"]])",
       R"({"collection":"g","source":18446744073709551615})",
       R"([{"targetId":9007199254740993,"depth":1,"path":[100]}])"},
  };
  // A fresh database per case, because the cases reuse both the collection name `g` and the edge
  // ids.
  for (const Case& c : cases) {
    CommandFixture f;
    ASSERT_EQ(f.ok("create_graph_collection", R"({"request":{"name":"g"}})").front(), '{');
    ASSERT_NE(f.ok("add_edges_batch",
                   std::string(R"({"request":{"collection":"g","edges":)") + c.edges + "}}"),
              "0");
    EXPECT_EQ(f.ok("traverse_graph", std::string(R"({"request":)") + c.request + "}"), c.rows)
        << c.edges << " " << c.request;
  }
}

TEST(GraphCommandsTest, ParallelTraversalMergesAndCutsBeforeDroppingStarts) {
  CommandFixture f;
  ASSERT_EQ(f.ok("create_graph_collection", R"({"request":{"name":"g"}})").front(), '{');
  ASSERT_EQ(f.ok("add_edges_batch",
                 R"({"request":{"collection":"g","edges":[[1,1,2,"r"],[2,3,4,"r"],[3,2,5,"r"]]}})"),
            "3");
  EXPECT_EQ(f.ok("traverse_graph_parallel", R"({"request":["g",[],3,100,null]})"), "[]");
  // Start nodes are dropped before the limit, so two starts with limit 2 still answer rows.
  EXPECT_EQ(f.ok("traverse_graph_parallel", R"({"request":["g",[1,3],3,2,null]})"),
            R"([{"targetId":2,"depth":1,"path":[1]},{"targetId":4,"depth":1,"path":[2]}])");
  // A start given twice counts once: nodes 2 and 5 appear in one row each, 5 by way of edges 1 and
  // 3.
  EXPECT_EQ(f.ok("traverse_graph_parallel", R"({"request":["g",[1,1],3,100,null]})"),
            R"([{"targetId":2,"depth":1,"path":[1]},{"targetId":5,"depth":2,"path":[1,3]}])");
  // Unlike traverse_graph, the array form here needs all its elements, so the last one must be
  // written even when it is null.
  EXPECT_EQ(f.call("traverse_graph_parallel", R"({"request":["g",[1],3,100]})"),
            plain_error("invalid args `request` for command `traverse_graph_parallel`: invalid "
                        "length 4, expected struct TraverseGraphParallelRequest with 5 elements"));
  // `maxDepth` may be left out, as the table above does, but an explicit null is an argument
  // error.
  EXPECT_EQ(
      f.call("traverse_graph", R"({"request":{"collection":"g","source":1,"maxDepth":null}})").kind,
      CommandReply::Kind::error_text);
  // Edge 1 arrives at node 2 and edge 3 leaves it. A node that no edge touches, such as 77 below,
  // has degrees of zero and is not an error.
  EXPECT_EQ(f.ok("get_node_degree", R"({"request":["g",2]})"),
            R"({"nodeId":2,"inDegree":1,"outDegree":1})");
  EXPECT_EQ(f.ok("get_node_degree", R"({"request":["g",77]})"),
            R"({"nodeId":77,"inDegree":0,"outDegree":0})");
}

TEST(GraphCommandsTest, EdgesAreAddedTrimmedAndListedBySelector) {
  CommandFixture f;
  ASSERT_EQ(f.ok("create_graph_collection", R"({"request":{"name":"g"}})").front(), '{');
  EXPECT_EQ(f.ok("get_edges", R"({"request":["g",null,null,null]})"), "[]");
  // The label is stored without its outer blanks, and the properties come back with their keys
  // sorted: b, a goes in and a, b comes out.
  EXPECT_EQ(
      f.ok(
          "add_edge",
          R"({"request":{"collection":"g","id":1,"source":1,"target":2,"label":"  knows ","properties":{"b":1,"a":2}}})"),
      "null");
  // Properties that are not an object are accepted but not kept; edge 2 is listed below with `{}`.
  EXPECT_EQ(f.ok("add_edge", R"({"request":["g",2,2,3,"likes",[1]]})"), "null");
  EXPECT_EQ(f.ok("add_edge", R"({"request":["g",3,1,3,"likes"]})"), "null");
  // The label takes precedence and the source is ignored: edge 1 starts at node 1, yet it is
  // answered for source 2.
  EXPECT_EQ(f.ok("get_edges", R"({"request":{"collection":"g","label":"knows","source":2}})"),
            R"([{"id":1,"source":1,"target":2,"label":"knows","properties":{"a":2,"b":1}}])");
  // Only the stored label was trimmed, not the one searched for, so the text used to add the edge
  // does not find it.
  EXPECT_EQ(f.ok("get_edges", R"({"request":{"collection":"g","label":"  knows "}})"), "[]");
  // A null label hands over to the source, which in turn outranks the target: edge 2 ends at node
  // 3, not 99, and is still answered.
  EXPECT_EQ(
      f.ok("get_edges", R"({"request":{"collection":"g","label":null,"source":2,"target":99}})"),
      R"([{"id":2,"source":2,"target":3,"label":"likes","properties":{}}])");
  EXPECT_EQ(
      f.call("add_edge", R"({"request":["g",4,1,2,"   "]})"),
      object_error(
          R"({"code":"INVALID_CONFIG","message":"Invalid configuration: [HELVO-021] Invalid edge label: Edge label cannot be empty or whitespace-only"})"));
  // An id is taken whatever the rest of the edge says; new endpoints and a new label do not
  // replace edge 1.
  const CommandReply again = f.call("add_edge", R"({"request":["g",1,5,6,"x"]})");
  EXPECT_EQ(again.kind, CommandReply::Kind::error_object);
  EXPECT_NE(again.body.find("[HELVO-019] Edge with ID '1' already exists"), std::string::npos)
      << again.body;
  EXPECT_EQ(again.body.substr(0, 25), R"({"code":"INVALID_CONFIG",)");
  // In a batch a repeated id is skipped instead of refused, and the answer counts the edges really
  // added. Here the second 10 is a repeat within the batch; in the next call 10 is already stored
  // and 11 alone is new.
  EXPECT_EQ(f.ok("add_edges_batch", R"({"request":["g",[[10,1,2,"a"],[10,1,2,"a"]]]})"), "1");
  EXPECT_EQ(f.ok("add_edges_batch", R"({"request":["g",[[10,1,2,"a"],[11,1,2,"a"]]]})"), "1");
  // One bad label refuses the whole batch. The degree below proves it: node 1 has the outgoing
  // edges 1, 3, 10 and 11, which makes 4, so the valid edges 20 and 21 ahead of the bad one were
  // not kept.
  EXPECT_EQ(
      f.call("add_edges_batch", R"({"request":["g",[[20,1,2,"a"],[21,1,2,"a"],[22,1,2,""]]]})")
          .kind,
      CommandReply::Kind::error_object);
  EXPECT_EQ(f.ok("get_node_degree", R"({"request":["g",1]})"),
            R"({"nodeId":1,"inDegree":0,"outDegree":4})");
  EXPECT_EQ(f.ok("add_edges_batch", R"({"request":["g",[]]})"), "0");
  // The collection is looked up even when there is nothing to add, and in the next call before the
  // empty label is judged.
  EXPECT_EQ(f.call("add_edges_batch", R"({"request":["nope",[]]})"),
            object_error(R"({"code":"HELVO-002","message":"Collection 'nope' not found"})"));
  EXPECT_EQ(f.call("add_edge", R"({"request":["nope",4,1,2,""]})"),
            object_error(R"({"code":"HELVO-002","message":"Collection 'nope' not found"})"));
  EXPECT_TRUE(f.events.take().size() == 1);  // the creation only
}

// Errors inside `graphSchema` come back as objects with INVALID_CONFIG, while a request field of
// the wrong type, such as the dimension 2.5, gives plain argument text.
TEST(GraphCommandsTest, GraphCollectionsTakeSchemasAndRefuseBadOnes) {
  CommandFixture f;
  struct Case {
    const char* request;
    CommandReply reply;
  };
  // Without a dimension the metric is echoed unchecked, so "nonsense" passes; with dimension 4 the
  // same word is refused. An accepted metric keeps the caller's spelling, "L2" and not
  // "euclidean". A schema may be an object or an array of three elements, and `schemaless` has no
  // default.
  const Case cases[] = {
      {R"({"name":"a","metric":"nonsense"})",
       json_answer(
           R"({"name":"a","dimension":0,"metric":"nonsense","count":0,"storageMode":"graph"})")},
      {R"({"name":"b","dimension":4,"metric":"L2"})",
       json_answer(R"({"name":"b","dimension":4,"metric":"L2","count":0,"storageMode":"graph"})")},
      // A dimension of 0 is given, so the metric is parsed and the engine decides.
      {R"({"name":"b0","dimension":0,"metric":"L2"})",
       object_error(
           R"({"code":"HELVO-032","message":"Database error: [HELVO-032] Invalid dimension 0: must be between 1 and 65536"})")},
      {R"({"name":"c","dimension":4,"metric":"nonsense"})",
       object_error(
           R"({"code":"INVALID_CONFIG","message":"Invalid configuration: Unknown metric. Use: cosine, euclidean, l2, dot, dotproduct, inner, ip, hamming, jaccard"})")},
      {R"({"name":"d","graphSchema":[false,[],[]]})",
       json_answer(
           R"({"name":"d","dimension":0,"metric":"cosine","count":0,"storageMode":"graph"})")},
      {R"({"name":"e","graphSchema":{"schemaless":true,"node_types":[["P",{"n":"integer","v":{"vector":null}}]],"edge_types":[["E","P","Q",{}]]}})",
       json_answer(
           R"({"name":"e","dimension":0,"metric":"cosine","count":0,"storageMode":"graph"})")},
      {R"({"name":"f","graphSchema":{"node_types":[],"edge_types":[]}})",
       object_error(
           R"({"code":"INVALID_CONFIG","message":"Invalid configuration: Invalid graph schema: missing field `schemaless`"})")},
      {R"({"name":"f","graphSchema":[true,[]]})",
       object_error(
           R"({"code":"INVALID_CONFIG","message":"Invalid configuration: Invalid graph schema: invalid length 2, expected struct GraphSchema with 3 elements"})")},
      {R"({"name":"f","dimension":2.5})",
       plain_error("invalid args `request` for command `create_graph_collection`: invalid type: "
                   "floating point `2.5`, expected u64")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.call("create_graph_collection", std::string(R"({"request":)") + c.request + "}"),
              c.reply)
        << c.request;
  }
  // The refused creation of `c` must not leave a collection behind.
  EXPECT_EQ(f.ok("list_collections").find("\"name\":\"c\""), std::string::npos);
  // A missing collection is an error here, whereas a missing source node in an existing graph
  // gives an empty answer.
  EXPECT_EQ(f.call("traverse_graph", R"({"request":{"collection":"nope","source":1}})"),
            object_error(R"({"code":"HELVO-002","message":"Collection 'nope' not found"})"));
}

}  // namespace
}  // namespace tavlo::helvodb_commands
