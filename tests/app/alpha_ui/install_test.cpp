// The release check and the installation against a feed on 127.0.0.1: the whole way from check
// to confirmation, and every refusal leaving the store, the served root and the offer as they
// were.

#include <gtest/gtest.h>

#include <functional>

#include "alpha_ui_world.h"
#include "app/alpha_ui/alpha_ui_runtime.h"
#include "base/base64.h"
#include "records/garden/alpha_ui_records.h"
#include "support/tree_snapshot.h"

namespace tavlo::testing {
namespace {

namespace fs = std::filesystem;
using app::check_alpha_ui_release;
using app::confirm_alpha_ui_release;
using app::install_alpha_ui_release;

// Drives check, install and confirm against one AlphaUiWorld, which supplies the coordinator, the
// data folder, the signer and the feed. A test publishes a bundle, check() leaves its manifest as
// the coordinator's offer, and install() accepts only the generation on offer. A successful
// install uses the offer up, serves the release at once and records it as pending until a
// confirmation makes it active. Results are observed in four places: the state file, the releases
// folder, the served root and the offer.
class InstallTest : public ::testing::Test {
 protected:
  // Three outcomes: an error when the feed's answer is refused, an empty optional when the
  // published release is not to be offered, and otherwise the release.
  // ASSERT_TRUE(check().value()) therefore tests that something was offered.
  Result<std::optional<domain::AlphaUiRelease>> check() {
    return check_alpha_ui_release(*w.coordinator, w.data());
  }
  Result<std::string> install(std::uint64_t generation) {
    return install_alpha_ui_release(*w.coordinator, w.data(), generation);
  }
  // The path is copied into the return value before the temporary from lock_alpha_ui_runtime goes
  // away, so callers hold nothing that still depends on the lock.
  std::optional<fs::path> served_root() { return *app::lock_alpha_ui_runtime(*w.coordinator); }
  std::optional<domain::AlphaUiManifest> offer() {
    // The guard has to be a named local: it must live until the manifest has been copied out.
    auto guard = w.coordinator->runtime_lock.lock();
    return w.coordinator->offered_manifest;
  }
  // Checks, installs and confirms `generation`.
  void make_active(std::uint64_t generation) {
    w.publish(generation);
    // A failing ASSERT leaves only this helper, and the calling test goes on with whatever state
    // was reached.
    ASSERT_TRUE(check().value());
    ASSERT_EQ(install(generation).value(), "alpha-ui://localhost/");
    ASSERT_TRUE(confirm_alpha_ui_release(*w.coordinator, w.data(), generation));
  }

