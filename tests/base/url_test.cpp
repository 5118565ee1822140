#include "base/url.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"

namespace tavlo {
namespace {

using namespace std::string_view_literals;

constexpr std::optional<std::string_view> kFails = std::nullopt;

struct UrlCase {
  std::string_view input;
  std::optional<std::string_view> href;  // what browsers report; nothing when they refuse it
  std::string_view base = {};            // read against this URL when not empty
};

// Every expectation here is also checked against Node's URL class below, so the table cannot
// drift from what a browser reports.
const std::vector<UrlCase>& url_cases() {
  static const std::vector<UrlCase> cases = {
      // case, default ports, surrounding white space
      {"  HTTPS://EXAMPLE.com:443/a/../b?q#f ", "https://example.com/b?q#f"},
      {"http://example.com", "http://example.com/"},
      {"HTTP://Example.COM:80/", "http://example.com/"},
      {"http://example.com:8080/", "http://example.com:8080/"},
      {"https://example.com:80/", "https://example.com:80/"},
      {"http://example.com:/x", "http://example.com/x"},
      {"http://example.com:0/", "http://example.com:0/"},
      {"http://example.com:65535/", "http://example.com:65535/"},
      {"http://example.com:65536/", kFails},
      {"http://example.com:8a/", kFails},
      {"http://example.com:00080/", "http://example.com/"},
      {"ws://example.com:80/", "ws://example.com/"},
      {"wss://example.com:443/", "wss://example.com/"},
      {"ftp://example.com:21/x", "ftp://example.com/x"},
      // dot segments
      {"http://a/b/c/./../../g", "http://a/g"},
      {"http://a/b/c/..", "http://a/b/"},
      {"http://a/b/c/.", "http://a/b/c/"},
      {"http://a/b/%2e%2E/c", "http://a/c"},
      {"http://a/b/.%2e/c", "http://a/c"},
      {"http://a/b/%2E./c", "http://a/c"},
      {"http://a/b/%2e/c", "http://a/b/c"},
      {"http://a/../../..", "http://a/"},
      {"http://a/b/..%2f/c", "http://a/b/..%2f/c"},
      // percent-encoding of path, query and fragment
      {"http://a/b c/\"d\"/<e>/`f`/{g}/^|", "http://a/b%20c/%22d%22/%3Ce%3E/%60f%60/%7Bg%7D/^|"},
      {"http://a/?q=a b\"c'<d>#e f\"`", "http://a/?q=a%20b%22c%27%3Cd%3E#e%20f%22%60"},
      {"foo://h/?q='x'", "foo://h/?q='x'"},
      {"http://a/%zz/%41/ö", "http://a/%zz/%41/%C3%B6"},
      {"http://a/#f ö", "http://a/#f%20%C3%B6"},
      {"http://a/b/c/..?x", "http://a/b/?x"},
      {"http://a/?", "http://a/?"},
      {"http://a/#", "http://a/#"},
      {std::string_view("http://a/\x7f\0", 11), "http://a/%7F"},
      // IPv4
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://0x00000000000000000000000000001/", "http://0.0.0.1/"},
      {"http://4294967296/", kFails},
      {"http://99999999999999999999999/", kFails},
      {"http://1.2.3.4.5/", kFails},
      {"http://1.2.3.256/", kFails},
      {"http://256.1.1.1/", kFails},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://foo.0x/", kFails},
      {"http://foo.09/", kFails},
      {"http://09.1/", kFails},
      {"http://1..2/", kFails},
      {"http://example.1a/", "http://example.1a/"},
      // IPv6
      {"http://[::1]/", "http://[::1]/"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[1:0:0:0:0:0:0:0]/", "http://[1::]/"},
      {"http://[0:0:0:0:0:0:0:0]/", "http://[::]/"},
      {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://[1:2:3:4:5:6:7:8:9]/", kFails},
      {"http://[::1::]/", kFails},
      {"http://[1:2:3]/", kFails},
      {"http://[::1.2.3]/", kFails},
      {"http://[::1.2.3.04]/", kFails},
      {"http://[g::1]/", kFails},
      {"http://[::1]x/", kFails},
      {"http://[::1/", kFails},
      // internationalised names
      {"http://bücher.example/", "http://xn--bcher-kva.example/"},
      {"http://BÜCHER.Example/", "http://xn--bcher-kva.example/"},
      {"http://ÉXAMPLE.com/É", "http://xn--xample-9ua.com/%C3%89"},
      {"http://faß.de/", "http://xn--fa-hia.de/"},
      {"http://xn--bcher-kva.example/", "http://xn--bcher-kva.example/"},
      {"http://XN--BCHER-KVA.example/", "http://xn--bcher-kva.example/"},
      {"http://xn--a.com/", kFails},
      {"http://ｅｘａｍｐｌｅ．ｃｏｍ/", "http://example.com/"},
      {"http://ex%61mple.com/", "http://example.com/"},
      {"http://%41.com/", "http://a.com/"},
      {"http://Bücher.xn--BCHER-kva.example/", "http://xn--bcher-kva.xn--bcher-kva.example/"},
      {"http://مثال.إختبار/", "http://xn--mgbh0fb.xn--kgbechtv/"},
      {"http://aمثال.com/", kFails},
      {"http://b%C3%BCcher.example/", "http://xn--bcher-kva.example/"},
      {"http://%FF.com/", kFails},
      {"http://a\u200db.com/", kFails},
      {"http://\u00ad/", kFails},
      // host characters
      {"http://a_b.example/", "http://a_b.example/"},
      {"http://-a-.example/", "http://-a-.example/"},
      {"http://ab--c.example/", "http://ab--c.example/"},
      {"http://a..b/", "http://a..b/"},
      {"http://example.com./", "http://example.com./"},
      {"http://ex ample.com/", kFails},
      {"http://ex<ample.com/", kFails},
      {"http://ex%20ample.com/", kFails},
      {"http://ex%25ample.com/", kFails},
      {"http://ex^ample.com/", kFails},
      // tabs and line breaks anywhere, controls at the ends, backslashes, slashes
      {"http://exa\tm\nple.com/pa\rth", "http://example.com/path"},
      {"ht\ttp://a/", "http://a/"},
      {"\t\nhttp://example.com/ \x01", "http://example.com/"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"http:example.com/x", "http://example.com/x"},
      {"http:/example.com/x", "http://example.com/x"},
      {"http:////example.com/x", "http://example.com/x"},
      {"https:\\example.com", "https://example.com/"},
      // credentials
      {"http://user:pass@example.com/", "http://user:pass@example.com/"},
      {"http://user@example.com/", "http://user@example.com/"},
      {"http://:pass@example.com/", "http://:pass@example.com/"},
      {"http://@example.com/", "http://example.com/"},
      {"http://a@b@example.com/", "http://a%40b@example.com/"},
      {"http://a:b:c@example.com/", "http://a:b%3Ac@example.com/"},
      {"http://us er:p@ss\"@example.com/", "http://us%20er:p%40ss%22@example.com/"},
      // missing hosts and ports
      {"http://user@/", kFails},
      {"http://user@:80/", kFails},
      {"http:///", kFails},
      {"http://", kFails},
      {"http://:80/", kFails},
      {"http://example.com:80:80/", kFails},
      // other schemes
      {"ftp://user:pw@ftp.example.com/pub/", "ftp://user:pw@ftp.example.com/pub/"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"MailTo:Some One@Example.COM?subject=hi there",
       "mailto:Some One@Example.COM?subject=hi%20there"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"file://localhost/etc/hosts", "file:///etc/hosts"},
      {"file://server/share/x", "file://server/share/x"},
      {"file:///C:/Windows/../x", "file:///C:/x"},
      {"file:///C:/..", "file:///C:/"},
      {"file:C|/x", "file:///C:/x"},
      {"file://C|/x", "file:///C:/x"},
      {"file:/x/../y", "file:///y"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"data:text/html,<b>x</b>", "data:text/html,<b>x</b>"},
      {"foo://EXAMPLE.com:99/a/./b/../c", "foo://EXAMPLE.com:99/a/c"},
      {"foo://ex ample/", kFails},
      {"foo://%zz/", "foo://%zz/"},
      {"foo://a:x/", kFails},
      {"foo://[::1]/", "foo://[::1]/"},
      {"foo:/.//x", "foo:/.//x"},
      {"foo://", "foo://"},
      {"foo:/", "foo:/"},
      {"about:blank", "about:blank"},
      // no scheme
      {"example.com", kFails},
      {"/relative/path", kFails},
      {"//example.com/x", kFails},
      {"1http://example.com/", kFails},
      {"ht~tp://example.com/", kFails},
      {"", kFails},
  };
  return cases;
}

// References read against a base, as a page's links are.
const std::vector<UrlCase>& relative_cases() {
  static const std::vector<UrlCase> cases = {
      {"x.css", "https://a.test/dir/x.css", "https://a.test/dir/page.html?q#f"},
      {"../img/b.png", "https://a.test/dir/img/b.png", "https://a.test/dir/sub/page"},
      {"../../../../c", "https://a.test/c", "https://a.test/dir/page"},
      {"/root?x", "https://a.test/root?x", "https://a.test/dir/page?q"},
      {"?other", "https://a.test/dir/page?other", "https://a.test/dir/page?q#f"},
      {"#top", "https://a.test/dir/page?q#top", "https://a.test/dir/page?q#f"},
      {"", "https://a.test/dir/page?q", "https://a.test/dir/page?q#f"},
      {"  \t./a b\n ", "https://a.test/dir/a%20b", "https://a.test/dir/page"},
      {".", "https://a.test/dir/", "https://a.test/dir/page"},
      {"..", "https://a.test/", "https://a.test/dir/page"},
      {"//cdn.test/s.js", "https://cdn.test/s.js", "https://a.test/dir/page"},
      {"\\\\cdn.test\\s.js", "https://cdn.test/s.js", "https://a.test/dir/page"},
      {"\\x\\y", "https://u:p@a.test:8443/x/y", "https://u:p@a.test:8443/dir/page"},
      {"http:rel", "http://a.test/dir/rel", "http://a.test/dir/page"},
      {"HTTP:/abs", "http://a.test/abs", "http://a.test/dir/page"},
      {"http:rel", "http://rel/", "https://a.test/dir/page"},
      {"https://other.test/x", "https://other.test/x", "https://a.test/dir/page"},
      {"mailto:x@y", "mailto:x@y", "https://a.test/dir/page"},
      {"//[::1]:99/x", "https://[::1]:99/x", "https://a.test/"},
      {"//bad host/", kFails, "https://a.test/"},
      {"//a.test:99999/", kFails, "https://a.test/"},
      {"%2e%2E/x", "https://a.test/x", "https://a.test/dir/page"},
      {"x", "foo://h/a/x", "foo://h/a/b"},
      {"//h2/x", "foo://h2/x", "foo://h/a/b"},
      {"x", kFails, "mailto:a@b"},
      {"#f", "mailto:a@b#f", "mailto:a@b"},
      {"c", "file:///a/c", "file:///a/b"},
  };
  return cases;
}

std::optional<std::string> href_of(std::string_view input, std::string_view base = {}) {
  std::expected<Url, UrlError> url = parse_url(base.empty() ? input : base);
  if (url && !base.empty()) url = resolve_url(*url, input);
  if (!url) return std::nullopt;
  return url->href();
}

std::string show(const std::optional<std::string_view>& href) {
  return href ? std::string(*href) : "(parse failure)";
}

TEST(Url, MatchesTheTable) {
  for (const auto* cases : {&url_cases(), &relative_cases()}) {
    for (const UrlCase& c : *cases) {
      const auto got = href_of(c.input, c.base);
      EXPECT_EQ(show(got), show(c.href)) << "input: " << c.input << " base: " << c.base;
    }
  }
}

// JSON text of `value`: enough escaping for the table's inputs (controls, quotes, backslashes).
std::string json_string(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", u);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// What Node's URL class (the browsers' rules) makes of each input: one line per input, "OK href"
// or "FAIL". Nothing when node cannot be run.
std::optional<std::vector<std::string>> node_hrefs(const std::vector<UrlCase>& cases) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) return std::nullopt;
  testing::TempDir dir("tavlo-url");
  std::string json = "[";
  for (const UrlCase& c : cases) {
    if (json.size() > 1) json += ',';
    json += "[" + json_string(c.input) + "," + json_string(c.base) + "]";
  }
  testing::put_file(dir / "inputs.json", json + "]");
  testing::put_file(dir / "hrefs.js",
                    "const inputs = JSON.parse(require('fs').readFileSync(0, 'utf8'));\n"
                    "for (const [input, base] of inputs) {\n"
                    "  let line;\n"
                    "  try { line = 'OK ' + new URL(input, base || undefined).href; }\n"
                    "  catch { line = 'FAIL'; }\n"
                    "  console.log(line);\n"
                    "}\n");
  const std::string command =
      "node '" + (dir / "hrefs.js").string() + "' < '" + (dir / "inputs.json").string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  std::vector<std::string> lines;
  std::istringstream stream(out);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

TEST(Url, AgreesWithNode) {
  std::vector<UrlCase> cases = url_cases();
  cases.insert(cases.end(), relative_cases().begin(), relative_cases().end());
  const auto lines = node_hrefs(cases);
  ASSERT_TRUE(lines.has_value())
      << "node could not be run: it must be on PATH (scripts/setup.sh installs it)";
  ASSERT_EQ(lines->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto got = href_of(cases[i].input, cases[i].base);
    const std::string ours = got ? "OK " + *got : "FAIL";
    EXPECT_EQ(ours, (*lines)[i]) << "input: " << json_string(cases[i].input)
                                 << " base: " << cases[i].base;
  }
}

TEST(Url, SerialisedFormParsesToItself) {
  for (const UrlCase& c : url_cases()) {
    const auto first = href_of(c.input);
    if (!first) continue;
    EXPECT_EQ(href_of(*first), first) << "input: " << c.input;
  }
}

TEST(Url, ExposesTheParts) {
  auto url = parse_url("HTTPS://us%65r:p%20w@Bücher.example:8443/a/%2e%2e/b?x=1#top");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "us%65r");
  EXPECT_EQ(url->password, "p%20w");
  EXPECT_EQ(url->host, "xn--bcher-kva.example");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/b");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "top");

  auto mail = parse_url("mailto:someone@example.com");
  ASSERT_TRUE(mail.has_value());
  EXPECT_EQ(mail->scheme, "mailto");
  EXPECT_FALSE(mail->host.has_value());
  EXPECT_EQ(mail->path, "someone@example.com");

  auto file = parse_url("file:///etc/passwd");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->host, "");
  EXPECT_FALSE(file->query.has_value());
}

TEST(Url, ReportsWhyItFailed) {
  const std::pair<std::string_view, UrlError> cases[] = {
      {"example.com", UrlError::missing_scheme},     {"http://", UrlError::missing_host},
      {"http://user@/", UrlError::missing_host},     {"http://ex ample/", UrlError::invalid_host},
      {"http://1.2.3.256/", UrlError::invalid_host}, {"http://[1:2]/", UrlError::invalid_ipv6},
      {"http://a:99999/", UrlError::invalid_port},   {"http://a/\xff", UrlError::invalid_encoding},
  };
  for (const auto& [input, error] : cases) {
    auto url = parse_url(input);
    ASSERT_FALSE(url.has_value()) << input;
    EXPECT_EQ(url.error(), error) << input;
  }
}

std::string repeat(std::string_view part, std::size_t times) {
  std::string out;
  out.reserve(part.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

// Names that need IDNA mapping are bounded at 64 KiB; plain ASCII names are not.
TEST(Url, BoundsMappedHostNames) {
  const std::string at_bound = repeat("\xC3\xBC.", 64 * 1024 / 3) + "a";  // "ü." ...
  ASSERT_EQ(at_bound.size(), 64u * 1024);
  const auto mapped = href_of("http://" + at_bound + "/");
  ASSERT_TRUE(mapped.has_value());
  EXPECT_TRUE(mapped->starts_with("http://xn--tda.xn--tda.")) << mapped->substr(0, 40);
  EXPECT_FALSE(href_of("http://" + at_bound + "a/").has_value());
  EXPECT_TRUE(href_of("http://" + repeat("a.", 64 * 1024) + "/").has_value());
}

// Ten megabytes of each shape that could make a careless parser quadratic or deep. A quadratic
// step on this size would run for hours, so the generous bound cannot flake on a slow machine.
TEST(Url, HostileInputStaysLinear) {
  constexpr std::size_t kSize = 10 << 20;
  struct Shape {
    std::string input;
    std::string_view expect;  // the start of the href, "FAIL", or "" when either is right
  };
  const Shape shapes[] = {
      {"http://a/" + repeat("../", kSize / 3), "http://a/"},
      {"http://a/" + repeat("%2e%2E/", kSize / 7), "http://a/"},
      {"http://a/" + repeat("b/", kSize / 2), "http://a/b/b/"},
      {"http://a/" + repeat("b/../", kSize / 5), "http://a/"},
      {"http://" + repeat("a", kSize) + "/", "http://aaaa"},
      {"http://" + repeat("a.", kSize / 2) + "1/", "FAIL"},
      {"http://" + repeat("@", kSize) + "a/", "http://%40%40"},
      {"http://[" + repeat("1:", kSize / 2) + "]/", "FAIL"},
      {"http://a/?" + repeat("<>", kSize / 2), "http://a/?%3C%3E"},
      {"http://a" + repeat("\t\n", kSize / 2) + "/", "http://a/"},
      {repeat(" ", kSize) + "http://a/" + repeat(" ", kSize), "http://a/"},
      {"http://" + repeat("ü", kSize / 2) + "/", ""},
      {"http://" + repeat("ü.", kSize / 3) + "/", ""},
      {"http://" + repeat("xn--bcher-kva.", kSize / 14) + "/", "FAIL"},  // over the IDNA bound
      {"http://xn--" + repeat("a", kSize) + "/", ""},
      {"http://" + repeat("\u4e00\u4e01\u4e02\u4e03", kSize / 12) + "/", ""},
  };
  for (const Shape& shape : shapes) {
    const auto start = std::chrono::steady_clock::now();
    const auto href = href_of(shape.input);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(20)) << shape.input.substr(0, 40);
    if (shape.expect == "FAIL") {
      EXPECT_FALSE(href.has_value()) << shape.input.substr(0, 40);
    } else if (!shape.expect.empty()) {
      ASSERT_TRUE(href.has_value()) << shape.input.substr(0, 40);
      EXPECT_TRUE(href->starts_with(shape.expect)) << href->substr(0, 40);
    }
  }
}

}  // namespace
}  // namespace tavlo
