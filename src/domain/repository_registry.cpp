/*
 * Checks repository entries and builds changed copies of the registry. Registering and setting the
 * sync flag both copy the caller's list, edit the copy and pass it through
 * validate_repository_registry, so an error leaves the caller's list untouched. Removal only
 * filters and does not validate. Lookups are linear, by exact id.
 */
#include "domain/repository_registry.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "domain/note_text.h"

namespace tavlo::domain {

namespace {

bool is_forbidden_in_repository_id(char32_t c) {
  return c == U'/' || c == U'\\' || c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

Result<std::string> check_repository_id(std::string_view id) {
  if (is_blank(id) || id == "." || id == "..") return fail(std::string(kRepositoryIdMessage));
  std::size_t pos = 0;
  while (pos < id.size()) {
    // decode_next moves pos forward. Testing decoded characters instead of bytes matters because
    // UTF-8 continuation bytes fall in the C1 range: "É" is C3 89, and a byte test would refuse it
    // for 0x89.
    if (is_forbidden_in_repository_id(decode_next(id, pos))) {
      return fail(std::string(kRepositoryIdMessage));
    }
  }
  return std::string(id);
}

Result<RepositoryRegistry> validate_repository_registry(RepositoryRegistry registry) {
  // Both sets hold views into the strings of registry, so the list must not change while they are
  // in use.
  std::unordered_set<std::string_view> ids;
  std::unordered_set<std::string_view> paths;
  for (const RegisteredRepository& entry : registry) {
    TAVLO_TRY(check_repository_id(entry.id));
    if (is_blank(entry.path) || is_blank(entry.name)) {
      return fail("repository path and name are required");
    }
    // Ids and paths are compared separately: a new id with an already registered path is a
    // conflict as well.
    if (!ids.insert(entry.id).second || !paths.insert(entry.path).second) {
      return fail(ErrorKind::conflict, "Repository is already registered");
    }
  }
  return registry;
}

Result<RegistryChange> registry_register_repository(const RepositoryRegistry& registry,
                                                    std::string id, std::string path,
                                                    std::string name, bool read_only,
                                                    std::string_view now) {
  RegisteredRepository entry;
  entry.id = std::move(id);
  entry.path = std::move(path);
  entry.name = std::move(name);
  entry.read_only = read_only;
  entry.sync_index = false;
  entry.registered_at = std::string(now);
  entry.updated_at = std::string(now);
  entry.index_status = IndexState::pending;
  RepositoryRegistry next = registry;
  // Pushed as a copy, because entry itself is moved into the result below.
  next.push_back(entry);
  return RegistryChange{TAVLO_TRY(validate_repository_registry(std::move(next))), std::move(entry)};
}

RepositoryRegistry registry_remove_repository(const RepositoryRegistry& registry,
                                              std::string_view id) {
  RepositoryRegistry next;
  // Keeps the order of the remaining entries and leaves the source list alone.
  std::copy_if(registry.begin(), registry.end(), std::back_inserter(next),
               [&](const RegisteredRepository& entry) { return entry.id != id; });
  return next;
}

Result<RegistryChange> registry_set_index_sync(const RepositoryRegistry& registry,
                                               std::string_view id, bool enabled, std::string now) {
  RepositoryRegistry next = registry;
  const auto it = std::find_if(next.begin(), next.end(),
                               [&](const RegisteredRepository& entry) { return entry.id == id; });
  if (it == next.end()) return fail(ErrorKind::not_found, "Repository not found");
  it->sync_index = enabled;
  it->updated_at = std::move(now);
  // Copied before next is moved away, since the iterator points into next.
  RegisteredRepository changed = *it;
  // The whole list is validated again, so a broken rule in another entry also makes this call
  // fail.
  return RegistryChange{TAVLO_TRY(validate_repository_registry(std::move(next))),
                        std::move(changed)};
}

Result<std::reference_wrapper<const RegisteredRepository>> find_repository(
    const RepositoryRegistry& registry, std::string_view id) {
  const auto it = std::find_if(registry.begin(), registry.end(),
                               [&](const RegisteredRepository& entry) { return entry.id == id; });
  if (it == registry.end()) return fail(ErrorKind::not_found, "Repository not found");
  // Refers to the element inside the caller's vector, so adding or removing entries can leave it
  // dangling.
  return std::cref(*it);
}

}  // namespace tavlo::domain