  AlphaUiWorld w;
};

TEST_F(InstallTest, CheckInstallConfirmServesTheReleaseAndKeepsOnlyIt) {
  const auto first = w.publish(1);
  const auto offered = check();
  ASSERT_TRUE(offered) << offered.error().message;
  // Two layers: the line above tests the Result, this one the optional inside it.
  ASSERT_TRUE(*offered);
  EXPECT_EQ(**offered, first.release());

  ASSERT_EQ(install(1).value(), "alpha-ui://localhost/");
  const fs::path dir1 = app::alpha_ui_releases_dir(w.data(), first.release());
  // The served root moves at installation, before any confirmation, and it is the ui folder inside
  // the release folder, not the release folder itself.
  EXPECT_EQ(served_root(), dir1 / "ui");
  EXPECT_FALSE(offer());
  auto registry = records::alpha_ui_registry_from_yaml(w.state_text()).value();
  EXPECT_EQ(registry.pending, first.release());
  // The probation carries the id of the launch that installed the release, which is how a later
  // launch recognises a trial that is not its own.
  ASSERT_TRUE(registry.probation);
  EXPECT_EQ(registry.probation->boot_id, w.coordinator->launch_id);
  // Installing used the offer up, so even the same generation needs a new check.
  EXPECT_EQ(install(1).error().message, "Check for this Alpha UI again before installing");

  ASSERT_TRUE(confirm_alpha_ui_release(*w.coordinator, w.data(), 1));
  const auto second = w.publish(2);
  ASSERT_TRUE(check().value());
  ASSERT_TRUE(install(2));
  ASSERT_TRUE(confirm_alpha_ui_release(*w.coordinator, w.data(), 2));
  registry = records::alpha_ui_registry_from_yaml(w.state_text()).value();
  EXPECT_EQ(registry.active, second.release());
  EXPECT_FALSE(registry.pending);
  EXPECT_FALSE(registry.rollback_notice);
  EXPECT_EQ(list_tree(w.releases()).front(),
            app::alpha_ui_releases_dir(w.data(), second.release()).filename().string());
  // The line above looks at the first entry only, so the removal of release 1 is checked on its
  // own.
  EXPECT_FALSE(fs::exists(dir1));
}

TEST_F(InstallTest, InstallNeedsAnOfferOfThatGeneration) {
  w.publish(4);
  EXPECT_EQ(install(4).error().message, "Check for this Alpha UI again before installing");
  ASSERT_TRUE(check().value());
  // An offer exists here, but for 4; a generation that differs from it gets the same answer as no
  // offer at all.
  EXPECT_EQ(install(5).error().message, "Check for this Alpha UI again before installing");
  // Both refusals come before the store is touched: not even its folder is created.
  EXPECT_FALSE(fs::exists(w.releases()));
}

TEST_F(InstallTest, ReleasesNotAboveTheActiveOneOrFailedBeforeAreNotOffered) {
  make_active(3);
  // With 3 active, 2 is lower and 3 is equal; both give an empty optional, not an error.
  for (std::uint64_t g : {2, 3}) {
    w.publish(g);
    EXPECT_EQ(check().value(), std::nullopt) << g;
    EXPECT_FALSE(offer());
  }
  // Generation 4 installed and left unconfirmed: the next launch fails it.
  w.publish(4);
  ASSERT_TRUE(check().value());
  ASSERT_TRUE(install(4));
  // The new coordinator has another launch id, so the boot step below finds generation 4 on
  // probation for a launch that is over.
  w.coordinator = w.new_launch();
  const auto boot = app::resolve_alpha_ui_runtime(*w.coordinator, w.data(), "tavlo://localhost/");
  ASSERT_TRUE(boot);
  EXPECT_TRUE(boot->rollback_notice);
  EXPECT_EQ(boot->generation, 3u);
  // The feed still serves 4, which is above the active 3, so only the record of its failure keeps
  // it from being offered.
  EXPECT_EQ(check().value(), std::nullopt);
}

TEST_F(InstallTest, FeedAnswersThatAreRefusedBeforeTheManifestIsRead) {
  // Nothing published: 404.
  auto missing = check();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("Could not check Alpha UI: "))
      << missing.error().message;
  EXPECT_NE(missing.error().message.find("404"), std::string::npos);

  // A redirected manifest, even to a valid one.
  const auto bundle = w.publish(1);
  // The target holds a valid manifest, so the refusal can come only from the redirect.
  w.feed.put("/elsewhere.json", bundle.manifest.to_json());
  w.feed.redirect("/alpha-ui/latest.json", w.feed.base() + "/elsewhere.json");
  EXPECT_EQ(check().error().message, "Alpha UI manifest response is invalid");

  // 16,384 bytes are read and parsed; 16,385 without a declared length are too many.
  w.feed.put("/alpha-ui/latest.json", std::string(16384, ' '));
  // Blanks pass the size limit and then fail as JSON; getting the parser's message shows that
  // 16,384 itself is still allowed.
  EXPECT_TRUE(check().error().message.starts_with("Invalid Alpha UI manifest: "));
  // Sent in chunks, the answer gives no length in advance, so the limit has to be applied to the
  // bytes as they arrive.
  w.feed.put_chunked("/alpha-ui/latest.json", std::string(16385, ' '));
  EXPECT_EQ(check().error().message, "Alpha UI manifest is too large");

