#pragma once
// Temporary Gardens on real folders: a Garden folder with its marker, and an application-data
// directory whose stored location points at it. Needs tavlo_app_storage.

#include <filesystem>
#include <string>
#include <string_view>

#include "app/storage/garden/garden_location.h"
#include "app/storage/garden/garden_root.h"
#include "base/durable_write.h"
#include "records/garden/garden_location.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace tavlo::testing {

// The identity of the Gardens the tests make.
inline constexpr std::string_view kGardenId = "0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e51";

// The text of a Garden marker (".tavlo/garden.yaml") as a person or an older version writes it.
inline std::string garden_marker_text(std::string_view id = kGardenId, int version = 1) {
  return "version: " + std::to_string(version) + "\nid: " + std::string(id) + "\n";
}

// A note file with the given front-matter lines (each ending in "\n") and body.
inline std::string note_text(std::string_view front_matter, std::string_view body) {
  return "---\n" + std::string(front_matter) + "---\n\n" + std::string(body);
}

// Points the application-data directory's location file at the folder Garden `garden`.
inline void point_location_at(const std::filesystem::path& app_data,
                              const std::filesystem::path& garden) {
  records::StoredLocationV2 location;
  location.kind = records::GardenLocationKind::filesystem;
  location.path = garden.string();
  location.display_name = garden.filename().string();
  (void)write_file_durably(app_data / app::kGardenLocationFile,
                           records::stored_location_to_yaml(location));
}

// Fills `garden` with its marker, `notes` regular notes and a few of every other kind of entry:
// a daily note, a trash entry, web bytes that are not text and an empty quotes folder.
inline void fill_garden(const std::filesystem::path& garden, int notes = 3) {
  put_file(garden / ".tavlo/garden.yaml", garden_marker_text());
  for (int i = 0; i < notes; ++i) {
    const std::string id = "note-" + std::to_string(i);
    put_file(garden / "notes" / (id + ".md"),
             "---\nid: " + id + "\nkind: note\ntitle: N" + std::to_string(i) +
                 "\nupdated_at: '2024-01-01T00:00:00Z'\n---\n\nbody " + std::string(i % 50, 'x'));
  }
  put_file(garden / "daily/2024-05-01.md",
           "---\nid: 2024-05-01\nkind: daily\ndate: 2024-05-01\nupdated_at: "
           "'2024-05-01T00:00:00Z'\n---\n\nday\n");
  const std::string entry = "0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e99";
  put_file(garden / "trash" / entry / "entry.yaml",
           "id: " + entry +
               "\nnoteId: gone\ntitle: gone\nkind: note\ntrashedAt: "
               "'2024-01-02T00:00:00Z'\n");
  put_file(garden / "trash" / entry / "gone.md",
           "---\nid: gone\nkind: note\nupdated_at: '2024-01-01T00:00:00Z'\n---\n\nbye");
  put_file(garden / "web/page.bin", std::string("\0\xff\x01 bytes", 9));
  std::filesystem::create_directories(garden / "quotes");
}

// A temporary folder (removed afterwards) holding an application-data directory "app" and the
// folder Garden "garden" with its marker (identity kGardenId), the app's location pointing at it.
// Paths given to put, get and has are relative to the Garden.
class TempGarden {
 public:
  explicit TempGarden(std::string_view prefix = "tavlo-garden")
      : base_(prefix), app_(base_ / "app"), dir_(base_ / "garden") {
    std::filesystem::create_directories(app_);
    put(".tavlo/garden.yaml", garden_marker_text());
    point_location_at(app_, dir_);
  }

  const std::filesystem::path& base() const { return base_.path(); }  // holds app and garden
  const std::filesystem::path& app() const { return app_; }           // application data
  const std::filesystem::path& dir() const { return dir_; }           // the Garden folder

  // The Garden as the storage functions take it once its identity is known.
  app::GardenRoot root() const {
    return app::GardenRoot(app::GardenLocation::filesystem(dir_), std::string(kGardenId));
  }
  // Adds notes and entries of every other kind (see fill_garden).
  void fill(int notes = 3) const { fill_garden(dir_, notes); }

  void put(std::string_view path, std::string_view bytes) const { put_file(dir_ / path, bytes); }
  std::string get(std::string_view path) const { return get_file(dir_ / path); }
  bool has(std::string_view path) const { return std::filesystem::exists(dir_ / path); }

 private:
  TempDir base_;
  std::filesystem::path app_, dir_;
};

}  // namespace tavlo::testing
