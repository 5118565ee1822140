// The Alpha UI commands racing on threads, round after round, with the scheme reading the served
// root meanwhile: whatever interleaving happens, the state file stays a valid registry, its
// releases are in the store with their entry page, the served root is one of them, and no
// unpacking folder outlives its installation.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "alpha_ui_world.h"
#include "app/alpha_ui/alpha_ui_runtime.h"
#include "app/alpha_ui/alpha_ui_scheme.h"
#include "records/garden/alpha_ui_records.h"

namespace tavlo::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 1000;
constexpr int kNewLaunchEvery = 50;      // rounds; a new launch rolls an open trial back
constexpr int kPackagedEvery = 7;        // rounds with a return to the packaged UI
constexpr int kChainedConfirmEvery = 4;  // rounds whose confirmation follows its installation

// The store as it must be between operations; empty when it is.
std::string store_fault(const AlphaUiWorld& w, const app::AlphaUiCoordinator& c) {
  const auto registry = records::alpha_ui_registry_from_yaml(w.state_text());
  if (!registry) return "state.yaml does not read: " + registry.error().text();
  if (!domain::validate_alpha_ui_registry(*registry)) return "state.yaml breaks the rules";
  std::vector<fs::path> live;
  for (const auto& r : {registry->active, registry->pending}) {
    if (!r) continue;
    live.push_back(app::alpha_ui_releases_dir(w.data(), r));
    if (!fs::is_regular_file(live.back() / "ui/index.html"))
      return "release without its entry page: " + live.back().string();
  }
  const auto root = *app::lock_alpha_ui_runtime(const_cast<app::AlphaUiCoordinator&>(c));
  if (root && std::find(live.begin(), live.end(), root->parent_path()) == live.end())
    return "served root is no release of the registry: " + root->string();
  if (fs::exists(w.releases()))
    for (const auto& e : fs::directory_iterator(w.releases()))
      if (e.path().filename().string().starts_with(app::kAlphaUiInstallingPrefix))
        return "unpacking folder left: " + e.path().string();
  return "";
}

TEST(AlphaUiRace, RacingCommandsKeepTheStoreConsistent) {
  AlphaUiWorld w;
  std::atomic<int> served{0}, installed{0}, confirmed{0};
  for (int round = 1; round <= kRounds; ++round) {
    const auto generation = static_cast<std::uint64_t>(round);
    w.publish(generation);
    if (round % kNewLaunchEvery == 0) w.coordinator = w.new_launch();
    auto& c = *w.coordinator;
    const fs::path data = w.data();
    std::vector<std::thread> threads;
    threads.emplace_back(
        [&] { (void)app::resolve_alpha_ui_runtime(c, data, "tavlo://localhost/"); });
    std::atomic<bool> install_tried{false};
    threads.emplace_back([&] {
      if (app::check_alpha_ui_release(c, data).value_or(std::nullopt) &&
          app::install_alpha_ui_release(c, data, generation))
        ++installed;
      install_tried = true;
    });
    threads.emplace_back([&] {
      // A confirmation only lands after its release was installed and then launched, which a
      // thread started beside the installation almost never sees; in some rounds this one waits
      // for the installation and launches it itself, still racing every other thread.
      if (round % kChainedConfirmEvery == 0) {
        while (!install_tried) std::this_thread::yield();
        (void)app::resolve_alpha_ui_runtime(c, data, "tavlo://localhost/");
      }
      if (app::confirm_alpha_ui_release(c, data, generation)) ++confirmed;
    });
    threads.emplace_back([&] { (void)app::check_alpha_ui_release(c, data); });
    if (round % kPackagedEvery == 0)
      threads.emplace_back([&] { (void)app::use_packaged_runtime(c, data); });
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i)
        if (app::serve_alpha_ui_protocol(c, "GET", "alpha-ui://localhost/").status == 200) ++served;
    });
    for (auto& t : threads) t.join();
    const std::string fault = store_fault(w, c);
    ASSERT_EQ(fault, "") << "round " << round;
  }
  // A last launch prunes the store down to the registry's releases exactly.
  w.coordinator = w.new_launch();
  ASSERT_TRUE(app::resolve_alpha_ui_runtime(*w.coordinator, w.data(), "tavlo://localhost/"));
  const auto registry = records::alpha_ui_registry_from_yaml(w.state_text()).value();
  std::set<fs::path> expected, present;
  for (const auto& r : {registry.active, registry.pending})
    if (r) expected.insert(app::alpha_ui_releases_dir(w.data(), r));
  if (fs::exists(w.releases()))
    for (const auto& e : fs::directory_iterator(w.releases())) present.insert(e.path());
  EXPECT_EQ(present, expected);
  // The races did let every operation through now and then.
  EXPECT_GT(installed.load(), 0);
  EXPECT_GT(confirmed.load(), 0);
  EXPECT_GT(served.load(), 0);
}

}  // namespace
}  // namespace tavlo::testing
