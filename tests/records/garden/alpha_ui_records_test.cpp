// Alpha UI records: the feed manifest and "release.json" in JSON, the registry "state.yaml" with
// its releases and probation in YAML, and the release member of JSON answers.

#include "records/garden/alpha_ui_records.h"

#include <gtest/gtest.h>

#include "records/json/writer.h"
#include "records/yaml/writer.h"
#include "support/files.h"

namespace tavlo::records {
namespace {

using domain::AlphaUiProbation;
using domain::AlphaUiRegistry;
using domain::AlphaUiRelease;

// Sixty-four characters, the length of a SHA-256 digest in hex.
const std::string kSha(64, 'a');

// Builds the manifest with one member changed. With no arguments all eleven members are written. A
// key alone drops that member, and a key with text puts the text in place of the value. The text
// goes in raw, so a string needs its own quotes: ("generation", "2.5") gives "generation":2.5,
// while ("generation", "\"7\"") gives a string.
std::string manifest_json(std::string_view replace_key = {}, std::string_view with = {}) {
  const std::pair<const char*, std::string> members[] = {
      {"schemaVersion", "1"},
      {"channel", "\"alpha-ui\""},
      {"generation", "7"},
      {"nativeContract", "3"},
      {"bundleUrl", "\"https://f.example/alpha-ui/7/tavlo-ui-" + kSha + ".zip\""},
      {"sha256", "\"" + kSha + "\""},
      {"signature", "\"sig\""},
      {"compressedBytes", "1024"},
      {"unpackedBytes", "4096"},
      {"fileCount", "12"},
      {"publishedAt", "\"2025-01-02T03:04:05Z\""},
  };
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (key == replace_key && with.empty()) continue;
    // The size is 1 while only the brace has been written, so the comma stays correct even when
    // the first member is the one left out.
    if (out.size() > 1) out += ",";
    out += "\"" + std::string(key) + "\":" + (key == replace_key ? std::string(with) : value);
  }
  return out + "}";
}

TEST(AlphaUiManifest, Reads) {
  // Blanks and a line break before the object are accepted.
  auto manifest = alpha_ui_manifest_from_json(" \n" + manifest_json());
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_EQ(manifest->generation, 7u);
  EXPECT_EQ(manifest->file_count, 12u);
  EXPECT_EQ(manifest->signature, "sig");
  std::string with_extra = manifest_json();
  // Position 1 is just after the opening brace. The unknown key holds a nested object and array,
  // so the reader has to skip a whole value, and the result must equal the manifest without it.
  with_extra.insert(1, "\"notes\":{\"a\":[1,2]},");
  EXPECT_EQ(alpha_ui_manifest_from_json(with_extra), manifest);
  // The same record as a bare array: the values stand in member order with no keys, so moving a
  // field in the record changes what this form means.
  std::string array = "[1,\"alpha-ui\",7,3,\"https://f.example/alpha-ui/7/tavlo-ui-" + kSha +
                      ".zip\",\"" + kSha + "\",\"sig\",1024,4096,12,\"2025-01-02T03:04:05Z\"]";
  EXPECT_EQ(alpha_ui_manifest_from_json(array), manifest);
}

TEST(AlphaUiManifest, Errors) {
  std::string duplicated = manifest_json();
  // The extra key goes in front, which makes the regular sha256 member the second one. Its value
  // would be read without trouble, so only the repetition can cause the refusal.
  duplicated.insert(1, "\"sha256\":\"x\",");
  // A null message means that the text must be refused but its wording is left open. The number
  // cases mark the edges: 4294967296 is 2^32, one more than a u32 holds, and 1e3 is refused for
  // generation although it equals a whole number. The array form needs exactly eleven elements, so
  // both ten and twelve fail.
  const struct {
    std::string text;
    const char* message;  // checked when set
  } cases[] = {
      {manifest_json("signature"), "missing field `signature`"},
      {duplicated, "duplicate field `sha256`"},
      {manifest_json("schemaVersion", "4294967296"), nullptr},
      {manifest_json("generation", "-1"), nullptr},
      {manifest_json("generation", "2.5"), nullptr},
      {manifest_json("generation", "1e3"), nullptr},
      {manifest_json("generation", "\"7\""), nullptr},
      {manifest_json("fileCount", "4294967296"), nullptr},
      {"[1,\"alpha-ui\",7,3,\"u\",\"s\",\"sig\",1,2,3]",
       "invalid length 10, expected struct AlphaUiManifest with 11 elements"},
      {"[1,\"alpha-ui\",7,3,\"u\",\"s\",\"sig\",1,2,3,\"p\",4]", nullptr},
      {manifest_json() + " x", nullptr},
      {"\"manifest\"", "invalid type: string \"manifest\", expected struct AlphaUiManifest"},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto read = alpha_ui_manifest_from_json(c.text);
    ASSERT_FALSE(read) << c.text;
    if (c.message) {
      EXPECT_EQ(read.error().message, c.message) << c.text;
    }
  }
  // A stray closing brace after a complete object is an error, not ignored text.
  EXPECT_EQ(alpha_ui_manifest_from_json(manifest_json() + "}").error().message,
            "trailing characters");
}

TEST(AlphaUiArchiveManifest, Reads) {
  // The initialisers follow the order of the fields, which is also the order of the array form
  // read below.
  AlphaUiArchiveManifest expected{1, "alpha-ui", 7, 3, "2025-01-02T03:04:05Z"};
  // Members may come in another order, and the unknown "files" is skipped.
  EXPECT_EQ(alpha_ui_archive_manifest_from_json(
                R"({"publishedAt":"2025-01-02T03:04:05Z","generation":7,"channel":"alpha-ui",)"
                R"("schemaVersion":1,"nativeContract":3,"files":42})"),
            expected);
  EXPECT_EQ(alpha_ui_archive_manifest_from_json(R"([1,"alpha-ui",7,3,"2025-01-02T03:04:05Z"])"),
            expected);
  EXPECT_EQ(alpha_ui_archive_manifest_from_json(R"([1,"alpha-ui",7,3])").error().message,
            "invalid length 4, expected struct AlphaUiArchiveManifest with 5 elements");
  // Three fields are missing here, and the one reported is generation, the first of them in field
  // order.
  EXPECT_EQ(
      alpha_ui_archive_manifest_from_json(R"({"schemaVersion":1,"channel":"c"})").error().message,
      "missing field `generation`");
}

// A registry with all its optional parts filled in, so that the golden text covers the nested
// mappings as well. The failed generations are deliberately kept as 5 then 2: comparing the
// registry after a round trip would reveal a writer or reader that sorted them.
AlphaUiRegistry full_registry() {
  AlphaUiRegistry registry;
  registry.host_version = "0.1.23";
  registry.native_contract = 3;
  registry.active = AlphaUiRelease{7, 3, kSha, "2025-01-02T03:04:05Z", 1024};
  // This sha256 consists of digits only, so plain YAML text could be taken for a number. The round
  // trip holds only if it comes back as the same 64 characters, leading zero included.
  registry.pending =
      AlphaUiRelease{8, 3, "0123456789012345678901234567890123456789012345678901234567890123",
                     "2025-01-03T03:04:05Z", 2048};
  registry.probation = AlphaUiProbation{8, "boot-1"};
  registry.failed_generations = {5, 2};
  registry.rollback_notice = true;
  return registry;
}

std::string fixture(const std::string& name) {
  return tavlo::testing::fixture_text("records/garden/" + name);
}

TEST(AlphaUiRegistry, GoldenTextAndRoundTrip) {
  AlphaUiRegistry registry = full_registry();
  std::string text = alpha_ui_registry_to_yaml(registry);
  // The comparison is byte for byte, so a change to key order, quoting or indentation in the
  // writer requires a matching change to the fixture.
  EXPECT_EQ(text, fixture("alpha-ui-state.yaml"));
  EXPECT_EQ(alpha_ui_registry_from_yaml(text), registry);

  AlphaUiRegistry empty;
  // As plain YAML 1.0 would be a float, hence the quotes in the expected text. A version with
  // three parts such as 0.1.23 is not a number and can be read unquoted, as the next test does.
  empty.host_version = "1.0";
  std::string empty_text = alpha_ui_registry_to_yaml(empty);
  EXPECT_EQ(empty_text,
            "schema_version: 1\nhost_version: '1.0'\nnative_contract: 0\nactive: null\n"
            "pending: null\nprobation: null\nfailed_generations: []\nrollback_notice: false\n");
  EXPECT_EQ(alpha_ui_registry_from_yaml(empty_text), empty);
}

TEST(AlphaUiRegistry, Defaults) {
  // Only two keys are given. The others take the defaults of a fresh registry, in which
  // schema_version is 1 and not 0.
  auto partial = alpha_ui_registry_from_yaml("host_version: 0.1.23\nnative_contract: 3\n");
  ASSERT_TRUE(partial);
  AlphaUiRegistry expected;
  expected.host_version = "0.1.23";
  expected.native_contract = 3;
  EXPECT_EQ(*partial, expected);
  EXPECT_EQ(partial->schema_version, 1u);
  // An empty document is the all-default registry; a text with no document at all is not.
  for (const char* empty_document : {"---\n", "--- \n...\n", "# c\n---\n# c\n"}) {
    EXPECT_EQ(alpha_ui_registry_from_yaml(empty_document), AlphaUiRegistry{}) << empty_document;
  }
  // A quoted empty string is a document whose root is a string, so it is a type error and does not
  // count as an empty document.
  EXPECT_EQ(alpha_ui_registry_from_yaml("''\n").error().kind, ReadErrorKind::invalid_type);
  for (const char* no_document : {"", "# nothing\n", "  \n"}) {
    auto read = alpha_ui_registry_from_yaml(no_document);
    ASSERT_FALSE(read) << no_document;
    EXPECT_EQ(read.error().message, "EOF while parsing a value");
  }
  EXPECT_EQ(alpha_ui_release_from_yaml("").error().message, "EOF while parsing a value");
  EXPECT_EQ(alpha_ui_probation_from_yaml("").error().message, "EOF while parsing a value");
  // An empty document gets past the end-of-input check but has no fields. A probation has no
  // default for generation, so the reading fails where the registry's succeeds.
  EXPECT_EQ(alpha_ui_probation_from_yaml("---\n").error().message, "missing field `generation`");
}

TEST(AlphaUiRegistry, NullForms) {
  // The first form writes nothing after the colon, and the others are the plain spellings of null.
  // All of them must leave the three optional entries unset.
  for (const char* value : {"", " ~", " null", " Null", " NULL"}) {
    std::string text =
        std::string("active:") + value + "\npending:" + value + "\nprobation:" + value + "\n";
    auto read = alpha_ui_registry_from_yaml(text);
    ASSERT_TRUE(read) << text << read.error().text();
    EXPECT_FALSE(read->active) << text;
    EXPECT_FALSE(read->pending);
    EXPECT_FALSE(read->probation);
  }
  // Quotes turn null into a string, and a string is not a release.
  auto quoted = alpha_ui_registry_from_yaml("active: 'null'\n");
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().kind, ReadErrorKind::invalid_type);
}

