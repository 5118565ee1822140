#pragma once
// The small pieces the note records' readers and writers share: a field's dotted path, as a
// reading error names it, and a key of a written mapping.

#include <string>
#include <string_view>

#include "records/yaml/writer.h"

namespace tavlo::records::note_fields {

// "base.key", or "key" at the top.
inline std::string join_path(std::string_view base, std::string_view key) {
  std::string path(base);
  if (!path.empty()) path += '.';
  path += key;
  return path;
}

inline yaml::OutNode key_node(std::string_view key) {
  return yaml::OutNode::text_scalar(std::string(key));
}

}  // namespace tavlo::records::note_fields
