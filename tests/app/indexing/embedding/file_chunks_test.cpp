// Chunking of a file into token windows, their slices, lines and ids, and the shared model slot.

#include "app/indexing/embedding/file_chunks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/hash.h"
#include "tiny_model.h"

namespace tavlo::app::embedding {
namespace {

// A failed step returns its error to the caller through TAVLO_TRY. The dimension is a parameter so
// that a test can pick one the model does not produce: 384 fits its output, while 768 makes every
// embedding fail the shape check.
Result<EmbeddingModel> load_tiny(std::size_t dimension) {
  auto tokenizer = TAVLO_TRY(Tokenizer::from_json(testing::read_tiny_file("tokenizer.json")));
  auto session = TAVLO_TRY(OnnxSession::open(testing::tiny_model_dir() / "model.onnx", 1));
  return EmbeddingModel(std::move(tokenizer), std::move(session), dimension, 512);
}

// "fox " n times: n tokens, token k at bytes [4k, 4k + 3).
std::string foxes(std::size_t n) {
  // Each copy adds four bytes, so the text ends in a space that belongs to no token. Tests that
  // compare with the end of the text have to drop it.
  std::string text;
  text.reserve(n * 4);
  for (std::size_t i = 0; i < n; ++i) text += "fox ";
  return text;
}

// The loader captures this, and the context is built over the slot beside it, so a fixture must
// stay where it was made. The counter shows how often the slot really had to load a model.
struct Fixture {
  EmbeddingModelSlot slot;
  std::atomic<int> loads = 0;
  ChunkContext context{slot, "/nonexistent-app-data", "repo-1", [this](const auto&) {
                         ++loads;
                         return load_tiny(384);
                       }};
};

// Both ends of a pair are inclusive. A window holds up to 384 tokens and the next one starts 320
// further on, so neighbours share 64. A start needs just one token: 321 tokens give a second
// window of token 320 alone, and 384 give a second one although the first already reaches the end.
TEST(ChunkWindows, CoverTheTextInOverlappingWindows) {
  struct Case {
    std::size_t tokens;
    std::vector<std::pair<std::size_t, std::size_t>> windows;
  } cases[] = {
      {0, {}},
      {1, {{0, 0}}},
      {320, {{0, 319}}},
      {321, {{0, 320}, {320, 320}}},
      {384, {{0, 383}, {320, 383}}},
      {385, {{0, 383}, {320, 384}}},
      {641, {{0, 383}, {320, 640}, {640, 640}}},
  };
  for (const Case& c : cases) {
    auto windows = chunk_windows(c.tokens, "a.md");
    ASSERT_TRUE(windows);
    std::vector<std::pair<std::size_t, std::size_t>> got;
    for (const ChunkWindow& w : *windows) got.emplace_back(w.first, w.last);
    EXPECT_EQ(got, c.windows) << c.tokens;
  }
  // 63 * 320 + 384 = 20544, so the 64th window ends exactly on the last token. A further start at
  // 20480 would hold only tokens the 64th window already has, and none is expected.
  auto largest = chunk_windows(20544, "a.md");
  ASSERT_TRUE(largest);
  ASSERT_EQ(largest->size(), 64u);
  EXPECT_EQ(largest->back().first, 63u * 320);
  EXPECT_EQ(largest->back().last, 20543u);
  // Token 20544 would lie beyond the 64th window, so the file is refused with its path in the
  // message instead of losing its tail.
  auto over = chunk_windows(20545, "docs/big.md");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "File exceeds 20544 tokens: docs/big.md");
}

TEST(EmbedFileChunks, WindowsSlicesAndVectors) {
  Fixture f;
  struct Case {
    std::size_t tokens;
    std::vector<std::pair<std::size_t, std::size_t>> windows;  // token ranges
  } cases[] = {
      {384, {{0, 383}, {320, 383}}},
      {320, {{0, 319}}},
      {321, {{0, 320}, {320, 320}}},
  };
  for (const Case& c : cases) {
    const std::string text = foxes(c.tokens);
    auto chunks = embed_file_chunks(f.context, "notes/a.md", "hash-a", text);
    ASSERT_TRUE(chunks) << chunks.error().message;
    ASSERT_EQ(chunks->size(), c.windows.size()) << c.tokens;
    for (std::size_t i = 0; i < chunks->size(); ++i) {
      const auto& chunk = (*chunks)[i];
      const auto [first, last] = c.windows[i];
      // The slice runs from the first byte of the first token to the end of the last one, without
      // the space after it. For the window {320, 320} that is substr(1280, 3), a single "fox".
      EXPECT_EQ(chunk.text, text.substr(first * 4, (last - first) * 4 + 3));
      EXPECT_EQ(chunk.line, 1u);
      // The slice alone, embedded as it is (no query instruction).
      const EmbeddingModel& model = *f.slot.lock()->model();
      EXPECT_EQ(chunk.vector, *model.embed_text(chunk.text));
      EXPECT_EQ(chunk.vector.size(), 384u);
    }
  }
  EXPECT_EQ(f.loads, 1);  // loaded once, kept in the slot
}

TEST(EmbedFileChunks, LargestFileAndOneTokenMore) {
  Fixture f;
  const std::string text = foxes(20544);
  auto chunks = embed_file_chunks(f.context, "big.md", "h", text);
  ASSERT_TRUE(chunks) << chunks.error().message;
  ASSERT_EQ(chunks->size(), 64u);
  // The text without its final space must end in the last chunk, which shows that no token was cut
  // off at the limit.
  EXPECT_TRUE(text.substr(0, text.size() - 1).ends_with(chunks->back().text));
  // 384 tokens of four bytes, less the space after the last: 1535 bytes.
  EXPECT_EQ(chunks->back().text.size(), 384u * 4 - 1);
  auto over = embed_file_chunks(f.context, "big.md", "h", foxes(20545));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "File exceeds 20544 tokens: big.md");
}

