/*
 * Cuts a file's text into overlapping token windows and embeds each window's slice, using one
 * model shared through a mutex-guarded slot. Callers take a Lease, let ensure_model fill the slot
 * if it is empty, and use the returned pointer while the Lease lives. Measuring and embedding take
 * the same path through chunk_windows, so both see the same windows. Search differs in that it
 * gives up at once when the slot is held.
 */
#include "app/indexing/embedding/file_chunks.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "app/indexing/embedding/model_files.h"

namespace tavlo::app::embedding {
namespace fs = std::filesystem;
namespace {

// True where a UTF-8 character starts or the text ends. In the bytes C3 A9 offset 1 is refused,
// because A9 & C0 is 80, the mark of a continuation byte.
bool on_boundary(std::string_view text, std::size_t at) {
  return at == text.size() ||
         (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80);
}

Result<EmbeddingModel*> ensure_model(
    EmbeddingModelSlot::Lease& lease, const fs::path& app_data_dir,
    const std::function<Result<EmbeddingModel>(const fs::path&)>& load) {
  // A failed load leaves the slot empty, so the next caller tries again. The load runs under the
  // lease, so other users of the slot wait or are turned away meanwhile.
  if (!lease.model()) lease.model().emplace(TAVLO_TRY(load(app_data_dir / kModelsDirName)));
  return &*lease.model();
}

}  // namespace

// The count of exceptions in flight is taken now, so that a lease made during an unwinding is not
// later mistaken for one that failed.
EmbeddingModelSlot::Lease::Lease(EmbeddingModelSlot& slot, std::unique_lock<std::mutex> lock)
    : slot_(&slot), lock_(std::move(lock)), unwinding_(std::uncaught_exceptions()) {}

EmbeddingModelSlot::Lease::~Lease() {
  // This body runs before lock_ is destroyed, so the flag is set with the mutex still held. A
  // moved-from lease owns no lock and does nothing. An error returned as a Result does not poison.
  if (lock_.owns_lock() && std::uncaught_exceptions() > unwinding_) slot_->poisoned_ = true;
}

Result<EmbeddingModelSlot::Lease> EmbeddingModelSlot::lock() {
  std::unique_lock lock(mutex_);
  if (poisoned_) return fail(std::string(kPoisonedText));
  return Lease(*this, std::move(lock));
}

Result<std::optional<EmbeddingModelSlot::Lease>> EmbeddingModelSlot::try_lock() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::optional<Lease>();
  if (poisoned_) return fail(std::string(kPoisonedText));
  return std::optional<Lease>(Lease(*this, std::move(lock)));
}

Result<EmbeddingModel> load_embedding_model(const fs::path& models_dir) {
  return load_model_files(models_dir, default_embedding_model(), ModelDownload{});
}

Result<EmbeddingModel> load_cached_embedding_model(const fs::path& models_dir) {
  return load_model_files(models_dir, default_embedding_model(), ModelDownload{false, {}, {}});
}

Result<std::vector<ChunkWindow>> chunk_windows(std::size_t token_count, std::string_view path) {
  if (token_count > kMaxFileTokens)
    return fail(ErrorKind::limit_exceeded,
                "File exceeds " + std::to_string(kMaxFileTokens) + " tokens: " + std::string(path));
  // Rounds up to whole strides: 1000 tokens give 4 windows, 0-383, 320-703, 640-999 and 960-999.
  // At the limit of 20544 the rounding gives 65, and the cap of 64 still reaches the last token,
  // 20160 + 384 - 1 = 20543. No tokens give no windows.
  const std::size_t count =
      std::min((token_count + kChunkStrideTokens - 1) / kChunkStrideTokens, kMaxChunksPerFile);
  std::vector<ChunkWindow> windows;
  windows.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t first = i * kChunkStrideTokens;
    windows.push_back({first, std::min(first + kChunkWindowTokens, token_count) - 1});
  }
  return windows;
}

Result<void> ensure_indexing_model(const ChunkContext& context) {
  auto lease = TAVLO_TRY(context.slot.lock());
  TAVLO_TRY(ensure_model(lease, context.app_data_dir, context.load));
  return {};
}

Result<ChunkShape> measure_file_chunks(const ChunkContext& context, std::string_view path,
                                       std::string_view text) {
  auto lease = TAVLO_TRY(context.slot.lock());
  EmbeddingModel* model = TAVLO_TRY(ensure_model(lease, context.app_data_dir, context.load));
  const Encoding tokens = TAVLO_TRY(model->tokenizer().encode(text, {false, std::nullopt}));
  const std::vector<ChunkWindow> windows = TAVLO_TRY(chunk_windows(tokens.size(), path));
  ChunkShape shape;
  shape.chunks = windows.size();
  for (const ChunkWindow& window : windows) {
    const std::size_t start = tokens.starts[window.first];
    const std::size_t end = tokens.ends[window.last];
    // The test keeps the unsigned subtraction from wrapping. Bytes shared by neighbouring windows
    // are counted in both.
    if (end > start) shape.slice_bytes += end - start;
  }
  return shape;
}

Result<std::vector<domain::IndexedChunk>> embed_file_chunks(const ChunkContext& context,
                                                            std::string_view path,
                                                            std::string_view file_hash,
                                                            std::string_view text) {
  auto lease = TAVLO_TRY(context.slot.lock());
  EmbeddingModel* model = TAVLO_TRY(ensure_model(lease, context.app_data_dir, context.load));
  const Encoding tokens = TAVLO_TRY(model->tokenizer().encode(text, {false, std::nullopt}));
  const std::vector<ChunkWindow> windows = TAVLO_TRY(chunk_windows(tokens.size(), path));

  std::vector<domain::IndexedChunk> chunks;
  chunks.reserve(windows.size());
  std::size_t counted_to = 0;  // line feeds are counted incrementally: starts only grow
  std::uint32_t line = 1;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const std::size_t start = tokens.starts[windows[i].first];
    const std::size_t end = tokens.ends[windows[i].last];
    // The offsets come from the tokenizer; they are checked before substr so that a slice neither
    // runs past the text nor splits a character.
    if (start >= end || end > text.size() || !on_boundary(text, start) || !on_boundary(text, end))
      return fail(ErrorKind::invalid_input, "Invalid tokenizer text offsets");
    // Should a start lie before the last one, counting begins again from the top of the text.
    if (start < counted_to) {
      counted_to = 0;
      line = 1;
    }
    line += static_cast<std::uint32_t>(
        std::count(text.begin() + static_cast<std::ptrdiff_t>(counted_to),
                   text.begin() + static_cast<std::ptrdiff_t>(start), '\n'));
    counted_to = start;
    const std::string_view slice = text.substr(start, end - start);
    domain::IndexedChunk chunk;
    // The slice is tokenized afresh here, now with special tokens and the model's own length cut.
    chunk.vector = TAVLO_TRY(model->embed_text(slice));
    chunk.id = domain::index_object_id(context.repository_id, path, file_hash, i);
    chunk.text = std::string(slice);
    chunk.line = line;
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

Result<std::vector<float>> embed_search_query(
    EmbeddingModelSlot& slot, const fs::path& app_data_dir, std::string_view query,
    const std::function<Result<EmbeddingModel>(const fs::path&)>& load) {
  auto tried = slot.try_lock();
  // A poisoned slot gets the same answer as a busy one.
  if (!tried || !*tried) return fail(ErrorKind::unavailable, std::string(kModelBusyText));
  EmbeddingModel* model = TAVLO_TRY(ensure_model(**tried, app_data_dir, load));
  return model->embed_query(query);
}

}  // namespace tavlo::app::embedding
