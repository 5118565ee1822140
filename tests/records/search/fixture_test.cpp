// Stored files that are kept as fixtures: they load, and writing what was loaded gives the
// same bytes.

#include <gtest/gtest.h>

#include "records/search/search_history.h"
#include "support/files.h"

namespace tavlo::records {
namespace {

TEST(SearchFixtures, SearchDocumentsFileRoundTripsByteForByte) {
  const std::string text = testing::fixture_text("records/search/search-documents.yaml");
  ASSERT_FALSE(text.empty());
  auto loaded = load_search_documents(std::optional<std::string>(text));
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_EQ(loaded->size(), 2u);
  const auto& web = std::get<domain::WebHitSource>((*loaded)[0].hit.source);
  EXPECT_EQ(web.line, 12u);
  EXPECT_EQ((*loaded)[0].hit.preview, "first line\nsecond line");
  EXPECT_EQ((*loaded)[1].hit.id, "42");
  EXPECT_EQ((*loaded)[1].hit.title, "null");
  EXPECT_EQ((*loaded)[1].hit.score, 1e-7f);
  EXPECT_EQ(search_documents_to_yaml(*loaded), text);
}

}  // namespace
}  // namespace tavlo::records
