#pragma once
// The column store: an in-memory table of typed payload cells, one column per field, with a
// string dictionary, a deleted-row set and an optional integer primary key. JOINs build one per
// query; a collection may keep one over its payloads for metadata filters. Nothing of it is
// written to disk, and it is not synchronised: its owner locks it.

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "helvodb/core/error.h"
#include "helvodb/core/id_hash_map.h"
#include "helvodb/core/json_values.h"
#include "helvodb/filter/condition.h"
#include "helvodb/storage/bitmap.h"
#include "records/json/writer.h"

namespace helvodb {

enum class ColumnKind : std::uint8_t { Int, Float, String, Bool, Array, GeoPoint };

struct ColumnType {
  ColumnType(ColumnKind k = ColumnKind::Int) : kind(k) {}  // NOLINT: a kind is a type

  ColumnKind kind;
  std::vector<ColumnType> element;  // the element type of an Array column (one entry)

  static ColumnType array_of(ColumnType element);
  // "Int", "Float", ..., "Array(Int)".
  std::string debug_name() const;
  bool operator==(const ColumnType&) const = default;
};

// One cell or array element. A String holds an id of the store's dictionary.
struct ColumnValue {
  enum class Kind : std::uint8_t { Int, Float, String, Bool, Null, Array, GeoPoint };
  Kind kind = Kind::Null;
  std::int64_t i = 0;
  double f = 0;
  std::uint32_t id = 0;
  bool b = false;
  std::vector<ColumnValue> items;
  double lat = 0;
  double lng = 0;

  static ColumnValue of_int(std::int64_t v);
  static ColumnValue of_float(double v);
  static ColumnValue of_string(std::uint32_t id);
  static ColumnValue of_bool(bool v);
  static ColumnValue null() { return {}; }
  static ColumnValue of_array(std::vector<ColumnValue> items);
  static ColumnValue of_geo(double lat, double lng);
  bool operator==(const ColumnValue&) const = default;
};

// The entries of one column, one per row; the row number is the position.
class TypedColumn {
 public:
  explicit TypedColumn(ColumnType type);

  const ColumnType& type() const { return type_; }
  std::size_t size() const;

  // Appends the value when its kind is the column's (no conversion: an integer offered to a
  // Float column, or a null, appends a null entry).
  void push(const ColumnValue& value);
  void push_null();

  // Int, Float, Bool and GeoPoint entries as JSON (a non-finite float is null); nothing for a
  // null entry, a row past the end, and String and Array columns (the store converts those).
  std::optional<JsonValue> value_as_json(std::size_t row) const;

  // The String column's id at `row`, when present.
  std::optional<std::uint32_t> string_id(std::size_t row) const;
  // Every entry of a String column, one per row (empty for a column of another kind): a scan
  // over all rows reads them without a lookup per row.
  std::span<const std::optional<std::uint32_t>> string_ids() const;
  // The entry of an Int, Float, String or Bool column as 64 bits (the integer, the float's
  // bits, the string id, 0 or 1), when present; equal bits are equal values of the column.
  std::optional<std::uint64_t> cell_bits(std::size_t row) const;
  // The number of an Int or Float column's entry, when present.
  std::optional<double> number_at(std::size_t row) const;
  const std::vector<ColumnValue>* array_at(std::size_t row) const;

  // Replaces the entry of `row` as push would have written it (a value of another kind, or a
  // null, leaves an empty entry); a column shorter than the row is first padded with nulls.
  void set(std::size_t row, const ColumnValue& value);

  // Keeps the rows whose `keep` is true, in order; answers the bytes the removed rows held.
  std::uint64_t retain(const std::vector<bool>& keep);