TEST(AlphaUiRegistry, Errors) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"pending:\n  generation: 8\n  nativeContract: 3\n  sha256: x\n  compressedBytes: 1\n",
       "pending: missing field `publishedAt` at line 2 column 3"},
      {"probation:\n  boot_id: b\n", "probation: missing field `generation` at line 2 column 3"},
      {"probation: {generation: 1, boot_id: a, boot_id: b}\n",
       "probation: duplicate field `boot_id` at line 1 column 12"},
      {"host_version: a\nhost_version: b\n", "duplicate field `host_version`"},
      {"schema_version: 4294967296\n",
       "schema_version: invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {"native_contract: -1\n",
       "native_contract: invalid type: integer `-1`, expected u32 at line 1 column 18"},
      {"failed_generations: 3\n",
       "failed_generations: invalid type: integer `3`, expected a sequence at line 1 column 21"},
      {"failed_generations: [1, -2]\n",
       "failed_generations[1]: invalid type: integer `-2`, expected u64 at line 1 column 25"},
      {"rollback_notice: yes\n",
       "rollback_notice: invalid type: string \"yes\", expected a boolean at line 1 column 18"},
      {"- 1\n", "invalid type: sequence, expected struct AlphaUiRegistry"},
      {"active: [1]\n",
       "active: invalid type: sequence, expected struct AlphaUiRelease at line 1 column 9"},
      {"host_version: a\n---\nhost_version: b\n",
       "deserializing from YAML containing more than one document is not supported"},
  };
  for (const auto& c : cases) {
    auto read = alpha_ui_registry_from_yaml(c.text);
    ASSERT_FALSE(read) << c.text;
    // text() is compared here and not message, because message alone would leave out the path and
    // the position.
    EXPECT_EQ(read.error().text(), c.message) << c.text;
  }
}

