#include "app/web_fetch/capture_fetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "records/web/web_snapshot.h"
#include "support/loopback_http.h"

namespace tavlo::app {
namespace {

using namespace std::chrono_literals;
using testing::http_answer;
using testing::LoopbackHttp;

// Paths -> answers; anything else is a 404.
class Site {
 public:
  // The handler captures this, so a Site has to stay where it was built; moving or copying it
  // would leave the server reading the old object.
  explicit Site(std::map<std::string, std::string> answers)
      : answers_(std::move(answers)), server_([this](const std::string& head) {
          const std::size_t space = head.find(' ');
          // Cuts the target out of the request line: in "GET /r?3 HTTP/1.1" the spaces are at 3
          // and 8, which gives the four characters "/r?3". The next line drops the query, so
          // distinct URLs can share one answer.
          std::string path = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
          path = path.substr(0, path.find('?'));
          auto found = answers_.find(path);
          return found == answers_.end() ? http_answer(404, {}, "nope") : found->second;
        }) {}

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + std::string(path);
  }
  const LoopbackHttp& server() const { return server_; }

  // Builds fresh state whose page origin is this server; /page itself need not be served, as it
  // just sets the origin that receives the cookies. The budget starts running at this call, so
  // make the fetch right before using it.
  CaptureFetch fetch(std::chrono::milliseconds budget = 8000ms) const {
    CaptureFetch f;
    f.page_url = *parse_url(url("/page"));
    f.cookies = [](const Url&) -> Result<std::string> { return std::string("a=1; b=2"); };
    f.deadline = std::chrono::steady_clock::now() + budget;
    return f;
  }

