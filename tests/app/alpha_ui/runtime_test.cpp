// Which UI a launch shows: trials that outlive their launch, releases whose files went missing,
// the redirect test, the status, the return to the packaged UI and a build without a feed.

#include <gtest/gtest.h>

#include "alpha_ui_world.h"
#include "app/alpha_ui/alpha_ui_host.h"
#include "app/alpha_ui/alpha_ui_runtime.h"
#include "records/garden/alpha_ui_records.h"
#include "support/tree_snapshot.h"

namespace tavlo::testing {
namespace {

namespace fs = std::filesystem;
using app::AlphaUiBoot;

// Follows one data folder through successive launches, where assigning w.new_launch() to the
// coordinator plays the restart. Installing and confirming change the state file and the served
// root; resolve() is the boot step that reads the state file, settles open trials, drops unusable
// releases and chooses what is served. A new launch serves nothing until resolve() has run. The
// tests compare the boot answer with the registry, the releases folder and the served root, which
// have to agree.
class RuntimeTest : public ::testing::Test {
 protected:
  AlphaUiBoot resolve(std::string_view url = "tavlo://localhost/") {
    auto boot = app::resolve_alpha_ui_runtime(*w.coordinator, w.data(), url);
    EXPECT_TRUE(boot) << boot.error().message;
    // A failed boot step is reported above and then gives a default boot, so the test can go on
    // without reading a missing value.
    return boot.value_or(AlphaUiBoot{});
  }
  // Checks and installs `generation` in the current launch.
  PublishedBundle install(std::uint64_t generation) {
    auto bundle = w.publish(generation);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot stand in a
    // function that returns a bundle.
    EXPECT_TRUE(app::check_alpha_ui_release(*w.coordinator, w.data()).value());
    EXPECT_TRUE(app::install_alpha_ui_release(*w.coordinator, w.data(), generation));
    return bundle;
  }
  PublishedBundle make_active(std::uint64_t generation) {
    auto bundle = install(generation);
    EXPECT_TRUE(app::confirm_alpha_ui_release(*w.coordinator, w.data(), generation));
    return bundle;
  }
  // Reads the state file anew at each call, so it shows what was written and not what a
  // coordinator remembers.
  domain::AlphaUiRegistry registry() {
    return records::alpha_ui_registry_from_yaml(w.state_text()).value();
  }
  fs::path dir_of(const PublishedBundle& b) {
    return app::alpha_ui_releases_dir(w.data(), b.release());
  }

