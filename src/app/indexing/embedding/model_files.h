#pragma once
// The model cache: the directory "models" of the application-data directory holds one folder per
// registered model with its files, and "sha256.json" there with the SHA-256 of each file, taken
// when the file was downloaded (or, for a file placed by hand, at its first successful load) and
// checked at every load. Missing files are downloaded from the hub's addresses of the registry
// entry, each streamed into a temporary file beside its final name and renamed once complete.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/indexing/embedding/embedding_model.h"
#include "app/web_fetch/net_seam.h"
#include "base/error.h"

namespace tavlo::app::embedding {

inline constexpr std::string_view kModelsDirName = "models";
inline constexpr std::string_view kModelChecksumsFileName = "sha256.json";
// The largest model file accepted from the hub or from disk.
inline constexpr std::uint64_t kModelFileMaxBytes = 2ull << 30;
// Hub downloads are answered by a redirect to a content host; a longer chain is refused.
inline constexpr int kModelDownloadMaxRedirects = 5;
// Temporary files of an interrupted download older than this are removed by the next download.
inline constexpr std::chrono::hours kStaleModelTempAge{1};

struct ModelFileSource {
  std::string name;  // file name in the model's folder
  std::string url;   // https address on the model hub
};

// A model of the registry: where its files come from and what the pipeline expects of it.
struct EmbeddingModelEntry {
  std::string folder;  // folder under "models"
  std::vector<ModelFileSource> files;
  std::string model_file;      // the ONNX file among `files`
  std::string tokenizer_file;  // the tokenizer.json among `files`
  std::size_t dimension = 0;
  std::size_t max_tokens = 0;
};

// The model of the embedding profile: the quantised BGE small English v1.5, 384 floats, inputs of
// at most 512 tokens.
const EmbeddingModelEntry& default_embedding_model();

struct ModelDownload {
  bool allowed = true;  // false: only files already in the folder are used
  NetSeam seam;         // empty: the system resolver and direct connections
  std::chrono::milliseconds timeout{std::chrono::minutes(30)};  // per file
};

// The model from `models_dir`, its missing files downloaded first. Errors: a model that cannot
// be downloaded or loaded is kind unavailable, with a text naming the model's folder and the
// files expected there; a file that no longer matches its recorded SHA-256 is invalid_input,
// naming the file; a failed read or write of the cache is os.
Result<EmbeddingModel> load_model_files(const std::filesystem::path& models_dir,
                                        const EmbeddingModelEntry& entry,
                                        const ModelDownload& download);

// The lower-case hex SHA-256 of a regular file of at most kModelFileMaxBytes, read in pieces.
Result<std::string> file_sha256(const std::filesystem::path& path);

}  // namespace tavlo::app::embedding
