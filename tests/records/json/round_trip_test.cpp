// Random values survive writing and reading back, in both layouts.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "records/json/text_reader.h"
#include "records/json/writer.h"

namespace tavlo::records::json {
namespace {

// Draws random values from one seeded generator. make picks a kind, recurses with one level less
// for arrays and objects, and takes strings and doubles from the private helpers. The draws stay
// within what can survive a round trip: finite doubles and well-formed UTF-8.
class RandomValues {
 public:
  explicit RandomValues(std::uint32_t seed) : rng_(seed) {}

  Value make(int depth) {
    // At depth 0 only cases 0 to 5 can come up, the ones without children, so the recursion ends.
    switch (rng_() % (depth > 0 ? 8 : 6)) {
      case 0:
        return Value();
      case 1:
        return Value(rng_() % 2 == 0);
      case 2:
        return Value(std::uint64_t{rng_()} << (rng_() % 33));
      case 3:
        // The 1 + keeps the result below zero, so it is held as a signed integer. The shift is at
        // most 30, which keeps the sum below 2^62 and the negation from overflowing.
        return Value(-static_cast<std::int64_t>(1 + (std::uint64_t{rng_()} << (rng_() % 31))));
      case 4:
        return Value(random_double());
      case 5:
        return Value(random_text());
      case 6: {
        Array a;
        for (int n = static_cast<int>(rng_() % 5); n > 0; --n) a.push_back(make(depth - 1));
        return Value(std::move(a));
      }
      default: {
        Object o;
        for (int n = static_cast<int>(rng_() % 5); n > 0; --n)
          o.set(random_text(), make(depth - 1));
        return Value(std::move(o));
      }
    }
  }

 private:
  double random_double() {
    for (;;) {
      double d = std::bit_cast<double>((std::uint64_t{rng_()} << 32) | rng_());
      // Half the draws are rounded to three decimals, 2.34567 becoming 2.346. For huge values the
      // product can overflow to infinity, and the loop then draws again.
      if (rng_() % 2) d = std::round(d * 1000) / 1000;
      // The writer turns NaN and infinities into null, which would not read back equal.
      if (std::isfinite(d)) return d;
    }
  }

  std::string random_text() {
    static const char* const kPieces[] = {"a",
                                          "Z",
                                          " ",
                                          "\"",
                                          "\\",
                                          "/",
                                          "\n",
                                          "\x01",
                                          "\x1f",
                                          "\x7f",
                                          "\xc3\xa9",
                                          "\xe2\x82\xac",
                                          "\xf0\x9f\x98\x80",
                                          "",
                                          "0123456789abcdef"};
    std::string s;
    for (int n = static_cast<int>(rng_() % 12); n > 0; --n) {
      std::size_t k = rng_() % std::size(kPieces);
      // The empty piece stands for a NUL byte, since appending it as a C string would add nothing.
      if (kPieces[k][0] == '\0') {
        s.push_back('\0');  // NUL must be escaped too
      } else {
        s += kPieces[k];
      }
    }
    return s;
  }

  std::mt19937 rng_;
};

TEST(JsonRoundTrip, RandomValuesReadBackEqual) {
  RandomValues gen(42);
  for (int i = 0; i < 2000; ++i) {
    Value v = gen.make(4);
    std::string compact = to_text(v);
    auto back = parse(compact);
    ASSERT_TRUE(back) << compact << ": " << back.error().text();
    ASSERT_EQ(*back, v) << compact;
    EXPECT_EQ(to_text(*back), compact);
    auto indented = parse(to_text_indented(v));
    ASSERT_TRUE(indented);
    EXPECT_EQ(*indented, v);
  }
}

TEST(JsonRoundTrip, FloatsReadBackBitExact) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    double d = std::bit_cast<double>(rng());
    float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (std::isfinite(d)) {
      std::string text;
      append_f64(text, d);
      // Comparing bits tells -0.0 from 0.0, which == would not.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(parse(text)->as_double()),
                std::bit_cast<std::uint64_t>(d))
          << text;
    }
    if (std::isfinite(f)) {
      std::string text;
      append_f32(text, f);
      auto v = parse(text);
      ASSERT_TRUE(v) << text;
      // The digits are the shortest for a float, so the parsed double need not equal f until it is
      // narrowed: 0.1f is written as 0.1.
      ASSERT_EQ(static_cast<float>(v->number_as_double()), f) << text;
    }
  }
}

}  // namespace
}  // namespace tavlo::records::json