  AlphaUiWorld w;
};

TEST_F(RuntimeTest, EmptyFolderBootsPackagedAndWritesAFreshState) {
  const auto boot = resolve();
  EXPECT_FALSE(boot.alpha_ui);
  EXPECT_FALSE(boot.generation);
  EXPECT_FALSE(boot.redirect_url);
  EXPECT_FALSE(boot.rollback_notice);
  // The boot step itself writes this state; nothing was installed or checked before it.
  EXPECT_EQ(registry(), app::fresh_alpha_ui_registry("0.1.23", 11));
  EXPECT_EQ(*app::lock_alpha_ui_runtime(*w.coordinator), std::nullopt);
}

TEST_F(RuntimeTest, RedirectUnlessTheViewIsAtTheAlphaUiRoot) {
  make_active(3);
  w.coordinator = w.new_launch();
  // Path, query and fragment do not matter, but a port, user information or another host makes a
  // different place. An address that does not parse leads to a redirect, not to an error.
  const std::vector<std::pair<std::string, bool>> rows{
      {"alpha-ui://localhost/", false},
      {"alpha-ui://localhost/index.html?x=1#/notes/", false},
      {"alpha-ui://localhost:8080/", true},
      {"alpha-ui://user@localhost/", true},
      {"alpha-ui://other/", true},
      {"tavlo://localhost/", true},
      {"not a url", true},
  };
  for (const auto& [url, redirects] : rows) {
    const auto boot = resolve(url);
    EXPECT_TRUE(boot.alpha_ui) << url;
    EXPECT_EQ(boot.generation, 3u) << url;
    EXPECT_EQ(boot.redirect_url,
              redirects ? std::optional<std::string>("alpha-ui://localhost/") : std::nullopt)
        << url;
  }
}

TEST_F(RuntimeTest, AnUnconfirmedInstallIsRolledBackByTheNextLaunch) {
  const auto active = make_active(6);
  const auto trial = install(7);
  // The same launch keeps its trial.
  EXPECT_EQ(resolve("alpha-ui://localhost/").generation, 7u);
  // From here release 7 is a trial of a past launch: it is recorded as failed, its folder is
  // removed and 6 is served again.
  w.coordinator = w.new_launch();
  const auto boot = resolve();
  EXPECT_EQ(boot.generation, 6u);
  EXPECT_TRUE(boot.rollback_notice);
  EXPECT_EQ(registry().failed_generations, (std::vector<std::uint64_t>{7}));
  EXPECT_FALSE(fs::exists(dir_of(trial)));
  EXPECT_TRUE(fs::exists(dir_of(active)));
  // The notice stays until a confirmation.
  EXPECT_TRUE(resolve().rollback_notice);
  // Generation 6 is active but not pending, so confirming it again is refused and cannot clear the
  // notice.
  EXPECT_EQ(app::confirm_alpha_ui_release(*w.coordinator, w.data(), 6).error().message,
            "No Alpha UI is awaiting confirmation");
}

TEST_F(RuntimeTest, ReleasesWithoutAnEntryPageAreFailedUntilOneVerifies) {
  const auto active = make_active(1);
  const auto pending = install(2);
  // Another launch sees a pending release whose entry page is gone, and an active one likewise.
  auto reg = registry();
  // Without this the new launch would fail release 2 as an unconfirmed trial, and its missing
  // entry page would never be what decides.
  reg.probation.reset();
  ASSERT_TRUE(app::write_alpha_ui_registry(w.data(), reg));
  fs::remove(dir_of(pending) / "ui/index.html");
  fs::remove(dir_of(active) / "ui/index.html");
  w.coordinator = w.new_launch();
  const auto boot = resolve();
  EXPECT_FALSE(boot.alpha_ui);
  EXPECT_TRUE(boot.rollback_notice);
  // The order shows the order of trying: the pending release 2 first, then the active 1.
  EXPECT_EQ(registry().failed_generations, (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(*app::lock_alpha_ui_runtime(*w.coordinator), std::nullopt);
  EXPECT_TRUE(list_tree(w.releases()).empty());
}

TEST_F(RuntimeTest, StatusFollowsTheServedRoot) {
  const auto bundle = install(4);
  auto status = app::alpha_ui_status(*w.coordinator, w.data()).value();
  EXPECT_TRUE(status.configured);
  EXPECT_TRUE(status.alpha_ui);
  // The release is only pending in the registry at this point; the status calls it active because
  // it is the one being served.
  EXPECT_EQ(status.active, bundle.release());
  ASSERT_TRUE(app::confirm_alpha_ui_release(*w.coordinator, w.data(), 4));
  EXPECT_EQ(app::alpha_ui_status(*w.coordinator, w.data()).value().active, bundle.release());

  w.coordinator = w.new_launch();  // nothing served before the boot step
  status = app::alpha_ui_status(*w.coordinator, w.data()).value();
  // The registry still has 4 as its active release, so the status cannot be taken from the state
  // file alone.
  EXPECT_FALSE(status.alpha_ui);
  EXPECT_EQ(status.active, std::nullopt);
}

TEST_F(RuntimeTest, ConfirmationMustMatchTheTrial) {
  install(5);
  EXPECT_EQ(app::confirm_alpha_ui_release(*w.coordinator, w.data(), 4).error().message,
            "Alpha UI confirmation does not match this launch");
  // Same data folder, other launch id: the generation matches the trial and the launch does not.
  const auto other = w.new_launch();
  EXPECT_EQ(app::confirm_alpha_ui_release(*other, w.data(), 5).error().message,
            "Alpha UI confirmation does not match this launch");
  // Neither refusal used up the trial, so the right launch can still confirm it.
  EXPECT_TRUE(app::confirm_alpha_ui_release(*w.coordinator, w.data(), 5));
}

TEST_F(RuntimeTest, UsePackagedKeepsFailuresAndTheNotice) {
  make_active(1);
  install(2);
  w.coordinator = w.new_launch();
  ASSERT_TRUE(resolve().rollback_notice);
  EXPECT_EQ(app::use_packaged_runtime(*w.coordinator, w.data()).value(), "tavlo://localhost/");
  const auto reg = registry();
  EXPECT_FALSE(reg.active);
  // The failure outlives the return to the packaged UI, so release 2 will not be offered again.
  EXPECT_EQ(reg.failed_generations, (std::vector<std::uint64_t>{2}));
  EXPECT_TRUE(reg.rollback_notice);
  EXPECT_TRUE(list_tree(w.releases()).empty());
  EXPECT_EQ(*app::lock_alpha_ui_runtime(*w.coordinator), std::nullopt);
}

TEST_F(RuntimeTest, ABuildWithoutAFeedTouchesNothing) {
  w.coordinator->feed_override->feed_base = "";
  const auto boot = resolve();
  EXPECT_FALSE(boot.alpha_ui);
  // The boot step wrote a fresh state in the empty folder above; here it does not even create the
  // folder.
  EXPECT_FALSE(fs::exists(w.data() / "alpha-ui"));
  EXPECT_FALSE(app::alpha_ui_status(*w.coordinator, w.data()).value().configured);
  EXPECT_EQ(app::check_alpha_ui_release(*w.coordinator, w.data()).error().message,
            "Alpha UI updates are not enabled in this build");
  // Install looks for an offer first, and without a feed no check can have made one, so the answer
  // is about the missing offer.
  EXPECT_EQ(app::install_alpha_ui_release(*w.coordinator, w.data(), 1).error().message,
            "Check for this Alpha UI again before installing");
}

TEST(PackagedUiContract, ReadsTheBuiltInDocument) {
  EXPECT_EQ(app::check_packaged_ui_contract().value(), 11u);
  // Complete and well formed, but of another schema version: refused by value, like the contract 0
  // below.
  EXPECT_EQ(app::check_ui_contract_document("{\"schemaVersion\":2,\"nativeContract\":11}")
                .error()
                .message,
            "Packaged Alpha UI contract is invalid");
  EXPECT_EQ(
      app::check_ui_contract_document("{\"schemaVersion\":1,\"nativeContract\":0}").error().message,
      "Packaged Alpha UI contract is invalid");
  // A missing field fails while the document is read, so this message has another beginning and
  // names the problem.
  EXPECT_TRUE(app::check_ui_contract_document("{\"schemaVersion\":1}")
                  .error()
                  .message.starts_with("Invalid packaged Alpha UI contract: missing field"));
}

}  // namespace
}  // namespace tavlo::testing
