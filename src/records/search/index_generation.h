#pragma once
// A repository's index generation ("index/{id}.generation.json"): compact JSON
//   {"model":..,"collection":..,"lexical_collection":..,"files":{path:{"hash":..,
//    "modified_at_ms":..,"exact_content":..|null,"chunks":[{"id":..,"text":..,"line":..,
//    "vector":[..]}]}}}
// Files in ascending byte order of their paths. Vector components are 32-bit floats written by
// their shortest digits: plain with at least one fractional digit when the decimal exponent is
// -6..12 (0.0, 0.000001, 123456790000.0), otherwise scientific without "+" (1e-7, 1.5e13);
// null when not finite (which the reader refuses).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "domain/semantic_index.h"
#include "records/json/text_reader.h"
#include "records/read_error.h"
#include "records/record.h"
#include "records/search/indexed_chunk.h"

namespace tavlo::records {

inline constexpr std::uint64_t kIndexManifestMaxBytes = 67'108'864;  // 64 MiB of JSON text
inline constexpr std::size_t kIndexManifestSinkBytes = 8192;         // writer's piece size
inline constexpr std::string_view kIndexManifestTooLarge = "Index manifest exceeds the size limit";

template <>
struct RecordDescription<domain::IndexedFile> {
  static constexpr std::string_view record_name = "IndexedFile";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    using F = domain::IndexedFile;
    return std::make_tuple(
        required("hash", &F::hash), defaulted("modified_at_ms", &F::modified_at_ms),
        optional("exact_content", &F::exact_content), required("chunks", &F::chunks));
  }
};

// Receives the text piece by piece; the first failure ends the writing.
using JsonSink = std::function<Result<void>(std::string_view)>;

// Writes the generation in pieces of about kIndexManifestSinkBytes.
Result<void> index_generation_to_json(const domain::IndexGeneration& generation,
                                      const JsonSink& sink);
std::string index_generation_to_json(const domain::IndexGeneration& generation);

// Reads one generation (object or four-element array form) at the reader's position; the caller
// checks what follows.
std::expected<domain::IndexGeneration, ReadError> index_generation_from_json(
    json::TextReader& reader);
// The whole text: one generation and nothing but whitespace after it.
std::expected<domain::IndexGeneration, ReadError> read_index_generation_json(std::string_view text);

// The file's text: over 64 MiB "Index manifest exceeds the size limit"; a reading failure
// "Invalid index manifest: {}"; then the index budget's message when it does not fit.
Result<domain::IndexGeneration> parse_index_generation(std::string_view text);
// Missing file: the empty generation of the current profile; otherwise parse_index_generation.
Result<domain::IndexGeneration> load_index_generation(
    const Result<std::optional<std::string>>& file);
// The whole text for a commit: the budget check, then the text within 64 MiB.
Result<std::string> index_generation_file_text(const domain::IndexGeneration& generation);

}  // namespace tavlo::records
