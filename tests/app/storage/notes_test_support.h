#pragma once
// A temporary file-system Garden with its marker, for the note store tests.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "app/storage/garden/garden_root.h"

namespace tavlo::app::testing {

class TempGarden : public ::testing::Test {
 protected:
  static constexpr std::string_view kId = "0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e51";

  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavlo-notes-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    dir_ = base_ / "garden";
    put(".tavlo/garden.yaml", "version: 1\nid: " + std::string(kId) + "\n");
  }
  void TearDown() override { std::filesystem::remove_all(base_); }

  GardenRoot root() const { return GardenRoot(GardenLocation::filesystem(dir_), std::string(kId)); }

  // Writes `bytes` at the Garden path `path`, creating its folders.
  void put(std::string_view path, std::string_view bytes) const {
    const std::filesystem::path full = dir_ / path;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << bytes;
  }
  std::string get(std::string_view path) const {
    std::ifstream in(dir_ / path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool has(std::string_view path) const { return std::filesystem::exists(dir_ / path); }

  std::filesystem::path base_, dir_;
};

// A note file with the given front-matter lines (each ending in "\n") and body.
inline std::string note_text(std::string_view front_matter, std::string_view body) {
  return "---\n" + std::string(front_matter) + "---\n\n" + std::string(body);
}

}  // namespace tavlo::app::testing
