/*
 * Checks the sync configuration from its YAML text to the file on disk, and the status and
 * activity JSON built from sync state. A sample configuration with recognisable secrets runs
 * through most tests, so a search for those texts shows whether an error message or a status gives
 * them away. The file tests use a temporary directory and set the process umask to 0, so the modes
 * seen on disk come from the writer alone. That umask is shared by the whole process and is put
 * back at the end of each such test.
 */
#include "records/sync/sync_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "records/sync/sync_status.h"
#include "support/files.h"
#include "support/read_errors.h"
#include "support/temp_dir.h"

namespace tavlo::records {
namespace {

namespace fs = std::filesystem;

// Each text is distinct, so finding one in an output tells which value leaked. The length of the
// key matters: it has 43 characters, and the reading test refuses the same key with 42 and with
// 44.
const std::string kGardenId = "GGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGG";
const std::string kCapability = "capCAPcapCAPcapCAPcapCAPcapCAPcapCAPcapCAPc";
const std::string kGardenKey = "keyKEYkeyKEYkeyKEYkeyKEYkeyKEYkeyKEYkeyKEYk";
const std::string kDevice = "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD";

// Leaves the version, cursor, last sync time, last error and the warnings at their defaults, which
// the next test pins as 1, 0, null, null and no keys at all.
SyncConfig new_garden_config() {
  SyncConfig c;
  c.relay_url = "https://relay.example.org";
  c.garden_id = kGardenId;
  c.capability = kCapability;
  c.garden_key = kGardenKey;
  c.device_id = kDevice;
  return c;
}

using tavlo::testing::get_file;
using tavlo::testing::put_file;
using tavlo::testing::TempDir;

TEST(SyncConfigYaml, NewGardenIsWrittenWithAllNineKeys) {
  // Key order and layout are fixed. An unset time and error are written as null, while the three
  // warning keys are left out as long as there is nothing to report.
  EXPECT_EQ(sync_config_to_yaml(new_garden_config()),
            "protocolVersion: 1\n"
            "relayUrl: https://relay.example.org\n"
            "gardenId: " +
                kGardenId +
                "\n"
                "capability: " +
                kCapability +
                "\n"
                "gardenKey: " +
                kGardenKey +
                "\n"
                "deviceId: " +
                kDevice +
                "\n"
                "cursor: 0\n"
                "lastSyncedAt: null\n"
                "lastError: null\n");
}

TEST(SyncConfigYaml, RoundTripsEveryValue) {
  SyncConfig c = new_garden_config();
  // 2^64 - 1, the largest cursor. It would not survive a reader that goes through a signed integer
  // or a floating-point number.
  c.cursor = 18'446'744'073'709'551'615u;
  c.last_synced_at = -1'700'000'000'000;
  c.last_error = "null";  // a text that must stay a text
  const std::string text = sync_config_to_yaml(c);
  EXPECT_NE(text.find("lastSyncedAt: -1700000000000\n"), std::string::npos);
  auto back = sync_config_from_yaml(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, c);

  // The warnings of a run that succeeded, kept only while there is one.
  note_skipped_bundle(c, "0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e51",
                      "Sync bundle authentication failed");
  // The count grows with each call, but the details are those of the latest one: after two calls
  // the count is 2 and the reason is the checksum mismatch, not the authentication failure.
  note_skipped_bundle(c, "0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e52", "Sync bundle checksum mismatch");
  // Left-out notes, in contrast, are kept as a list, so both entries must come back.
  add_left_out_notes(c, {{"notes/big.md", "too big"}, {"notes/gap.md", "a gap"}});
  const std::string warned = sync_config_to_yaml(c);
  EXPECT_NE(warned.find("skippedBundles: 2\n"), std::string::npos) << warned;
  auto warned_back = sync_config_from_yaml(warned);
  ASSERT_TRUE(warned_back.has_value()) << warned_back.error().text();
  EXPECT_EQ(*warned_back, c);
  EXPECT_EQ(warned_back->last_skipped_bundle->reason, "Sync bundle checksum mismatch");
  EXPECT_EQ(warned_back->left_out_notes->size(), 2u);
  const std::string status = sync_status_to_json(sync_status_of(&c));
  // Cuts the status from the first key that starts with `skipped` to its end, so the closing brace
  // is compared too and nothing may follow the notes. The keys before that point are covered by
  // the status test.
  EXPECT_EQ(
      status.substr(status.find(",\"skipped")),
      R"(,"skippedBundles":2,"lastSkippedBundle":{"bundleId":"0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e52",)"
      R"("reason":"Sync bundle checksum mismatch"},"leftOutNotes":[{"path":"notes/big.md",)"
      R"("reason":"too big"},{"path":"notes/gap.md","reason":"a gap"}]})");

  // The two nullable keys may be missing altogether, although the writer puts them out as null.
  // The cursor is required, as the error table shows.
  auto without = sync_config_from_yaml(
      "protocolVersion: 1\nrelayUrl: https://r.example\ngardenId: g\ncapability: c\n"
      "gardenKey: k\ndeviceId: d\ncursor: 3\n");
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->last_synced_at);
  EXPECT_FALSE(without->last_error);
}

TEST(SyncConfigYaml, ReadingErrors) {
  const std::string valid = sync_config_to_yaml(new_garden_config());
  // Values are checked as they are read: the texts with just a version of 256 or a cursor of -1
  // report that value and not the keys they lack. 256 is one past the largest 8-bit number. The
  // name of an unknown key is withheld too, since a secret could have been typed in its place.
  const std::vector<tavlo::testing::RefusedText> cases = {
      {"extra key", valid + "extra: 1\n", ReadErrorKind::undeclared_key,
       "unknown field (not shown), expected one of `protocolVersion`, `relayUrl`, `gardenId`, "
       "`capability`, `gardenKey`, `deviceId`, `cursor`, `lastSyncedAt`, `lastError`, "
       "`skippedBundles`, `lastSkippedBundle`, `leftOutNotes`"},
      {"no cursor",
       "protocolVersion: 1\nrelayUrl: u\ngardenId: g\ncapability: c\ngardenKey: k\ndeviceId: d\n",
       ReadErrorKind::missing_key, "missing field `cursor`"},
      {"empty file", "", ReadErrorKind::missing_key, "missing field `protocolVersion`"},
      {"repeated key", valid + "cursor: 1\n", ReadErrorKind::duplicate_key,
       "duplicate field `cursor`"},
      {"version 256", "protocolVersion: 256\n", ReadErrorKind::invalid_value, ""},
      {"negative cursor", "cursor: -1\n", ReadErrorKind::invalid_type, ""},
      {"sequence", "- 1\n", ReadErrorKind::invalid_type, ""},
      {"two documents", valid + "---\n" + valid, ReadErrorKind::more_than_one_document, ""},
  };
  tavlo::testing::expect_refusals(
      cases, [](const std::string& text) { return sync_config_from_yaml(text); });
}

TEST(SyncConfigYaml, ErrorsNeverShowATextFromTheFile) {
  // A secret under the wrong key must not come back in the message.
  auto r = sync_config_from_yaml("protocolVersion: 1\ncursor: " + kGardenKey + "\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ReadErrorKind::invalid_type);
  EXPECT_EQ(r.error().text().find(kGardenKey), std::string::npos) << r.error().text();
  // Hiding the text must not make the error useless: the expected type still has to be named.
  EXPECT_NE(r.error().message.find("expected u64"), std::string::npos) << r.error().message;

  auto quoted = sync_config_from_yaml("lastSyncedAt: '" + kCapability + "'\n");
  ASSERT_FALSE(quoted.has_value());
  EXPECT_EQ(quoted.error().text().find(kCapability), std::string::npos) << quoted.error().text();

  // Every way the reader can quote a text: the message keeps the kind found and what was
  // expected, in the reader's words.
  const struct {
    std::string text;
    ReadErrorKind kind;
    // Compared in full. A text is reduced to the word `string`, while a number such as -1 may be
    // quoted, so the two kinds of message differ on purpose.
    const char* message;
  } cases[] = {
      {"cursor: " + kGardenKey + "\n", ReadErrorKind::invalid_type,
       "invalid type: string, expected u64"},
      {"lastSyncedAt: '" + kCapability + "'\n", ReadErrorKind::invalid_type,
       "invalid type: string, expected i64"},
      {"cursor: !!int " + kGardenKey + "\n", ReadErrorKind::invalid_value,
       "invalid value: string, expected an integer"},
      {"lastError: !!null " + kCapability + "\n", ReadErrorKind::invalid_value,
       "invalid value: string, expected null"},
      {"protocolVersion: -1\n", ReadErrorKind::invalid_type,
       "invalid type: integer `-1`, expected u8"},
  };
  for (const auto& c : cases) {
    auto r = sync_config_from_yaml(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(SyncConfigFile, OutcomesOfReading) {
  TempDir dir;
  // The result has two layers: the outer one tells whether reading worked, the inner one whether
  // there is a configuration. A missing file is therefore a success with nothing inside, not an
  // error.
  auto none = read_sync_config(dir.path());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  SyncConfig v2 = new_garden_config();
  v2.protocol_version = 2;
  SyncConfig short_key = new_garden_config();
  // Takes the key from 43 to 42 characters; the next sample goes to 44, so both sides of the exact
  // length are covered.
  short_key.garden_key.pop_back();
  SyncConfig long_key = new_garden_config();
  long_key.garden_key += "A";
  SyncConfig plain_http = new_garden_config();
  // In a URL, what stands before the `@` is user information, so the host here is `remote.host`
  // and not `localhost`. A check that just looked at how the address begins would let this through
  // as local.
  plain_http.relay_url = "http://localhost:@remote.host/";
  const std::vector<Case> cases = {
      {"empty", "", "Invalid sync configuration: missing field `protocolVersion`"},
      {"version 2", sync_config_to_yaml(v2), "Unsupported sync protocol version"},
      {"42-character key", sync_config_to_yaml(short_key), "Invalid Garden key"},
      {"44-character key", sync_config_to_yaml(long_key), "Invalid Garden key"},
      {"plain http to a remote host", sync_config_to_yaml(plain_http),
       "Relay URL must use HTTPS (HTTP is allowed only for local development)"},
  };
  for (const Case& c : cases) {
    // Puts the text at the path directly instead of going through `write_sync_config`, which makes
    // contents such as an empty file possible. Each case replaces the file of the one before.
    put_file(sync_config_path(dir.path()), c.text);
    auto r = read_sync_config(dir.path());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    for (const std::string& secret : {kCapability, kGardenKey}) {
      EXPECT_EQ(r.error().message.find(secret), std::string::npos) << c.name;
    }
  }
  put_file(sync_config_path(dir.path()), "protocolVersion: 1\nextra: x\n");
  auto extra = read_sync_config(dir.path());
  ASSERT_FALSE(extra.has_value());
  EXPECT_TRUE(extra.error().message.starts_with("Invalid sync configuration: unknown field"))
      << extra.error().message;
  // A file that fails to read is left as it was.
  EXPECT_EQ(get_file(sync_config_path(dir.path())), "protocolVersion: 1\nextra: x\n");
}

// Keeps the permission bits together with setuid, setgid and sticky, and drops the file type. If
// `stat` fails, the check is recorded and 0 is returned from the zeroed struct, so a comparison
// with 0600 fails as well.
mode_t file_mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(SyncConfigFile, WrittenOwnerOnlyWhateverTheUmask) {
  TempDir dir;
  // With a umask of 0 the system removes no bits, so a file created without an explicit narrow
  // mode would show up as too open.
  const mode_t previous = ::umask(0);
  SyncConfig c = new_garden_config();
  auto written = write_sync_config(dir.path(), c);
  // Replacing a file that someone left world-readable still ends owner-only.
  ::chmod(sync_config_path(dir.path()).c_str(), 0644);
  // A changed cursor lets the final read tell the second write from the first.
  c.cursor = 7;
  auto rewritten = write_sync_config(dir.path(), c);
  ::umask(previous);
  // Both results are checked only now because a failing ASSERT leaves the test at once, which
  // would skip restoring the umask.
  ASSERT_TRUE(written.has_value()) << written.error().message;
  ASSERT_TRUE(rewritten.has_value()) << rewritten.error().message;
  EXPECT_EQ(file_mode(sync_config_path(dir.path())), 0600u);
  // Only the target is left: no temporary file with any mode remains beside it.
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(dir.path() / "sync")) entries.push_back(e.path());
  EXPECT_EQ(entries, std::vector<fs::path>{sync_config_path(dir.path())});
  auto back = read_sync_config(dir.path());
  // The second condition matters: without it, a missing file would pass the first and the double
  // dereference below would read an empty value.
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(**back, c);
}

TEST(SyncConfigFile, NoWiderFileEverAppears) {
  // Watch the directory from another thread while writes happen under umask 0: every file seen
  // there, temporary or final, is owner-only.
  TempDir dir;
  const fs::path sync_dir = dir.path() / "sync";
  // Made before the watcher starts, so there is a directory to list from the first pass on.
  fs::create_directories(sync_dir);
  const mode_t previous = ::umask(0);
  // These three are shared between the threads: the test sets `done` and the watcher reads it,
  // while the watcher counts and the test reads the counts after the join.
  std::atomic<bool> done{false};
  std::atomic<int> wider{0};
  std::atomic<int> seen{0};
  std::thread watcher([&] {
    while (!done.load()) {
      std::error_code ec;
      // With an error code passed in, a directory that cannot be opened gives an empty range
      // instead of an exception, which would end the whole process from this thread.
      for (const auto& e : fs::directory_iterator(sync_dir, ec)) {
        struct stat st {};
        // A temporary file can be gone between the listing and this call. Such an entry is passed
        // over and counts neither as seen nor as too wide.
        if (::stat(e.path().c_str(), &st) == 0) {
          ++seen;
          // 077 selects the bits for group and others: 0600 gives 0, while 0644 gives 044 and is
          // counted.
          if ((st.st_mode & 077) != 0) ++wider;
        }
      }
    }
  });
  SyncConfig c = new_garden_config();
  for (int i = 0; i < 200; ++i) {
    c.cursor = static_cast<std::uint64_t>(i);
    ASSERT_TRUE(write_sync_config(dir.path(), c).has_value());
  }
  // Must come before the join, since the watcher loops until it sees this flag.
  done = true;
  watcher.join();
  ::umask(previous);
  // Without this check the test would also pass when the watcher never caught a file.
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(wider.load(), 0);
}

TEST(SyncStatus, AnswersOfAConfiguredAndAnUnconfiguredDevice) {
  // A null pointer stands for a device without configuration. The address and both sync fields are
  // then null, but the retention is still given.
  EXPECT_EQ(sync_status_to_json(sync_status_of(nullptr)),
            R"({"configured":false,"relayUrl":null,"lastSyncedAt":null,"lastError":null,)"
            R"("retentionDays":30})");
  SyncConfig c = new_garden_config();
  c.last_synced_at = 1'700'000'000'000;
  c.last_error = "Relay unreachable";
  const std::string json = sync_status_to_json(sync_status_of(&c));
  EXPECT_EQ(json,
            R"({"configured":true,"relayUrl":"https://relay.example.org",)"
            R"("lastSyncedAt":1700000000000,"lastError":"Relay unreachable","retentionDays":30})");
  // The whole status is already compared above; these two searches state the rule itself, so it
  // still holds if the expected text is edited later.
  EXPECT_EQ(json.find(kCapability), std::string::npos);
  EXPECT_EQ(json.find(kGardenKey), std::string::npos);
}

TEST(SyncActivity, JsonAndAttention) {
  SyncActivity a;
  a.generation = 4;
  a.materialized_generation = 2;
  a.phase = SyncPhase::failed;
  a.automatic = true;
  a.consecutive_failures = 2;
  // The attention level is stored in the record and not worked out by the JSON writer, so whoever
  // changes the failure count has to set it again, as is done further down for 0.
  a.attention = sync_attention_for(a.consecutive_failures);
  a.message = "Relay unreachable";
  EXPECT_EQ(sync_activity_to_json(a),
            R"({"generation":4,"materializedGeneration":2,"phase":"failed","automatic":true,)"
            R"("changedDocuments":0,"consecutiveFailures":2,"attention":"delayed",)"
            R"("message":"Relay unreachable"})");
  a.phase = SyncPhase::succeeded;
  // An unset message is written as null, not left out, as the next comparison shows.
  a.message.reset();
  a.consecutive_failures = 0;
  a.attention = sync_attention_for(0);
  EXPECT_NE(sync_activity_to_json(a).find(R"("attention":"none","message":null})"),
            std::string::npos);
  // One failure is not reported yet, two mean delayed, and from three on action is required. 255
  // is the largest value of the 8-bit counter and must still give the highest level.
  const std::vector<std::pair<std::uint8_t, SyncAttention>> table = {
      {0, SyncAttention::none},
      {1, SyncAttention::none},
      {2, SyncAttention::delayed},
      {3, SyncAttention::actionRequired},
      {255, SyncAttention::actionRequired}};
  for (auto [failures, attention] : table) EXPECT_EQ(sync_attention_for(failures), attention);
}

}  // namespace
}  // namespace tavlo::records
