/*
 * Gives the embedding tests one small model to share, read from a directory that the build names
 * through a macro. The loader builds a tokenizer and a session from that directory and joins them
 * into a model of 384 dimensions and 512 tokens, while the reference cases hold the ids and
 * vectors expected for given texts. The readers answer a missing file with an empty value, not an
 * error.
 */
#pragma once
// The tiny model the generator writes at build time, and its NumPy reference.

#include <filesystem>
#include <string>
#include <vector>

#include "app/indexing/embedding/embedding_model.h"
#include "base/file_read.h"
#include "records/json/text_reader.h"

namespace tavlo::testing {

inline std::filesystem::path tiny_model_dir() { return TAVLO_TINY_EMBEDDING_MODEL_DIR; }

// A file that cannot be read gives an empty string, so the failure shows later, when the caller
// parses or checks it.
inline std::string read_tiny_file(const std::string& name) {
  auto text = read_file(tiny_model_dir() / name, {64u << 20, "test files"});
  return text ? *text : std::string();
}

// The tiny model as a model loader makes it (one thread), whatever folder it is given.
inline Result<app::embedding::EmbeddingModel> load_tiny_model(const std::filesystem::path&) {
  // The folder argument is ignored; it is there so that the function fits where a loader is
  // expected.
  auto tokenizer =
      TAVLO_TRY(app::embedding::Tokenizer::from_json(read_tiny_file("tokenizer.json")));
  auto session = TAVLO_TRY(app::embedding::OnnxSession::open(tiny_model_dir() / "model.onnx", 1));
  return app::embedding::EmbeddingModel(std::move(tokenizer), std::move(session), 384, 512);
}

struct ReferenceCase {
  std::string text;
  std::vector<std::int64_t> ids;
  std::vector<float> vector;
};

inline std::vector<ReferenceCase> tiny_reference() {
  std::vector<ReferenceCase> out;
  auto parsed = records::json::parse(read_tiny_file("reference.json"));
  // An unreadable reference gives no cases, and a loop over them would then pass without checking
  // anything, so a caller should first check that the list is not empty.
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& item : parsed->as_array()) {
    ReferenceCase c;
    c.text = item.find("text")->as_string();
    for (const auto& id : item.find("ids")->as_array())
      c.ids.push_back(static_cast<std::int64_t>(id.as_unsigned()));
    for (const auto& v : item.find("vector")->as_array())
      c.vector.push_back(static_cast<float>(v.number_as_double()));
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace tavlo::testing
