// "config.json": what the writer puts in the file byte for byte, what the reader takes and
// refuses, and how a save replaces the file.

#include "helvodb/collection/config.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/fs_fault_injection.h"
#include "support/hostile_input.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {

using std::chrono::seconds;

// A refusal is recorded as a non-fatal failure with the text and the error, and a default
// CollectionConfig comes back, so the calling test runs on and its later checks may fail as a
// consequence.
CollectionConfig read_ok(std::string_view text) {
  auto c = collection_config_from_json(text);
  EXPECT_TRUE(c.has_value()) << text << "\n" << (c ? "" : c.error().text());
  return c ? *c : CollectionConfig{};
}

// Returns an empty string when the writer refuses. A caller that checks a key is absent would then
// pass on the empty text, so the EXPECT here is what reports the failure.
std::string write_ok(const CollectionConfig& c) {
  auto text = collection_config_to_json(c);
  EXPECT_TRUE(text.has_value());
  return text ? *text : "";
}

// Returns the error text so that callers can search it for a phrase. Callers that only need the
// refusal itself drop the result.
std::string refusal(std::string_view text) {
  auto c = collection_config_from_json(text);
  EXPECT_FALSE(c.has_value()) << text;
  return c ? "" : c.error().text();
}

// The minimal file without its closing brace.
constexpr std::string_view kOpen =
    R"({"name": "docs", "dimension": 384, "metric": "Cosine", "point_count": 0)";

// The text is pasted in as it stands, so a non-empty extra has to bring its own leading comma.
// Nothing is checked here, which lets cases repeat a key or give one a value of the wrong type.
// With an empty extra the result equals kMinimal.
std::string with_base(std::string_view extra) {
  return std::string(kOpen) + std::string(extra) + "}";
}

constexpr std::string_view kMinimal =
    R"({"name": "docs", "dimension": 384, "metric": "Cosine", "point_count": 0})";

// Compared byte for byte, so key order, two-space indent and the lack of a final newline all
// count. Optional records that are unset leave no key, while pq_rescore_oversampling is written
// even at its default.
constexpr std::string_view kMinimalWritten = R"({
  "name": "docs",
  "dimension": 384,
  "metric": "Cosine",
  "point_count": 0,
  "schema_version": 1,
  "storage_mode": "full",
  "metadata_only": false,
  "pq_rescore_oversampling": 4
})";

TEST(CollectionConfigTest, MinimalFileReadsDefaultsAndWritesEightKeysPretty) {
  const CollectionConfig c = read_ok(kMinimal);
  EXPECT_EQ(c.name, "docs");
  EXPECT_EQ(c.dimension, 384U);
  EXPECT_EQ(c.metric, DistanceMetric::Cosine);
  EXPECT_EQ(c.schema_version, 1U);
  EXPECT_EQ(c.storage_mode, StorageMode::Full);
  EXPECT_FALSE(c.metadata_only);
  EXPECT_EQ(c.pq_rescore_oversampling, 4U);
  EXPECT_FALSE(c.graph_schema || c.embedding_dimension || c.hnsw_params || c.deferred_indexing ||
               c.async_index_builder || c.auto_reindex_config || c.streaming_config);
  EXPECT_TRUE(c.indexed_fields.empty());
  EXPECT_EQ(write_ok(c), kMinimalWritten);
  // The written file reads back to the same configuration and is written the same again.
  EXPECT_EQ(read_ok(kMinimalWritten), c);
  EXPECT_EQ(write_ok(read_ok(kMinimalWritten)), kMinimalWritten);
}

TEST(CollectionConfigTest, ArrayFormNeedsItsFirstFourElements) {
  // In array form the position stands for the key: name, dimension, metric, point_count, then the
  // members with defaults, in the order the rest of this test shows.
  EXPECT_EQ(read_ok(R"(["docs", 384, "Cosine", 0])"), read_ok(kMinimal));
  // The number in the message is how many elements were found, not how many were needed.
  const std::string too_short = refusal(R"(["docs", 384, "Cosine"])");
  EXPECT_NE(too_short.find("invalid length 3"), std::string::npos) << too_short;
  // Trailing elements take their defaults; more than sixteen are refused.
  const CollectionConfig c = read_ok(R"(["docs", 384, "Cosine", 0, 2, "sq8", true])");
  EXPECT_EQ(c.schema_version, 2U);
  EXPECT_EQ(c.storage_mode, StorageMode::SQ8);
  EXPECT_TRUE(c.metadata_only);
  EXPECT_EQ(c.pq_rescore_oversampling, 4U);
  // Seventeen elements. The first sixteen have to be valid for their positions, or the refusal
  // would come from one of them and not from the surplus 1 at the end.
  refusal(R"(["docs", 384, "Cosine", 0, 2, "full", false, null, null, 4, null, null, null,
              null, null, [], 1])");
}

