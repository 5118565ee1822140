// The service's one agent memory: built once on first use (also by simultaneous first callers),
// tried again after a failure, and the conversion of memory errors into command errors.

#include "helvodb_commands/memory/memory_access.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "helvodb/database/database.h"
#include "support/temp_dir.h"

namespace tavlo::helvodb_commands::memory {
namespace {

namespace fs = std::filesystem;
namespace amerr = helvodb::agent::amerr;
using helvodb::agent::AgentMemoryError;

// Each error takes both conversion steps, into_plugin_error and then to_command_error. A missing
// item and a wrong dimension have codes of their own, and a database error keeps the inner code
// HELVO-010. The other kinds in the table share INVALID_CONFIG, so only the message text tells
// them apart.
TEST(IntoPluginErrorTest, EachVariantBecomesItsCommandError) {
  struct Case {
    AgentMemoryError error;
    const char* code;
    const char* message;
  } cases[] = {
      {amerr::NotFound{"Procedure 42"}, "NOT_FOUND", "Not found: Procedure 42"},
      {amerr::DimensionMismatch{384, 383}, "DIMENSION_MISMATCH",
       "Invalid embedding dimension: expected 384, got 383"},
      {amerr::Database{helvodb::herr::Query{"bad"}}, "HELVO-010",
       "Database error: [HELVO-010] Query error: bad"},
      {AgentMemoryError::collection_not_found(), "INVALID_CONFIG",
       "Invalid configuration: Collection error: Collection not found"},
      {amerr::Snapshot{"Corrupted data: No snapshots found"}, "INVALID_CONFIG",
       "Invalid configuration: Snapshot error: Corrupted data: No snapshots found"},
      {amerr::Io{"eof"}, "INVALID_CONFIG", "Invalid configuration: IO error: eof"},
      {amerr::Initialization{"x"}, "INVALID_CONFIG",
       "Invalid configuration: Failed to initialize memory: x"},
  };
  for (const Case& c : cases) {
    const CommandError answer = to_command_error(into_plugin_error(c.error));
    EXPECT_EQ(answer.code, c.code) << c.message;
    EXPECT_EQ(answer.message, c.message);
  }
}

TEST(AgentMemoryAccessTest, TwoFirstCallsBuildOneMemory) {
  tavlo::testing::TempDir tmp("helvo-mem");
  HelvoDbState state(tmp.path() / "helvodb", nullptr);
  // Both slots exist before any thread starts, so each thread writes only its own element and the
  // vector never reallocates under them.
  std::vector<std::shared_ptr<helvodb::agent::AgentMemory>> got(2);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop variable changes while the threads run. A
    // failed build becomes a null pointer, which is checked after the join.
    threads.emplace_back([&, i] { got[i] = agent_memory(state).value_or(nullptr); });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(got[0], got[1]);
  // A third call, made after both threads are done, must hand out the same object.
  EXPECT_EQ(agent_memory(state).value(), got[0]);
  EXPECT_EQ(got[0]->semantic().dimension(), 384u);
  // The first snapshot in a fresh directory is version 1, and its file name pads the number to
  // eight digits.
  EXPECT_EQ(got[0]->snapshot().value(), 1u);
  EXPECT_TRUE(fs::exists(tmp.path() / "helvodb" / "_memory_snapshots" / "snapshot_00000001.hamm"));
}

TEST(AgentMemoryAccessTest, AMemoryCollectionOfAnotherDimensionFailsEveryTime) {
  tavlo::testing::TempDir tmp("helvo-mem");
  {
    // The inner scope releases this handle before the state opens the same directory. A handle
    // still held would answer HELVO-031, as in the last test, instead of the dimension error.
    auto db = helvodb::Database::open(tmp.path() / "helvodb").value();
    ASSERT_TRUE(db->create_collection("_semantic_memory", 768, helvodb::DistanceMetric::Cosine,
                                      helvodb::StorageMode::Full)
                    .has_value());
  }
  HelvoDbState state(tmp.path() / "helvodb", nullptr);
  // The second round shows that a failed build leaves nothing behind that a later call could take
  // for a finished memory.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = agent_memory(state);
    ASSERT_FALSE(r.has_value());
    const CommandError answer = to_command_error(r.error());
    EXPECT_EQ(answer.code, "DIMENSION_MISMATCH");
    // The expected size is that of the stored collection, 768, and 384 is the memory's own.
    EXPECT_EQ(answer.message, "Invalid embedding dimension: expected 768, got 384");
  }
  // Once the cause is gone the next call succeeds without any reset.
  auto db = state.database().value();
  // The collection is deleted through the state's own database, with no second open of the
  // directory.
  ASSERT_TRUE(db->delete_collection("_semantic_memory").has_value());
  EXPECT_TRUE(agent_memory(state).has_value());
}

TEST(AgentMemoryAccessTest, AnUnopenableDatabaseIsAnsweredAndRetried) {
  tavlo::testing::TempDir tmp("helvo-mem");
  // This handle stays open so that the state cannot open the same directory.
  auto holder = helvodb::Database::open(tmp.path() / "helvodb").value();
  HelvoDbState state(tmp.path() / "helvodb", nullptr);
  auto r = agent_memory(state);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_command_error(r.error()).code, "HELVO-031");
  // Dropping the handle frees the directory. The same state object is then asked again, so the
  // failed open must not have been remembered.
  holder.reset();
  EXPECT_TRUE(agent_memory(state).has_value());
}

}  // namespace
}  // namespace tavlo::helvodb_commands::memory
