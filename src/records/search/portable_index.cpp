/*
 * Writes and reads the pieces of a portable index: the latest pointer, the JSON manifest and the
 * gzip-wrapped MessagePack objects. Reading narrows step by step: the trimmed pointer text names a
 * manifest, the accepted manifest supplies entries, and an entry supplies the size, checksum and
 * identity that its object file must match. Size limits are tested before the parsing or hashing
 * they bound. The functions share no state, so an importer has to pass the manifest and entry back
 * in for each object it reads.
 */
#include "records/search/portable_index.h"

#include <utility>

#include "base/compression.h"
#include "base/hash.h"
#include "base/utf8.h"
#include "domain/semantic_index.h"
#include "records/json/record_json.h"
#include "records/msgpack/msgpack_writer.h"

namespace tavlo::records {

namespace {

// Compares against a fixed character list, so the result depends on neither the locale nor the
// sign of char. The returned view points into the caller's bytes, and input of nothing but white
// space gives an empty view.
std::string_view trim_ascii_white_space(std::string_view text) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string portable_index_manifest_to_json(const domain::PortableIndexManifest& manifest) {
  return json::to_json_indented(manifest);
}

std::string portable_index_entries_to_json(const std::vector<domain::PortableIndexEntry>& entries) {
  // Written inside a one-level object so that entries take the indentation of manifest members.
  json::JsonWriter w(json::JsonWriter::Layout::indented);
  w.begin_object();
  w.key("entries");
  json::write(w, entries);
  w.end_object();
  std::string text = w.take();
  // The first ": " is the one after the "entries" key, since everything inside the entries comes
  // later; adding 2 lands on the first character of the value.
  std::size_t start = text.find(": ") + 2;
  // The last newline stands before the closing brace of the wrapper object, so cutting there drops
  // the newline and the brace together.
  std::size_t end = text.rfind('\n');
  return text.substr(start, end - start);
}

std::expected<domain::PortableIndexManifest, ReadError> portable_index_manifest_from_json(
    std::string_view bytes) {
  return json::read_json<domain::PortableIndexManifest>(bytes);
}

std::expected<std::vector<domain::PortableIndexEntry>, ReadError> portable_index_entry_from_json(
    std::string_view bytes) {
  return json::read_json<std::vector<domain::PortableIndexEntry>>(bytes);
}

Result<std::string> read_portable_latest_pointer(std::string_view bytes) {
  // The limit counts the bytes before trimming: 128 bytes including a final newline pass, 129 fail
  // even if the surplus is white space.
  if (bytes.size() > kPortableLatestMaxBytes)
    return fail("Portable index latest pointer is invalid");
  if (auto fault = find_utf8_fault(bytes)) return fail(utf8_error_text(*fault));
  // Copies the trimmed view, so the result does not depend on the input buffer staying alive.
  return std::string(trim_ascii_white_space(bytes));
}

Result<domain::PortableIndexManifest> read_portable_index_manifest(std::string_view bytes,
                                                                   std::string_view source_id) {
  if (bytes.size() > kPortableManifestMaxBytes) {
    // Carries its own error kind so that a caller can tell an oversized manifest from a malformed
    // one.
    return fail(ErrorKind::limit_exceeded, "Portable index manifest exceeds the size limit");
  }
  auto manifest = portable_index_manifest_from_json(bytes);
  if (!manifest) return fail(manifest.error().text());
  // All five conditions share one message. The declared automatic limit must equal the built-in
  // one, so a manifest cannot raise its own ceiling; selected_bytes may reach that limit exactly
  // but not pass it.
  if (manifest->source_id != source_id ||
      manifest->schema_version != domain::kPortableIndexSchemaVersion ||
      manifest->profile != domain::SEMANTIC_INDEX_PROFILE ||
      manifest->automatic_limit_bytes != domain::kPortableIndexAutomaticLimitBytes ||
      manifest->selected_bytes > domain::kPortableIndexAutomaticLimitBytes) {
    return fail("Portable index manifest is incompatible or invalid");
  }
  return std::move(*manifest);
}

std::vector<std::uint8_t> portable_index_object_to_msgpack(const domain::PortableIndexObject& o) {
  std::vector<std::uint8_t> out;
  msgpack::MsgpackWriter writer(out);
  // The count must equal the number of key and value pairs written below. MessagePack maps have no
  // end marker, so a field added without raising the 5 would be read as bytes after the map.
  writer.write_map_header(5);
  writer.write_text("schemaVersion");
  writer.write_unsigned(o.schema_version);
  writer.write_text("profile");
  writer.write_text(o.profile);
  writer.write_text("fileHash");
  writer.write_text(o.file_hash);
  writer.write_text("exactContent");
  writer.write_text(o.exact_content);
  writer.write_text("chunks");
  // Appends to the same vector that the writer fills, so the array must follow directly after its
  // key.
  indexed_chunks_to_msgpack(out, o.chunks);
  return out;
}

std::string encode_portable_index_object(const domain::PortableIndexObject& object) {
  std::vector<std::uint8_t> bytes = portable_index_object_to_msgpack(object);
  return gzip_compress(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

msgpack::ReadResult<domain::PortableIndexObject> portable_index_object_from_msgpack(
    std::span<const std::uint8_t> bytes) {
  return msgpack::read_msgpack<domain::PortableIndexObject>(bytes);
}

Result<domain::PortableIndexObject> read_portable_index_object(
    const domain::PortableIndexManifest& manifest, const domain::PortableIndexEntry& entry,
    std::string_view file_bytes, std::string_view object_path) {
  // The checksum covers the compressed bytes, so damage is found before anything is inflated. The
  // size tests come first and short-circuit: a file of the wrong length, or above 10,485,760
  // bytes, is refused without being hashed.
  if (file_bytes.size() != entry.compressed_bytes ||
      entry.compressed_bytes > kPortableObjectMaxCompressedBytes ||
      blake3_hex(file_bytes) != entry.checksum) {
    return fail("Portable index object checksum mismatch: " + std::string(object_path));
  }
  auto decoded = gzip_decompress(file_bytes, kPortableObjectMaxDecodedBytes);
  // Only the size limit gets a message of its own here; other decompression errors pass unchanged
  // through the TAVLO_TRY below.
  if (!decoded && decoded.error().kind == ErrorKind::limit_exceeded) {
    return fail(ErrorKind::limit_exceeded, "Portable index object exceeds the decoded size limit");
  }
  // Kept in a named variable because the span passed to the reader points into it.
  const std::string inflated = TAVLO_TRY(std::move(decoded));
  auto object = portable_index_object_from_msgpack(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(inflated.data()), inflated.size()));
  if (!object) return fail(object.error().text());
  // The entry's path takes part in the identity, so an intact object listed under a different path
  // than it was made for is refused although its checksum matched.
  if (domain::portable_object_id(*object, entry.path) != entry.object_id) {
    return fail("Portable index object identity mismatch");
  }
  // The file hash travels inside the object, so it is recomputed from the content instead of being
  // taken on its word.
  if (object->profile != manifest.profile ||
      blake3_hex(object->exact_content) != object->file_hash) {
    return fail("Portable index content mismatch: " + entry.path);
  }
  return std::move(*object);
}

}  // namespace tavlo::records
