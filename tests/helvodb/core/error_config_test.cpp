// The engine's error texts and codes, the configuration check and the option parsers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helvodb/core/config.h"
#include "helvodb/core/error.h"
#include "helvodb/core/options.h"

namespace helvodb {
namespace {

// The rows stand in tag order, so a row's index is also the tag its error must report. A new
// variant needs its row at exactly its own position, since one put elsewhere shifts every later
// row off its tag.
TEST(HelvoErrorTest, EveryVariantHasItsCodeAndText) {
  struct Case {
    // Rows fill this field from the herr structs and from an IoError alike, so HelvoError has to
    // convert implicitly from both.
    HelvoError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {herr::CollectionExists{"c"}, "[HELVO-001] Collection 'c' already exists"},
      {herr::CollectionNotFound{"c"}, "[HELVO-002] Collection 'c' not found"},
      {herr::PointNotFound{7}, "[HELVO-003] Point with ID '7' not found"},
      {herr::DimensionMismatch{384, 3},
       "[HELVO-004] Vector dimension mismatch: expected 384, got 3"},
      {herr::InvalidVector{"x"}, "[HELVO-005] Invalid vector: x"},
      {herr::Storage{"x"}, "[HELVO-006] Storage error: x"},
      {herr::Index{"x"}, "[HELVO-007] Index error: x"},
      {herr::IndexCorrupted{"x"}, "[HELVO-008] Index corrupted: x"},
      {herr::Config{"x"}, "[HELVO-009] Configuration error: x"},
      {herr::Query{"x"}, "[HELVO-010] Query error: x"},
      {IoError::from_errno(2), "[HELVO-011] IO error: No such file or directory (os error 2)"},
      {herr::Serialization{"x"}, "[HELVO-012] Serialization error: x"},
      {herr::Internal{"x"}, "[HELVO-013] Internal error: x"},
      {herr::VectorNotAllowed{"m"},
       "[HELVO-014] Vector not allowed on metadata-only collection 'm'"},
      {herr::SearchNotSupported{"m"},
       "[HELVO-015] Vector search not supported on metadata-only collection 'm'. Use query() "
       "instead."},
      {herr::VectorRequired{"m"},
       "[HELVO-016] Vector required for collection 'm' (not metadata-only)"},
      {herr::SchemaValidation{"x"}, "[HELVO-017] Schema validation error: x"},
      {herr::GraphNotSupported{"x"}, "[HELVO-018] Graph operation not supported: x"},
      {herr::EdgeExists{5}, "[HELVO-019] Edge with ID '5' already exists"},
      {herr::EdgeNotFound{5}, "[HELVO-020] Edge with ID '5' not found"},
      {herr::InvalidEdgeLabel{"x"}, "[HELVO-021] Invalid edge label: x"},
      {herr::NodeNotFound{9}, "[HELVO-022] Node with ID '9' not found"},
      {herr::Overflow{"x"}, "[HELVO-023] Numeric overflow: x"},
      {herr::ColumnStoreError{"x"}, "[HELVO-024] Column store error: x"},
      {herr::GpuError{"x"}, "[HELVO-025] GPU error: x"},
      {herr::EpochMismatch{"x"}, "[HELVO-026] Epoch mismatch: x"},
      {herr::GuardRail{"x"}, "[HELVO-027] Guard-rail violation: x"},
      {herr::InvalidQuantizerConfig{"x"}, "[HELVO-028] Invalid quantizer config: x"},
      {herr::TrainingFailed{"x"}, "[HELVO-029] Training failed: x"},
      {herr::SparseIndexError{"x"}, "[HELVO-030] Sparse index error: x"},
      {herr::DatabaseLocked{"/d"}, "[HELVO-031] Database is already opened by another process: /d"},
      {herr::InvalidDimension{0, 1, 65536},
       "[HELVO-032] Invalid dimension 0: must be between 1 and 65536"},
      {herr::AllocationFailed{"x"}, "[HELVO-033] Allocation failed: x"},
      {herr::InvalidCollectionName{"..", "path traversal is not allowed"},
       "[HELVO-034] Invalid collection name '..': path traversal is not allowed"},
      {herr::SnapshotBuildFailed{"x"}, "[HELVO-035] Snapshot build failed: x"},
      {herr::IncompatibleSchemaVersion{3, 2},
       "[HELVO-036] Collection created with newer schema version (v3), current HelvoDB supports "
       "up to v2"},
  };
  // A variant added without a row stops the test here, before the loop compares anything. The tags
  // are checked against 0 to size - 1, so with equal sizes each tag is covered once.
  ASSERT_EQ(cases.size(), HelvoError::kVariantCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    // Tags count from 0 while the codes count from 1: InvalidDimension is row 31 and carries
    // HELVO-032.
    EXPECT_EQ(cases[i].error.tag(), i);
    EXPECT_EQ(cases[i].error.message(), cases[i].text);
    // The expected code is cut out of the text instead of being listed again. Skipping the "[" and
    // taking 9 characters turns "[HELVO-001] Collection..." into "HELVO-001", which relies on a
    // five-letter prefix, a dash and three digits.
    EXPECT_EQ(cases[i].error.code(), cases[i].text.substr(1, 9));
  }
}

// Debug text has two shapes: a variant with several named fields prints them in braces, and one
// with a single value prints it in parentheses. No HELVO code appears in either.
TEST(HelvoErrorTest, DebugFormsNameVariantAndFields) {
  EXPECT_EQ(HelvoError(herr::DimensionMismatch{384, 3}).debug_string(),
            "DimensionMismatch { expected: 384, actual: 3 }");
  // The stored text is the three characters a"b. The debug form adds outer quotes and escapes the
  // inner one, giving Index("a\"b"), whereas message() puts the text in as it is.
  EXPECT_EQ(HelvoError(herr::Index{"a\"b"}).debug_string(), "Index(\"a\\\"b\")");
  EXPECT_EQ(HelvoError(herr::EdgeExists{4}).debug_string(), "EdgeExists(4)");
  // The code belongs to the variant and not to the errno: 13 gives the same HELVO-011 that errno 2
  // gives in the table above.
  EXPECT_EQ(HelvoError(IoError::from_errno(13)).code(), "HELVO-011");
}

// A failed sparse write is reported as HELVO-030, not as the HELVO-011 of a bare IoError. Only the
// system text and its number are carried over, without the "IO error:" lead, and the words before
// them tell the compaction write from the WAL write.
TEST(HelvoErrorTest, SparseWriteErrorsWrapTheSystemText) {
  EXPECT_EQ(
      sparse_compact_write_error(IoError::from_errno(28)).message(),
      "[HELVO-030] Sparse index error: compact idx write: No space left on device (os error 28)");
  EXPECT_EQ(sparse_wal_write_error(IoError::from_errno(5)).message(),
            "[HELVO-030] Sparse index error: WAL write failed: Input/output error (os error 5)");
}

// ConfigError texts carry no HELVO code of their own. The code is added on conversion to
// HelvoError, which ChecksInOrder covers.
TEST(ConfigErrorTest, Texts) {
  EXPECT_EQ(ConfigError(cfgerr::ParseError{"x"}).message(), "Failed to parse configuration: x");
  // invalid_value() quotes the key and appends the reason unchanged, so whoever calls it supplies
  // the complete range wording.
  EXPECT_EQ(ConfigError::invalid_value("hnsw.m", "value 2 is out of range [4, 128]").message(),
            "Invalid configuration value for 'hnsw.m': value 2 is out of range [4, 128]");
  EXPECT_EQ(ConfigError(cfgerr::FileNotFound{"x"}).message(), "Configuration file not found: x");
  // The wrapped IoError shows its "IO error:" text without the "[HELVO-011]" that the same error
  // has as a HelvoError.
  EXPECT_EQ(ConfigError(cfgerr::Io{IoError::from_errno(2)}).message(),
            "IO error: No such file or directory (os error 2)");
}

// Each case changes the default configuration and expects the HELVO-009 text or success.
TEST(HelvoConfigTest, ChecksInOrder) {
  using Change = void (*)(HelvoConfig&);
  struct Case {
    // A plain function pointer is enough because the lambdas in the table capture nothing. A row
    // that captured a variable would no longer convert to this type.
    Change change;
    const char* text;  // "" when the configuration passes
  };
  // The first row changes nothing and must pass, so an error in a later row comes from that row's
  // change. Bounds are inclusive: ef_search 15 is refused while 16 and 4096 pass. Some ranges
  // start at 0, so query_timeout_ms accepts 0 where max_results does not. The words for
  // storage_mode are case-sensitive: "MMAP" is refused although "mmap" is listed.
  const Case cases[] = {
      {[](HelvoConfig&) {}, ""},
      {[](HelvoConfig& c) { c.search.ef_search = 15; },
       "Invalid configuration value for 'search.ef_search': value 15 is out of range [16, 4096]"},
      {[](HelvoConfig& c) { c.search.ef_search = 16; }, ""},
      {[](HelvoConfig& c) { c.search.ef_search = 4096; }, ""},
      {[](HelvoConfig& c) { c.search.max_results = 0; },
       "Invalid configuration value for 'search.max_results': value 0 is out of range [1, 10000]"},
      {[](HelvoConfig& c) { c.search.max_results = 10001; },
       "Invalid configuration value for 'search.max_results': value 10001 is out of range [1, "
       "10000]"},
      {[](HelvoConfig& c) { c.search.query_timeout_ms = 0; }, ""},
      {[](HelvoConfig& c) { c.search.query_timeout_ms = 86400001; },
       "Invalid configuration value for 'search.query_timeout_ms': value 86400001 is out of range "
       "[0, 86400000]"},
      {[](HelvoConfig& c) { c.hnsw.m = 3; },
       "Invalid configuration value for 'hnsw.m': value 3 is out of range [4, 128]"},
      {[](HelvoConfig& c) { c.hnsw.ef_construction = 2001; },
       "Invalid configuration value for 'hnsw.ef_construction': value 2001 is out of range [100, "
       "2000]"},
      {[](HelvoConfig& c) { c.hnsw.max_layers = 64; }, ""},
      {[](HelvoConfig& c) { c.hnsw.max_layers = 65; },
       "Invalid configuration value for 'hnsw.max_layers': value 65 is out of range [0, 64]"},
      {[](HelvoConfig& c) { c.limits.max_dimensions = 0; },
       "Invalid configuration value for 'limits.max_dimensions': value 0 is out of range [1, "
       "65536]"},
      {[](HelvoConfig& c) { c.limits.max_vectors_per_collection = 10000000000ULL; }, ""},
      {[](HelvoConfig& c) { c.limits.max_vectors_per_collection = 10000000001ULL; },
       "Invalid configuration value for 'limits.max_vectors_per_collection': value 10000000001 is "
       "out of range [1, 10000000000]"},
      {[](HelvoConfig& c) {
         // Both fields are set to 0, yet the expected text names search.max_results alone. This
         // pins the order: a search error must be reported ahead of anything said about limits.
         c.search.max_results = 0;
         c.limits.max_collections = 0;
       },
       "Invalid configuration value for 'search.max_results': value 0 is out of range [1, 10000]"},
      {[](HelvoConfig& c) { c.limits.max_payload_size = 1073741825; },
       "Invalid configuration value for 'limits.max_payload_size': value 1073741825 is out of "
       "range [1, 1073741824]"},
      {[](HelvoConfig& c) { c.limits.max_perfect_mode_vectors = 0; },
       "Invalid configuration value for 'limits.max_perfect_mode_vectors': value 0 is out of "
       "range [1, 100000000]"},
      {[](HelvoConfig& c) { c.server.port = 1023; },
       "Invalid configuration value for 'server.port': value 1023 must be >= 1024"},
      {[](HelvoConfig& c) { c.server.port = 1024; }, ""},
      {[](HelvoConfig& c) { c.server.workers = 4097; },
       "Invalid configuration value for 'server.workers': value 4097 is out of range [0, 4096]"},
      {[](HelvoConfig& c) { c.storage.storage_mode = "MMAP"; },
       "Invalid configuration value for 'storage.storage_mode': value 'MMAP' is invalid, expected "
       "one of: [\"mmap\", \"memory\"]"},
      {[](HelvoConfig& c) { c.storage.storage_mode = "memory"; }, ""},
      {[](HelvoConfig& c) { c.storage.mmap_cache_mb = 0; },
       "Invalid configuration value for 'storage.mmap_cache_mb': value 0 is out of range [1, "
       "1048576]"},
      {[](HelvoConfig& c) { c.logging.level = "warning"; },
       "Invalid configuration value for 'logging.level': value 'warning' is invalid, expected one "
       "of: [\"error\", \"warn\", \"info\", \"debug\", \"trace\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh default configuration for each row keeps one row's change from leaking into the
    // next.
    HelvoConfig config;
    c.change(config);
    auto r = config.validate();
    if (std::string(c.text).empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not read on
      // a successful result.
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      // ASSERT leaves the test at once, which keeps the error() calls below from running on a
      // result that holds a value. It also means that the remaining rows are not tried.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.text);
      // Conversion puts the HELVO-009 lead in front and must leave the configuration text itself
      // untouched.
      EXPECT_EQ(r.error().to_helvo_error().message(),
                std::string("[HELVO-009] Configuration error: ") + c.text);
    }
  }
}

// Metric names are matched after trimming and without regard to case, and several names may lead
// to one metric: "IP" and "Inner" both mean DotProduct.
TEST(OptionParsersTest, Metric) {
  EXPECT_EQ(parse_distance_metric(" Cosine "), DistanceMetric::Cosine);
  EXPECT_EQ(parse_distance_metric("L2"), DistanceMetric::Euclidean);
  EXPECT_EQ(parse_distance_metric("IP"), DistanceMetric::DotProduct);
  EXPECT_EQ(parse_distance_metric("Inner"), DistanceMetric::DotProduct);
  // U+3000 is the ideographic space, so trimming has to know Unicode white space and not just the
  // ASCII kind. A byte-wise ASCII trim would leave it in place and the name would not match.
  EXPECT_EQ(parse_distance_metric("\u3000hamming\n"), DistanceMetric::Hamming);
  EXPECT_EQ(parse_distance_metric("JACCARD"), DistanceMetric::Jaccard);
  // Only the listed spellings count: "dotproduct" is one of them, but the underscored form is not.
  for (const char* t : {"dot_product", "manhattan", ""}) {
    EXPECT_EQ(parse_distance_metric(t), std::nullopt) << t;
  }
  // This message is fixed and does not quote the refused text, unlike the one from
  // storage_mode_from_str().
  EXPECT_EQ(distance_metric_from_str("x").error(),
            "Unknown metric. Use: cosine, euclidean, l2, dot, dotproduct, inner, ip, hamming, "
            "jaccard");
}

// Quantization names have short and long aliases, again trimmed and case-folded. The underscore
// matters: "Product_Quantization" is accepted and the hyphenated form is refused.
TEST(OptionParsersTest, StorageMode) {
  EXPECT_EQ(parse_storage_mode("INT8"), StorageMode::SQ8);
  EXPECT_EQ(parse_storage_mode("Product_Quantization"), StorageMode::ProductQuantization);
  EXPECT_EQ(parse_storage_mode(" f32 "), StorageMode::Full);
  EXPECT_EQ(parse_storage_mode("bit"), StorageMode::Binary);
  EXPECT_EQ(parse_storage_mode("RaBitQ"), StorageMode::RaBitQ);
  for (const char* t : {"product-quantization", "sq4", "float32"}) {
    EXPECT_EQ(parse_storage_mode(t), std::nullopt) << t;
  }
  EXPECT_EQ(storage_mode_from_str("Sq4").error(),
            "Unknown storage mode 'Sq4'. Valid options: full, f32, sq8, int8, binary, bit, pq, "
            "product_quantization, rabitq");
  // The from_str form accepts the same trimmed, case-folded input as the parser and differs in
  // giving an error text where the parser gives nullopt.
  EXPECT_EQ(storage_mode_from_str(" PQ "), StorageMode::ProductQuantization);
  EXPECT_EQ(storage_mode_from_str("int8"), StorageMode::SQ8);
  // The refused text is quoted as it was passed, neither trimmed nor lower-cased.
  EXPECT_EQ(storage_mode_from_str(" Float16").error(),
            "Unknown storage mode ' Float16'. Valid options: full, f32, sq8, int8, binary, bit, "
            "pq, product_quantization, rabitq");
  EXPECT_EQ(storage_mode_from_str("").error(),
            "Unknown storage mode ''. Valid options: full, f32, sq8, int8, binary, bit, pq, "
            "product_quantization, rabitq");
}

// This parser folds case but does not trim: "Fast" is accepted and " fast" is refused, while the
// metric and storage parsers take surrounding spaces.
TEST(OptionParsersTest, SearchQuality) {
  struct Case {
    const char* text;
    // nullopt marks a refused text. Otherwise the comparison covers both the kind of quality and
    // its numbers, so Custom{128} does not equal Custom{127}.
    std::optional<SearchQuality> expected;
  };
  // A number may have one leading "+" but needs at least one digit, and even "-0" is refused. The
  // largest accepted value is 18446744073709551615, the top of an unsigned 64-bit integer; the
  // 21-digit row overflows and is refused instead of wrapping. The adaptive form takes exactly two
  // numbers with the first not above the second: 5:5 passes, 256:32 does not.
  const Case cases[] = {
      {"Fast", quality::Fast{}},
      {"PERFECT", quality::Perfect{}},
      {" fast", std::nullopt},
      {"balanced", quality::Balanced{}},
      {"accurate", quality::Accurate{}},
      {"auto", quality::AutoTune{}},
      {"autotune", quality::AutoTune{}},
      {"auto_tune", quality::AutoTune{}},
      {"custom:128", quality::Custom{128}},
      {"custom:+128", quality::Custom{128}},
      {"custom:", std::nullopt},
      {"custom:+", std::nullopt},
      {"custom:-1", std::nullopt},
      {"custom:-0", std::nullopt},
      {"custom:12a", std::nullopt},
      {"custom:123456789012345678901", std::nullopt},
      {"custom:18446744073709551615", quality::Custom{18446744073709551615ULL}},
      {"adaptive:32:256", quality::Adaptive{32, 256}},
      {"adaptive:5:5", quality::Adaptive{5, 5}},
      {"adaptive:256:32", std::nullopt},
      {"adaptive:32", std::nullopt},
      {"adaptive:1:2:3", std::nullopt},
      {"adaptive::8", std::nullopt},
      {"adaptive:", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_search_quality(c.text), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace helvodb