 private:
  using Geo = std::pair<double, double>;
  ColumnType type_;
  std::variant<std::vector<std::optional<std::int64_t>>, std::vector<std::optional<double>>,
               std::vector<std::optional<std::uint32_t>>, std::vector<std::uint8_t>,
               std::vector<std::optional<std::vector<ColumnValue>>>,
               std::vector<std::optional<Geo>>>
      cells_;
};

// What a collection store's row holds of its point's payload. A `whole` row gives the payload
// back exactly: an object of texts, booleans, integers and floats, each in a column of its own
// kind. A `no_payload` row stands for a point stored without one. A `partial` row (arrays,
// objects, nulls, keys holding a '.', a value its column's kind refused) serves the filters only.
enum class RowForm : std::uint8_t { partial, no_payload, whole };

struct CompactionReport {
  std::uint64_t rows_removed = 0;
  std::uint64_t tombstones_cleared = 0;
  std::uint64_t bytes_reclaimed = 0;
  std::uint64_t duration_ms = 0;
  bool completed = true;
};

// Lookup by std::string_view in maps keyed by std::string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class ColumnStore {
 public:
  using Schema = std::vector<std::pair<std::string, ColumnType>>;
  using Row = std::vector<std::pair<std::string, ColumnValue>>;

  static ColumnStore with_schema(const Schema& schema);
  // Fails (HELVO-024) when the key column is missing or not Int.
  static HelvoResult<ColumnStore> with_primary_key(const Schema& schema, std::string_view key);

  // Adds an empty column, replacing one of the same name.
  void add_column(std::string name, ColumnType type);
  // Appends one row: each column takes its cell when the cell fits, else a null entry; cells of
  // unknown columns are ignored; the later of two cells of one name counts.
  void push_row(const Row& row);

  // The dictionary id of `text`, added on first use.
  std::uint32_t intern(std::string_view text);
  const std::string* string_at(std::uint32_t id) const;
  // The dictionary id of `text` when it was ever interned (nothing is added).
  std::optional<std::uint32_t> find_string(std::string_view text) const;

  // Nothing for a deleted row, an unknown column or a null entry.
  std::optional<JsonValue> get_value(std::uint64_t row, std::string_view column) const;
  JsonValue cell_to_json(const ColumnValue& value) const;

  // Marks a row deleted until the next compaction (rows from 2^32 on cannot be marked).
  void mark_deleted(std::uint64_t row);
  bool is_deleted(std::uint64_t row) const;
  std::uint64_t deleted_count() const { return deleted_.cardinality(); }

  // Live rows whose text cell in `column` is one of `values` (empty for a non-text column).
  Bitmap filter_in_text(std::string_view column, const std::vector<std::string>& values) const;
  // The live rows satisfying `condition`, or nothing when the columns cannot answer it exactly
  // (then the caller scans payloads). Answered: IN of texts on a text column.
  std::optional<Bitmap> filter_rows(const Condition& condition) const;

  // ---- a collection's store: one row per point, kept by point id ----

  // Replaces the point's row: the old row is marked deleted, then the cells are appended as a
  // new row; a cell naming no column adds one of its type (empty for the rows before) while
  // the store has fewer than 64 columns. False, with only the old row gone, once the store
  // holds 2^32 row slots.
  bool upsert_by_id(std::uint64_t point_id, const Row& cells);
  // upsert_by_id with the payload's members as cells (texts as String, booleans as Bool,
  // integers as Int, floats as Float), recording the row's form and every field whose value no
  // cell keeps. False as upsert_by_id.
  bool upsert_payload(std::uint64_t point_id, const JsonValue* payload);
  // The point's payload rebuilt from a whole row: true with `out` set (none for a point stored
  // without one); false when the store does not hold that point's payload whole.
  bool read_whole_payload(std::uint64_t point_id, std::optional<JsonValue>& out) const;

