// Settings of the vector index a caller can get wrong, refused with an error that names the
// value, and the search quality a request names, honoured.

#include <gtest/gtest.h>

#include <string>

#include "command_fixture.h"

namespace tavlo::helvodb_commands {
namespace {

using testing::CommandFixture;

// Sends index settings and search qualities through the command frame and checks what comes back.
// The first test runs a table of Refusal rows, each a command that must fail with a given piece of
// text, and then looks for traces the refused requests might have left. The second names each
// accepted quality in a search whose nearest point is known. Both start by creating a
// two-dimensional collection "docs".
struct Refusal {
  const char* what;
  const char* command;
  const char* args;
  const char* message;  // a part of the error's text
};

TEST(IndexSettingsTest, BadSettingsAreRefusedNamingTheValue) {
  CommandFixture f;
  // rfind with position 0 looks only at the start of the text, so npos means the reply does not
  // begin with ERROR.
  ASSERT_EQ(
      f.ok("create_collection", R"({"request":{"name":"docs","dimension":2}})").rfind("ERROR", 0),
      std::string::npos);
  // The values sit at the limits: M of 0 and 1 both fall below the minimum of 2. 1e39 is finite as
  // a double but exceeds the largest 32-bit float, about 3.4e38.
  const Refusal cases[] = {
      {"M 0", "create_collection", R"({"request":{"name":"a","dimension":4,"hnswM":0}})",
       "hnsw M (max_connections) must be at least 2, got 0"},
      {"M 1", "create_collection", R"({"request":{"name":"a","dimension":4,"hnswM":1}})",
       "hnsw M (max_connections) must be at least 2, got 1"},
      {"ef_construction 0", "create_collection",
       R"({"request":{"name":"a","dimension":4,"hnswEfConstruction":0}})",
       "hnsw ef_construction must be at least 1, got 0"},
      {"the agent memory's name", "create_collection",
       R"({"request":{"name":"_semantic_memory","dimension":2}})",
       "Collection name '_semantic_memory' is reserved for agent memory"},
      {"the agent memory's name, metadata", "create_metadata_collection",
       R"({"request":{"name":"_episodic_memory"}})",
       "Collection name '_episodic_memory' is reserved for agent memory"},
      {"unknown quality", "search",
       R"({"request":{"collection":"docs","vector":[1,0],"quality":"bogus"}})",
       "Unknown search quality 'bogus'"},
      {"unknown quality, ids", "search_ids",
       R"({"request":{"collection":"docs","vector":[1,0],"quality":"bogus"}})",
       "Unknown search quality 'bogus'"},
      {"infinite as f32", "upsert",
       R"({"request":{"collection":"docs","points":[{"id":1,"vector":[1e39,0]}]}})",
       "point 1: component 0 is not finite as a 32-bit float"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    const CommandReply r = f.call(c.command, c.args);
    // Either kind of error will do, and the text is searched, not compared whole, because a prefix
    // may stand before the message.
    EXPECT_NE(r.kind, CommandReply::Kind::answer) << r.body;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
  }
  // Nothing of the refused requests was made or stored.
  const std::string listed = f.ok("list_collections");
  // The quotes belong to the search, so an "a" inside another word of the listing does not count.
  EXPECT_EQ(listed.find("\"a\""), std::string::npos) << listed;
  EXPECT_EQ(listed.find("_semantic_memory"), std::string::npos) << listed;
  EXPECT_EQ(f.ok("get_points", R"({"collection":"docs","ids":[1]})").find("\"id\":1"),
            std::string::npos);
}

TEST(IndexSettingsTest, AQualityNamedByTheRequestIsUsed) {
  CommandFixture f;
  ASSERT_EQ(
      f.ok("create_collection", R"({"request":{"name":"docs","dimension":2}})").rfind("ERROR", 0),
      std::string::npos);
  ASSERT_EQ(f.ok("upsert", R"({"request":{"collection":"docs","points":[
      {"id":1,"vector":[1,0]},{"id":2,"vector":[0,1]},{"id":3,"vector":[1,1]}]}})")
                .rfind("ERROR", 0),
            std::string::npos);
  for (const char* quality : {"fast", "balanced", "accurate", "perfect", "custom:50"}) {
    SCOPED_TRACE(quality);
    const std::string ids = f.ok(
        "search_ids", std::string(R"({"request":{"collection":"docs","vector":[1,0],"topK":1,)") +
                          R"("quality":")" + quality + R"("}})");
    // Point 1 equals the query vector, so it must come first at any quality. The comma after the 1
    // keeps an id such as 10 from matching.
    EXPECT_EQ(ids.rfind(R"([{"id":1,)", 0), 0u) << ids;
  }
}

}  // namespace
}  // namespace tavlo::helvodb_commands
