#include "domain/semantic_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/hash.h"

namespace tavlo::domain {
namespace {

using namespace std::string_literals;

const std::string kTooLarge =
    "Index exceeds its bounded working-data limit (16 MiB / 4,096 chunks). The published index "
    "was not replaced. Register a smaller source or exclude files with .gitignore.";

IndexedChunk chunk(std::string id = "c", std::string text = "t") {
  return IndexedChunk{std::move(id), std::move(text), 1, std::vector<float>(384, 0.5f)};
}

IndexedFile file(std::string hash, std::optional<std::string> content = "x",
                 std::vector<IndexedChunk> chunks = {}) {
  return IndexedFile{std::move(hash), 0, std::move(content), std::move(chunks)};
}

TEST(SemanticIndex, NewGenerationAndProgress) {
  const IndexGeneration g = new_index_generation();
  EXPECT_EQ(g.model, "bge-small-en-v1.5-q:384:chunks-v1");
  EXPECT_EQ(g.model.size(), 33u);
  EXPECT_TRUE(g.collection.empty());
  EXPECT_TRUE(g.lexical_collection.empty());
  EXPECT_TRUE(g.files.empty());

  const RepositoryIndexProgress p = new_index_progress("repo", Timestamp{1'714'557'600, 0});
  EXPECT_EQ(p.repository_id, "repo");
  EXPECT_EQ(p.state, IndexState::pending);
  EXPECT_EQ(p.files_seen + p.chunks_embedded + p.chunks_indexed, 0u);
  EXPECT_TRUE(p.warnings.empty());
  EXPECT_EQ(p.error, std::nullopt);
  EXPECT_EQ(p.updated_at, "2024-05-01T10:00:00+00:00");
}

TEST(SemanticIndex, ChunkIdentityKey) {
  EXPECT_EQ(index_object_id("r", "a/b.md", "h", 10),
            blake3_hex("bge-small-en-v1.5-q:384:chunks-v1\0r\0a/b.md\0h\0"s
                       "10"));
  EXPECT_EQ(index_object_id("r", "a/b.md", "h", 0),
            blake3_hex("bge-small-en-v1.5-q:384:chunks-v1\0r\0a/b.md\0h\0"s
                       "0"));
  const std::string base = index_object_id("r", "p", "h", 1);
  EXPECT_EQ(base.size(), 64u);
  EXPECT_NE(base, index_object_id("r2", "p", "h", 1));
  EXPECT_NE(base, index_object_id("r", "p2", "h", 1));
  EXPECT_NE(base, index_object_id("r", "p", "h2", 1));
  EXPECT_NE(base, index_object_id("r", "p", "h", 2));
  // The separators keep components from running into each other.
  EXPECT_NE(index_object_id("ab", "c", "h", 1), index_object_id("a", "bc", "h", 1));
}

TEST(SemanticIndex, ReusableFiles) {
  IndexGeneration previous = new_index_generation();
  previous.files["kept.md"] = file("h1");
  previous.files["no-content.md"] = file("h2", std::nullopt);
  EXPECT_EQ(find_reusable_indexed_file(previous, "kept.md", "h1"), &previous.files["kept.md"]);
  EXPECT_EQ(find_reusable_indexed_file(previous, "kept.md", "h9"), nullptr);
  EXPECT_EQ(find_reusable_indexed_file(previous, "missing.md", "h1"), nullptr);
  EXPECT_EQ(find_reusable_indexed_file(previous, "no-content.md", "h2"), nullptr);
  previous.model.back() = '2';
  EXPECT_EQ(find_reusable_indexed_file(previous, "kept.md", "h1"), nullptr);
}

TEST(SemanticIndex, GenerationsMatchOnPathsAndHashes) {
  IndexGeneration a = new_index_generation();
  a.files["x"] = file("1");
  a.files["y"] = file("2");
  IndexGeneration b = a;
  b.collection = "other";
  b.model = "other";
  b.files["x"].chunks.push_back(chunk());
  b.files["y"].exact_content.reset();
  b.files["y"].modified_at_ms = 5;
  EXPECT_TRUE(generation_files_match(a, b));
  IndexGeneration extra = a;
  extra.files["z"] = file("3");
  EXPECT_FALSE(generation_files_match(a, extra));
  IndexGeneration changed = a;
  changed.files["y"].hash = "9";
  EXPECT_FALSE(generation_files_match(a, changed));
  IndexGeneration renamed;
  renamed.files["x"] = file("1");
  renamed.files["w"] = file("2");
  EXPECT_FALSE(generation_files_match(a, renamed));
}

TEST(SemanticIndex, CollectIndexEntries) {
  using Map = std::map<std::string, std::string>;
  // A file moved to another path: new path changed, old path removed.
  auto r = collect_index_entries(Map{{"b", "1"}, {"new", "2"}, {"same", "3"}},
                                 Map{{"b", "0"}, {"old", "2"}, {"same", "3"}});
  EXPECT_EQ(r.changed, (std::vector<std::string>{"b", "new"}));
  EXPECT_EQ(r.removed, (std::vector<std::string>{"old"}));
  EXPECT_EQ(r.seen, 3u);

  r = collect_index_entries(Map{}, Map{{"a", "1"}, {"b", "2"}});
  EXPECT_TRUE(r.changed.empty());
  EXPECT_EQ(r.removed, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.seen, 0u);
}

TEST(IndexBudget, NewFileAdmission) {
  const std::uint64_t len = 1000;
  IndexBudget edge{16'777'216 - 3 * len - 115'200, 4032};
  EXPECT_EQ(budget_admits_new_file(edge, len), BudgetOutcome::Fits);
  EXPECT_EQ(edge, (IndexBudget{16'777'216 - 3 * len - 115'200, 4032}));  // unchanged
  EXPECT_EQ(budget_admits_new_file(edge, len + 1), BudgetOutcome::OverBudget);
  EXPECT_EQ(budget_admits_new_file(IndexBudget{edge.bytes + 1, 4032}, len),
            BudgetOutcome::OverBudget);
  EXPECT_EQ(budget_admits_new_file(IndexBudget{edge.bytes, 4033}, len), BudgetOutcome::OverBudget);
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() / 2;
  EXPECT_EQ(budget_admits_new_file(IndexBudget{}, huge), BudgetOutcome::OverBudget);
  EXPECT_EQ(budget_admits_new_file(IndexBudget{std::numeric_limits<std::uint64_t>::max(), 0}, 0),
            BudgetOutcome::OverBudget);
}

TEST(IndexBudget, BareBytes) {
  IndexBudget full{16'777'216, 4096};
  EXPECT_EQ(budget_add_bytes(full, 0), BudgetOutcome::Fits);
  EXPECT_EQ(budget_add_bytes(full, 1), BudgetOutcome::OverBudget);
  EXPECT_EQ(full, (IndexBudget{16'777'216, 4096}));
  IndexBudget over_chunks{0, 4097};
  EXPECT_EQ(budget_add_bytes(over_chunks, 0), BudgetOutcome::OverBudget);
  IndexBudget b{5, 0};
  EXPECT_EQ(budget_add_bytes(b, std::numeric_limits<std::uint64_t>::max()),
            BudgetOutcome::OverBudget);
  EXPECT_EQ(budget_add_bytes(b, 10), BudgetOutcome::Fits);
  EXPECT_EQ(b.bytes, 15u);
}

TEST(IndexBudget, IndexedFileCostsAndVectors) {
  IndexBudget budget;
  const IndexedFile f = file("hash", "content", {chunk("id", "text"), chunk("i2", "tx")});
  ASSERT_EQ(budget_add_indexed_file(budget, "path", f), BudgetOutcome::Fits);
  EXPECT_EQ(budget.bytes, 4u + 4 + 7 + 512 + (2 + 4 + 1792) + (2 + 2 + 1792));
  EXPECT_EQ(budget.chunks, 2u);

  const IndexBudget before = budget;
  for (std::size_t n : {383u, 385u, 0u}) {
    IndexedChunk bad = chunk();
    bad.vector.assign(n, 0.0f);
    EXPECT_EQ(budget_add_indexed_file(budget, "p", file("h", "x", {chunk(), bad})),
              BudgetOutcome::InvalidVector)
        << n;
  }
  for (float v : {std::nanf(""), std::numeric_limits<float>::infinity(),
                  -std::numeric_limits<float>::infinity()}) {
    IndexedChunk bad = chunk();
    bad.vector[100] = v;
    EXPECT_EQ(budget_add_indexed_file(budget, "p", file("h", "x", {bad})),
              BudgetOutcome::InvalidVector);
  }
  // A bad vector is reported even when the file is also too large.
  IndexedChunk bad = chunk(std::string(17'000'000, 'i'));
  bad.vector.pop_back();
  EXPECT_EQ(budget_add_indexed_file(budget, "p", file("h", "x", {chunk(), bad})),
            BudgetOutcome::InvalidVector);
  EXPECT_EQ(budget_add_indexed_file(budget, "p", file("h", std::string(17'000'000, 'c'))),
            BudgetOutcome::OverBudget);
  EXPECT_EQ(budget, before);

  EXPECT_EQ(check_index_budget(BudgetOutcome::InvalidVector).error().message,
            "Invalid indexed chunk vector");
  EXPECT_EQ(check_index_budget(BudgetOutcome::OverBudget).error().message, kTooLarge);
  EXPECT_EQ(check_index_budget(BudgetOutcome::OverBudget).error().kind, ErrorKind::limit_exceeded);
  EXPECT_EQ(check_index_budget(BudgetOutcome::InvalidVector).error().kind,
            ErrorKind::invalid_input);
  EXPECT_TRUE(check_index_budget(BudgetOutcome::Fits));
}

TEST(IndexBudget, WholeGenerations) {
  IndexGeneration g = new_index_generation();
  // 4,097 short chunks over three files exceed the chunk limit.
  for (int f = 0; f < 3; ++f) {
    IndexedFile& file_entry = g.files["f" + std::to_string(f)];
    file_entry.hash = "h";
    for (int c = 0; c < (f == 2 ? 4097 - 2 * 2000 : 2000); ++c)
      file_entry.chunks.push_back(chunk());
  }
  EXPECT_EQ(check_generation_budget(g), BudgetOutcome::OverBudget);

  // The files counted before the failing one stay counted.
  IndexBudget budget;
  EXPECT_EQ(budget_add_generation(budget, g), BudgetOutcome::OverBudget);
  EXPECT_EQ(budget.chunks, 4000u);

  g.files.erase("f2");
  EXPECT_EQ(check_generation_budget(g), BudgetOutcome::Fits);
  g.files["a-first"].chunks.push_back(chunk());
  g.files["a-first"].chunks.back().vector.clear();
  EXPECT_EQ(check_generation_budget(g), BudgetOutcome::InvalidVector);

  IndexGeneration long_names = new_index_generation();
  long_names.collection.assign(16'777'216, 'c');
  EXPECT_EQ(check_generation_budget(long_names), BudgetOutcome::OverBudget);
}

}  // namespace
}  // namespace tavlo::domain
