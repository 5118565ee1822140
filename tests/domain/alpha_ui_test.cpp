/*
 * Checks the rules for Alpha UI releases on plain values in memory, telling failures apart by
 * their exact messages. A valid manifest yields a release, staging makes it pending, and the next
 * launch puts it on probation under that launch's id. Confirming with the same generation and
 * launch id makes it active, while a launch with another id rejects it and falls back to the
 * active release. Rejected generations stay in a short history that blocks staging them again. The
 * other tests cover registry validation, the reset for a changed host and the check of an update
 * request.
 */
#include "domain/alpha_ui.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tavlo::domain {
namespace {

// Parentheses matter: with braces this would be a string of the two characters 64 and 'a', not 64
// letters.
const std::string kSha(64, 'a');
// The two slashes at the end are deliberate. The valid bundle URL below has one slash after
// "base", so the check has to trim the feed before it appends the path.
const std::string kFeed = "https://feed.example/base//";
constexpr std::uint32_t kContract = 3;

// Success becomes "ok", so one comparison covers both outcomes and a failed test prints the actual
// message.
std::string message_of(const Result<>& r) { return r ? std::string("ok") : r.error().message; }

// A manifest that passes every check, so that a case which edits one field fails for that field
// alone.
AlphaUiManifest manifest() {
  AlphaUiManifest m;
  m.schema_version = 1;
  m.channel = "alpha-ui";
  m.generation = 7;
  m.native_contract = kContract;
  m.sha256 = kSha;
  // Generation and checksum are both part of the URL, so an edit to either also breaks the
  // location. That the cases still expect the generation or checksum message shows that those
  // checks run first.
  m.bundle_url = "https://feed.example/base/alpha-ui/7/tavlo-ui-" + kSha + ".zip";
  m.signature = "untrusted comment: sig\nRWQ...\n";
  m.compressed_bytes = 1000;
  m.unpacked_bytes = 2000;
  m.file_count = 10;
  m.published_at = "2024-05-01T10:00:00Z";
  return m;
}

// Releases built here differ only in generation, so comparing two of them compares their
// generations.
AlphaUiRelease release(std::uint64_t generation) {
  return AlphaUiRelease{generation, kContract, kSha, "2024-05-01T10:00:00Z", 1000};
}

// The packaged state: no active or pending release, no probation and no failures. It validates as
// it is.
AlphaUiRegistry registry() {
  AlphaUiRegistry r;
  r.host_version = "0.1.23";
  r.native_contract = kContract;
  return r;
}

TEST(AlphaUiManifest, ChecksInOrder) {
  using Edit = std::function<void(AlphaUiManifest&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string expected;
  };
  // Shared by a wrong channel and a wrong schema. The channel is compared with case, so "Alpha-UI"
  // is refused.
  const std::string unsupported = "This is not a supported Alpha UI release";
  // Exactly 64 lower-case hex digits are wanted: 63, 65 and 64 capital letters all end here.
  const std::string checksum = "Alpha UI checksum is invalid";
  // 4096 bytes still pass and 4097 do not; a signature of only spaces and line breaks counts as
  // missing.
  const std::string signature = "Alpha UI signature is invalid";
  // 10 MiB is 10 * 1024 * 1024 = 10,485,760 bytes, and the limit itself is allowed. Zero gets the
  // same message as a size over the limit; the contents limit of 26,214,400 works alike.
  const std::string download = "Alpha UI download exceeds the 10 MiB limit";
  const std::string contents = "Alpha UI contents exceed the 25 MiB limit";
  // Allowed are 1 to 1000 files, both ends included.
  const std::string files = "Alpha UI file count is invalid";
  // A time of day and an offset are both required. A space in place of the T and a fraction of a
  // second are accepted.
  const std::string time = "Alpha UI publication time is invalid";
  const Case cases[] = {
      {"valid", [](AlphaUiManifest&) {}, "ok"},
      {"channel case", [](AlphaUiManifest& m) { m.channel = "Alpha-UI"; }, unsupported},
      {"schema 2", [](AlphaUiManifest& m) { m.schema_version = 2; }, unsupported},
      {"generation 0", [](AlphaUiManifest& m) { m.generation = 0; },
       "Alpha UI generation is invalid"},
      {"contract", [](AlphaUiManifest& m) { m.native_contract = 4; },
       "This Alpha UI needs a different Tavlo app version"},
      {"upper-case sha", [](AlphaUiManifest& m) { m.sha256 = std::string(64, 'A'); }, checksum},
      {"63 digits", [](AlphaUiManifest& m) { m.sha256.pop_back(); }, checksum},
      {"65 digits", [](AlphaUiManifest& m) { m.sha256 += "a"; }, checksum},
      {"location", [](AlphaUiManifest& m) { m.bundle_url = "https://evil.example/x.zip"; },
       "Alpha UI download location does not match its checksum"},
      {"location keeps a double slash",
       [](AlphaUiManifest& m) {
         // This is what plain joining of kFeed and the path would give, and it must be refused.
         m.bundle_url = "https://feed.example/base//alpha-ui/7/tavlo-ui-" + kSha + ".zip";
       },
       "Alpha UI download location does not match its checksum"},
      {"signature 4096", [](AlphaUiManifest& m) { m.signature = std::string(4096, 's'); }, "ok"},
      {"signature 4097", [](AlphaUiManifest& m) { m.signature = std::string(4097, 's'); },
       signature},
      {"signature blank", [](AlphaUiManifest& m) { m.signature = " \n\r\n "; }, signature},
      {"compressed max", [](AlphaUiManifest& m) { m.compressed_bytes = 10'485'760; }, "ok"},
      {"compressed over", [](AlphaUiManifest& m) { m.compressed_bytes = 10'485'761; }, download},
      {"compressed 0", [](AlphaUiManifest& m) { m.compressed_bytes = 0; }, download},
      {"unpacked max", [](AlphaUiManifest& m) { m.unpacked_bytes = 26'214'400; }, "ok"},
      {"unpacked over", [](AlphaUiManifest& m) { m.unpacked_bytes = 26'214'401; }, contents},
      {"unpacked 0", [](AlphaUiManifest& m) { m.unpacked_bytes = 0; }, contents},
      {"files 1000", [](AlphaUiManifest& m) { m.file_count = 1000; }, "ok"},
      {"files 1001", [](AlphaUiManifest& m) { m.file_count = 1001; }, files},
      {"files 0", [](AlphaUiManifest& m) { m.file_count = 0; }, files},
      {"time with space and fraction",
       [](AlphaUiManifest& m) { m.published_at = "2024-05-01 10:00:00.5+02:00"; }, "ok"},
      {"bare date", [](AlphaUiManifest& m) { m.published_at = "2024-05-01"; }, time},
      {"no offset", [](AlphaUiManifest& m) { m.published_at = "2024-05-01T10:00:00"; }, time},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh manifest, so edits do not add up.
    AlphaUiManifest m = manifest();
    c.edit(m);
    EXPECT_EQ(message_of(validate_alpha_ui_manifest(m, kContract, kFeed)), c.expected) << c.name;
  }
  // The release size is the compressed 1000, not the unpacked 2000.
  EXPECT_EQ(alpha_ui_release_from_manifest(manifest()), release(7));
}

TEST(AlphaUiRegistry, Validation) {
  using Edit = std::function<void(AlphaUiRegistry&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string expected;
  };
  const std::string state = "Alpha UI state is invalid";
  // The history holds at most ten generations, none of them 0. A repeated one has a message of its
  // own.
  const std::string history = "Alpha UI failed release history is invalid";
  // A probation needs a pending release of the same generation and a launch id that is not blank.
  const std::string probation = "Alpha UI probation is invalid";
  const Case cases[] = {
      {"packaged", [](AlphaUiRegistry&) {}, "ok"},
      {"on trial",
       [](AlphaUiRegistry& r) {
         // A trial in progress: 3 stays active while 4 is pending and on probation.
         r.active = release(3);
         r.pending = release(4);
         r.probation = AlphaUiProbation{4, "boot"};
       },
       "ok"},
      {"host version spaces", [](AlphaUiRegistry& r) { r.host_version = "  "; }, state},
      {"schema 2", [](AlphaUiRegistry& r) { r.schema_version = 2; }, state},
      {"contract 0", [](AlphaUiRegistry& r) { r.native_contract = 0; }, state},
      {"active checksum", [](AlphaUiRegistry& r) { r.active = release(3), r.active->sha256 = "x"; },
       "Alpha UI release checksum is invalid"},
      {"pending size",
       [](AlphaUiRegistry& r) { r.pending = release(3), r.pending->compressed_bytes = 0; },
       "Alpha UI release size is invalid"},
      {"pending time",
       [](AlphaUiRegistry& r) { r.pending = release(3), r.pending->published_at = "x"; },
       "Alpha UI release publication time is invalid"},
      {"pending generation 0", [](AlphaUiRegistry& r) { r.pending = release(0); },
       "Alpha UI release state is invalid"},
      {"pending rejected",
       [](AlphaUiRegistry& r) {
         // A pending release must not stand in the failed history, or a launch could try a
         // rejected one again.
         r.pending = release(5);
         r.failed_generations = {5};
       },
       "Alpha UI pending release was already rejected"},
      {"same generation",
       [](AlphaUiRegistry& r) {
         r.pending = release(5);
         r.active = release(5);
       },
       "Alpha UI state repeats a release generation"},
      {"active newer than pending is allowed",
       [](AlphaUiRegistry& r) {
         // Neither the order of generations nor the failed history binds the active release: 9 is
         // newer than the pending 5 and listed as failed, yet the state is valid.
         r.pending = release(5);
         r.active = release(9);
         r.failed_generations = {9};
       },
       "ok"},
      {"repeated failure",
       [](AlphaUiRegistry& r) {
         // The two 3s are not neighbours, so comparing adjacent entries would miss the repeat.
         r.failed_generations = {3, 5, 3};
       },
       "Alpha UI failed release history repeats a generation"},
      {"eleven failures",
       [](AlphaUiRegistry& r) { r.failed_generations = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}; },
       history},
      {"failure 0", [](AlphaUiRegistry& r) { r.failed_generations = {0}; }, history},
      {"probation without pending",
       [](AlphaUiRegistry& r) {
         r.probation = AlphaUiProbation{4, "boot"};
       },
       probation},
      {"probation of another generation",
       [](AlphaUiRegistry& r) {
         r.pending = release(4);
         r.probation = AlphaUiProbation{5, "boot"};
       },
       probation},
      {"blank boot id",
       [](AlphaUiRegistry& r) {
         r.pending = release(4);
         r.probation = AlphaUiProbation{4, "\t"};
       },
       probation},
  };
  for (const Case& c : cases) {
    AlphaUiRegistry r = registry();
    c.edit(r);
    EXPECT_EQ(message_of(validate_alpha_ui_registry(r)), c.expected) << c.name;
  }
}

