/*
 * Checks the rules for web page records: the id is the BLAKE3 hex digest of the URL exactly as
 * given, and a URL, title, visit time or stored id that breaks a rule is refused. Records are
 * first built through new_web_page_record, then hand-made WebPage values go to
 * validate_web_page_record, which ties the id to the URL. Bare id text goes to
 * check_web_page_identity, which has no URL to compare with and judges the form alone. Errors are
 * compared by message, because the message shows which rule refused the input.
 */
#include "domain/web_page_identity.h"

#include <gtest/gtest.h>

#include <string>

#include "base/hash.h"

namespace tavlo::domain {
namespace {

using namespace std::string_literals;

const std::string kVisit = "2024-05-01T10:00:00Z";

std::string message_of(const Result<>& r) { return r ? std::string("ok") : r.error().message; }

TEST(WebPageIdentity, DigestOfTheUnchangedUrl) {
  auto page = new_web_page_record("https://example.com/a", "A", kVisit);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->id, blake3_hex("https://example.com/a"));
  EXPECT_EQ(page->url, "https://example.com/a");
  EXPECT_EQ(page->title, "A");
  EXPECT_EQ(page->visited_at, kVisit);
  // No normalisation happens before hashing: a trailing slash or a host in capitals gives another
  // identity, even where a browser would open the same page.
  EXPECT_NE(web_page_identity("https://example.com/a"),
            web_page_identity("https://example.com/a/"));
  EXPECT_NE(web_page_identity("https://example.com/a"), web_page_identity("https://EXAMPLE.com/a"));
}

TEST(WebPageIdentity, RecordChecks) {
  const std::string identity = "Invalid web page identity";
  const std::string timestamp = "Invalid web visit timestamp";
  const std::string prefix = "https://e.com/";
  struct Case {
    std::string url;
    std::string title;
    std::string visited_at;
    std::string expected;
  };
  // Both limits are inclusive and count bytes. The prefix is 14 bytes, so 8178 added characters
  // make a URL of exactly 8192, which passes, and one more is refused.
  const Case cases[] = {
      {prefix + std::string(8192 - prefix.size(), 'x'), "", kVisit, "ok"},
      {prefix + std::string(8193 - prefix.size(), 'x'), "", kVisit, identity},
      {"http://e.com/", std::string(8192, 't'), kVisit, "ok"},
      {"http://e.com/", std::string(8193, 't'), kVisit, identity},
      {"https://e.com/caf\xc3\xa9", "", kVisit, "ok"},
      {"https://e.com/\ta", "", kVisit, identity},
      {"https://e.com/\na", "", kVisit, identity},
      {"https://e.com/\x7f", "", kVisit, identity},
      {"https://e.com/\xc2\x85", "", kVisit, identity},  // U+0085, a C1 control
      {"https://e.com/\xff", "", kVisit, identity},
      {"HTTPS://e.com/", "", kVisit, identity},
      {"ftp://e.com/", "", kVisit, identity},
      {"https://e.com/", "", "2024-05-01 10:00:00+02:00", "ok"},
      {"https://e.com/", "", "2024-05-01T10:00:00.123z", "ok"},
      {"https://e.com/", "", "2024-05-01T10:00:00", timestamp},
      {"https://e.com/", "", "2024-05-01", timestamp},
      {"https://e.com/", "", "", timestamp},
      // The identity rule is checked before the time.
      {"ftp://e.com/", "", "never", identity},
  };
  for (const Case& c : cases) {
    auto page = new_web_page_record(c.url, c.title, c.visited_at);
    EXPECT_EQ(page ? std::string("ok") : page.error().message, c.expected) << c.url.substr(0, 40);
  }
}

TEST(WebPageIdentity, StoredIdentityMustMatchItsUrl) {
  WebPage page{web_page_identity("https://e.com/"), "https://e.com/", "", kVisit};
  EXPECT_EQ(message_of(validate_web_page_record(page)), "ok");
  WebPage upper = page;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper.id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(message_of(validate_web_page_record(upper)), "Invalid web page identity");
  WebPage other = page;
  // Well formed, but the digest of the URL without its slash. The time is bad too, so the identity
  // message also proves which check runs first.
  other.id = web_page_identity("https://e.com");
  other.visited_at = "bad";
  EXPECT_EQ(message_of(validate_web_page_record(other)), "Invalid web page identity");
}

TEST(WebPageIdentity, PageOrSnapshotIdentityText) {
  EXPECT_TRUE(check_web_page_identity(std::string(64, 'f')));
  EXPECT_TRUE(
      check_web_page_identity("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  // The s suffix on "\0" keeps the NUL as a real 64th character; a plain literal would add nothing
  // and only repeat the 63-character case.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                                 std::string(63, 'a') + "g", std::string(63, 'a') + "\0"s, ""s}) {
    auto r = check_web_page_identity(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Invalid web page or snapshot identity");
  }
}

}  // namespace
}  // namespace tavlo::domain