  // The columns of some fields, found once for many row reads while the store is unchanged (a
  // reader holding one view); sorted by name, a field without a column left out.
  struct FieldColumns {
    std::vector<std::pair<const std::string*, const TypedColumn*>> columns;
  };
  // The columns of `names` (any order, repeats allowed), or of every column.
  FieldColumns field_columns(std::span<const std::string_view> names) const;
  FieldColumns all_columns() const;
  // The row of a point whose payload the store holds whole (or a point stored without one).
  std::optional<std::uint64_t> whole_row(std::uint64_t point_id) const;
  // whole_row of a point a lookup under an earlier view named at row `named`: that row when it
  // is still the point's live row (checked in place, no lookup by id), else whole_row.
  std::optional<std::uint64_t> whole_row(std::uint64_t point_id, std::uint64_t named) const;
  // The members of `fields` of a row whole_row gave, as read_whole_payload would rebuild them:
  // the payload restricted to those fields (none for a point stored without one). An object
  // already in `out` lends its room. False when a text of the row is missing.
  bool read_row_fields(std::uint64_t row, const FieldColumns& fields,
                       std::optional<JsonValue>& out) const;
  // One member of a whole row as its cell holds it, for a reader that writes the row's text
  // without rebuilding the payload: an Int's integer, a Float's bits, a Bool's 0 or 1, or a
  // String's text.
  struct RowCell {
    const std::string* name = nullptr;
    ColumnKind kind = ColumnKind::Int;
    std::uint64_t bits = 0;
    const std::string* text = nullptr;
  };
  // The members read_row_fields would rebuild of a row whole_row gave, in the same order, into
  // `out` (cleared first): `whole` with them, `no_payload` for a point stored without one, and
  // `partial` when the row cannot be read this way (a missing text, or a point of a GeoPoint
  // column, which read_row_fields builds as an object).
  RowForm read_row_cells(std::uint64_t row, const FieldColumns& fields,
                         std::vector<RowCell>& out) const;
  // Whether the column of `field` answers for every point stored through upsert_payload: each
  // value of the field is in its cell, and an empty cell means the field is absent. A field
  // never stored has no column and answers absent for every point.
  bool field_exact(std::string_view field) const;
  // Marks the point's row deleted and forgets the point; nothing for an unknown point.
  void delete_by_id(std::uint64_t point_id);
  // Rows that upsert_by_id filled and no delete has removed.
  std::uint64_t live_rows() const { return live_rows_; }
  // The point of each row upsert_by_id appended, in row order (renumbered by compaction).
  const std::vector<std::uint64_t>& row_points() const { return row_points_; }
  std::optional<std::uint64_t> row_of_point(std::uint64_t point_id) const;
  // Whether a live row is the row of the point row_points lists for it (a row pushed without a
  // point is none's): row_of_point(row_points()[row]) == row, without the lookup where it can.
  bool is_point_row(std::uint64_t row) const;
  // Drops the deleted rows from every column and renumbers the rest densely.
  CompactionReport compact();

  std::uint64_t row_count() const { return row_count_; }
  const std::optional<std::string>& primary_key() const { return primary_key_; }
  // Row number of a primary key, as recorded by push_row for stores with a key.
  std::optional<std::uint64_t> row_of_key(std::int64_t key) const;
  const TypedColumn* column(std::string_view name) const;
  std::size_t column_count() const { return columns_.size(); }
  // Every column's name, in byte order.
  std::vector<std::string> column_names() const;

  friend HelvoResult<std::uint64_t> upsert_column_row(ColumnStore& table, const Row& row);
  friend HelvoResult<void> write_row_columns(ColumnStore& store, const Row& row,
                                             std::uint64_t index,
                                             std::optional<std::string_view> key);
  friend HelvoResult<std::uint64_t> insert_checked_row(ColumnStore& store, const Row& row);
  friend HelvoResult<void> update_cell_by_key(ColumnStore& store, std::int64_t key,
                                              std::string_view column, const ColumnValue& value);
  friend HelvoResult<void> delete_row_by_key(ColumnStore& store, std::int64_t key);

 private:
  std::unordered_map<std::string, TypedColumn, TextHash, std::equal_to<>> columns_;
  std::vector<std::string> strings_;
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> dictionary_;
  std::uint64_t row_count_ = 0;
  Bitmap deleted_;
  std::optional<std::string> primary_key_;
  std::unordered_map<std::int64_t, std::uint64_t> pk_to_row_;
  std::unordered_map<std::uint64_t, std::int64_t> row_to_pk_;
  IdHashMap<std::uint64_t> point_rows_;  // point id -> its live row
  std::vector<std::uint64_t> row_points_;
  bool padded_points_ = false;             // some row of row_points_ was pushed without a point
  std::vector<RowForm> row_forms_;         // by row; rows past its end are partial
  std::vector<std::string> sorted_names_;  // the columns' names in byte order
  std::unordered_set<std::string, TextHash, std::equal_to<>> inexact_fields_;
  std::uint64_t live_rows_ = 0;
};