TEST(AlphaUiRegistry, SkipsUnknownKeysAndFollowsAliases) {
  // The unknown key holds a tagged value, and the release has an unknown key of its own; both are
  // skipped. The alias makes pending a second copy of the active release.
  auto read = alpha_ui_registry_from_yaml(
      "future: {a: !x [1]}\n"
      "active: &r\n  generation: 7\n  nativeContract: 3\n  sha256: s\n"
      "  publishedAt: p\n  compressedBytes: 1\n  mirror: 2\n"
      "pending: *r\nfailed_generations: [3, 0x1, 2]\n");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->pending, read->active);
  // The hexadecimal 0x1 is read as 1, and the list keeps the order of the text.
  EXPECT_EQ(read->failed_generations, (std::vector<std::uint64_t>{3, 1, 2}));
}

TEST(AlphaUiRegistry, EntryWriters) {
  // The writers add entries to a mapping owned by the caller, which has to be marked as a map
  // first. Entries come out in the order of the calls, here pending before active.
  yaml::OutNode mapping;
  mapping.kind = yaml::OutNode::Kind::map;
  alpha_ui_release_to_yaml(mapping, "pending", std::nullopt);
  alpha_ui_release_to_yaml(mapping, "active", AlphaUiRelease{1, 2, "s", "p", 3});
  alpha_ui_probation_to_yaml(mapping, AlphaUiProbation{1, "b"});
  // A second call adds a second probation entry and does not replace the first. Callers must
  // therefore write each key once, since the readers refuse duplicate fields.
  alpha_ui_probation_to_yaml(mapping, std::nullopt);
  EXPECT_EQ(yaml::emit_yaml(mapping),
            "pending: null\nactive:\n  generation: 1\n  nativeContract: 2\n  sha256: s\n"
            "  publishedAt: p\n  compressedBytes: 3\nprobation:\n  generation: 1\n  boot_id: b\n"
            "probation: null\n");
}

