// Points, scroll pages, searches and sparse vectors through the command frame: the answers'
// exact forms (ids as numbers, 2.0, null for NaN), the updated event of a successful write only,
// the one engine call of a batch, and the readers' refusals.

#include <gtest/gtest.h>

#include <string>

#include "base/call_counts.h"
#include "command_fixture.h"
#include "helvodb/core/json_values.h"
#include "helvodb/core/point_forms.h"
#include "helvodb_commands/answers.h"
#include "helvodb_commands/command_helpers.h"
#include "records/json/text_reader.h"

namespace tavlo::helvodb_commands {
namespace {

using testing::CommandFixture;
using testing::json_answer;
using testing::object_error;
using testing::plain_error;

// ASSERT_EQ in a void helper leaves only the helper, so after a failed creation the calling test
// still runs on and reports further failures. The dimension goes into the request as text, which
// lets one helper serve both the 2 and the 3 component tests.
void make_docs(CommandFixture& f, int dimension = 2) {
  ASSERT_EQ(f.ok("create_collection",
                 R"({"request":{"name":"docs","dimension":)" + std::to_string(dimension) + "}}")
                .front(),
            '{');
  // Taking the events also empties the record, so the creation's own events can't be counted among
  // those a test checks later.
  f.events.take();
}

TEST(PointCommandsTest, AnUpsertAnnouncesItsCountAndAFailedOneNothing) {
  CommandFixture f;
  make_docs(f);
  // The three points use the three accepted forms: an object without a payload, an object with a
  // null one, and an array of id, vector, payload. All are counted alike, hence "3".
  EXPECT_EQ(f.ok("upsert", R"({"request":{"collection":"docs","points":[
      {"id":1,"vector":[1,0]},{"id":2,"vector":[0,1],"payload":null},[3,[1,1],{"b":1,"a":2}]]}})"),
            "3");
  auto events = f.events.take();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].first, "helvodb://collection-updated");
  EXPECT_EQ(events[0].second, R"({"collection":"docs","operation":"upsert","count":3})");
  // The arguments are well formed here and the vector fails only against the collection's
  // dimension, so the refusal is an error object with a code.
  EXPECT_EQ(
      f.call("upsert", R"({"request":{"collection":"docs","points":[{"id":4,"vector":[1]}]}})"),
      object_error(
          R"({"code":"HELVO-004","message":"Database error: [HELVO-004] Vector dimension mismatch: expected 2, got 1"})"));
  EXPECT_EQ(f.call("upsert", R"({"request":{"collection":"nope","points":[]}})").kind,
            CommandReply::Kind::error_object);
  // The object form may leave the payload out, but the array form must hold all three elements.
  // The fault is found while the arguments are read, so the reply is plain text and not a coded
  // object.
  EXPECT_EQ(f.call("upsert", R"({"request":{"collection":"docs","points":[[4,[1,2]]]}})"),
            plain_error("invalid args `request` for command `upsert`: invalid length 2, expected "
                        "struct PointInput with 3 elements"));
  // One take covers the three refused calls above: had any of them announced itself, its event
  // would still be waiting here.
  EXPECT_TRUE(f.events.take().empty());
  // Points of this command are pairs of id and payload, with no vector. The event carries the
  // command's own name, so a listener can tell it from a full upsert.
  EXPECT_EQ(f.ok("upsert_metadata", R"({"request":{"collection":"docs","points":[[1,null]]}})"),
            "1");
  events = f.events.take();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].second, R"({"collection":"docs","operation":"upsert_metadata","count":1})");
}

