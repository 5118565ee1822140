/*
 * Pins the JSON and YAML forms of sync bundles: the text written for upload, the answers accepted
 * from the relay, and the entry kept in the outbox. Two sample bundles and one JSON text are the
 * shared base. `stored` splices relay keys into that text, and the tests cut, replace or extend
 * the result to build each case. Because the edits work on text positions, a change to the key
 * order or lengths in the base text breaks the helpers as well as the comparisons. Tables of
 * refused inputs pair each text with the error kind expected.
 */
#include "records/sync/relay_bundle.h"

#include <gtest/gtest.h>

#include <string>

#include "records/json/text_reader.h"
#include "support/read_errors.h"

namespace tavlo::records {
namespace {

// Protocol version and kind are not set here, so the comparison with `kDeltaJson` also pins their
// defaults: version 1 and delta. The bootstrap fields stay unset, which is what makes the writer
// leave their keys out.
RelayBundle delta_bundle() {
  RelayBundle b;
  b.bundle_id = "01890a5d-ac96-774b-bcce-b302099a8057";
  b.nonce = std::string(32, 'n');
  b.ciphertext = "Y2lwaGVy";
  b.checksum = std::string(64, 'a');
  return b;
}

// Shares the nonce, ciphertext and checksum of the delta sample, so its JSON differs from
// `kDeltaJson` just in the kind and the four added keys. Part index 0 is set on purpose: a zero
// must be written, not treated as absent.
RelayBundle bootstrap_part() {
  RelayBundle b = delta_bundle();
  b.kind = BundleKind::bootstrap;
  b.bootstrap_id = "01890a5d-ac96-774b-bcce-b302099a8058";
  b.bootstrap_base_cursor = 12;
  b.part_index = 0;
  b.part_total = 2;
  return b;
}

// Compared as text, so key order and the lack of spaces count. Other tests rely on two things
// here: position 1 is just inside the opening brace, and the first "delta" is the value of `kind`.
const std::string kDeltaJson =
    R"({"protocolVersion":1,"bundleId":"01890a5d-ac96-774b-bcce-b302099a8057","kind":"delta",)"
    R"("nonce":"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn","ciphertext":"Y2lwaGVy","checksum":")" +
    std::string(64, 'a') + R"("})";

TEST(RelayBundleJson, DeltaLeavesOutBootstrapKeysAndBootstrapCarriesThem) {
  EXPECT_EQ(relay_bundle_to_json(delta_bundle()), kDeltaJson);
  std::string expected = kDeltaJson;
  expected.replace(expected.find("delta"), 5, "bootstrap");
  // Position `size() - 1` is just before the closing brace, so the added text starts with a comma
  // and has none at its end.
  expected.insert(expected.size() - 1, R"(,"bootstrapId":"01890a5d-ac96-774b-bcce-b302099a8058",)"
                                       R"("bootstrapBaseCursor":12,"partIndex":0,"partTotal":2)");
  EXPECT_EQ(relay_bundle_to_json(bootstrap_part()), expected);
}

