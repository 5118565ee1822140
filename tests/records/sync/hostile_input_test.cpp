// Data from the relay, another device or a damaged file: every reader ends with a value or an
// error, whatever the bytes.

#include "support/hostile_input.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "records/json/text_reader.h"
#include "records/sync/pairing_code.h"
#include "records/sync/plain_bundle.h"
#include "records/sync/relay_bundle.h"
#include "records/sync/sync_config.h"

namespace tavlo::records {
namespace {

// Random byte changes, insertions, deletions and cuts of `seed`, each handed to `read`.
void mutate_and_read(const std::string& seed, const std::function<void(const std::string&)>& read,
                     int rounds = 4000) {
  // The callers here keep the default of 4000 rounds. What read returns is not looked at, so a
  // callback has to make its own checks.
  tavlo::testing::for_each_mutation(seed, rounds, tavlo::testing::Damage{.max_erase = 4}, 20240611,
                                    read);
}

// The span only views the string's storage, so the string has to outlive it and stay unchanged
// while it is read.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(SyncHostileInput, PlainBundleReader) {
  // Between them the two changes use both change encodings and both presence encodings, and their
  // texts are short and long, so damage can strike the different header forms.
  const domain::PlainBundle bundle{
      1,
      std::string(43, 'd'),
      1'700'000'000'000,
      {{"notes/a.md", domain::ChangeEncoding::delta, domain::PresenceEncoding::legacy, "AAEC"},
       {"b.md", domain::ChangeEncoding::snapshot, domain::PresenceEncoding::register_entry,
        std::string(40, 'Q')}}};
  const auto encoded = plain_bundle_to_msgpack(bundle);
  const std::string seed(encoded.begin(), encoded.end());
  int read_ok = 0;
  // A failed ASSERT inside the lambda leaves only the lambda. It still keeps *again from being
  // read when the second reading failed.
  mutate_and_read(seed, [&](const std::string& s) {
    auto r = plain_bundle_from_msgpack(bytes_of(s));
    if (r) {
      ++read_ok;
      // Whatever reads writes again and reads back the same.
      auto again = plain_bundle_from_msgpack(plain_bundle_to_msgpack(*r));
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, *r);
    }
  });
  // If every damaged input were refused, the round-trip check above would never run and the test
  // would pass without proving anything.
  EXPECT_GT(read_ok, 0);
  // A declared array of 4,294,967,295 changes that then ends.
  const std::vector<std::uint8_t> huge{0x84, 0xa7, 'c',  'h',  'a',  'n',  'g', 'e',
                                       's',  0xdd, 0xff, 0xff, 0xff, 0xff, 0x83};
  // The input is a map of four whose first key, changes, has an array 32 header (0xdd) with the
  // count 0xffffffff. One change begins (0x83, a map of three) and the bytes stop. The reader must
  // report the end of the data and not rely on the declared count.
  auto r = plain_bundle_from_msgpack(huge);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ReadErrorKind::end_of_data);
}

TEST(SyncHostileInput, TextReaders) {
  SyncConfig config;
  config.relay_url = "https://relay.example.org";
  config.garden_id = std::string(43, 'g');
  config.capability = std::string(43, 'c');
  config.garden_key = std::string(43, 'k');
  config.device_id = std::string(43, 'd');
  config.last_error = "Relay: \"unreachable\"";
  // Error text may quote the damaged input, so it is searched for the whole capability and garden
  // key. The quotation marks in last_error put escaped text into the seed as well.
  mutate_and_read(sync_config_to_yaml(config), [&](const std::string& s) {
    auto r = sync_config_from_yaml(s);
    if (!r) {
      EXPECT_EQ(r.error().text().find(config.capability), std::string::npos) << r.error().text();
      EXPECT_EQ(r.error().text().find(config.garden_key), std::string::npos);
    }
  });

  RelayBundle bundle;
  bundle.bundle_id = "01890a5d-ac96-774b-bcce-b302099a8057";
  bundle.nonce = std::string(32, 'n');
  bundle.ciphertext = "Y2lwaGVy";
  bundle.checksum = std::string(64, 'a');
  bundle.bootstrap_id = "x";
  bundle.part_index = 1;
  // The result is dropped on purpose: either outcome is fine, and what counts is that the reader
  // returns.
  mutate_and_read(pending_upload_to_yaml(PendingUpload{bundle}),
                  [](const std::string& s) { (void)pending_upload_from_yaml(s); });

  std::string stored = relay_bundle_to_json(bundle);
  // Position 1 is just after the opening brace, so the three fields of a stored bundle come first
  // and their trailing comma joins them to the existing keys.
  stored.insert(1, R"("cursor":5,"uploadedAt":-1,"expiresAt":9,)");
  mutate_and_read(R"({"bundles":[)" + stored + "," + stored + R"(],"cursor":5,"hasMore":true})",
                  [](const std::string& s) { (void)pull_response_from_json(s); });

  const domain::PairingCode code{1, "https://relay.example.org", std::string(43, 'g'),
                                 std::string(43, 'c'), std::string(43, 'k')};
  const std::string code_text = *encode_pairing_code(code);
  // Both the code text and the JSON inside it.
  mutate_and_read(code_text, [&](const std::string& s) {
    auto r = decode_pairing_code(s);
    if (!r) {
      EXPECT_EQ(r.error().message.find(code.garden_key), std::string::npos);
    }
  });
  // Damage to the code text can already be refused at the base64 step. Here the decoded JSON is
  // damaged and encoded again, so the changes get through to the JSON reader.
  mutate_and_read(*base64url_decode(code_text),
                  [](const std::string& s) { (void)decode_pairing_code(base64url_encode(s)); });
}

TEST(SyncHostileInput, DeepNestingIsRefusedNotRecursed) {
  // A reader that called itself once per bracket would go 100,000 levels deep and could exhaust
  // the stack. The three inputs place the brackets as the bundle list, inside one bundle, and in a
  // YAML flow sequence.
  const std::string deep = R"({"bundles":)" + std::string(100'000, '[') + "]";
  auto r = pull_response_from_json(deep);
  ASSERT_FALSE(r.has_value());
  std::string deep_stored = R"({"bundles":[{"mirror":)" + std::string(100'000, '[');
  EXPECT_FALSE(pull_response_from_json(deep_stored).has_value());
  std::string yaml = "bundle:\n  kind: " + std::string(100'000, '[');
  EXPECT_FALSE(pending_upload_from_yaml(yaml).has_value());
}

}  // namespace
}  // namespace tavlo::records
