#pragma once
// The packaged web UI as a read-only map from key ("/index.html", "/_app/version.json") to the
// file's bytes as one brotli stream, found by one perfect-hash probe. The compiled-in map is
// generated at build time (see packaged_assets.h); tests build small maps at run time.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/assets/perfect_hash.h"
#include "base/error.h"

namespace tavlo::app {

// A view of constant tables. Every span must outlive the providers built over it.
struct AssetTable {
  std::span<const std::string_view> keys;    // by slot
  std::span<const std::string_view> values;  // brotli streams, by slot
  std::span<const Displacement> displacements;
  std::uint64_t seed = 0;
  // "'sha256-" + Base64 of the SHA-256 of each ".js" asset's bytes + "'", ascending byte order.
  std::span<const std::string_view> script_hashes;
};

// The operations the shell's packaged-content handler relies on.
class AssetProvider {
 public:
  AssetProvider() = default;  // an empty map
  explicit AssetProvider(const AssetTable& table) : table_(table) {}

  // Nothing to prepare: the tables are constant.
  void setup() const {}
  // The decompressed bytes of `key`, freshly decoded; nothing for an absent key or a value that
  // does not decode.
  std::optional<std::string> get(std::string_view key) const;
  // The stored (compressed) value of `key`.
  std::optional<std::string_view> stored(std::string_view key) const;
  // Every key with its stored value, in slot order.
  std::vector<std::pair<std::string_view, std::string_view>> enumerate() const;
  // The script hash list followed by the page's own hashes (no page has any).
  std::vector<std::string_view> script_hashes(std::string_view page) const;
  std::size_t size() const { return table_.keys.size(); }

 private:
  AssetTable table_;
};

// Decodes one whole brotli stream into a buffer first sized to the stream and grown as output
// arrives; nothing when the stream is corrupt, truncated or followed by other bytes.
std::optional<std::string> brotli_decode(std::string_view stream);

// "'sha256-" + standard Base64 of the SHA-256 digest of `bytes` + "'".
std::string script_hash_source(std::string_view bytes);

// A map that owns its bytes, built at run time from (key, plain bytes) pairs. Providers made
// from it must not outlive it.
class OwnedAssetMap {
 public:
  // Compresses every file (quality 0-11, 22-bit window). Fails on duplicate keys.
  static Result<OwnedAssetMap> build(std::vector<std::pair<std::string, std::string>> files,
                                     int quality = 5);
  // Replaces the stored value of `key` (for corrupt-value tests); false when absent.
  bool replace_stored(std::string_view key, std::string stored);
  AssetProvider provider() const;

 private:
  struct Storage;
  explicit OwnedAssetMap(std::shared_ptr<Storage> storage) : storage_(std::move(storage)) {}
  std::shared_ptr<Storage> storage_;  // shared so that copies of the map stay cheap and valid
};

}  // namespace tavlo::app
