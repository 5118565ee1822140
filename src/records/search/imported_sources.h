#pragma once
// The sources this device imported from the Garden ("index/portable-sources.json"): compact JSON,
// an array of {"sourceId","sourceName","generationId","generation"} objects ("[]" when empty),
// the generation in its own form (index_generation.h). The reader takes the keys in any order,
// ignores unknown ones and refuses a repeated or missing key.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "domain/portable_index.h"
#include "records/read_error.h"

namespace tavlo::records {

std::string imported_sources_to_json(const std::vector<domain::ImportedPortableSource>& sources);

// The whole text: one array and nothing but whitespace after it.
std::expected<std::vector<domain::ImportedPortableSource>, ReadError> read_imported_sources_json(
    std::string_view text);

}  // namespace tavlo::records
