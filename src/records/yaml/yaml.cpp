/*
 * Joins a fixed prefix and the error's text into one message.
 */
#include "records/yaml/yaml.h"

namespace tavlo::records::yaml {

std::string invalid_version_manifest_error(const ReadError& error) {
  return "Invalid version manifest (preserved): " + error.text();
}

}  // namespace tavlo::records::yaml