 private:
  // Has to stay declared before server_: members are built in this order and destroyed in reverse,
  // so the map exists for as long as the handler can read it.
  std::map<std::string, std::string> answers_;
  LoopbackHttp server_;
};

std::string css(std::string body) {
  return http_answer(200, {"Content-Type: text/css"}, std::move(body));
}
// Spells out the expected value. The type goes in verbatim, so a stray space in a server's
// Content-Type has to show up here too.
std::string data_url(std::string_view mime, std::string_view body) {
  return "data:" + std::string(mime) + ";base64," + base64_encode(body);
}

TEST(CaptureFetchParts, ScansCssReferences) {
  using Refs = std::vector<std::pair<std::string, std::string>>;
  // Each pair holds the whole reference as written and the URL inside it, without quotes or outer
  // blanks. A quoted ")" does not end the reference, a backslash protects the next character but
  // stays in the result, and uppercase URL( is not matched.
  EXPECT_EQ(
      scan_css_url_refs("a{b:url( 'x.png' )} c{d:url(\"q)\\\")\")} e{f:url(g\\)h)} URL(no)"),
      (Refs{
          {"url( 'x.png' )", "x.png"}, {"url(\"q)\\\")\")", "q)\\\")"}, {"url(g\\)h)", "g\\)h"}}));
  // Empty references are reported too, with an empty URL, and so reach the code that resolves
  // them.
  EXPECT_EQ(scan_css_url_refs("url() url(\"\")"), (Refs{{"url()", ""}, {"url(\"\")", ""}}));
  // An unterminated reference ends the scan, with everything after it.
  EXPECT_EQ(scan_css_url_refs("url(a) url('b) url(c)"), (Refs{{"url(a)", "a"}}));
  std::string many;
  for (int i = 0; i < 600; ++i) many += "url(" + std::to_string(i) + ")";
  // References are numbered from 0, so "511" as the last one means that the scan stopped after 512
  // of the 600.
  const auto refs = scan_css_url_refs(many);
  ASSERT_EQ(refs.size(), kCaptureMaxCssRefs);
  EXPECT_EQ(refs.back().second, "511");
}

TEST(CaptureFetch, InlinesResourcesOnceWithCookiesForThePageOrigin) {
  // A second server differs from the first in its port alone, which is enough to make it another
  // origin.
  LoopbackHttp other(
      [](const std::string&) { return http_answer(200, {"Content-Type: image/png"}, "PNG"); });
  // In /a.css only the first reference can be fetched, relative to the sheet; the fragment and the
  // data URL stay as they are. /moved shows that a redirect is not followed: its own body is used.
  // /plain.css has a blank before the semicolon, so its type becomes "text/css " and it is not
  // treated as a stylesheet, while the charset parameter of /utf.css does no harm.
  Site site({{"/a.css", css("b{background:url(img/x.gif)} c{mask:url(#m)} d{e:url(data:x)}")},
             {"/img/x.gif", http_answer(200, {"Content-Type: image/gif"}, "GIF")},
             {"/moved",
              http_answer(301, {"Location: /elsewhere", "Content-Type: text/plain"}, "moved body")},
             {"/plain.css", http_answer(200, {"Content-Type: text/css ;x"}, "p{q:url(img/x.gif)}")},
             {"/utf.css",
              http_answer(200, {"Content-Type: text/css; charset=utf-8"}, "u{v:url(img/x.gif)}")}});
  const std::string other_png = "http://127.0.0.1:" + std::to_string(other.port()) + "/o.png";
  // /a.css is listed twice so that the second use has to come from the cache.
  const std::vector<std::string> resources = {site.url("/a.css"),   other_png,
                                              site.url("/a.css"),   site.url("/moved"),
                                              site.url("/missing"), site.url("/plain.css"),
                                              site.url("/utf.css")};
  std::string html;
  // The slash belongs to the placeholder and the ">" does not, so the replaced text ends right
  // before the ">".
  for (std::size_t i = 0; i < resources.size(); ++i)
    html += "<x src=tavlo-resource://" + std::to_string(i) + "/>";
  CaptureFetch fetch = site.fetch();
  inline_capture_resources(html, resources, fetch);

  const std::string gif = data_url("image/gif", "GIF");
  // An inlined reference is rewritten with double quotes around the data URL, even though the
  // original had none. The Base64 is taken after that rewrite.
  const std::string sheet =
      data_url("text/css", "b{background:url(\"" + gif + "\")} c{mask:url(#m)} d{e:url(data:x)}");
  EXPECT_EQ(html, "<x src=" + sheet + "><x src=" + data_url("image/png", "PNG") +
                      "><x src=" + sheet + "><x src=" + data_url("text/plain", "moved body") +
                      "><x src=" + site.url("/missing") +
                      "><x src=" + data_url("text/css ", "p{q:url(img/x.gif)}") +
                      "><x src=" + data_url("text/css", "u{v:url(\"" + gif + "\")}") + ">");
  EXPECT_EQ(fetch.warnings,
            std::vector<std::string>{"Resource unavailable: " + site.url("/missing") +
                                     ": HTTP status 404 for url (" + site.url("/missing") + ")"});
  // a.css and x.gif were requested once each; the same origin carried the browser's cookies.
  const auto requests = site.server().requests();
  // The six are a.css, x.gif, moved, missing, plain.css and utf.css; x.gif is used by two sheets
  // but requested once.
  ASSERT_EQ(requests.size(), 6u);
  for (const std::string& r : requests)
    EXPECT_NE(r.find("\r\nCookie: a=1; b=2\r\n"), std::string::npos) << r;
  ASSERT_EQ(other.requests().size(), 1u);
  // Another origin still gets a Cookie header, but an empty one, so the page's cookies do not leak
  // to it.
  EXPECT_NE(other.requests()[0].find("\r\nCookie:\r\n"), std::string::npos) << other.requests()[0];
  // Bodies as read (the 404's is not counted); rewriting a stylesheet does not change the total.
  EXPECT_EQ(fetch.total,
            std::string("b{background:url(img/x.gif)} c{mask:url(#m)} d{e:url(data:x)}").size() +
                3 + 3 + 10 + 2 * std::string("p{q:url(img/x.gif)}").size());
}

TEST(CaptureFetch, StylesheetRecursionStopsAtItsLimits) {
  // The first two references of /self.css both lead back to the sheet itself, since an empty URL
  // resolves to its base. At that point the sheet has been attempted but is not yet cached, and
  // that is what gets refused. The third cannot be parsed as a URL.
  std::map<std::string, std::string> answers = {
      {"/self.css", css("a{b:url(self.css)} c{d:url()} e{f:url(//[bad/x)}")}};
  // s0 -> s1 -> ... -> s6: five levels below s0 are inlined, the sixth reference is refused.
  for (int i = 0; i < 6; ++i)
    answers["/s" + std::to_string(i) + ".css"] =
        css("x{y:url(s" + std::to_string(i + 1) + ".css)}");
  answers["/s6.css"] = css("z{}");
  Site site(answers);
  CaptureFetch fetch = site.fetch();
  auto self = fetch_capture_resource(fetch, site.url("/self.css"), 0);
  ASSERT_TRUE(self.has_value());
  // A refused reference costs a warning, not the sheet: its text stays as written and the fetch
  // succeeds. Warnings quote the reference as it stands in the CSS, hence the empty name in the
  // second one.
  EXPECT_EQ(**self, data_url("text/css", "a{b:url(self.css)} c{d:url()} e{f:url(//[bad/x)}"));
  EXPECT_EQ(fetch.warnings, (std::vector<std::string>{
                                "CSS resource unavailable: self.css: Resource recursion limit",
                                "CSS resource unavailable: : Resource recursion limit",
                                "CSS resource unavailable: //[bad/x: invalid IPv6 address"}));
  // The same state goes on to the chain, so the old warnings have to go before the next
  // comparison.
  fetch.warnings.clear();
  auto chain = fetch_capture_resource(fetch, site.url("/s0.css"), 0);
  ASSERT_TRUE(chain.has_value());
  // Just one warning appears: s4.css keeps its reference to s5.css and is itself a success for the
  // sheets above it.
  EXPECT_EQ(fetch.warnings,
            std::vector<std::string>{"CSS resource unavailable: s5.css: Resource recursion limit"});
  // s0..s4 were fetched; s5 is fetched at depth 5 only to be refused before any request.
  EXPECT_EQ(site.server().requests().size(), 6u);
}

TEST(CaptureFetch, BudgetsAndRefusals) {
  // Exactly at the limit for one resource: /max is accepted and /big, one byte longer, is not.
  const std::string five_mib(kCaptureResourceMaxBytes, 'a');
  Site site({{"/big", http_answer(200, {"Content-Type: application/octet-stream"}, five_mib + "a")},
             {"/max", http_answer(200, {}, five_mib)},
             {"/bad.css", css("\xc3(")},
             {"/lead.css", http_answer(200, {"Content-Type:  text/css"}, "a{b:url(x)}")}});
  CaptureFetch fetch = site.fetch();
  // Reduces a result to one comparable string. All calls share fetch, so bodies, attempts and
  // cache entries pile up from one expectation to the next.
  auto err = [&](std::string_view url, unsigned depth = 0) {
    auto r = fetch_capture_resource(fetch, url, depth);
    return r ? std::string("(data)") : r.error().message;
  };
  EXPECT_EQ(err(site.url("/big")), "Resource exceeds capture budget");
  EXPECT_EQ(err(site.url("/max")), "(data)");
  // The call above stored this entry. Without a Content-Type the data URL falls back to
  // application/octet-stream.
  EXPECT_TRUE(fetch.cache[site.url("/max")]->starts_with("data:application/octet-stream;base64,"));
  // 0xC3 opens a two-byte sequence and "(" cannot continue it, so the error covers one byte at
  // index 0.
  EXPECT_EQ(err(site.url("/bad.css")), "invalid utf-8 sequence of 1 bytes from index 0");
  // A content type with a leading space of its own is no stylesheet and keeps the space.
  auto lead = fetch_capture_resource(fetch, site.url("/lead.css"), 0);
  ASSERT_TRUE(lead.has_value());
  EXPECT_EQ(**lead, "data: text/css;base64," + base64_encode("a{b:url(x)}"));
  EXPECT_EQ(err("ftp://127.0.0.1/x"), "Unsupported resource URL");
  EXPECT_EQ(err("not a url"), "relative URL without a base");
  EXPECT_EQ(err("http://127.0.0.1/" + std::string(kCaptureResourceUrlMaxBytes, 'a')),
            "Resource URL exceeds 8 KiB");
  // This URL has not been tried before, so the refusal comes from the depth and not from the set
  // of attempts.
  EXPECT_EQ(err(site.url("/other"), 5), "Resource recursion limit");
  // The total budget: what is left is less than another 5 MiB body.
  fetch.total = kCaptureTotalMaxBytes - kCaptureResourceMaxBytes + 1;
  // Both have to be emptied: a cached /max would be answered without a fetch, and an attempted URL
  // without a cache entry is refused as recursion. The total set above leaves 5 MiB less one byte.
  fetch.cache.clear();
  fetch.attempted.clear();
  EXPECT_EQ(err(site.url("/max")), "Resource exceeds capture budget");
  // Cookies that cannot be read fail a same-origin fetch.
  fetch.cookies = [](const Url&) -> Result<std::string> { return fail("Browser is unavailable"); };
  // The callback's own message comes through, not the 404 that this path would have given.
  EXPECT_EQ(err(site.url("/cookie")), "Browser is unavailable");
  // 512 distinct attempts, then no more.
  fetch.cookies = [](const Url&) -> Result<std::string> { return std::string(); };
  fetch.attempted.clear();
  // The filler entries leave room for one more: /big is attempt 512 and gets as far as the size
  // check, /max2 would be 513 and is turned away first.
  for (int i = 0; i < 511; ++i) fetch.attempted.insert("u" + std::to_string(i));
  EXPECT_EQ(err(site.url("/big")), "Resource exceeds capture budget");
  EXPECT_EQ(err(site.url("/max2")), "Resource recursion limit");
}

// Base64 turns 3 bytes into 4, so each 5 MiB body becomes about 6.7 MiB. Four make about 26.7 MiB
// and fit, a fifth would bring it to about 33.3 MiB.
TEST(CaptureFetch, SizeLimitsAndRestoredUrls) {
  // Five 5 MiB bodies fit the 32 MiB fetch budget, but not their Base64 in 32 MiB of HTML.
  const std::string body(kCaptureResourceMaxBytes, 'b');
  // Encoded, this image takes about 1.33 MiB, too much to add to a sheet that already holds 4 MiB
  // of blanks under a 5 MiB limit.
  const std::string big_image(std::size_t{1} << 20, 'i');
  Site site(
      {{"/r", http_answer(200, {}, body)},
       {"/trap", http_answer(200, {"Content-Type: x/tavlo-resource://1/"}, "t")},
       {"/big.css", css(std::string(4u << 20, ' ') + "a{b:url(img.png)} c{d:url(small.png)}")},
       {"/img.png", http_answer(200, {}, big_image)},
       {"/small.png", http_answer(200, {}, "s")}});
  std::vector<std::string> resources;
  // The queries make five separate cache keys, while Site answers them all with the same body.
  for (int i = 0; i < 5; ++i) resources.push_back(site.url("/r?" + std::to_string(i)));
  std::string html;
  for (std::size_t i = 0; i < resources.size(); ++i)
    html += "tavlo-resource://" + std::to_string(i) + "/ ";
  CaptureFetch fetch = site.fetch();
  inline_capture_resources(html, resources, fetch);
  EXPECT_EQ(fetch.warnings, std::vector<std::string>{
                                "Resource omitted to keep HTML within 32 MiB: " + resources[4]});
  EXPECT_LE(html.size(), kCaptureHtmlMaxBytes);
  EXPECT_TRUE(html.ends_with(" " + resources[4] + " ")) << html.substr(html.size() - 100);

  // A failed resource comes back as its own URL, written for an attribute; placeholder text
  // inside an inlined value is left alone; unknown indexes stay.
  const std::string odd = site.url("/a&b\"c");
  // Index 7 is out of range, 01 has a leading zero and the last one lacks its closing slash, so
  // none of the three counts as a placeholder. /trap puts placeholder text into its own data URL,
  // which would be replaced again if the output were rescanned.
  std::string page =
      "<a href=\"tavlo-resource://0/\"><b src=tavlo-resource://1/>tavlo-resource://7/"
      "tavlo-resource://01/tavlo-resource://1";
  CaptureFetch second = site.fetch();
  inline_capture_resources(page, {odd, site.url("/trap")}, second);
  EXPECT_EQ(page, "<a href=\"" + site.url("/a&amp;b&quot;c") +
                      "\"><b src=data:x/tavlo-resource://1/;base64,dA==>" +
                      "tavlo-resource://7/tavlo-resource://01/tavlo-resource://1");

  // A stylesheet whose inlined image would take it past 5 MiB keeps that reference.
  CaptureFetch third = site.fetch();
  auto sheet = fetch_capture_resource(third, site.url("/big.css"), 0);
  ASSERT_TRUE(sheet.has_value());
  // The limit is applied per reference: img.png is skipped, yet the later and smaller small.png is
  // still inlined, as the decoded text shows.
  EXPECT_EQ(third.warnings, std::vector<std::string>{
                                "CSS resource omitted to keep stylesheet within 5 MiB: img.png"});
  const std::string decoded = *base64_decode((*sheet)->substr((*sheet)->find(',') + 1));
  EXPECT_NE(decoded.find("a{b:url(img.png)}"), std::string::npos);
  EXPECT_NE(decoded.find("c{d:url(\"data:application/octet-stream;base64,cw==\")}"),
            std::string::npos);
}

TEST(CaptureFetch, TricklingServerEndsAtTheDeadline) {
  // One byte every 300 ms: no request may outlive the capture's deadline.
  Site site({{"/r", http_answer(200, {}, "slow body")}});
  // The accessor is const but the Site is not, so the cast is allowed. It has to run before the
  // first request to slow that one down.
  const_cast<LoopbackHttp&>(site.server()).trickle(std::chrono::milliseconds(300));
  CaptureFetch fetch = site.fetch(1500ms);
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> urls = {site.url("/r?0"), site.url("/r?1"), site.url("/r?2")};
  std::string html = "tavlo-resource://0/ tavlo-resource://1/ tavlo-resource://2/";
  inline_capture_resources(html, urls, fetch);
  // At this pace about five bytes arrive in 1500 ms, too few for any answer. Three requests with a
  // full budget each would take 4500 ms, so staying under 2500 ms shows that they share one
  // deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  // Has to be an assertion that ends the test, because the code below reads the first warning and
  // iterates from the second.
  ASSERT_GE(fetch.warnings.size(), 2u) << ::testing::PrintToString(fetch.warnings);
  EXPECT_TRUE(fetch.warnings[0].starts_with("Resource unavailable: " + urls[0] + ": "));
  // The deadline shows either as the loop's own warning or, when less than a millisecond was
  // left for a request, as that resource's "Capture time limit".
  const bool deadline_seen =
      std::any_of(fetch.warnings.begin() + 1, fetch.warnings.end(), [](const std::string& w) {
        return w == "Some resources were omitted after the capture time limit" ||
               w.ends_with(": Capture time limit");
      });
  EXPECT_TRUE(deadline_seen) << ::testing::PrintToString(fetch.warnings);
  EXPECT_EQ(html, urls[0] + " " + urls[1] + " " + urls[2]);
}

TEST(CaptureFetch, DeadlineAndWarningCap) {
  // A fake clock that moves one second per request: the budget runs out after the third.
  Site site({{"/r", http_answer(200, {}, "x")}});
  auto start = std::chrono::steady_clock::now();
  CaptureFetch fetch = site.fetch();
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>(start);
  // Time is derived from the request count: the clock reads 0, 1 and 2 seconds before the first
  // three requests and 3 seconds before the fourth, past the 2.5 second deadline. The lambda
  // refers to site, which therefore has to outlive fetch.
  fetch.now = [clock, &site] {
    return *clock + std::chrono::seconds(site.server().requests().size());
  };
  fetch.deadline = start + 2500ms;
  std::vector<std::string> resources;
  for (int i = 0; i < 6; ++i) resources.push_back(site.url("/r?" + std::to_string(i)));
  resources[1] = site.url("/missing");
  std::string html = "tavlo-resource://0/ tavlo-resource://3/ tavlo-resource://4/";
  inline_capture_resources(html, resources, fetch);
  // The list drives the fetching, not the placeholders: entries 1 and 2 are requested although the
  // HTML does not mention them.
  EXPECT_EQ(site.server().requests().size(), 3u);
  ASSERT_EQ(fetch.warnings.size(), 2u);
  EXPECT_TRUE(fetch.warnings[0].starts_with("Resource unavailable: " + site.url("/missing")));
  EXPECT_EQ(fetch.warnings[1], "Some resources were omitted after the capture time limit");
  EXPECT_EQ(html,
            data_url("application/octet-stream", "x") + " " + resources[3] + " " + resources[4]);

  // 70 failing resources leave 64 warnings, the last one saying more were dropped.
  CaptureFetch failing = site.fetch();
  std::vector<std::string> missing;
  for (int i = 0; i < 70; ++i) missing.push_back(site.url("/gone" + std::to_string(i)));
  std::string page;
  // The page is empty, yet every entry is still tried and can warn.
  inline_capture_resources(page, missing, failing);
  // 63 warnings of their own plus the closing notice; the other 7 failures leave no text.
  ASSERT_EQ(failing.warnings.size(), 64u);
  EXPECT_EQ(failing.warnings.back(), records::kFurtherWarningsOmitted);
}

}  // namespace
}  // namespace tavlo::app
