/*
 * Locates, reads and checks the files that repository indexing needs on disk: the registry under
 * config, the per-repository files under index, and repository folders and their small text
 * documents. The functions share no state in memory and need no order of calls; those that build a
 * path from a repository id check the id first.
 */
#include "app/indexing/repository_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "base/durable_write.h"
#include "base/file_read.h"
#include "base/hash.h"
#include "base/utf8.h"
#include "records/search/repository_registry.h"

namespace tavlo::app::indexing {

namespace fs = std::filesystem;

namespace {
constexpr FileReadLimit kRegistryLimit{16 * 1024 * 1024, "repository registry files"};
}

fs::path repository_registry_path(const fs::path& app_data_dir) {
  return app_data_dir / "config" / "repositories.yaml";
}

Result<domain::RepositoryRegistry> load_repository_registry(const fs::path& app_data_dir) {
  return records::load_repository_registry(
      read_file_if_exists(repository_registry_path(app_data_dir), kRegistryLimit));
}

Result<void> save_repository_registry(const fs::path& app_data_dir,
                                      const domain::RepositoryRegistry& registry) {
  return replace_file_atomically(repository_registry_path(app_data_dir),
                                 records::registered_repositories_to_yaml(registry));
}

Result<fs::path> index_generation_path(const fs::path& app_data_dir,
                                       std::string_view repository_id) {
  const std::string id = TAVLO_TRY(domain::check_repository_id(repository_id));
  return app_data_dir / "index" / (id + ".generation.json");
}

Result<fs::path> scan_manifest_path(const fs::path& app_data_dir, std::string_view repository_id) {
  const std::string id = TAVLO_TRY(domain::check_repository_id(repository_id));
  return app_data_dir / "index" / (id + ".yaml");
}

Result<InspectedRepository> inspect_repository_dir(std::string_view path) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(path), ec);
  if (ec) return fail(ec.message(), ec.value());
  // Resolving the path also succeeds for a regular file, so the type needs its own test.
  if (!is_repository_dir(canonical))
    return fail(ErrorKind::invalid_input, "Repository path is not a directory");
  InspectedRepository out;
  out.path = lossy_utf8(canonical.string());
  const std::string last = canonical.filename().string();
  // Example: /srv/notes gives notes, while the path / has an empty last component and gets the
  // fallback, as does a name that is not UTF-8.
  out.name = last.empty() || !is_valid_utf8(last) ? "Repository" : last;
  return out;
}

std::optional<std::string> read_small_text_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kSmallTextFileMaxBytes) return std::nullopt;
  // Links are followed here; the size was checked above and a file that grew since is still
  // bounded by the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // O_NONBLOCK above keeps a FIFO without a writer from blocking the open.
  if (fd < 0) return std::nullopt;
  auto text = read_open_file(fd, path.filename().string(),
                             FileReadLimit{kSmallTextFileMaxBytes, "source documents"});
  ::close(fd);
  if (!text) return std::nullopt;
  // NUL is valid UTF-8, so it needs a test of its own to turn such data away.
  if (text->find('\0') != std::string::npos || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::string semantic_collection_prefix(std::string_view repository_id) {
  // Hashing gives a prefix of fixed length, 3 + 16 + 1 = 20 characters, whatever the length of the
  // id.
  return "kb_" + blake3_hex(repository_id).substr(0, 16) + "_";
}

bool is_indexable_text_name(std::string_view file_name) {
  // The last dot decides: Notes.old.MD gives md and passes, README has no dot and fails, and a
  // file named just .md passes too, because its dot at position 0 still counts.
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(file_name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == "md" || ext == "markdown" || ext == "txt";
}

bool is_repository_dir(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace tavlo::app::indexing