TEST(PointCommandsTest, GetPointsAnswersEachIdInOrder) {
  CommandFixture f;
  make_docs(f);
  // The second id is the largest 64-bit unsigned value. A double can't hold it exactly, so an id
  // that passed through one would come back changed.
  ASSERT_EQ(f.ok("upsert", R"({"request":{"collection":"docs","points":[
      {"id":5,"vector":[0.1,2],"payload":{"b":1,"a":2}},{"id":18446744073709551615,"vector":[1,1]}]}})"),
            "2");
  // The answer lines up with the request by position: id 5 asked twice is answered twice, and the
  // unknown 99 leaves a null in its place instead of shortening the list. Payload keys come back
  // sorted ("a" before "b"), and 0.1 keeps its short form although the whole number 2 gains a
  // fraction.
  EXPECT_EQ(
      f.ok("get_points",
           R"({"request":{"collection":"docs","ids":[5,5,99,18446744073709551615]}})"),
      R"([{"id":5,"vector":[0.1,2.0],"payload":{"a":2,"b":1}},{"id":5,"vector":[0.1,2.0],"payload":{"a":2,"b":1}},null,)"
      R"({"id":18446744073709551615,"vector":[1.0,1.0],"payload":null}])");
  EXPECT_EQ(f.ok("get_points", R"({"request":{"collection":"docs","ids":[]}})"), "[]");
  // Deleting is not strict: 77 was never stored, yet the call succeeds and 5 is still removed, as
  // the next lookup shows.
  EXPECT_EQ(f.ok("delete_points", R"({"request":["docs",[5,77]]})"), "null");
  EXPECT_EQ(f.ok("get_points", R"({"request":["docs",[5]]})"), "[null]");
  // Ids must be written as unsigned integers. Even 7.0 is refused, though its value is whole, and
  // so is a number in quotes; all four fail as argument errors in plain text.
  for (const char* bad : {"1.5", "-1", "\"7\"", "7.0"}) {
    EXPECT_EQ(f.call("get_points",
                     std::string(R"({"request":{"collection":"docs","ids":[)") + bad + "]}}")
                  .kind,
              CommandReply::Kind::error_text)
        << bad;
  }
}

TEST(PointCommandsTest, ScrollPagesThroughIdsWithItsCursor) {
  CommandFixture f;
  make_docs(f);
  // The ids go in as 3, 1, 5, 2, 4, so pages in ascending order can't come from insertion order.
  ASSERT_EQ(
      f.ok("upsert", R"({"request":{"collection":"docs","points":[[3,[1,1],null],[1,[1,1],null],
      [5,[1,1],null],[2,[1,1],null],[4,[1,1],null]]}})"),
      "5");
  auto ids_of = [&](const std::string& request) { return f.ok("scroll_collection", request); };
  // The cursor is the last id on the page and not an offset: ids 1 and 2 give cursor 2, and the
  // next page starts after that id.
  EXPECT_EQ(
      ids_of(R"({"request":{"collection":"docs","batchSize":2}})"),
      R"({"points":[{"id":1,"vector":[1.0,1.0],"payload":null},{"id":2,"vector":[1.0,1.0],"payload":null}],"nextCursor":2})");
  // In array form the cursor comes before the page size, so this reads as "after id 2, two points"
  // and yields 3 and 4.
  EXPECT_EQ(
      ids_of(R"({"request":["docs",2,2]})"),
      R"({"points":[{"id":3,"vector":[1.0,1.0],"payload":null},{"id":4,"vector":[1.0,1.0],"payload":null}],"nextCursor":4})");
  // A page that is not full still carries a cursor. A caller can't take the short page as the end
  // signal from the cursor alone and has to ask once more.
  EXPECT_EQ(ids_of(R"({"request":["docs",4,2]})"),
            R"({"points":[{"id":5,"vector":[1.0,1.0],"payload":null}],"nextCursor":5})");
  // Past the last id the points are empty and nextCursor is left out altogether, not written as
  // null. Its absence is what ends a scroll loop.
  EXPECT_EQ(ids_of(R"({"request":["docs",5,2]})"), R"({"points":[]})");
  // A one-element array scrolls from the start with pages of 100.
  const std::string whole = ids_of(R"({"request":["docs"]})");
  EXPECT_NE(whole.find(R"("id":5)"), std::string::npos);
  // The expected tail is exactly 16 characters long. With five points on one page, the cursor is
  // again the highest id, 5.
  EXPECT_EQ(whole.substr(whole.size() - 16), R"(,"nextCursor":5})");
  // Zero is a valid number for the argument reader and is refused later as a configuration error,
  // whereas the null below already has the wrong type and gets a plain text refusal.
  EXPECT_EQ(
      f.call("scroll_collection", R"({"request":{"collection":"docs","batchSize":0}})"),
      object_error(
          R"({"code":"HELVO-009","message":"Database error: [HELVO-009] Configuration error: batch_size must be greater than 0"})"));
  EXPECT_EQ(
      f.call("scroll_collection", R"({"request":{"collection":"docs","batchSize":null}})").kind,
      CommandReply::Kind::error_text);
  EXPECT_EQ(f.call("scroll_collection", R"({"request":{"collection":"nope","filter":{"x":1}}})")
                .body.substr(0, 25),
            R"({"code":"INVALID_CONFIG",)");
}