TEST(CollectionConfigTest, RefusedValuesNameTheProblemWithPosition) {
  // The text is an owning string because with_base returns a temporary, and a view of it would
  // dangle once the table is built.
  struct Case {
    std::string text;
    std::string_view must_contain;
  };
  const std::vector<Case> cases = {
      {with_base(R"(, "name": "again")"), "duplicate field `name`"},
      {R"({"name": "docs", "dimension": 384, "point_count": 0})", "missing field `metric`"},
      {R"({"point_count": 0})", "missing field `name`"},
      {R"({"name": "d", "dimension": 1, "metric": "cosine", "point_count": 0})", "Euclidean"},
      {R"({"name": "d", "dimension": 1, "metric": "l2", "point_count": 0})", "unknown variant"},
      {with_base(R"(, "storage_mode": "pq")"), "productquantization"},
      {R"({"name": "d", "dimension": 384.0, "metric": "Cosine", "point_count": 0})", "u64"},
      {R"({"name": "d", "dimension": -1, "metric": "Cosine", "point_count": 0})", "u64"},
      {with_base(R"(, "schema_version": 4294967296)"), "u32"},
      {with_base(R"(, "metadata_only": null)"), "bool"},
      {with_base(R"(, "indexed_fields": null)"), "sequence"},
      {with_base(R"(, "hnsw_params": {"max_connections": 16, "ef_construction": 200})"),
       "missing field `max_elements`"},
      {with_base(R"(, "hnsw_params": {"max_connections": 16, "ef_construction": 200,
          "max_elements": 1, "alpha": null})"),
       "f32"},
      {with_base("") + " x", "trailing characters"},
      {"42", "struct CollectionConfig"},
      {"", "EOF"},
  };
  for (const Case& c : cases) {
    const std::string error = refusal(c.text);
    EXPECT_NE(error.find(c.must_contain), std::string::npos) << c.text << "\n-> " << error;
    // Every refusal has to carry a position, including the one for empty text.
    EXPECT_NE(error.find(" line "), std::string::npos) << error;
  }
}

TEST(CollectionConfigTest, AcceptedSpellingsAndAbsenceForms) {
  // An enum value may also be written as an object with one member, whose key is the variant name
  // and whose value is null.
  EXPECT_EQ(read_ok(with_base(R"(, "storage_mode": {"sq8": null})")).storage_mode,
            StorageMode::SQ8);
  EXPECT_EQ(read_ok(R"({"name": "d", "dimension": 1, "metric": {"Jaccard": null},
                        "point_count": 0})")
                .metric,
            DistanceMetric::Jaccard);
  // Explicit null survives a save and a reload; an absent key is 4.
  const CollectionConfig none = read_ok(with_base(R"(, "pq_rescore_oversampling": null)"));
  // Here null and absent differ: null reads as no value, absence as 4. The writer therefore has to
  // put out an explicit null, since dropping the key would turn no value into 4 on the next load.
  EXPECT_EQ(none.pq_rescore_oversampling, std::nullopt);
  const std::string written = write_ok(none);
  EXPECT_NE(written.find("\"pq_rescore_oversampling\": null"), std::string::npos) << written;
  EXPECT_EQ(read_ok(written).pq_rescore_oversampling, std::nullopt);
  // For graph_schema, null means the same as leaving the key out.
  EXPECT_EQ(read_ok(with_base(R"(, "graph_schema": null)")).graph_schema, std::nullopt);
  // Unknown members are skipped whatever they hold, at the top and inside records.
  const CollectionConfig c = read_ok(with_base(
      R"(, "comment": {"deep": [1, {"x": null}]}, "hnsw_params": {"comment": [true],
          "max_connections": 16, "ef_construction": 200, "max_elements": 100000})"));
  // Fatal, because the lines below dereference the optional.
  ASSERT_TRUE(c.hnsw_params);
  EXPECT_EQ(c.hnsw_params->storage_mode, StorageMode::Full);
  EXPECT_FLOAT_EQ(c.hnsw_params->alpha, 1.2F);
  // Records have an array form too. Three elements fill the required members, and storage_mode and
  // alpha fall back to the same defaults as in the object form.
  EXPECT_EQ(read_ok(with_base(R"(, "hnsw_params": [16, 200, 100000])")).hnsw_params, c.hnsw_params);
  // A whole number is accepted for a floating-point field, though the reverse, 384.0 for an
  // integer field, is refused.
  EXPECT_EQ(read_ok(with_base(R"(, "auto_reindex_config": {"param_divergence_threshold": 2})"))
                .auto_reindex_config->param_divergence_threshold,
            2.0);
}

