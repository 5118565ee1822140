// The column store: typed entries and their JSON, rows and their fitting cells, the checked row
// writes and their type errors, the text IN filter on both of its paths, compaction's
// renumbering and report, and the filter compiled against whole rows (seeded, against the
// filter on the payloads).

#include "helvodb/collection/column_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "helvodb/collection/collection.h"
#include "records/json/text_reader.h"
#include "records/json/writer.h"

namespace helvodb {
namespace {

using K = ColumnKind;

std::string text_of(const std::optional<JsonValue>& v) {
  return v ? tavlo::records::json::to_text(*v) : "<none>";
}

// A key column of the wrong type and a key column missing from the fields are separate errors, and
// both are reported when the store is made. No store comes back in either case.
TEST(ColumnStoreTest, PrimaryKeyMustExistAndBeInt) {
  auto float_key = ColumnStore::with_primary_key({{"id", {K::Float}}, {"name", {K::String}}}, "id");
  ASSERT_FALSE(float_key.has_value());
  EXPECT_EQ(float_key.error().message(),
            "[HELVO-024] Column store error: Primary key column 'id' must be Int type, got Float");
  auto missing = ColumnStore::with_primary_key({{"name", {K::String}}, {"age", {K::Int}}}, "id");
  ASSERT_FALSE(missing.has_value());
  // Only the end of the message is compared. The field names are listed in the order they were
  // declared, not sorted: "name" comes before "age".
  EXPECT_TRUE(missing.error().message().ends_with(
      "Primary key column 'id' not found in fields: [\"name\", \"age\"]"))
      << missing.error().message();
  auto ok = ColumnStore::with_primary_key({{"id", {K::Int}}, {"name", {K::String}}}, "id");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->primary_key(), "id");
  // debug_name spells out the nesting, one Array( ) for each level, down to the innermost kind.
  EXPECT_EQ(ColumnType::array_of(ColumnType::array_of({K::Int})).debug_name(), "Array(Array(Int))");
}

TEST(ColumnStoreTest, TypedEntriesAsJson) {
  TypedColumn ints(K::Int);
  ints.push(ColumnValue::of_int(-1));
  ints.push(ColumnValue::of_int(std::numeric_limits<std::int64_t>::max()));
  ints.push(ColumnValue::of_float(3.0));  // no conversion: a null entry
  EXPECT_EQ(text_of(ints.value_as_json(0)), "-1");
  EXPECT_EQ(text_of(ints.value_as_json(1)), "9223372036854775807");
  EXPECT_EQ(text_of(ints.value_as_json(2)), "<none>");
  // Three entries were pushed, so index 3 is one past the end. It reads as no value, just as the
  // null entry at index 2 does, and does not fail.
  EXPECT_EQ(text_of(ints.value_as_json(3)), "<none>");

  TypedColumn floats(K::Float);
  floats.push(ColumnValue::of_float(std::nan("")));
  floats.push_null();
  // A NaN entry is present but has no JSON number, so it is written as null. The entry pushed as
  // null has no value at all, and the two must stay distinguishable.
  EXPECT_EQ(text_of(floats.value_as_json(0)), "null");
  EXPECT_EQ(text_of(floats.value_as_json(1)), "<none>");

  TypedColumn geo(K::GeoPoint);
  // A coordinate that is not finite turns only its own member into null. The point stays an object
  // and keeps its latitude.
  geo.push(ColumnValue::of_geo(48.85, std::numeric_limits<double>::infinity()));
  EXPECT_EQ(text_of(geo.value_as_json(0)), R"({"lat":48.85,"lng":null})");

  TypedColumn bools(K::Bool);
  bools.push(ColumnValue::of_bool(false));
  bools.push(ColumnValue::null());
  EXPECT_EQ(text_of(bools.value_as_json(0)), "false");
  EXPECT_EQ(text_of(bools.value_as_json(1)), "<none>");

  // String and Array columns are converted by the store, not by the column.
  TypedColumn strings(K::String);
  // of_string takes the id of an interned text, not the text itself. Here 0 is a bare id, because
  // there is no store whose string table could resolve it.
  strings.push(ColumnValue::of_string(0));
  EXPECT_EQ(text_of(strings.value_as_json(0)), "<none>");
  // A null must still take up a slot in each of these kinds. Entries are addressed by row number,
  // so a skipped null would shift every later row of that column.
  for (ColumnKind kind : {K::Int, K::Float, K::String, K::Bool, K::GeoPoint}) {
    TypedColumn c(kind);
    c.push_null();
    EXPECT_EQ(c.size(), 1U);
    EXPECT_FALSE(c.value_as_json(0).has_value());
  }
}

TEST(ColumnStoreTest, RowsFitTheirColumnsAndReadBack) {
  ColumnStore store = ColumnStore::with_schema({{"age", {K::Int}},
                                                {"name", {K::String}},
                                                {"where", {K::GeoPoint}},
                                                {"tags", ColumnType::array_of({K::String})}});
  const std::uint32_t ada = store.intern("Ada");
  // Interning a text again gives back its first id. Equal texts therefore share one id, and the
  // cells below can refer to "Ada" through ada more than once.
  EXPECT_EQ(store.intern("Ada"), ada);
  store.push_row({{"age", ColumnValue::of_float(3.0)},
                  {"name", ColumnValue::of_string(ada)},
                  {"where", ColumnValue::of_geo(10.5, 20.25)},
                  {"tags", ColumnValue::of_array({ColumnValue::of_string(ada), ColumnValue::null(),
                                                  ColumnValue::of_int(7)})},
                  {"unknown", ColumnValue::of_int(1)},
                  {"age", ColumnValue::of_int(36)}});  // the later cell of a name counts
  store.push_row({{"unknown", ColumnValue::of_int(1)}});
  EXPECT_EQ(store.row_count(), 2U);
  // Had the first age cell counted, the Int column would have held a null, since it does not
  // convert the float 3.0. Reading 36 shows that the last cell of the same name wins.
  EXPECT_EQ(text_of(store.get_value(0, "age")), "36");
  EXPECT_EQ(text_of(store.get_value(0, "name")), R"("Ada")");
  EXPECT_EQ(text_of(store.get_value(0, "where")), R"({"lat":10.5,"lng":20.25})");
  // Array elements are not held to the declared element kind: the integer 7 survives in an array
  // of String. A null element keeps its place and becomes JSON null, and string ids inside the
  // array are resolved to their texts.
  EXPECT_EQ(text_of(store.get_value(0, "tags")), R"(["Ada",null,7])");
  EXPECT_EQ(text_of(store.get_value(0, "unknown")), "<none>");
  EXPECT_EQ(text_of(store.get_value(1, "age")), "<none>");
  // Id 99 was never handed out by intern, so there is no text for it. The conversion gives JSON
  // null instead of failing.
  EXPECT_EQ(store.cell_to_json(ColumnValue::of_string(99)), JsonValue());
  store.mark_deleted(0);
  EXPECT_EQ(text_of(store.get_value(0, "age")), "<none>");

  // A column added to a store with rows starts empty.
  store.add_column("late", {K::Bool});
  EXPECT_EQ(store.column("late")->size(), 0U);
}

// Makes one row for each name given, whatever their number, with keys counting up from 100, so row
// r has key 100 + r until a compaction. An empty name leaves the cell out, which makes a null
// entry and not an empty text. No row sets "flag", so that column holds nulls only.
ColumnStore ten_rows(std::vector<std::string> names) {
  ColumnStore store = ColumnStore::with_primary_key(
                          {{"id", {K::Int}}, {"name", {K::String}}, {"flag", {K::Bool}}}, "id")
                          .value();
  for (int r = 0; r < static_cast<int>(names.size()); ++r) {
    ColumnStore::Row row = {{"id", ColumnValue::of_int(100 + r)}};
    if (!names[r].empty()) row.emplace_back("name", ColumnValue::of_string(store.intern(names[r])));
    store.push_row(row);
  }
  return store;
}

TEST(ColumnStoreTest, TextInFilterLinearAndHashedAgree) {
  std::vector<std::string> names;
  // Forty rows cycle through n0 to n19 twice, and every row with r % 7 == 3 (3, 10, 17, 24, 31,
  // 38) gets a null instead. Each name can thus occur in two rows: "n1" is in rows 1 and 21, so
  // deleting row 1 must still leave row 21 as a match.
  for (int r = 0; r < 40; ++r) names.push_back(r % 7 == 3 ? "" : "n" + std::to_string(r % 20));
  ColumnStore store = ten_rows(names);
  store.mark_deleted(1);

  EXPECT_EQ(store.filter_in_text("name", {"absent", "nope"}).cardinality(), 0U);
  EXPECT_EQ(store.filter_in_text("id", {"n1"}).cardinality(), 0U);  // not a text column
  EXPECT_EQ(store.filter_in_text("zz", {"n1"}).cardinality(), 0U);

  std::vector<std::string> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back("n" + std::to_string(i));
  // Sixteen and seventeen texts are meant to fall on either side of the switch between the two
  // paths. The added text was never interned and matches no row, so the two answers have to be
  // equal.
  std::vector<std::string> seventeen = sixteen;
  seventeen.push_back("missing");
  const auto linear = store.filter_in_text("name", sixteen).values();
  const auto hashed = store.filter_in_text("name", seventeen).values();
  EXPECT_EQ(linear, hashed);
  // The expected rows are worked out from the way the names were made, without the filter. Left
  // out are the deleted row 1, the rows with a null name, and the rows holding n16 to n19, which
  // are not among the texts asked for.
  std::vector<std::uint32_t> expected;
  for (std::uint32_t r = 0; r < 40; ++r) {
    if (r != 1 && r % 7 != 3 && r % 20 < 16) expected.push_back(r);
  }
  EXPECT_EQ(linear, expected);
}

TEST(ColumnStoreTest, CompactionRenumbersAndReports) {
  ColumnStore store = ten_rows({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"});
  // With nothing deleted, compaction removes no row and reclaims no bytes, yet still reports
  // itself as completed. Callers can therefore run it without first checking for deleted rows.
  const CompactionReport nothing = store.compact();
  EXPECT_EQ(nothing.rows_removed, 0U);
  EXPECT_EQ(nothing.bytes_reclaimed, 0U);
  EXPECT_TRUE(nothing.completed);
  EXPECT_EQ(store.row_count(), 10U);

  // Removing rows 2 ("c") and 5 ("f") leaves a, b, d, e, g, h, i, j. So "d" moves from row 3 to
  // row 2 and "j" from row 9 to row 7, and row 8 is now past the end.
  store.mark_deleted(2);
  store.mark_deleted(5);
  const CompactionReport report = store.compact();
  EXPECT_EQ(report.rows_removed, 2U);
  EXPECT_EQ(report.tombstones_cleared, 2U);
  // Int 2 x 8, String 2 x 4, Bool 2 x 1.
  EXPECT_EQ(report.bytes_reclaimed, 16U + 8U + 2U);
  EXPECT_TRUE(report.completed);
  EXPECT_EQ(store.row_count(), 8U);
  EXPECT_EQ(store.deleted_count(), 0U);
  EXPECT_EQ(text_of(store.get_value(2, "name")), R"("d")");
  EXPECT_EQ(text_of(store.get_value(7, "name")), R"("j")");
  EXPECT_EQ(text_of(store.get_value(8, "name")), "<none>");
  // The key index has to be renumbered together with the columns. Key 103 was row 3 and must now
  // give row 2. Key 102 belonged to a removed row and must give nothing, not the row that took its
  // place.
  EXPECT_EQ(store.row_of_key(103), 2U);
  EXPECT_EQ(store.row_of_key(109), 7U);
  EXPECT_EQ(store.row_of_key(102), std::nullopt);
  // The column with nothing but nulls shrinks like the others. Every column must keep one slot per
  // row, or row numbers would mean different rows in different columns.
  EXPECT_EQ(store.column("flag")->size(), 8U);
}

TEST(ColumnStoreJoinRows, InternedIdsAreDenseAndStable) {
  ColumnStore store = ColumnStore::with_schema({{"name", {K::String}}});
  // Ids are handed out from 0 in the order texts are first seen. The repeated "alpha" uses up no
  // id, so the empty text, which is interned like any other, gets 2.
  EXPECT_EQ(intern_string_value(store, "alpha"), 0U);
  EXPECT_EQ(intern_string_value(store, "beta"), 1U);
  EXPECT_EQ(intern_string_value(store, "alpha"), 0U);
  EXPECT_EQ(intern_string_value(store, ""), 2U);
  EXPECT_EQ(*store.string_at(1), "beta");
  // Three texts are stored, so id 3 is the first unused one. string_at answers it with a null
  // pointer, and a caller with an unchecked id has to test for that before dereferencing.
  EXPECT_EQ(store.string_at(3), nullptr);
}

TEST(ColumnStoreJoinRows, UpsertReplacesALiveKeyInPlace) {
  auto made = ColumnStore::with_primary_key(
      {{"id", {K::Int}}, {"name", {K::String}}, {"price", {K::Float}}, {"at", {K::GeoPoint}}},
      "id");
  ASSERT_TRUE(made.has_value());
  ColumnStore store = std::move(*made);
  // Building a row interns its name into the store, so the string table can grow before the row
  // itself is written. The "at" cell is left out on purpose: a column the row does not name must
  // not stop the write.
  const auto row = [&](std::int64_t id, const char* name, double price) {
    return ColumnStore::Row{{"id", ColumnValue::of_int(id)},
                            {"name", ColumnValue::of_string(intern_string_value(store, name))},
                            {"price", ColumnValue::of_float(price)}};
  };
  EXPECT_EQ(upsert_column_row(store, row(7, "a", 1.5)), 0U);
  EXPECT_EQ(upsert_column_row(store, row(8, "b", 2.5)), 1U);
  // Key 7 again: row 0 takes the new values; no row is added.
  EXPECT_EQ(upsert_column_row(store, row(7, "c", 3.5)), 0U);
  EXPECT_EQ(store.row_count(), 2U);
  EXPECT_EQ(text_of(store.get_value(0, "name")), "\"c\"");
  EXPECT_EQ(text_of(store.get_value(0, "price")), "3.5");
  EXPECT_EQ(text_of(store.get_value(1, "name")), "\"b\"");
  EXPECT_EQ(store.row_of_key(7), 0U);
  // A cell left out, or of the wrong kind, empties that entry of the replaced row.
  EXPECT_EQ(
      upsert_column_row(store, {{"id", ColumnValue::of_int(8)}, {"price", ColumnValue::of_int(4)}}),
      1U);
  // upsert_column_row does not report the integer given for the Float column as an error, but
  // stores a null. insert_checked_row refuses the same kind of cell, so the two are not
  // interchangeable.
  EXPECT_EQ(text_of(store.get_value(1, "name")), "<none>");
  EXPECT_EQ(text_of(store.get_value(1, "price")), "<none>");

  // A deleted row is not replaced: the key moves to a new row.
  store.mark_deleted(0);
  EXPECT_EQ(upsert_column_row(store, row(7, "d", 5.5)), 2U);
  EXPECT_EQ(store.row_of_key(7), 2U);
  EXPECT_EQ(text_of(store.get_value(2, "name")), "\"d\"");
  // A row without an integer key is appended and maps nothing.
  EXPECT_EQ(upsert_column_row(store, {{"id", ColumnValue::of_float(7)}}), 3U);
  EXPECT_EQ(upsert_column_row(store, {{"name", ColumnValue::of_string(0)}}), 4U);
  // The float 7 was not taken as key 7. Had it been converted, the index would now point at row 3
  // or that cell would have replaced row 2.
  EXPECT_EQ(store.row_of_key(7), 2U);
  EXPECT_EQ(store.row_count(), 5U);
}

TEST(ColumnStoreJoinRows, BadGeoPointsAreRefusedBeforeAnyChange) {
  auto made = ColumnStore::with_primary_key({{"id", {K::Int}}, {"at", {K::GeoPoint}}}, "id");
  ASSERT_TRUE(made.has_value());
  ColumnStore store = std::move(*made);
  ASSERT_TRUE(upsert_column_row(
      store, {{"id", ColumnValue::of_int(1)}, {"at", ColumnValue::of_geo(10.5, 20.25)}}));
  const struct {
    double lat;
    double lng;
    const char* error;
  } cases[] = {
      {90.5, 0,
       "[HELVO-024] Column store error: Type mismatch: expected latitude in [-90, 90], "
       "got 90.5"},
      {0, -181,
       "[HELVO-024] Column store error: Type mismatch: expected longitude in [-180, "
       "180], got -181"},
      {std::nan(""), 0,
       "[HELVO-024] Column store error: Type mismatch: expected latitude in "
       "[-90, 90], got NaN"},
  };
  // The range check has to refuse NaN as well. NaN compares false with both bounds, so a test of
  // only "below -90 or above 90" would let it through. In the longitude case the latitude is
  // valid, so the message names the longitude.
  for (const auto& c : cases) {
    // The replacement of key 1 and a new key 2 both leave the table as it was.
    for (const std::int64_t key : {1, 2}) {
      // Key 1 takes the replacing path and key 2 the appending one. The check must come before
      // either of them touches a column or the key index.
      const auto refused = upsert_column_row(
          store, {{"id", ColumnValue::of_int(key)}, {"at", ColumnValue::of_geo(c.lat, c.lng)}});
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().message(), c.error);
    }
  }
  EXPECT_EQ(store.row_count(), 1U);
  EXPECT_EQ(text_of(store.get_value(0, "at")), R"({"lat":10.5,"lng":20.25})");
  // If key 2 had been indexed before its point was checked, the index would now lead to a row that
  // does not exist.
  EXPECT_FALSE(store.row_of_key(2));
}

}  // namespace
}  // namespace helvodb

