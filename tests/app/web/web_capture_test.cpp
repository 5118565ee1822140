/*
 * Builds snapshots of captured pages against loopback HTTP servers that record their requests, so
 * the tests can check what is fetched as well as what is returned. Captures over a limit or
 * without a usable page URL fail before a request goes out. Within the limits, resource
 * placeholders in the HTML are replaced, and the finished HTML then gives the snapshot its id.
 */
#include "app/web/web_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/hash.h"
#include "support/files.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"

namespace tavlo::app {
namespace {

using testing::http_answer;
using testing::LoopbackHttp;

// The port is part of the origin, so two servers on this one host count as different origins.
std::string url_of(const LoopbackHttp& server, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
}

TEST(BuildWebSnapshot, OversizedCapturesAreRefusedBeforeAnyRequest) {
  LoopbackHttp server([](const std::string&) { return http_answer(200, {}, "x"); });
  records::CapturedPage ok{url_of(server, "/page"), "T", "", "<p>tavlo-resource://0/</p>", {}};
  ok.resources.assign(records::kMaxCaptureResources, url_of(server, "/r"));
  // Each copy goes one step past a single limit while the others hold. The resource list already
  // sits at its maximum, so one more push is enough.
  std::vector<records::CapturedPage> refused(3, ok);
  refused[0].resources.push_back(url_of(server, "/r"));
  refused[1].html.assign(records::kMaxCaptureHtmlBytes + 1, 'h');
  refused[2].markdown.assign(records::kMaxCaptureMarkdownBytes + 1, 'm');
  for (const records::CapturedPage& capture : refused) {
    auto snapshot = build_web_snapshot(capture, false);
    ASSERT_FALSE(snapshot.has_value());
    EXPECT_EQ(snapshot.error().message, "This page exceeds web capture limits");
  }
  EXPECT_TRUE(server.requests().empty());
  records::CapturedPage bad_url = ok;
  bad_url.url = "not a url";
  EXPECT_EQ(build_web_snapshot(bad_url, false).error().message, "relative URL without a base");
  EXPECT_TRUE(server.requests().empty());
}

TEST(BuildWebSnapshot, InlinesOtherOriginsAndNamesTheSnapshotByItsDigest) {
  LoopbackHttp page_site([](const std::string&) { return http_answer(200, {}, "same"); });
  LoopbackHttp cdn(
      [](const std::string&) { return http_answer(200, {"Content-Type: image/png"}, "PNG"); });
  const std::string same = url_of(page_site, "/a.png");
  const std::string other = url_of(cdn, "/b.png");
  // The number in a placeholder is an index into the resource list: 0 becomes the page's own
  // /a.png and 1 the other server's /b.png, whose three bytes "PNG" encode to UE5H.
  const records::CapturedPage capture{
      url_of(page_site, "/page"),
      "T",
      "",
      "<img src=\"tavlo-resource://0/\"><img src=\"tavlo-resource://1/\">",
      {same, other}};
  auto snapshot = build_web_snapshot(capture, true);
  ASSERT_TRUE(snapshot.has_value());
  // Without a browser view there are no cookies to send: the page's own origin is not fetched.
  EXPECT_EQ(snapshot->html, "<img src=\"" + same + "\"><img src=\"data:image/png;base64,UE5H\">");
  EXPECT_EQ(snapshot->warnings,
            std::vector<std::string>{"Resource unavailable: " + same + ": Browser is unavailable"});
  EXPECT_TRUE(page_site.requests().empty());
  // The id is the BLAKE3 digest of the final HTML, as b3sum computes it.
  testing::TempDir dir("tavlo-snapshot");
  testing::put_file(dir / "snapshot.html", snapshot->html);
  const std::string command = "b3sum --no-names '" + (dir / "snapshot.html").string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char digest[65] = {};
  const std::size_t read = std::fread(digest, 1, 64, pipe);
  // The exit status is checked before the byte count, so a missing tool is reported as such and
  // not as a short read.
  ASSERT_EQ(::pclose(pipe), 0) << "b3sum (scripts/setup.sh installs it) did not run";
  ASSERT_EQ(read, 64u);
  EXPECT_EQ(snapshot->id, std::string(digest, 64));
  EXPECT_EQ(snapshot->id, blake3_hex(snapshot->html));
}

}  // namespace
}  // namespace tavlo::app
