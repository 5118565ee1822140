// The relay client against the loopback test relay: the three requests, the answers it must
// accept and refuse, the pull's paging and bounds, and a relay that is down, slow or hostile.

#include "app/storage/sync/relay_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/storage/sync/sync_fixtures.h"
#include "support/test_relay.h"

namespace tavlo::app {
namespace {

using records::BundleKind;
using records::RelayBundle;
using tavlo::testing::PullFault;
using tavlo::testing::RelayRoute;
using tavlo::testing::TestRelay;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The creation token the test relay accepts; another value is answered with 403.
constexpr std::string_view kToken = "test-create-token";

// A relay with the known configuration's Garden registered.
struct RelayFixture : ::testing::Test {
  TestRelay relay;
  // Must stay below the relay member: members are initialised in order of declaration, and this
  // one asks the running relay for its URL.
  records::SyncConfig config = sync_testing::known_config(relay.url());

  // A fatal failure here keeps the test body from running. The registration is also the first
  // entry in the relay's request log, so tests either count it (one registration and six uploads
  // make 7) or take the log size beforehand and compare differences.
  void SetUp() override {
    ASSERT_TRUE(create_relay_garden(config.relay_url, config.garden_id, config.capability, kToken));
  }

  // Each call seals the same content under a new bundle id and nonce, so the relay sees separate
  // bundles and not repeats.
  RelayBundle sealed() {
    return *seal_relay_bundle(config, BundleKind::delta, {}, sync_testing::plain_bundle());
  }

