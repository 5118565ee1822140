#pragma once
// What the crash tests share: the seed (printed; TAVLO_CRASH_SEED replays it), a directory
// holding both stores of a collection, and the expected state a reopened store is checked
// against.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "helvodb/core/json_values.h"
#include "helvodb/storage/mmap_storage.h"
#include "helvodb/storage/payload_storage.h"

namespace helvodb::crash {

inline std::uint32_t crash_seed() {
  static const std::uint32_t seed = [] {
    std::uint32_t s = std::random_device{}();
    if (const char* text = std::getenv("TAVLO_CRASH_SEED"))
      s = static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
    std::cout << "seed " << s << " (TAVLO_CRASH_SEED replays it)\n";
    return s;
  }();
  return seed;
}

inline constexpr std::size_t kDimension = 4;

// A fresh directory for one run, removed afterwards. On a memory file system when the machine
// has one (/dev/shm): durability here is what the power-cut model decides, so real fsyncs
// would only cost time.
class ScratchDir {
 public:
  ScratchDir() {
    std::error_code ec;
    const std::filesystem::path shm = "/dev/shm";
    const std::filesystem::path base =
        std::filesystem::is_directory(shm, ec) && ::access(shm.c_str(), W_OK) == 0
            ? shm
            : std::filesystem::temp_directory_path();
    std::string pattern = (base / "tavlo-helvodb-crash-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The acknowledged content of both stores.
struct State {
  std::map<std::uint64_t, std::vector<float>> vectors;
  std::map<std::uint64_t, JsonValue> payloads;
};

struct Stores {
  explicit Stores(std::filesystem::path d) : dir(std::move(d)) {}

  std::filesystem::path dir;
  std::unique_ptr<MmapStorage> vectors;
  std::unique_ptr<LogPayloadStorage> payloads;

  bool open() {
    auto v = MmapStorage::open(dir, kDimension);
    if (!v) return false;
    vectors = std::move(*v);
    auto p = LogPayloadStorage::open(dir);
    if (!p) return false;
    payloads = std::move(*p);
    return true;
  }
  void close() {
    vectors.reset();
    payloads.reset();
  }
};

// Checks reopened stores: every id holds its acknowledged value, or (for ids the interrupted
// step touched) the value that step would have left; nothing else is there.
inline void expect_state(Stores& s, const State& committed, const State& interrupted,
                         const std::string& where) {
  std::map<std::uint64_t, int> vector_ids, payload_ids;
  for (const auto& [id, v] : committed.vectors) vector_ids[id];
  for (const auto& [id, v] : interrupted.vectors) vector_ids[id];
  for (const auto& [id, v] : committed.payloads) payload_ids[id];
  for (const auto& [id, v] : interrupted.payloads) payload_ids[id];
  for (std::uint64_t id : s.vectors->ids()) {
    EXPECT_TRUE(vector_ids.contains(id)) << where << ": vector " << id << " was never stored";
  }
  for (const auto& [id, unused] : vector_ids) {
    auto got = s.vectors->retrieve(id);
    ASSERT_TRUE(got.has_value()) << where << ": " << got.error().message;
    auto old_it = committed.vectors.find(id);
    auto new_it = interrupted.vectors.find(id);
    const std::optional<std::vector<float>> old_v =
        old_it == committed.vectors.end() ? std::nullopt : std::optional(old_it->second);
    const std::optional<std::vector<float>> new_v =
        new_it == interrupted.vectors.end() ? std::nullopt : std::optional(new_it->second);
    EXPECT_TRUE(*got == old_v || *got == new_v) << where << ": vector " << id;
  }
  for (std::uint64_t id : s.payloads->ids()) {
    EXPECT_TRUE(payload_ids.contains(id)) << where << ": payload " << id << " was never stored";
  }
  for (const auto& [id, unused] : payload_ids) {
    auto got = s.payloads->retrieve(id);
    ASSERT_TRUE(got.has_value()) << where << ": " << got.error().message;
    auto old_it = committed.payloads.find(id);
    auto new_it = interrupted.payloads.find(id);
    const std::optional<JsonValue> old_v =
        old_it == committed.payloads.end() ? std::nullopt : std::optional(old_it->second);
    const std::optional<JsonValue> new_v =
        new_it == interrupted.payloads.end() ? std::nullopt : std::optional(new_it->second);
    EXPECT_TRUE(*got == old_v || *got == new_v) << where << ": payload " << id;
  }
}

inline std::vector<float> vec(std::uint64_t id, int version = 0) {
  std::vector<float> v(kDimension);
  for (std::size_t i = 0; i < kDimension; ++i) {
    v[i] = static_cast<float>(id * 100 + static_cast<std::uint64_t>(version) * 10 + i);
  }
  return v;
}

inline JsonValue payload(std::uint64_t id, int version = 0) {
  JsonObject o;
  o.set("id", JsonValue(id));
  o.set("v", JsonValue(version));
  return JsonValue(std::move(o));
}

}  // namespace helvodb::crash
