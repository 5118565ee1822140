// Opening a database directory: the directory and "helvodb.lock", one holder at a time, the
// configuration check, and the start-up scan that registers what opens and skips the rest with
// its warning.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/fs_fault_injection.h"
#include "helvodb/core/log.h"
#include "helvodb/database/database.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {

namespace fs = std::filesystem;

// The parent directory has to exist already: an ofstream creates the file but no directories, and
// a failed open writes nothing without reporting it. Existing content is replaced, and binary mode
// keeps the newlines as given.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A missing file reads as an empty string, so comparing the result with "" does not show that the
// file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DatabaseOpenTest, MissingParentsAreCreatedAndTheLockFileIsEmpty) {
  tavlo::testing::TempDir tmp("helvo-db");
  const fs::path dir = tmp / "a" / "b" / "db";
  LogCapture log;
  auto db = Database::open(dir);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_regular_file(dir / "helvodb.lock"));
  EXPECT_EQ(fs::file_size(dir / "helvodb.lock"), 0U);
  EXPECT_EQ((*db)->schema_epoch(), 0U);
  EXPECT_TRUE((*db)->list_collections().empty());
  const auto records = log.records();
  // This count guards the loop below, which would check nothing and still pass if no record
  // carried the message.
  ASSERT_EQ(log.count(LogLevel::info, "SIMD features detected - direct dispatch enabled"), 1U);
  for (const auto& r : records) {
    if (r.message != "SIMD features detected - direct dispatch enabled") continue;
    // Only the presence of the two fields is checked, since their values depend on the CPU running
    // the test.
    ASSERT_NE(r.field("avx512"), nullptr);
    ASSERT_NE(r.field("avx2"), nullptr);
  }
}

TEST(DatabaseOpenTest, EveryOpeningLeavesTheLockFileEmpty) {
  // One round starts from an empty file, the other from leftover text that the opening has to
  // truncate.
  for (const std::string& content : {std::string(), std::string("pid 4242\nstale\n")}) {
    SCOPED_TRACE(content);
    tavlo::testing::TempDir tmp("helvo-db");
    write_file(tmp / "helvodb.lock", content);
    auto db = Database::open(tmp.path());
    ASSERT_TRUE(db.has_value());
    EXPECT_EQ(read_file(tmp / "helvodb.lock"), "");
    // This resets the shared pointer held inside the result, which destroys the Database; the
    // result itself still has a value.
    db->reset();
    // The file stays after the database is gone.
    EXPECT_TRUE(fs::exists(tmp / "helvodb.lock"));
  }
}

TEST(DatabaseOpenTest, ASecondOpenerIsRefusedUntilTheFirstIsDropped) {
  tavlo::testing::TempDir tmp("helvo-db");
  auto first = Database::open(tmp.path());
  ASSERT_TRUE(first.has_value());
  // The same process is refused too: flock belongs to the open file description, so a second open
  // of the lock file conflicts with the first.
  auto second = Database::open(tmp.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is<herr::DatabaseLocked>());
  EXPECT_EQ(second.error().message(),
            "[HELVO-031] Database is already opened by another process: " + tmp.path().string());
  first->reset();
  // The temporary result dies at the end of the statement, so this lock is released before the
  // temporary directory is removed.
  EXPECT_TRUE(Database::open(tmp.path()).has_value());
}

// Whatever makes the lock fail, the opening answers that another holder has the directory.
TEST(DatabaseOpenTest, AnyLockFailureIsTheLockedAnswer) {
  tavlo::testing::TempDir tmp("helvo-db");
  // EIO says nothing about another holder, unlike the EWOULDBLOCK that flock gives for a held
  // lock, yet the answer must be the same.
  tavlo::inject_fs_fault_for_testing(tavlo::FsCall::flock, 1, EIO);
  auto refused = Database::open(tmp.path());
  // Cleared before the first fatal assertion, so that a failure there cannot leave the fault armed
  // for later tests.
  EXPECT_TRUE(tavlo::clear_fs_fault_for_testing());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "HELVO-031");
  // The file was closed again: the next opening takes the lock.
  EXPECT_TRUE(Database::open(tmp.path()).has_value());
}