TEST(CollectionConfigTest, NestedRecordsDefaultAndWriteAllTheirKeys) {
  const CollectionConfig c = read_ok(with_base(
      R"(, "embedding_dimension": 64, "hnsw_params": {"max_connections": 16,
          "ef_construction": 200, "max_elements": 100000}, "deferred_indexing": {},
          "async_index_builder": {}, "auto_reindex_config": {}, "streaming_config": [],
          "indexed_fields": ["title", "author", "title"])"));
  // An empty record still sets the optional and fills it with defaults, which is not the same as
  // an absent one. An empty array does this as well, as streaming_config shows.
  EXPECT_EQ(c.deferred_indexing, config_file::DeferredIndexerConfig{});
  EXPECT_EQ(c.deferred_indexing->merge_threshold, 1024U);
  // The same key has a different default in each record: 10000 here, 1024 in deferred_indexing.
  EXPECT_EQ(c.async_index_builder->merge_threshold, 10000U);
  EXPECT_EQ(c.auto_reindex_config->cooldown, seconds(3600));
  EXPECT_EQ(c.streaming_config->batch_size, 128U);
  // The file lists title, author, title. The reader sorts the names and drops the repeat.
  EXPECT_EQ(c.indexed_fields, (std::vector<std::string>{"author", "title"}));
  // Fixes the order of the optional keys among the others. Alpha is a float and must print as 1.2,
  // not as the longer digits of its value widened to double, and whole doubles keep their
  // fraction, as in 10.0. Inside a record an unset member is written as null, as with
  // segment_count, whereas an unset record at the top level has no key at all.
  EXPECT_EQ(write_ok(c), R"({
  "name": "docs",
  "dimension": 384,
  "metric": "Cosine",
  "point_count": 0,
  "schema_version": 1,
  "storage_mode": "full",
  "metadata_only": false,
  "embedding_dimension": 64,
  "pq_rescore_oversampling": 4,
  "hnsw_params": {
    "max_connections": 16,
    "ef_construction": 200,
    "max_elements": 100000,
    "storage_mode": "full",
    "alpha": 1.2
  },
  "deferred_indexing": {
    "enabled": false,
    "merge_threshold": 1024,
    "max_buffer_age_ms": 5000
  },
  "async_index_builder": {
    "merge_threshold": 10000,
    "segment_count": null
  },
  "auto_reindex_config": {
    "enabled": true,
    "param_divergence_threshold": 1.5,
    "min_size_for_reindex": 10000,
    "max_latency_regression_percent": 10.0,
    "max_recall_regression_percent": 2.0,
    "cooldown": 3600
  },
  "streaming_config": {
    "buffer_size": 10000,
    "batch_size": 128,
    "flush_interval_ms": 50
  },
  "indexed_fields": [
    "author",
    "title"
  ]
})");
  EXPECT_EQ(read_ok(write_ok(c)), c);
}

