/*
 * Checks the page title lookup from URL validation through address checks, redirects and answer
 * checks to its time budget. Most tests call the local fetch helper with a seam that fakes name
 * resolution and sends connections to a loopback server, which records the dialled addresses and
 * the requests. error_of then turns the outcome into one string, so success and failure can be
 * compared alike. Because those records grow with each call, counts are read at set points in a
 * test.
 */
#include "app/web_fetch/page_title.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_http.h"

namespace tavlo::app {
namespace {

using namespace std::chrono_literals;
using testing::http_answer;
using testing::LoopbackHttp;

// What the fake resolver returns for a name; it has to pass is_public_ip, or the lookups would end
// before connecting.
constexpr std::string_view kPublic = "93.184.216.34";

// The prefix keeps a page whose HTML happens to equal an error text from passing as that error.
std::string error_of(const Result<std::string>& result) {
  return result ? "(html) " + *result : result.error().message;
}

// Starts the budget at the moment of the call. The test for spent time calls fetch_page_title
// itself, since it needs a start in the past.
Result<std::string> fetch(std::string_view url, const NetSeam& seam,
                          std::chrono::milliseconds budget = kPageTitleBudget) {
  return fetch_page_title(url, std::chrono::steady_clock::now(), seam, budget);
}

// Every name resolves to one public address.
std::vector<std::string> public_names(std::string_view) { return {std::string(kPublic)}; }

TEST(PageTitleUrl, ValidatesLikeTheUi) {
  struct Case {
    std::string url;
    std::string expected;  // href, or the error text
  };
  const std::vector<Case> cases = {
      {"HTTPS://Example.COM/a/../b?q#frag", "https://example.com/b?q"},
      {"http://example.com:8080", "http://example.com:8080/"},
      {"ftp://example.com/", "Page titles require HTTP(S) without credentials"},
      {"https://user@example.com/", "Page titles require HTTP(S) without credentials"},
      {"https://:pw@example.com/", "Page titles require HTTP(S) without credentials"},
      {"mailto:a@b", "Page titles require HTTP(S) without credentials"},
      {"example.com", "Invalid page URL"},
      {"https://exa mple.com/", "Invalid page URL"},
      {"https://e.com/" + std::string(kPageUrlMaxBytes - 14, 'a'), ""},
      {"https://e.com/" + std::string(kPageUrlMaxBytes - 13, 'a'), "Page URL is too long"},
  };
  for (const Case& c : cases) {
    auto url = validate_page_url(c.url);
    const std::string got = url ? url->href() : url.error().message;
    // An empty expectation means that the URL should come back unchanged, which spares the table a
    // second copy of the long one.
    if (c.expected.empty())
      EXPECT_EQ(got, c.url) << c.url.size();
    else
      EXPECT_EQ(got, c.expected) << c.url;
  }
}

TEST(PageTitleUrl, PublicAddresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"93.184.216.34", true},
      {"8.8.8.8", true},
      {"0.1.2.3", false},
      {"10.0.0.1", false},
      {"127.0.0.1", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"100.64.0.1", false},
      {"100.128.0.1", true},
      {"169.254.1.1", false},
      {"172.16.0.1", false},
      {"172.32.0.1", true},
      {"192.168.1.1", false},
      {"192.0.0.8", false},
      {"192.0.2.1", false},
      {"192.88.99.1", false},
      {"198.18.0.1", false},
      {"198.20.0.1", true},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:93.184.216.34", true},
      {"::1", false},
      {"::", false},
      {"fe80::1", false},
      {"fc00::1", false},
      {"ff02::1", false},
      {"2001:db8::1", false},
      {"2002::1", false},
      {"2001:0:1::1", false},
      {"2001:1ff:ffff::1", false},
      {"2001:200::1", true},
      {"3fff::1", false},
      {"3fff:1000::1", true},
      {"2606:4700::1111", true},
      {"4000::1", false},
      {"example.com", false},
      {"", false},
  };
  for (const auto& [address, expected] : cases)
    EXPECT_EQ(is_public_ip(address), expected) << address;
}

