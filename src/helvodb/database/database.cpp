/*
 * Opens a database directory and fills the registries from the collections found in it. The path
 * runs from a validated configuration through the directory and its lock file to the scan, and
 * each step relies on the one before it. The scan reads a folder's config.json to choose the
 * registry, opens the collection, sets its limits and only then registers it. A folder that cannot
 * be opened is passed over, in most cases with its error recorded under its name. Closing saves
 * the vector indexes while the directory lock is still held.
 */
#include "helvodb/database/database.h"

#include <fcntl.h>
#include <sys/file.h>
#include <xxhash.h>

#include <array>
#include <system_error>

#include "base/fs_fault_injection.h"
#include "base/random.h"
#include "base/utf8.h"
#include "helvodb/core/log.h"
#include "helvodb/database/collection_name.h"
#include "helvodb/index/simd/distance.h"
#include "helvodb/storage/file_ops.h"

namespace helvodb {

namespace fs = std::filesystem;

namespace {

std::uint64_t random_seed() {
  std::array<std::uint8_t, 8> bytes{};
  tavlo::fill_random_bytes(bytes);
  std::uint64_t seed = 0;
  // Shifts the bytes in from the left, the first one ending up highest, so all 64 bits of the seed
  // are random.
  for (std::uint8_t b : bytes) seed = (seed << 8) | b;
  return seed;
}

// Opens "helvodb.lock" (created, truncated, closed on exec) and takes the exclusive lock on it
// without waiting. Any failure to lock means another holder: HELVO-031 with the directory.
// On a read-only file system or folder the lock file is locked as it is, opened for reading:
// the collections then open read-only.
HelvoResult<tavlo::UniqueFd> lock_database_dir(const fs::path& dir) {
  auto fd = file_ops::open_file(dir / kLockFileName, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd && (fd.error().os_code == EROFS || fd.error().os_code == EACCES)) {
    if (auto reading = file_ops::open_file(dir / kLockFileName, O_RDONLY)) fd = std::move(reading);
  }
  if (!fd) return helvo_fail(HelvoError::io(fd.error()));
  int rc = -1;
  // An injected fault skips flock and leaves rc at -1, so it takes the same path as a lock held
  // elsewhere.
  if (!tavlo::fs_fault_due(tavlo::FsCallSite{tavlo::FsCall::flock, fd->get()})) {
    do {
      // The lock belongs to this open of the file, not to the process, so a second open in the
      // same process conflicts as well. A call interrupted by a signal is repeated and not taken
      // for a refusal.
      rc = ::flock(fd->get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
  }
  if (rc != 0) return helvo_fail(herr::DatabaseLocked{dir.string()});
  // The descriptor carries the lock, so the caller must keep it open for as long as it needs the
  // directory.
  return std::move(*fd);
}

void log_simd_features() {
  const SimdLevel level = detected_simd_level();
  const auto flag = [](bool on) { return on ? "true" : "false"; };
  log(LogLevel::info, "SIMD features detected - direct dispatch enabled",
      {{"avx512", flag(level == SimdLevel::Avx512)}, {"avx2", flag(level >= SimdLevel::Avx2)}});
}

}  // namespace

// The result depends on the seed, so a map's seed must stay fixed while the map holds entries, or
// lookups would search the wrong bucket.
std::size_t SeededNameHash::operator()(std::string_view name) const {
  return static_cast<std::size_t>(XXH3_64bits_withSeed(name.data(), name.size(), seed));
}

CollectionKind collection_kind_of(const CollectionConfig& config) {
  // The graph schema is tested first: a configuration that has one counts as a graph even when
  // metadata_only is set.
  if (config.graph_schema) return CollectionKind::Graph;
  if (config.metadata_only) return CollectionKind::MetadataOnly;
  return CollectionKind::Vector;
}

const char* collection_kind_word(CollectionKind kind) {
  switch (kind) {
    case CollectionKind::Graph:
      return "graph";
    case CollectionKind::MetadataOnly:
      return "metadata";
    case CollectionKind::Vector:
      break;
  }
  return "vector";
}

// Each registry gets its hash here because an unordered_map takes its hasher at construction. The
// empty braces build the slot's mutex in place, as it can be neither copied nor moved.
Database::Database(fs::path dir, tavlo::UniqueFd lock_file,
                   std::shared_ptr<const HelvoConfig> config,
                   std::shared_ptr<DatabaseObserver> observer)
    : data_dir_(std::move(dir)),
      lock_file_(std::move(lock_file)),
      config_(std::move(config)),
      vector_collections_{{}, Registry(0, SeededNameHash{random_seed()})},
      graph_collections_{{}, Registry(0, SeededNameHash{random_seed()})},
      metadata_collections_{{}, Registry(0, SeededNameHash{random_seed()})},
      collection_stats_(0, SeededNameHash{random_seed()}),
      observer_(std::move(observer)) {}

// A failed save is only logged, since a destructor has no result to return. The members are
// destroyed after this body and in reverse order of declaration, so the registries let go of their
// collections before lock_file_ is closed. This also runs when the scan fails during opening, and
// then covers the collections registered up to that point.
Database::~Database() {
  for (RegistrySlot* slot : {&vector_collections_, &graph_collections_}) {
    std::shared_lock lock(slot->lock);
    for (auto& [name, collection] : slot->map) {
      if (auto saved = collection->save_index_on_close(); !saved) {
        log_warn("close: saving the vector index failed; the next open rebuilds what is missing",
                 {{"collection", name}, {"error", saved.error().message()}});
      }
    }
  }
}

HelvoResult<std::shared_ptr<Database>> Database::open_with_config(
    const fs::path& dir, std::optional<HelvoConfig> config,
    std::shared_ptr<DatabaseObserver> observer) {
  HelvoConfig chosen = config ? std::move(*config) : HelvoConfig{};
  // Validation comes before anything touches the disk, so a bad configuration neither creates the
  // directory nor truncates the lock file.
  if (auto valid = chosen.validate(); !valid) return helvo_fail(valid.error().to_helvo_error());
  fs::path owned = dir;
  if (auto made = file_ops::make_directories(owned); !made) {
    return helvo_fail(HelvoError::io(made.error()));
  }
  auto lock = lock_database_dir(owned);
  if (!lock) return helvo_fail(std::move(lock).error());
  log_simd_features();
  // The constructor is private, which std::make_shared could not reach, hence the plain new. The
  // path is moved only here, after its last use for the directory and the lock.
  std::shared_ptr<Database> db(new Database(std::move(owned), std::move(*lock),
                                            std::make_shared<const HelvoConfig>(std::move(chosen)),
                                            std::move(observer)));
  // On failure the handle is dropped here, which closes the lock file and releases the lock.
  if (auto loaded = db->load_collections(); !loaded) return helvo_fail(std::move(loaded).error());
  return db;
}

HelvoResult<std::shared_ptr<Database>> Database::open(const fs::path& dir) {
  return open_with_config(dir, std::nullopt, nullptr);
}

// Only picks the slot and takes no lock; the caller locks the slot before touching its map.
Database::RegistrySlot& Database::registry(CollectionKind kind) {
  switch (kind) {
    case CollectionKind::Graph:
      return graph_collections_;
    case CollectionKind::MetadataOnly:
      return metadata_collections_;
    case CollectionKind::Vector:
      break;
  }
  return vector_collections_;
}

const Database::RegistrySlot& Database::registry(CollectionKind kind) const {
  // The cast lets both overloads share one switch; the other overload selects a member and writes
  // nothing.
  return const_cast<Database*>(this)->registry(kind);
}

HelvoResult<void> Database::load_collections() {
  std::lock_guard open(open_mutex_);
  std::error_code ec;
  fs::directory_iterator it(data_dir_, ec);
  if (ec) return helvo_fail(HelvoError::io(IoError::from_errno(ec.value())));
  std::uint64_t registered = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return helvo_fail(HelvoError::io(IoError::from_errno(ec.value())));
    const fs::path path = it->path();
    std::error_code probe;
    // A link is never followed: the collection it leads to would be written outside this
    // database's lock.
    if (fs::is_symlink(it->symlink_status(probe))) {
      if (file_ops::exists(path / kConfigFileName)) {
        log_warn("Skipping collection folder that is a symbolic link", {{"path", path.string()}});
        record_open_failure(path.filename().string(),
                            HelvoError::io(IoError::invalid_input(
                                "Symbolic links are not followed: " + path.string())));
      }
      continue;
    }
    // Plain files such as the lock file end here, and so does an entry that cannot be examined,
    // because is_directory answers false on an error.
    if (!fs::is_directory(path, probe)) continue;
    if (!file_ops::exists(path / kConfigFileName)) {
      // A folder of a collection's files without its configuration: not a collection to open,
      // but one whose lookups must say why.
      if (file_ops::exists(path / "vectors.dat") || file_ops::exists(path / "payloads.log")) {
        // No system call has failed at this point, so the error is built by hand and given the
        // path of the absent file.
        IoError missing = IoError::from_errno(ENOENT);
        missing.message += ": " + (path / kConfigFileName).string();
        log_warn("Skipping collection folder without config.json", {{"path", path.string()}});
        record_open_failure(path.filename().string(), HelvoError::io(std::move(missing)));
      }
      continue;
    }
    const std::string name = path.filename().string();
    // A name that is not UTF-8 is dropped without a warning or a recorded error.
    if (name.empty() || !tavlo::is_valid_utf8(name)) continue;
    if (auto valid = validate_collection_name(name); !valid) {
      log_warn("Skipping directory with invalid collection name",
               {{"name", name}, {"path", path.string()}});
      continue;
    }
    if (find_any_registered(name)) continue;
    auto text = file_ops::read_whole_file(path / kConfigFileName);
    // The read can fail or can succeed with nothing in it; the second case is reported as ENOENT.
    if (!text || !*text) {
      const IoError error = text ? IoError::from_errno(ENOENT) : text.error();
      log_warn("Cannot read config.json \u2014 skipping",
               {{"error", error.message}, {"name", name}});
      record_open_failure(name, HelvoError::io(error));
      continue;
    }
    auto parsed = collection_config_from_json(**text);
    if (!parsed) {
      log_warn("Cannot parse config.json \u2014 skipping",
               {{"error", parsed.error().text()}, {"name", name}});
      record_open_failure(name, HelvoError::serialization((path / kConfigFileName).string() + ": " +
                                                          parsed.error().text()));
      continue;
    }
    // The parsed configuration serves only to find the kind, which picks the registry and the word
    // in the warning; Collection::open is given just the path.
    const CollectionKind kind = collection_kind_of(*parsed);
    auto collection = Collection::open(path);
    if (!collection) {
      log_warn(std::string("Failed to load ") + collection_kind_word(kind) + " collection",
               {{"error", collection.error().message()}, {"name", name}});
      record_open_failure(name, collection.error());
      continue;
    }
    // Set before registration, so no lookup can obtain the collection without the configured
    // limits.
    apply_limits(*collection);
    {
      RegistrySlot& r = registry(kind);
      // The write lock covers the insertion alone; reading, parsing and opening have finished by
      // then.
      std::unique_lock write(r.lock);
      r.map.insert_or_assign(name, std::make_shared<Collection>(std::move(*collection)));
    }
    ++registered;
  }
  // One step however many were loaded: three collections move the epoch from 0 to 1, and an empty
  // directory leaves it at 0.
  if (registered > 0) schema_epoch_.fetch_add(1);
  return {};
}

void Database::apply_limits(const Collection& collection) const {
  // The limits sit behind a pointer, so they can be written through a const collection. Just these
  // three are overwritten; other limits keep their values.
  collection.limits->write([&](CollectionLimits& limits) {
    limits.max_vectors_per_collection = config_->limits.max_vectors_per_collection;
    limits.max_payload_size = config_->limits.max_payload_size;
    limits.max_perfect_mode_vectors = config_->limits.max_perfect_mode_vectors;
  });
}

}  // namespace helvodb
