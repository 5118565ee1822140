/*
 * Checks how index objects get their identity and how a publication picks the objects it ships
 * under a byte limit. Each candidate brings an object and its compressed bytes, while the
 * generation supplies the modification times that decide the order. The manifest lists the
 * candidates newest first, including those that did not fit, and marks which are available. The
 * separate objects list holds just the ones that fit, so its positions can differ from the
 * manifest's.
 */
#include "domain/portable_index.h"

#include <gtest/gtest.h>

#include <string>

#include "base/hash.h"

namespace tavlo::domain {
namespace {

using namespace std::string_literals;

constexpr std::uint64_t kMiB = 1'048'576;

// The compressed bytes are filler of the requested length, unrelated to the content, so a test can
// choose sizes freely.
PortableIndexCandidate candidate(std::string path, std::uint64_t compressed, std::string content) {
  // Hash first: the content is moved into the object afterwards and must not be read again.
  const std::string hash = blake3_hex(content);
  return PortableIndexCandidate{std::move(path),
                                new_portable_index_object(hash, std::move(content), {}),
                                std::string(compressed, 'z')};
}

// Files differ in path and modification time alone. The hash "h" does not match the candidates'
// real hashes, and the builds below succeed all the same.
IndexGeneration generation_with(
    std::initializer_list<std::pair<std::string, std::uint64_t>> files) {
  IndexGeneration g = new_index_generation();
  for (const auto& [path, modified] : files) {
    g.files[path] = IndexedFile{"h", modified, std::string("x"), {}};
  }
  return g;
}

TEST(PortableIndex, NewObject) {
  const PortableIndexObject o = new_portable_index_object("h", "text", {});
  EXPECT_EQ(o.schema_version, 1);
  EXPECT_EQ(o.profile, "bge-small-en-v1.5-q:384:chunks-v1");
  EXPECT_EQ(o.file_hash, "h");
  EXPECT_EQ(o.exact_content, "text");
}

TEST(PortableIndex, ObjectIdentityKeyHoldsThePath) {
  const PortableIndexObject o = new_portable_index_object("abc", "", {});
  // The key joins schema version, profile, file hash and path with NUL bytes. Without the s suffix
  // the literal would end after "1". A letter follows each \0, because an octal digit there would
  // be read as part of the escape.
  EXPECT_EQ(portable_object_id(o, "dir/a.md"),
            blake3_hex("1\0bge-small-en-v1.5-q:384:chunks-v1\0abc\0dir/a.md"s));
  // Equal content at two paths: two objects (their chunk ids differ), two identities.
  EXPECT_NE(portable_object_id(o, "a.md"), portable_object_id(o, "b.md"));
  // Unchanged content at the same path keeps its identity.
  EXPECT_EQ(portable_object_id(o, "a.md"),
            portable_object_id(new_portable_index_object("abc", "", {}), "a.md"));
}

TEST(PortableIndex, EmptyPublication) {
  auto r = build_portable_index_manifest("src", "Source", "gen", new_index_generation(), {},
                                         "2024-05-01T10:00:00+00:00");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->manifest.entries.empty());
  EXPECT_EQ(r->manifest.selected_bytes, 0u);
  // The limit is 10 MiB, 10 * 1,048,576 bytes, and is reported even when nothing is published.
  EXPECT_EQ(r->manifest.automatic_limit_bytes, 10'485'760u);
  EXPECT_EQ(r->manifest.schema_version, 1);
  EXPECT_EQ(r->manifest.profile, "bge-small-en-v1.5-q:384:chunks-v1");
  EXPECT_EQ(r->manifest.source_id, "src");
  EXPECT_EQ(r->manifest.source_name, "Source");
  EXPECT_EQ(r->manifest.generation_id, "gen");
  EXPECT_EQ(r->manifest.published_at, "2024-05-01T10:00:00+00:00");
  EXPECT_TRUE(r->objects.empty());
}

TEST(PortableIndex, LimitIsInclusive) {
  // The first size fills the limit exactly and fits; one byte more does not. The oversized file is
  // no error: it keeps its manifest entry, but adds no bytes and no object.
  for (std::uint64_t size : {10'485'760u, 10'485'761u}) {
    std::vector<PortableIndexCandidate> c;
    c.push_back(candidate("a", size, "a"));
    auto r = build_portable_index_manifest("s", "S", "g", generation_with({{"a", 1}}), std::move(c),
                                           "t");
    ASSERT_TRUE(r);
    const bool fits = size == 10'485'760u;
    EXPECT_EQ(r->manifest.entries.at(0).available, fits);
    EXPECT_EQ(r->manifest.selected_bytes, fits ? size : 0u);
    EXPECT_EQ(r->objects.size(), fits ? 1u : 0u);
  }
}

TEST(PortableIndex, GreedyNewestFirstSkipsWhatDoesNotFit) {
  // The candidates are added out of order, so the order checked below must come from the
  // generation's times.
  std::vector<PortableIndexCandidate> c;
  c.push_back(candidate("old", 1 * kMiB, "o"));
  c.push_back(candidate("mid", 5 * kMiB, "m"));
  c.push_back(candidate("new", 6 * kMiB, "n"));
  c.push_back(candidate("tie-b", 10, "tb"));
  c.push_back(candidate("tie-a", 10, "ta"));
  // Traced by time: new takes 6 MiB; mid would bring the total to 11 and is skipped; old still
  // fits and makes 7; the two small files add 20 bytes. A file that does not fit therefore does
  // not stop older ones.
  const IndexGeneration g =
      generation_with({{"old", 100}, {"mid", 200}, {"new", 300}, {"tie-a", 50}, {"tie-b", 50}});
  auto r = build_portable_index_manifest("s", "S", "g", g, std::move(c), "t");
  ASSERT_TRUE(r);
  const auto& e = r->manifest.entries;
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].path, "new");
  EXPECT_EQ(e[1].path, "mid");
  EXPECT_EQ(e[2].path, "old");
  // Both have time 50, so the path decides, although tie-b was added first.
  EXPECT_EQ(e[3].path, "tie-a");
  EXPECT_EQ(e[4].path, "tie-b");
  EXPECT_TRUE(e[0].available);
  EXPECT_FALSE(e[1].available);
  EXPECT_TRUE(e[2].available);
  EXPECT_TRUE(e[3].available);
  EXPECT_EQ(r->manifest.selected_bytes, 7 * kMiB + 20);

  // A skipped entry is still fully described. Its checksum covers the compressed bytes, whereas
  // its object id is derived from the content hash and the path.
  EXPECT_EQ(e[1].modified_at_ms, 200u);
  EXPECT_EQ(e[1].compressed_bytes, 5 * kMiB);
  EXPECT_EQ(e[1].checksum, blake3_hex(std::string(5 * kMiB, 'z')));
  EXPECT_EQ(e[1].object_id,
            portable_object_id(new_portable_index_object(blake3_hex("m"), "m", {}), "mid"));

  ASSERT_EQ(r->objects.size(), 4u);
  // mid has no object, so from here on the positions shift: objects[1] belongs to e[2].
  EXPECT_EQ(r->objects[0].object_id, e[0].object_id);
  EXPECT_EQ(r->objects[1].object_id, e[2].object_id);
  EXPECT_EQ(r->objects[1].compressed_bytes.size(), 1 * kMiB);
}

