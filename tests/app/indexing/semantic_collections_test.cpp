// Staging a generation's collection and committing its generation file, against a real database
// in a temporary folder.

#include "app/indexing/semantic_collections.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "app/indexing/index_generation_file.h"
#include "app/indexing/index_jobs.h"
#include "app/indexing/repository_files.h"
#include "base/hash.h"
#include "base/time.h"
#include "helvodb/collection/collection.h"
#include "helvodb/database/database.h"
#include "helvodb_commands/helvodb_state.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace tavlo::app::indexing {
namespace {

namespace fs = std::filesystem;

domain::IndexedFile file_of(const std::string& path, int chunks, float seed) {
  domain::IndexedFile file;
  file.exact_content = path + " text";
  file.hash = blake3_hex(*file.exact_content);
  for (int i = 0; i < chunks; ++i) {
    domain::IndexedChunk chunk;
    // The id takes in the file's hash, so the hash has to be set before this loop; the index i
    // keeps chunks of one file apart.
    chunk.id = domain::index_object_id("repo", path, file.hash, static_cast<std::uint64_t>(i));
    chunk.text = "chunk " + std::to_string(i) + " of " + path;
    chunk.line = static_cast<std::uint32_t>(i + 1);
    chunk.vector.assign(domain::kSemanticVectorDimension, seed + static_cast<float>(i));
    file.chunks.push_back(std::move(chunk));
  }
  return file;
}

// Member order matters here: the folder exists before the state opens a database in it, and on
// teardown the database handle goes first, then the state, then the folder. The constructor body
// runs after the member initializers, so state_ is ready when it is dereferenced.
class StagingTest : public ::testing::Test {
 protected:
  StagingTest() { database_ = *state_->database(); }
  // Gives both collection fields the same name, which staging requires. The copy comes before the
  // move; the other way round, `collection` would be read from a moved-from string.
  domain::IndexGeneration named(std::string name) {
    domain::IndexGeneration g = domain::new_index_generation();
    g.collection = name;
    g.lexical_collection = std::move(name);
    return g;
  }

  testing::TempDir dir_{"tavlo-staging"};
  std::shared_ptr<helvodb_commands::HelvoDbState> state_ =
      std::make_shared<helvodb_commands::HelvoDbState>(dir_ / "helvodb", nullptr);
  std::shared_ptr<helvodb::Database> database_;
};

TEST_F(StagingTest, PointsInPathOrderWithTheirPayloads) {
  domain::IndexGeneration g = named(new_collection_name(semantic_collection_prefix("repo")));
  EXPECT_EQ(g.collection.size(), 52u);
  // b.md goes in before a.md, so the id check below would fail if point ids followed insertion
  // order.
  g.files["b.md"] = file_of("b.md", 2, 0.5f);
  g.files["a.md"] = file_of("a.md", 2, 0.25f);
  ASSERT_TRUE(stage_semantic_collection(*database_, "repo", g));
  auto collection = helvodb::writable(database_->get_vector_collection(g.collection));
  ASSERT_TRUE(collection);
  EXPECT_EQ(collection->point_count(), 4u);
  // The text of each chunk starts with "chunk", so this one query reaches all four points, under
  // the limit of 10. Rows may come in any order, since the checks work from each row's own id.
  const auto rows = collection->text_search("chunk", 10);
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& row : rows) {
    const auto& payload = *row.point.payload;
    const std::string path = payload.find("path")->as_string();
    // Ids 1 and 2 go to a.md (first in path order), 3 and 4 to b.md.
    EXPECT_EQ(row.point.id <= 2 ? "a.md" : "b.md", path);
    EXPECT_EQ(payload.find("title")->as_string(), path);
    EXPECT_EQ(payload.find("repositoryId")->as_string(), "repo");
    EXPECT_EQ(payload.find("preview")->as_string(), payload.find("content")->as_string());
    // Two chunks per file make the line follow from the id: id 3 gives (3 - 1) % 2 + 1 = 1, the
    // first chunk of b.md, and id 4 gives 2.
    EXPECT_EQ(payload.find("line")->as_unsigned(), (row.point.id - 1) % 2 + 1);
  }
}