TEST(SearchCommandsTest, SearchAnswersNumbersIdsAndItsErrors) {
  CommandFixture f;
  make_docs(f, 3);
  ASSERT_EQ(f.ok("upsert", R"({"request":{"collection":"docs","points":[
      {"id":18446744073709551615,"vector":[1,0,0],"payload":{"t":"a"}},{"id":2,"vector":[0,1,0]}]}})"),
            "2");
  // The time taken differs from run to run, so only the first 82 characters are compared, which
  // end inside the timingMs key.
  const std::string found =
      f.ok("search", R"({"request":{"collection":"docs","vector":[1,0,0],"topK":1}})");
  EXPECT_EQ(
      found.substr(0, 82),
      R"({"results":[{"id":18446744073709551615,"score":1.0,"payload":{"t":"a"}}],"timingMs)");
  EXPECT_EQ(f.call("search", R"({"request":{"collection":"x","vector":[1,0,0]}})"),
            object_error(R"({"code":"HELVO-002","message":"Collection 'x' not found"})"));
  EXPECT_EQ(
      f.call("search", R"({"request":{"collection":"docs","vector":[1,0]}})"),
      object_error(
          R"({"code":"HELVO-004","message":"Database error: [HELVO-004] Vector dimension mismatch: expected 3, got 2"})"));
  // topK may be left out, as the calls above do, but an explicit null does not count as left out.
  EXPECT_EQ(
      f.call("search", R"({"request":{"collection":"docs","vector":[1,0,0],"topK":null}})"),
      plain_error("invalid args `request` for command `search`: invalid type: null, expected u64"));
  // The array form lists collection, vector and topK first, then accepts null in the fourth place
  // and a quality name in the fifth. The answer is a bare array without payloads or timing.
  EXPECT_EQ(f.ok("search_ids", R"({"request":["docs",[0,1,0],1,null,"fast"]})"),
            R"([{"id":2,"score":1.0}])");
  // Both the filter and the collection are wrong. An unknown collection alone gives HELVO-002, as
  // above, so INVALID_CONFIG shows that the filter is converted before the collection is looked
  // up.
  EXPECT_EQ(f.call("search", R"({"request":{"collection":"nope","vector":[1],"filter":{"bad":1}}})")
                .body.substr(0, 25),
            R"({"code":"INVALID_CONFIG",)");
}

