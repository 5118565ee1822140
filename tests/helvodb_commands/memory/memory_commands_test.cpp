// The agent-memory commands through the frame, on a fake clock: their answers, the refusals of
// the request readers, the snapshot listing on disk, expiry and consolidation, and simultaneous
// snapshots.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../command_fixture.h"
#include "helvodb/database/database.h"
#include "records/json/text_reader.h"

namespace tavlo::helvodb_commands {
namespace {

namespace fs = std::filesystem;
using testing::CommandFixture;
using testing::json_answer;
using testing::object_error;

// Start of the fake clock in whole seconds since the epoch. It lies above the signed 32-bit
// maximum of 2147483647, so expiry times need a wider type.
constexpr std::int64_t kStart = 4'000'000'000;

// A 384-value embedding along `axis`, as JSON.
std::string embedding(std::size_t axis, std::size_t length = 384) {
  // The axis wraps at the length: axis 1500 of 384 gives position 348. Vectors on different axes
  // are orthogonal and score 0.0 by cosine, those on the same axis 1.0. With length 0 the loop
  // body never runs, so the modulo is not evaluated and the result is "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < length; ++i) {
    if (i != 0) out += ',';
    out += i == axis % length ? "1" : "0";
  }
  return out + "]";
}

// Each test gets its own command fixture, and with it its own memory, plus a clock that moves only
// when the test adds to `seconds`. Tests can therefore reach an expiry time exactly, without
// sleeping.
class MemoryCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda holds its own shared pointer to the counter. Members are destroyed in reverse
    // order, so `seconds` goes before `f`, and this copy keeps the counter alive for as long as
    // the clock can still be called.
    f.state().memory_slot->clock = [s = seconds] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(s->load()));
    };
  }
  std::string ok(std::string_view command, const std::string& args = "{}") {
    return f.ok(command, args);
  }
  CommandReply call(std::string_view command, const std::string& args = "{}") {
    return f.call(command, args);
  }
  fs::path snapshots() const { return f.database_dir() / "_memory_snapshots"; }

  CommandFixture f;
  // Atomic because commands may read the clock from several threads at once, as in the test of
  // simultaneous snapshots.
  std::shared_ptr<std::atomic<std::int64_t>> seconds =
      std::make_shared<std::atomic<std::int64_t>>(kStart);
};

// The length check applies to storing as well as querying, and to requests written as an object or
// as a positional array. An empty embedding is answered as length 0, not as a missing field.
TEST_F(MemoryCommandsTest, WrongEmbeddingLengthIsDimensionMismatch) {
  const CommandReply want = object_error(
      R"({"code":"DIMENSION_MISMATCH","message":"Invalid embedding dimension: expected 384, got 383"})");
  EXPECT_EQ(call("semantic_store",
                 R"({"request":{"id":1,"content":"x","embedding":)" + embedding(0, 383) + "}}"),
            want);
  EXPECT_EQ(call("semantic_query", R"({"request":[)" + embedding(0, 383) + "]}"), want);
  EXPECT_EQ(call("procedural_learn", R"({"request":[1,"p",[],)" + embedding(0, 383) + "]}"), want);
  EXPECT_EQ(
      call("episodic_record",
           R"({"request":{"eventId":1,"content":"e","timestamp":1,"embedding":[]}})"),
      object_error(
          R"({"code":"DIMENSION_MISMATCH","message":"Invalid embedding dimension: expected 384, got 0"})"));
  EXPECT_EQ(ok("semantic_dimension"), "384");
}

