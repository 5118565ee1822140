/*
 * Turns indexed files into a publication: a manifest that lists every candidate, plus the
 * compressed objects that fit the automatic budget. Candidates are first matched with the
 * generation to get their modification times, then sorted, then taken in that order while the
 * budget lasts. Nothing is written here; the caller receives the bytes to store.
 */
#include "domain/portable_index.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/hash.h"

namespace tavlo::domain {

PortableIndexObject new_portable_index_object(std::string file_hash, std::string exact_content,
                                              std::vector<IndexedChunk> chunks) {
  PortableIndexObject object;
  object.schema_version = kPortableIndexSchemaVersion;
  object.profile = std::string(SEMANTIC_INDEX_PROFILE);
  object.file_hash = std::move(file_hash);
  object.exact_content = std::move(exact_content);
  object.chunks = std::move(chunks);
  return object;
}

std::string portable_object_id(const PortableIndexObject& object, std::string_view path) {
  // The explicit length is needed, since a view made from "\0" alone would be empty. The
  // separators keep neighbouring fields apart: without them "a", "bc" and "ab", "c" would hash
  // alike. Readers recompute this id, so the fields, their order and the separators must stay the
  // same.
  constexpr std::string_view nul("\0", 1);
  Blake3Hasher hasher;
  hasher.update(std::to_string(object.schema_version));
  hasher.update(nul);
  hasher.update(object.profile);
  hasher.update(nul);
  hasher.update(object.file_hash);
  hasher.update(nul);
  hasher.update(path);
  return hasher.finalize_hex();
}

Result<PortableIndexPublication> build_portable_index_manifest(
    std::string_view source_id, std::string_view source_name, std::string generation_id,
    const IndexGeneration& generation, std::vector<PortableIndexCandidate> candidates,
    std::string published_at) {
  struct Ordered {
    std::uint64_t modified_at_ms;
    // Points into candidates, which must not grow or be reordered while order is in use.
    PortableIndexCandidate* candidate;
  };
  std::vector<Ordered> order;
  order.reserve(candidates.size());
  for (PortableIndexCandidate& candidate : candidates) {
    // The modification time comes from the generation, not from the candidate. One unknown path
    // fails the whole publication before any candidate is moved from.
    const auto it = generation.files.find(candidate.path);
    if (it == generation.files.end()) {
      return fail("Portable index file is not in the index generation: " + candidate.path);
    }
    order.push_back(Ordered{it->second.modified_at_ms, &candidate});
  }
  std::stable_sort(order.begin(), order.end(), [](const Ordered& a, const Ordered& b) {
    if (a.modified_at_ms != b.modified_at_ms) return a.modified_at_ms > b.modified_at_ms;
    return a.candidate->path < b.candidate->path;
  });

  PortableIndexPublication out;
  PortableIndexManifest& manifest = out.manifest;
  manifest.schema_version = kPortableIndexSchemaVersion;
  manifest.source_id = std::string(source_id);
  manifest.source_name = std::string(source_name);
  manifest.generation_id = std::move(generation_id);
  manifest.profile = std::string(SEMANTIC_INDEX_PROFILE);
  manifest.published_at = std::move(published_at);
  manifest.automatic_limit_bytes = kPortableIndexAutomaticLimitBytes;
  manifest.entries.reserve(order.size());

  std::uint64_t selected = 0;
  for (const Ordered& item : order) {
    PortableIndexCandidate& candidate = *item.candidate;
    const std::uint64_t n = candidate.compressed_bytes.size();
    std::uint64_t total;
    // The sum goes to total, and selected advances only when the object fits. Sizes of 6,000,000,
    // 5,000,000 and 4,000,000 under the limit of 10,485,760 make the first and third available and
    // selected 10,000,000. The overflow test keeps a wrapped sum from passing as small.
    const bool available =
        !__builtin_add_overflow(selected, n, &total) && total <= kPortableIndexAutomaticLimitBytes;
    PortableIndexEntry entry;
    entry.path = candidate.path;
    entry.object_id = portable_object_id(candidate.object, candidate.path);
    entry.checksum = blake3_hex(candidate.compressed_bytes);
    entry.compressed_bytes = n;
    entry.modified_at_ms = item.modified_at_ms;
    entry.chunks = candidate.object.chunks.size();
    entry.available = available;
    if (available) {
      selected = total;
      // The checksum and size are taken above because the bytes are moved away here. An entry that
      // is not available keeps both in the manifest, but its bytes are left out.
      out.objects.push_back(
          PortableObjectToStore{entry.object_id, std::move(candidate.compressed_bytes)});
    }
    manifest.entries.push_back(std::move(entry));
  }
  manifest.selected_bytes = selected;
  return out;
}

}  // namespace tavlo::domain