TEST(PortableIndex, EqualContentAtTwoPathsPublishesTwoObjects) {
  std::vector<PortableIndexCandidate> c;
  c.push_back(candidate("a.md", 3, "same"));
  c.push_back(candidate("b.md", 4, "same"));
  // Just b.md gets a chunk, so the count checked below shows that its entry describes its own
  // object and not the equal one of a.md.
  c[1].object.chunks.push_back(IndexedChunk{"chunk-of-b", "same", 1, {}});
  auto r = build_portable_index_manifest("s", "S", "g", generation_with({{"a.md", 1}, {"b.md", 1}}),
                                         std::move(c), "t");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->objects.size(), 2u);
  EXPECT_NE(r->objects[0].object_id, r->objects[1].object_id);
  EXPECT_EQ(r->manifest.entries[1].chunks, 1u);
}

TEST(PortableIndex, CandidateOutsideTheGenerationIsRefused) {
  std::vector<PortableIndexCandidate> c;
  // The generation has no file of this name and thus no modification time for it. The whole build
  // fails instead of leaving the candidate out.
  c.push_back(candidate("stray.md", 1, "x"));
  auto r = build_portable_index_manifest("s", "S", "g", generation_with({{"a.md", 1}}),
                                         std::move(c), "t");
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace tavlo::domain
