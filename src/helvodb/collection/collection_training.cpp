/*
 * Trains a quantiser on sample vectors passed in by the caller, installs it on a collection and
 * answers with a single row describing the result. Product and OPQ training differ only in how the
 * codebook is made; both then encode the stored vectors, write the quantiser's files and swap
 * codebook and codes in together. RaBitQ saves its own file and offers the trained object to the
 * vector index instead, without encoding stored vectors here. On each path the config takes the
 * new storage mode only after those steps succeed, and it is saved last.
 */
#include <algorithm>
#include <memory>

#include "helvodb/collection/training.h"
#include "helvodb/core/log.h"
#include "helvodb/index/quantization/opq.h"
#include "helvodb/index/quantization/rabitq.h"

namespace helvodb {
namespace {

using CodeMap = std::unordered_map<std::uint64_t, std::vector<std::uint16_t>>;

// Stored vectors are read and encoded this many at a time.
constexpr std::size_t kEncodeChunk = 4096;

// Keeps just the message of the cause. Errors from the writable check and from saving the config
// are passed on without this wrapping.
HelvoError training_failed(const HelvoError& cause) {
  return herr::TrainingFailed{cause.message()};
}

// The row stands for no stored point: id and score are zero, and the answer is in the payload.
std::vector<SearchResult> answer_row(JsonObject payload) {
  SearchResult row;
  row.point.id = 0;
  row.point.payload = JsonValue(std::move(payload));
  row.score = 0.0f;
  return {std::move(row)};
}

// The codes of every vector in `store` under `pq`.
HelvoResult<CodeMap> encode_stored_vectors(const MmapStorage& store, const ProductQuantizer& pq) {
  const std::vector<std::uint64_t> ids = store.ids();
  const std::size_t d = pq.dimension();
  const std::size_t m = pq.num_subspaces();
  CodeMap codes;
  codes.reserve(ids.size());
  std::vector<std::uint64_t> chunk_ids;
  std::vector<float> rows;
  // With 10000 ids the chunks are 0 to 4095, 4096 to 8191 and 8192 to 9999, so the float copies
  // held at once stay bounded by the chunk size.
  for (std::size_t start = 0; start < ids.size(); start += kEncodeChunk) {
    const std::size_t end = std::min(ids.size(), start + kEncodeChunk);
    chunk_ids.clear();
    rows.clear();
    for (std::size_t i = start; i < end; ++i) {
      auto vector = store.retrieve(ids[i]);
      if (!vector) return helvo_fail(HelvoError::io(vector.error()));
      if (!*vector) continue;  // removed since the id list was taken
      // The rows are joined into one flat array, so a vector of another length would shift all
      // those after it.
      if ((*vector)->size() != d) {
        return helvo_fail(herr::InvalidQuantizerConfig{
            "stored vector " + std::to_string(ids[i]) + " has dimension " +
            std::to_string((*vector)->size()) + ", the quantiser " + std::to_string(d)});
      }
      // Ids and floats are appended together, after the skips above. Code i of the batch therefore
      // belongs to chunk_ids[i], which need not be ids[start + i].
      chunk_ids.push_back(ids[i]);
      rows.insert(rows.end(), (*vector)->begin(), (*vector)->end());
    }
    auto encoded = pq.encode_batch(rows, chunk_ids.size());
    if (!encoded) return helvo_fail(encoded.error());
    for (std::size_t i = 0; i < chunk_ids.size(); ++i) {
      // The encoder returns m codes per vector back to back: with m = 8, vector 2 owns positions
      // 16 to 23.
      codes[chunk_ids[i]].assign(encoded->begin() + static_cast<std::ptrdiff_t>(i * m),
                                 encoded->begin() + static_cast<std::ptrdiff_t>((i + 1) * m));
    }
  }
  return codes;
}

// Encodes every stored vector, writes the quantiser's files, then swaps codebook and codes in
// together. Writers of vectors wait from the first read to the swap, so no vector stored
// meanwhile keeps a code of the old codebook. Failures leave the collection as it was.
HelvoResult<void> install_product_quantizer(Collection& c, ProductQuantizer pq) {
  if (auto w = c.check_writable(); !w) return w;
  auto vectors = c.vector_storage->lock_shared();
  auto codes = encode_stored_vectors(*c.vector_storage->get(), pq);
  if (!codes) return helvo_fail(training_failed(codes.error()));
  if (auto r = pq.save(c.path); !r) return helvo_fail(training_failed(r.error()));
  // Only a quantiser that carries a rotation needs the second file.
  if (pq.rotation()) {
    if (auto r = save_opq_rotation(pq, c.path); !r) return helvo_fail(training_failed(r.error()));
  }
  // Codes are locked before the quantiser, the order the upsert also uses; taking them the other
  // way round could deadlock with it. Holding both keeps readers of either from seeing new codes
  // beside an old codebook.
  auto code_lock = c.pq_codes->lock_unique();
  auto quantizer_lock = c.pq_quantizer->lock_unique();
  c.pq_codes->get() = std::move(*codes);
  c.pq_quantizer->get() = std::move(pq);
  // The upsert samples vectors for a first training only while no quantiser is installed.
  c.pq_training_buffer->write([](auto& buffer) { buffer.clear(); });
  return {};
}

HelvoResult<std::vector<SearchResult>> finish_pq_training(Collection& c, ProductQuantizer pq,
                                                          const QuantizerTraining& params,
                                                          std::size_t count,
                                                          std::string_view type) {
  // The mode changes only after the install succeeds, so the config does not name a quantiser that
  // failed to install.
  if (auto r = install_product_quantizer(c, std::move(pq)); !r) return helvo_fail(r.error());
  c.config_file->update([&](CollectionConfig& config) {
    config.storage_mode = StorageMode::ProductQuantization;
    config.pq_rescore_oversampling = params.oversampling;
  });
  if (auto r = c.save_config(); !r) return helvo_fail(r.error());
  JsonObject row;
  // The total over all sub-vectors: m = 8 with k = 256 gives 2048.
  row.set("codebook_size", JsonValue(params.m * params.k));
  row.set("k", JsonValue(params.k));
  row.set("m", JsonValue(params.m));
  row.set("status", JsonValue("trained"));
  // Counts the vectors trained on, not the stored vectors that were encoded.
  row.set("training_vectors", JsonValue(static_cast<std::uint64_t>(count)));
  row.set("type", JsonValue(type));
  return answer_row(std::move(row));
}

}  // namespace

HelvoResult<std::vector<SearchResult>> train_pq_for_collection(
    Collection& collection, std::span<const std::vector<float>> vectors,
    const QuantizerTraining& params) {
  auto pq = ProductQuantizer::train(vectors, params.m, params.k);
  if (!pq) return helvo_fail(training_failed(pq.error()));
  return finish_pq_training(collection, std::move(*pq), params, vectors.size(), "pq");
}

HelvoResult<std::vector<SearchResult>> train_opq_for_collection(
    Collection& collection, std::span<const std::vector<float>> vectors,
    const QuantizerTraining& params) {
  auto pq = train_opq(vectors, params.m, params.k, true, 10);
  if (!pq) return helvo_fail(training_failed(pq.error()));
  return finish_pq_training(collection, std::move(*pq), params, vectors.size(), "opq");
}

// The count and dimension are copied into the answer as given; neither is checked against the
// vectors.
HelvoResult<std::vector<SearchResult>> train_rabitq_for_collection(
    Collection& collection, std::span<const std::vector<float>> vectors, std::uint64_t count,
    const JsonValue& dimension) {
  if (auto w = collection.check_writable(); !w) return helvo_fail(w.error());
  // The spans point into the caller's vectors without copying, so those must outlive the training
  // call.
  std::vector<std::span<const float>> views(vectors.begin(), vectors.end());
  auto trained = RaBitQIndex::train(views, 42);
  if (!trained) return helvo_fail(training_failed(trained.error()));
  // The save has to come before the move into the shared pointer below, which empties the local
  // object.
  if (auto r = trained->save(collection.path); !r) return helvo_fail(training_failed(r.error()));
  auto shared = std::make_shared<const RaBitQIndex>(std::move(*trained));
  // There are three outcomes: an error ends the call, true means the index took the quantiser, and
  // false means there is no index or it declined. False is not a failure, so the mode is still
  // recorded below.
  auto installed =
      collection.index->read([&](const std::unique_ptr<HnswIndex>& index) -> HelvoResult<bool> {
        if (!index) return false;
        return index->install_rabitq_quantizer(shared);
      });
  if (!installed) return helvo_fail(training_failed(installed.error()));
  if (!*installed) {
    log_debug("RaBitQ trained on a Standard-backend collection; takes effect at next open");
  }
  collection.config_file->update([](CollectionConfig& config) {
    config.storage_mode = StorageMode::RaBitQ;
    config.pq_rescore_oversampling = 4;
  });
  if (auto r = collection.save_config(); !r) return helvo_fail(r.error());
  JsonObject row;
  row.set("status", JsonValue("trained"));
  row.set("type", JsonValue("rabitq"));
  row.set("dimension", dimension);
  row.set("training_vectors", JsonValue(count));
  return answer_row(std::move(row));
}

}  // namespace helvodb
