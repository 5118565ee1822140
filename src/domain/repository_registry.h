#pragma once
// The registry of repositories: folders of text files searched and indexed beside the notes.
// The list keeps registration order; every operation returns a new list or an error and leaves
// the caller's list as it was.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavlo::domain {

// The index state of a repository, in declaration order.
enum class IndexState { pending, indexing, ready, failed, unavailable };

struct RegisteredRepository {
  std::string id;    // passes check_repository_id; names files, so never trimmed
  std::string path;  // the repository folder; compared as exact bytes
  std::string name;
  bool read_only = false;
  bool sync_index = false;    // publish the index into the Garden as a portable index
  std::string registered_at;  // RFC 3339
  std::string updated_at;     // RFC 3339
  IndexState index_status = IndexState::pending;

  bool operator==(const RegisteredRepository&) const = default;
};

using RepositoryRegistry = std::vector<RegisteredRepository>;

inline constexpr std::string_view kRepositoryIdMessage =
    "repository id must be a non-empty filename component";

// A usable file-name component: not blank, not "." or "..", and without "/", "\", C0 controls,
// DEL or C1 controls. Answers the id unchanged. Also used for portable-index source ids.
Result<std::string> check_repository_id(std::string_view id);

// Valid ids, non-blank paths and names, no id and no path twice. The first entry in list order
// that breaks a rule decides the message.
Result<RepositoryRegistry> validate_repository_registry(RepositoryRegistry registry);

struct RegistryChange {
  RepositoryRegistry registry;  // the new, validated list
  RegisteredRepository entry;   // a copy of the new or changed entry
};

// Appends a new entry (index sync off, state pending, both times `now`) and validates the result.
Result<RegistryChange> registry_register_repository(const RepositoryRegistry& registry,
                                                    std::string id, std::string path,
                                                    std::string name, bool read_only,
                                                    std::string_view now);

// Every entry except those with `id`; an unknown id is no error.
RepositoryRegistry registry_remove_repository(const RepositoryRegistry& registry,
                                              std::string_view id);

// Sets the index-sync flag and the update time of the entry with `id`.
Result<RegistryChange> registry_set_index_sync(const RepositoryRegistry& registry,
                                               std::string_view id, bool enabled, std::string now);

// The first entry with `id`. The reference lives as long as `registry` is unchanged.
Result<std::reference_wrapper<const RegisteredRepository>> find_repository(
    const RepositoryRegistry& registry, std::string_view id);

}  // namespace tavlo::domain