  // A manifest for another native contract.
  auto other = bundle.manifest;
  // The packaged contract is 11, as runtime_test.cpp checks, so 12 is well formed and fails only
  // in the comparison.
  other.native_contract = 12;
  w.feed.put("/alpha-ui/latest.json", other.to_json());
  EXPECT_EQ(check().error().message, "This Alpha UI needs a different Tavlo app version");
}

TEST_F(InstallTest, LyingLengthsFromARawSocket) {
  RawFeed raw;
  // Set before the first check, so that the manifest is requested from the raw socket and not from
  // the world's own feed.
  w.coordinator->feed_override->feed_base = raw.base();
  // The header alone decides: 20,000 is above the 16,384 limit although only 100 bytes follow, and
  // the message differs from the one for a body that proves too long.
  raw.put_raw("/alpha-ui/latest.json",
              "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + std::string(100, ' '));
  EXPECT_EQ(check().error().message, "Alpha UI manifest response is invalid");

  std::string bytes = zip_files(minimal_ui_files(1));
  const ManifestFields m = manifest_for(raw.base(), 1, bytes, w.signer);
  raw.put_raw("/alpha-ui/latest.json",
              "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(m.to_json().size()) +
                  "\r\n\r\n" + m.to_json());
  // This one check serves both installs below, because a refused install keeps its offer.
  ASSERT_TRUE(check().value());
  // Announces one byte less than the manifest.
  raw.put_raw(m.bundle_path(), "HTTP/1.1 200 OK\r\nContent-Length: " +
                                   std::to_string(bytes.size() - 1) + "\r\n\r\n" + bytes);
  EXPECT_EQ(install(1).error().message, "Alpha UI download response does not match its manifest");
  // Announces the right length and closes early: the read error's own text.
  raw.put_raw(m.bundle_path(),
              "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n" +
                  bytes.substr(0, bytes.size() / 2));
  const auto cut = install(1);
  ASSERT_FALSE(cut);
  // The text belongs to the layer that reads the socket, so the test pins only that it is not one
  // of the installer's own messages.
  EXPECT_FALSE(cut.error().message.starts_with("Alpha UI")) << cut.error().message;
  EXPECT_FALSE(fs::exists(w.releases()));
  EXPECT_TRUE(offer());
}

// One refused installation: what the feed serves for generation 2 and the refusal expected.
struct Refusal {
  // Shown by SCOPED_TRACE when a row fails, so it should tell the rows apart.
  std::string name;
  // Runs with generation 1 active and must publish a manifest that check() still offers, since the
  // refusal has to come from install().
  std::function<void(AlphaUiWorld&)> serve;
  std::string message;
};

// The length stays the same, so the size test passes and the checksum is what fails. The input
// must not be empty.
std::string flip_one_byte(std::string bytes) {
  bytes[bytes.size() / 2] ^= 0x01;
  return bytes;
}

// Publishes `entries` as generation 2, signed, its manifest matching the archive except where
// `fix` changes it.
void publish_raw(AlphaUiWorld& w, const std::vector<RawZipEntry>& entries,
                 const std::function<void(ManifestFields&)>& fix = {}) {
  const std::string bytes = raw_zip(entries);
  ManifestFields m = manifest_for(w.feed.base(), 2, bytes, w.signer);
  // Applied after manifest_for has worked from the real bytes, so what `fix` leaves alone still
  // matches the archive. Calling an empty std::function would throw, hence the test.
  if (fix) fix(m);
  w.publish(m, bytes);
}

// The valid archive that the rows spoil by adding, removing or editing entries. Its first entry
// has to be release.json, because the row on another channel rewrites e[0].
std::vector<RawZipEntry> minimal_raw() {
  std::vector<RawZipEntry> entries;
  for (const auto& f : minimal_ui_files(2)) entries.push_back({f.name, f.data});
  return entries;
}

std::vector<Refusal> refusals() {
  std::vector<Refusal> rows;
  // Builds a row's `serve` from a function that makes the signature. Everything else in the
  // manifest stays right, so the checksum passes and the signature decides. `sig` is captured by
  // value because the returned lambda outlives this call.
  auto with_signature = [](std::function<std::string(AlphaUiWorld&, const std::string&)> sig) {
    return [sig](AlphaUiWorld& w) {
      const std::string bytes = zip_files(minimal_ui_files(2));
      ManifestFields m = manifest_for(w.feed.base(), 2, bytes, w.signer);
      m.signature = sig(w, bytes);
      w.publish(m, bytes);
    };
  };
  rows.push_back({"changed_byte",
                  [](AlphaUiWorld& w) {
                    const auto b = w.publish(2);
                    w.feed.put(b.manifest.bundle_path(), flip_one_byte(b.bytes));
                  },
                  "Alpha UI checksum does not match its manifest"});
  rows.push_back({"another_key", with_signature([](AlphaUiWorld&, const std::string& bytes) {
                    // A new TestSigner has its own key; the signature is well formed and made over
                    // the right bytes.
                    return base64_encode(TestSigner().sign(bytes));
                  }),
                  "Alpha UI signature could not be verified"});
  rows.push_back({"legacy_signature", with_signature([](AlphaUiWorld& w, const std::string& bytes) {
                    // Key and bytes are both right here, so the form of the signature is the only
                    // ground for refusal.
                    return base64_encode(w.signer.sign(bytes, "timestamp:1", false));
                  }),
                  "Alpha UI signature could not be verified"});
  rows.push_back({"edited_trusted_comment",
                  with_signature([](AlphaUiWorld& w, const std::string& bytes) {
                    std::string text = w.signer.sign(bytes, "timestamp:1");
                    // The replacement has the same 11 characters, so the layout of the signature
                    // text is kept. The refusal shows that the comment is covered by the signature
                    // too.
                    text.replace(text.find("timestamp:1"), 11, "timestamp:2");
                    return base64_encode(text);
                  }),
                  "Alpha UI signature could not be verified"});
  rows.push_back({"not_base64",
                  with_signature([](AlphaUiWorld&, const std::string&) { return "not*base64"; }),
                  "Alpha UI signature is invalid"});
  rows.push_back({"one_byte_over",
                  [](AlphaUiWorld& w) {
                    const auto b = w.publish(2);
                    // Sent without a length, the extra byte shows up only when the received bytes
                    // are counted; a wrong announced length would give the message about the
                    // response instead.
                    w.feed.put_chunked(b.manifest.bundle_path(), b.bytes + "x");
                  },
                  "Alpha UI download size does not match its manifest"});
  rows.push_back({"redirected_download",
                  [](AlphaUiWorld& w) {
                    const auto b = w.publish(2);
                    w.feed.put("/mirror.zip", b.bytes);
                    w.feed.redirect(b.manifest.bundle_path(), w.feed.base() + "/mirror.zip");
                  },
                  "Alpha UI download response does not match its manifest"});
  // A climb at the start, an absolute path, a dot segment that would otherwise lead to an expected
  // file, and a climb that begins under the allowed ui folder. The lambda may keep the pointer,
  // since string literals live as long as the program.
  for (const char* name : {"../x", "/etc/x", "./ui/index.html", "ui/../../x"}) {
    rows.push_back({std::string("unsafe ") + name,
                    [name](AlphaUiWorld& w) {
                      auto e = minimal_raw();
                      e.push_back({name, "x"});
                      publish_raw(w, e);
                    },
                    "Alpha UI archive contains an unsafe path"});
  }
  rows.push_back({"unix_link",
                  [](AlphaUiWorld& w) {
                    auto e = minimal_raw();
                    // Octal 0120777 is a Unix mode: 0120000 marks a symbolic link and 0777 are its
                    // permissions. The entry's data is the link's target.
                    e.push_back({"ui/link", "/etc/passwd", std::nullopt, false, 0120777});
                    publish_raw(w, e);
                  },
                  "Alpha UI archive contains a symbolic link"});
  rows.push_back({"unexpected_root",
                  [](AlphaUiWorld& w) {
                    auto e = minimal_raw();
                    // Begins with the name of an allowed root entry, so comparing by prefix would
                    // let it through.
                    e.push_back({"release.json.bak", "x"});
                    publish_raw(w, e);
                  },
                  "Alpha UI archive has an unexpected root entry"});
  rows.push_back({"duplicates",
                  [](AlphaUiWorld& w) {
                    auto e = minimal_raw();
                    e.push_back({"ui/index.html", "second"});
                    publish_raw(w, e);
                  },
                  "Alpha UI archive contains duplicate paths"});
  rows.push_back({"1001_entries",
                  [](AlphaUiWorld& w) {
                    auto e = minimal_raw();
                    while (e.size() < 1001) e.push_back({"ui/f" + std::to_string(e.size()), "x"});
                    // The archive has 1001 entries and the manifest says 1000. The message shows
                    // that the limit is applied before the two are compared.
                    publish_raw(w, e, [](ManifestFields& m) { m.file_count = 1000; });
                  },
                  "Alpha UI file count is invalid"});
  rows.push_back({"26214401_bytes_declared",
                  [](AlphaUiWorld& w) {
                    auto e = minimal_raw();
                    std::uint32_t used = 0;
                    for (const auto& x : e) used += static_cast<std::uint32_t>(x.data.size());
                    // Makes the declared total one byte more than 25 * 1,048,576 = 26,214,400. If
                    // the other entries held 1,000 bytes, this one would declare 26,213,401. It
                    // really holds one byte, so the refusal rests on the declared sizes alone.
                    e.push_back({"ui/big.js", "x", 26'214'401u - used});
                    publish_raw(w, e, [](ManifestFields& m) { m.unpacked_bytes = 26'214'400; });
                  },
                  "Alpha UI contents exceed the 25 MiB limit"});
  rows.push_back({"count_differs_from_manifest",
                  [](AlphaUiWorld& w) {
                    publish_raw(w, minimal_raw(), [](ManifestFields& m) { m.file_count -= 2; });
                  },
                  "Alpha UI archive does not match its manifest"});
  rows.push_back({"inflates_past_declared_size",
                  [](AlphaUiWorld& w) {
                    auto e = minimal_raw();
                    // Declares 100 bytes but inflates to 200,000, so the declared sizes cannot be
                    // relied on while unpacking.
                    e.push_back({"ui/big.js", std::string(200'000, 'a'), 100, true});
                    publish_raw(w, e);
                  },
                  "Alpha UI archive contents do not match their declared size"});
  rows.push_back({"missing_app_folder",
                  [](AlphaUiWorld& w) {
                    auto e = minimal_raw();
                    // The manifest is made from the reduced archive, so count and size agree and
                    // only the missing folder is left to object to.
                    std::erase_if(
                        e, [](const RawZipEntry& x) { return x.name.starts_with("ui/_app"); });
                    publish_raw(w, e);
                  },
                  "Alpha UI archive is missing its application files"});
  rows.push_back({"release_json_of_another_channel",
                  [](AlphaUiWorld& w) {
                    auto e = minimal_raw();
                    e[0].data = release_json(2);
                    // Both names have 8 characters, so the file keeps its size and only its
                    // content is wrong.
                    e[0].data.replace(e[0].data.find("alpha-ui"), 8, "beta-ui!");
                    publish_raw(w, e);
                  },
                  "Alpha UI archive metadata does not match its manifest"});
  return rows;
}

// All rows share one world. That works only while a refused generation 2 is not recorded as
// failed; otherwise the next row's check would offer nothing.
TEST_F(InstallTest, RefusedInstallsChangeNothing) {
  make_active(1);
  for (const auto& row : refusals()) {
    SCOPED_TRACE(row.name);
    row.serve(w);
    const auto offered = check();
    ASSERT_TRUE(offered) << offered.error().message;
    ASSERT_TRUE(*offered);
    // The snapshots are taken after the check, because the check itself replaces the offer.
    const std::string state = w.state_text();
    const auto tree = list_tree(w.releases());
    const auto root = served_root();
    const auto offer_before = offer();

    const auto installed = install(2);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, row.message);
    EXPECT_EQ(w.state_text(), state);
    EXPECT_EQ(list_tree(w.releases()), tree);
    EXPECT_EQ(served_root(), root);
    // The offer survives, so the same installation can be tried again without another check.
    EXPECT_EQ(offer(), offer_before);
  }
}

TEST_F(InstallTest, AHigherGenerationConfirmedSinceTheCheckWins) {
  make_active(1);
  w.publish(2);
  ASSERT_TRUE(check().value());
  // Another launch installs and confirms generation 3 meanwhile.
  AlphaUiWorld& world = w;
  auto other = world.new_launch();
  world.publish(3);
  ASSERT_TRUE(check_alpha_ui_release(*other, w.data()).value());
  ASSERT_TRUE(install_alpha_ui_release(*other, w.data(), 3));
  ASSERT_TRUE(confirm_alpha_ui_release(*other, w.data(), 3));
  // The feed goes back to 2, but w's coordinator makes no new check: it still holds the offer from
  // before generation 3 was confirmed.
  w.publish(2);
  const std::string state = w.state_text();
  const auto tree = list_tree(w.releases());
  // The offer was valid when made, so install has to compare 2 with the active 3 in the state file
  // as it is now.
  EXPECT_EQ(install(2).error().message, "This Alpha UI is not newer than the installed release");
  EXPECT_EQ(w.state_text(), state);
  EXPECT_EQ(list_tree(w.releases()), tree);
}

TEST_F(InstallTest, WhatStandsAtTheReleaseFolder) {
  const auto bundle = w.publish(1);
  const fs::path dir = app::alpha_ui_releases_dir(w.data(), bundle.release());
  // Creates the parent only, leaving the release folder's own place free for a file, a link and a
  // folder in turn.
  fs::create_directories(dir.parent_path());
  ASSERT_TRUE(check().value());

  put_file(dir, "a file");
  EXPECT_EQ(install(1).error().message, "Alpha UI installation path is invalid");
  fs::remove(dir);
  // Nothing here creates the target, so the link dangles: a test that follows links would take the
  // place for empty.
  fs::create_directory_symlink(w.dir / "elsewhere", dir);
  EXPECT_EQ(install(1).error().message, "Alpha UI installation path is unsafe");
  fs::remove(dir);

  // A folder that verifies is taken as it is; one that does not is left alone.
  put_file(dir / "release.json", release_json(1));
  put_file(dir / "ui/index.html", "kept");
  EXPECT_EQ(install(1).error().message, "Alpha UI archive is missing its application files");
  // An empty _app folder is enough for the release to verify.
  fs::create_directories(dir / "ui/_app");
  ASSERT_TRUE(install(1));
  // The published page has not replaced this one, so the archive was not unpacked over the folder.
  EXPECT_EQ(get_file(dir / "ui/index.html"), "kept");
}

}  // namespace
}  // namespace tavlo::testing