TEST(RelayBundleJson, SizeLimit) {
  // The limit itself is allowed: 524288 bytes (512 * 1024) pass and one byte more is refused.
  EXPECT_TRUE(check_relay_bundle_size(std::string(524'288, 'x')).has_value());
  auto over = check_relay_bundle_size(std::string(524'289, 'x'));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "Encrypted sync bundle exceeds the relay limit");
}

TEST(RelayBundleJson, UploadAnswers) {
  // What the JSON value is does not matter, only that the answer is one complete value. Blanks
  // around it are accepted; an empty answer, a bare word, text after the value or an unclosed
  // brace is refused.
  for (const char* ok : {"{}", "null", "true", " [1] \n", "\"x\""}) {
    EXPECT_TRUE(check_upload_answer(ok).has_value()) << ok;
  }
  for (const char* bad : {"", "ok", "{} x", "{"}) {
    EXPECT_FALSE(check_upload_answer(bad).has_value()) << bad;
  }
}

// Relay keys and bundle keys sit side by side in one flat object. `extra` lands between
// `expiresAt` and `protocolVersion`, so it must end with its own comma: `"partIndex":1,` gives
// `..."expiresAt":9,"partIndex":1,"protocolVersion":1...`. The upload time of -1 shows that times
// are signed.
std::string stored(std::string_view extra = {}) {
  std::string s = kDeltaJson;
  s.insert(1, std::string(R"("cursor":5,"uploadedAt":-1,"expiresAt":9,)") + std::string(extra));
  return s;
}

TEST(PullResponse, ObjectAndArrayForms) {
  const std::string object = R"({"bundles":[)" + stored() + R"(],"cursor":5,"hasMore":false})";
  auto r = pull_response_from_json(object);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->bundles.size(), 1u);
  EXPECT_EQ(r->bundles[0].cursor, 5u);
  EXPECT_EQ(r->bundles[0].uploaded_at, -1);
  EXPECT_EQ(r->bundles[0].expires_at, 9);
  EXPECT_EQ(r->bundles[0].bundle, delta_bundle());
  EXPECT_EQ(r->cursor, 5u);
  EXPECT_FALSE(r->has_more);

  // The array form has no keys, so position decides: bundles, then cursor, then hasMore. It must
  // give the same value as the object form.
  auto array = pull_response_from_json("[[" + stored() + "],5,false]");
  ASSERT_TRUE(array.has_value()) << array.error().text();
  EXPECT_EQ(*array, *r);
  // Keys may come in any order, and an unknown key is skipped together with its nested value.
  auto reordered = pull_response_from_json(
      R"({"hasMore":false,"other":[1,{}],"cursor":5,"bundles":[)" + stored() + "]}");
  ASSERT_TRUE(reordered.has_value()) << reordered.error().text();
  EXPECT_EQ(*reordered, *r);
}

TEST(PullResponse, StoredBundleForms) {
  struct Case {
    const char* name;
    std::string extra;
    RelayBundle expected;
  };
  RelayBundle bootstrap = delta_bundle();
  bootstrap.kind = BundleKind::bootstrap;
  RelayBundle large_part = delta_bundle();
  // 4294967295 is 2^32 - 1, the largest value the index takes; the error table refuses 4294967296.
  large_part.part_index = 4'294'967'295u;
  // A null for an optional key must read the same as a missing key, which is why that case expects
  // the plain delta sample.
  const std::vector<Case> cases = {
      {"unknown key ignored", R"("mirror":{"a":[1,2]},)", delta_bundle()},
      {"null bootstrap id", R"("bootstrapId":null,"partTotal":null,)", delta_bundle()},
      {"largest part index", R"("partIndex":4294967295,)", large_part},
  };
  for (const Case& c : cases) {
    auto r = stored_relay_bundle_from_json(stored(c.extra));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->bundle, c.expected) << c.name;
  }
  // Besides the plain string, a kind may be an object with the kind as its single key and null or
  // an empty object as the value.
  for (const char* kind : {R"({"bootstrap":null})", R"({"bootstrap":{}})"}) {
    std::string s = stored();
    // The 7 characters are the word delta with both quotes, so the replacement can be any JSON
    // value and not just another string.
    s.replace(s.find(R"("delta")"), 7, kind);
    auto r = stored_relay_bundle_from_json(s);
    ASSERT_TRUE(r.has_value()) << kind << ": " << r.error().text();
    EXPECT_EQ(r->bundle.kind, BundleKind::bootstrap);
  }
}

TEST(PullResponse, ErrorTable) {
  // Takes raw JSON, so a caller passes quotes itself when it wants a string: `"full"` with quotes
  // is an unknown kind, while 0 is a value of the wrong type.
  auto with_kind = [](std::string_view kind) {
    std::string s = stored();
    s.replace(s.find(R"("delta")"), 7, kind);
    return s;
  };
  std::string no_cursor = stored();
  // Works because `stored` puts the cursor first: removing its 11 characters from position 1
  // leaves an object that starts with `uploadedAt`.
  no_cursor.erase(1, std::string(R"("cursor":5,)").size());
  std::string no_nonce = stored();
  // 43 is 8 for the key and colon, 34 for the 32-character value in quotes, and 1 for the comma.
  // Any other length would leave broken JSON and a different error.
  no_nonce.erase(no_nonce.find(R"("nonce")"), 43);
  // The outer object has a cursor in the first case, so the missing one is that of the second
  // bundle. For repeated keys, the extra nonce comes before the real one and the extra cursor
  // after it; both orders are refused. An array that is too short gives a length error, while a
  // fourth element counts as trailing characters.
  const std::vector<tavlo::testing::RefusedText> cases = {
      {"bundle without cursor",
       R"({"bundles":[)" + stored() + "," + no_cursor + R"(],"cursor":5,"hasMore":false})",
       ReadErrorKind::missing_key, "missing field `cursor`"},
      {"bundle without nonce", R"({"bundles":[)" + no_nonce + R"(],"cursor":5,"hasMore":false})",
       ReadErrorKind::missing_key, "missing field `nonce`"},
      {"kind with a value",
       R"({"bundles":[)" + with_kind(R"({"delta":1})") + R"(],"cursor":5,"hasMore":false})",
       ReadErrorKind::invalid_type, ""},
      {"kind as empty object",
       R"({"bundles":[)" + with_kind("{}") + R"(],"cursor":5,"hasMore":false})",
       ReadErrorKind::invalid_value, ""},
      {"kind as number", R"({"bundles":[)" + with_kind("0") + R"(],"cursor":5,"hasMore":false})",
       ReadErrorKind::invalid_type, ""},
      {"unknown kind",
       R"({"bundles":[)" + with_kind(R"("full")") + R"(],"cursor":5,"hasMore":false})",
       ReadErrorKind::unknown_variant, "unknown variant `full`, expected `delta` or `bootstrap`"},
      {"part index too large",
       R"({"bundles":[)" + stored(R"("partIndex":4294967296,)") +
           R"(],"cursor":5,"hasMore":false})",
       ReadErrorKind::invalid_value, ""},
      {"repeated bundle key",
       R"({"bundles":[)" + stored(R"("nonce":"x",)") + R"(],"cursor":5,"hasMore":false})",
       ReadErrorKind::duplicate_key, "duplicate field `nonce`"},
      {"repeated relay key",
       R"({"bundles":[)" + stored(R"("cursor":6,)") + R"(],"cursor":5,"hasMore":false})",
       ReadErrorKind::duplicate_key, "duplicate field `cursor`"},
      {"bundle as array", R"({"bundles":[[1]],"cursor":5,"hasMore":false})",
       ReadErrorKind::invalid_type, ""},
      {"negative cursor", R"({"bundles":[],"cursor":-1,"hasMore":false})",
       ReadErrorKind::invalid_value, ""},
      {"fractional cursor", R"({"bundles":[],"cursor":1.5,"hasMore":false})",
       ReadErrorKind::invalid_type, ""},
      {"missing hasMore", R"({"cursor":1,"bundles":[]})", ReadErrorKind::missing_key,
       "missing field `hasMore`"},
      {"repeated cursor", R"({"bundles":[],"cursor":1,"cursor":2,"hasMore":true})",
       ReadErrorKind::duplicate_key, "duplicate field `cursor`"},
      {"array of two", "[[],5]", ReadErrorKind::invalid_length,
       "invalid length 2, expected struct PullResponse with 3 elements"},
      {"array of four", "[[],5,true,1]", ReadErrorKind::trailing_characters, ""},
      {"trailing text", R"({"bundles":[],"cursor":1,"hasMore":true} x)",
       ReadErrorKind::trailing_characters, ""},
      {"a number", "5", ReadErrorKind::invalid_type, ""},
  };
  tavlo::testing::expect_refusals(
      cases, [](const std::string& text) { return pull_response_from_json(text); });
}

TEST(PendingUpload, OutboxEntryRoundTrip) {
  const PendingUpload entry{delta_bundle()};
  const std::string text = pending_upload_to_yaml(entry);
  // The whole text is compared, so indentation, key order and quoting are all part of the file
  // form. Unset bootstrap fields are left out rather than written as null.
  EXPECT_EQ(text,
            "bundle:\n"
            "  protocolVersion: 1\n"
            "  bundleId: '01890a5d-ac96-774b-bcce-b302099a8057'\n"
            "  kind: delta\n"
            "  nonce: nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn\n"
            "  ciphertext: Y2lwaGVy\n"
            "  checksum: " +
                std::string(64, 'a') + "\n");
  EXPECT_EQ(pending_upload_from_yaml(text), entry);
  // Covers the four optional fields, which the delta entry never writes.
  const PendingUpload boot{bootstrap_part()};
  EXPECT_EQ(pending_upload_from_yaml(pending_upload_to_yaml(boot)), boot);
  // In YAML the kind can also be given as a bare tag with no value after it, and a quoted kind
  // reads like a plain one.
  EXPECT_EQ(bundle_kind_from_yaml("!bootstrap\n"), BundleKind::bootstrap);
  EXPECT_EQ(bundle_kind_from_yaml("'delta'\n"), BundleKind::delta);
}

TEST(PendingUpload, ErrorTable) {
  // The text ends inside the indented `bundle` mapping. Appending `x: 1` therefore adds a key at
  // the top level, while appending `  mirror: 1` with two blanks adds one to the bundle.
  const std::string bundle_yaml = pending_upload_to_yaml(PendingUpload{delta_bundle()});
  // Unlike the relay answer, where unknown keys are skipped, an outbox entry with an undeclared
  // key is refused at both levels. Nothing and an explicit null also differ: `bundle:` alone reads
  // as a mapping without keys and so lacks its first field, while `bundle: ~` is a wrong type. The
  // same holds for an empty document and `null`.
  const std::vector<tavlo::testing::RefusedText> cases = {
      {"only a document start", "---\n", ReadErrorKind::missing_key, "missing field `bundle`"},
      {"empty file", "", ReadErrorKind::missing_key, "missing field `bundle`"},
      {"bundle is ~", "bundle: ~\n", ReadErrorKind::invalid_type, ""},
      {"bundle is empty", "bundle:\n", ReadErrorKind::missing_key,
       "missing field `protocolVersion`"},
      {"document is null", "null\n", ReadErrorKind::invalid_type, ""},
      {"other key", bundle_yaml + "x: 1\n", ReadErrorKind::undeclared_key,
       "unknown field `x`, expected `bundle`"},
      {"extra bundle key", bundle_yaml + "  mirror: 1\n", ReadErrorKind::undeclared_key, ""},
      {"bundle is a sequence", "bundle:\n  - 1\n", ReadErrorKind::invalid_type, ""},
      {"kind as mapping", "bundle:\n  kind:\n    delta: 1\n", ReadErrorKind::invalid_type, ""},
      {"unknown kind", "bundle:\n  kind: full\n", ReadErrorKind::unknown_variant, ""},
  };
  tavlo::testing::expect_refusals(
      cases, [](const std::string& text) { return pending_upload_from_yaml(text); });
  // For the optional bundle keys an explicit null, in either spelling, is accepted and means
  // absent.
  auto absent = pending_upload_from_yaml(bundle_yaml + "  bootstrapId: null\n  partIndex: ~\n");
  ASSERT_TRUE(absent.has_value()) << absent.error().text();
  EXPECT_FALSE(absent->bundle.bootstrap_id);
}

}  // namespace
}  // namespace tavlo::records
