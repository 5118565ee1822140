// A collection's column store kept by point id: upserts that replace rows and add columns,
// filtered point lookup and its three outcomes, compaction of the point bookkeeping.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "helvodb/collection/column_store.h"
#include "records/json/writer.h"

namespace helvodb {
namespace {

ColumnStore::Row text_row(ColumnStore& store, std::string_view kind) {
  return {{"kind", ColumnValue::of_string(store.intern(kind))}};
}

TEST(ColumnUpsertTest, ReplacesRowsAndAddsColumnsForNewCells) {
  ColumnStore store;
  ASSERT_TRUE(store.upsert_by_id(10, {{"n", ColumnValue::of_float(1.5)}}));
  ASSERT_TRUE(store.upsert_by_id(
      11, {{"flag", ColumnValue::of_bool(true)}, {"none", ColumnValue::null()}}));
  ASSERT_TRUE(store.upsert_by_id(10, {{"n", ColumnValue::of_float(2.5)}}));
  EXPECT_EQ(store.row_count(), 3u);
  EXPECT_EQ(store.live_rows(), 2u);
  EXPECT_EQ(store.row_points(), (std::vector<std::uint64_t>{10, 11, 10}));
  EXPECT_EQ(store.row_of_point(10), 2u);
  EXPECT_TRUE(store.is_deleted(0));
  EXPECT_EQ(store.column("none"), nullptr);  // a null names no type
  // The column added at row 1 has an empty slot for row 0, and every column one per row.
  ASSERT_NE(store.column("flag"), nullptr);
  EXPECT_EQ(store.column("flag")->size(), 3u);
  EXPECT_EQ(store.column("n")->size(), 3u);
  EXPECT_EQ(store.get_value(1, "flag"), JsonValue(true));
  EXPECT_EQ(store.get_value(2, "flag"), std::nullopt);
  EXPECT_EQ(store.get_value(2, "n"), JsonValue(2.5));

  store.delete_by_id(11);
  store.delete_by_id(12345);  // unknown: nothing
  EXPECT_EQ(store.live_rows(), 1u);
  EXPECT_EQ(store.row_of_point(11), std::nullopt);
}

TEST(ColumnUpsertTest, NoColumnsAfterTheSixtyFourth) {
  ColumnStore store;
  for (int i = 0; i < 70; ++i) {
    ASSERT_TRUE(store.upsert_by_id(
        static_cast<std::uint64_t>(i),
        {{"c" + std::to_string(i), ColumnValue::of_float(i)}, {"c0", ColumnValue::of_float(i)}}));
  }
  EXPECT_NE(store.column("c63"), nullptr);
  EXPECT_EQ(store.column("c64"), nullptr);
  EXPECT_EQ(store.get_value(69, "c0"), JsonValue(69.0));
  EXPECT_EQ(store.row_count(), 70u);
}

TEST(ColumnLookupTest, OutcomesAndRowsBeyondThePointList) {
  CollectionColumns columns;
  const Condition in_texts = Condition::in("kind", {"a", "c"});
  EXPECT_EQ(columns.lookup_point_ids(in_texts).outcome, CollectionColumns::Lookup::store_absent);

  ColumnStore store;
  // Rows 0..4 belong to points 100..104; rows 5..7 were pushed without a point.
  const char* kinds[] = {"a", "b", "b", "c", "b", "b", "b", "a"};
  for (std::uint64_t r = 0; r < 5; ++r) {
    ColumnStore::Row row = text_row(store, kinds[r]);
    row.emplace_back("n", ColumnValue::of_float(static_cast<double>(r)));
    ASSERT_TRUE(store.upsert_by_id(100 + r, row));
  }
  for (std::uint64_t r = 5; r < 8; ++r) store.push_row(text_row(store, kinds[r]));
  columns.replace(std::move(store));

  // Rows 0, 3 and 7 match; row 7 lies past the five entries of the point list.
  const auto found = columns.lookup_point_ids(in_texts);
  EXPECT_EQ(found.outcome, CollectionColumns::Lookup::points);
  EXPECT_EQ(found.point_ids, (std::vector<std::uint64_t>{100, 103}));

  struct Case {
    const char* what;
    Condition condition;
  };
  const std::vector<Case> unanswerable = {
      {"equality", Condition::compare(Condition::Kind::Eq, "kind", "a")},
      {"a number among the texts", Condition::in("kind", {"a", 1})},
      {"a column of numbers", Condition::in("n", {"3"})},
      {"no such column", Condition::in("missing", {"a"})},
      {"a nested path", Condition::in("kind.x", {"a"})},
      {"a group", Condition::group(Condition::Kind::And, {in_texts})},
  };
  for (const Case& c : unanswerable) {
    const auto r = columns.lookup_point_ids(c.condition);
    EXPECT_EQ(r.outcome, CollectionColumns::Lookup::not_answerable) << c.what;
    EXPECT_TRUE(r.point_ids.empty()) << c.what;
  }
  // Texts the store never saw: an exact empty answer.
  const auto none = columns.lookup_point_ids(Condition::in("kind", {"zzz"}));
  EXPECT_EQ(none.outcome, CollectionColumns::Lookup::points);
  EXPECT_TRUE(none.point_ids.empty());
}

TEST(ColumnLookupTest, CompactionRenumbersThePointBookkeeping) {
  ColumnStore store;
  for (std::uint64_t id = 0; id < 10; ++id) {
    ASSERT_TRUE(store.upsert_by_id(id, text_row(store, id % 2 == 0 ? "even" : "odd")));
  }
  store.delete_by_id(2);
  store.delete_by_id(5);
  const CompactionReport report = store.compact();
  EXPECT_EQ(report.rows_removed, 2u);
  EXPECT_EQ(store.row_count(), 8u);
  EXPECT_EQ(store.row_points(), (std::vector<std::uint64_t>{0, 1, 3, 4, 6, 7, 8, 9}));
  EXPECT_EQ(store.row_of_point(3), 2u);
  EXPECT_EQ(store.row_of_point(9), 7u);
  EXPECT_EQ(store.row_of_point(5), std::nullopt);
  EXPECT_EQ(store.live_rows(), 8u);
  CollectionColumns columns;
  columns.replace(std::move(store));
  EXPECT_EQ(columns.lookup_point_ids(Condition::in("kind", {"odd"})).point_ids,
            (std::vector<std::uint64_t>{1, 3, 7, 9}));
}

TEST(ColumnLookupTest, DeletesCompactFromFiftyRowsAndAFifth) {
  struct Case {
    std::uint64_t rows;
    std::uint64_t deleted;
    bool compacted;
  };
  for (const Case c :
       {Case{100, 49, false}, Case{300, 50, false}, Case{250, 50, true}, Case{60, 60, true}}) {
    ColumnStore store;
    for (std::uint64_t id = 0; id < c.rows; ++id) {
      ASSERT_TRUE(store.upsert_by_id(id, text_row(store, "x")));
    }
    CollectionColumns columns;
    columns.replace(std::move(store));
    std::vector<std::uint64_t> ids;
    for (std::uint64_t id = 0; id < c.deleted; ++id) ids.push_back(id);
    columns.delete_points(ids);
    columns.read([&](const std::optional<ColumnStore>& s) {
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ(s->live_rows(), c.rows - c.deleted);
      EXPECT_EQ(s->row_count(), c.compacted ? c.rows - c.deleted : c.rows) << c.rows;
      EXPECT_EQ(s->deleted_count(), c.compacted ? 0u : c.deleted);
    });
    const auto left = columns.lookup_point_ids(Condition::in("kind", {"x"}));
    EXPECT_EQ(left.point_ids.size(), c.rows - c.deleted);
  }
}

// A seeded soak of upserts (payloads of varying fields, some kept only in part), deletes,
// compactions and, in half the runs, rows pushed without a point: a row remembered for a point
// at any earlier time answers as the point's lookup does, and rows read one after another into
// one payload (lending its room) equal each payload read alone.
TEST(ColumnLookupTest, NamedRowsAndReusedPayloadsAnswerAsLookups) {
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    const bool pointless = seed % 2 == 0;
    ColumnStore store;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> named;  // (point, row) once true
    const auto payload = [&] {
      JsonObject o;
      if (rng() % 3 != 0) o.set("kind", JsonValue(std::string(1 + rng() % 20, 'k')));
      if (rng() % 2 == 0) o.set("n", JsonValue(static_cast<std::int64_t>(rng() % 100) - 50));
      if (rng() % 2 == 0) o.set("flag", JsonValue(rng() % 2 == 0));
      if (rng() % 9 == 0) o.set("list", JsonValue(JsonArray{JsonValue(1)}));  // kept in part
      return JsonValue(std::move(o));
    };
    for (int step = 0; step < 600; ++step) {
      const std::uint64_t id = rng() % 40;
      const auto op = rng() % 20;
      if (op < 12) {
        const JsonValue p = payload();
        ASSERT_TRUE(store.upsert_payload(id, op == 0 ? nullptr : &p));
      } else if (op < 16) {
        store.delete_by_id(id);
      } else if (op < 17) {
        (void)store.compact();
      } else if (op < 18 && pointless) {
        store.push_row(text_row(store, "loose"));
      }
      if (const auto row = store.row_of_point(id)) named.emplace_back(id, *row);
      named.emplace_back(id, rng() % (store.row_count() + 2));
      for (const auto& [point, row] : named) {
        ASSERT_EQ(store.whole_row(point, row), store.whole_row(point)) << point << " " << row;
      }
      const auto& points = store.row_points();
      for (std::uint64_t row = 0; row < store.row_count() + 1; ++row) {
        const bool listed =
            row < points.size() && !store.is_deleted(row) && store.row_of_point(points[row]) == row;
        ASSERT_EQ(store.is_point_row(row), listed) << row;
      }
    }
    const ColumnStore::FieldColumns every = store.all_columns();
    std::optional<JsonValue> reused;
    for (int round = 0; round < 200; ++round) {
      const std::uint64_t id = rng() % 40;
      std::optional<JsonValue> alone;
      const bool whole = store.read_whole_payload(id, alone);
      const auto row = store.whole_row(id);
      ASSERT_EQ(row.has_value(), whole) << id;
      if (!row) continue;
      ASSERT_TRUE(store.read_row_fields(*row, every, reused));
      ASSERT_EQ(reused, alone) << id;
    }
  }
}

// A value of every kind a payload field takes: integers at and past the Int range, floats of
// every size and sign (non-finite ones too, which read back as null), texts that need escaping
// or hold multi-byte characters, booleans, and the nulls, arrays and objects that leave a row
// partial.
JsonValue any_value(std::mt19937_64& rng) {
  static constexpr std::int64_t kInts[] = {0,
                                           1,
                                           -1,
                                           42,
                                           -7,
                                           std::numeric_limits<std::int64_t>::max(),
                                           std::numeric_limits<std::int64_t>::min()};
  static constexpr double kFloats[] = {0.5,
                                       -0.0,
                                       0.0,
                                       2.0,
                                       1e300,
                                       -1.5e-300,
                                       5e-324,
                                       0.1,
                                       123456789.125,
                                       1e21,
                                       1e-7,
                                       std::numeric_limits<double>::infinity(),
                                       std::numeric_limits<double>::quiet_NaN()};
  static constexpr const char* kTexts[] = {"",
                                           "plain",
                                           "quote \" and \\ back",
                                           "tab\tnew\nline",
                                           "\x01\x1f ctl",
                                           "caf\xc3\xa9",
                                           "\xf0\x9f\x8c\xb1 sprout",
                                           "</script>",
                                           "a.b"};
  switch (rng() % 16) {
    case 0:
    case 1:
    case 2:
      return JsonValue(kInts[rng() % std::size(kInts)]);
    case 3:
      return JsonValue(static_cast<std::uint64_t>(rng()));  // past the Int range, often
    case 4:
    case 5:
    case 6:
      return JsonValue(kFloats[rng() % std::size(kFloats)]);
    case 7:
      return JsonValue(static_cast<double>(rng() % 100000) / 64.0 - 500.0);
    case 8:
    case 9:
    case 10:
    case 11:
      return JsonValue(std::string(kTexts[rng() % std::size(kTexts)]));
    case 12:
      return JsonValue(rng() % 2 == 0);
    case 13:
      return rng() % 4 == 0 ? JsonValue() : JsonValue(static_cast<std::int64_t>(rng() % 9));
    case 14:
      return rng() % 4 == 0 ? JsonValue(JsonArray{JsonValue(1)}) : JsonValue(true);
    default:
      return rng() % 4 == 0 ? JsonValue(JsonObject{}) : JsonValue("x");
  }
}

// The text a writer of a row's cells gives (its members in order, each key and value written
// compactly) beside the payload read_row_fields rebuilds: over a seeded soak of upserts of
// payloads of every value kind, deletes and compactions, each point's cells read as their
// form says (whole, no payload, or not readable so) answer exactly that payload's text.
TEST(ColumnLookupTest, RowCellsWriteTheTextOfTheRebuiltPayload) {
  for (const std::uint32_t seed : {7u, 8u, 9u, 10u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::printf("row cells differential: seed %u\n", seed);
    std::mt19937_64 rng(seed);
    ColumnStore store;
    static constexpr const char* kKeys[] = {
        "n", "name", "x", "flag", "_helvo_expires_at", "", "z\"q", "k.dot", "\xc3\xa9t\xc3\xa9"};
    std::size_t whole = 0;
    for (int step = 0; step < 2000; ++step) {
      const std::uint64_t id = rng() % 60;
      const auto op = rng() % 20;
      if (op < 14) {
        JsonObject o;
        const std::size_t fields = rng() % 5;
        for (std::size_t i = 0; i < fields; ++i) {
          const char* key = kKeys[rng() % std::size(kKeys)];
          // Mostly one kind per key, so most rows stay whole; sometimes another kind, which
          // the column refuses.
          if (rng() % 8 == 0 || std::string_view(key) == "k.dot") {
            o.set(key, any_value(rng));
          } else if (std::string_view(key) == "name" || std::string_view(key) == "z\"q") {
            o.set(key, JsonValue(std::string(1 + rng() % 3, static_cast<char>('a' + rng() % 3))));
          } else if (std::string_view(key) == "x") {
            JsonValue v = any_value(rng);
            o.set(key, v.type() == JsonValue::Type::floating ? v : JsonValue(0.25));
          } else if (std::string_view(key) == "flag") {
            o.set(key, JsonValue(rng() % 2 == 0));
          } else {
            o.set(key, JsonValue(static_cast<std::int64_t>(rng() % 2000) - 1000));
          }
        }
        const JsonValue p(std::move(o));
        const JsonValue other = any_value(rng);  // a payload that is not an object
        const JsonValue* stored = op == 0 ? nullptr : op == 1 ? &other : &p;
        ASSERT_TRUE(store.upsert_payload(id, stored));
      } else if (op < 18) {
        store.delete_by_id(id);
      } else {
        (void)store.compact();
      }
      if (step % 50 != 49) continue;
      const ColumnStore::FieldColumns every = store.all_columns();
      std::vector<ColumnStore::RowCell> cells;
      for (std::uint64_t point = 0; point < 60; ++point) {
        const auto row = store.whole_row(point);
        if (!row) continue;
        std::optional<JsonValue> rebuilt;
        const bool read = store.read_row_fields(*row, every, rebuilt);
        const RowForm form = store.read_row_cells(*row, every, cells);
        ASSERT_EQ(form != RowForm::partial, read) << point;
        if (form == RowForm::partial) continue;
        ASSERT_EQ(form == RowForm::no_payload, !rebuilt.has_value()) << point;
        if (form == RowForm::no_payload) continue;
        ++whole;
        std::string written = "{";
        {
          tavlo::records::json::TextAppender out(written);
          for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i != 0) out.put(',');
            out.string(*cells[i].name);
            out.put(':');
            write_row_cell(cells[i], out);
          }
          out.put('}');
        }
        ASSERT_EQ(written, json_value_text(*rebuilt)) << point;
        JsonObject again;
        for (const auto& cell : cells) again.set(*cell.name, row_cell_json(cell));
        ASSERT_EQ(JsonValue(std::move(again)), *rebuilt) << point;
      }
    }
    // The soak reads many whole rows, not only the other forms.
    EXPECT_GT(whole, 500U);
  }
}

}  // namespace
}  // namespace helvodb
