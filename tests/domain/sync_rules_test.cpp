#include "domain/sync_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace tavlo::domain {
namespace {

const std::string kToken(43, 'A');  // a valid identity token
const std::string kToken2 = std::string(42, 'z') + "_";

PlainBundle bundle_with(std::vector<DocumentChange> changes) {
  PlainBundle b;
  b.device_id = kToken;
  b.created_at = 1;
  b.changes = std::move(changes);
  return b;
}

DocumentChange change(std::string path, std::string vimo = "AAEC") {
  DocumentChange c;
  c.path = std::move(path);
  c.vimo = std::move(vimo);
  return c;
}

std::string message_of(const Result<>& r) { return r ? std::string("ok") : r.error().message; }

TEST(PlainBundleRules, FirstFailureInOrder) {
  PlainBundle empty = bundle_with({});
  empty.device_id = "bad";  // the change list is looked at first
  EXPECT_EQ(message_of(validate_plain_bundle(empty)), "Invalid empty or unsupported sync bundle");

  PlainBundle v2 = bundle_with({change("notes/a.md")});
  v2.protocol_version = 2;
  EXPECT_EQ(message_of(validate_plain_bundle(v2)), "Invalid empty or unsupported sync bundle");

  for (std::string device : {std::string(42, 'A'), std::string(44, 'A'), std::string(42, 'A') + "+",
                             std::string(42, 'A') + "/", std::string()}) {
    PlainBundle b = bundle_with({change("trash/x.txt")});
    b.device_id = device;
    EXPECT_EQ(message_of(validate_plain_bundle(b)), "Invalid device identity") << device;
  }

  // Changes are checked in order; path before encoding within a change.
  EXPECT_EQ(message_of(validate_plain_bundle(
                bundle_with({change("notes/a.md", "="), change("trash/a.md")}))),
            "Invalid Vimo update encoding");
  EXPECT_EQ(message_of(validate_plain_bundle(bundle_with({change("notes//a.md", "=")}))),
            "Invalid synchronized note path");
}

TEST(PlainBundleRules, Paths) {
  const std::string only_notes = "Sync bundles may contain only note and daily Markdown paths";
  const std::string bad_path = "Invalid synchronized note path";
  struct Case {
    const char* path;
    std::string expected;
  };
  const Case cases[] = {
      {"notes/a.md", "ok"},
      {"daily/2024-05-01.md", "ok"},
      {"notes/sub/a.md", "ok"},
      {"notes/.md", "ok"},
      {"web/history/00ff-AB.md", "ok"},
      {"web/index/abc.md", "ok"},
      {"notes/a.txt", only_notes},
      {"trash/a.md", only_notes},
      {"/notes/a.md", only_notes},
      {"web/history/xyz.md", only_notes},
      {"web/other/ab.md", only_notes},
      {"notes//a.md", bad_path},
      {"notes/./a.md", bad_path},
      {"notes/../a.md", bad_path},
      {"daily/../../etc/x.md", bad_path},
      {"notes/a/.md/", only_notes},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of(validate_plain_bundle(bundle_with({change(c.path)}))), c.expected)
        << c.path;
  }
}

TEST(PlainBundleRules, UpdateTextMustBeCanonicalBase64url) {
  struct Case {
    const char* vimo;
    bool ok;
  };
  const Case cases[] = {
      {"", true},      {"AA", true},  {"AAE", true},  {"-_-_", true},  {"A", false},
      {"AA==", false}, {"AB", false}, {"AAF", false}, {"+/+/", false}, {"AA AA", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_plain_bundle(bundle_with({change("notes/a.md", c.vimo)})).has_value(), c.ok)
        << c.vimo;
  }
}

TEST(WebSyncPath, HexStemsUnderTheTwoFolders) {
  EXPECT_TRUE(is_web_sync_path("web/history/0123456789abcdefABCDEF-.md"));
  EXPECT_TRUE(is_web_sync_path("web/index/a.md"));
  EXPECT_FALSE(is_web_sync_path("web/history/.md"));
  EXPECT_FALSE(is_web_sync_path("web/history/abg.md"));
  EXPECT_FALSE(is_web_sync_path("web/history/ab.MD"));
  EXPECT_FALSE(is_web_sync_path("web/history/a/b.md"));
  EXPECT_FALSE(is_web_sync_path("web/history/"));
  EXPECT_FALSE(is_web_sync_path("web/historyab.md"));
}

