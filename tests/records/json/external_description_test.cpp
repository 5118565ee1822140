// A type that knows nothing of records, described from outside as the records layer does for
// domain types.
#include <gtest/gtest.h>

#include "records/json/record_json.h"

namespace plain {
// Has no record_name, fields() or other hook of its own, so whatever the JSON layer knows about it
// must come from the specialisation below.
struct Entry {
  std::string id;
  std::optional<std::uint32_t> count;
};
}  // namespace plain

namespace tavlo::records {
// Has to be declared in the namespace of the primary template, and before the first use that would
// instantiate it for this type.
template <>
struct RecordDescription<plain::Entry> {
  static constexpr std::string_view record_name = "Entry";
  static constexpr auto unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields() {
    return std::make_tuple(required("id", &plain::Entry::id),
                           optional("count", &plain::Entry::count, WhenAbsent::leave_out));
  }
  // Adds a rule that field types cannot express: `{"id":""}` satisfies the required key and is
  // still refused here.
  static std::expected<void, std::string> check(const plain::Entry& e) {
    if (e.id.empty()) return std::unexpected(std::string("Entry id must not be empty"));
    return {};
  }
};
}  // namespace tavlo::records

namespace tavlo::records::json {
namespace {

TEST(ExternalDescription, ReadsWritesAndChecks) {
  static_assert(Record<plain::Entry>);
  auto e = read_json<plain::Entry>(R"({"id":"a","count":3})");
  ASSERT_TRUE(e.has_value()) << e.error().text();
  EXPECT_EQ(e->id, "a");
  EXPECT_EQ(e->count, 3u);
  // WhenAbsent::leave_out drops the key entirely; an optional field without it would be written as
  // null.
  EXPECT_EQ(to_json(plain::Entry{"b", std::nullopt}), R"({"id":"b"})");

  // Unknown keys are refused by name, and the message lists the declared keys in the order of
  // fields().
  auto unknown = read_json<plain::Entry>(R"({"id":"a","x":1})");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "unknown field `x`, expected `id` or `count`");

  auto empty = read_json<plain::Entry>(R"({"id":""})");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, ReadErrorKind::custom);
  EXPECT_EQ(empty.error().message, "Entry id must not be empty");
}

}  // namespace
}  // namespace tavlo::records::json