TEST(CollectionConfigTest, WriterRulesForCooldownFieldsAndNonFiniteFloats) {
  CollectionConfig c = read_ok(kMinimal);
  c.auto_reindex_config = AutoReindexConfig{};
  c.auto_reindex_config->cooldown = std::chrono::milliseconds(90500);
  // The cooldown is written in whole seconds and the rest is cut off: 90500 ms becomes 90, not 91.
  // The newline in the searched text makes sure the number ends there. Such a configuration does
  // not read back equal to itself.
  EXPECT_NE(write_ok(c).find("\"cooldown\": 90\n"), std::string::npos);
  EXPECT_EQ(read_ok(write_ok(c)).auto_reindex_config->cooldown, seconds(90));

  // Names held out of order or repeated are written sorted once; none at all leaves the key out.
  c.indexed_fields = {"z", "a", "z"};
  // Sorting and removing repeats happens in the writer too, so a list set directly in memory as z,
  // a, z comes out as a, z.
  EXPECT_NE(write_ok(c).find("\"indexed_fields\": [\n    \"a\",\n    \"z\"\n  ]"),
            std::string::npos);
  c.indexed_fields.clear();
  EXPECT_EQ(write_ok(c).find("indexed_fields"), std::string::npos);
  // An empty list reads the same as an absent key, so leaving the key out on writing loses
  // nothing.
  EXPECT_TRUE(read_ok(with_base(R"(, "indexed_fields": [])")).indexed_fields.empty());

  // Text is escaped as JSON requires, nothing more.
  c.name = "a\"b\\c\x01/é";
  EXPECT_NE(write_ok(c).find(R"("name": "a\"b\\c\u0001/é")"), std::string::npos);
  EXPECT_EQ(read_ok(write_ok(c)).name, c.name);

  // A float that is not finite is refused before anything is written.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    CollectionConfig n = read_ok(kMinimal);
    n.auto_reindex_config = AutoReindexConfig{};
    n.auto_reindex_config->max_recall_regression_percent = bad;
    auto text = collection_config_to_json(n);
    ASSERT_FALSE(text.has_value());
    EXPECT_NE(text.error().message().find("HELVO-012"), std::string::npos)
        << text.error().message();
  }
  CollectionConfig n = read_ok(kMinimal);
  // The same rule holds for single-precision members, here alpha, the last in the initializer.
  n.hnsw_params = config_file::HnswParams{16, 200, 1000, StorageMode::Full, std::nanf("")};
  EXPECT_FALSE(collection_config_to_json(n).has_value());
}

TEST(GraphSchemaFormTest, ReadsBothFormsAndRefusesWrongSpellings) {
  // The first node type is in array form, a name followed by its properties, and the second is in
  // object form with an unknown member to be skipped. The first also repeats the property age.
  const auto schema = graph_schema_from_json(R"({"schemaless": false,
      "node_types": [["Person", {"age": "integer", "age": {"float": null}, "v": "vector"}],
                     {"name": "Doc", "properties": {}, "extra": [1]}],
      "edge_types": [{"name": "wrote", "from_type": "Person", "to_type": "Doc",
                      "properties": {"year": "integer"}}]})");
  ASSERT_TRUE(schema.has_value()) << schema.error().text();
  ASSERT_EQ(schema->node_types.size(), 2U);
  // A repeated property name is no error, unlike a repeated field of a record: the last value
  // wins. So age is counted once and ends as Float, not Integer.
  EXPECT_EQ(schema->node_types[0].properties.size(), 2U);
  EXPECT_EQ(schema->node_types[0].properties.at("age"), PropertyType::Float);
  EXPECT_EQ(schema->node_types[0].properties.at("v"), PropertyType::Vector);
  EXPECT_EQ(schema->node_types[1].name, "Doc");

  struct Case {
    std::string_view text;
    std::string_view must_contain;
  };
  // Property types are lowercase and must match exactly, so both "Integer" and "int" are refused.
  // When an edge type lacks both ends, from_type is the one reported. Unlike the defaulted members
  // of the configuration, edge_types must be present even when it is empty. In array form a node
  // type takes exactly two elements: one gives a length error, three a trailing one.
  const Case cases[] = {
      {R"({"schemaless": true, "node_types": [["N", {"a": "Integer"}]], "edge_types": []})",
       "`string`, `integer`, `float`, `boolean`, `vector`"},
      {R"({"schemaless": true, "node_types": [["N", {"a": "int"}]], "edge_types": []})",
       "unknown variant"},
      {R"({"schemaless": true, "node_types": [], "edge_types": [{"name": "e",
           "from_type": "a", "properties": {}}]})",
       "missing field `to_type`"},
      {R"({"schemaless": true, "node_types": [], "edge_types": [{"name": "e",
           "properties": {}}]})",
       "missing field `from_type`"},
      {R"({"schemaless": true, "node_types": []})", "missing field `edge_types`"},
      {R"({"schemaless": true, "node_types": null, "edge_types": []})", "sequence"},
      {R"({"schemaless": true, "node_types": [["N"]], "edge_types": []})", "invalid length 1"},
      {R"({"schemaless": true, "node_types": [["N", {}, 1]], "edge_types": []})", "trailing"},
      {R"({"schemaless": true, "node_types": [["N", {"a": 3}]], "edge_types": []})", "expected"},
  };
  for (const Case& c : cases) {
    auto r = graph_schema_from_json(c.text);
    // Fatal, because error() may only be asked of a result that holds no value.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().text().find(c.must_contain), std::string::npos)
        << c.text << "\n-> " << r.error().text();
  }
}

