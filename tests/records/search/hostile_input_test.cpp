// Files and requests written by other programs, other devices or a damaged disk: every reader
// of this area answers a value or an error for any bytes, never crashes and never loops.
// Each reader gets a valid seed document and a few thousand random mutations of it.

#include "support/hostile_input.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/hash.h"
#include "records/json/text_reader.h"
#include "records/search/index_generation.h"
#include "records/search/portable_index.h"
#include "records/search/repository_registry.h"
#include "records/search/scan_manifest.h"
#include "records/search/search_history.h"
#include "records/search/search_preferences.h"

namespace tavlo::records {
namespace {

// Also the upper bound of what `run_mutations` can return, since the seed itself is not counted.
constexpr int kMutationsPerReader = 20000;

// Changes, inserts, deletes, duplicates, cuts and flips bytes; biased towards bytes that mean
// something to the three formats.
constexpr char kInteresting[] = {'{',    '}',    '[',    ']',    ':',    ',',    '"',    '\\',
                                 '-',    '\n',   ' ',    '&',    '*',    '!',    '\0',   '\x7f',
                                 '\xc0', '\xc1', '\xdc', '\xdd', '\xd9', '\xff', '\x80', '\x90'};

// Runs `read` on the seed (which must read) and on its mutations; returns how many read.
int run_mutations(const std::string& seed, const std::function<bool(const std::string&)>& read) {
  using tavlo::testing::Edit;
  // If the seed were refused, its mutations would mostly stop at the same early error and reach
  // little of the reader. The check is not fatal, so the mutations still run after it fails.
  EXPECT_TRUE(read(seed)) << "seed does not read";
  // The alphabet mixes JSON and YAML syntax with MessagePack markers: 0xDC and 0xDD open arrays
  // with 16-bit and 32-bit lengths, 0xD9 a string with an 8-bit length, and 0xC1 is the one code
  // that format leaves unassigned.
  const tavlo::testing::Damage damage{
      .edits = {Edit::replace, Edit::insert, Edit::erase, Edit::cut, Edit::splice, Edit::flip_bit},
      .alphabet = tavlo::testing::alphabet_of(kInteresting),
      .any_byte_too = true,
      .max_splice = 16};
  int accepted = 0;
  tavlo::testing::for_each_mutation(
      seed, kMutationsPerReader, damage, 20240611,
      [&](const std::string& text) { accepted += read(text) ? 1 : 0; });
  return accepted;
}

// A view and not a copy: the string has to outlive the span and a reader built on it. In the
// callbacks below the string is the parameter, which lives for the whole call.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Lets the binary formats go through the same string-based mutation helper as the text formats.
std::string to_string(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// The content hash is computed from the content, so the two agree. The components 1e-7 and 1e13
// put very small and very large floats into the seed.
domain::PortableIndexObject sample_object() {
  std::string content = "# Title\nbody text\n";
  return domain::new_portable_index_object(
      blake3_hex(content), content,
      {{std::string(64, 'a'), "# Title", 1, {0.5f, -1.0f, 2.0f}},
       {std::string(64, 'b'), "body text", 2, {1e-7f, 1e13f}}});
}

// The returned counts are ignored: a mutation may read or be refused, and the test is about each
// call coming back with an answer.
TEST(SearchRecordsHostileInput, JsonReaders) {
  run_mutations(R"({"webPageId":"aa","id":"i","title":"t","preview":"p","sourceType":"web",)"
                R"("noteId":null,"repositoryId":null,"path":null,"sourceLine":3,"score":0.5})",
                [](const std::string& text) {
                  auto value = json::parse(text);
                  return value && search_hit_from_json(*value).has_value();
                });
  run_mutations(R"({"web":null})", [](const std::string& text) {
    auto value = json::parse(text);
    return value && search_scope_from_json(&*value).has_value();
  });
  domain::IndexGeneration generation{"m", "c", "l", {}};
  generation.files["a.md"] = {"h", 12, "text", {{"i", "text", 1, {0.5f, 1e-7f}}}};
  // No exact content and no chunks, so the seed also holds a `null` and an empty list for the
  // mutations to start from.
  generation.files["b/c.md"] = {"h2", 0, std::nullopt, {}};
  run_mutations(index_generation_to_json(generation), [](const std::string& text) {
    return read_index_generation_json(text).has_value();
  });
  domain::PortableIndexManifest manifest;
  manifest.source_id = "s";
  manifest.entries = {{"a.md", "o", "c", 1, 2, 3, true}, {"b.md", "o2", "c2", 4, 5, 6, false}};
  run_mutations(portable_index_manifest_to_json(manifest), [](const std::string& text) {
    return portable_index_manifest_from_json(text).has_value();
  });
}

TEST(SearchRecordsHostileInput, YamlReaders) {
  domain::SearchDocumentRecord document{
      {"h", "T", "p", domain::WebHitSource{4u, std::string(64, 'b'), std::string(64, 'a')}, 0.5f},
      "query",
      "2024-01-01T00:00:00+00:00"};
  run_mutations(search_documents_to_yaml({document}), [](const std::string& text) {
    return search_documents_from_yaml(text).has_value();
  });
  run_mutations(recent_searches_to_yaml({{"a", "t"}, {"b", "u"}}), [](const std::string& text) {
    return recent_searches_from_yaml(text).has_value();
  });
  run_mutations("semanticEnabled: true\n", [](const std::string& text) {
    return search_preferences_from_yaml(text).has_value();
  });
  domain::RegisteredRepository repo{"id", "/p", "n", true,
                                    true, "t",  "u", domain::IndexState::ready};
  // The same repository appears twice, so this seed also requires that a repeated entry reads.
  run_mutations(registered_repositories_to_yaml({repo, repo}), [](const std::string& text) {
    return registered_repositories_from_yaml(text).has_value();
  });
  // The anchor `&a` and the alias `*a` are in the seed so that the mutations also work on alias
  // handling, for instance by damaging one of the two names.
  run_mutations("a.md: x\nb: &a y\nc: *a\n",
                [](const std::string& text) { return scan_manifest_from_yaml(text).has_value(); });
}

TEST(SearchRecordsHostileInput, MessagePackReaders) {
  std::string object = to_string(portable_index_object_to_msgpack(sample_object()));
  run_mutations(object, [](const std::string& bytes) {
    return portable_index_object_from_msgpack(bytes_of(bytes)).has_value();
  });
  std::vector<std::uint8_t> chunks;
  indexed_chunks_to_msgpack(chunks, sample_object().chunks);
  run_mutations(to_string(chunks), [](const std::string& bytes) {
    // The reader works on the bytes of the callback's own string, so it is built anew for each
    // mutation.
    msgpack::MsgpackReader reader(bytes_of(bytes));
    return indexed_chunk_from_msgpack(reader).has_value();
  });
}

TEST(SearchRecordsHostileInput, PortableObjectFiles) {
  domain::PortableIndexObject object = sample_object();
  std::string gz = encode_portable_index_object(object);
  domain::PortableIndexManifest manifest;
  manifest.profile = object.profile;
  // The checksum is recomputed for each mutation so that the decoder and reader see the bytes.
  int accepted = run_mutations(gz, [&](const std::string& file) {
    // The object id still comes from the undamaged object, while the checksum and size are taken
    // from the mutated file. With a checksum of the original file, a changed file could be refused
    // for that alone and the decoder would never be tried.
    domain::PortableIndexEntry entry{
        "a.md", domain::portable_object_id(object, "a.md"), blake3_hex(file), file.size(), 0, 2,
        true};
    return read_portable_index_object(manifest, entry, file, "objects/x").has_value();
  });
  // At least one mutation has to be refused although its checksum matches, which shows that the
  // checks after the checksum still work.
  EXPECT_LT(accepted, kMutationsPerReader);
}

// Each length field holds 0xFFFFFFFF, that is 4294967295 items, with no data behind it. The answer
// has to be an end-of-data error; reserving memory for the declared count first would ask for
// gigabytes on the word of a few bytes. The cases hold no zero byte, which would end a string
// built from a plain literal.
TEST(SearchRecordsHostileInput, DeclaredLengthsBeyondTheInput) {
  const std::string cases[] = {
      "\xdd\xff\xff\xff\xff",                             // 4 billion chunks, then nothing
      "\x91\x84\xa2id\xa1i\xa4text\xdb\xff\xff\xff\xff",  // a 4 GiB text
      "\x91\x94\xa1i\xa1t\x01\xdd\xff\xff\xff\xff",       // a 4 billion component vector
  };
  for (const std::string& bytes : cases) {
    msgpack::MsgpackReader reader(bytes_of(bytes));
    auto read = indexed_chunk_from_msgpack(reader);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, ReadErrorKind::end_of_data) << read.error().message;
  }
  // Each 0x91 opens an array of one element, so this nests 2000 levels and then stops. The
  // expected kind shows that the depth limit is hit before the end of the data is noticed.
  std::string deep(2000, '\x91');
  EXPECT_EQ(portable_index_object_from_msgpack(bytes_of("\x81\xa1x" + deep)).error().kind,
            ReadErrorKind::depth_limit);
  // The brackets are balanced and the known fields are complete, so depth is the one thing wrong.
  // They sit under the unknown key `x`, which means that skipping a value has to count levels too.
  std::string nested_json = R"({"model":"m","collection":"c","files":{},"x":)" +
                            std::string(500, '[') + std::string(500, ']') + "}";
  EXPECT_EQ(read_index_generation_json(nested_json).error().kind, ReadErrorKind::depth_limit);
}

}  // namespace
}  // namespace tavlo::records
