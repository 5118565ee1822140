/*
 * Runs browser actions against a fake shell whose evaluate callback plays the page, then checks
 * the answer along with the scripts and log lines the shell recorded. Opening a URL creates a
 * child whose page-loaded handler reports the visit and then sends the script that defines the
 * capture function. A capture sends a short call to that function first and turns to the whole
 * script when the answer is "null". An open action has to come before the handler can be called.
 */
#include "app/web/web_browser.h"

#include <gtest/gtest.h>

#include <string>

#include "app/shell/fake_shell_services.h"
#include "records/web/capture_script.h"

namespace tavlo::app {
namespace {

// Keys in the order the answer writes them.
constexpr std::string_view kCapture = R"({"markdown":"# X","title":"X","url":"https://x.org/"})";

// The whole script may hold the same call, so the size bound is what singles out the short one.
bool calls_defined_capture(const std::string& script) {
  return script.size() < 200 && script.find("__tavloCapture()") != std::string::npos;
}

BrowserAction capture_action() { return BrowserAction{"capture", std::nullopt, {}, {}, {}, {}}; }

TEST(WebBrowserAction, LoadedPageReportsItsVisitThenDefinesTheCaptureFunction) {
  FakeShellServices shell;
  shell.evaluate = [](const std::string&) -> std::expected<std::string, std::string> {
    return std::string("null");
  };
  BrowserAction open{"open", std::string("https://x.org/"), {}, {}, {}, {}};
  ASSERT_EQ(run_web_browser_action(shell, open).value(), "{}");
  ASSERT_EQ(shell.children.size(), 1u);
  struct Case {
    const char* name;
    std::string url, title, payload;
  };
  const Case cases[] = {
      {"plain", "https://x.org/", "X", R"({"title":"X","url":"https://x.org/"})"},
      // The page's texts, quoted as JSON strings and made valid UTF-8; nothing of them is read
      // as JSON.
      {"hostile", "https://x.org/?a=\"}", "T\",\"url\":\"evil\xff\n",
       "{\"title\":\"T\\\",\\\"url\\\":\\\"evil\xef\xbf\xbd\\n\","
       "\"url\":\"https://x.org/?a=\\\"}\"}"},
      {"no title", "https://x.org/", "", R"({"title":"","url":"https://x.org/"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell.log.clear();
    shell.scripts.clear();
    // The handler is called by hand, and the same child serves the three cases, so the log and
    // scripts must be cleared before each call.
    shell.children[0].on_page_loaded(c.url, c.title);
    EXPECT_EQ(shell.log, std::vector<std::string>{"emit web:visited " + c.payload});
    // The definition follows the report, so the visit never waits for it,
    ASSERT_EQ(shell.scripts.size(), 1u);
    EXPECT_TRUE(shell.scripts[0].starts_with(records::capture_script()));
    // Defining must not capture yet: a call statement here would already take the capture at load
    // time.
    EXPECT_EQ(shell.scripts[0].find("__tavloCapture();"), std::string::npos);
    // and runs once on the capture's own sample, so that the capture of the page left runs warm.
    EXPECT_NE(shell.scripts[0].find("__tavloCaptureWarmUp();"), std::string::npos);
  }
}

TEST(WebBrowserAction, CaptureCallsTheDefinedFunctionOrRunsTheWholeScript) {
  struct Case {
    const char* name;
    bool defined;
    std::size_t scripts;
  };
  for (const Case& c : {Case{"defined", true, 1}, Case{"not defined yet", false, 2}}) {
    SCOPED_TRACE(c.name);
    FakeShellServices shell;
    shell.child_exists = true;
    shell.evaluate = [&](const std::string& script) -> std::expected<std::string, std::string> {
      // "null" means the page has no such function yet, so the action goes on to the full script
      // and two scripts are counted instead of one.
      if (calls_defined_capture(script)) return std::string(c.defined ? kCapture : "null");
      if (script == records::capture_script_call()) return std::string(kCapture);
      return std::unexpected(std::string("unexpected script"));
    };
    auto answer = run_web_browser_action(shell, capture_action());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, kCapture);
    EXPECT_EQ(shell.scripts.size(), c.scripts);
  }
}

TEST(WebBrowserAction, CaptureErrorsOfTheDefinedFunctionAreAnswered) {
  FakeShellServices shell;
  shell.child_exists = true;
  shell.evaluate = [](const std::string&) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("Browser capture timed out"));
  };
  auto answer = run_web_browser_action(shell, capture_action());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Browser capture timed out");
  // A count of one shows that an error ends the capture, unlike "null", which leads to a second
  // script.
  EXPECT_EQ(shell.scripts.size(), 1u);
}

}  // namespace
}  // namespace tavlo::app