namespace helvodb {
namespace {

TEST(ColumnStoreScanTest, EqualityScansSkipNullsDeletedRowsAndOtherTypes) {
  ColumnStore store =
      ColumnStore::with_schema({{"flag", ColumnKind::Bool}, {"name", ColumnKind::String}});
  const std::uint32_t a = store.intern("a");
  const std::uint32_t b = store.intern("b");
  const ColumnValue flags[] = {ColumnValue::of_bool(false), ColumnValue::of_bool(true),
                               ColumnValue::null(), ColumnValue::of_bool(false)};
  const ColumnValue names[] = {ColumnValue::of_string(a), ColumnValue::of_string(b),
                               ColumnValue::null(), ColumnValue::of_string(a)};
  // Row 3 repeats the values of row 0 and is then deleted, while row 2 is null in both columns. An
  // answer of exactly row 0 for false or "a" therefore shows that deleted rows and nulls are both
  // skipped.
  for (int r = 0; r < 4; ++r) store.push_row({{"flag", flags[r]}, {"name", names[r]}});
  store.mark_deleted(3);

  // A null is not false. If a scan looked only at the stored bits of an empty entry, row 2 could
  // turn up here.
  EXPECT_EQ(scan_bool_equal(store, "flag", false).values(), std::vector<std::uint32_t>{0});
  EXPECT_EQ(scan_bool_equal(store, "flag", true).values(), std::vector<std::uint32_t>{1});
  // A column of another type and a column that does not exist both give an empty result, not an
  // error. A caller cannot tell them from a scan that found no match.
  EXPECT_TRUE(scan_bool_equal(store, "name", true).empty());
  EXPECT_TRUE(scan_bool_equal(store, "none", true).empty());
  EXPECT_EQ(scan_string_equal(store, "name", "a").values(), std::vector<std::uint32_t>{0});
  EXPECT_TRUE(scan_string_equal(store, "name", "never stored").empty());
  EXPECT_TRUE(scan_string_equal(store, "flag", "a").empty());
  // Scanning for an unknown text must not intern it. Otherwise each query for a new text would
  // make the string table grow.
  EXPECT_FALSE(store.find_string("never stored").has_value());
}

}  // namespace
}  // namespace helvodb