// The mismatched collection must exist before the first command, because that command builds the
// memory. Commands that carry no embedding, such as semantic_dimension, fail in the same way since
// they need the memory too.
TEST(MemoryCommandsDimensionTest, AMemoryCollectionOf768FailsEveryMemoryCommand) {
  CommandFixture f;
  {
    // The scope closes this handle before the commands open the directory themselves.
    auto db = helvodb::Database::open(f.database_dir()).value();
    ASSERT_TRUE(db->create_collection("_semantic_memory", 768, helvodb::DistanceMetric::Cosine,
                                      helvodb::StorageMode::Full)
                    .has_value());
  }
  const std::string e = embedding(0);
  // The arguments are well formed for their commands, so the answer comes from building the memory
  // and not from a request reader.
  const std::pair<const char*, std::string> calls[] = {
      {"semantic_store", R"({"request":[1,"x",)" + e + "]}"},
      {"semantic_store_with_ttl", R"({"request":[1,"x",)" + e + ",5]}"},
      {"semantic_query", R"({"request":[)" + e + "]}"},
      {"semantic_delete", R"({"request":[1]})"},
      {"semantic_dimension", "{}"},
      {"semantic_serialize", "{}"},
      {"semantic_deserialize", R"({"data":[]})"},
      {"episodic_record", R"({"request":[1,"e",5,)" + e + "]}"},
      {"episodic_recent", R"({"request":{}})"},
      {"episodic_older_than", R"({"request":[5]})"},
      {"episodic_recall_similar", R"({"request":[)" + e + "]}"},
      {"episodic_delete", R"({"request":[1]})"},
      {"episodic_serialize", "{}"},
      {"episodic_deserialize", R"({"data":[]})"},
      {"procedural_learn", R"({"request":[1,"p",[],)" + e + "]}"},
      {"procedural_recall", R"({"request":[)" + e + "]}"},
      {"procedural_reinforce", R"({"request":[1,true]})"},
      {"procedural_list_all", "{}"},
      {"procedural_delete", R"({"request":[1]})"},
      {"procedural_serialize", "{}"},
      {"procedural_deserialize", R"({"data":[]})"},
      {"memory_set_ttl", R"({"request":["semantic",1,5]})"},
      {"memory_auto_expire", "{}"},
      {"memory_evict_low_confidence", R"({"request":[0.5]})"},
      {"memory_snapshot", "{}"},
      {"memory_list_snapshot_versions", "{}"},
      {"memory_load_latest_snapshot", "{}"},
      {"memory_load_snapshot_version", R"({"request":[1]})"},
      {"memory_query_semantic", R"({"request":["SELECT * FROM m"]})"},
      {"memory_query_episodic", R"({"request":["SELECT * FROM m"]})"},
      {"memory_query_procedural", R"({"request":["SELECT * FROM m"]})"},
  };
  const CommandReply want = object_error(
      R"({"code":"DIMENSION_MISMATCH","message":"Invalid embedding dimension: expected 768, got 384"})");
  for (const auto& [command, args] : calls) {
    // Guards the table itself: a typing error in one of the hand-built JSON strings stops the test
    // here instead of showing up as a puzzling reply.
    auto parsed = records::json::parse(args);
    ASSERT_TRUE(parsed.has_value()) << command;
    EXPECT_EQ(f.call(command, args), want) << command;
  }
}

