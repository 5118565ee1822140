// The Alpha UI commands through tavlo-invoke --batch against a feed on 127.0.0.1: one run from
// an empty folder to a confirmed release, then a run that installs without confirming and the
// run after it that rolls the release back.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "alpha_ui_world.h"
#include "records/garden/alpha_ui_records.h"

namespace tavlo::testing {
namespace {

namespace fs = std::filesystem;

// One tavlo-invoke --batch process; call() sends a line and reads its one answer line.
class BatchRun {
 public:
  // Two pipes join the child's stdin and stdout to this process. Each side closes the ends it does
  // not use: a write end left open would keep the reader from ever seeing the end of the stream.
  BatchRun(const AlphaUiWorld& w) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      // The strings need names of their own, as execl takes bare pointers that must stay valid
      // until the program is replaced.
      const std::string data = w.data().string(), feed = w.feed.base(), key = w.signer.key_base64();
      ::execl(TAVLO_INVOKE_BIN, TAVLO_INVOKE_BIN, "--app-data", data.c_str(), "--alpha-ui-feed",
              feed.c_str(), "--alpha-ui-key", key.c_str(), "--batch", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  // Closing to_ ends the child's input, and waitpid then blocks until the process is gone. A run
  // that follows in a later scope therefore never shares the folder with this one.
  ~BatchRun() {
    std::fclose(to_);
    std::fclose(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::string call(const std::string& line) {
    std::fputs((line + "\n").c_str(), to_);
    // Without the flush the line could stay in this side's buffer while both processes wait for
    // each other.
    std::fflush(to_);
    char buf[8192];
    // A child that has ended gives end of file here, so the test fails on the text instead of
    // hanging. An answer must fit in buf, or its rest would be read as the next answer.
    if (!std::fgets(buf, sizeof buf, from_)) return "<no answer>";
    std::string answer = buf;
    if (answer.ends_with('\n')) answer.pop_back();
    return answer;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// Answers are compared as text, so key order and spacing count. The contract is fixed at 11, as in
// the state file below, and not taken from the bundle.
std::string release_answer(const PublishedBundle& b) {
  return "{\"generation\":" + std::to_string(b.manifest.generation) +
         ",\"nativeContract\":11,\"sha256\":\"" + b.manifest.sha256 + "\",\"publishedAt\":\"" +
         b.manifest.published_at +
         "\",\"compressedBytes\":" + std::to_string(b.manifest.compressed_bytes) + "}";
}

TEST(AlphaUiBatch, FromAnEmptyFolderToAConfirmedReleaseAndARollback) {
  AlphaUiWorld w;
  const auto first = w.publish(1);
  {
    BatchRun run(w);
    EXPECT_EQ(
        run.call("resolve_alpha_ui_boot"),
        R"({"source":"packaged","generation":null,"redirectUrl":null,"rollbackNotice":false})");
    EXPECT_EQ(w.state_text(),
              "schema_version: 1\nhost_version: '0.1.23'\nnative_contract: 11\nactive: null\n"
              "pending: null\nprobation: null\nfailed_generations: []\nrollback_notice: false\n");
    // The feed already offers generation 1, but this process has not checked for it yet; the same
    // line succeeds after check_alpha_ui.
    EXPECT_EQ(run.call(R"(install_alpha_ui {"request":{"generation":1}})"),
              "error: Check for this Alpha UI again before installing");
    EXPECT_EQ(run.call("check_alpha_ui"), "{\"release\":" + release_answer(first) + "}");
    EXPECT_EQ(run.call(R"(install_alpha_ui {"request":{"generation":1}})"),
              R"({"activationUrl":"alpha-ui://localhost/"})");
    EXPECT_EQ(run.call("get_alpha_ui_status"),
              R"({"configured":true,"runningSource":"alphaUi","active":)" + release_answer(first) +
                  R"(,"rollbackNotice":false})");
    EXPECT_EQ(run.call(R"(confirm_alpha_ui_healthy {"request":{"generation":1}})"), "null");
    // The first confirmation ended the wait for one, so a repeat is refused.
    EXPECT_EQ(run.call(R"(confirm_alpha_ui_healthy {"request":{"generation":1}})"),
              "error: No Alpha UI is awaiting confirmation");
  }
  const auto second = w.publish(2);
  {
    BatchRun run(w);
    EXPECT_EQ(
        run.call("resolve_alpha_ui_boot"),
        R"({"source":"alphaUi","generation":1,"redirectUrl":"alpha-ui://localhost/","rollbackNotice":false})");
    EXPECT_EQ(run.call("check_alpha_ui"), "{\"release\":" + release_answer(second) + "}");
    EXPECT_EQ(run.call(R"(install_alpha_ui {"request":{"generation":2}})"),
              R"({"activationUrl":"alpha-ui://localhost/"})");
  }
  const fs::path second_dir = app::alpha_ui_releases_dir(w.data(), second.release());
  // Generation 2 is installed but unconfirmed, and its folder outlives the process that installed
  // it. Its removal further down is therefore the work of the next boot.
  EXPECT_TRUE(fs::exists(second_dir / "ui/index.html"));
  {
    BatchRun run(w);
    EXPECT_EQ(
        run.call("resolve_alpha_ui_boot"),
        R"({"source":"alphaUi","generation":1,"redirectUrl":"alpha-ui://localhost/","rollbackNotice":true})");
    EXPECT_FALSE(fs::exists(second_dir));
    // The feed's newest is still generation 2, but it now counts as failed, as the registry below
    // shows, and is not offered again.
    EXPECT_EQ(run.call("check_alpha_ui"), R"({"release":null})");
    EXPECT_EQ(run.call("use_packaged_ui"), R"({"redirectUrl":"tavlo://localhost/"})");
    EXPECT_EQ(run.call(R"(install_alpha_update {"request":{"apkUrl":"https://x/a.apk","sha256":")" +
                       std::string(64, 'a') + "\"}}"),
              "error: Alpha update installation is available on Android");
  }
  const auto registry = records::alpha_ui_registry_from_yaml(w.state_text()).value();
  EXPECT_EQ(registry.failed_generations, (std::vector<std::uint64_t>{2}));
  // The notice stays set on disk after the boot that reported it and after use_packaged_ui.
  EXPECT_TRUE(registry.rollback_notice);
  EXPECT_FALSE(fs::exists(second_dir));
}

}  // namespace
}  // namespace tavlo::testing