TEST(SearchCommandsTest, BatchSearchAsksOnceForTheLargestTopKAndCutsEachEntry) {
  CommandFixture f;
  make_docs(f, 2);
  std::string points;
  // Nine points are enough to fill the larger topK of 7, so a shorter result can only come from
  // cutting. Each vector is [1,i], which keeps all directions distinct.
  for (int i = 1; i <= 9; ++i) {
    points += (i > 1 ? "," : "") + std::string("[") + std::to_string(i) + ",[1," +
              std::to_string(i) + "],null]";
  }
  ASSERT_EQ(f.ok("upsert", R"({"request":{"collection":"docs","points":[)" + points + "]}}"), "9");
  // The counters are set up after the upsert and before the search, so that they observe the batch
  // call alone.
  const CallCounter batches(CountedCall::vector_batch_search);
  const CallCounter asked(CountedCall::vector_batch_results_asked);
  const CallCounter single(CountedCall::vector_search);
  const std::string answer =
      f.ok("batch_search",
           R"({"request":{"collection":"docs","searches":[{"vector":[1,1],"topK":3},[[1,2],7]]}})");
  // One engine call for both queries, asked for the larger topK, and no search of its own.
  EXPECT_EQ(batches.count(), 1U);
  // The engine is asked for max(3, 7) = 7 results, not for 3 + 7 = 10.
  EXPECT_EQ(asked.count(), 7U);
  EXPECT_EQ(single.count(), 0U);
  ASSERT_EQ(answer.front(), '[');
  auto parsed = records::json::parse(answer);
  ASSERT_TRUE(parsed.has_value()) << answer;
  ASSERT_EQ(parsed->as_array().size(), 2U);
  // The first entry is cut back to its own topK of 3 although the engine was asked for 7; the
  // second keeps all 7.
  EXPECT_EQ(parsed->as_array()[0].find("results")->as_array().size(), 3U);
  EXPECT_EQ(parsed->as_array()[1].find("results")->as_array().size(), 7U);
  // Both entries were answered by one engine call, so they report the same time.
  EXPECT_EQ(*parsed->as_array()[0].find("timingMs"), *parsed->as_array()[1].find("timingMs"));
  // An entry with a quality runs the entries one by one instead.
  const CallCounter each(CountedCall::vector_search);
  const std::string one_by_one = f.ok(
      "batch_search",
      R"({"request":{"collection":"docs","searches":[{"vector":[1,1],"topK":3},{"vector":[1,2],"quality":""}]}})");
  ASSERT_EQ(one_by_one.front(), '[') << one_by_one;
  // Two entries make two single searches, and the batch count stays at the 1 left by the first
  // request.
  EXPECT_EQ(each.count(), 2U);
  EXPECT_EQ(batches.count(), 1U);
  EXPECT_EQ(f.ok("batch_search", R"({"request":{"collection":"docs","searches":[]}})"), "[]");
  // Having nothing to search does not skip the collection check: an empty list on an unknown
  // collection is still an error.
  EXPECT_EQ(f.call("batch_search", R"({"request":{"collection":"nope","searches":[]}})"),
            object_error(R"({"code":"HELVO-002","message":"Collection 'nope' not found"})"));
}

TEST(SearchCommandsTest, ScoresAreWrittenWithAFractionAndNaNAsNull) {
  // JSON has no NaN, so such a score has to become null, and a missing payload is written as null
  // as well. The timing is passed in here, which lets the whole answer be compared exactly.
  const SearchResultRow rows[] = {
      {18446744073709551615ULL, 2.0F, std::nullopt},
      {7, std::numeric_limits<float>::quiet_NaN(), records::json::Value(1)}};
  EXPECT_EQ(
      search_response(rows, 1.5),
      R"({"results":[{"id":18446744073709551615,"score":2.0,"payload":null},{"id":7,"score":null,"payload":1}],"timingMs":1.5})");
  // Node id 0 and a fused score of 0.0 are real values and must be written as numbers; only the
  // empty optionals turn into null.
  const QueryResultRow query[] = {
      {0, std::nullopt, std::nullopt, 0.0F, std::nullopt, records::json::Value(3)}};
  std::string out;
  append_query_rows(out, query);
  EXPECT_EQ(
      out,
      R"([{"nodeId":0,"vectorScore":null,"graphScore":null,"fusedScore":0.0,"bindings":null,"columnData":3}])");
}

