#pragma once
// A temporary application-data directory whose Garden is a folder of its own, filled with a
// small but complete Garden: notes, daily notes, a trash entry, web bytes and the hidden marker.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "app/storage/garden/garden_location.h"
#include "base/durable_write.h"
#include "records/garden/garden_location.h"

namespace tavlo::app::testing {

inline constexpr std::string_view kMoveGardenId = "0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e51";

inline void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string get_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every regular file under `root`, by path relative to it, with its bytes.
inline std::map<std::string, std::string> snapshot_tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file())
      out[std::filesystem::relative(e.path(), root).string()] = get_file(e.path());
  }
  return out;
}

inline std::filesystem::path make_temp_dir(std::string_view name) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return {};
  return pattern;
}

// Fills `garden` with `notes` regular notes and a few of every other kind of entry.
inline void fill_garden(const std::filesystem::path& garden, int notes = 3) {
  put_file(garden / ".tavlo/garden.yaml", "version: 1\nid: " + std::string(kMoveGardenId) + "\n");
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

// Points the application-data directory's location file at `garden`.
inline void point_location_at(const std::filesystem::path& app_data,
                              const std::filesystem::path& garden) {
  records::StoredLocationV2 location;
  location.kind = records::GardenLocationKind::filesystem;
  location.path = garden.string();
  location.display_name = garden.filename().string();
  (void)write_file_durably(app_data / kGardenLocationFile,
                           records::stored_location_to_yaml(location));
}

}  // namespace tavlo::app::testing
