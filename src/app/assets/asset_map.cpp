/*
 * Finds brotli-compressed assets through a perfect hash, decodes them on request, and can build
 * such a table at run time. The provider reads a table of views and owns no bytes; for a run-time
 * map, shared storage holds the strings behind those views. A key and its value sit at the same
 * slot, so one probe finds both. The order in building matters: strings get their final place
 * first, then views are taken of them, then the table is formed over the views.
 */
#include "app/assets/asset_map.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>

#include "base/base64.h"
#include "base/hash.h"

namespace tavlo::app {

namespace {

std::optional<std::size_t> find_slot(const AssetTable& table, std::string_view key) {
  // An empty table has no slot to compute or index, so it is answered before hashing.
  if (table.keys.empty() || table.displacements.empty()) return std::nullopt;
  const std::size_t slot =
      perfect_hash_slot(key, table.seed, table.displacements, table.keys.size());
  // The hash gives a slot for an absent key as well, so this comparison is what decides whether
  // the key is present.
  if (table.keys[slot] != key) return std::nullopt;
  return slot;
}

}  // namespace

std::optional<std::string> brotli_decode(std::string_view stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  // The floor of 64 keeps the doubling below effective: an empty buffer would stay empty when
  // doubled. A 10-byte stream starts at 64, then goes to 128 and 256.
  out.resize(std::max<std::size_t>(stream.size(), 64));
  std::size_t available_in = stream.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  std::size_t written = 0;
  std::optional<std::string> result;
  for (;;) {
    std::size_t available_out = out.size() - written;
    // Worked out anew in each round because resize may move the buffer. The input pointer and
    // count carry over, so decoding resumes where it stopped.
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + written;
    const BrotliDecoderResult r = BrotliDecoderDecompressStream(state, &available_in, &next_in,
                                                                &available_out, &next_out, nullptr);
    written = out.size() - available_out;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream make the value corrupt.
      if (available_in == 0) {
        out.resize(written);
        result = std::move(out);
      }
      break;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    break;  // error, or the input ended inside the stream
  }
  // Success and failure both leave the loop by break, so both reach this release; a return inside
  // the loop would leak the decoder.
  BrotliDecoderDestroyInstance(state);
  return result;
}

std::optional<std::string_view> AssetProvider::stored(std::string_view key) const {
  auto slot = find_slot(table_, key);
  if (!slot) return std::nullopt;
  return table_.values[*slot];
}

std::optional<std::string> AssetProvider::get(std::string_view key) const {
  auto value = stored(key);
  if (!value) return std::nullopt;
  return brotli_decode(*value);
}

std::vector<std::pair<std::string_view, std::string_view>> AssetProvider::enumerate() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  out.reserve(table_.keys.size());
  for (std::size_t i = 0; i < table_.keys.size(); ++i)
    out.emplace_back(table_.keys[i], table_.values[i]);
  return out;
}

std::vector<std::string_view> AssetProvider::script_hashes(std::string_view /*page*/) const {
  // The per-page map is empty, so every page gets the shared list alone.
  return {table_.script_hashes.begin(), table_.script_hashes.end()};
}

std::string script_hash_source(std::string_view bytes) {
  const auto digest = sha256(bytes);
  // The single quotes belong to the Content-Security-Policy source expression. A 32-byte digest
  // encodes to 44 characters, which makes 53 in all.
  return "'sha256-" +
         base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 32)) + "'";
}

// Three layers that refer to one another: the views point into the strings, and the table's spans
// point at the view vectors and the displacements. Changing a string calls for a new view, and
// resizing a view vector would leave the table's span dangling. The object lives behind a shared
// pointer, so moving or copying the map leaves these addresses unchanged.
struct OwnedAssetMap::Storage {
  std::vector<std::string> keys, values, hashes;
  std::vector<std::string_view> key_views, value_views, hash_views;
  std::vector<Displacement> displacements;
  AssetTable table;
};

Result<OwnedAssetMap> OwnedAssetMap::build(std::vector<std::pair<std::string, std::string>> files,
                                           int quality) {
  auto storage = std::make_shared<Storage>();
  std::vector<std::string_view> keys;
  keys.reserve(files.size());
  // These views point into `files`, whose key strings are moved away in the loop below, so they
  // serve for building the hash and not after it.
  for (const auto& f : files) keys.push_back(f.first);
  auto phf = build_perfect_hash(keys);
  if (!phf) return fail("asset keys are not distinct");

  const std::size_t n = files.size();
  // Sized in advance because the slots are filled in hash order, not in the order of `files`.
  storage->keys.resize(n);
  storage->values.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& plain = files[i].second;
    std::string compressed(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
    // Goes in as the buffer's capacity and comes out as the number of bytes written, to which the
    // buffer is then cut.
    std::size_t size = compressed.size();
    if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, plain.size(),
                               reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                               reinterpret_cast<std::uint8_t*>(compressed.data())))
      return fail("could not compress " + files[i].first);
    compressed.resize(size);
    const std::size_t slot = phf->slot_of_key[i];
    // Hashes the plain bytes, since a browser hashes the script text it receives, not the stored
    // stream. This must run before the key is moved out on the next line.
    if (files[i].first.ends_with(".js")) storage->hashes.push_back(script_hash_source(plain));
    storage->keys[slot] = std::move(files[i].first);
    storage->values[slot] = std::move(compressed);
  }
  std::sort(storage->hashes.begin(), storage->hashes.end());
  storage->displacements = std::move(phf->displacements);
  // Views are taken once the strings have reached their final slots; a later move or assignment
  // could leave a view pointing at old bytes.
  storage->key_views.assign(storage->keys.begin(), storage->keys.end());
  storage->value_views.assign(storage->values.begin(), storage->values.end());
  storage->hash_views.assign(storage->hashes.begin(), storage->hashes.end());
  // The displacements were moved into the storage first, so the span refers to memory that lives
  // as long as the map rather than to the local `phf`.
  storage->table = AssetTable{storage->key_views, storage->value_views, storage->displacements,
                              phf->seed, storage->hash_views};
  return OwnedAssetMap(std::move(storage));
}

bool OwnedAssetMap::replace_stored(std::string_view key, std::string stored) {
  auto slot = find_slot(storage_->table, key);
  if (!slot) return false;
  storage_->values[*slot] = std::move(stored);
  // The assignment may have changed the string's address and length, so its view is renewed. The
  // table stays as it is because its span covers the view vector itself; providers already handed
  // out and copies of the map therefore see the new value too.
  storage_->value_views[*slot] = storage_->values[*slot];
  return true;
}

// Copies the spans, not the assets, so a provider is cheap to make.
AssetProvider OwnedAssetMap::provider() const { return AssetProvider(storage_->table); }

}  // namespace tavlo::app