TEST(EmbedFileChunks, EmptyTextEmbedsNothing) {
  // A model whose every embedding fails: an empty text must not reach it.
  EmbeddingModelSlot slot;
  ChunkContext context{slot, "/x", "r", [](const auto&) { return load_tiny(768); }};
  auto empty = embed_file_chunks(context, "a.md", "h", "");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->empty());
  // White space has bytes but no tokens, so it counts as empty too.
  auto blank = embed_file_chunks(context, "a.md", "h", " \n\t ");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
  // The control: one real token does reach the model and fails, so the two successes above mean
  // that nothing was embedded.
  auto some = embed_file_chunks(context, "a.md", "h", "fox");
  ASSERT_FALSE(some);
  EXPECT_EQ(some.error().message, "The embedding model's output has an unexpected shape");
}

TEST(EmbedFileChunks, LineOfTheFirstByte) {
  Fixture f;
  // Nine lines of one token each, then tokens on line 10: the second window (token 320) starts
  // on line 10, inside the first window's overlap.
  std::string text;
  for (int i = 0; i < 9; ++i) text += "fox\n";
  // 9 + 391 makes 400 tokens, enough for windows at 0 and 320 and no third.
  text += foxes(400 - 9);
  auto chunks = embed_file_chunks(f.context, "a.md", "h", text);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 2u);
  EXPECT_EQ((*chunks)[0].line, 1u);
  EXPECT_EQ((*chunks)[1].line, 10u);
  // A window that starts right after a line feed, with CR LF endings.
  std::string crlf = "fox\r\n\r\n";
  crlf += foxes(330);
  auto crlf_chunks = embed_file_chunks(f.context, "a.md", "h", crlf);
  ASSERT_TRUE(crlf_chunks);
  EXPECT_EQ((*crlf_chunks)[1].line, 3u);
}