  // Lists the request targets in order of arrival, the registration included. The list is a copy
  // and does not follow later requests.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& request : relay.requests()) out.push_back(request.target);
    return out;
  }
};

TEST(RelayRegistration, SendsTheCapabilityHashOnly) {
  TestRelay relay;
  const std::string garden(43, 'A');
  ASSERT_TRUE(create_relay_garden(relay.url(), garden, std::string(43, 'B'), kToken));
  // The relay holds a hash, while the client was given the capability itself. The next check
  // computes the same text directly, which pins the hash format both ends have to share.
  EXPECT_EQ(relay.capability_hash(garden), "QS3EbMnjyybyn3wUFcVWNJr2KQTF0VsKLYz9xc-iKzQ");
  EXPECT_EQ(relay_capability_hash(std::string(43, 'B')),
            "QS3EbMnjyybyn3wUFcVWNJr2KQTF0VsKLYz9xc-iKzQ");

  // Registering twice is refused even with the same capability and a valid token, so a caller that
  // repeats the request after a lost answer has to expect 409.
  EXPECT_EQ(create_relay_garden(relay.url(), garden, std::string(43, 'B'), kToken).error().message,
            "Sync relay returned 409 Conflict: Garden already exists");
  EXPECT_EQ(create_relay_garden(relay.url(), "G", "c", "wrong").error().message,
            "Sync relay returned 403 Forbidden: invalid creation token");

  // Registration needs only a success status: an empty body is accepted here, whereas an upload's
  // answer must hold JSON.
  for (const int status : {201, 204}) {
    relay.answer_with(RelayRoute::register_garden, status, "");
    EXPECT_TRUE(create_relay_garden(relay.url(), "G2", "c", kToken)) << status;
  }
}

// A relay that echoes the credentials a request carried does not bring them into the message.
TEST(RelayRegistration, EchoedCredentialsAreRedacted) {
  TestRelay relay;
  const std::string capability(43, 'C');
  // The body contains both values the request carried, so each has to be replaced separately
  // before the text goes into the error.
  relay.answer_with(RelayRoute::register_garden, 400,
                    "token " + std::string(kToken) + " for " + capability);
  EXPECT_EQ(create_relay_garden(relay.url(), "G", capability, kToken).error().message,
            "Sync relay returned 400 Bad Request: token [redacted] for [redacted]");
}

TEST_F(RelayFixture, UploadsAndPullsInPages) {
  const RelayBundle a = sealed(), b = sealed(), c = sealed();
  // The second upload of "a" has to succeed as well. This lets a sender repeat an upload whose
  // answer it did not get.
  for (const RelayBundle& bundle : {a, b, c, a}) ASSERT_TRUE(upload_relay_bundle(config, bundle));
  EXPECT_EQ(relay.stored(config.garden_id).size(), 3u);  // a repeated bundle id is kept once

  // Three bundles at two per page take two requests: after=0 brings cursors 1 and 2, then after=2
  // brings 3.
  relay.set_page_size(2);
  // Skips the registration and the four uploads, so that only the pull's own requests are
  // compared.
  const std::size_t before = relay.requests().size();
  const auto pulled = pull_relay_bundles(config);
  ASSERT_TRUE(pulled.has_value()) << pulled.error().message;
  ASSERT_EQ(pulled->size(), 3u);
  EXPECT_EQ((*pulled)[0].bundle, a);
  EXPECT_EQ((*pulled)[1].bundle, b);
  EXPECT_EQ((*pulled)[2].bundle, c);
  EXPECT_EQ((*pulled)[2].cursor, 3u);
  EXPECT_EQ(*open_relay_bundle(config, (*pulled)[1].bundle), sync_testing::plain_bundle());
  // Held in a variable because targets() returns a new vector on each call, and begin and end must
  // come from the same one.
  const auto all = targets();
  const std::string path = "/v1/gardens/" + config.garden_id + "/bundles";
  EXPECT_THAT(std::vector(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
              ElementsAre(path + "?after=0", path + "?after=2"));

  // Starting at the last stored cursor is a success with an empty list, not an error.
  config.cursor = 3;
  EXPECT_TRUE(pull_relay_bundles(config)->empty());
}

TEST_F(RelayFixture, UploadAnswerMustBeJson) {
  const RelayBundle bundle = sealed();
  // The content does not matter, only that the body is one complete JSON value; null and
  // surrounding spaces pass.
  for (const char* body : {"null", "{}", " [1, 2] "}) {
    relay.answer_with(RelayRoute::upload, 200, body);
    EXPECT_TRUE(upload_relay_bundle(config, bundle)) << body;
  }
  // An empty body, a cut object and text after the value are refused although the status is 200.
  // The request has already gone out by then, so this error does not prove that the relay lacks
  // the bundle.
  for (const char* body : {"", "{", "{} x"}) {
    relay.answer_with(RelayRoute::upload, 200, body);
    auto result = upload_relay_bundle(config, bundle);
    ASSERT_FALSE(result.has_value()) << body;
    EXPECT_EQ(result.error().kind, ErrorKind::invalid_input);
    // The message comes from the JSON reader, so it lacks the prefix used for bad statuses and
    // lost connections.
    EXPECT_THAT(result.error().message, ::testing::Not(StartsWith("Sync relay")));
  }
  // The bundle was sent each time: the relay had logged all six.
  EXPECT_EQ(relay.requests().size(), 7u);
}

TEST_F(RelayFixture, ErrorStatusShowsTheStartOfItsBody) {
  // At most 1024 bytes of the body go into the message, which keeps a large error page out of it.
  // In the next case 1023 letters are followed by a two-byte character that would end at byte
  // 1025, so the text stops at 1023 and stays valid UTF-8.
  relay.answer_with(RelayRoute::pull, 503, std::string(5000, 'x'));
  EXPECT_EQ(pull_relay_bundles(config).error().message,
            "Sync relay returned 503 Service Unavailable: " + std::string(1024, 'x'));
  // A character cut by the limit is left out whole.
  relay.answer_with(RelayRoute::pull, 599, std::string(1023, 'y') + "\xc3\xa9 and more");
  EXPECT_EQ(pull_relay_bundles(config).error().message,
            "Sync relay returned 599 <unknown status code>: " + std::string(1023, 'y'));
  relay.answer_with(RelayRoute::upload, 404, "");
  EXPECT_EQ(upload_relay_bundle(config, sealed()).error().message,
            "Sync relay returned 404 Not Found: ");

  auto stranger = config;
  stranger.capability = std::string(43, 'Z');
  // The pull route still has its 599 answer set, which would hide the relay's own check of the
  // capability.
  relay.clear_faults();
  EXPECT_EQ(pull_relay_bundles(stranger).error().message,
            "Sync relay returned 401 Unauthorized: unauthorized");
}

TEST_F(RelayFixture, HostilePages) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(upload_relay_bundle(config, sealed()));

  relay.set_pull_fault(PullFault::truncated_json);
  auto truncated = pull_relay_bundles(config);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().kind, ErrorKind::invalid_input);

