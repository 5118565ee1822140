#pragma once
// The YAML form of records: reading (reader.h), generic values (generic_read.h) and writing
// (writer.h), and the texts callers build from a reading error.

#include <string>

#include "records/read_error.h"
#include "records/yaml/generic_read.h"
#include "records/yaml/reader.h"
#include "records/yaml/writer.h"

namespace tavlo::records::yaml {

// "Invalid version manifest (preserved): " followed by the error's full text.
std::string invalid_version_manifest_error(const ReadError& error);

}  // namespace tavlo::records::yaml
