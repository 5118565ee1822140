/*
 * Serves one text file of a registered repository as a document with JSON output. The requested
 * path is first split into plain components with no file system access, then walked from the
 * canonical root one component at a time, and only the resulting canonical path is read. Each
 * stage relies on the one before it, so the checks must keep their order. Nothing is cached or
 * shared between calls.
 */
#include "app/indexing/repository_source.h"

#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "app/indexing/repository_files.h"
#include "base/utf8.h"
#include "records/json/writer.h"

namespace tavlo::app::indexing {

namespace fs = std::filesystem;

namespace {

std::string os_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The path's plain components; nothing when the path is not repository-relative.
std::optional<std::vector<std::string_view>> relative_components(std::string_view path) {
  // Backslashes are refused anywhere in the path, so "/" is the one separator the loop below has
  // to handle.
  if (path.empty() || path.find('\\') != std::string_view::npos || path.starts_with('/'))
    return std::nullopt;
  std::vector<std::string_view> parts;
  bool first = true;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    // Empty parts vanish and a later "." is dropped: "docs//a/./b.md" gives docs, a, b.md, while
    // "./b.md" is refused because no component precedes the dot. Any ".." refuses the whole path,
    // even where it would stay inside.
    if (part.empty()) continue;
    if (part == "..") return std::nullopt;
    if (part == ".") {
      if (first) return std::nullopt;
      continue;
    }
    first = false;
    parts.push_back(part);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

}  // namespace

std::string repository_source_document_to_json(const RepositorySourceDocument& document) {
  records::json::JsonWriter w;
  w.begin_object();
  w.key("repositoryId");
  w.value(document.repository_id);
  w.key("path");
  w.value(document.path);
  w.key("title");
  w.value(document.title);
  w.key("content");
  w.value(document.content);
  w.end_object();
  return w.take();
}

Result<fs::path> resolve_repository_source_path(const domain::RepositoryRegistry& registry,
                                                std::string_view repository_id,
                                                std::string_view path) {
  const auto& repository = TAVLO_TRY(domain::find_repository(registry, repository_id)).get();
  const auto parts = relative_components(path);
  if (!parts) return fail(ErrorKind::invalid_input, "Source path must be repository-relative");
  std::error_code ec;
  // The root is resolved before the walk, so a registered path that is itself a link still works;
  // the link check covers only the components below it.
  const fs::path root = fs::canonical(fs::path(repository.path), ec);
  if (ec) return fail(ec.message(), ec.value());
  fs::path current = root;
  for (std::string_view part : *parts) {
    current /= std::string(part);
    struct stat st {};
    // lstat describes the link itself, where stat would follow it and never report one.
    if (::lstat(current.c_str(), &st) != 0) {
      // errno is copied at once because later library calls may overwrite it.
      const int error = errno;
      return fail(os_text(error), error);
    }
    if (S_ISLNK(st.st_mode))
      return fail(ErrorKind::invalid_input, "Symbolic links are not source documents");
  }
  const fs::path canonical = fs::canonical(current, ec);
  if (ec) return fail(ec.message(), ec.value());
  // Compared by component, not as text: "/srv/repo2" starts with the string "/srv/repo" but
  // differs from it in its last component.
  auto r = root.begin();
  auto c = canonical.begin();
  for (; r != root.end(); ++r, ++c)
    if (c == canonical.end() || *r != *c)
      return fail(ErrorKind::invalid_input, "Source is outside its registered repository");
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(ErrorKind::invalid_input, "Source must be a regular file");
  return canonical;
}

Result<RepositorySourceDocument> read_repository_source(const domain::RepositoryRegistry& registry,
                                                        std::string_view repository_id,
                                                        std::string_view path) {
  const fs::path resolved =
      TAVLO_TRY(resolve_repository_source_path(registry, repository_id, path));
  auto text = read_small_text_file(resolved);
  if (!text)
    return fail(ErrorKind::invalid_input, "Source is unreadable, binary, or larger than 2 MiB");
  // The path goes back as the caller spelled it, while the title comes from the resolved file
  // name.
  return RepositorySourceDocument{std::string(repository_id), std::string(path),
                                  lossy_utf8(resolved.filename().string()), std::move(*text)};
}

}  // namespace tavlo::app::indexing