TEST(DatabaseOpenTest, AnInvalidConfigurationIsRefusedBeforeTheDirectoryIsMade) {
  tavlo::testing::TempDir tmp("helvo-db");
  HelvoConfig config;
  // Zero lies just below the accepted range of 1 to 1000000.
  config.limits.max_collections = 0;
  auto db = Database::open_with_config(tmp / "db", config, nullptr);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().code(), "HELVO-009");
  EXPECT_EQ(db.error().message(),
            "[HELVO-009] Configuration error: Invalid configuration value for "
            "'limits.max_collections': value 0 is out of range [1, 1000000]");
  EXPECT_FALSE(fs::exists(tmp / "db"));
}

TEST(DatabaseOpenTest, ADirectoryThatCannotBeMadeIsAnIoError) {
  tavlo::testing::TempDir tmp("helvo-db");
  // A regular file stands where a parent directory is needed, so creating "file/db" beneath it
  // must fail.
  write_file(tmp / "file", "x");
  auto db = Database::open(tmp / "file" / "db");
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().code(), "HELVO-011");
}

// A directory holding one collection of each sort the scan meets.
class DatabaseScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // The inner scope drops the database before the files are edited. If it lived on, its lock
      // would also refuse the opening in each test.
      auto db = Database::open(dir());
      ASSERT_TRUE(db.has_value());
      ASSERT_TRUE((*db)->create_collection("good", 4, DistanceMetric::Cosine, StorageMode::Full));
      ASSERT_TRUE((*db)->create_graph_collection("graph_meta", GraphSchema{}));
    }
    // A graph configuration that also says metadata_only registers as a graph.
    std::string graph = read_file(dir() / "graph_meta" / "config.json");
    const auto at = graph.find("\"metadata_only\": false");
    ASSERT_NE(at, std::string::npos);
    // 22 is the length of the matched text: 15 for the quoted key, 2 for the colon and space, 5
    // for "false".
    graph.replace(at, 22, "\"metadata_only\": true");
    write_file(dir() / "graph_meta" / "config.json", graph);
    // The registry key is the directory name, whatever "name" says.
    fs::copy(dir() / "good", dir() / "renamed", fs::copy_options::recursive);
    // The contents are copies of a good collection, so only the name can cause the skip. "Aux" is
    // the reserved Windows device name AUX in mixed case.
    for (const char* name : {"-dash", "has space", "Aux"}) {
      fs::copy(dir() / "good", dir() / name, fs::copy_options::recursive);
    }
    fs::create_directories(dir() / "no_config");
    write_file(dir() / "plain.txt", "not a collection");
    // Here config.json exists but is a directory, so it fails at reading, whereas "no_config" has
    // nothing to read.
    fs::create_directories(dir() / "config_dir" / "config.json");
    fs::create_directories(dir() / "bad_json");
    // The lone brace can be read but is incomplete JSON, so the failure comes at the parsing step.
    write_file(dir() / "bad_json" / "config.json", "{");
    // A configuration from a newer version: its collection does not open.
    fs::copy(dir() / "good", dir() / "too_new", fs::copy_options::recursive);
    std::string newer = read_file(dir() / "too_new" / "config.json");
    const auto version = newer.find("\"schema_version\": 2");
    ASSERT_NE(version, std::string::npos);
    // 19 characters cover the quoted key (16), the colon and space (2) and the digit 2.
    newer.replace(version, 19, "\"schema_version\": 99");
    write_file(dir() / "too_new" / "config.json", newer);
  }
  fs::path dir() const { return tmp_.path(); }

  tavlo::testing::TempDir tmp_{"helvo-scan"};
};

