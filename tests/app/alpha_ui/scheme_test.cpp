// The "alpha-ui" scheme over a served release folder: one table of requests and answers.

#include <gtest/gtest.h>

#include "app/alpha_ui/alpha_ui_runtime.h"
#include "app/alpha_ui/alpha_ui_scheme.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace tavlo::testing {
namespace {

namespace fs = std::filesystem;

// Puts a small release folder on disk, sets it as the coordinator's served root and sends each
// row's request through serve_alpha_ui_protocol. A row gives the whole expected answer: status,
// type, caching and body. At the end the coordinator returns to the packaged UI, after which the
// same address must answer 404.
constexpr std::string_view kHtml = "text/html; charset=utf-8";
// 31,536,000 seconds are 365 days. Refusals carry this value as well; only the entry page is
// answered with no-store.
constexpr std::string_view kLong = "public, max-age=31536000, immutable";

// One request and its full answer. A HEAD that succeeds has an empty body, while a HEAD that is
// refused keeps its text.
struct Row {
  std::string method;
  std::string url;
  int status;
  std::string content_type;
  std::string cache;
  std::string body;
};

TEST(AlphaUiScheme, RequestsAndAnswers) {
  TempDir dir;
  const fs::path root = dir / "releases/3-0123456789ab/ui";
  put_file(root / "index.html", "<!doctype html>index");
  put_file(root / "_app/immutable/x.js", "js");
  put_file(root / "favicon.ico", "ico");
  // The upper-case extension is not recognised as a script, so the type falls back to
  // application/octet-stream.
  put_file(root / "LOUD.JS", "loud");
  // Lies above the served root; the rows that climb towards it must get 400 and never this text.
  put_file(dir / "secret.txt", "outside");
  app::AlphaUiCoordinator coordinator("launch");
  // Set directly, without the lock, which is fine while no other thread uses this coordinator.
  coordinator.served_root = root;

  // A path that names no file gets the entry page if it has no extension, as /notes/today and the
  // folder /_app do, but x.js gets 404. Dot segments and doubled slashes are accepted inside a
  // path and refused at its start. Escapes are decoded before the path is judged, so %2e%2e counts
  // as a climb, and %ff is refused as it is not valid UTF-8. The host plays no part.
  const std::vector<Row> rows{
      {"GET", "alpha-ui://localhost/", 200, std::string(kHtml), "no-store", "<!doctype html>index"},
      {"GET", "alpha-ui://localhost", 200, std::string(kHtml), "no-store", "<!doctype html>index"},
      {"GET", "alpha-ui://localhost/notes/today?x=1#y", 200, std::string(kHtml), "no-store",
       "<!doctype html>index"},
      {"GET", "alpha-ui://localhost/_app/immutable/x.js", 200, "text/javascript; charset=utf-8",
       std::string(kLong), "js"},
      {"GET", "alpha-ui://localhost/_app/./immutable//x.js", 200, "text/javascript; charset=utf-8",
       std::string(kLong), "js"},
      {"GET", "alpha-ui://other-host/_app/immutable/x.js", 200, "text/javascript; charset=utf-8",
       std::string(kLong), "js"},
      {"GET", "alpha-ui://localhost/favicon.ico", 200, "application/octet-stream",
       std::string(kLong), "ico"},
      {"GET", "alpha-ui://localhost/LOUD.JS", 200, "application/octet-stream", std::string(kLong),
       "loud"},
      {"GET", "alpha-ui://localhost/x.js", 404, "text/plain", std::string(kLong), "Not found"},
      {"GET", "alpha-ui://localhost/_app", 200, std::string(kHtml), "no-store",
       "<!doctype html>index"},
      {"GET", "alpha-ui://localhost/%2e%2e/%2e%2e/secret.txt", 400, "text/plain",
       std::string(kLong), "Invalid path"},
      {"GET", "alpha-ui://localhost/_app/..%2F..%2Fsecret.txt", 400, "text/plain",
       std::string(kLong), "Invalid path"},
      {"GET", "alpha-ui://localhost//x", 400, "text/plain", std::string(kLong), "Invalid path"},
      {"GET", "alpha-ui://localhost/./index.html", 400, "text/plain", std::string(kLong),
       "Invalid path"},
      {"GET", "alpha-ui://localhost/%ff.js", 400, "text/plain", std::string(kLong), "Invalid path"},
      {"POST", "alpha-ui://localhost/", 405, "text/plain", std::string(kLong),
       "Method not allowed"},
      {"HEAD", "alpha-ui://localhost/_app/immutable/x.js", 200, "text/javascript; charset=utf-8",
       std::string(kLong), ""},
      {"HEAD", "alpha-ui://localhost/", 200, std::string(kHtml), "no-store", ""},
      {"HEAD", "alpha-ui://localhost/x.js", 404, "text/plain", std::string(kLong), "Not found"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.url);
    const auto r = app::serve_alpha_ui_protocol(coordinator, row.method, row.url);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.header("content-type"), row.content_type);
    EXPECT_EQ(r.header("cache-control"), row.cache);
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.body, row.body);
    // Three headers were checked by name, so this rules out any further one.
    EXPECT_EQ(r.headers.size(), 3u);
  }

  // After the return to the packaged UI nothing is served.
  ASSERT_TRUE(app::use_packaged_runtime(coordinator, dir.path()));
  // With no served root both methods get the same text: HEAD does not drop the body of a refusal.
  for (const char* method : {"GET", "HEAD"}) {
    const auto r = app::serve_alpha_ui_protocol(coordinator, method, "alpha-ui://localhost/");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Alpha UI is not active");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  }
}

}  // namespace
}  // namespace tavlo::testing
