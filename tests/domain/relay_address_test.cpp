/*
 * Checks that parse_url splits a URL into its parts and refuses text whose host or port is missing
 * or unclear.
 */
#include "domain/relay_address.h"

#include <gtest/gtest.h>

namespace tavlo::domain {
namespace {

TEST(ParseUrl, SplitsTheAuthority) {
  // Everything before the "@" is user info, so the host is remote.host and not localhost.
  auto u = parse_url("http://localhost:@remote.host/path?q#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->userinfo, "localhost:");
  EXPECT_EQ(u->host, "remote.host");
  EXPECT_EQ(u->port, std::nullopt);
  EXPECT_EQ(u->path, "/path");
  EXPECT_TRUE(u->has_query);
  EXPECT_TRUE(u->has_fragment);

  u = parse_url("http://[::1]:8080");
  ASSERT_TRUE(u);
  // The brackets stay in the host; the colons inside them do not start a port.
  EXPECT_EQ(u->host, "[::1]");
  EXPECT_EQ(u->port, 8080);
  EXPECT_EQ(u->path, "");
  EXPECT_FALSE(u->userinfo);

  u = parse_url("https://a.example#x?y");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "a.example");
  EXPECT_FALSE(u->has_query);  // the "?" is inside the fragment
  EXPECT_TRUE(u->has_fragment);
}

TEST(ParseUrl, RefusesWhatItCannotReadUnambiguously) {
  // 65536 is one above the largest port number.
  for (const char* bad :
       {"", "localhost:8080", "://x", "1http://x", "http://", "http://:80/", "http://[::1",
        "http://[::1]x/", "http://a:b/", "http://a:65536/", "http://a b/", "http://a\tb/",
        "http://caf\xc3\xa9/", "http://a\\b/", "http://user@/"}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavlo::domain