// The reset reports whether it changed anything. With the same host version, contract and schema
// it must leave the registry alone.
TEST(AlphaUiRegistry, ResetForHost) {
  AlphaUiRegistry r = registry();
  r.active = release(3);
  r.failed_generations = {2};
  r.rollback_notice = true;
  const AlphaUiRegistry kept = r;
  EXPECT_FALSE(reset_alpha_ui_registry_for_host(r, "0.1.23", kContract));
  EXPECT_EQ(r, kept);
  // A new contract is enough even when the host version stays the same. Active release, failed
  // history and rollback notice all go.
  EXPECT_TRUE(reset_alpha_ui_registry_for_host(r, "0.1.23", kContract + 1));
  AlphaUiRegistry fresh;
  fresh.host_version = "0.1.23";
  fresh.native_contract = kContract + 1;
  EXPECT_EQ(r, fresh);
  // Host and contract match here, so the foreign schema number alone causes the reset, which
  // brings it back to 1.
  r.schema_version = 2;
  EXPECT_TRUE(reset_alpha_ui_registry_for_host(r, "0.1.23", kContract + 1));
  EXPECT_EQ(r.schema_version, 1u);
}

TEST(AlphaUiRegistry, Staging) {
  const std::string not_newer = "This Alpha UI is not newer than the installed release";
  AlphaUiRegistry r = registry();
  r.active = release(5);
  // An equal generation is not newer; staging needs a higher one.
  EXPECT_EQ(message_of(stage_alpha_ui_release(r, release(5))), not_newer);
  r.active.reset();
  // With nothing active, the failed entry alone blocks generation 5, so a rejected release cannot
  // return.
  r.failed_generations = {5};
  EXPECT_EQ(message_of(stage_alpha_ui_release(r, release(5))), not_newer);
  r.failed_generations.clear();
  r.pending = release(7);
  const AlphaUiRegistry before = r;
  EXPECT_EQ(message_of(stage_alpha_ui_release(r, release(6))), not_newer);
  // A refused release leaves the registry as it was, including the pending 7.
  EXPECT_EQ(r, before);
  // Generation 9 is newer than the pending 7, so only the checksum can be the reason for the
  // refusal.
  AlphaUiRelease bad = release(9);
  bad.sha256 = "A";
  EXPECT_EQ(message_of(stage_alpha_ui_release(r, bad)), "Alpha UI release checksum is invalid");

  // Staging while a trial is open replaces the pending release and ends the trial.
  r.probation = AlphaUiProbation{7, "boot"};
  ASSERT_TRUE(stage_alpha_ui_release(r, release(8)));
  EXPECT_EQ(r.pending, release(8));
  // The probation has to go with the old release: one that names 7 beside a pending 8 would fail
  // validation.
  EXPECT_EQ(r.probation, std::nullopt);
}