  // Cursor 5 answering after 7: nothing is returned, although the page lists bundles.
  relay.set_pull_fault(PullFault::cursor_backward);
  config.cursor = 7;
  EXPECT_EQ(pull_relay_bundles(config).error().message, "Relay cursor moved backward");
  // The configuration is shared by the rest of the test, and the following faults expect a pull
  // from the beginning.
  config.cursor = 0;

  // "hasMore" on a page that does not advance ends the pull after one request.
  relay.set_pull_fault(PullFault::stalled_has_more);
  const std::size_t before = relay.requests().size();
  EXPECT_TRUE(pull_relay_bundles(config)->empty());
  EXPECT_EQ(relay.requests().size(), before + 1);

  // One byte above the limit is an error and yields no bundles, while the exact limit further down
  // is read normally. The pair pins the comparison at its boundary.
  relay.set_pull_fault(PullFault::oversized_body, kMaxRelayAnswerBytes + 1);
  auto oversized = pull_relay_bundles(config);
  EXPECT_EQ(oversized.error().message, "Sync relay returned an answer above the pull limit");
  EXPECT_EQ(oversized.error().kind, ErrorKind::limit_exceeded);
  relay.set_pull_fault(PullFault::oversized_body, kMaxRelayAnswerBytes);
  EXPECT_EQ(pull_relay_bundles(config)->size(), 3u);  // exactly the limit is read

  // The pull passes bundles on as they came; opening them is what refuses damage.
  relay.set_pull_fault(PullFault::tampered_ciphertext);
  // Stored in a variable first, because looping directly over the dereferenced temporary would
  // leave the loop with a destroyed list. The sender's checksum no longer fits the changed
  // ciphertext, so opening stops there.
  const auto tampered = *pull_relay_bundles(config);
  for (const auto& stored : tampered) {
    EXPECT_EQ(open_relay_bundle(config, stored.bundle).error().message,
              "Sync bundle checksum mismatch");
  }
  relay.set_pull_fault(PullFault::tampered_with_checksum);
  // Here the checksum was recomputed after the damage and fits. It takes no key to do that, so
  // only the authentication under the Garden key can refuse the bundle.
  const auto recomputed = *pull_relay_bundles(config);
  for (const auto& stored : recomputed) {
    EXPECT_EQ(open_relay_bundle(config, stored.bundle).error().message,
              "Sync bundle authentication failed");
  }
  relay.set_pull_fault(PullFault::replayed_bundles);
  config.cursor = 2;
  // The client does not drop bundles at or below the cursor it asked for, so whoever applies the
  // result must cope with repeats.
  EXPECT_EQ(pull_relay_bundles(config)->size(), 3u);  // two replayed, one new
  config.cursor = 0;

  // A bundle of another Garden under the same key does not open here.
  relay.clear_faults();
  // The two configurations differ only in the Garden id. That id is part of the authenticated data
  // and is taken from the reader's own configuration, so a relay cannot move a bundle between
  // Gardens.
  auto other = config;
  other.garden_id = std::string(43, 'B');
  relay.inject_bundle(config.garden_id, *seal_relay_bundle(other, BundleKind::delta, {},
                                                           sync_testing::plain_bundle()));
  const auto pulled = *pull_relay_bundles(config);
  // Three uploaded bundles plus the injected one, which is the last in cursor order.
  ASSERT_EQ(pulled.size(), 4u);
  EXPECT_EQ(open_relay_bundle(config, pulled.back().bundle).error().message,
            "Sync bundle authentication failed");
}