TEST(PageTitleFetch, AnswersTheHtmlOverThePinnedAddress) {
  // Mixed case and a quoted charset have to be accepted as UTF-8 HTML.
  LoopbackHttp server([](const std::string&) {
    return http_answer(200, {"Content-Type: TEXT/HTML; Charset=\"UTF-8\""}, "<title>Hi</title>");
  });
  auto html = fetch("http://site.test/page#frag", server.seam(public_names));
  EXPECT_EQ(error_of(html), "(html) <title>Hi</title>");
  // The connection goes to the address that was checked, while the Host header below still carries
  // the name. A second resolution at connect time could give a different, unchecked address.
  EXPECT_EQ(server.dialled(), std::vector<std::string>{std::string(kPublic)});
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string request = server.requests()[0];
  EXPECT_TRUE(request.starts_with("GET /page HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("Host: site.test\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("Accept: text/html\r\n"), std::string::npos) << request;
  // Asks for an unencoded body, because an encoded one is refused later on.
  EXPECT_NE(request.find("Accept-Encoding: identity\r\n"), std::string::npos) << request;
}

TEST(PageTitleFetch, RefusesPrivateAddressesBeforeConnecting) {
  LoopbackHttp server(
      [](const std::string&) { return http_answer(200, {"Content-Type: text/html"}); });
  const std::string refused = "Page host must resolve exclusively to public addresses";
  // One private address spoils the whole host, even with a public one listed first.
  auto mixed = server.seam([](std::string_view) {
    return std::vector<std::string>{"93.184.216.34", "10.0.0.1"};
  });
  EXPECT_EQ(error_of(fetch("http://site.test/", mixed)), refused);
  // All seventeen addresses are public, so their number alone causes the refusal.
  auto seventeen = server.seam([](std::string_view) {
    std::vector<std::string> many;
    for (int i = 1; i <= 17; ++i) many.push_back("93.184.216." + std::to_string(i));
    return many;
  });
  EXPECT_EQ(error_of(fetch("http://site.test/", seventeen)), refused);
  // The seam would give a public address for any name, so these refusals show that address
  // literals are judged by themselves. The host 0x7f.1 is another spelling of 127.0.0.1.
  for (std::string url : {"http://[::ffff:127.0.0.1]/", "http://127.0.0.1:1/",
                          "http://[2001:db8::1]/", "http://0x7f.1/", "http://[::1]/"})
    EXPECT_EQ(error_of(fetch(url, server.seam(public_names))), refused) << url;
  EXPECT_EQ(error_of(fetch("http://nowhere.test/", server.seam([](std::string_view) {
              return std::vector<std::string>{};
            }))),
            "Page host could not be resolved");
  // Covers all the attempts above: each one was refused before a connection was opened.
  EXPECT_TRUE(server.dialled().empty());
  // A global unicast IPv6 literal is dialled as itself.
  LoopbackHttp v6(
      [](const std::string&) { return http_answer(200, {"Content-Type: text/html"}, "ok"); });
  EXPECT_EQ(error_of(fetch("http://[2606:4700::1111]:8080/", v6.seam(public_names))), "(html) ok");
  // The address is recorded without the URL's brackets and port.
  EXPECT_EQ(v6.dialled(), std::vector<std::string>{"2606:4700::1111"});
}

TEST(PageTitleFetch, FollowsRedirectsByHandAndChecksEachTarget) {
  // /hop/N redirects to /hop/N+1 (relative), /end answers.
  LoopbackHttp server([](const std::string& head) {
    if (head.starts_with("GET /end ")) return http_answer(200, {"Content-Type: text/html"}, "end");
    if (head.starts_with("GET /hop/")) {
      // "GET /hop/" is nine characters long, so index 9 is the hop number; this works for a single
      // digit.
      const int n = head[9] - '0';
      // A bare number replaces the last path segment, so "2" sent from /hop/1 means /hop/2. Hop 3
      // leaves the chain by an absolute path and with a 308.
      return http_answer(n == 3 ? 308 : 302,
                         {"Location: " + (n == 3 ? std::string("/end") : std::to_string(n + 1))});
    }
    // Adds one redirect in front of the three from /hop/1, which makes four and exceeds the limit.
    if (head.starts_with("GET /loop ")) return http_answer(301, {"Location: /hop/1"});
    // An empty Location resolves to the same URL, so this one repeats until the limit is reached.
    if (head.starts_with("GET /same ")) return http_answer(307, {"Location: "});
    if (head.starts_with("GET /private "))
      return http_answer(302, {"Location: http://127.0.0.1/x"});
    if (head.starts_with("GET /creds "))
      return http_answer(303, {"Location: http://u:p@site.test/"});
    if (head.starts_with("GET /missing ")) return http_answer(302, {});
    if (head.starts_with("GET /bad ")) return http_answer(302, {"Location: //bad host/"});
    if (head.starts_with("GET /nonascii ")) return http_answer(302, {"Location: /\xc3\xa9"});
    return http_answer(404, {});
  });
  auto seam = server.seam(public_names);
  // 1 -> 2 -> 3 -> end: three redirects, four requests.
  EXPECT_EQ(error_of(fetch("http://site.test/hop/1", seam)), "(html) end");
  // Has to be read before the next fetch, as the server's record keeps growing.
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(error_of(fetch("http://site.test/loop", seam)), "Page title redirect limit exceeded");
  EXPECT_EQ(error_of(fetch("http://site.test/same", seam)), "Page title redirect limit exceeded");
  // The first host passed the address check, so this refusal shows that a redirect target is
  // checked again. The credentials case does the same for URL validation.
  EXPECT_EQ(error_of(fetch("http://site.test/private", seam)),
            "Page host must resolve exclusively to public addresses");
  EXPECT_EQ(error_of(fetch("http://site.test/creds", seam)),
            "Page titles require HTTP(S) without credentials");
  // An absent Location, a blank inside the host and raw non-ASCII bytes all end in the same error.
  for (std::string path : {"missing", "bad", "nonascii"})
    EXPECT_EQ(error_of(fetch("http://site.test/" + path, seam)), "Invalid page redirect") << path;
}

TEST(PageTitleFetch, ChecksTheAnswer) {
  const std::string mib(kPageTitleBodyMaxBytes, 'a');
  struct Case {
    std::string answer;
    std::string expected;
  };
  // A missing charset is accepted, as are us-ascii and utf8, but a missing Content-Type is not.
  // The bytes FF FE fail although their header is fine, so the body is checked as well. A body of
  // exactly the maximum passes and one more byte fails; the announced 1048577 is 1 MiB plus one,
  // with a single byte actually sent. A 304 is rejected like an error and not treated as a
  // redirect.
  const std::vector<Case> cases = {
      {http_answer(200, {"Content-Type: text/html; charset=ISO-8859-1"}, "x"),
       "Page title requires UTF-8 HTML"},
      {http_answer(200, {"Content-Type: text/plain"}, "x"), "Page title requires UTF-8 HTML"},
      {http_answer(200, {}, "x"), "Page title requires UTF-8 HTML"},
      {http_answer(200, {"Content-Type: text/html;charset=us-ascii; q=1"}, "x"), "(html) x"},
      {http_answer(200, {"Content-Type: text/html; charset=utf8"}, "x"), "(html) x"},
      {http_answer(200, {"Content-Type: text/html", "Content-Encoding: gzip"}, "x"),
       "Encoded page titles are unsupported"},
      {http_answer(200, {"Content-Type: text/html", "Content-Encoding: identity"}, "x"),
       "(html) x"},
      {http_answer(200, {"Content-Type: text/html"}, "\xff\xfe"), "Page title requires UTF-8 HTML"},
      {http_answer(200, {"Content-Type: text/html"}, mib), "(html) " + mib},
      {http_answer(200, {"Content-Type: text/html"}, mib + "b"), "Page title HTML is too large"},
      // The announced length is refused before the body is read.
      {http_answer(200, {"Content-Type: text/html", "Content-Length: 1048577"}, "x"),
       "Page title HTML is too large"},
      {http_answer(304, {}), "Page title request was rejected"},
      {http_answer(404, {"Content-Type: text/html"}, "x"), "Page title request was rejected"},
      {"garbage\r\n\r\n", "Could not fetch page title"},
  };
  for (const Case& c : cases) {
    // A new server for each case, so that no answer can carry over.
    LoopbackHttp server([&](const std::string&) { return c.answer; });
    const std::string got = error_of(fetch("http://site.test/", server.seam(public_names)));
    // Comparing just the first 200 characters keeps a failure from printing a mebibyte of text;
    // the size check on the next line covers the rest.
    EXPECT_EQ(got.substr(0, 200), c.expected.substr(0, 200)) << c.answer.substr(0, 120);
    EXPECT_EQ(got.size(), c.expected.size());
  }
}

TEST(PageTitleFetch, KeepsToItsTimeBudget) {
  // Sleeps well past the 300 ms budget, so the client has to give up while the answer is still
  // pending.
  LoopbackHttp server([](const std::string&) {
    std::this_thread::sleep_for(1500ms);
    return http_answer(200, {"Content-Type: text/html"}, "late");
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(
      error_of(fetch_page_title("http://site.test/", start, server.seam(public_names), 300ms)),
      "Could not fetch page title");
  // The bound lies below the server's 1500 ms sleep, so passing means that the client stopped by
  // itself and did not wait for the late answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
  // A lookup whose budget is already spent makes no request.
  EXPECT_EQ(error_of(fetch_page_title("http://site.test/", start - 400ms, server.seam(public_names),
                                      300ms)),
            "Page title lookup timed out");
  // The one request is from the first lookup. The second started 400 ms in the past with 300 ms to
  // spend, so it ended with its own message before connecting.
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace tavlo::app