TEST_F(MemoryCommandsTest, SemanticLifetimeSerializeAndDeserialize) {
  ASSERT_EQ(ok("semantic_store", R"({"request":[1,"kept",)" + embedding(0) + "]}"), "null");
  ASSERT_EQ(ok("semantic_store", R"({"request":[2,"doomed",)" + embedding(1) + "]}"), "null");
  // ttlSeconds 0 stores nothing and deletes the fact.
  ASSERT_EQ(ok("semantic_store_with_ttl", R"({"request":[2,"again",)" + embedding(1) + ",0]}"),
            "null");
  // Up to five hits are allowed, yet only fact 1 comes back. Its score is 0.0 because it lies on
  // axis 0 and the query on axis 1.
  EXPECT_EQ(ok("semantic_query", R"({"request":{"embedding":)" + embedding(1) + R"(,"topK":5}})"),
            R"([{"id":1,"score":0.0,"content":"kept"}])");
  // ttlSeconds 1: answered until its second has passed.
  ASSERT_EQ(ok("semantic_store_with_ttl", R"({"request":[3,"brief",)" + embedding(2) + ",1]}"),
            "null");
  EXPECT_EQ(ok("semantic_query", R"({"request":[)" + embedding(2) + ",1]}"),
            R"([{"id":3,"score":1.0,"content":"brief"}])");
  // The clock now stands exactly on the expiry time of fact 3, kStart + 1, and that already counts
  // as expired. With a limit of one, the next query answers fact 1, so an expired hit does not use
  // up the limit.
  seconds->fetch_add(1);
  EXPECT_EQ(ok("semantic_query", R"({"request":[)" + embedding(2) + ",1]}"),
            R"([{"id":1,"score":0.0,"content":"kept"}])");

  // The document is answered as a JSON array of byte values, which can be pasted back as `data`
  // unchanged.
  const std::string bytes = ok("semantic_serialize");
  ASSERT_TRUE(bytes.starts_with("[123,34,112,111,105,110,116,115,34")) << bytes.substr(0, 40);
  EXPECT_EQ(ok("semantic_deserialize", R"({"data":[]})"), "null");  // changes nothing
  // Comparing the whole text relies on unchanged content being serialized to identical bytes each
  // time.
  EXPECT_EQ(ok("semantic_serialize"), bytes);
  // Fact 1 is deleted first, so that the hit after deserializing can only come from the restored
  // document.
  ASSERT_EQ(ok("semantic_delete", R"({"request":{"id":1}})"), "null");
  ASSERT_EQ(ok("semantic_deserialize", R"({"data":)" + bytes + "}"), "null");
  EXPECT_EQ(ok("semantic_query", R"({"request":[)" + embedding(0) + ",1]}"),
            R"([{"id":1,"score":1.0,"content":"kept"}])");

  // Bytes that are not a memory document change nothing either.
  const CommandReply bad = call("semantic_deserialize", R"({"data":[110,111]})");
  // Two kinds of refusal are told apart here. Numbers that are valid bytes but no document get
  // past the request reader and fail in the memory, which gives an error object. A value of 256,
  // outside the byte range, or a string in place of the array is refused by the reader with plain
  // error text.
  EXPECT_EQ(bad.kind, CommandReply::Kind::error_object);
  EXPECT_TRUE(bad.body.starts_with(
      R"({"code":"INVALID_CONFIG","message":"Invalid configuration: IO error: )"))
      << bad.body;
  EXPECT_EQ(call("semantic_deserialize", R"({"data":[256]})").kind, CommandReply::Kind::error_text);
  EXPECT_EQ(call("semantic_deserialize", R"({"data":"x"})").kind, CommandReply::Kind::error_text);
  // The embedding is empty as well, which alone would give a DIMENSION_MISMATCH object. Plain text
  // in reply shows that the negative id is refused before the length is looked at.
  EXPECT_EQ(call("semantic_store", R"({"request":{"id":-1,"content":"x","embedding":[]}})").kind,
            CommandReply::Kind::error_text);
}

// Both episodes carry timestamp 100, so the id decides the order. The recent listing puts the
// larger id first, 9 before 5, and the older-than listing is its mirror image, 5 before 9.
TEST_F(MemoryCommandsTest, EpisodeOrdering) {
  ASSERT_EQ(ok("episodic_record",
               R"({"request":{"eventId":5,"content":"five","timestamp":100,"embedding":)" +
                   embedding(0) + "}}"),
            "null");
  ASSERT_EQ(ok("episodic_record", R"({"request":[9,"nine",100,)" + embedding(1) + "]}"), "null");
  EXPECT_EQ(
      ok("episodic_recent", R"({"request":{}})"),
      R"([{"id":9,"content":"nine","timestamp":100},{"id":5,"content":"five","timestamp":100}])");
  EXPECT_EQ(
      ok("episodic_older_than", R"({"request":{"timestamp":101}})"),
      R"([{"id":5,"content":"five","timestamp":100},{"id":9,"content":"nine","timestamp":100}])");
  // The two optional fields treat null differently: a null limit is refused, while a null
  // sinceTimestamp in the next call is accepted. A limit of 0 is valid and gives an empty list.
  EXPECT_EQ(call("episodic_recent", R"({"request":{"limit":null}})").kind,
            CommandReply::Kind::error_text);
  EXPECT_EQ(ok("episodic_recent", R"({"request":{"sinceTimestamp":null,"limit":0}})"), "[]");

  // A second fixture has a separate memory, so the episodes stored above cannot appear in these
  // listings.
  CommandFixture g;
  for (int t = 1; t <= 3; ++t) {
    // For t = 2 this sends id 2, content "e2", timestamp 2 and an embedding on axis 2.
    ASSERT_EQ(
        g.ok("episodic_record", "{\"request\":[" + std::to_string(t) + ",\"e" + std::to_string(t) +
                                    "\"," + std::to_string(t) + "," + embedding(t) + "]}"),
        "null");
  }
  // All three episodes are older than 4, and the limit keeps the oldest two.
  EXPECT_EQ(g.ok("episodic_older_than", R"({"request":{"timestamp":4,"limit":2}})"),
            R"([{"id":1,"content":"e1","timestamp":1},{"id":2,"content":"e2","timestamp":2}])");
  EXPECT_EQ(g.ok("episodic_recall_similar", R"({"request":[)" + embedding(3) + ",1]}"),
            R"([{"id":3,"content":"e3","timestamp":3,"score":1.0}])");
}

// Confidence stays within 0.0 and 1.0. A success adds 0.1, as the step from 0.5 to 0.6 further
// down shows, so 0.95 would reach 1.05 and is held at 1.0. A failure starting from 0.03 stops at
// 0.0 instead of going negative.
TEST_F(MemoryCommandsTest, Reinforcement) {
  const std::string e = embedding(0);
  struct Case {
    // The numbers are kept as text because they are pasted into the request and compared with the
    // printed answer, so their formatting is checked too.
    const char* start;
    const char* success;
    const char* end;
  } cases[] = {{"0.95", "true", "1.0"}, {"0.03", "false", "0.0"}};
  int id = 1;
  for (const Case& c : cases) {
    // Each case uses a new id, so the second procedure does not replace the first.
    const std::string sid = std::to_string(id++);
    ASSERT_EQ(ok("procedural_learn",
                 "{\"request\":[" + sid + ",\"p\",[\"s\"]," + e + "," + c.start + "]}"),
              "null");
    ASSERT_EQ(ok("procedural_reinforce", "{\"request\":[" + sid + "," + c.success + "]}"), "null");
    const std::string listed = ok("procedural_list_all");
    // A substring search is used because in the second round the listing holds both procedures.
    EXPECT_NE(listed.find("{\"id\":" + sid + ",\"name\":\"p\",\"steps\":[\"s\"],\"confidence\":" +
                          c.end + ",\"score\":0.0}"),
              std::string::npos)
        << listed;
  }
  // A procedure without a stored confidence starts at 0.5.
  const std::string doc = R"({"points":[{"id":7,"vector":)" + embedding(5) +
                          R"(,"payload":{"name":"bare"}}],"edges":[]})";
  std::string data = "[";
  for (std::size_t i = 0; i < doc.size(); ++i) {
    // The cast to unsigned char keeps each value within 0 to 255. Where char is signed, a byte
    // above 127 would otherwise turn negative and no longer be a byte value.
    data += (i ? "," : "") + std::to_string(static_cast<unsigned char>(doc[i]));
  }
  ASSERT_EQ(ok("procedural_deserialize", R"({"data":)" + data + "]}"), "null");
  // The empty list shows two things: deserializing replaced procedures 1 and 2, and procedure 7 is
  // not listed while it has no stored confidence.
  EXPECT_EQ(ok("procedural_list_all"), "[]");
  // Reinforcing starts from 0.5 and stores 0.6, and from then on procedure 7 is listed. Its
  // missing steps are answered as an empty array.
  ASSERT_EQ(ok("procedural_reinforce", R"({"request":{"procedureId":7,"success":true}})"), "null");
  EXPECT_EQ(ok("procedural_list_all"),
            R"([{"id":7,"name":"bare","steps":[],"confidence":0.6,"score":0.0}])");
  EXPECT_EQ(call("procedural_reinforce", R"({"request":{"procedureId":42,"success":true}})"),
            object_error(R"({"code":"NOT_FOUND","message":"Not found: Procedure 42"})"));
}

TEST_F(MemoryCommandsTest, SnapshotListingAndRestore) {
  // With no snapshots the listing is simply empty, while loading the latest one is an error.
  EXPECT_EQ(ok("memory_list_snapshot_versions"), "[]");
  EXPECT_EQ(
      call("memory_load_latest_snapshot"),
      object_error(
          R"({"code":"INVALID_CONFIG","message":"Invalid configuration: Snapshot error: Corrupted data: No snapshots found"})"));

  ASSERT_EQ(ok("episodic_record", R"({"request":[1,"kept",10,)" + embedding(0) + "]}"), "null");
  ASSERT_EQ(ok("memory_snapshot"), "1");
  // This episode is recorded after snapshot 1, so it must be gone once that snapshot is loaded.
  ASSERT_EQ(ok("episodic_record", R"({"request":[2,"later",20,)" + embedding(1) + "]}"), "null");
  // The answer is the version that was loaded. Loading replaces the current contents and does not
  // merge with them.
  EXPECT_EQ(ok("memory_load_latest_snapshot"), "1");
  EXPECT_EQ(ok("episodic_recent", R"({"request":{}})"),
            R"([{"id":1,"content":"kept","timestamp":10}])");

  // Numbering continues after the load, so together with the first there have been 17 snapshots.
  // The listing keeps the newest 16, versions 2 to 17.
  for (int i = 2; i <= 17; ++i) ASSERT_EQ(ok("memory_snapshot"), std::to_string(i));
  EXPECT_EQ(ok("memory_list_snapshot_versions"), "[2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]");
  // The oldest version is deleted from disk, not just left out of the listing.
  EXPECT_FALSE(fs::exists(snapshots() / "snapshot_00000001.hamm"));
  const CommandReply missing = call("memory_load_snapshot_version", R"({"request":{"version":1}})");
  // Only the start of the message is compared, because the rest is the detail of the failed file
  // access.
  EXPECT_TRUE(missing.body.starts_with(
      R"({"code":"INVALID_CONFIG","message":"Invalid configuration: Snapshot error: IO error: )"))
      << missing.body;
  EXPECT_EQ(call("memory_load_snapshot_version", R"({"request":{"version":-1}})").kind,
            CommandReply::Kind::error_text);
}

// A version number needs neither the eight-digit padding nor the absence of a plus sign, so
// `snapshot_7` and `snapshot_+3` count. An empty or negative number, a trailing `.tmp` and a
// capital S are passed over.
TEST_F(MemoryCommandsTest, SnapshotNamesOnDisk) {
  fs::create_directories(snapshots());
  for (const char* name :
       {"snapshot_7.hamm", "snapshot_+3.hamm", "snapshot_.hamm", "snapshot_-1.hamm",
        "snapshot_00000009.hamm.tmp", "Snapshot_00000001.hamm"}) {
    // A single byte of content is enough, since listing goes by file name and does not need a
    // loadable snapshot.
    std::ofstream(snapshots() / name) << "x";
  }
  EXPECT_EQ(ok("memory_list_snapshot_versions"), "[3,7]");
  // The next version is the highest listed one plus one, 7 + 1 = 8. Had the `.tmp` file with
  // number 9 been counted, the answer would be 10.
  EXPECT_EQ(ok("memory_snapshot"), "8");
}

TEST_F(MemoryCommandsTest, TtlKindsAndEviction) {
  const std::string e = embedding(0);
  ASSERT_EQ(ok("procedural_learn", R"({"request":[7,"p",[],)" + e + "]}"), "null");
  // The kind may be a plain string or an object with the kind as its single key and null as its
  // value. The request around it may be an object or a positional array. Each call sets the same
  // expiry, kStart + 60.
  for (const char* args : {R"({"request":{"kind":"procedural","id":7,"ttlSeconds":60}})",
                           R"({"request":{"kind":{"procedural":null},"id":7,"ttlSeconds":60}})",
                           R"({"request":["procedural",7,60]})"}) {
    EXPECT_EQ(ok("memory_set_ttl", args), "null") << args;
  }
  // Kind names are case-sensitive, the value beside a kind key must be null, the object must have
  // exactly one key, and a number is no kind at all.
  struct Refused {
    const char* args;
    const char* reason;
  } refused[] = {
      {R"({"request":["Procedural",7,60]})",
       "unknown variant `Procedural`, expected one of `semantic`, `episodic`, `procedural`"},
      {R"({"request":[{"procedural":1},7,60]})", "expected unit"},
      {R"({"request":[{},7,60]})", "expected map with a single key"},
      {R"({"request":[3,7,60]})", "expected string or map"},
  };
  for (const Refused& r : refused) {
    const CommandReply reply = call("memory_set_ttl", r.args);
    EXPECT_EQ(reply.kind, CommandReply::Kind::error_text) << r.args;
    // The reason is searched for within the reply, which leaves room for text around it.
    EXPECT_NE(reply.body.find(r.reason), std::string::npos) << reply.body;
  }
  EXPECT_NE(ok("procedural_list_all"), "[]");
  // Moves the clock exactly onto the expiry time. The procedure was still listed on the line
  // before and is now hidden.
  seconds->fetch_add(60);
  EXPECT_EQ(ok("procedural_list_all"), "[]");

  // These two confidences stand on either side of the eviction limit: 0.1 itself is kept, and
  // 0.09999 falls below it.
  ASSERT_EQ(ok("procedural_learn", R"({"request":[1,"edge",[],)" + e + ",0.1]}"), "null");
  ASSERT_EQ(ok("procedural_learn", R"({"request":[2,"weak",[],)" + e + ",0.09999]}"), "null");
  // The one expired procedure is number 7. Listing only hid it, and this run is what removes and
  // counts it. The one evicted is "weak".
  EXPECT_EQ(
      ok("memory_auto_expire"),
      R"({"semanticExpired":0,"episodicExpired":0,"proceduralExpired":1,"episodicConsolidated":0,"proceduralEvicted":1,"consolidationTruncated":false})");
  EXPECT_EQ(ok("procedural_list_all"),
            R"([{"id":1,"name":"edge","steps":[],"confidence":0.1,"score":0.0}])");
  // A caller can set a higher limit than the automatic run uses. With 1.0, the remaining procedure
  // at 0.1 goes as well.
  EXPECT_EQ(ok("memory_evict_low_confidence", R"({"request":{"minConfidence":1.0}})"), "1");
  // The limit has no default, so leaving it out is refused by the request reader.
  EXPECT_EQ(call("memory_evict_low_confidence", R"({"request":{}})").kind,
            CommandReply::Kind::error_text);
}

TEST_F(MemoryCommandsTest, FifteenHundredOldEpisodesConsolidateInTwoRuns) {
  // 604800 seconds are seven days, and the extra 100 put every episode clearly beyond that age.
  // Subtracting the id makes the timestamps distinct, from old - 1 down to old - 1500.
  const std::int64_t old = kStart - 604800 - 100;
  std::string doc = R"({"points":[)";
  for (int id = 1; id <= 1500; ++id) {
    if (id != 1) doc += ',';
    // Building one document avoids 1500 separate record calls. The stored payload names the text
    // `description`, although the commands answer it as `content`. Embeddings repeat every 384
    // ids, so ids 1 and 385 share a vector.
    doc += "{\"id\":" + std::to_string(id) + ",\"vector\":" + embedding(id) +
           ",\"payload\":{\"description\":\"e\",\"timestamp\":" + std::to_string(old - id) + "}}";
  }
  doc += "],\"edges\":[]}";
  std::string data = "[";
  for (std::size_t i = 0; i < doc.size(); ++i) {
    if (i != 0) data += ',';
    data += std::to_string(static_cast<unsigned char>(doc[i]));
  }
  ASSERT_EQ(ok("episodic_deserialize", R"({"data":)" + data + "]}"), "null");
  // One run handles at most 1000 of these episodes, and the truncated flag tells the caller that
  // some are left.
  EXPECT_EQ(
      ok("memory_auto_expire"),
      R"({"semanticExpired":0,"episodicExpired":0,"proceduralExpired":0,"episodicConsolidated":1000,"proceduralEvicted":0,"consolidationTruncated":true})");
  // The second run takes the remaining 1500 - 1000 = 500 and clears the flag.
  EXPECT_EQ(
      ok("memory_auto_expire"),
      R"({"semanticExpired":0,"episodicExpired":0,"proceduralExpired":0,"episodicConsolidated":500,"proceduralEvicted":0,"consolidationTruncated":false})");
  EXPECT_EQ(ok("episodic_recent", R"({"request":{}})"), "[]");
}

TEST_F(MemoryCommandsTest, EightSimultaneousSnapshotsAreDistinctAndLoadable) {
  ASSERT_EQ(ok("semantic_store", R"({"request":[1,"fact",)" + embedding(0) + "]}"), "null");
  // One slot per thread, sized beforehand, so the threads write their answers without a lock.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] { got[t] = f.ok("memory_snapshot"); });
  }
  for (std::thread& t : threads) t.join();
  // Which thread gets which number is open, so the answers are compared as a set. Two equal
  // answers would collapse into one and leave fewer than eight.
  const std::set<std::string> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct, (std::set<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
  // Eight versions stay below the 16 that are kept, so none has been removed before it is loaded.
  for (const std::string& v : distinct) {
    EXPECT_EQ(ok("memory_load_snapshot_version", R"({"request":[)" + v + "]}"), "null") << v;
  }
}

TEST_F(MemoryCommandsTest, MemoryQueriesDropExpiredRows) {
  // Ids 1 to 5 match the query below. Id 6 is there to be filtered out by its content.
  for (int id = 1; id <= 6; ++id) {
    const char* content = id <= 5 ? "match" : "other";
    ASSERT_EQ(ok("semantic_store", "{\"request\":[" + std::to_string(id) + ",\"" + content + "\"," +
                                       embedding(id) + "]}"),
              "null");
  }
  // A live expiry is stored in the payload and answered among its keys.
  ASSERT_EQ(ok("semantic_store_with_ttl", R"({"request":[5,"match",)" + embedding(5) + ",1000]}"),
            "null");
  // This episode shares its id with a fact that expires on the next line, to show that the two are
  // tracked separately.
  ASSERT_EQ(ok("episodic_record", R"({"request":[2,"same id",5,)" + embedding(0) + "]}"), "null");
  // A ttl of 0 puts the expiry at the current second, so the fact is expired at once without
  // moving the clock.
  ASSERT_EQ(ok("memory_set_ttl", R"({"request":["semantic",2,0]})"), "null");
  ASSERT_EQ(ok("memory_set_ttl", R"({"request":["semantic",4,0]})"), "null");
  const std::string rows =
      ok("memory_query_semantic",
         R"({"request":{"sql":"SELECT * FROM memories WHERE content = 'match' LIMIT 5"}})");
  auto parsed = records::json::parse(rows);
  ASSERT_TRUE(parsed.has_value()) << rows;
  ASSERT_TRUE(parsed->is_array()) << rows;
  // Collected as a set because the query asks for no particular row order.
  std::set<std::uint64_t> ids;
  for (const auto& row : parsed->as_array()) {
    const std::uint64_t id = row.find("nodeId")->as_unsigned();
    ids.insert(id);
    const auto& bindings = *row.find("bindings");
    EXPECT_EQ(bindings.find("content")->as_string(), "match") << rows;
    const auto* expires = bindings.find("_helvo_expires_at");
    // Only fact 5 was stored with a ttl, so it alone carries the expiry key, with the absolute
    // time kStart + 1000. The other rows must lack the key altogether, not hold it as null.
    if (id == 5) {
      ASSERT_NE(expires, nullptr) << rows;
      EXPECT_EQ(expires->as_unsigned(), static_cast<std::uint64_t>(kStart + 1000));
    } else {
      EXPECT_EQ(expires, nullptr) << rows;
    }
  }
  // Of the five matching facts, 2 and 4 have expired and are dropped from the answer.
  EXPECT_EQ(ids, (std::set<std::uint64_t>{1, 3, 5})) << rows;
  // Expiry is kept per kind: the episode with id 2 is still answered.
  const std::string episodes =
      ok("memory_query_episodic", R"({"request":["SELECT * FROM e LIMIT 10",{}]})");
  EXPECT_NE(episodes.find("\"nodeId\":2"), std::string::npos) << episodes;

  // A syntax error is a database error, so the code is HELVO-010, not INVALID_CONFIG.
  const CommandReply bad = call("memory_query_semantic", R"({"request":{"sql":"SELEC nothing"}})");
  EXPECT_EQ(bad.kind, CommandReply::Kind::error_object);
  EXPECT_TRUE(bad.body.starts_with(
      R"({"code":"HELVO-010","message":"Database error: [HELVO-010] Query error: [E)"))
      << bad.body;
  // The statement goes through the procedural query command but names the semantic collection. It
  // is refused as a query error, and the semantic query that follows confirms that the facts are
  // still there.
  const CommandReply write =
      call("memory_query_procedural", R"({"request":{"sql":"DROP COLLECTION _semantic_memory"}})");
  EXPECT_TRUE(write.body.starts_with(R"({"code":"HELVO-010")")) << write.body;
  EXPECT_NE(ok("semantic_query", R"({"request":[)" + embedding(1) + "]}"), "[]");
  // Leaving `params` out is allowed, as the queries above show, but an explicit null is refused.
  EXPECT_EQ(
      call("memory_query_semantic", R"({"request":{"sql":"SELECT * FROM m","params":null}})").kind,
      CommandReply::Kind::error_text);
  // No procedure was ever stored here, and the query answers an empty list instead of an error.
  EXPECT_EQ(ok("memory_query_procedural", R"({"request":["SELECT * FROM p"]})"), "[]");
}

}  // namespace
}  // namespace tavlo::helvodb_commands