TEST(SearchCommandsTest, FusionNamesAndParameters) {
  struct Case {
    const char* name;
    const char* params;
    std::string outcome;
  };
  // Turns a strategy or an error into one text so that a single table can hold both outcomes. The
  // constexpr branches are needed because only some alternatives have k or avg_weight, and a type
  // not listed ends as "other", which matches no case.
  auto describe = [](const HelvoDbResult<helvodb::FusionStrategy>& s) -> std::string {
    if (!s) return s.error().message();
    return std::visit(
        [](const auto& v) -> std::string {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, helvodb::fusion::Rrf>)
            return "rrf " + std::to_string(v.k);
          if constexpr (std::is_same_v<V, helvodb::fusion::Weighted>)
            return "weighted " + std::to_string(v.avg_weight);
          if constexpr (std::is_same_v<V, helvodb::fusion::RelativeScore>) return "relative";
          if constexpr (std::is_same_v<V, helvodb::fusion::Average>) return "average";
          if constexpr (std::is_same_v<V, helvodb::fusion::Maximum>) return "maximum";
          return "other";
        },
        *s);
  };
  // An unusable k (10.0, -5 or "10") silently falls back to 60, but an integer above 4294967295 is
  // an error. If avgWeight is present it wins over avg_weight even when it is not a number, giving
  // 0.6 and not 0.2. Names ignore case, yet the dotted capital İ lowers to i plus a combining dot,
  // so that name does not become "maximum".
  const Case cases[] = {
      {"RRF", "null", "rrf 60"},
      {"rrf", R"({"k":10})", "rrf 10"},
      {"rrf", R"({"k":10.0})", "rrf 60"},
      {"rrf", R"({"k":-5})", "rrf 60"},
      {"rrf", R"({"k":"10"})", "rrf 60"},
      {"rrf", R"({"k":4294967295})", "rrf 4294967295"},
      {"rrf", R"({"k":4294967296})",
       "Invalid configuration: RRF k value 4294967296 exceeds u32 range"},
      {"Rsf", "null", "relative"},
      {"weighted", R"({"avgWeight":"0.2","avg_weight":0.2})", "weighted 0.600000"},
      {"weighted", R"({"avg_weight":0.2})", "weighted 0.200000"},
      {"weighted", "[1]", "weighted 0.600000"},
      {"relative-score", "null",
       "Invalid configuration: Unknown fusion strategy: 'relative-score'. Valid strategies: rrf, "
       "average, maximum, weighted, relative_score, rsf"},
      {"MAXİMUM", "null",
       "Invalid configuration: Unknown fusion strategy: 'maxi\xCC\x87mum'. Valid strategies: rrf, "
       "average, maximum, weighted, relative_score, rsf"},
  };
  for (const Case& c : cases) {
    auto params = records::json::parse(c.params);
    ASSERT_TRUE(params.has_value());
    // A JSON null in the table stands for parameters not given at all, so it is passed as an empty
    // optional and not as a null value.
    std::optional<records::json::Value> p;
    if (!params->is_null()) p = *params;
    EXPECT_EQ(describe(parse_fusion_strategy(c.name, p)), c.outcome) << c.name << " " << c.params;
  }
}

TEST(SparseCommandsTest, KeysParseAsDecimalIndexesAndMerge) {
  // Indices and values are parallel arrays; printing them in stored order also checks that the
  // indexes come out ascending.
  auto convert = [](const char* json) -> std::string {
    auto v = records::json::parse(json);
    auto s = parse_sparse_vector_arg(*v);
    if (!s) return s.error().message();
    std::string out;
    for (std::size_t i = 0; i < s->indices.size(); ++i) {
      out += std::to_string(s->indices[i]) + "=" + std::to_string(s->values[i]) + " ";
    }
    return out;
  };
  EXPECT_EQ(convert(R"({"3":0.5,"1":0.25})"), "1=0.250000 3=0.500000 ");
  // All three spellings read as index 7, so their values add up: 1 + 2 + 3 = 6. The entry for
  // index 2 is zero and is dropped.
  EXPECT_EQ(convert(R"({"7":1,"+7":2,"007":3,"2":0})"), "7=6.000000 ");
  // Zeros are dropped after merging: 1 + -1 = 0 leaves no entry for index 7.
  EXPECT_EQ(convert(R"({"7":1,"+7":-1})"), "");
  EXPECT_EQ(convert(R"({"4294967295":1})"), "4294967295=1.000000 ");
  EXPECT_EQ(convert("{}"), "");
  // A leading plus and leading zeros are accepted above, but a sign of minus, a space, a fraction,
  // trailing letters or a value of 2^32 are not. The message repeats the key as it was written.
  for (const char* key : {"-1", " 1", "4294967296", "", "+", "1.5", "1a"}) {
    EXPECT_EQ(convert((std::string("{\"") + key + "\":1}").c_str()),
              std::string("Invalid configuration: Sparse vector key '") + key +
                  "' is not a valid u32 dimension index")
        << key;
  }
}

