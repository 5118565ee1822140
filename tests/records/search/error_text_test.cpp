// The exact texts of reading errors as callers and the UI receive them, one row per kind of
// fault, across the three forms of this area's records. Unknown keys are skipped by every
// record here, so the unknown-field row shows a key that is not refused.

#include <gtest/gtest.h>

#include "records/json/text_reader.h"
#include "records/search/index_generation.h"
#include "records/search/portable_index.h"
#include "records/search/repository_registry.h"
#include "records/search/search_history.h"
#include "records/search/search_preferences.h"

namespace tavlo::records {
namespace {

// Reads in two steps, text to value and value to hit. The hit reader sees no source text, which is
// why the expected messages of these rows have no line or column. The `parse: ` prefix keeps a
// syntax slip in a row from passing as an error of the record.
std::string json_hit_error(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return "parse: " + value.error().text();
  auto hit = search_hit_from_json(*value);
  return hit ? "ok" : hit.error().text();
}

// Map keys in these rows are field indexes, not names: `81 00 01` is a one-entry map that sets
// field 0, `schemaVersion`, to 1, so the next field, `profile`, is reported missing.
std::string msgpack_object_error(std::vector<std::uint8_t> bytes) {
  auto object = portable_index_object_from_msgpack(bytes);
  return object ? "ok" : object.error().text();
}

// Serves the readers that return a `ReadError` directly, whatever record they produce.
template <class R>
std::string text_of(const std::expected<R, ReadError>& read) {
  return read ? "ok" : read.error().text();
}

TEST(SearchRecordErrorTexts, Table) {
  const std::string entry =
      "- id: a\n  path: /p\n  name: n\n  readOnly: false\n  registeredAt: t\n  updatedAt: t\n";
  struct Row {
    const char* fault;
    std::string actual;
    std::string expected;
  };
  // Positions point at where the reader stood when it gave up. In `{"model":"a","model":"b"}`
  // column 20 is the closing quote of the second key, and in `[1,"s"]` column 7 is the closing
  // bracket. In the YAML row column 18 is the `y` of `yes`, which is read as a string and not as a
  // boolean. In MessagePack 0xC3 is `true`, a wrong type, while 0xFF is the integer -1, a right
  // type with a value outside u16.
  const Row rows[] = {
      // missing
      {"missing, JSON", json_hit_error(R"({"id":"i","title":"t","sourceType":"s","score":1})"),
       "missing field `preview`"},
      {"missing, YAML", text_of(registered_repositories_from_yaml("- id: a\n")),
       "[0]: missing field `path` at line 1 column 3"},
      {"missing, MessagePack", msgpack_object_error({0x81, 0x00, 0x01}), "missing field `profile`"},
      // duplicate
      {"duplicate, JSON", text_of(read_index_generation_json(R"({"model":"a","model":"b"})")),
       "duplicate field `model` at line 1 column 20"},
      {"duplicate, YAML",
       text_of(search_preferences_from_yaml("semanticEnabled: true\nsemanticEnabled: false\n")),
       "duplicate field `semanticEnabled`"},
      {"duplicate, MessagePack", msgpack_object_error({0x82, 0x00, 0x01, 0x00, 0x01}),
       "duplicate field `schemaVersion`"},
      // unknown field: skipped
      {"unknown field, JSON",
       json_hit_error(R"({"id":"i","title":"t","preview":"p",)"
                      R"("sourceType":"s","score":1,"color":[1]})"),
       "ok"},
      // unknown variant
      {"unknown variant, YAML", text_of(index_state_from_yaml("done\n")),
       "unknown variant `done`, expected one of `pending`, `indexing`, `ready`, `failed`, "
       "`unavailable`"},
      {"unknown variant, JSON",
       [] {
         // The scope reader takes a pointer, so the parsed value needs a name and has to live
         // until the text has been built; the lambda gives it that scope inside the table.
         auto v = json::parse(R"({"notes":null})");
         return text_of(search_scope_from_json(&*v));
       }(),
       "unknown variant `notes`, expected `web`"},
      // wrong type
      {"wrong type, JSON",
       json_hit_error(R"({"id":"i","title":"t","preview":"p",)"
                      R"("sourceType":"s","score":"high"})"),
       "invalid type: string \"high\", expected f32"},
      {"wrong type, YAML", text_of(search_preferences_from_yaml("semanticEnabled: yes\n")),
       "semanticEnabled: invalid type: string \"yes\", expected a boolean at line 1 column 18"},
      {"wrong type, MessagePack", msgpack_object_error({0x81, 0x00, 0xC3}),
       "invalid type: boolean `true`, expected u16"},
      {"wrong value, MessagePack", msgpack_object_error({0x81, 0x00, 0xFF}),
       "invalid value: integer `-1`, expected u16"},
      // array form
      {"array form, JSON", text_of(portable_index_manifest_from_json(R"([1,"s"])")),
       "invalid length 2, expected struct PortableIndexManifest with 9 elements at line 1 "
       "column 7"},
      {"array form, MessagePack", msgpack_object_error({0x92, 0x01, 0xA0}),
       "invalid length 2, expected struct PortableIndexObject with 5 elements"},
  };
  // The readers already ran while the table was being built, so this loop just compares, and a
  // mismatch doesn't stop the later rows.
  for (const Row& row : rows) EXPECT_EQ(row.actual, row.expected) << row.fault;
}

}  // namespace
}  // namespace tavlo::records