// A relay that always has more ends the pull after the page limit, with nothing returned.
TEST_F(RelayFixture, PullStopsAtThePageLimit) {
  ASSERT_TRUE(upload_relay_bundle(config, sealed()));
  relay.set_pull_fault(PullFault::endless_pages);
  const std::size_t before = relay.requests().size();
  auto result = pull_relay_bundles(config);
  EXPECT_EQ(result.error().message, "Sync relay returned an answer above the pull limit");
  // The page limit is reached exactly, with no request beyond it. It shares its message with the
  // size limit, so the text alone does not tell which bound was hit.
  EXPECT_EQ(relay.requests().size() - before, kMaxRelayPullPages);
}

TEST_F(RelayFixture, UrlIsSentAsStored) {
  // The client appends its path without tidying the URL, so a trailing slash becomes "//v1/..."
  // and the relay does not know the route. The stored URL therefore has to be without it.
  config.relay_url += "/";
  EXPECT_EQ(pull_relay_bundles(config).error().message,
            "Sync relay returned 404 Not Found: not found");
  EXPECT_EQ(relay.requests().back().target,
            "//v1/gardens/" + config.garden_id + "/bundles?after=0");
}

TEST(RelayAvailability, DownRelayFailsAtOnce) {
  TestRelay relay;
  const auto config = sync_testing::known_config(relay.url());
  // Stopped only after its URL was taken, so the port is known but nobody listens. The connection
  // is refused, and the two-second bound shows that no timeout was waited for.
  relay.stop();
  const auto start = std::chrono::steady_clock::now();
  auto result = pull_relay_bundles(config);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message, StartsWith("Sync relay is unavailable: "));
  // The fixed prefix is 27 characters long, so a size above 28 means that a reason follows it.
  EXPECT_GT(result.error().message.size(), 28u);
  EXPECT_EQ(result.error().kind, ErrorKind::unavailable);
  EXPECT_THAT(create_relay_garden(relay.url(), "G", "c", kToken).error().message,
              StartsWith("Sync relay is unavailable: "));
}

TEST(RelayAvailability, SlowRelayTimesOut) {
  TestRelay relay;
  const auto config = sync_testing::known_config(relay.url());
  relay.set_delay(std::chrono::seconds(5));
  const auto start = std::chrono::steady_clock::now();
  auto result = pull_relay_bundles(config, RelayClientSettings{std::chrono::milliseconds(300)});
  // Below the relay's five-second delay, so the pull must have ended by its own 300 ms limit and
  // not by the answer arriving.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message, StartsWith("Sync relay is unavailable: "));
  EXPECT_THAT(result.error().message, HasSubstr("timed out"));
}

// The real limit, 20 seconds; run by CTest as its own test labelled "slow".
TEST(RelayAvailabilitySlow, DISABLED_RealTimeoutIsTwentySeconds) {
  TestRelay relay;
  const auto config = sync_testing::known_config(relay.url());
  // Longer than the limit under test, so the client has to give up first. The pull below passes no
  // settings and therefore uses the default timeout.
  relay.set_delay(std::chrono::seconds(30));
  const auto start = std::chrono::steady_clock::now();
  auto result = pull_relay_bundles(config);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound sits slightly under 20 seconds to allow for timer rounding; the upper one
  // stays clear of the relay's answer at 30.
  EXPECT_GE(elapsed, std::chrono::milliseconds(19'900));
  EXPECT_LT(elapsed, std::chrono::seconds(25));
  EXPECT_THAT(result.error().message, StartsWith("Sync relay is unavailable: "));
}

}  // namespace
}  // namespace tavlo::app
