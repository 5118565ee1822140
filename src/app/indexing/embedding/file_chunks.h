#pragma once
// Chunking and embedding of one repository file, and the one embedding model of the process.
//
// The text is tokenized whole (no special tokens, no cut) and cut into windows of 384 tokens at a
// stride of 320, so consecutive windows share 64 tokens; each window's slice of the text is
// embedded alone and becomes a chunk with a stable id and the line of its first byte.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/indexing/embedding/embedding_model.h"
#include "base/error.h"
#include "domain/semantic_index.h"

namespace tavlo::app::embedding {

inline constexpr std::size_t kChunkWindowTokens = 384;
inline constexpr std::size_t kChunkStrideTokens = 320;
inline constexpr std::size_t kMaxChunksPerFile = 64;
// 63 strides and one window: 64 windows cover the largest file whole.
inline constexpr std::size_t kMaxFileTokens =
    (kMaxChunksPerFile - 1) * kChunkStrideTokens + kChunkWindowTokens;

inline constexpr std::string_view kModelBusyText =
    "Semantic model is busy indexing; try again shortly";

// How an absent model is made from the "models" folder.
using ModelLoader = std::function<Result<EmbeddingModel>(const std::filesystem::path& models_dir)>;

// The profile's model from `models_dir` (its files downloaded when missing).
Result<EmbeddingModel> load_embedding_model(const std::filesystem::path& models_dir);
// The same from the files already in `models_dir`, never downloading.
Result<EmbeddingModel> load_cached_embedding_model(const std::filesystem::path& models_dir);

// The shared model: absent until first needed, then kept for the run. Indexing waits for the
// lock and holds it for a whole file; the search only tries it. A holder that fails by an
// exception poisons it.
class EmbeddingModelSlot {
 public:
  class Lease {
   public:
    Lease(Lease&&) noexcept = default;
    ~Lease();
    std::optional<EmbeddingModel>& model() { return slot_->model_; }

   private:
    friend class EmbeddingModelSlot;
    Lease(EmbeddingModelSlot& slot, std::unique_lock<std::mutex> lock);
    EmbeddingModelSlot* slot_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
  };

  // `loader` makes the model when it is first needed (tests give a small one); a search, which
  // never waits on a download, makes it with `query_loader` (`loader` when none is given).
  explicit EmbeddingModelSlot(ModelLoader loader = load_embedding_model,
                              ModelLoader query_loader = {})
      : loader_(std::move(loader)), query_loader_(std::move(query_loader)) {}
  const ModelLoader& loader() const { return loader_; }
  const ModelLoader& query_loader() const { return query_loader_ ? query_loader_ : loader_; }

  // Waits; a poisoned slot answers kPoisonedText.
  Result<Lease> lock();
  // Does not wait: nothing when another holds it.
  Result<std::optional<Lease>> try_lock();

  static constexpr std::string_view kPoisonedText = "poisoned lock: another task failed inside";

 private:
  const ModelLoader loader_;
  const ModelLoader query_loader_;
  std::mutex mutex_;
  bool poisoned_ = false;                // guarded by mutex_
  std::optional<EmbeddingModel> model_;  // guarded by mutex_
};

struct ChunkContext {
  EmbeddingModelSlot& slot;
  std::filesystem::path app_data_dir;
  std::string repository_id;
  // How an absent model is made; load_embedding_model unless a test gives another.
  std::function<Result<EmbeddingModel>(const std::filesystem::path& models_dir)> load =
      load_embedding_model;
};

// The token windows of a text of `token_count` tokens: [first, last] token indexes. Over
// kMaxFileTokens: "File exceeds 20544 tokens: {path}" (limit_exceeded).
struct ChunkWindow {
  std::size_t first = 0;
  std::size_t last = 0;
};
Result<std::vector<ChunkWindow>> chunk_windows(std::size_t token_count, std::string_view path);

// Makes sure the slot holds the model (loading it when absent): what indexing asks once before
// it spends time on a source's files.
Result<void> ensure_indexing_model(const ChunkContext& context);

// What the chunks of one text will hold, found by the tokenizer alone (no model run): their
// number and the bytes of their slices together. Errors as embed_file_chunks'.
struct ChunkShape {
  std::size_t chunks = 0;
  std::uint64_t slice_bytes = 0;
};
Result<ChunkShape> measure_file_chunks(const ChunkContext& context, std::string_view path,
                                       std::string_view text);

// The chunks of one file, in window order. `path` is repository-relative; `file_hash` the
// file's content digest.
Result<std::vector<domain::IndexedChunk>> embed_file_chunks(const ChunkContext& context,
                                                            std::string_view path,
                                                            std::string_view file_hash,
                                                            std::string_view text);

// A search query's vector: the slot only tried (busy: kModelBusyText, unavailable), the model
// loaded when absent, the query embedded with the query instruction.
Result<std::vector<float>> embed_search_query(
    EmbeddingModelSlot& slot, const std::filesystem::path& app_data_dir, std::string_view query,
    const std::function<Result<EmbeddingModel>(const std::filesystem::path&)>& load =
        load_embedding_model);

}  // namespace tavlo::app::embedding
