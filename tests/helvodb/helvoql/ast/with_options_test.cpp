// The WITH option lookups: first match decides, key case ignored, value kinds checked.

#include "helvodb/helvoql/ast/with_options.h"

#include <gtest/gtest.h>

namespace helvodb::helvoql {
namespace {

// The order of the options is kept, which matters because the lookups depend on which one comes
// first.
WithClause with(std::vector<WithOption> options) { return WithClause{std::move(options)}; }
WithOption opt(std::string key, WithValue value) {
  return WithOption{std::move(key), std::move(value)};
}
WithValue integer(std::int64_t v) { return WithValue::Integer{v}; }
WithValue text(std::string v) { return WithValue::String{std::move(v)}; }

// A first match of the wrong kind ends the search: ef_search given as text and then as 64 yields
// nothing, not 64.
TEST(WithOptionsTest, FirstMatchDecides) {
  EXPECT_EQ(with_ef_search(with({opt("EF_SEARCH", integer(64))})), 64u);
  EXPECT_EQ(with_ef_search(with({opt("ef_search", text("64"))})), std::nullopt);
  EXPECT_EQ(with_ef_search(with({opt("ef_search", integer(32)), opt("ef_search", integer(64))})),
            32u);
  EXPECT_EQ(with_ef_search(with({opt("ef_search", text("x")), opt("ef_search", integer(64))})),
            std::nullopt);
  // The result is unsigned, so a negative number must give no value; converting -1 would turn it
  // into a huge one.
  EXPECT_EQ(with_ef_search(with({opt("ef_search", integer(-1))})), std::nullopt);
  EXPECT_EQ(with_timeout_ms(with({opt("Timeout_MS", integer(50))})), 50u);
  EXPECT_EQ(with_timeout_ms(with({opt("timeout_ms", integer(-50))})), std::nullopt);

  EXPECT_EQ(with_mode(with({opt("quality", text("accurate"))})), "accurate");
  // mode and quality are two keys for one setting. With both present mode is used, and a mode of
  // the wrong kind gives nothing instead of falling back to quality.
  EXPECT_EQ(with_mode(with(
                {opt("mode", WithValue::Identifier{"fast"}), opt("quality", text("accurate"))})),
            "fast");
  EXPECT_EQ(with_mode(with({opt("mode", integer(1)), opt("quality", text("accurate"))})),
            std::nullopt);
  EXPECT_EQ(with_rerank(with({opt("rerank", WithValue::Boolean{true})})), true);
  EXPECT_EQ(with_rerank(with({opt("rerank", integer(1))})), std::nullopt);

  // Unknown keys such as "other" are ignored, and an unknown mode name leaves quality unset
  // without an error.
  const SearchParams p = search_params_of(with(
      {opt("mode", text("Perfect")), opt("ef_search", integer(80)), opt("other", integer(1))}));
  EXPECT_EQ(p.quality, SearchQuality{quality::Perfect{}});
  EXPECT_EQ(p.ef_search, 80u);
  EXPECT_FALSE(p.rerank.has_value());
  EXPECT_FALSE(search_params_of(with({opt("mode", text("nonsense"))})).quality.has_value());
  EXPECT_TRUE(search_params_of(with({})).empty());
}

}  // namespace
}  // namespace helvodb::helvoql