// The compact JSON text of a cell read_row_cells gave, byte for byte what write_json_value
// writes of the member's value read_row_fields rebuilds (a non-finite float is null).
void write_row_cell(const ColumnStore::RowCell& cell, tavlo::records::json::TextAppender& out);
// A row cell's value as read_row_fields rebuilds it.
JsonValue row_cell_json(const ColumnStore::RowCell& cell);

// The id of `value` in the store's string dictionary: its position in order of first use, from 0,
// added when new. Ids are dense and never reused.
std::uint32_t intern_string_value(ColumnStore& table, std::string_view value);

// Inserts a row, or replaces the live row its integer primary key already maps to (in place:
// the row keeps its number, every column takes the row's cell or an empty entry). Every
// geographic cell is checked first, so an out-of-range point is refused (HELVO-024) before the
// table changes. A row without an integer key, or in a table without a primary key, is
// appended. Answers the row's number.
HelvoResult<std::uint64_t> upsert_column_row(ColumnStore& table, const ColumnStore::Row& row);

// Type names of the store's error texts: "Int", "Float", "String", "Bool", "Array", "GeoPoint",
// and "Null" for a value.
std::string_view column_type_name(const ColumnType& type);
std::string_view column_value_type_name(const ColumnValue& value);

// Checks a row against the store's column types, leaving out the cells named like `key`: every
// GeoPoint cell must lie on the globe (also in a store without columns); in a store with
// columns a cell must have its column's kind exactly (no Int for Float), except a Null or a
// cell naming no column. The first mismatch in row order is "Type mismatch: expected {}, got {}"
// (HELVO-024).
HelvoResult<void> validate_row_types(const ColumnStore& store, const ColumnStore::Row& row,
                                     std::optional<std::string_view> key);

// Writes one slot: Null empties it, a value of the column's kind fills it; another kind is
// "Type mismatch: expected {}, got {}", a slot past the column's end "Index out of bounds: {}"
// (HELVO-024). Nothing is written on an error.
HelvoResult<void> set_column_value(TypedColumn& column, std::uint64_t index,
                                   const ColumnValue& value);

// Writes the row into slot `index` of every column but the key column: the row's cell of that
// name (the later of two counts) or Null. The first error is the answer; the columns written
// before it keep their new values.
HelvoResult<void> write_row_columns(ColumnStore& store, const ColumnStore::Row& row,
                                    std::uint64_t index, std::optional<std::string_view> key);

// The checked insertion of one new row: in a store with a primary key the row must carry an Int
// key cell ("Missing primary key column in row") that no live row holds ("Duplicate primary
// key: {}"); then the types are checked, a slot is added to every column and the row written.
// On an error the store is unchanged. Answers the row's number.
HelvoResult<std::uint64_t> insert_checked_row(ColumnStore& store, const ColumnStore::Row& row);

// Writes one cell of the live row a primary key maps to. The key column itself is refused
// ("Cannot update primary key column - would corrupt index"), then a key no live row holds
// ("Row not found for primary key: {}"), a column the store lacks ("Column not found: {}") and
// a value of another kind than the column's (set_column_value's texts), each HELVO-024 with the
// store unchanged.
HelvoResult<void> update_cell_by_key(ColumnStore& store, std::int64_t key, std::string_view column,
                                     const ColumnValue& value);
// Marks the live row of a primary key deleted and forgets the key; a key no live row holds is
// "Row not found for primary key: {}" (HELVO-024).
HelvoResult<void> delete_row_by_key(ColumnStore& store, std::int64_t key);

// Equality scans: the live rows (below 2^32, ascending) whose Bool cell equals `wanted`, or whose
// String cell holds `text`; an unknown column, a column of another type or a text never
// interned gives the empty bitmap. Null cells never match.
Bitmap scan_bool_equal(const ColumnStore& store, std::string_view column, bool wanted);
Bitmap scan_string_equal(const ColumnStore& store, std::string_view column, std::string_view text);

// Whether a collection's store has grown too sparse to keep: more than 4096 row slots, fewer
// than half of them live.
bool column_store_too_sparse(const ColumnStore& store);