TEST(AlphaUiRelease, JsonMember) {
  json::JsonWriter w;
  w.begin_object();
  w.key("configured");
  w.value(true);
  // The function writes the key together with the value, so the caller must be inside an open
  // object and must not write the key first.
  alpha_ui_release_to_json(w, "active", AlphaUiRelease{7, 3, kSha, "2025-01-02T03:04:05Z", 1024});
  // An absent release becomes an explicit null member; it is not left out.
  alpha_ui_release_to_json(w, "release", std::nullopt);
  w.end_object();
  EXPECT_EQ(w.take(),
            R"({"configured":true,"active":{"generation":7,"nativeContract":3,"sha256":")" + kSha +
                R"(","publishedAt":"2025-01-02T03:04:05Z","compressedBytes":1024},)"
                R"("release":null})");
}

TEST(AlphaUiRelease, ReadsFromYaml) {
  // The keys come in the reverse of the written order, which the reader accepts. The generation is
  // 2^64 - 1, the largest u64, and must survive without passing through a signed or floating-point
  // number.
  auto release = alpha_ui_release_from_yaml(
      "compressedBytes: 10485760\npublishedAt: 2025-01-02T03:04:05Z\nsha256: abc\n"
      "nativeContract: 3\ngeneration: 18446744073709551615\n");
  ASSERT_TRUE(release) << release.error().text();
  EXPECT_EQ(release->generation, 18446744073709551615u);
  EXPECT_EQ(release->published_at, "2025-01-02T03:04:05Z");
  // Four fields are missing, and nativeContract is reported because it follows generation in field
  // order.
  EXPECT_EQ(alpha_ui_release_from_yaml("generation: 1\n").error().message,
            "missing field `nativeContract`");
}

}  // namespace
}  // namespace tavlo::records