TEST(AlphaUiRegistry, LaunchTrialAndConfirmation) {
  AlphaUiRegistry r = registry();
  EXPECT_EQ(begin_alpha_ui_launch(r, "L1"), std::nullopt);  // packaged
  ASSERT_TRUE(stage_alpha_ui_release(r, release(4)));
  // The launch serves the pending release and records the trial under its id in the same call.
  EXPECT_EQ(begin_alpha_ui_launch(r, "L1"), release(4));
  EXPECT_EQ(r.probation, (AlphaUiProbation{4, "L1"}));
  EXPECT_EQ(begin_alpha_ui_launch(r, "L1"), release(4));  // same launch: same trial
  EXPECT_TRUE(validate_alpha_ui_registry(r));

  const AlphaUiRegistry on_trial = r;
  // Launch id and generation must both match. Each is wrong once here, and neither attempt may
  // change the registry.
  EXPECT_EQ(message_of(confirm_alpha_ui_launch(r, 4, "L2")),
            "Alpha UI confirmation does not match this launch");
  EXPECT_EQ(message_of(confirm_alpha_ui_launch(r, 5, "L1")),
            "Alpha UI confirmation does not match this launch");
  EXPECT_EQ(r, on_trial);
  // Set by hand to show that a confirmation clears the notice.
  r.rollback_notice = true;
  ASSERT_TRUE(confirm_alpha_ui_launch(r, 4, "L1"));
  EXPECT_EQ(r.active, release(4));
  EXPECT_EQ(r.pending, std::nullopt);
  EXPECT_EQ(r.probation, std::nullopt);
  EXPECT_FALSE(r.rollback_notice);
  // The first confirmation ended the probation, so a second one finds nothing to confirm.
  EXPECT_EQ(message_of(confirm_alpha_ui_launch(r, 4, "L1")),
            "No Alpha UI is awaiting confirmation");

  // A trial that another launch never confirmed is rejected; the active release is served.
  ASSERT_TRUE(stage_alpha_ui_release(r, release(6)));
  EXPECT_EQ(begin_alpha_ui_launch(r, "L2"), release(6));
  // L3 is not the launch that opened the trial, so 6 counts as failed. The same call rejects it,
  // raises the notice and returns 4.
  EXPECT_EQ(begin_alpha_ui_launch(r, "L3"), release(4));
  EXPECT_EQ(r.failed_generations, (std::vector<std::uint64_t>{6}));
  EXPECT_TRUE(r.rollback_notice);
  EXPECT_EQ(r.pending, std::nullopt);
  EXPECT_EQ(r.probation, std::nullopt);
  EXPECT_TRUE(validate_alpha_ui_registry(r));

  // A probation without its pending release (a corrupt state) cannot be confirmed.
  AlphaUiRegistry corrupt = registry();
  // The generation and id given below match this probation, so the call gets as far as looking for
  // the pending release.
  corrupt.probation = AlphaUiProbation{2, "L"};
  EXPECT_EQ(message_of(confirm_alpha_ui_launch(corrupt, 2, "L")), "Pending Alpha UI is missing");
}