// A payload filter compiled against a collection store's columns for the rows whole_row gives:
// it answers as the filter's own test on the payload read_whole_payload rebuilds, without
// rebuilding it. Compiled for comparisons and IN lists of null, boolean, number and text values,
// and null tests, under And, Or and Not; nothing for other tests. Valid while the store is
// unchanged (a reader holding one view).
class WholeRowTest {
 public:
  static std::optional<WholeRowTest> compile(const ColumnStore& store, const Condition& filter);
  bool matches(std::uint64_t row) const;
  // Whether the row's "_helvo_expires_at" is a non-negative integer at or before `now_seconds`.
  bool expired(std::uint64_t row, std::uint64_t now_seconds) const;

  // One cell as the rebuilt payload's member would hold it.
  struct Cell {
    enum class Kind : std::uint8_t { absent, null, boolean, number, text };
    Kind kind = Kind::absent;
    bool b = false;
    double number = 0;
    std::uint32_t text = 0;  // the dictionary id
  };

 private:
  struct Node {
    Condition::Kind kind = Condition::Kind::And;
    const TypedColumn* column = nullptr;    // none: the field is absent from every whole row
    std::vector<Cell> values;               // the compared value, or the IN list
    std::vector<const std::string*> texts;  // each text value, for ordered comparisons
    std::vector<std::uint32_t> children;
  };
  Cell cell(const Node& node, std::uint64_t row) const;
  bool node_matches(std::uint32_t at, std::uint64_t row) const;
  std::optional<std::uint32_t> add(const ColumnStore& store, const Condition& condition);

  const ColumnStore* store_ = nullptr;
  const TypedColumn* expires_ = nullptr;
  std::vector<Node> nodes_;  // the root first
};

// A collection's optional column store behind its reader-writer lock: one row per point from
// its payload's scalar members (upsert_payload), absent until the metadata query path builds
// it. Whole rows answer payload reads in place of the payload log.
class CollectionColumns {
 public:
  enum class Lookup : std::uint8_t { points, store_absent, not_answerable };
  struct LookupResult {
    Lookup outcome = Lookup::store_absent;
    std::vector<std::uint64_t> point_ids;  // ascending by row
    std::vector<std::uint64_t> rows;       // the row of each point, for whole_row's check
  };

  // The points whose rows match, walked in row order under the read lock.
  LookupResult lookup_point_ids(const Condition& condition) const;

  // Brings a present store up to date with written points (id, payload or none), under the
  // lock; writers call it while they still hold the payload store's lock, so that no reader
  // sees a payload the store has not caught up with. A refused row, or a store left too
  // sparse, discards the store; an absent store stays absent.
  void upsert_points(const std::vector<std::pair<std::uint64_t, const JsonValue*>>& points);

  // Deleted points: their rows are marked, and the store is compacted once at least 50 rows,
  // and at least a fifth of all rows, are marked.
  void delete_points(const std::vector<std::uint64_t>& point_ids);

  // Installs a store (built from every payload by the metadata query path) or drops it.
  void replace(std::optional<ColumnStore> store);
  bool present() const;

  // The store under its shared lock, held while the view lives. Readers of payloads take it
  // after the payload store's lock, the order in which writers keep the store current.
  class View {
   public:
    explicit View(const CollectionColumns& columns)
        : lock_(columns.lock_), store_(columns.store_ ? &*columns.store_ : nullptr) {}
    const ColumnStore* store() const { return store_; }
    bool read_whole_payload(std::uint64_t point_id, std::optional<JsonValue>& out) const {
      return store_ != nullptr && store_->read_whole_payload(point_id, out);
    }

   private:
    std::shared_lock<std::shared_mutex> lock_;
    const ColumnStore* store_;
  };
  View view() const { return View(*this); }

  // Drops the store unless the write it guards completed: a store that missed part of a write
  // must not answer for it.
  class WriteGuard {
   public:
    explicit WriteGuard(CollectionColumns& columns) : columns_(columns) {}
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() {
      if (!done_) columns_.replace(std::nullopt);
    }
    void done() { done_ = true; }

   private:
    CollectionColumns& columns_;
    bool done_ = false;
  };

  template <class Fn>
  auto read(Fn&& fn) const {
    std::shared_lock lock(lock_);
    return fn(store_);
  }

 private:
  mutable std::shared_mutex lock_;
  std::optional<ColumnStore> store_;
};

}  // namespace helvodb
