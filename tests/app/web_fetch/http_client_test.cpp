// The plain GET's body sink and its redirects followed by hand, on a loopback server.

#include "app/web_fetch/http_client.h"

#include <gtest/gtest.h>

#include "support/loopback_http.h"

namespace tavlo::app {
namespace {

// Keeps the query, since the redirect test tells "/b?x=1" apart from other paths. For "GET /a
// HTTP/1.1" the start is 4 and the length 2.
std::string path_of(const std::string& head) {
  const std::size_t start = head.find(' ') + 1;
  return head.substr(start, head.find(' ', start) - start);
}

// Connections made through this seam end at the loopback server, which records the address that
// was asked for. The request URLs below can therefore name addresses that are not really
// contacted.
NetSeam to(testing::LoopbackHttp& server) {
  return server.seam([](std::string_view) { return std::vector<std::string>{"203.0.113.20"}; });
}

TEST(HttpGet, BodySinkGetsEveryPieceAndKeepsNothing) {
  const std::string body(300'000, 'x');
  testing::LoopbackHttp server(
      [&](const std::string&) { return testing::http_answer(200, {}, body); });
  std::string streamed;
  HttpRequest request;
  request.url = "http://203.0.113.20/file";
  request.max_body = 10;  // does not apply to a sink
  // An empty result lets the transfer go on. The piece is only a view, so the sink copies what it
  // wants to keep.
  request.on_body = [&](std::string_view piece) -> Result<void> {
    streamed += piece;
    return {};
  };
  auto response = http_get(request, to(server));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(streamed, body);
  EXPECT_TRUE(response->body.empty());
  EXPECT_FALSE(response->body_over_limit);

  // A sink's error stops the transfer and is the answer.
  request.on_body = [](std::string_view) -> Result<void> {
    return fail(ErrorKind::limit_exceeded, "enough");
  };
  auto stopped = http_get(request, to(server));
  ASSERT_FALSE(stopped);
  // The sink's error arrives unchanged, its kind included, and is not wrapped as a transfer
  // failure.
  EXPECT_EQ(stopped.error(), (Error{"enough", 0, ErrorKind::limit_exceeded}));
}

TEST(HttpGet, RedirectsAreFollowedOnlyWhenAskedAndUpToTheBound) {
  // /a leads to /b?x=1 by a relative Location, and that to /c on another address, so the chain has
  // two redirects. Any other path is sent to /loop, which then redirects to itself.
  testing::LoopbackHttp server([](const std::string& head) {
    const std::string path = path_of(head);
    if (path == "/a") return testing::http_answer(302, {"Location: b?x=1"}, "moved");
    if (path == "/b?x=1")
      return testing::http_answer(307, {"Location: http://203.0.113.21/c"}, "moved");
    if (path == "/c") return testing::http_answer(200, {}, "final");
    return testing::http_answer(301, {"Location: /loop"});
  });
  HttpRequest request;
  request.url = "http://203.0.113.20/a";
  request.max_body = 100;
  // By default a redirect is the answer itself.
  auto unfollowed = http_get(request, to(server));
  ASSERT_TRUE(unfollowed);
  EXPECT_EQ(unfollowed->head.status, 302);
  EXPECT_EQ(unfollowed->body, "moved");

  // Exactly enough for the chain from /a to /c.
  request.max_redirects = 2;
  int heads = 0;
  request.on_head = [&](const HttpHead& head) -> Result<bool> {
    ++heads;
    EXPECT_EQ(head.status, 200);
    return true;
  };
  auto followed = http_get(request, to(server));
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->body, "final");
  EXPECT_EQ(followed->url, "http://203.0.113.21/c");
  EXPECT_EQ(heads, 1);  // only the final answer is judged
  // The record covers both calls: one connection for the unfollowed /a, then /a, /b and /c.
  EXPECT_EQ(server.dialled(), (std::vector<std::string>{"203.0.113.20", "203.0.113.20",
                                                        "203.0.113.20", "203.0.113.21"}));

  request.url = "http://203.0.113.20/loop";
  const std::size_t before = server.requests().size();
  auto looped = http_get(request, to(server));
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().message, "Too many redirects (more than 2)");
  // The first request plus two permitted redirects; the third redirect answer becomes the error.
  // The head callback is still set and would fail the test on a 301.
  EXPECT_EQ(server.requests().size() - before, 3u);
}

}  // namespace
}  // namespace tavlo::app
