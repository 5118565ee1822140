/*
 * Checks two base64 codecs, the padded standard one and the unpadded URL-safe one, against fixed
 * vectors in both directions, then against text their decoders must refuse. A refused decode shows
 * as a result without a value. The URL-safe tests also hold the strict checker to the decoder's
 * answer: encoder output passes both, and refused text fails both.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace tavlo {
namespace {

TEST(Base64, StandardVectorsRoundTrip) {
  // RFC 4648 section 10 vectors.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes) << text;
    // The prefix must survive, so an append that overwrites or clears its target shows here.
    std::string appended = "data:;base64,";
    base64_encode_append(appended, bytes);
    EXPECT_EQ(appended, "data:;base64," + text);
  }
}

TEST(Base64, StandardRefusals) {
  // "Zh==" ends in h, which is 33 or 100001, and its four low bits belong to no byte, so they must
  // be zero; "Zg==" with g as 32 is the accepted spelling.
  for (const std::string text : {"Zg", "Zg=", "Zg===", "Z===", "Zh==", "Zm9=", "Zm9v-_==",
                                 "Zg==Zg==", "=Zg=", "Zm 9v", "===="}) {
    EXPECT_FALSE(base64_decode(text).has_value()) << text;
  }
}

TEST(Base64url, VectorsRoundTrip) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {std::string("\xfb\xff\xbf", 3), "-_-_"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64url_encode(bytes), text);
    EXPECT_EQ(base64url_decode(text), bytes) << text;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Steps of 37 give the lengths 0, 37, 74 up to 222, whose remainders by 3 run 0, 1, 2 and
  // repeat, so whole groups and both short tails occur.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const std::string bytes = all.substr(0, n);
    const std::string text = base64url_encode(bytes);
    EXPECT_TRUE(is_base64url_alphabet(text));
    EXPECT_EQ(base64url_decode(text), bytes);
    EXPECT_TRUE(is_strict_base64url(text));
  }
  // 32 bytes, as keys and identities are carried: 43 characters.
  EXPECT_EQ(base64url_encode(std::string(32, '\x7f')).size(), 43u);
}

TEST(Base64url, Refusals) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"Zg==", "padding"},
      {"Zm8=", "padding"},
      {"Zm9v+w", "standard alphabet character"},
      {"Zm9v/w", "standard alphabet character"},
      {"Zm 9v", "space"},
      {"Zm9v\n", "line end"},
      {"Z", "length 1"},
      {"Zm9vY", "length 5"},
      {"Zh", "non-zero trailing bits (4 unused)"},
      {"Zm9", "non-zero trailing bits (2 unused)"},
      {"Zm9vYh", "non-zero trailing bits after a full group"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(base64url_decode(c.text).has_value()) << c.text << ": " << c.why;
    EXPECT_FALSE(is_strict_base64url(c.text)) << c.text << ": " << c.why;
  }
  // The explicit length keeps the NUL inside the string; built from the bare literal it would end
  // after "Zm".
  EXPECT_FALSE(base64url_decode(std::string("Zm\0v", 4)).has_value());
  EXPECT_FALSE(is_strict_base64url(std::string("Zm\0v", 4)));
  EXPECT_FALSE(is_base64url_alphabet("ab=c"));
}

}  // namespace
}  // namespace tavlo