TEST(GraphSchemaFormTest, RoundTripsThroughTheConfigurationFile) {
  CollectionConfig c = read_ok(kMinimal);
  c.graph_schema = GraphSchema{true, {}, {}};
  // Empty type lists are written as [] and not left out, since the reader requires both keys. The
  // comma after the closing brace shows that more keys follow the schema.
  EXPECT_NE(write_ok(c).find(R"(  "graph_schema": {
    "schemaless": true,
    "node_types": [],
    "edge_types": []
  },)"),
            std::string::npos)
      << write_ok(c);
  EXPECT_EQ(read_ok(write_ok(c)), c);
  // Covers an empty property map, an edge type with both ends on the same node type, and several
  // properties. Equality is checked on the configuration read back, so the order of properties in
  // the file is not fixed here.
  c.graph_schema = GraphSchema{false,
                               {NodeType{"Person", {}}},
                               {EdgeType{"knows",
                                         "Person",
                                         "Person",
                                         {{"since", PropertyType::Integer},
                                          {"weight", PropertyType::Float},
                                          {"note", PropertyType::String}}}}};
  const std::string text = write_ok(c);
  EXPECT_NE(text.find("\"properties\": {}"), std::string::npos);
  EXPECT_EQ(read_ok(text), c);
  // Counterpart of the checks above: with no schema set, the key does not appear.
  EXPECT_EQ(kMinimalWritten.find("graph_schema"), std::string::npos);
}