TEST(SparseCommandsTest, SparseUpsertSearchAndTheHybrid) {
  CommandFixture f;
  make_docs(f, 2);
  // A plain sparse search needs the index and fails without it, unlike the hybrid below.
  EXPECT_EQ(
      f.call("sparse_search", R"({"request":{"collection":"docs","sparseVector":{"1":1}}})"),
      object_error(
          R"({"code":"HELVO-009","message":"Database error: [HELVO-009] Configuration error: Sparse index '<default>' not found"})"));
  // Without a sparse index the hybrid answers the dense half alone.
  const std::string dense_only =
      f.ok("hybrid_sparse_search",
           R"({"request":{"collection":"docs","vector":[1,0],"sparseVector":{"1":1}}})");
  // No point is stored yet, so the dense half is an empty list; what counts is that the call
  // succeeds.
  EXPECT_EQ(dense_only.substr(0, 13), R"({"results":[])");
  EXPECT_EQ(
      f.call("sparse_upsert", R"({"request":{"collection":"docs","points":[
      {"id":1,"vector":[1,0],"sparseVector":{"1":1}},{"id":2,"vector":[0,1],"sparseVector":{"-1":1}}]}})"),
      object_error(
          R"({"code":"INVALID_CONFIG","message":"Invalid configuration: Sparse vector key '-1' is not a valid u32 dimension index"})"));
  // Point 1 was valid, but the bad key in point 2 refuses the whole request. Nothing may be stored
  // from it, and no event sent.
  EXPECT_EQ(f.ok("get_points", R"({"request":["docs",[1]]})"), "[null]");
  EXPECT_TRUE(f.events.take().empty());
  // In array form the sparse vector is the fourth element and may be left out, so point 3 is
  // stored with a dense vector only and still counts.
  EXPECT_EQ(f.ok("sparse_upsert", R"({"request":{"collection":"docs","points":[
      {"id":1,"vector":[1,0],"sparseVector":{"1":1}},[2,[0,1],{"k":1},{"2":1}],[3,[1,1],null]]}})"),
            "3");
  const auto events = f.events.take();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].second, R"({"collection":"docs","operation":"sparse_upsert","count":3})");
  // Only point 2 has index 2, and 1 * 1 gives its score of 1.0.
  EXPECT_EQ(f.ok("sparse_search", R"({"request":["docs",{"2":1},5,null]})").substr(0, 38),
            R"({"results":[{"id":2,"score":1.0,"paylo)");
  EXPECT_EQ(
      f.call("hybrid_sparse_search",
             R"({"request":{"collection":"docs","vector":[1],"sparseVector":{"2":1}}})"),
      object_error(
          R"({"code":"HELVO-004","message":"Database error: [HELVO-004] Vector dimension mismatch: expected 2, got 1"})"));
  // A value of the wrong type is caught while the arguments are read and gives plain text, whereas
  // a bad key, as in the upsert above, is found in conversion and gives an INVALID_CONFIG object.
  EXPECT_EQ(
      f.call("sparse_search", R"({"request":{"collection":"docs","sparseVector":{"2":"x"}}})"),
      plain_error("invalid args `request` for command `sparse_search`: invalid type: string \"x\", "
                  "expected f32"));
}

}  // namespace
}  // namespace tavlo::helvodb_commands