TEST(AlphaUiRegistry, FailureHistory) {
  AlphaUiRegistry r = registry();
  // A full history of ten. Adding 11 drops the oldest entry, 1, and keeps the list at the length
  // that validation accepts.
  r.failed_generations = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  r.pending = release(11);
  reject_pending_alpha_ui(r, 11);
  EXPECT_EQ(r.failed_generations, (std::vector<std::uint64_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  r.pending = release(12);
  r.probation = AlphaUiProbation{12, "L"};
  r.rollback_notice = false;
  // The pending 12 is dropped although the call names 5: the argument feeds the history and is not
  // matched against the pending release.
  reject_pending_alpha_ui(r, 5);  // already listed: nothing added, the rest still happens
  EXPECT_EQ(r.failed_generations.size(), 10u);
  EXPECT_EQ(r.pending, std::nullopt);
  EXPECT_EQ(r.probation, std::nullopt);
  EXPECT_TRUE(r.rollback_notice);
}

TEST(AlphaUiRegistry, FailGenerationAndClear) {
  AlphaUiRegistry r = registry();
  r.active = release(3);
  const AlphaUiRegistry before = r;
  // Generation 9 is neither active nor pending, so nothing changes: no history entry and no
  // notice.
  fail_alpha_ui_generation(r, 9);
  EXPECT_EQ(r, before);
  fail_alpha_ui_generation(r, 3);  // the active one, nothing pending: back to packaged
  EXPECT_EQ(r.active, std::nullopt);
  EXPECT_EQ(r.failed_generations, (std::vector<std::uint64_t>{3}));
  EXPECT_TRUE(r.rollback_notice);

  r.active = release(4);
  r.pending = release(5);
  // A failed pending release leaves the active one in place and joins the history, which is now 3
  // and 5.
  fail_alpha_ui_generation(r, 5);
  EXPECT_EQ(r.active, release(4));
  EXPECT_EQ(r.pending, std::nullopt);

  r.pending = release(6);
  r.probation = AlphaUiProbation{6, "L"};
  // Clearing is not a failure: 4 and 6 do not enter the history, and the earlier entries and the
  // notice stay.
  clear_alpha_ui_releases(r);
  EXPECT_EQ(r.active, std::nullopt);
  EXPECT_EQ(r.pending, std::nullopt);
  EXPECT_EQ(r.probation, std::nullopt);
  EXPECT_EQ(r.failed_generations, (std::vector<std::uint64_t>{3, 5}));
  EXPECT_TRUE(r.rollback_notice);
}

TEST(AlphaUpdateRequest, UrlAndChecksum) {
  auto ok = check_alpha_update_request("https://", kSha);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (AlphaUpdateRequest{"https://", kSha}));
  for (const char* url : {"HTTPS://x", "http://x", "", "ftp://x"}) {
    auto r = check_alpha_update_request(url, kSha);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Alpha update URL must use HTTPS");
  }
  // The URL is acceptable here, so the message has to come from the capital letters in the
  // checksum.
  auto bad = check_alpha_update_request("https://x", std::string(64, 'F'));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Alpha update checksum is invalid");
}

}  // namespace
}  // namespace tavlo::domain