TEST(CollectionConfigTest, HostileTextGivesAnErrorNeverACrash) {
  // Deep nesting is refused at the top, in a record's place, and inside a skipped member at
  // the reader's depth limit.
  refusal(std::string(100000, '[') + std::string(100000, ']'));
  refusal(std::string(kOpen) + R"(, "hnsw_params": )" + std::string(100000, '{'));
  const std::string deep = std::string(kOpen) + R"(, "comment": )" + std::string(100000, '[');
  // The brackets are never closed, so a reader without a depth limit would run to the end of the
  // text and report that instead. The phrase proves that the limit stopped it, even while skipping
  // a value nobody needs.
  EXPECT_NE(refusal(deep).find("recursion limit"), std::string::npos) << refusal(deep);
  const std::string valid = write_ok(read_ok(with_base(
      R"(, "graph_schema": {"schemaless": false, "node_types": [["N", {"a": "string"}]],
          "edge_types": []}, "hnsw_params": [16, 200, 1000], "auto_reindex_config": {},
          "indexed_fields": ["a", "b"])")));
  // Every cut must fail because the closing brace is the last byte the writer puts out. If it
  // ended the file with a newline, the text without that newline would still be valid and this
  // check would fail.
  tavlo::testing::for_each_truncation(std::string_view(valid), [](std::string_view cut) {
    EXPECT_FALSE(collection_config_from_json(cut).has_value()) << cut;
  });
  tavlo::testing::Damage damage;
  // Mostly JSON punctuation, digits and the letters of null, so that a damaged text often stays
  // close to valid and gets deep into the reader.
  damage.alphabet = tavlo::testing::alphabet_of("{}[]\":,0-9.e nul");
  tavlo::testing::for_each_mutation(valid, 3000, damage, 47, [](const std::string& text) {
    auto c = collection_config_from_json(text);
    // Damage may leave a valid text, for instance with one digit changed, so being accepted is no
    // failure. The error case needs only to return normally.
    if (c) {
      // Whatever reads must write and read back to itself.
      auto again = collection_config_to_json(*c);
      if (again) {
        EXPECT_EQ(collection_config_from_json(*again), c);
      }
    }
  });
}

// Binary mode keeps the bytes as stored, without newline translation. A file that cannot be opened
// gives an empty string.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ConfigFileTest, SaveReplacesTheFileAndFailuresLeaveItAsItWas) {
  tavlo::testing::TempDir dir("helvo-config");
  CollectionConfig c = read_ok(kMinimal);
  c.schema_version = kCurrentSchemaVersion;
  ConfigFile file(dir.path(), c);
  ASSERT_TRUE(file.save_config().has_value());
  // Kept as the reference for the failure checks below, which compare the file with these exact
  // bytes.
  const std::string first = file_text(dir.path() / "config.json");
  EXPECT_EQ(first, *collection_config_to_json(c));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.json.tmp"));
  auto loaded = load_config(dir.path());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, c);

  // A failed step, and a configuration the writer refuses, leave the old file in place.
  file.update([](CollectionConfig& cfg) { cfg.point_count = 7; });
  // The point count is now 7 in memory, so a save that got through in spite of the fault would
  // change the bytes and show up in the comparison. The calls cover the steps from creating a file
  // to renaming it.
  for (tavlo::FsCall call : {tavlo::FsCall::create, tavlo::FsCall::append, tavlo::FsCall::fsync,
                             tavlo::FsCall::rename}) {
    tavlo::inject_fs_fault_for_testing(call, 1, EIO);
    auto saved = file.save_config();
    // Cleared before the ASSERT, which can leave the test early, so that the fault does not stay
    // behind for whatever runs next.
    EXPECT_TRUE(tavlo::clear_fs_fault_for_testing());
    ASSERT_FALSE(saved.has_value());
    EXPECT_NE(saved.error().message().find("HELVO-011"), std::string::npos);
    EXPECT_EQ(file_text(dir.path() / "config.json"), first);
  }
  file.update([](CollectionConfig& cfg) {
    cfg.hnsw_params = config_file::HnswParams{16, 200, 1000, StorageMode::Full,
                                              std::numeric_limits<float>::infinity()};
  });
  // Here the refusal comes from the infinite alpha and not from the file system, since no fault is
  // set any more.
  EXPECT_FALSE(file.save_config().has_value());
  EXPECT_EQ(file_text(dir.path() / "config.json"), first);

  // A damaged file is a serialization error; a missing one an I/O error.
  { std::ofstream(dir.path() / "config.json", std::ios::trunc) << first << "x"; }
  auto damaged = load_config(dir.path());
  ASSERT_FALSE(damaged.has_value());
  EXPECT_NE(damaged.error().message().find("[HELVO-012] Serialization error: "), std::string::npos)
      << damaged.error().message();
  std::filesystem::remove(dir.path() / "config.json");
  ASSERT_FALSE(load_config(dir.path()).has_value());
  EXPECT_NE(load_config(dir.path()).error().message().find("HELVO-011"), std::string::npos);
}

TEST(ConfigFileTest, OverlappingSavesAlwaysLeaveAWholeFile) {
  tavlo::testing::TempDir dir("helvo-config");
  ConfigFile file(dir.path(), read_ok(kMinimal));
  std::vector<std::thread> threads;
  // Each save has its own point count: thread 0 uses 0 to 24, thread 1 uses 100 to 124, and so on
  // up to 324. A stale file can thus be told from the latest one.
  for (int t = 0; t < 4; ++t) {
    // The counter t is captured by value because the loop changes it while the threads run. The
    // file is shared by reference, and it outlives the threads because they are joined below.
    threads.emplace_back([&file, t] {
      for (int i = 0; i < 25; ++i) {
        file.update(
            [&](CollectionConfig& c) { c.point_count = static_cast<std::uint64_t>(t * 100 + i); });
        EXPECT_TRUE(file.save_config().has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto loaded = load_config(dir.path());
  ASSERT_TRUE(loaded.has_value());
  // Stronger than finding a whole file: the last update is followed by a save from its own thread,
  // so the file must end up with the state in memory. A slower save holding an older configuration
  // must not replace a newer one.
  EXPECT_EQ(*loaded, file.config());
}

}  // namespace
}  // namespace helvodb
