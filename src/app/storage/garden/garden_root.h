#pragma once
// What names a Garden and its entries: where it lives (`GardenLocation`), the opened Garden with
// the identity its marker held when it was opened (`GardenRoot`), and one directory entry
// (`GardenEntry`). Nothing here touches a file.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace tavlo::scoped_storage {
class ScopedStorage;
}

namespace tavlo::app {

class GardenCaches;

// A Garden in a folder of the local file system.
struct FileSystemGarden {
  std::filesystem::path root;  // absolute path of the root directory
};

// A Garden in a folder the user granted through the scoped-storage service.
struct ScopedGarden {
  std::shared_ptr<scoped_storage::ScopedStorage> storage;  // never null
  std::string folder_id;
  // The run's application-data directory, which holds the scoped-write journal
  // ("scoped-write-journal").
  std::filesystem::path app_data_dir;
};

// Where a Garden lives, without its identity.
class GardenLocation {
 public:
  static GardenLocation filesystem(std::filesystem::path root) {
    return GardenLocation(FileSystemGarden{std::move(root)});
  }
  static GardenLocation scoped(std::shared_ptr<scoped_storage::ScopedStorage> storage,
                               std::string folder_id, std::filesystem::path app_data_dir) {
    return GardenLocation(
        ScopedGarden{std::move(storage), std::move(folder_id), std::move(app_data_dir)});
  }

  bool is_filesystem() const { return std::holds_alternative<FileSystemGarden>(where_); }
  // Only for a file-system Garden.
  const std::filesystem::path& root_dir() const { return std::get<FileSystemGarden>(where_).root; }
  // Only for a scoped Garden.
  const ScopedGarden& scoped_folder() const { return std::get<ScopedGarden>(where_); }

 private:
  explicit GardenLocation(std::variant<FileSystemGarden, ScopedGarden> where)
      : where_(std::move(where)) {}
  std::variant<FileSystemGarden, ScopedGarden> where_;
};

// An opened Garden: its location and the identity text its marker held when it was opened.
// Every Garden file operation re-reads the marker and refuses the Garden once it differs.
class GardenRoot {
 public:
  GardenRoot(GardenLocation location, std::string identity)
      : location_(std::move(location)), identity_(std::move(identity)) {}

  const GardenLocation& location() const { return location_; }
  const std::string& identity() const { return identity_; }

  // The Garden's caches (garden_caches.h); null: nothing is remembered between operations.
  GardenCaches* caches() const { return caches_.get(); }
  void use_caches(std::shared_ptr<GardenCaches> caches) { caches_ = std::move(caches); }

 private:
  GardenLocation location_;
  std::string identity_;
  std::shared_ptr<GardenCaches> caches_;
};

// One entry of a Garden directory. Symbolic links never become entries. An entry that is neither
// a regular file nor a directory (a device, a socket, a pipe) has both flags false.
struct GardenEntry {
  std::string name;  // last part of `path`
  std::string path;  // Garden path
  bool is_file = false;
  bool is_dir = false;

  bool operator==(const GardenEntry&) const = default;
};

}  // namespace tavlo::app
