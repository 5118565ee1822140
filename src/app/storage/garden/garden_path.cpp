#include "app/storage/garden/garden_path.h"

#include <algorithm>

#include "base/utf8.h"

namespace tavlo::app {

namespace {

constexpr std::string_view kNotRelative = "Garden paths must be relative filesystem paths";
constexpr std::string_view kOutside = "Garden paths must stay inside the Garden";

// Normalises `text` in place ("\" already replaced by "/").
Result<std::string> normalize_in_place(std::string text) {
  if (text.find("://") != std::string::npos || (!text.empty() && text[0] == '~') ||
      (text.size() >= 2 && text[1] == ':')) {
    return fail(std::string(kNotRelative));
  }
  // A NUL would cut the path short at the system call, naming another file than the one asked.
  if (text.find('\0') != std::string::npos) return fail(std::string(kNotRelative));
  if (!text.empty() && text[0] == '/') return fail(std::string(kOutside));

  // Compacts the kept parts towards the front of `text`; `out` never overtakes `in`.
  std::size_t out = 0;
  std::size_t in = 0;
  while (in < text.size()) {
    std::size_t end = text.find('/', in);
    if (end == std::string::npos) end = text.size();
    const std::string_view part(text.data() + in, end - in);
    if (part == "..") return fail(std::string(kOutside));
    if (!part.empty() && part != ".") {
      if (!is_valid_utf8(part)) return fail("Garden path must be UTF-8");
      if (out > 0) text[out++] = '/';
      // Moving left within one buffer: a forward copy never reads what it already wrote.
      if (out != in) std::copy(text.begin() + in, text.begin() + end, text.begin() + out);
      out += part.size();
    }
    in = end + 1;
  }
  if (out == 0) return fail("Garden path must not be empty");
  text.resize(out);
  return text;
}

}  // namespace

Result<std::string> normalize_garden_path(std::string_view path) {
  std::string text(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return normalize_in_place(std::move(text));
}

Result<std::string> join_garden_path(std::string_view dir, std::string_view name) {
  std::string text;
  text.reserve(dir.size() + 1 + name.size());
  text += dir;
  text += '/';
  text += name;
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return normalize_in_place(std::move(text));
}

Result<std::string> join_garden_path_owned(std::string_view dir, std::string&& name) {
  std::string text = std::move(name);
  text.insert(0, 1, '/');
  text.insert(0, dir);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return normalize_in_place(std::move(text));
}

}  // namespace tavlo::app