TEST_F(StagingTest, RefusalsAndAnEmptyGeneration) {
  // No files: an empty collection (room for one point), flushed.
  domain::IndexGeneration empty = named("kb_0000000000000000_empty");
  ASSERT_TRUE(stage_semantic_collection(*database_, "repo", empty));
  EXPECT_TRUE(helvodb::writable(database_->get_vector_collection(empty.collection))->is_empty());

  // Equal names are not enough: the first case has two equal names and is still refused because
  // they are empty.
  struct Case {
    const char* what;
    std::string collection, lexical;
  } cases[] = {{"both empty", "", ""}, {"split names", "kb_a", "kb_b"}};
  for (const Case& c : cases) {
    domain::IndexGeneration g = domain::new_index_generation();
    g.collection = c.collection;
    g.lexical_collection = c.lexical;
    auto staged = stage_semantic_collection(*database_, "repo", g);
    ASSERT_FALSE(staged) << c.what;
    EXPECT_EQ(staged.error().message, kStagingNeedsOneName) << c.what;
  }
  // A name that exists is refused at creation and the existing collection stays as it was.
  domain::IndexGeneration again = empty;
  // The copy keeps the name staged above but now carries one chunk, so a write into the existing
  // collection would show as a point in it.
  again.files["a.md"] = file_of("a.md", 1, 0.5f);
  auto staged = stage_semantic_collection(*database_, "repo", again);
  ASSERT_FALSE(staged);
  EXPECT_TRUE(staged.error().message.starts_with("[HELVO-")) << staged.error().message;
  EXPECT_TRUE(helvodb::writable(database_->get_vector_collection(empty.collection))->is_empty());
  // An invalid vector is refused before anything is made.
  domain::IndexGeneration bad = named("kb_0000000000000000_bad");
  bad.files["a.md"] = file_of("a.md", 1, 0.5f);
  // One component short of kSemanticVectorDimension.
  bad.files["a.md"].chunks[0].vector.pop_back();
  ASSERT_FALSE(stage_semantic_collection(*database_, "repo", bad));
  EXPECT_FALSE(database_->contains_collection(bad.collection));

  EXPECT_EQ(append_cleanup_failure("upsert failed", "delete failed"),
            "upsert failed; staged collection cleanup failed: delete failed");
  // Retirement keeps what is named and other repositories' collections.
  ASSERT_TRUE(stage_semantic_collection(*database_, "repo", named("kb_0000000000000000_keep")));
  ASSERT_TRUE(stage_semantic_collection(*database_, "repo", named("kb_1111111111111111_other")));
  // Three collections exist at this point. The one ending in "empty" has the prefix and is not in
  // the keep list, so it alone goes; "keep" is spared by the list and "other" by its different
  // prefix.
  retire_collections(*database_, "kb_0000000000000000_", {"kb_0000000000000000_keep"});
  EXPECT_EQ(database_->list_collections(),
            (std::vector<std::string>{"kb_0000000000000000_keep", "kb_1111111111111111_other"}));
}

TEST(IndexGenerationCommit, WritesDurablyOnlyForTheJobThatStillStands) {
  testing::TempDir dir("tavlo-commit");
  const fs::path repo = dir / "repo";
  fs::create_directories(repo);
  auto registered = domain::registry_register_repository({}, "repo", repo.string(), "repo", true,
                                                         format_rfc3339(now_utc()));
  ASSERT_TRUE(registered);
  ASSERT_TRUE(save_repository_registry(dir.path(), registered->registry));
  auto jobs = std::make_shared<IndexJobs>();
  jobs->app_state = std::make_shared<AppState>();
  const IndexContext context{dir.path(), jobs};
  // Moves the repository's epoch to 1, the value the accepted job below carries; a job with epoch
  // 0 then counts as superseded.
  bump_index_epoch(*jobs, "repo");
  domain::IndexGeneration g = domain::new_index_generation();
  g.collection = g.lexical_collection = "kb_x";
  g.files["a.md"] = file_of("a.md", 1, 0.5f);
  auto progress = domain::new_index_progress("repo", now_utc());

  ASSERT_TRUE(commit_index_generation(context, {"repo", 1, repo, g}, progress));
  const fs::path path = *index_generation_path(dir.path(), "repo");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string first = testing::get_file(path);

  // A newer request, or the folder registered elsewhere, makes a commit write nothing.
  domain::IndexGeneration other = g;
  // A different name makes an unwanted write visible: committing g again could leave the same
  // bytes and pass the comparison below.
  other.collection = other.lexical_collection = "kb_y";
  // Each case breaks one condition only: the old epoch with the registered root, then the current
  // epoch with another root.
  for (const auto& [epoch, root] :
       {std::pair{std::uint64_t{0}, repo}, std::pair{std::uint64_t{1}, dir / "elsewhere"}}) {
    auto refused = commit_index_generation(context, {"repo", epoch, root, other}, progress);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kJobSuperseded);
    EXPECT_EQ(refused.error().kind, ErrorKind::conflict);
  }
  EXPECT_EQ(testing::get_file(path), first);
  // Runs after one successful and two refused commits, so neither outcome may leave a temporary
  // file beside the generation file.
  for (const auto& entry : fs::directory_iterator(path.parent_path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  EXPECT_TRUE(progress.warnings.empty());
}

}  // namespace
}  // namespace tavlo::app::indexing
