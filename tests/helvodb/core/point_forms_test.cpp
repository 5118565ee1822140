// JSON forms of points, edges and memory snapshots: what is written, what is read back, and what
// a reader refuses.

#include "helvodb/core/point_forms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "records/json/text_reader.h"
#include "support/hostile_input.h"

namespace helvodb {
namespace {

// The result is dereferenced without a check, so pass only well-formed JSON here.
JsonValue parse(std::string_view text) { return *tavlo::records::json::parse(text); }

std::string snapshot_text(const MemorySnapshot& s) {
  std::string out;
  write_memory_snapshot(s.points, s.edges, out);
  return out;
}

// Covers the exact bytes written, then a round trip. Absent parts differ in form: a missing
// payload is written as null, while missing sparse vectors leave their key out altogether.
TEST(PointFormsTest, WritesEdgeAndSnapshotCompactly) {
  // The properties are given as b before a, and y before x inside a. The expected text has them
  // sorted at both levels, so output does not depend on insertion order.
  GraphEdge e{1, 2, 3, "knows", parse(R"({"b":1,"a":{"y":2,"x":1}})").as_object()};
  std::string edge;
  write_graph_edge(e, edge);
  EXPECT_EQ(
      edge,
      R"({"id":1,"source":2,"target":3,"label":"knows","properties":{"a":{"x":1,"y":2},"b":1}})");

  MemorySnapshot s;
  s.points.push_back(Point{7, {1.0f, 2.5f, 0.1f}, parse(R"({"t":"x"})"), std::nullopt});
  // Two indices stand beside one value here. The writer and the reader both keep the lists as they
  // are, without matching their lengths.
  s.points.push_back(Point{8, {}, std::nullopt, NamedSparseVectors{{"", {{1, 4}, {0.5f}}}}});
  // An empty sparse map is still written, as {}, which keeps it distinct from nullopt.
  s.points.push_back(Point{9, {NAN}, std::nullopt, NamedSparseVectors{}});
  s.edges.push_back(GraphEdge{5, 7, 8, "l", {}});
  EXPECT_EQ(
      snapshot_text(s),
      R"({"points":[{"id":7,"vector":[1.0,2.5,0.1],"payload":{"t":"x"}},)"
      R"({"id":8,"vector":[],"payload":null,"sparse_vectors":{"":{"indices":[1,4],"values":[0.5]}}},)"
      R"({"id":9,"vector":[null],"payload":null,"sparse_vectors":{}}],)"
      R"("edges":[{"id":5,"source":7,"target":8,"label":"l","properties":{}}]})");
  // A NaN component is written as null, which the reader refuses.
  EXPECT_FALSE(read_memory_snapshot(snapshot_text(s)).has_value());
  // Drops point 9, the last one and the holder of the NaN, so that the rest can be read back.
  // Trailing white space after the document is accepted.
  s.points.pop_back();
  auto back = read_memory_snapshot(snapshot_text(s) + " \n\t");
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, s);
}

// Besides the written form, the reader takes whole numbers as vector components, positional arrays
// for points and sparse vectors, and unknown fields, which it skips.
TEST(PointFormsTest, ReadsHelperFormsOfPoints) {
  auto s = read_memory_snapshot(
      R"({"points":[{"id":1,"vector":[1,2.5],"sparse_vector":{"indices":[3],"values":[1]},)"
      R"("sparse_vectors":{"a":{"indices":[1,2],"values":[0.5]}}},)"
      R"({"id":2,"vector":[],"sparse_vector":[[9],[2]],"payload":null,"extra":{"x":[1]}},)"
      R"([3,[4]],{"id":4,"vector":[0]}]})");
  ASSERT_TRUE(s.has_value()) << s.error().text();
  ASSERT_EQ(s->points.size(), 4u);
  EXPECT_EQ(s->points[0].vector, (std::vector<float>{1.0f, 2.5f}));
  // With both keys present, sparse_vectors wins and the single sparse_vector with index 3 is
  // dropped. On its own, as in the next point, the single vector becomes a one-entry map.
  EXPECT_EQ(s->points[0].sparse_vectors, (NamedSparseVectors{{"a", SparseVector{{1, 2}, {0.5f}}}}));
  EXPECT_EQ(s->points[1].sparse_vectors, (NamedSparseVectors{{"", SparseVector{{9}, {2.0f}}}}));
  EXPECT_FALSE(s->points[1].payload.has_value());
  EXPECT_EQ(s->points[2].id, 3u);
  EXPECT_FALSE(s->points[3].sparse_vectors.has_value());
  EXPECT_TRUE(s->edges.empty());

  // In properties a repeated key keeps its last value, 2 here. A repeated field of the form itself
  // is refused, as the "points" row in Refusals shows.
  auto edge = read_graph_edge(R"([1,2,3,"l",{"a":1,"a":2}])");
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(edge->properties, parse(R"({"a":2})").as_object());
  auto extra = read_graph_edge(
      R"({"id":1,"source":2,"target":3,"label":"l","properties":{},"x":[{"y":1}]})");
  EXPECT_TRUE(extra.has_value());
}

TEST(PointFormsTest, Refusals) {
  struct Case {
    const char* text;
    const char* message;  // the start of the reader's message
  };
  // An id of -1 is a whole number out of range, hence "invalid value", while 1.5 and "7" are the
  // wrong type. 4294967296 is 2^32, one more than a 32-bit index holds. Edges may be left out, but
  // an explicit null is refused.
  const Case snapshots[] = {
      {R"({"edges":[]})", "missing field `points`"},
      {R"({"points":[{"id":1}]})", "missing field `vector`"},
      {R"({"points":[{"id":-1,"vector":[]}]})", "invalid value"},
      {R"({"points":[{"id":1.5,"vector":[]}]})", "invalid type"},
      {R"({"points":[{"id":"7","vector":[]}]})", "invalid type"},
      {R"({"points":[{"id":1,"vector":[],"sparse_vector":{"indices":[4294967296],"values":[]}}]})",
       "invalid value"},
      {R"({"points":[],"edges":null})", "invalid type"},
      {R"({"points":[{"id":1,"vector":null}]})", "invalid type"},
      {R"({"points":[{"id":1,"vector":["1"]}]})", "invalid type"},
      {R"({"points":[],"points":[]})", "duplicate field `points`"},
      {R"({"points":[]} x)", "trailing characters"},
      {R"([[],[],1])", "trailing characters"},
      {R"([])", "invalid length 0"},
  };
  for (const Case& c : snapshots) {
    auto r = read_memory_snapshot(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << c.text << ": " << r.error().message;
  }
  EXPECT_EQ(read_graph_edge(R"({"id":1,"source":2,"target":3,"properties":{}})").error().message,
            "missing field `label`");
  EXPECT_FALSE(read_graph_edge(R"({"id":1,"source":2,"target":3,"label":"l","properties":null})")
                   .has_value());
  // 1e300 is beyond the range of float, yet it is read as infinity and not refused.
  auto big = read_memory_snapshot(R"({"points":[{"id":1,"vector":[1e300]}]})");
  ASSERT_TRUE(big.has_value());
  EXPECT_TRUE(std::isinf(big->points[0].vector[0]));
}

TEST(PointFormsTest, NestingLimitCountsTheForm) {
  // snapshot (1), points (2), point (3), payload levels from 4 on: 124 payload levels reach 127.
  auto nested = [](int payload_levels) {
    std::string text = R"({"points":[{"id":1,"vector":[],"payload":)";
    text += std::string(static_cast<std::size_t>(payload_levels), '[');
    text += std::string(static_cast<std::size_t>(payload_levels), ']');
    return text + "}]}";
  };
  EXPECT_TRUE(read_memory_snapshot(nested(124)).has_value());
  auto deep = read_memory_snapshot(nested(125));
  ASSERT_FALSE(deep.has_value());
  // Checking the kind shows that depth caused the refusal: 125 payload levels plus the 3 outer
  // ones make 128.
  EXPECT_EQ(deep.error().kind, tavlo::records::ReadErrorKind::depth_limit);
}

TEST(PointFormsTest, DamagedDocumentsFailCleanly) {
  MemorySnapshot s;
  s.points.push_back(Point{7,
                           {1.0f, 2.5f},
                           parse(R"({"t":"x","n":[1,{"q":null}]})"),
                           NamedSparseVectors{{"a", {{1}, {2}}}}});
  s.edges.push_back(GraphEdge{5, 7, 8, "l", parse(R"({"w":1.5})").as_object()});
  const std::string valid = snapshot_text(s);
  // The closing brace is the last character, so every shorter cut is incomplete and must be
  // refused.
  tavlo::testing::for_each_truncation(std::string_view(valid), [](std::string_view cut) {
    EXPECT_FALSE(read_memory_snapshot(cut).has_value());
  });
  tavlo::testing::Damage damage;
  damage.alphabet = tavlo::testing::alphabet_of("{}[]\",:0123456789.e-nultrfas ");
  damage.any_byte_too = true;
  // Results are ignored because a changed digit can still leave a valid document. The readers only
  // have to return without crashing.
  tavlo::testing::for_each_mutation(valid, 2000, damage, 7, [](const std::string& d) {
    (void)read_memory_snapshot(d);
    (void)read_graph_edge(d);
  });
}

}  // namespace
}  // namespace helvodb