TEST(EmbedFileChunks, StableIds) {
  Fixture f;
  const std::string text = foxes(400);
  auto first = *embed_file_chunks(f.context, "a.md", "h1", text);
  auto again = *embed_file_chunks(f.context, "a.md", "h1", text);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first, again);
  // The last argument is the chunk's position in the file, which keeps the ids of two chunks of
  // one file apart.
  EXPECT_EQ(first[1].id, domain::index_object_id("repo-1", "a.md", "h1", 1));
  EXPECT_NE(first[0].id, first[1].id);
  // This context shares the slot, so it works with the model already loaded and differs in the
  // repository alone.
  ChunkContext other_repo{f.slot, "/x", "repo-2", f.context.load};
  // Each entry changes one input of the id (repository, path, content hash) and keeps the others,
  // so an input left out of the digest would show up as an equal id.
  const std::string others[] = {
      (*embed_file_chunks(other_repo, "a.md", "h1", text))[0].id,
      (*embed_file_chunks(f.context, "b.md", "h1", text))[0].id,
      (*embed_file_chunks(f.context, "a.md", "h2", text))[0].id,
  };
  for (const std::string& id : others) EXPECT_NE(id, first[0].id);
  // The profile enters every id (the same parts under another profile give another digest).
  Blake3Hasher other_profile;
  // A zero byte closes each part, so that "ab", "c" and "a", "bc" do not hash alike. Its length is
  // given because a string_view made from the bare literal would stop at the zero and be empty.
  for (std::string_view part : {"other-profile", "repo-1", "a.md", "h1"}) {
    other_profile.update(part);
    other_profile.update(std::string_view("\0", 1));
  }
  other_profile.update("0");
  EXPECT_NE(other_profile.finalize_hex(), first[0].id);
}

TEST(EmbeddingModelSlot, FailedLoadLeavesItEmptyAndPoisonStops) {
  EmbeddingModelSlot slot;
  int attempts = 0;
  ChunkContext failing{slot, "/x", "r", [&](const auto&) -> Result<EmbeddingModel> {
                         ++attempts;
                         return fail(ErrorKind::unavailable, "no model here");
                       }};
  for (int i = 0; i < 2; ++i) {
    auto chunks = embed_file_chunks(failing, "a.md", "h", "fox");
    ASSERT_FALSE(chunks);
    EXPECT_EQ(chunks.error().message, "no model here");
  }
  EXPECT_EQ(attempts, 2);  // the next use tries again
  // The exception unwinds through the lease while it holds the slot, and that is what poisons the
  // slot. A lease released normally leaves it usable.
  try {
    auto lease = slot.lock();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  // The same loader would answer "no model here"; getting the poison text instead shows that the
  // slot refuses before a load can decide the answer.
  auto poisoned = embed_file_chunks(failing, "a.md", "h", "fox");
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().message, EmbeddingModelSlot::kPoisonedText);
  // A search reports a poisoned slot with the same text as a busy one, unlike the indexing call
  // above.
  EXPECT_EQ(embed_search_query(slot, "/x", "q", failing.load).error().message, kModelBusyText);
}

TEST(EmbeddingModelSlot, QueryOnlyTriesTheLock) {
  Fixture f;
  auto vector = embed_search_query(f.slot, "/x", "garden notes", f.context.load);
  ASSERT_TRUE(vector) << vector.error().message;
  // The temporary lease lives until the end of this statement, so the slot is free again when it
  // is locked below.
  EXPECT_EQ(
      *vector,
      *(*f.slot.lock()->model())
           .embed_text("Represent this sentence for searching relevant passages: garden notes"));
  auto held = f.slot.lock();
  ASSERT_TRUE(held);
  std::optional<Result<std::vector<float>>> answer;
  // The query runs on a second thread while this one keeps the lease until the test ends. join()
  // can return only if the query gives up at once; waiting for the slot would hang the test.
  std::thread([&] { answer = embed_search_query(f.slot, "/x", "q", f.context.load); }).join();
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error().message, "Semantic model is busy indexing; try again shortly");
}

}  // namespace
}  // namespace tavlo::app::embedding
