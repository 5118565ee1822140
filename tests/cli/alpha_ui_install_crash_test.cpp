// Crash safety of an Alpha UI installation: a tavlo-invoke child checks, installs and confirms a
// bundle from a feed on 127.0.0.1 and is killed with SIGKILL at a random moment. After every kill
// the next launch's resolve must succeed, leave no unpacking folder behind, and serve only a
// release that has its entry page.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "app/alpha_ui/alpha_ui_runtime.h"
#include "app/alpha_ui/alpha_ui_store.h"
#include "base/uuid.h"
#include "records/garden/alpha_ui_records.h"
#include "support/alpha_ui/alpha_ui_bundles.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace tavlo::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kKills = 100;
constexpr int kBundleFiles = 100;  // enough unpacking for kills to land inside it

// Starts tavlo-invoke --batch with `input` on its standard input.
pid_t start_install(const fs::path& data, const std::string& feed, const std::string& key,
                    const std::string& input) {
  int in[2];
  if (::pipe(in) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[1]);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    const std::string d = data.string();
    ::execl(TAVLO_INVOKE_BIN, TAVLO_INVOKE_BIN, "--app-data", d.c_str(), "--alpha-ui-feed",
            feed.c_str(), "--alpha-ui-key", key.c_str(), "--batch", nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  return pid;
}

std::vector<BundleFile> many_files(std::uint64_t generation) {
  std::vector<BundleFile> extra;
  for (int i = 0; i < kBundleFiles; ++i)
    extra.push_back({"ui/_app/f" + std::to_string(i) + ".js",
                     std::string(2048, static_cast<char>('a' + i % 26))});
  return minimal_ui_files(generation, extra);
}

TEST(AlphaUiInstallCrash, KilledInstallsNeverLeaveAHalfRelease) {
  TempDir dir("tavlo-alpha-crash");
  LoopbackFeed feed;
  TestSigner signer;
  std::mt19937 random(std::random_device{}());

  auto publish_and_run = [&](std::uint64_t generation) {
    const std::string bytes = zip_files(many_files(generation));
    feed.publish(manifest_for(feed.base(), generation, bytes, signer), bytes);
    return start_install(dir.path(), feed.base(), signer.key_base64(),
                         "check_alpha_ui\ninstall_alpha_ui {\"request\":{\"generation\":" +
                             std::to_string(generation) +
                             "}}\nconfirm_alpha_ui_healthy {\"request\":{\"generation\":" +
                             std::to_string(generation) + "}}\n");
  };
  // One install left to finish sets the span in which the kills land.
  const auto started = std::chrono::steady_clock::now();
  const pid_t first = publish_and_run(1);
  int status = 0;
  ::waitpid(first, &status, 0);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  ASSERT_TRUE(fs::exists(dir / "alpha-ui/releases"));

  int served = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    const pid_t child = publish_and_run(static_cast<std::uint64_t>(kill) + 2);
    std::uniform_int_distribution<long> delay(0, span.count());
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);

    app::AlphaUiCoordinator next(new_time_uuid_text());
    next.feed_override = app::AlphaUiCoordinator::FeedOverride{feed.base(), signer.key_base64()};
    const auto boot = app::resolve_alpha_ui_runtime(next, dir.path(), "tavlo://localhost/");
    ASSERT_TRUE(boot) << "kill " << kill << ": " << boot.error().message;
    for (const auto& e : fs::directory_iterator(dir / "alpha-ui/releases"))
      ASSERT_FALSE(e.path().filename().string().starts_with(app::kAlphaUiInstallingPrefix))
          << "kill " << kill;
    const auto root = *app::lock_alpha_ui_runtime(next);
    if (root) {
      ++served;
      ASSERT_TRUE(fs::is_regular_file(*root / "index.html")) << "kill " << kill;
    }
    ASSERT_TRUE(
        records::alpha_ui_registry_from_yaml(get_file(app::alpha_ui_state_file(dir.path()))));
  }
  std::cout << kKills << " kills, " << served << " boots served a release\n";
}

}  // namespace
}  // namespace tavlo::testing