TEST_F(DatabaseScanTest, RegistersWhatOpensAndSkipsTheRestWithItsWarning) {
  // Capturing starts after SetUp, so the warning counts below cover this opening and not the one
  // that built the directory.
  LogCapture log;
  auto db = Database::open(dir());
  ASSERT_TRUE(db.has_value()) << db.error().message();
  // The comparison includes order, while directory iteration has none defined, so the names must
  // come back sorted.
  EXPECT_EQ((*db)->list_collections(), (std::vector<std::string>{"good", "graph_meta", "renamed"}));
  // Three collections are registered but the epoch is 1, so the scan counts as a single schema
  // change. An empty directory leaves it at 0.
  EXPECT_EQ((*db)->schema_epoch(), 1U);
  EXPECT_TRUE(helvodb::writable((*db)->get_graph_collection("graph_meta")).has_value());
  // Registered once: neither other lookup loads it a second time.
  EXPECT_FALSE(helvodb::writable((*db)->get_metadata_collection("graph_meta")).has_value());
  EXPECT_FALSE(helvodb::writable((*db)->get_vector_collection("graph_meta")).has_value());
  EXPECT_EQ(helvodb::writable((*db)->get_vector_collection("renamed"))->dir(), dir() / "renamed");

  // A multiset ignores the order of the scan but keeps duplicates, so a name warned about twice
  // would fail the comparison.
  std::multiset<std::string> invalid;
  for (const auto& r : log.records()) {
    if (r.message == "Skipping directory with invalid collection name") {
      EXPECT_EQ(r.level, LogLevel::warn);
      invalid.insert(*r.field("name"));
      EXPECT_EQ(*r.field("path"), (dir() / *r.field("name")).string());
    }
  }
  EXPECT_EQ(invalid, (std::multiset<std::string>{"-dash", "has space", "Aux"}));
  EXPECT_EQ(log.count(LogLevel::warn, "Cannot read config.json \u2014 skipping"), 1U);
  EXPECT_EQ(log.count(LogLevel::warn, "Cannot parse config.json \u2014 skipping"), 1U);
  EXPECT_EQ(log.count(LogLevel::warn, "Failed to load vector collection"), 1U);
  // The counts above fix one record per message; this loop ties each to the directory that caused
  // it.
  for (const auto& r : log.records()) {
    if (r.message == "Cannot read config.json \u2014 skipping") {
      EXPECT_EQ(*r.field("name"), "config_dir");
    } else if (r.message == "Cannot parse config.json \u2014 skipping") {
      EXPECT_EQ(*r.field("name"), "bad_json");
    } else if (r.message == "Failed to load vector collection") {
      EXPECT_EQ(*r.field("name"), "too_new");
      EXPECT_NE(r.field("error"), nullptr);
    }
  }
  // The directory without a configuration and the plain files pass in silence.
  for (const auto& r : log.records()) {
    for (const auto& f : r.fields) {
      // A substring search also catches the name inside a longer path.
      EXPECT_EQ(f.value.find("no_config"), std::string::npos) << r.message;
      EXPECT_EQ(f.value.find("plain.txt"), std::string::npos) << r.message;
      EXPECT_EQ(f.value.find("helvodb.lock"), std::string::npos) << r.message;
    }
  }
}

TEST_F(DatabaseScanTest, EveryRegisteredCollectionEnforcesTheConfiguredLimits) {
  HelvoConfig config;
  config.limits.max_payload_size = 1000;
  config.limits.max_vectors_per_collection = 5000;
  config.limits.max_perfect_mode_vectors = 70;
  // SetUp created "good" without these limits, so they have to come from the configuration of this
  // opening.
  auto db = Database::open_with_config(dir(), config, nullptr);
  ASSERT_TRUE(db.has_value());
  // The order here is vectors, payload size, perfect mode, not the order of the assignments above.
  // Three different values make a mix-up visible.
  const CollectionLimits expected{5000, 1000, 70};
  // Registered by the scan, by creation and by a lazy load.
  ASSERT_TRUE((*db)->create_metadata_collection("created"));
  // Copied in after the scan has finished, so only the lookup below can load it.
  fs::copy(dir() / "good", dir() / "copied", fs::copy_options::recursive);
  for (const char* name : {"good", "created", "copied"}) {
    SCOPED_TRACE(name);
    auto found = (*db)->get_any_collection(name);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->second->limits->read([](const CollectionLimits& l) { return l; }), expected);
  }
}

}  // namespace
}  // namespace helvodb