namespace helvodb {
namespace {

using K = ColumnKind;

// This is a plain pointer, so it can be added directly only to a std::string, as with c.want in
// the first test below. Where the other operand is a literal or a char pointer, one side has to be
// made a std::string first.
const char* const kPrefix = "[HELVO-024] Column store error: ";

// Success and failure both become one string, so a table of cases can hold "ok" beside the error
// texts. The value of a successful result is dropped, and tests that need it compare the result
// itself.
std::string error_of(const HelvoResult<void>& r) { return r ? "ok" : r.error().message(); }
template <class T>
std::string error_of(const HelvoResult<T>& r) {
  return r ? "ok" : r.error().message();
}

TEST(ColumnStoreRowTypes, ValuesMustHaveTheirColumnsKindExactly) {
  const ColumnStore store = ColumnStore::with_schema({{"id", {K::Int}},
                                                      {"n", {K::Int}},
                                                      {"f", {K::Float}},
                                                      {"s", {K::String}},
                                                      {"b", {K::Bool}},
                                                      {"a", ColumnType::array_of({K::Int})},
                                                      {"g", {K::GeoPoint}}});
  const struct {
    ColumnStore::Row row;
    std::string want;
  } cases[] = {
      {{{"n", ColumnValue::of_float(3.5)}}, "Type mismatch: expected Int, got Float"},
      {{{"f", ColumnValue::of_int(3)}}, "Type mismatch: expected Float, got Int"},
      {{{"s", ColumnValue::of_bool(true)}}, "Type mismatch: expected String, got Bool"},
      {{{"b", ColumnValue::of_string(0)}}, "Type mismatch: expected Bool, got String"},
      {{{"a", ColumnValue::of_geo(1, 2)}}, "Type mismatch: expected Array, got GeoPoint"},
      {{{"g", ColumnValue::of_array({})}}, "Type mismatch: expected GeoPoint, got Array"},
      // The first mismatch in row order is the one named.
      {{{"s", ColumnValue::of_string(0)},
        {"b", ColumnValue::of_int(1)},
        {"n", ColumnValue::of_float(1)}},
       "Type mismatch: expected Bool, got Int"},
      {{{"g", ColumnValue::of_geo(91, 0)}},
       "Type mismatch: expected latitude in [-90, 90], got 91"},
      // Nulls and cells naming no column pass; a key cell is not examined.
      {{{"n", ColumnValue::null()}, {"nowhere", ColumnValue::of_bool(true)}}, "ok"},
      {{{"id", ColumnValue::of_string(3)}, {"n", ColumnValue::of_int(7)}}, "ok"},
      {{{"a", ColumnValue::of_array({ColumnValue::of_string(1)})}}, "ok"},
  };
  for (const auto& c : cases) {
    // Naming "id" as the key exempts that cell from the check, which is why a string id passes in
    // the table above. For an array only the outer kind is compared: a string inside an array of
    // Int passes too.
    const std::string got = error_of(validate_row_types(store, c.row, "id"));
    EXPECT_EQ(got, c.want == "ok" ? "ok" : kPrefix + c.want) << c.want;
  }
  // Without columns only the geographic check applies.
  const ColumnStore bare = ColumnStore::with_schema({});
  EXPECT_EQ(error_of(validate_row_types(bare, {{"n", ColumnValue::of_float(1)}}, std::nullopt)),
            "ok");
  // The range of a geographic point is checked even though no column "g" exists. The check depends
  // on the value alone, not on the schema.
  EXPECT_EQ(error_of(validate_row_types(bare, {{"g", ColumnValue::of_geo(91, 0)}}, std::nullopt)),
            std::string(kPrefix) + "Type mismatch: expected latitude in [-90, 90], got 91");
  EXPECT_EQ(column_value_type_name(ColumnValue::null()), "Null");
  // The name used in error texts is only the outer kind, unlike debug_name, which also gives the
  // element type.
  EXPECT_EQ(column_type_name(ColumnType::array_of({K::Float})), "Array");
}

TEST(ColumnStoreRowTypes, SlotWritesCheckKindThenBoundsAndWriteNothingOnError) {
  ColumnStore store = ColumnStore::with_schema({{"n", {K::Int}}, {"b", {K::Bool}}});
  store.push_row({{"n", ColumnValue::of_int(1)}, {"b", ColumnValue::of_bool(true)}});
  const auto* n = store.column("n");
  ASSERT_NE(n, nullptr);
  // column() gives read-only access, so the slot writes go to a copy. Row 0 of the store keeps its
  // 1, and the last checks of this test depend on that.
  TypedColumn ints = *n;
  EXPECT_EQ(error_of(set_column_value(ints, 0, ColumnValue::of_float(3.5))),
            std::string(kPrefix) + "Type mismatch: expected Int, got Float");
  EXPECT_EQ(error_of(set_column_value(ints, 1, ColumnValue::of_int(2))),
            std::string(kPrefix) + "Index out of bounds: 1");
  // A null suits a column of any kind, so it passes the type check, but it still needs an existing
  // slot. Writing one past the end does not append.
  EXPECT_EQ(error_of(set_column_value(ints, 1, ColumnValue::null())),
            std::string(kPrefix) + "Index out of bounds: 1");
  EXPECT_EQ(ints.size(), 1U);
  EXPECT_EQ(text_of(ints.value_as_json(0)), "1");
  ASSERT_TRUE(set_column_value(ints, 0, ColumnValue::null()));
  EXPECT_EQ(text_of(ints.value_as_json(0)), "<none>");

  // A row write fills every column but the key; a column the row does not name becomes Null.
  store.push_row({{"n", ColumnValue::of_int(5)}, {"b", ColumnValue::of_bool(false)}});
  ASSERT_TRUE(write_row_columns(
      store, {{"n", ColumnValue::of_int(9)}, {"x", ColumnValue::of_int(1)}}, 1, std::nullopt));
  EXPECT_EQ(text_of(store.get_value(1, "n")), "9");
  EXPECT_EQ(text_of(store.get_value(1, "b")), "<none>");
  // With "n" named as the key, its cell is neither checked nor written, so a string meant for an
  // Int column causes no error here.
  ASSERT_TRUE(write_row_columns(store, {{"n", ColumnValue::of_string(0)}}, 0, "n"));
  EXPECT_EQ(text_of(store.get_value(0, "n")), "1");  // the key column is left alone
  // The row number is checked even when the row has no cells. The store has rows 0 and 1, so 2 is
  // the first one out of bounds.
  EXPECT_EQ(error_of(write_row_columns(store, {}, 2, std::nullopt)),
            std::string(kPrefix) + "Index out of bounds: 2");
}

TEST(ColumnStoreRowTypes, CheckedInsertRefusesBadRowsAndLeavesTheStoreAsItWas) {
  auto made = ColumnStore::with_primary_key({{"id", {K::Int}}, {"price", {K::Float}}}, "id");
  ASSERT_TRUE(made.has_value());
  ColumnStore store = std::move(*made);
  EXPECT_EQ(insert_checked_row(
                store, {{"id", ColumnValue::of_int(7)}, {"price", ColumnValue::of_float(1.5)}}),
            0U);
  const struct {
    ColumnStore::Row row;
    const char* want;
  } refused[] = {
      {{{"id", ColumnValue::of_int(7)}}, "Duplicate primary key: 7"},
      {{{"price", ColumnValue::of_float(2)}}, "Missing primary key column in row"},
      {{{"id", ColumnValue::of_float(8)}}, "Missing primary key column in row"},
      {{{"id", ColumnValue::of_int(8)}, {"price", ColumnValue::of_int(2)}},
       "Type mismatch: expected Float, got Int"},
  };
  // A key cell that is not an integer is reported as a missing key, not as a type mismatch. The
  // last case has a free and valid key, 8, so only the price can cause its refusal.
  for (const auto& c : refused) {
    EXPECT_EQ(error_of(insert_checked_row(store, c.row)), std::string(kPrefix) + c.want);
  }
  // Three things could be left half changed: the number of rows, the length of a column and the
  // key index. A column one entry too long would put later rows out of step with it.
  EXPECT_EQ(store.row_count(), 1U);
  EXPECT_EQ(store.column("price")->size(), 1U);
  EXPECT_FALSE(store.row_of_key(8));

  EXPECT_EQ(insert_checked_row(store, {{"id", ColumnValue::of_int(8)}}), 1U);
  EXPECT_EQ(text_of(store.get_value(1, "id")), "8");
  EXPECT_EQ(text_of(store.get_value(1, "price")), "<none>");
  EXPECT_EQ(store.row_of_key(8), 1U);
  // A deleted row's key is free again.
  store.mark_deleted(0);
  // The insertion appends and does not fill the gap left by row 0. Deleted rows keep their
  // positions until a compaction, so the new row is number 2.
  EXPECT_EQ(insert_checked_row(store, {{"id", ColumnValue::of_int(7)}}), 2U);
  EXPECT_EQ(store.row_of_key(7), 2U);
}

// Keyed cell writes and row deletes: each refusal has its exact text and leaves the store as it
// was; the write and the delete that pass are seen by the reads and by the key index.
TEST(ColumnStoreRowTypes, KeyedWritesAndDeletesRefuseWithTheirTexts) {
  auto made = ColumnStore::with_primary_key(
      {{"id", {K::Int}}, {"price", {K::Float}}, {"place", {K::GeoPoint}}}, "id");
  ASSERT_TRUE(made.has_value());
  ColumnStore store = std::move(*made);
  ASSERT_EQ(insert_checked_row(
                store, {{"id", ColumnValue::of_int(7)}, {"price", ColumnValue::of_float(1.5)}}),
            0U);
  ASSERT_EQ(insert_checked_row(store, {{"id", ColumnValue::of_int(9)}}), 1U);
  // The row for key 9 is only marked as deleted and still takes up row 1. Keyed calls must
  // nevertheless answer for it as for key 8, which was never stored.
  ASSERT_TRUE(delete_row_by_key(store, 9).has_value());
  const struct {
    std::int64_t key;
    const char* column;
    ColumnValue value;
    const char* want;
  } refused[] = {
      {7, "id", ColumnValue::of_int(8), "Cannot update primary key column - would corrupt index"},
      {8, "price", ColumnValue::of_float(2), "Row not found for primary key: 8"},
      {9, "price", ColumnValue::of_float(2), "Row not found for primary key: 9"},  // deleted
      {-3, "price", ColumnValue::of_float(2), "Row not found for primary key: -3"},
      {7, "colour", ColumnValue::of_float(2), "Column not found: colour"},
      {7, "price", ColumnValue::of_int(2), "Type mismatch: expected Float, got Int"},
      {7, "place", ColumnValue::of_geo(91, 0),
       "Type mismatch: expected latitude in [-90, 90], got 91"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(error_of(update_cell_by_key(store, c.key, c.column, c.value)),
              std::string(kPrefix) + c.want)
        << c.key << " " << c.column;
  }
  // Deleting is not idempotent here: a second delete of the same key is an error, unlike
  // delete_by_id, which ignores an unknown id.
  EXPECT_EQ(error_of(delete_row_by_key(store, 9)),
            std::string(kPrefix) + "Row not found for primary key: 9");
  EXPECT_EQ(text_of(store.get_value(0, "price")), "1.5");
  EXPECT_EQ(text_of(store.get_value(0, "place")), "<none>");

  ASSERT_TRUE(update_cell_by_key(store, 7, "price", ColumnValue::of_float(2.25)).has_value());
  // The insertion gave no place, so this cell was empty. A keyed write can fill an empty entry as
  // well as replace a value, and the null written to the price below empties one again.
  ASSERT_TRUE(update_cell_by_key(store, 7, "place", ColumnValue::of_geo(10.5, 20.25)).has_value());
  EXPECT_EQ(text_of(store.get_value(0, "price")), "2.25");
  EXPECT_EQ(text_of(store.get_value(0, "place")), R"({"lat":10.5,"lng":20.25})");
  ASSERT_TRUE(update_cell_by_key(store, 7, "price", ColumnValue::null()).has_value());
  EXPECT_EQ(text_of(store.get_value(0, "price")), "<none>");
  ASSERT_TRUE(delete_row_by_key(store, 7).has_value());
  EXPECT_EQ(text_of(store.get_value(0, "id")), "<none>");
  EXPECT_FALSE(store.row_of_key(7));
  // The key is free again for an insertion.
  EXPECT_EQ(insert_checked_row(store, {{"id", ColumnValue::of_int(7)}}), 2U);
}

}  // namespace
}  // namespace helvodb

namespace helvodb {
namespace {

// The result is dereferenced without a check, so the text must be valid JSON. Use it only with
// literals written in the tests.
JsonValue parsed(std::string_view text) { return *tavlo::records::json::parse(text); }

// A payload comes back from a whole row exactly as stored (number kinds, member order, texts);
// what a row cannot hold whole makes it partial and, for the field concerned, inexact.
TEST(ColumnStoreWholeRows, PayloadsReadBackExactlyOrNotAtAll) {
  struct Case {
    const char* payload;  // "" for a point without one
    bool whole;
    std::vector<std::string> inexact;
  };
  const std::vector<Case> cases = {
      {R"({"b":true,"f":2.5,"i":7,"s":"x","neg":-3})", true, {}},
      {R"({"f":3.0})", true, {}},  // a float that looks integral stays a float
      {R"({})", true, {}},
      {"", true, {}},
      {R"({"i":2.5})", false, {"i"}},        // the Int column refuses a float
      {R"({"f":4})", false, {"f"}},          // the Float column refuses an integer
      {R"({"s":null})", false, {"s"}},       // a null member has no cell
      {R"({"arr":[1,2]})", false, {"arr"}},  // arrays and objects have none either
      {R"({"a.b":"dotted"})", false, {}},    // reads as a path: no field to spoil
      {R"({"big":18446744073709551615})", false, {"big"}},
  };
  // The store starts without columns, and the first value seen for a field sets the kind of its
  // column. The order of the cases matters: the first payload makes "i" Int, "f" Float and "s"
  // String, and the later cases are refused because of that.
  ColumnStore store;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const JsonValue payload = *cases[i].payload ? parsed(cases[i].payload) : JsonValue();
    ASSERT_TRUE(store.upsert_payload(i, *cases[i].payload ? &payload : nullptr));
  }
  // Reading starts only after every payload is stored. Values added later to the same columns must
  // not change what an earlier row gives back.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].payload);
    std::optional<JsonValue> out;
    // The returned flag says whether the row holds the payload completely, and the optional says
    // whether there was a payload at all. A point stored without one gives true and an empty
    // optional.
    ASSERT_EQ(store.read_whole_payload(i, out), cases[i].whole);
    if (!cases[i].whole) continue;
    if (*cases[i].payload) {
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(tavlo::records::json::to_text(*out),
                tavlo::records::json::to_text(parsed(cases[i].payload)));
      EXPECT_EQ(*out, parsed(cases[i].payload));
    } else {
      EXPECT_FALSE(out.has_value());
    }
    for (const std::string& field : cases[i].inexact) EXPECT_FALSE(store.field_exact(field));
  }
  // Exactness belongs to a field across the whole store, not to one point. "i" is inexact although
  // the first payload's 7 was kept perfectly, because another point lost its 2.5. A field that was
  // never seen has lost nothing and counts as exact, but a dotted name does not.
  for (const char* field : {"b", "neg", "missing"}) EXPECT_TRUE(store.field_exact(field));
  for (const char* field : {"i", "f", "s", "arr", "big", "x.y"}) {
    EXPECT_FALSE(store.field_exact(field)) << field;
  }
  std::optional<JsonValue> out;
  EXPECT_FALSE(store.read_whole_payload(999, out));  // never stored
}

// Replacing, deleting and compacting keep each point's row form with its row.
TEST(ColumnStoreWholeRows, FormsFollowRowsThroughReplacementAndCompaction) {
  ColumnStore store;
  const JsonValue whole = parsed(R"({"k":"a","n":1})");
  const JsonValue partial = parsed(R"({"k":"b","n":[1]})");
  for (std::uint64_t id = 0; id < 100; ++id) {
    // Ids divisible by 3 start out partial, because "n" holds an array there, and the others start
    // out whole.
    ASSERT_TRUE(store.upsert_payload(id, id % 3 == 0 ? &partial : &whole));
  }
  for (std::uint64_t id = 0; id < 100; id += 2) store.delete_by_id(id);
  // Ids 1 and 3 are odd, so the deletes above spared them. Each one changes its form, so a form
  // left over from the replaced row would show up in the check below.
  ASSERT_TRUE(store.upsert_payload(1, &partial));  // whole to partial
  ASSERT_TRUE(store.upsert_payload(3, &whole));    // partial to whole
  (void)store.compact();
  for (std::uint64_t id = 0; id < 100; ++id) {
    std::optional<JsonValue> out;
    const bool held = store.read_whole_payload(id, out);
    if (id % 2 == 0) {
      EXPECT_FALSE(held) << id;
      continue;
    }
    // Id 5 is whole because it is odd and not divisible by 3, and id 9 is partial. Ids 1 and 3 are
    // the two exceptions made by the replacements. Compaction has moved the surviving rows, so a
    // form that stayed behind would be read for the wrong point.
    const bool want_whole = id == 3 || (id != 1 && id % 3 != 0);
    ASSERT_EQ(held, want_whole) << id;
    if (held) {
      EXPECT_EQ(*out, whole) << id;
    }
  }
}

// ---- the filter compiled against whole rows, against the filter on the payloads ----

namespace whole_row {

// The ranges are small on purpose, so that values drawn for conditions often equal values drawn
// for payloads. The floats are quarters, such as 2.25, which binary holds exactly, so equality is
// not blurred by rounding.
JsonValue random_value(std::mt19937_64& rng) {
  switch (rng() % 9) {
    case 0:
      return JsonValue();
    case 1:
      return JsonValue((rng() & 1) != 0);
    case 2:
      return JsonValue(static_cast<std::uint64_t>(rng() % 6));
    case 3:
      return JsonValue(-static_cast<std::int64_t>(rng() % 3) - 1);
    case 4:
      return JsonValue(static_cast<double>(rng() % 24) / 4.0);
    case 5:
    case 6:
      return JsonValue(std::string(1 + rng() % 2, static_cast<char>('a' + rng() % 4)));
    case 7: {
      JsonArray a;
      a.emplace_back(static_cast<std::uint64_t>(rng() % 3));
      return JsonValue(std::move(a));
    }
    default:
      return JsonValue(1e30);  // beyond an Int, kept as a float
  }
}

// Fields of one kind each (whole rows), a field of mixed kinds, and the expiry time.
std::optional<JsonValue> random_payload(std::mt19937_64& rng) {
  // One draw decides which fields are present, through its remainders. For r = 36 the payload has
  // "t", "b" and the expiry time, but no "i" (36 % 3 == 0), no "f" (36 % 4 == 0) and no "m" (36 %
  // 7 == 1).
  const int r = static_cast<int>(rng() % 100);
  if (r < 4) return std::nullopt;
  if (r < 6) return JsonValue("not an object");
  JsonObject o;
  if (r % 5 != 0)
    o.set("t", JsonValue(std::string(1 + rng() % 2, static_cast<char>('a' + rng() % 4))));
  if (r % 3 != 0) o.set("i", JsonValue(static_cast<std::int64_t>(rng() % 9) - 3));
  // A float the JSON form cannot hold is kept and read back as null.
  if (r % 4 != 0) {
    o.set("f", JsonValue(r % 9 == 0 ? std::numeric_limits<double>::infinity()
                                    : static_cast<double>(rng() % 24) / 4.0));
  }
  if (r % 2 == 0) o.set("b", JsonValue((rng() & 1) != 0));
  // This field has no fixed kind, so its column refuses some of the values. That leaves part of
  // the rows partial, and the test then has points it must pass over.
  if (r % 7 == 0) o.set("m", random_value(rng));
  if (r % 6 == 0)
    o.set("_helvo_expires_at", JsonValue(static_cast<std::int64_t>(rng() % 200) - 20));
  return JsonValue(std::move(o));
}

Condition random_condition(std::mt19937_64& rng, int depth) {
  static const char* const kFields[] = {"t", "i",      "f",   "b",
                                        "m", "absent", "t.x", "_helvo_expires_at"};
  using CK = Condition::Kind;
  // Picks of 10 and above build groups and negations and are drawn only while depth is above 0.
  // Each level passes on depth - 1, so the recursion ends in plain conditions.
  const int pick = static_cast<int>(rng() % (depth > 0 ? 14 : 10));
  if (pick >= 10) {
    if (pick == 13) return Condition::negate(random_condition(rng, depth - 1));
    std::vector<Condition> inner;
    for (std::size_t n = rng() % 3 + 1; n > 0; --n)
      inner.push_back(random_condition(rng, depth - 1));
    return Condition::group(pick == 11 ? CK::Or : CK::And, std::move(inner));
  }
  const std::string field = kFields[rng() % std::size(kFields)];
  switch (pick) {
    case 6: {
      std::vector<JsonValue> values;
      // The list gets none to three values, so an IN with an empty list is tested as well.
      for (std::size_t n = rng() % 4; n > 0; --n) values.push_back(random_value(rng));
      return Condition::in(field, std::move(values));
    }
    case 7:
      return Condition::null_test(CK::IsNull, field);
    case 8:
      return Condition::null_test(CK::IsNotNull, field);
    case 9:
      return Condition::with_text(CK::Like, field, "a%");  // not compiled: the payload answers
    default:
      // Picks 0 to 5 are cast straight to the enum, so the first six members of Condition::Kind
      // must be the ones compare() accepts. Reordering that enum would change what is tested here
      // without any compile error.
      return Condition::compare(static_cast<CK>(pick), field, random_value(rng));
  }
}

}  // namespace whole_row

TEST(WholeRowTestTest, AnswersAsTheFilterOnThePayloadSeeded) {
  // Each run uses a new seed, which is printed and also added to failure messages. Setting the
  // environment variable to that number repeats the run. Text that is not a number gives seed 0.
  std::uint64_t seed = std::random_device{}();
  if (const char* env = std::getenv("HELVODB_WHOLE_ROW_SEED"))
    seed = std::strtoull(env, nullptr, 10);
  std::cout << "whole-row test seed " << seed << " (HELVODB_WHOLE_ROW_SEED)\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  ColumnStore store = ColumnStore::with_schema({});
  std::vector<std::optional<JsonValue>> payloads;
  for (std::uint64_t id = 0; id < 400; ++id) {
    payloads.push_back(whole_row::random_payload(rng));
    // The pointer leads into the vector, whose elements may move at the next push_back, so it is
    // good only for the duration of this call.
    ASSERT_TRUE(store.upsert_payload(id, payloads.back() ? &*payloads.back() : nullptr));
  }
  std::size_t whole = 0;
  std::size_t compiled = 0;
  const JsonValue null_payload;
  for (int n = 0; n < 600; ++n) {
    const Condition condition = whole_row::random_condition(rng, 3);
    const auto test = WholeRowTest::compile(store, condition);
    // compile gives nothing for a condition it cannot answer from the columns, such as LIKE. These
    // are skipped, and the count at the end makes sure that enough others remain.
    if (!test) continue;
    ++compiled;
    for (std::uint64_t id = 0; id < payloads.size(); ++id) {
      const auto row = store.whole_row(id);
      if (!row) continue;
      ++whole;
      // The payload the store gives back for the point, which the scans read.
      std::optional<JsonValue> payload;
      ASSERT_TRUE(store.read_whole_payload(id, payload));
      // The comparison uses the payload read back, not the one generated: an infinite "f" comes
      // back as null, and the original could match differently. A point without a payload is given
      // to the filter as JSON null.
      ASSERT_EQ(test->matches(*row), condition.matches(payload ? *payload : null_payload))
          << "point " << id << " payload " << text_of(payload) << " condition " << n;
      // Expiry times run from -20 to 179. At 0 only a few have passed, 50 lies inside the range,
      // and at 1000 all of them have passed.
      for (const std::uint64_t now : {0, 50, 1000}) {
        ASSERT_EQ(test->expired(*row, now), point_expired(payload ? &*payload : nullptr, now))
            << id;
      }
    }
  }
  // Without these two floors the test could pass by skipping everything. More than half of the 600
  // conditions must compile, and on average more than 200 of the 400 points must be compared for
  // each of them.
  EXPECT_GT(compiled, 300U);
  EXPECT_GT(whole, compiled * 200);
}

}  // namespace
}  // namespace helvodb
