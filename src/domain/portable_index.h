#pragma once
// A repository's semantic index published into the Garden so that another device can import it
// instead of embedding the text again: one object per indexed file and a manifest. Compression,
// encoding, writing and reading are the callers' work.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/semantic_index.h"

namespace tavlo::domain {

inline constexpr std::uint16_t kPortableIndexSchemaVersion = 1;
// Compressed bytes of objects that one publication makes available for automatic transfer.
inline constexpr std::uint64_t kPortableIndexAutomaticLimitBytes = 10'485'760;

struct PortableIndexObject {
  std::uint16_t schema_version = kPortableIndexSchemaVersion;
  std::string profile;
  std::string file_hash;  // BLAKE3 of exact_content, lower-case hex
  std::string exact_content;
  std::vector<IndexedChunk> chunks;

  bool operator==(const PortableIndexObject&) const = default;
};

struct PortableIndexEntry {
  std::string path;
  std::string object_id;  // portable_object_id of the object with this entry's path
  std::string checksum;   // BLAKE3 of the compressed object bytes, lower-case hex
  std::uint64_t compressed_bytes = 0;
  std::uint64_t modified_at_ms = 0;
  std::uint64_t chunks = 0;
  bool available = false;  // the object was stored by this publication

  bool operator==(const PortableIndexEntry&) const = default;
};

struct PortableIndexManifest {
  std::uint16_t schema_version = kPortableIndexSchemaVersion;
  std::string source_id;
  std::string source_name;
  std::string generation_id;
  std::string profile;
  std::string published_at;
  std::uint64_t automatic_limit_bytes = kPortableIndexAutomaticLimitBytes;
  std::uint64_t selected_bytes = 0;  // sum of compressed_bytes over available entries
  std::vector<PortableIndexEntry> entries;

  bool operator==(const PortableIndexManifest&) const = default;
};

// A source imported from the Garden onto this device: the publishing repository's id and name,
// the manifest's generation id, and the generation built from its objects (its collection names
// the source's own "portable_" collection).
struct ImportedPortableSource {
  std::string source_id;
  std::string source_name;
  std::string generation_id;
  IndexGeneration generation;

  bool operator==(const ImportedPortableSource&) const = default;
};

// One indexed file offered for publication.
struct PortableIndexCandidate {
  std::string path;  // a key of the generation's files
  PortableIndexObject object;
  std::string compressed_bytes;  // the caller's gzip of the object's MessagePack form
};

struct PortableObjectToStore {
  std::string object_id;
  std::string compressed_bytes;

  bool operator==(const PortableObjectToStore&) const = default;
};

struct PortableIndexPublication {
  PortableIndexManifest manifest;
  std::vector<PortableObjectToStore> objects;  // the available entries' objects, in entry order
};

PortableIndexObject new_portable_index_object(std::string file_hash, std::string exact_content,
                                              std::vector<IndexedChunk> chunks);

// BLAKE3, as 64 lower-case hex digits, of the schema version in decimal, the profile, the file
// hash and the file's path, joined by NUL bytes. The path is part of the key because the chunks
// (whose ids hold the path) make two files of equal content different objects; readers recompute
// the id with their entry's path.
std::string portable_object_id(const PortableIndexObject& object, std::string_view path);

// Orders the candidates newest first (then by path), fills the 10 MiB automatic budget greedily
// (a candidate that does not fit is skipped, a later smaller one may still fit) and lists every
// candidate. Fails only when a candidate's path is not in `generation`.
Result<PortableIndexPublication> build_portable_index_manifest(
    std::string_view source_id, std::string_view source_name, std::string generation_id,
    const IndexGeneration& generation, std::vector<PortableIndexCandidate> candidates,
    std::string published_at);

}  // namespace tavlo::domain
