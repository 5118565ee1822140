#pragma once
// A portable index source in the Garden (".tavlo/indexes/repositories/{source id}/"):
//   latest                 the generationId of the current manifest
//   manifests/{id}.json    PortableIndexManifest, JSON indented by two spaces per level
//   objects/{id}.mpk.gz    one PortableIndexObject per available entry: gzip (header
//                          1F 8B 08 00 00 00 00 00 00 FF, deflate level 6) around MessagePack
//                          85 "schemaVersion" "profile" "fileHash" "exactContent" "chunks"
// Objects are read on other devices than the one that wrote them: every length is checked
// against the bytes present and every limit before the work it bounds.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "domain/portable_index.h"
#include "records/msgpack/msgpack_reader.h"
#include "records/read_error.h"
#include "records/record.h"
#include "records/search/indexed_chunk.h"

namespace tavlo::records {

inline constexpr std::uint64_t kPortableObjectMaxCompressedBytes = 10'485'760;  // gzip stream
inline constexpr std::size_t kPortableObjectMaxDecodedBytes = 4'194'304;        // MessagePack
inline constexpr std::uint64_t kPortableManifestMaxBytes = 2'097'152;
inline constexpr std::size_t kPortableLatestMaxBytes = 128;

template <>
struct RecordDescription<domain::PortableIndexEntry> {
  static constexpr std::string_view record_name = "PortableIndexEntry";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    using E = domain::PortableIndexEntry;
    return std::make_tuple(required("path", &E::path), required("objectId", &E::object_id),
                           required("checksum", &E::checksum),
                           required("compressedBytes", &E::compressed_bytes),
                           required("modifiedAtMs", &E::modified_at_ms),
                           required("chunks", &E::chunks), required("available", &E::available));
  }
};

template <>
struct RecordDescription<domain::PortableIndexManifest> {
  static constexpr std::string_view record_name = "PortableIndexManifest";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    using M = domain::PortableIndexManifest;
    return std::make_tuple(
        required("schemaVersion", &M::schema_version), required("sourceId", &M::source_id),
        required("sourceName", &M::source_name), required("generationId", &M::generation_id),
        required("profile", &M::profile), required("publishedAt", &M::published_at),
        required("automaticLimitBytes", &M::automatic_limit_bytes),
        required("selectedBytes", &M::selected_bytes), required("entries", &M::entries));
  }
};

template <>
struct RecordDescription<domain::PortableIndexObject> {
  static constexpr std::string_view record_name = "PortableIndexObject";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    using O = domain::PortableIndexObject;
    return std::make_tuple(required("schemaVersion", &O::schema_version),
                           required("profile", &O::profile), required("fileHash", &O::file_hash),
                           required("exactContent", &O::exact_content),
                           required("chunks", &O::chunks));
  }
};

// ---- manifest ----

std::string portable_index_manifest_to_json(const domain::PortableIndexManifest& manifest);
// The "entries" member's value in the manifest's layout, at the indentation of a manifest member.
std::string portable_index_entries_to_json(const std::vector<domain::PortableIndexEntry>& entries);
// Object or nine-element array form; only whitespace may follow.
std::expected<domain::PortableIndexManifest, ReadError> portable_index_manifest_from_json(
    std::string_view bytes);
std::expected<std::vector<domain::PortableIndexEntry>, ReadError> portable_index_entry_from_json(
    std::string_view bytes);

// The importer's reading of a source: "latest" (at most 128 bytes, UTF-8, trimmed) names the
// manifest; the manifest (at most 2 MiB) reads and is compatible with `source_id`.
Result<std::string> read_portable_latest_pointer(std::string_view bytes);
Result<domain::PortableIndexManifest> read_portable_index_manifest(std::string_view bytes,
                                                                   std::string_view source_id);

// ---- object ----

std::vector<std::uint8_t> portable_index_object_to_msgpack(const domain::PortableIndexObject& o);
// The object file's bytes: gzip of the MessagePack bytes.
std::string encode_portable_index_object(const domain::PortableIndexObject& object);
// Map (text, bin or position keys) or five-element array form; trailing bytes are ignored.
msgpack::ReadResult<domain::PortableIndexObject> portable_index_object_from_msgpack(
    std::span<const std::uint8_t> bytes);

// The checks an importer makes for one available entry, in order: length and checksum of the
// file (`object_path` names it in the message), decoded size, MessagePack reading, identity
// (recomputed with the entry's path), profile and content hash.
Result<domain::PortableIndexObject> read_portable_index_object(
    const domain::PortableIndexManifest& manifest, const domain::PortableIndexEntry& entry,
    std::string_view file_bytes, std::string_view object_path);

}  // namespace tavlo::records
