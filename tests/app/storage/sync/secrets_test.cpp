// The Garden key, the relay capability and the pairing code never leave in an error text or on
// standard error: every failure path of sync storage runs here with known secrets, and each
// message, and everything written to standard error meanwhile, is searched for them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/storage/sync/pairing_qr.h"
#include "app/storage/sync/relay_client.h"
#include "app/storage/sync/sealed_bundle.h"
#include "app/storage/sync/sync_fixtures.h"
#include "app/storage/sync/sync_state.h"
#include "base/hex.h"
#include "records/sync/pairing_code.h"
#include "support/temp_dir.h"
#include "support/test_relay.h"

namespace tavlo::app {
namespace {

using records::BundleKind;
using tavlo::testing::PullFault;
using tavlo::testing::RelayRoute;
using tavlo::testing::TempDir;
using tavlo::testing::TestRelay;

// Sends this process's standard error to a file while it lives.
class StderrCapture {
 public:
  // Works on descriptor 2 and not on the stream, so text that a library writes directly to the
  // descriptor is caught too. The first flush sends earlier output to the old target, and the
  // duplicate keeps that target open for restore().
  explicit StderrCapture(const std::filesystem::path& file) : file_(file) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Puts standard error back when a failed ASSERT leaves the test early.
  ~StderrCapture() { restore(); }
  // Can be called twice: the first call switches back and sets saved_ to -1, a later one only
  // reads the file again. The flush has to come before the switch, or buffered text would go to
  // the real standard error and escape the search.
  std::string restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
    std::ifstream in(file_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path file_;
  // The original standard error, or -1 when there is nothing to put back.
  int saved_ = -1;
};

TEST(SyncSecrets, NoFailureShowsThem) {
  // Declared before the capture and so destroyed after it: the directory still exists when the
  // destructor reads the file.
  TempDir dir;
  TestRelay relay;
  const auto config = sync_testing::known_config(relay.url());
  const std::string code = *records::encode_pairing_code(records::pairing_fields(config));
  // The key is searched for in hex as well, since code that dumps raw bytes would print it in that
  // form.
  const std::string key_hex = to_hex(
      std::span(reinterpret_cast<const std::uint8_t*>(sync_testing::known_key_bytes().data()), 32));
  const std::vector<std::string> secrets = {config.capability, config.garden_key, code, key_hex};

  std::vector<std::string> errors;
  // ASSERT leaves only this lambda, not the test. A step that unexpectedly succeeds is reported,
  // adds no message, and the remaining steps still run.
  auto collect = [&](const auto& result) {
    ASSERT_FALSE(result.has_value());
    errors.push_back(result.error().message);
  };
  // Starts before the first request, so output from the successful calls is searched too.
  StderrCapture capture(dir / "stderr.txt");

  // Relay requests, each answered badly.
  ASSERT_TRUE(
      create_relay_garden(relay.url(), config.garden_id, config.capability, "test-create-token"));
  collect(
      create_relay_garden(relay.url(), config.garden_id, config.capability, "test-create-token"));
  collect(create_relay_garden(relay.url(), config.garden_id, config.capability, "wrong"));
  const auto bundle =
      *seal_relay_bundle(config, BundleKind::delta, {}, sync_testing::plain_bundle());
  auto stranger = config;
  stranger.capability = std::string(43, 'Z');
  collect(upload_relay_bundle(stranger, bundle));
  collect(pull_relay_bundles(stranger));
  relay.answer_with(RelayRoute::upload, 200, "");
  collect(upload_relay_bundle(config, bundle));
  relay.answer_with(RelayRoute::upload, 500, "internal");
  collect(upload_relay_bundle(config, bundle));
  relay.clear_faults();
  // This upload has to work: the pulls below take front() of the list and need a stored bundle.
  ASSERT_TRUE(upload_relay_bundle(config, bundle));
  for (const PullFault fault : {PullFault::truncated_json, PullFault::cursor_backward}) {
    relay.set_pull_fault(fault);
    // A cursor can only move backward from a position above the one the relay answers with.
    auto at_seven = config;
    at_seven.cursor = 7;
    collect(pull_relay_bundles(at_seven));
  }
  relay.set_pull_fault(PullFault::oversized_body, kMaxRelayAnswerBytes + 1);
  collect(pull_relay_bundles(config));
  relay.set_pull_fault(PullFault::tampered_ciphertext);
  collect(open_relay_bundle(config, pull_relay_bundles(config)->front().bundle));
  relay.set_pull_fault(PullFault::tampered_with_checksum);
  collect(open_relay_bundle(config, pull_relay_bundles(config)->front().bundle));
  relay.clear_faults();
  relay.set_delay(std::chrono::seconds(3));
  collect(pull_relay_bundles(config, RelayClientSettings{std::chrono::milliseconds(200)}));
  // Last of the relay steps, as the relay does not come back; what follows works without it.
  relay.stop();
  collect(pull_relay_bundles(config));
  collect(create_relay_garden(relay.url(), config.garden_id, config.capability, "t"));

  // Sealing and opening.
  auto no_changes = sync_testing::plain_bundle();
  no_changes.changes.clear();
  collect(seal_relay_bundle(config, BundleKind::delta, {}, no_changes));
  auto other_garden = config;
  other_garden.garden_id = std::string(43, 'B');
  collect(open_relay_bundle(other_garden, bundle));
  // One change per stage of opening: version, base64url, checksum, nonce length ("AAAA" is 3
  // bytes) and authentication.
  for (auto change : std::vector<void (*)(records::RelayBundle&)>{
           [](records::RelayBundle& b) { b.protocol_version = 2; },
           [](records::RelayBundle& b) { b.ciphertext += "="; },
           [](records::RelayBundle& b) { b.checksum[0] ^= 1; },
           [](records::RelayBundle& b) { b.nonce = "AAAA"; },
           [](records::RelayBundle& b) { b.kind = BundleKind::bootstrap; }}) {
    auto bad = bundle;
    change(bad);
    collect(open_relay_bundle(config, bad));
  }
  collect(open_relay_bundle(config, sync_testing::seal_raw(config, "not gzip")));
  auto short_key = config;
  // 42 characters hold at most 31 bytes, so the key is refused while most of its text is still the
  // real one.
  short_key.garden_key.pop_back();
  collect(open_relay_bundle(short_key, bundle));
  collect(seal_relay_bundle(short_key, BundleKind::delta, {}, sync_testing::plain_bundle()));

  // Pairing codes and material.
  collect(records::decode_pairing_code(code + "="));
  // Both damaged inputs contain the code itself, so an error that quoted its input would show it.
  collect(records::decode_pairing_code(code.substr(0, 100) + " " + code.substr(100)));
  auto query = config;
  query.relay_url = "https://relay.test/?q";
  collect(build_pairing_material(query));
  auto long_url = config;
  long_url.relay_url = "https://relay.test/" + std::string(3000, 'a');
  collect(build_pairing_material(long_url));

  // The configuration file: a secret under the wrong key or of the wrong type.
  std::filesystem::create_directories(dir / "app/sync");
  // The cursor gets the Garden key where a number belongs, and the capability stands as the name
  // of an unknown entry. A parser that names the offending value or key would reveal one of them.
  // The temporary stream is closed before the file is read.
  std::ofstream(dir / "app/sync/config.yaml")
      << "protocolVersion: 1\nrelayUrl: https://relay.test\ngardenId: " << config.garden_id
      << "\ncapability: " << config.capability << "\ngardenKey: " << config.garden_key
      << "\ndeviceId: x\ncursor: " << config.garden_key << "\n"
      << config.capability << ": 1\n";
  collect(records::read_sync_config(dir / "app"));

  const std::string stderr_text = capture.restore();
  // If each step fails as intended there are 29 messages. The lower bound keeps the search below
  // from passing on a nearly empty list.
  ASSERT_GE(errors.size(), 25u);
  for (const std::string& error : errors) {
    EXPECT_FALSE(error.empty());
    for (const std::string& secret : secrets) {
      EXPECT_EQ(error.find(secret), std::string::npos) << error;
    }
  }
  for (const std::string& secret : secrets) {
    EXPECT_EQ(stderr_text.find(secret), std::string::npos) << stderr_text;
  }
}

}  // namespace
}  // namespace tavlo::app