PairingCode valid_code() {
  return PairingCode{1, "https://relay.example/", kToken, kToken2, kToken};
}

TEST(PairingCodeRules, FieldsInOrder) {
  EXPECT_EQ(message_of(validate_pairing_code(valid_code())), "ok");

  PairingCode c = valid_code();
  c.protocol_version = 0;
  c.garden_id = "x";
  EXPECT_EQ(message_of(validate_pairing_code(c)), "Unsupported sync protocol version");

  c = valid_code();
  c.garden_id = "x";
  c.capability = "x";
  EXPECT_EQ(message_of(validate_pairing_code(c)), "Invalid Garden identity");
  c = valid_code();
  c.capability = kToken + "A";
  c.garden_key = "";
  EXPECT_EQ(message_of(validate_pairing_code(c)), "Invalid Relay capability");
  c = valid_code();
  c.garden_key = std::string(42, 'A') + "=";
  c.relay_url = "ftp://x";
  EXPECT_EQ(message_of(validate_pairing_code(c)), "Invalid Garden key");
}

TEST(PairingCodeRules, RelayAddresses) {
  const std::string scheme =
      "Relay URL must use HTTPS (HTTP is allowed only for local development)";
  const std::string query = "Relay URL must not contain a query or fragment";
  struct Case {
    const char* url;
    std::string expected;
  };
  const Case cases[] = {
      {"https://anything/", "ok"},
      {"https://relay.example:8443/base/path", "ok"},
      {"https://user:pw@relay.example/", "ok"},
      {"http://localhost:8080", "ok"},
      {"http://127.0.0.1:8080/", "ok"},
      {"http://[::1]:3000/relay", "ok"},
      // The host must be exactly a loopback name after parsing, not a prefix of the text.
      {"http://localhost:@remote.host/", scheme},
      {"http://localhost:8080@remote.host/", scheme},
      {"http://127.0.0.1:80@evil.example:80/", scheme},
      {"http://user@localhost:8080/", scheme},
      {"http://localhost.evil.com/", scheme},
      {"http://localhost.evil.com:8080/", scheme},
      {"http://127.0.0.1.evil.com:8080/", scheme},
      {"http://[::1].evil:8080/", scheme},
      {"http://localhost\\@evil.com:8080/", scheme},
      // A loopback address still needs its port.
      {"http://localhost/", scheme},
      {"http://[::1]/", scheme},
      {"http://localhost:/", scheme},
      {"http://localhost:99999/", scheme},
      {"HTTPS://relay.example/", scheme},
      {"HTTP://localhost:8080/", scheme},
      {"ws://localhost:8080/", scheme},
      {"", scheme},
      {"https://relay.example/?x=1", query},
      {"https://relay.example/#top", query},
      {"http://localhost:8080/?x", query},
      // The address is refused for its scheme before its query is looked at.
      {"http://remote.example/?x", scheme},
  };
  for (const Case& c : cases) {
    PairingCode code = valid_code();
    code.relay_url = c.url;
    EXPECT_EQ(message_of(validate_pairing_code(code)), c.expected) << c.url;
  }
}

TEST(PairingCodeRules, SummaryCarriesNoSecrets) {
  EXPECT_EQ(pairing_code_summary(valid_code()),
            (PairingCodeSummary{"https://relay.example/", kToken}));
}

TEST(SyncPresence, RepetitionsOfOneWord) {
  EXPECT_EQ(decode_sync_presence_state("present"), SyncPresenceState::present);
  EXPECT_EQ(decode_sync_presence_state("presentpresent"), SyncPresenceState::present);
  EXPECT_EQ(decode_sync_presence_state("deleteddeleteddeleted"), SyncPresenceState::deleted);
  for (const char* bad : {"", "presen", "presentdeleted", "Present", "present ", "absent!"}) {
    auto r = decode_sync_presence_state(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "Invalid sync presence state");
  }
}

}  // namespace
}  // namespace tavlo::domain
