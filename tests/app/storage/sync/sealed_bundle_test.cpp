// Sealing and opening relay bundles: the sealed format's fixed parts, the order of the opening
// checks, the two size limits, and damaged or hostile envelopes.

#include "app/storage/sync/sealed_bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "app/storage/sync/sync_fixtures.h"
#include "base/compression.h"
#include "base/hex.h"
#include "records/json/record_json.h"
#include "support/allocation_counter.h"
#include "support/hostile_input.h"

namespace tavlo::app {
namespace {

using records::BundleKind;
using records::RelayBundle;
using sync_testing::known_config;
using sync_testing::plain_bundle;
using sync_testing::seal_raw;

// In order: bootstrap id, base cursor, part index and part total. The index is 0 on purpose, since
// a zero must be kept apart from an absent field in both the JSON and the authenticated data.
const BootstrapFields kPartZero{"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", 12, 0, 3};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure it
// returns an empty bundle, so the test goes on and reports instead of reading an absent result.
RelayBundle seal(const records::SyncConfig& config, BundleKind kind = BundleKind::delta,
                 const BootstrapFields& bootstrap = {},
                 const domain::PlainBundle& plain = plain_bundle()) {
  auto sealed = seal_relay_bundle(config, kind, bootstrap, plain);
  EXPECT_TRUE(sealed.has_value()) << sealed.error().message;
  return sealed.value_or(RelayBundle{});
}

// The text "(opened)" equals none of the expected messages, so a bundle that opens when it should
// not shows up as a plain mismatch.
std::string open_error(const records::SyncConfig& config, const RelayBundle& bundle) {
  auto opened = open_relay_bundle(config, bundle);
  return opened ? "(opened)" : opened.error().message;
}

TEST(SealedBundle, FixedPartsOfTheFormat) {
  // The gzip member that is sealed: fixed header, level 1, no name or time.
  const std::string gzip = gzip_for_sealing("some plain bytes");
  // Ten header bytes: the magic 1f 8b, method 08, flags 00, four zero bytes of time, 04 for the
  // fastest level and ff for an unknown system. Fixing them keeps the sealed input free of the
  // clock and the platform.
  EXPECT_EQ(to_hex(std::span(reinterpret_cast<const std::uint8_t*>(gzip.data()), 10)),
            "1f8b0800000000000"
            "4ff");
  EXPECT_EQ(*gzip_decompress(gzip, 100), "some plain bytes");

  // Version, Garden id, bundle id, kind and the four bootstrap fields, joined by "|". The text is
  // rebuilt when opening, so a change to its layout makes bundles sealed earlier fail
  // authentication.
  EXPECT_EQ(bundle_associated_data(1, "G", "0190-id", BundleKind::delta, {}),
            "1|G|0190-id|Delta|-|-|-|-");
  // Part index 0 is written as "0", not as "-".
  EXPECT_EQ(bundle_associated_data(1, "G", "id", BundleKind::bootstrap, kPartZero),
            "1|G|id|Bootstrap|0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b|12|0|3");
  // Each absent field is "-" on its own.
  EXPECT_EQ(bundle_associated_data(1, "G", "id", BundleKind::bootstrap,
                                   BootstrapFields{std::nullopt, 5, std::nullopt, 2}),
            "1|G|id|Bootstrap|-|5|-|2");

  const RelayBundle delta = seal(known_config());
  EXPECT_EQ(delta.protocol_version, 1);
  EXPECT_TRUE(is_lower_hyphenated_uuid_text(delta.bundle_id));
  EXPECT_EQ(parse_uuid_text(delta.bundle_id)->version(), 7);
  // 32 base64url characters are 24 bytes.
  EXPECT_EQ(delta.nonce.size(), 32u);
  EXPECT_TRUE(is_lower_hex_digest(delta.checksum));
  // The checksum covers the decoded ciphertext bytes, not their base64url text.
  EXPECT_EQ(delta.checksum, blake3_hex(*base64url_decode(delta.ciphertext)));
  // The delta's JSON leaves the bootstrap keys out; a part keeps index 0.
  EXPECT_THAT(records::relay_bundle_to_json(delta), ::testing::Not(::testing::HasSubstr("part")));
  const RelayBundle part = seal(known_config(), BundleKind::bootstrap, kPartZero);
  EXPECT_THAT(records::relay_bundle_to_json(part),
              ::testing::HasSubstr(R"("bootstrapBaseCursor":12,"partIndex":0,"partTotal":3)"));
}

TEST(SealedBundle, RoundTripsWithFreshIdsAndNonces) {
  const auto config = known_config();
  const auto plain = plain_bundle("AQIDBAUG", "daily/2024-01-02.md");
  // The same content is sealed twice. A repeated nonce under one key would weaken the encryption,
  // so the nonce must be new each time; ciphertext and checksum then differ as a consequence.
  const RelayBundle a = seal(config, BundleKind::delta, {}, plain);
  const RelayBundle b = seal(config, BundleKind::delta, {}, plain);
  EXPECT_NE(a.bundle_id, b.bundle_id);
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.ciphertext, b.ciphertext);
  EXPECT_NE(a.checksum, b.checksum);
  EXPECT_EQ(*open_relay_bundle(config, a), plain);
  EXPECT_EQ(*open_relay_bundle(config, b), plain);
  // The opener is given no bootstrap fields: it takes them from the envelope and authenticates
  // them there.
  EXPECT_EQ(*open_relay_bundle(config, seal(config, BundleKind::bootstrap, kPartZero, plain)),
            plain);
}

TEST(SealedBundle, SealingRefusesWhatItCannotSend) {
  auto config = known_config();
  auto no_changes = plain_bundle();
  // Sealing applies the plain-bundle rules itself, whereas opening leaves them to its caller.
  no_changes.changes.clear();
  EXPECT_EQ(seal_relay_bundle(config, BundleKind::delta, {}, no_changes).error().message,
            "Invalid empty or unsupported sync bundle");
  EXPECT_EQ(seal_relay_bundle(config, BundleKind::delta, {}, plain_bundle("AQID", "x/a.md"))
                .error()
                .message,
            "Sync bundles may contain only note and daily Markdown paths");

  // Random base64url barely compresses, so the envelope passes 512 KiB.
  std::mt19937 random(7);
  std::string vimo(600'000, 'A');
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (char& c : vimo) c = kAlphabet[random() % 64];
  auto large = seal_relay_bundle(config, BundleKind::delta, {}, plain_bundle(vimo));
  EXPECT_EQ(large.error().message, "Encrypted sync bundle exceeds the relay limit");
  EXPECT_EQ(large.error().kind, ErrorKind::limit_exceeded);
}

TEST(SealedBundle, GardenKeyMustBeStrictAndThirtyTwoBytes) {
  struct Case {
    std::string key;
    std::string message;
  };
  // Two kinds of failure: text that decodes to the wrong number of bytes, and text the strict
  // decoder refuses. The 42 letters with "!" have the right length but a character outside the
  // alphabet, and the last key is a good one with padding added.
  const std::vector<Case> cases = {
      {base64url_encode(std::string(31, 'k')), "Invalid Garden key"},
      {base64url_encode(std::string(33, 'k')), "Invalid Garden key"},
      {"", "Invalid Garden key"},
      {std::string(42, 'A') + "!", "Invalid base64url data"},
      {base64url_encode(std::string(32, 'k')) + "=", "Invalid base64url data"},
  };
  // Sealed once under the good key, so in the loop only the replaced key can make opening fail.
  const RelayBundle sealed = seal(known_config());
  for (const Case& c : cases) {
    auto config = known_config();
    config.garden_key = c.key;
    // Decoding, sealing and opening have to give the same text, so a bad key reads the same
    // wherever it is first used.
    EXPECT_EQ(decode_garden_key(c.key).error().message, c.message) << c.key;
    EXPECT_EQ(seal_relay_bundle(config, BundleKind::delta, {}, plain_bundle()).error().message,
              c.message)
        << c.key;
    EXPECT_EQ(open_error(config, sealed), c.message) << c.key;
  }
}

// Every clear field of the envelope is bound: changing any one alone fails authentication.
TEST(SealedBundle, OpeningChecksInOrder) {
  const auto config = known_config();
  const RelayBundle delta = seal(config);
  const RelayBundle part = seal(config, BundleKind::bootstrap, kPartZero);
  // The raw sealed bytes, from which the cases below build damaged ciphertexts that are still
  // valid base64url.
  const std::string sealed = *base64url_decode(delta.ciphertext);

  struct Case {
    std::string name;
    RelayBundle bundle;
    std::string message;
  };
  std::vector<Case> cases;
  // Takes the bundle by value, so each change works on its own copy and the shared delta and part
  // stay intact for the next case.
  auto with = [&](std::string name, RelayBundle bundle, auto change, std::string message) {
    change(bundle);
    cases.push_back({std::move(name), std::move(bundle), std::move(message)});
  };
  const std::string auth = "Sync bundle authentication failed";
  with(
      "kind", delta, [](RelayBundle& b) { b.kind = BundleKind::bootstrap; }, auth);
  with(
      "bundle id", delta, [](RelayBundle& b) { b.bundle_id.back() ^= 1; }, auth);
  with(
      "part index", part, [](RelayBundle& b) { b.part_index = 1; }, auth);
  with(
      "part total", part, [](RelayBundle& b) { b.part_total = 4; }, auth);
  with(
      "bootstrap id", part, [](RelayBundle& b) { b.bootstrap_id->back() ^= 1; }, auth);
  with(
      "base cursor", part, [](RelayBundle& b) { b.bootstrap_base_cursor = 13; }, auth);
  // Dropping the index turns its "0" in the authenticated text into "-". The next case does the
  // reverse on a delta, so the two can't be swapped unnoticed.
  with(
      "part fields dropped", part, [](RelayBundle& b) { b.part_index.reset(); }, auth);
  with(
      "part fields added", delta, [](RelayBundle& b) { b.part_index = 0; }, auth);
  // Swaps one valid base64url letter for another. The nonce still decodes to 24 bytes, and the
  // failure has to come from authentication.
  with(
      "nonce", delta, [](RelayBundle& b) { b.nonce[5] = b.nonce[5] == 'A' ? 'B' : 'A'; }, auth);
  // The checksum is recomputed to match, otherwise the earlier checksum test would answer and
  // authentication would not be reached.
  with(
      "ciphertext and checksum", delta,
      [&](RelayBundle& b) {
        std::string changed = sealed;
        changed[changed.size() / 2] ^= 1;
        b.ciphertext = base64url_encode(changed);
        b.checksum = blake3_hex(changed);
      },
      auth);
  // Five bytes cannot even hold the authentication tag. This must end as an ordinary failure and
  // not in a negative message length.
  with(
      "ciphertext shorter than the tag", delta,
      [](RelayBundle& b) {
        b.ciphertext = base64url_encode("short");
        b.checksum = blake3_hex("short");
      },
      auth);
  // The checksum is looked at before anything is decrypted.
  with(
      "ciphertext only", delta,
      [&](RelayBundle& b) {
        std::string changed = sealed;
        changed[changed.size() / 2] ^= 1;
        b.ciphertext = base64url_encode(changed);
      },
      "Sync bundle checksum mismatch");
  // Digests are compared as text, so the same value in capitals does not match.
  with(
      "upper-case checksum", delta,
      [](RelayBundle& b) { std::ranges::transform(b.checksum, b.checksum.begin(), ::toupper); },
      "Sync bundle checksum mismatch");
  with(
      "checksum cut", delta, [](RelayBundle& b) { b.checksum.pop_back(); },
      "Sync bundle checksum mismatch");
  // The other fields are broken too, so the version message shows that the version is checked
  // before they are looked at.
  with(
      "version 2 before decoding", delta,
      [](RelayBundle& b) {
        b.protocol_version = 2;
        b.ciphertext = "=!=";
        b.nonce = "=";
        b.checksum = "x";
      },
      "Unsupported relay bundle version");
  with(
      "padded ciphertext", delta, [](RelayBundle& b) { b.ciphertext += "="; },
      "Invalid base64url data");
  with(
      "padded nonce", delta, [](RelayBundle& b) { b.nonce += "="; }, "Invalid base64url data");
  // One byte short of 24. The text is valid base64url, so the length check answers and not the
  // decoder.
  with(
      "short nonce", delta,
      [](RelayBundle& b) { b.nonce = base64url_encode(std::string(23, 'n')); },
      "Invalid sync bundle nonce");

  for (const Case& c : cases) EXPECT_EQ(open_error(config, c.bundle), c.message) << c.name;

  // Another Garden under the same key.
  auto garden_b = config;
  // The Garden id is not read from the envelope but from the reader's configuration, so the
  // authenticated text differs.
  garden_b.garden_id = std::string(43, 'B');
  EXPECT_EQ(open_error(garden_b, delta), auth);
  auto other_key = config;
  other_key.garden_key = base64url_encode(std::string(32, 'z'));
  EXPECT_EQ(open_error(other_key, delta), auth);
}

TEST(SealedBundle, PlainLimitIsCheckedAfterInflating) {
  const auto config = known_config();
  // 360 KiB exactly, measured on the MessagePack form before compression. One byte more is still
  // sealed without complaint; the limit is enforced when opening, after inflating.
  const auto at_limit = sync_testing::plain_bundle_of_size(records::kMaxPlainBundleBytes);
  ASSERT_EQ(records::plain_bundle_to_msgpack(at_limit).size(), 368'640u);
  EXPECT_EQ(*open_relay_bundle(config, seal(config, BundleKind::delta, {}, at_limit)), at_limit);

  const auto over = sync_testing::plain_bundle_of_size(records::kMaxPlainBundleBytes + 1);
  ASSERT_EQ(records::plain_bundle_to_msgpack(over).size(), 368'641u);
  auto opened = open_relay_bundle(config, seal(config, BundleKind::delta, {}, over));
  EXPECT_EQ(opened.error().message, "Expanded sync bundle exceeds the safe limit");
  EXPECT_EQ(opened.error().kind, ErrorKind::limit_exceeded);
}

TEST(SealedBundle, GzipBombStopsAtTheLimit) {
  const auto config = known_config();
  // Deflate reaches at best about 1032 to 1, so the 64 MiB of zeros become roughly 65 KB. That
  // passes the envelope limit, and only the bound on the output can stop it.
  const std::string bomb = gzip_compress(std::string(64 * 1024 * 1024, '\0'), 9);
  const RelayBundle bundle = seal_raw(config, bomb);
  // Reset after the bomb is built, because the 64 MiB source string would otherwise be the largest
  // allocation on record.
  tavlo::testing::reset_largest_allocation();
  EXPECT_EQ(open_error(config, bundle), "Expanded sync bundle exceeds the safe limit");
  if (tavlo::testing::allocation_counting_works()) {
    // Inflation stops one byte past the limit, whatever the stream says: no buffer comes near
    // the 64 MiB the stream would expand to.
    EXPECT_LT(tavlo::testing::largest_allocation(), 1024u * 1024u);
  }
}

TEST(SealedBundle, BrokenContentGivesTheDecodersTexts) {
  const auto config = known_config();
  // seal_raw encrypts the given bytes as they are under the right key, so checksum and
  // authentication pass and the failure comes from the content.
  EXPECT_THAT(open_error(config, seal_raw(config, "not gzip at all")),
              ::testing::StartsWith("corrupt gzip data"));
  // The byte c1 is not assigned in MessagePack, so the stream inflates correctly and the reader
  // has to refuse it.
  const std::string gzip = gzip_for_sealing("\xc1 no msgpack");
  EXPECT_EQ(open_relay_bundle(config, seal_raw(config, gzip)).error().kind,
            ErrorKind::invalid_input);
  const std::string cut = gzip_for_sealing(std::string(1000, 'x'));
  // A gzip member ends with eight bytes of CRC and length. Cutting three removes only part of
  // those, so the data itself is complete and the stream must still count as truncated.
  EXPECT_THAT(open_error(config, seal_raw(config, cut.substr(0, cut.size() - 3))),
              ::testing::StartsWith("truncated gzip data"));
  // Opening proves authentication only: the plain-bundle rules are the caller's.
  auto odd = plain_bundle();
  odd.changes.clear();
  const auto bytes = records::plain_bundle_to_msgpack(odd);
  const std::string empty(bytes.begin(), bytes.end());
  EXPECT_EQ(*open_relay_bundle(config, seal_raw(config, gzip_for_sealing(empty))), odd);
}

// Damaged envelopes answer a value or an error, never a crash (also run under ASan).
TEST(SealedBundle, MutatedEnvelopesNeverCrash) {
  const auto config = known_config();
  const std::string json =
      records::relay_bundle_to_json(seal(config, BundleKind::bootstrap, kPartZero));
  // A fixed seed, so a failing round can be repeated.
  tavlo::testing::Mutator mutate({}, 20240611);
  for (int i = 0; i < 3000; ++i) {
    auto bundle = records::json::read_json<RelayBundle>(mutate(json));
    // The result is dropped on purpose: a mutation may leave the envelope intact or break it, and
    // both outcomes are allowed here.
    if (bundle) (void)open_relay_bundle(config, *bundle);
  }
  // Past authentication: damaged gzip streams and damaged MessagePack inside a good stream,
  // sealed under the right key, reach the decompressor and the reader.
  const auto msgpack_bytes = records::plain_bundle_to_msgpack(plain_bundle("AQIDBAUGBwg"));
  const std::string msgpack(msgpack_bytes.begin(), msgpack_bytes.end());
  const std::string gzip = gzip_for_sealing(msgpack);
  // The first call damages the gzip stream itself. The second damages the MessagePack and then
  // compresses it, because a damaged stream would mostly be stopped before the reader saw it.
  for (int i = 0; i < 500; ++i) {
    (void)open_relay_bundle(config, seal_raw(config, mutate(gzip)));
    (void)open_relay_bundle(config, seal_raw(config, gzip_for_sealing(mutate(msgpack))));
  }
  // Field by field: every character of the ciphertext and nonce texts flipped.
  const RelayBundle good = seal(config);
  // Flipping 0x01 often gives a neighbouring character and 0x20 switches the case of a letter, so
  // many results are still valid base64url and get past the decoder. If the last character has
  // unused low bits, changing only those must be refused as well.
  tavlo::testing::for_each_byte_flip(good.ciphertext, {0x01, 0x20},
                                     [&](std::string_view text, std::size_t) {
                                       RelayBundle bad = good;
                                       bad.ciphertext = std::string(text);
                                       EXPECT_FALSE(open_relay_bundle(config, bad).has_value());
                                     });
  // The 32 characters encode 24 bytes without spare bits, so a flip either leaves the alphabet or
  // changes the nonce.
  tavlo::testing::for_each_byte_flip(good.nonce, {0x01, 0x20},
                                     [&](std::string_view text, std::size_t) {
                                       RelayBundle bad = good;
                                       bad.nonce = std::string(text);
                                       EXPECT_FALSE(open_relay_bundle(config, bad).has_value());
                                     });
}

}  // namespace
}  // namespace tavlo::app
