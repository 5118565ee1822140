/*
 * Stores table rows and point payloads column by column: one typed vector per field, with texts
 * kept once in a shared dictionary and cells holding their ids. Rows are appended at the end, a
 * removal sets a bit in a bitmap, and compaction later renumbers the survivors in every
 * row-indexed list at once. A point's upsert deletes its old row before appending the new one.
 * Each row also records whether its cells reproduce the whole payload, and readers decline to
 * answer from rows that do not. A compiled filter test runs directly on cells, and a locked
 * wrapper shares one optional store between readers and writers.
 */
#include "helvodb/collection/column_store.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <compare>
#include <limits>
#include <mutex>
#include <unordered_set>

namespace helvodb {
namespace {

// Deleted rows and filter results live in bitmaps of 32-bit row numbers, so rows stop at 2^32.
// Every cast of a row to uint32 in the bitmap code relies on this bound.
constexpr std::uint64_t kRowLimit = std::uint64_t{1} << 32;

// JSON has no NaN or infinity, so such a float is turned into null here. The filter test follows
// the same rule when it reads a Float cell.
JsonValue finite_or_null(double d) { return std::isfinite(d) ? JsonValue(d) : JsonValue(); }

JsonValue geo_json(double lat, double lng) {
  JsonObject o;
  o.set("lat", finite_or_null(lat));
  o.set("lng", finite_or_null(lng));
  return JsonValue(std::move(o));
}

// Bytes a removed row of each kind gave back.
std::uint64_t row_bytes(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::Int:
    case ColumnKind::Float:
      return 8;
    case ColumnKind::String:
      return 4;
    case ColumnKind::Bool:
      return 1;
    case ColumnKind::GeoPoint:
      return 16;
    case ColumnKind::Array:
      return 64;
  }
  return 0;
}

// Bool cells are plain bytes holding 0, 1 or this third value, where the other column kinds use an
// optional.
constexpr std::uint8_t kBoolNull = 2;
constexpr std::size_t kMaxColumns = 64;
constexpr std::uint64_t kSparseAfterRows = 4096;
// Both this count and the share below must be reached before a delete compacts: 50 deleted of 250
// rows is exactly 0.2 and compacts, 50 of 251 does not.
constexpr std::uint64_t kCompactAfterDeleted = 50;
constexpr double kCompactDeletedShare = 0.2;

// Picks the type of a column created on the fly from its first value. An array takes its element
// type from its first item, recursively, so later items have no say in it. A null has no type of
// its own and falls to Int; upsert_by_id skips nulls before it calls this.
ColumnType type_of(const ColumnValue& v) {
  using K = ColumnValue::Kind;
  switch (v.kind) {
    case K::Int:
      return ColumnKind::Int;
    case K::Float:
      return ColumnKind::Float;
    case K::String:
      return ColumnKind::String;
    case K::Bool:
      return ColumnKind::Bool;
    case K::GeoPoint:
      return ColumnKind::GeoPoint;
    case K::Array:
      return ColumnType::array_of(v.items.empty() ? ColumnType() : type_of(v.items.front()));
    case K::Null:
      break;
  }
  return ColumnKind::Int;
}

// The match is exact, with no widening: an Int value does not fit a Float column. Null fits no
// column here, so callers that accept nulls test for them first.
bool kind_fits(ColumnKind column, ColumnValue::Kind value) {
  using K = ColumnValue::Kind;
  switch (column) {
    case ColumnKind::Int:
      return value == K::Int;
    case ColumnKind::Float:
      return value == K::Float;
    case ColumnKind::String:
      return value == K::String;
    case ColumnKind::Bool:
      return value == K::Bool;
    case ColumnKind::Array:
      return value == K::Array;
    case ColumnKind::GeoPoint:
      return value == K::GeoPoint;
  }
  return false;
}

// The later of two cells of one name counts.
std::unordered_map<std::string_view, const ColumnValue*> cells_by_name(
    const ColumnStore::Row& row) {
  std::unordered_map<std::string_view, const ColumnValue*> cells;
  for (const auto& [name, value] : row) cells[name] = &value;
  return cells;
}

}  // namespace

ColumnType ColumnType::array_of(ColumnType element) {
  ColumnType t(ColumnKind::Array);
  t.element.push_back(std::move(element));
  return t;
}

// Nested arrays are spelled out by recursion, so an array of Int arrays reads "Array(Array(Int))".
// An array type without an element type gives "Array()".
std::string ColumnType::debug_name() const {
  if (kind != ColumnKind::Array) return std::string(column_type_name(*this));
  return "Array(" + (element.empty() ? std::string() : element.front().debug_name()) + ")";
}

ColumnValue ColumnValue::of_int(std::int64_t v) {
  ColumnValue c;
  c.kind = Kind::Int;
  c.i = v;
  return c;
}
ColumnValue ColumnValue::of_float(double v) {
  ColumnValue c;
  c.kind = Kind::Float;
  c.f = v;
  return c;
}
ColumnValue ColumnValue::of_string(std::uint32_t id) {
  ColumnValue c;
  c.kind = Kind::String;
  c.id = id;
  return c;
}
ColumnValue ColumnValue::of_bool(bool v) {
  ColumnValue c;
  c.kind = Kind::Bool;
  c.b = v;
  return c;
}
ColumnValue ColumnValue::of_array(std::vector<ColumnValue> items) {
  ColumnValue c;
  c.kind = Kind::Array;
  c.items = std::move(items);
  return c;
}
ColumnValue ColumnValue::of_geo(double lat, double lng) {
  ColumnValue c;
  c.kind = Kind::GeoPoint;
  c.lat = lat;
  c.lng = lng;
  return c;
}

// ---- TypedColumn ----

TypedColumn::TypedColumn(ColumnType type) : type_(std::move(type)) {
  // The variant index fixed here (0 Int, 1 Float, 2 String, 3 Bool, 4 Array, 5 GeoPoint) is what
  // the other methods switch on and pass to std::get. Reordering the alternatives means changing
  // all of them together.
  switch (type_.kind) {
    case ColumnKind::Int:
      cells_.emplace<0>();
      break;
    case ColumnKind::Float:
      cells_.emplace<1>();
      break;
    case ColumnKind::String:
      cells_.emplace<2>();
      break;
    case ColumnKind::Bool:
      cells_.emplace<3>();
      break;
    case ColumnKind::Array:
      cells_.emplace<4>();
      break;
    case ColumnKind::GeoPoint:
      cells_.emplace<5>();
      break;
  }
}

std::size_t TypedColumn::size() const {
  return std::visit([](const auto& v) { return v.size(); }, cells_);
}

void TypedColumn::push_null() {
  std::visit(
      [](auto& v) {
        using Entry = typename std::remove_cvref_t<decltype(v)>::value_type;
        // The byte vector of a Bool column cannot hold nullopt, so its null is the marker value.
        // The entry type tells the two cases apart at compile time.
        if constexpr (std::is_same_v<Entry, std::uint8_t>) {
          v.push_back(kBoolNull);
        } else {
          v.emplace_back(std::nullopt);
        }
      },
      cells_);
}

// A value of another kind is not an error here: it falls through to a null, so the column still
// grows by exactly one entry and stays aligned with its rows. Callers that must report a mismatch
// check the kind beforehand.
void TypedColumn::push(const ColumnValue& value) {
  using K = ColumnValue::Kind;
  switch (cells_.index()) {
    case 0:
      // The comma with void() discards the reference emplace_back returns, which lets a void
      // function append and return in one statement.
      if (value.kind == K::Int) return std::get<0>(cells_).emplace_back(value.i), void();
      break;
    case 1:
      if (value.kind == K::Float) return std::get<1>(cells_).emplace_back(value.f), void();
      break;
    case 2:
      if (value.kind == K::String) return std::get<2>(cells_).emplace_back(value.id), void();
      break;
    case 3:
      if (value.kind == K::Bool) return std::get<3>(cells_).push_back(value.b ? 1 : 0), void();
      break;
    case 4:
      if (value.kind == K::Array) return std::get<4>(cells_).emplace_back(value.items), void();
      break;
    case 5:
      if (value.kind == K::GeoPoint) {
        return std::get<5>(cells_).emplace_back(Geo{value.lat, value.lng}), void();
      }
      break;
    default:
      break;
  }
  push_null();
}

// Writing past the end first pads with nulls up to the row: setting row 5 of a column with 3
// entries adds rows 3, 4 and 5, then overwrites row 5.
void TypedColumn::set(std::size_t row, const ColumnValue& value) {
  while (size() <= row) push_null();
  // A one-entry column of the same type converts the value through push, so set and push share one
  // rule for mismatches: the cell becomes null. Both columns have the same variant alternative,
  // which makes the std::get below valid.
  TypedColumn one(type_);
  one.push(value);
  std::visit(
      [&](auto& entries) {
        auto& written = std::get<std::remove_cvref_t<decltype(entries)>>(one.cells_);
        entries[row] = std::move(written.front());
      },
      cells_);
}

// Gives nothing for a null cell and for a row past the end alike. A Float cell that is not finite
// does give a value, namely JSON null, so "no value" and "null" stay distinct.
std::optional<JsonValue> TypedColumn::value_as_json(std::size_t row) const {
  switch (cells_.index()) {
    case 0: {
      const auto& v = std::get<0>(cells_);
      if (row >= v.size() || !v[row]) return std::nullopt;
      return JsonValue(*v[row]);
    }
    case 1: {
      const auto& v = std::get<1>(cells_);
      if (row >= v.size() || !v[row]) return std::nullopt;
      return finite_or_null(*v[row]);
    }
    case 3: {
      const auto& v = std::get<3>(cells_);
      if (row >= v.size() || v[row] == kBoolNull) return std::nullopt;
      return JsonValue(v[row] == 1);
    }
    case 5: {
      const auto& v = std::get<5>(cells_);
      if (row >= v.size() || !v[row]) return std::nullopt;
      return geo_json(v[row]->first, v[row]->second);
    }
    default:
      return std::nullopt;  // String and Array columns are converted by the store
  }
}

std::optional<std::uint32_t> TypedColumn::string_id(std::size_t row) const {
  const auto* v = std::get_if<2>(&cells_);
  if (v == nullptr || row >= v->size()) return std::nullopt;
  return (*v)[row];
}

// The span views the column's own vector, so any push, set or compaction can leave it dangling. A
// column of another kind gives an empty span.
std::span<const std::optional<std::uint32_t>> TypedColumn::string_ids() const {
  const auto* v = std::get_if<2>(&cells_);
  if (v == nullptr) return {};
  return *v;
}

// Packs a scalar into 64 bits that the reader unpacks by column kind: an Int of -1 becomes all
// ones and casts back to -1, a Float keeps its exact bit pattern, a String gives its dictionary
// id.
std::optional<std::uint64_t> TypedColumn::cell_bits(std::size_t row) const {
  switch (cells_.index()) {
    case 0: {
      const auto& v = std::get<0>(cells_);
      if (row >= v.size() || !v[row]) return std::nullopt;
      return static_cast<std::uint64_t>(*v[row]);
    }
    case 1: {
      const auto& v = std::get<1>(cells_);
      if (row >= v.size() || !v[row]) return std::nullopt;
      return std::bit_cast<std::uint64_t>(*v[row]);
    }
    case 2: {
      const auto& v = std::get<2>(cells_);
      if (row >= v.size() || !v[row]) return std::nullopt;
      return *v[row];
    }
    case 3: {
      const auto& v = std::get<3>(cells_);
      if (row >= v.size() || v[row] == kBoolNull) return std::nullopt;
      return v[row];
    }
    default:
      return std::nullopt;
  }
}

// Int and Float cells are both read as doubles so that a filter can compare them with one number.
// Integers beyond 2^53 may be rounded on the way.
std::optional<double> TypedColumn::number_at(std::size_t row) const {
  if (const auto* ints = std::get_if<0>(&cells_)) {
    if (row >= ints->size() || !(*ints)[row]) return std::nullopt;
    return static_cast<double>(*(*ints)[row]);
  }
  if (const auto* floats = std::get_if<1>(&cells_)) {
    if (row >= floats->size() || !(*floats)[row]) return std::nullopt;
    return *(*floats)[row];
  }
  return std::nullopt;
}

const std::vector<ColumnValue>* TypedColumn::array_at(std::size_t row) const {
  const auto* v = std::get_if<4>(&cells_);
  if (v == nullptr || row >= v->size() || !(*v)[row]) return nullptr;
  return &*(*v)[row];
}

// Rebuilds the vector with the kept entries in their old order, which compact depends on for its
// renumbering. Rows beyond the end of keep stay. The result is an estimate by column kind, so
// three rows removed from an Int column count as 24 bytes.
std::uint64_t TypedColumn::retain(const std::vector<bool>& keep) {
  std::uint64_t removed = 0;
  std::visit(
      [&](auto& v) {
        std::remove_cvref_t<decltype(v)> kept;
        kept.reserve(v.size());
        for (std::size_t r = 0; r < v.size(); ++r) {
          if (r < keep.size() && !keep[r]) {
            ++removed;
          } else {
            kept.push_back(std::move(v[r]));
          }
        }
        v = std::move(kept);
      },
      cells_);
  return removed * row_bytes(type_.kind);
}

// ---- ColumnStore ----

ColumnStore ColumnStore::with_schema(const Schema& schema) {
  ColumnStore store;
  for (const auto& [name, type] : schema) store.add_column(name, type);
  return store;
}

// The key must be an Int column because the key index maps 64-bit integers to rows. The schema is
// searched before any store is built, so a wrong key costs no store and yields an error naming the
// fields.
HelvoResult<ColumnStore> ColumnStore::with_primary_key(const Schema& schema, std::string_view key) {
  for (const auto& [name, type] : schema) {
    if (name != key) continue;
    if (type.kind != ColumnKind::Int) {
      return helvo_fail(herr::ColumnStoreError{"Primary key column '" + std::string(key) +
                                               "' must be Int type, got " + type.debug_name()});
    }
    ColumnStore store = with_schema(schema);
    store.primary_key_ = std::string(key);
    return store;
  }
  // Builds the list of known fields for the message, for example ["id", "name"] with the quotes
  // and brackets included.
  std::string names = "[";
  for (std::size_t i = 0; i < schema.size(); ++i) {
    if (i != 0) names += ", ";
    names += "\"" + schema[i].first + "\"";
  }
  names += "]";
  return helvo_fail(herr::ColumnStoreError{"Primary key column '" + std::string(key) +
                                           "' not found in fields: " + names});
}

void ColumnStore::add_column(std::string name, ColumnType type) {
  // The name enters the sorted list only when it is new, since replacing a column must not list it
  // twice. all_columns relies on the list and the map naming the same columns.
  if (!columns_.contains(name)) {
    sorted_names_.insert(std::ranges::upper_bound(sorted_names_, name), name);
  }
  columns_.insert_or_assign(std::move(name), TypedColumn(std::move(type)));
}

// Every column receives one entry per row, null where the row has no cell, because a cell's
// position in its column is its row number. Cells naming an unknown column are ignored, and a cell
// of the wrong kind is stored as null.
void ColumnStore::push_row(const Row& row) {
  const auto cells = cells_by_name(row);
  for (auto& [name, column] : columns_) {
    const auto it = cells.find(name);
    if (it == cells.end()) {
      column.push_null();
    } else {
      column.push(*it->second);
    }
  }
  if (primary_key_) {
    const auto it = cells.find(*primary_key_);
    // A row whose key is missing or not an Int is still stored, but cannot be found by key. If the
    // key was used before, the index now points at this newer row.
    if (it != cells.end() && it->second->kind == ColumnValue::Kind::Int) {
      pk_to_row_[it->second->i] = row_count_;
      row_to_pk_[row_count_] = it->second->i;
    }
  }
  ++row_count_;
}

// A text's id is its position in strings_, so both containers must grow together. Compaction
// leaves them alone, which keeps the ids inside surviving cells valid.
std::uint32_t ColumnStore::intern(std::string_view text) {
  if (auto it = dictionary_.find(text); it != dictionary_.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(strings_.size());
  strings_.emplace_back(text);
  dictionary_.emplace(std::string(text), id);
  return id;
}

// Looks up without adding. A text that was never interned occurs in no String cell, so callers can
// treat a miss as "matches nothing".
std::optional<std::uint32_t> ColumnStore::find_string(std::string_view text) const {
  if (auto it = dictionary_.find(text); it != dictionary_.end()) return it->second;
  return std::nullopt;
}

const std::string* ColumnStore::string_at(std::uint32_t id) const {
  return id < strings_.size() ? &strings_[id] : nullptr;
}

const TypedColumn* ColumnStore::column(std::string_view name) const {
  const auto it = columns_.find(name);
  return it == columns_.end() ? nullptr : &it->second;
}

std::vector<std::string> ColumnStore::column_names() const {
  std::vector<std::string> names;
  names.reserve(columns_.size());
  for (const auto& [name, column] : columns_) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// A deleted row, an unknown column, a null cell and a row past the end all give no value. String
// and Array cells are converted here because resolving text ids needs the store's dictionary.
std::optional<JsonValue> ColumnStore::get_value(std::uint64_t row, std::string_view name) const {
  if (is_deleted(row)) return std::nullopt;
  const TypedColumn* c = column(name);
  if (c == nullptr) return std::nullopt;
  switch (c->type().kind) {
    case ColumnKind::String: {
      const auto id = c->string_id(row);
      if (!id) return std::nullopt;
      const std::string* text = string_at(*id);
      if (text == nullptr) return std::nullopt;
      return JsonValue(*text);
    }
    case ColumnKind::Array: {
      const auto* items = c->array_at(row);
      if (items == nullptr) return std::nullopt;
      return cell_to_json(ColumnValue::of_array(*items));
    }
    default:
      return c->value_as_json(row);
  }
}

// Arrays convert item by item through recursion, so string ids nested inside them are resolved
// too. An id the dictionary does not know becomes JSON null.
JsonValue ColumnStore::cell_to_json(const ColumnValue& v) const {
  using K = ColumnValue::Kind;
  switch (v.kind) {
    case K::Int:
      return JsonValue(v.i);
    case K::Float:
      return finite_or_null(v.f);
    case K::String: {
      const std::string* text = string_at(v.id);
      return text == nullptr ? JsonValue() : JsonValue(*text);
    }
    case K::Bool:
      return JsonValue(v.b);
    case K::Null:
      return JsonValue();
    case K::Array: {
      tavlo::records::json::Array out;
      out.reserve(v.items.size());
      for (const ColumnValue& item : v.items) out.push_back(cell_to_json(item));
      return JsonValue(std::move(out));
    }
    case K::GeoPoint:
      return geo_json(v.lat, v.lng);
  }
  return JsonValue();
}

// Sets the bit and nothing else: the live count, the point map and the key index are left as they
// are. delete_by_id and delete_row_by_key do that extra work for their own kind of row.
void ColumnStore::mark_deleted(std::uint64_t row) {
  if (row < kRowLimit) deleted_.add(static_cast<std::uint32_t>(row));
}

bool ColumnStore::is_deleted(std::uint64_t row) const {
  return row < kRowLimit && deleted_.contains(static_cast<std::uint32_t>(row));
}

// The row may already be deleted, since mark_deleted leaves the key index untouched. Callers check
// is_deleted themselves.
std::optional<std::uint64_t> ColumnStore::row_of_key(std::int64_t key) const {
  const auto it = pk_to_row_.find(key);
  if (it == pk_to_row_.end()) return std::nullopt;
  return it->second;
}

// Texts are turned into dictionary ids once, so the scan compares integers and touches no strings.
// For the values "a" and "zz" with only "a" interned, the scan looks for one id; with neither
// interned it is skipped.
Bitmap ColumnStore::filter_in_text(std::string_view name,
                                   const std::vector<std::string>& values) const {
  Bitmap out;
  const TypedColumn* c = column(name);
  if (c == nullptr || c->type().kind != ColumnKind::String) return out;
  std::vector<std::uint32_t> ids;
  for (const std::string& text : values) {
    if (auto it = dictionary_.find(text); it != dictionary_.end()) ids.push_back(it->second);
  }
  if (ids.empty()) return out;
  const std::span<const std::optional<std::uint32_t>> cells = c->string_ids();
  const std::uint64_t rows = std::min<std::uint64_t>(cells.size(), kRowLimit);
  const auto scan = [&](auto&& wanted) {
    for (std::uint64_t r = 0; r < rows; ++r) {
      const std::optional<std::uint32_t>& id = cells[r];
      if (id && wanted(*id) && !deleted_.contains(static_cast<std::uint32_t>(r))) {
        out.add(static_cast<std::uint32_t>(r));
      }
    }
  };
  // With up to 16 ids a linear search through a small vector serves each row; longer lists get a
  // hash set so the cost per row does not grow with the list.
  if (ids.size() <= 16) {
    scan([&](std::uint32_t id) { return std::ranges::find(ids, id) != ids.end(); });
  } else {
    const std::unordered_set<std::uint32_t> set(ids.begin(), ids.end());
    scan([&](std::uint32_t id) { return set.contains(id); });
  }
  return out;
}

// No value means the columns cannot answer and the caller must look elsewhere, while an empty
// bitmap is a real answer of no rows. Mixing up the two would lose matches.
std::optional<Bitmap> ColumnStore::filter_rows(const Condition& condition) const {
  if (condition.kind != Condition::Kind::In) return std::nullopt;
  // Only a text column holds every text its points carry (a text offered to a column of
  // another kind is dropped), so only there is an empty answer exact.
  const TypedColumn* c = column(condition.field);
  if (c == nullptr || c->type().kind != ColumnKind::String) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(condition.values.size());
  for (const JsonValue& v : condition.values) {
    // One value that is not text makes the whole condition unanswerable, since a text column
    // cannot show which points carry that value.
    if (!v.is_string()) return std::nullopt;
    texts.push_back(v.as_string());
  }
  return filter_in_text(condition.field, texts);
}

std::optional<std::uint64_t> ColumnStore::row_of_point(std::uint64_t point_id) const {
  const std::uint64_t* row = point_rows_.find(point_id);
  if (row == nullptr) return std::nullopt;
  return *row;
}

bool ColumnStore::is_point_row(std::uint64_t row) const {
  if (row >= row_points_.size() || is_deleted(row)) return false;
  // See whole_row(point, named): without rows pushed pointless, a live listed row is its point's.
  return !padded_points_ || row_of_point(row_points_[row]) == row;
}

// Takes the point out of the map first, so a second delete of the same point finds nothing and
// does not lower the live count twice. The cells stay in place until a compaction.
void ColumnStore::delete_by_id(std::uint64_t point_id) {
  const std::optional<std::uint64_t> row = point_rows_.take(point_id);
  if (!row) return;
  mark_deleted(*row);
  if (live_rows_ > 0) --live_rows_;
}

// The old row is deleted even when the row limit then refuses the new one, so after false the
// point has no row at all. Rows are not updated in place: replacing a point leaves one deleted row
// behind.
bool ColumnStore::upsert_by_id(std::uint64_t point_id, const Row& cells) {
  delete_by_id(point_id);
  if (row_count_ >= kRowLimit) return false;
  for (const auto& [name, value] : cells) {
    // A null value creates no column, because it says nothing about the type to give it.
    if (value.kind == ColumnValue::Kind::Null || columns_.contains(name)) continue;
    // Once 64 columns exist, a cell with a new name is dropped and the row is still stored.
    // upsert_payload notices the missing column afterwards and marks the row as partial.
    if (columns_.size() >= kMaxColumns) continue;
    TypedColumn fresh(type_of(value));
    // The new column needs a null for each earlier row before push_row adds its entry. Without
    // this, its first value would land at row 0 instead of the current row.
    for (std::uint64_t r = 0; r < row_count_; ++r) fresh.push_null();
    columns_.emplace(name, std::move(fresh));
    sorted_names_.insert(std::ranges::upper_bound(sorted_names_, name), name);
  }
  const std::uint64_t row = row_count_;
  push_row(cells);
  point_rows_.insert_or_assign(point_id, row);
  // Rows pushed without a point have none; the list stays aligned with the rows.
  if (row_points_.size() < row) padded_points_ = true;
  // Zeros fill the places of rows pushed without a point. After two such rows, an upsert of point
  // 7 gives the list [0, 0, 7], and padded_points_ warns readers that a 0 may be filler.
  row_points_.resize(row, 0);
  row_points_.push_back(point_id);
  ++live_rows_;
  return true;
}

// Turns a payload into cells and records how faithful the result is: whole when the cells
// reproduce it, no_payload when there was none, partial when something was left out. Readers take
// partial rows from elsewhere, so anything dropped here must lower the form.
bool ColumnStore::upsert_payload(std::uint64_t point_id, const JsonValue* payload) {
  Row cells;
  RowForm form = payload == nullptr ? RowForm::no_payload : RowForm::whole;
  std::vector<std::string_view> lost;  // fields whose value no cell keeps
  if (payload != nullptr && !payload->is_object()) form = RowForm::partial;
  if (payload != nullptr && payload->is_object()) {
    constexpr auto kIntMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Integers are split by sign and range so that those fitting a signed 64-bit cell stay exact.
    // 9223372036854775807 is stored as an Int, while 9223372036854775808 becomes a float and its
    // field is noted as lost.
    for (const auto& [key, value] : payload->as_object()) {
      // A key holding a '.' reads as a path, so no field lookup finds it here.
      if (key.find('.') != std::string::npos) {
        form = RowForm::partial;
        continue;
      }
      ColumnValue cell;
      if (value.is_bool()) {
        cell = ColumnValue::of_bool(value.as_bool());
      } else if (value.is_string()) {
        cell = ColumnValue::of_string(intern(value.as_string()));
      } else if (value.type() == JsonValue::Type::unsigned_integer &&
                 value.as_unsigned() <= kIntMax) {
        cell = ColumnValue::of_int(static_cast<std::int64_t>(value.as_unsigned()));
      } else if (value.type() == JsonValue::Type::signed_integer && value.as_signed() < 0) {
        cell = ColumnValue::of_int(value.as_signed());
      } else if (value.type() == JsonValue::Type::floating) {
        cell = ColumnValue::of_float(value.as_double());
      } else if (value.is_number()) {
        // Beyond an Int: kept as the nearest float for the filters, but not exactly.
        cell = ColumnValue::of_float(value.number_as_double());
        lost.push_back(key);
      } else {
        lost.push_back(key);  // null, array or object
        continue;
      }
      cells.emplace_back(key, cell);
    }
  }
  if (!upsert_by_id(point_id, cells)) return false;
  // A cell its column refused (another kind, or no room for a new column) is lost as well.
  for (const auto& [name, cell] : cells) {
    const TypedColumn* c = column(name);
    if (c == nullptr || !kind_fits(c->type().kind, cell.kind)) lost.push_back(name);
  }
  for (const std::string_view name : lost) {
    form = RowForm::partial;
    // A field stays inexact for the life of the store, even after the offending row is gone, as
    // neither deletes nor compaction take it out of the set.
    if (!inexact_fields_.contains(name)) inexact_fields_.emplace(name);
  }
  // Rows pushed by other routes have no form yet and are filled in as partial, so none is mistaken
  // for a complete payload. The upsert has already raised row_count_, which puts this row at
  // row_count_ - 1.
  row_forms_.resize(row_count_, RowForm::partial);
  row_forms_[row_count_ - 1] = form;
  return true;
}

// False means the store cannot reproduce the payload. True with an empty out means the point is
// known to have none.
bool ColumnStore::read_whole_payload(std::uint64_t point_id, std::optional<JsonValue>& out) const {
  const std::optional<std::uint64_t> row = whole_row(point_id);
  return row && read_row_fields(*row, all_columns(), out);
}

// Resolves names to columns once, so that reading many rows needs no further lookups. Unknown
// names are skipped. The result points into the store and must not outlive its columns.
ColumnStore::FieldColumns ColumnStore::field_columns(
    std::span<const std::string_view> names) const {
  FieldColumns out;
  for (const std::string_view name : names) {
    const auto it = columns_.find(name);
    if (it != columns_.end()) out.columns.emplace_back(&it->first, &it->second);
  }
  // read_row_fields builds its object from members it takes to be sorted, so the columns are
  // sorted by name here. Repeated names resolve to the same map entry, so comparing key addresses
  // is enough to drop duplicates.
  std::ranges::sort(out.columns, {}, [](const auto& c) { return std::string_view(*c.first); });
  const auto repeats = std::ranges::unique(out.columns, {}, [](const auto& c) { return c.first; });
  out.columns.erase(repeats.begin(), repeats.end());
  return out;
}

ColumnStore::FieldColumns ColumnStore::all_columns() const {
  FieldColumns out;
  out.columns.reserve(sorted_names_.size());
  for (const std::string& name : sorted_names_) {
    // The lookup is used unchecked: each name in sorted_names_ must have a column. The list is
    // already in order, so no sort is needed, unlike in field_columns.
    const auto it = columns_.find(name);
    out.columns.emplace_back(&it->first, &it->second);
  }
  return out;
}

// A point without a row and a point whose row is partial both give nothing, as in neither case can
// the payload be rebuilt from cells.
std::optional<std::uint64_t> ColumnStore::whole_row(std::uint64_t point_id) const {
  const std::uint64_t* row = point_rows_.find(point_id);
  if (row == nullptr || *row >= row_forms_.size()) return std::nullopt;
  if (row_forms_[*row] == RowForm::partial) return std::nullopt;
  return *row;
}

// The caller names the row it expects, which saves a hash lookup when it is right. A stale or
// wrong row number only costs the ordinary lookup at the end.
std::optional<std::uint64_t> ColumnStore::whole_row(std::uint64_t point_id,
                                                    std::uint64_t named) const {
  // A live row listing the point is its row: an upsert marks the point's old row deleted before
  // it appends the new one, and a compaction renumbers the list with the rows. A row listed
  // without a point (a table's) could stand for point 0: such a store looks every point up.
  if (!padded_points_ && named < row_points_.size() && named < row_forms_.size() &&
      row_points_[named] == point_id && !is_deleted(named)) {
    if (row_forms_[named] == RowForm::partial) return std::nullopt;
    return named;
  }
  return whole_row(point_id);
}

// Rebuilds an object from the chosen columns, leaving out null cells. The fields must come sorted
// by name and without repeats, as field_columns and all_columns deliver them. On false, out must
// not be used, since its old members may already have been taken.
bool ColumnStore::read_row_fields(std::uint64_t row, const FieldColumns& fields,
                                  std::optional<JsonValue>& out) const {
  if (row >= row_forms_.size() || row_forms_[row] == RowForm::partial) return false;
  if (row_forms_[row] == RowForm::no_payload) {
    out.reset();
    return true;
  }
  std::vector<tavlo::records::json::Member> members;
  if (out && out->is_object()) members = out->as_object().take_members();
  // The rows a reader walks mostly hold the same fields: the members of the row before keep
  // their key and text room, so a row costs no allocation for either.
  std::size_t placed = 0;
  // Hands out the next slot, renaming it if the previous row had another field there. With [a, b,
  // c] left over and a row holding a and c, slot 0 is kept, slot 1 is renamed from b to c, and
  // slot 2 is cut off at the end.
  const auto place = [&](const std::string& name) -> JsonValue& {
    if (placed == members.size()) {
      members.emplace_back(name, JsonValue());
    } else if (members[placed].first != name) {
      members[placed].first.assign(name);
    }
    return members[placed++].second;
  };
  const auto at = static_cast<std::size_t>(row);
  for (const auto& [name, c] : fields.columns) {
    if (c->type().kind == ColumnKind::String) {
      const auto id = c->string_id(at);
      if (!id) continue;
      const std::string* text = string_at(*id);
      // An id without a text means the row cannot be rebuilt faithfully, so the read fails instead
      // of leaving the field out.
      if (text == nullptr) return false;
      JsonValue& value = place(*name);
      // Assigning into an existing string keeps its buffer; a slot that held another type gets a
      // new value.
      if (value.is_string()) {
        value.as_string().assign(*text);
      } else {
        value = JsonValue(*text);
      }
    } else if (auto value = c->value_as_json(at)) {
      place(*name) = std::move(*value);
    }
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(placed), members.end());
  out = JsonValue(JsonObject::from_sorted(std::move(members)));
  return true;
}

// The light counterpart of read_row_fields: cells come out as raw bits or as pointers to
// dictionary texts, with no JSON values built for the result. The pointers are borrowed from the
// store. When partial is returned, out may hold the cells read before the obstacle, so callers
// must go by the form.
RowForm ColumnStore::read_row_cells(std::uint64_t row, const FieldColumns& fields,
                                    std::vector<RowCell>& out) const {
  out.clear();
  if (row >= row_forms_.size() || row_forms_[row] == RowForm::partial) return RowForm::partial;
  if (row_forms_[row] == RowForm::no_payload) return RowForm::no_payload;
  const auto at = static_cast<std::size_t>(row);
  for (const auto& [name, c] : fields.columns) {
    const ColumnKind kind = c->type().kind;
    if (kind == ColumnKind::String) {
      const auto id = c->string_id(at);
      if (!id) continue;
      const std::string* text = string_at(*id);
      if (text == nullptr) return RowForm::partial;
      out.push_back({name, kind, 0, text});
    } else if (kind == ColumnKind::GeoPoint) {
      // A geo point is two doubles and a RowCell carries a single 64-bit value, so a row with one
      // is handed back as partial. A null geo cell does no harm and is skipped.
      if (c->value_as_json(at)) return RowForm::partial;
    } else if (const auto bits = c->cell_bits(at)) {
      // Array columns give no bits, and read_row_fields leaves them out as well.
      out.push_back({name, kind, *bits, nullptr});
    }
  }
  return RowForm::whole;
}

// Must produce the same values as row_cell_json below, because the same cell can be written by
// either. The bits are unpacked by kind, reversing cell_bits, and a float that is not finite is
// written as null.
void write_row_cell(const ColumnStore::RowCell& cell, tavlo::records::json::TextAppender& out) {
  switch (cell.kind) {
    case ColumnKind::Int:
      out.signed_integer(static_cast<std::int64_t>(cell.bits));
      return;
    case ColumnKind::Float: {
      const double d = std::bit_cast<double>(cell.bits);
      if (std::isfinite(d)) {
        out.f64(d);
      } else {
        out.put("null", 4);
      }
      return;
    }
    case ColumnKind::Bool:
      if (cell.bits != 0) {
        out.put("true", 4);
      } else {
        out.put("false", 5);
      }
      return;
    case ColumnKind::String:
      out.string(*cell.text);
      return;
    case ColumnKind::Array:
    case ColumnKind::GeoPoint:
      break;
  }
  out.put("null", 4);
}

JsonValue row_cell_json(const ColumnStore::RowCell& cell) {
  switch (cell.kind) {
    case ColumnKind::Int:
      return JsonValue(static_cast<std::int64_t>(cell.bits));
    case ColumnKind::Float:
      return finite_or_null(std::bit_cast<double>(cell.bits));
    case ColumnKind::Bool:
      return JsonValue(cell.bits != 0);
    case ColumnKind::String:
      return JsonValue(*cell.text);
    case ColumnKind::Array:
    case ColumnKind::GeoPoint:
      break;
  }
  return JsonValue();
}

namespace {

// An absolute tolerance of about 2.2e-16: 0.1 + 0.2 equals 0.3 under it, as they differ by about
// 5.6e-17. From 1 upwards neighbouring doubles lie at least this far apart, so there only
// identical numbers match.
constexpr double kFilterEpsilon = std::numeric_limits<double>::epsilon();

// The cell form of a compared value: nothing for arrays and objects, which no whole row holds
// but which the test leaves to the payload.
std::optional<WholeRowTest::Cell> cell_of_value(const ColumnStore& store, const JsonValue& value,
                                                bool& unknown_text) {
  using K = WholeRowTest::Cell::Kind;
  WholeRowTest::Cell cell;
  unknown_text = false;
  if (value.is_null()) {
    cell.kind = K::null;
  } else if (value.is_bool()) {
    cell.kind = K::boolean;
    cell.b = value.as_bool();
  } else if (value.is_number()) {
    cell.kind = K::number;
    cell.number = value.number_as_double();
  } else if (value.is_string()) {
    cell.kind = K::text;
    const auto id = store.find_string(value.as_string());
    // An unknown text gets id 0 as a filler, which may belong to some other text. The flag tells
    // the caller not to compare that id.
    unknown_text = !id;
    cell.text = id.value_or(0);
  } else {
    return std::nullopt;
  }
  return cell;
}

bool cells_equal(const WholeRowTest::Cell& a, const WholeRowTest::Cell& b) {
  using K = WholeRowTest::Cell::Kind;
  // Values of different kinds are unequal without any conversion, so the number 1 does not match
  // true. An absent cell equals nothing, not even another absent one.
  if (a.kind != b.kind || a.kind == K::absent) return false;
  switch (a.kind) {
    case K::null:
      return true;
    case K::boolean:
      return a.b == b.b;
    case K::number:
      return std::fabs(a.number - b.number) < kFilterEpsilon;
    case K::text:
      return a.text == b.text;
    case K::absent:
      break;
  }
  return false;
}

}  // namespace

// Gives nothing if any part of the filter cannot be decided from cells, because a partly compiled
// filter could answer wrongly. The test keeps pointers to the store, its columns and the filter's
// texts, so all of these must outlive it.
std::optional<WholeRowTest> WholeRowTest::compile(const ColumnStore& store,
                                                  const Condition& filter) {
  WholeRowTest test;
  test.store_ = &store;
  test.expires_ = store.column("_helvo_expires_at");
  if (!test.add(store, filter)) return std::nullopt;
  return test;
}

std::optional<std::uint32_t> WholeRowTest::add(const ColumnStore& store,
                                               const Condition& condition) {
  using CK = Condition::Kind;
  // The node takes its index before its children are added, so the root is node 0, where matches
  // starts. A Not around an Eq gives node 0 for the Not and node 1 for the Eq.
  const auto at = static_cast<std::uint32_t>(nodes_.size());
  nodes_.emplace_back();
  nodes_[at].kind = condition.kind;
  switch (condition.kind) {
    case CK::And:
    case CK::Or:
    case CK::Not: {
      if (condition.kind == CK::Not && condition.conditions.empty()) return std::nullopt;
      for (const Condition& inner : condition.conditions) {
        const auto child = add(store, inner);
        if (!child) return std::nullopt;
        // The node is looked up by index again after each recursive call, since adding children
        // can move the vector's contents and leave a reference dangling.
        nodes_[at].children.push_back(*child);
        // Not negates its first inner condition, so the rest are not compiled. An empty Not was
        // refused above because there would be nothing to negate.
        if (condition.kind == CK::Not) break;
      }
      return at;
    }
    case CK::Eq:
    case CK::Neq:
    case CK::Gt:
    case CK::Gte:
    case CK::Lt:
    case CK::Lte:
    case CK::In:
    case CK::IsNull:
    case CK::IsNotNull:
      break;
    default:
      return std::nullopt;
  }
  Node& node = nodes_[at];
  // A whole row holds scalars only: a path of several pieces finds nothing in it.
  const std::string_view field = condition.field;
  if (field.find('.') == std::string_view::npos) node.column = store.column(field);
  if (node.column != nullptr) {
    const ColumnKind kind = node.column->type().kind;
    // The test's Cell has no form for arrays or geo points, so a filter on such a column is left
    // to the payload.
    if (kind == ColumnKind::Array || kind == ColumnKind::GeoPoint) return std::nullopt;
  }
  const auto add_value = [&](const JsonValue& value) {
    bool unknown_text = false;
    auto cell = cell_of_value(store, value, unknown_text);
    if (!cell) return false;
    // A text never interned equals no cell; ordered comparisons read the text itself.
    if (unknown_text && condition.kind != CK::Gt && condition.kind != CK::Gte &&
        condition.kind != CK::Lt && condition.kind != CK::Lte) {
      cell->kind = Cell::Kind::absent;
    }
    // The two lists run in parallel, with a null text for values that are not strings. The stored
    // address points into the condition itself.
    node.values.push_back(*cell);
    node.texts.push_back(value.is_string() ? &value.as_string() : nullptr);
    return true;
  };
  if (condition.kind == CK::In) {
    for (const JsonValue& value : condition.values) {
      if (!add_value(value)) return std::nullopt;
    }
  } else if (condition.kind != CK::IsNull && condition.kind != CK::IsNotNull) {
    if (!add_value(condition.value)) return std::nullopt;
  }
  return at;
}

// Without a column, or with a null in it, the default cell is returned, which stands for a field
// the row does not have. That differs from the null kind, which here comes from a float that is
// not finite.
WholeRowTest::Cell WholeRowTest::cell(const Node& node, std::uint64_t row) const {
  Cell cell;
  if (node.column == nullptr) return cell;
  const auto r = static_cast<std::size_t>(row);
  switch (node.column->type().kind) {
    case ColumnKind::String:
      if (const auto id = node.column->string_id(r)) {
        cell.kind = Cell::Kind::text;
        cell.text = *id;
      }
      break;
    case ColumnKind::Bool:
      if (const auto bits = node.column->cell_bits(r)) {
        cell.kind = Cell::Kind::boolean;
        cell.b = *bits != 0;
      }
      break;
    case ColumnKind::Int:
    case ColumnKind::Float:
      if (const auto number = node.column->number_at(r)) {
        // A float the payload could not hold reads back as null.
        cell.kind = std::isfinite(*number) ? Cell::Kind::number : Cell::Kind::null;
        cell.number = *number;
      }
      break;
    default:
      break;
  }
  return cell;
}

bool WholeRowTest::node_matches(std::uint32_t at, std::uint64_t row) const {
  using CK = Condition::Kind;
  const Node& node = nodes_[at];
  switch (node.kind) {
    case CK::And:
      // With no children, And matches every row and Or matches none, as all_of and any_of do on an
      // empty range.
      return std::ranges::all_of(node.children,
                                 [&](std::uint32_t child) { return node_matches(child, row); });
    case CK::Or:
      return std::ranges::any_of(node.children,
                                 [&](std::uint32_t child) { return node_matches(child, row); });
    case CK::Not:
      return !node_matches(node.children.front(), row);
    default:
      break;
  }
  const Cell found = cell(node, row);
  const bool present = found.kind != Cell::Kind::absent;
  switch (node.kind) {
    case CK::Eq:
      return cells_equal(found, node.values.front());
    case CK::Neq:
      // A row without the field counts as different from any value, so Neq holds for it, whereas
      // Eq and In fail.
      return !present || !cells_equal(found, node.values.front());
    case CK::In:
      return std::ranges::any_of(node.values,
                                 [&](const Cell& value) { return cells_equal(found, value); });
    case CK::IsNull:
      return !present || found.kind == Cell::Kind::null;
    case CK::IsNotNull:
      return present && found.kind != Cell::Kind::null;
    default:
      break;
  }
  // Gt, Gte, Lt, Lte: texts by their bytes, numbers as doubles; anything else is unordered.
  const Cell& value = node.values.front();
  std::partial_ordering order = std::partial_ordering::unordered;
  if (found.kind == Cell::Kind::text && value.kind == Cell::Kind::text) {
    const std::string* text = store_->string_at(found.text);
    if (text == nullptr) return false;
    // Ids follow the order in which texts were interned, not the alphabet, so ordering has to read
    // the strings. A value of text kind has its string in texts, so the pointer is set here.
    order = *text <=> *node.texts.front();
  } else if (found.kind == Cell::Kind::number && value.kind == Cell::Kind::number) {
    order = found.number <=> value.number;
  } else {
    return false;
  }
  switch (node.kind) {
    case CK::Gt:
      return order > 0;
    case CK::Gte:
      return order >= 0;
    case CK::Lt:
      return order < 0;
    default:
      // Lte is the case left over. An unordered result, as with NaN, makes all four comparisons
      // false.
      return order <= 0;
  }
}

// Evaluates the row's cells only. Whether the row is deleted or partial is not looked at, so
// callers must settle that first.
bool WholeRowTest::matches(std::uint64_t row) const { return node_matches(0, row); }

bool WholeRowTest::expired(std::uint64_t row, std::uint64_t now_seconds) const {
  if (expires_ == nullptr || expires_->type().kind != ColumnKind::Int) return false;
  const auto bits = expires_->cell_bits(static_cast<std::size_t>(row));
  if (!bits) return false;
  const auto at = static_cast<std::int64_t>(*bits);
  // The row expires in the very second its time is reached: 100 has expired when now is 100, but
  // not at 99. Negative times, like a missing cell or a column that is not Int, mean it does not
  // expire.
  return at >= 0 && static_cast<std::uint64_t>(at) <= now_seconds;
}

// True when no upsert has lost or rounded a value of this field, so its column can be relied on
// for every payload stored that way. A path with a dot has no column and is not exact.
bool ColumnStore::field_exact(std::string_view field) const {
  return field.find('.') == std::string_view::npos && !inexact_fields_.contains(field);
}

std::uint32_t intern_string_value(ColumnStore& table, std::string_view value) {
  return table.intern(value);
}

HelvoResult<std::uint64_t> upsert_column_row(ColumnStore& table, const ColumnStore::Row& row) {
  // Coordinates are checked for the whole row before anything is written, so an invalid point
  // leaves the table untouched.
  for (const auto& [name, value] : row) {
    if (value.kind != ColumnValue::Kind::GeoPoint) continue;
    if (auto valid = validate_geo_point(value.lat, value.lng); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
  }
  if (table.primary_key_) {
    const ColumnValue* key = nullptr;
    for (const auto& [name, value] : row) {
      if (name == *table.primary_key_) key = &value;  // the later cell counts, as in push_row
    }
    if (key != nullptr && key->kind == ColumnValue::Kind::Int) {
      const auto found = table.pk_to_row_.find(key->i);
      // A key whose row was deleted does not revive that row: the code falls through to an append,
      // and push_row points the key at the new row.
      if (found != table.pk_to_row_.end() && !table.is_deleted(found->second)) {
        const std::uint64_t at = found->second;
        const auto cells = cells_by_name(row);
        // The update replaces the whole row: columns the new row does not mention are set to null,
        // not kept. A cell that does not fit its column also becomes null.
        for (auto& [name, column] : table.columns_) {
          const auto cell = cells.find(name);
          column.set(at, cell == cells.end() ? ColumnValue::null() : *cell->second);
        }
        table.pk_to_row_[key->i] = at;
        table.row_to_pk_[at] = key->i;
        return at;
      }
    }
  }
  const std::uint64_t at = table.row_count_;
  table.push_row(row);
  return at;
}

namespace {

HelvoError type_mismatch(const ColumnType& column, const ColumnValue& value) {
  return herr::ColumnStoreError{"Type mismatch: expected " + std::string(column_type_name(column)) +
                                ", got " + std::string(column_value_type_name(value))};
}

HelvoError out_of_bounds(std::uint64_t index) {
  return herr::ColumnStoreError{"Index out of bounds: " + std::to_string(index)};
}

}  // namespace

std::string_view column_type_name(const ColumnType& type) {
  switch (type.kind) {
    case ColumnKind::Int:
      return "Int";
    case ColumnKind::Float:
      return "Float";
    case ColumnKind::String:
      return "String";
    case ColumnKind::Bool:
      return "Bool";
    case ColumnKind::Array:
      return "Array";
    case ColumnKind::GeoPoint:
      return "GeoPoint";
  }
  return "Int";
}

std::string_view column_value_type_name(const ColumnValue& value) {
  using K = ColumnValue::Kind;
  switch (value.kind) {
    case K::Int:
      return "Int";
    case K::Float:
      return "Float";
    case K::String:
      return "String";
    case K::Bool:
      return "Bool";
    case K::Null:
      return "Null";
    case K::Array:
      return "Array";
    case K::GeoPoint:
      return "GeoPoint";
  }
  return "Null";
}

// Checks without writing, so callers can reject a row before they change anything. Names without a
// column pass, as the later write ignores them, and null fits every column. The key column is left
// to the caller, which checks it separately.
HelvoResult<void> validate_row_types(const ColumnStore& store, const ColumnStore::Row& row,
                                     std::optional<std::string_view> key) {
  for (const auto& [name, value] : row) {
    if (key && name == *key) continue;
    if (value.kind == ColumnValue::Kind::GeoPoint) {
      if (auto valid = validate_geo_point(value.lat, value.lng); !valid) {
        return std::unexpected(std::move(valid.error()));
      }
    }
    if (store.column_count() == 0 || value.kind == ColumnValue::Kind::Null) continue;
    const TypedColumn* column = store.column(name);
    if (column != nullptr && !kind_fits(column->type().kind, value.kind)) {
      return helvo_fail(type_mismatch(column->type(), value));
    }
  }
  return {};
}

// The strict form of TypedColumn::set: a wrong kind is reported instead of stored as null, and an
// index past the end is refused instead of padding the column.
HelvoResult<void> set_column_value(TypedColumn& column, std::uint64_t index,
                                   const ColumnValue& value) {
  if (value.kind != ColumnValue::Kind::Null && !kind_fits(column.type().kind, value.kind)) {
    return helvo_fail(type_mismatch(column.type(), value));
  }
  if (index >= column.size()) return helvo_fail(out_of_bounds(index));
  column.set(static_cast<std::size_t>(index), value);
  return {};
}

// Overwrites the whole row apart from the key column, with null where the row has no cell. It
// stops at the first failure with earlier columns already written, so types and index should be
// checked beforehand.
HelvoResult<void> write_row_columns(ColumnStore& store, const ColumnStore::Row& row,
                                    std::uint64_t index, std::optional<std::string_view> key) {
  const auto cells = cells_by_name(row);
  for (auto& [name, column] : store.columns_) {
    if (key && name == *key) continue;
    const auto cell = cells.find(name);
    // The conditional expression yields a temporary copy, which the const reference keeps alive
    // until the end of this loop pass.
    const ColumnValue& value = cell == cells.end() ? ColumnValue{} : *cell->second;
    if (auto written = set_column_value(column, index, value); !written) return written;
  }
  return {};
}

namespace {

// The live row of a primary key, or the RowNotFound text.
HelvoResult<std::uint64_t> live_row_of_key(const ColumnStore& store, std::int64_t key) {
  const auto row = store.row_of_key(key);
  if (!row || store.is_deleted(*row)) {
    return helvo_fail(
        herr::ColumnStoreError{"Row not found for primary key: " + std::to_string(key)});
  }
  return *row;
}

}  // namespace

HelvoResult<void> update_cell_by_key(ColumnStore& store, std::int64_t key, std::string_view column,
                                     const ColumnValue& value) {
  // Changing a key cell would leave both key maps pointing the old key at this row, so the key
  // column is refused before anything else is looked at.
  if (store.primary_key_ && column == *store.primary_key_) {
    return helvo_fail(
        herr::ColumnStoreError{"Cannot update primary key column - would corrupt index"});
  }
  auto row = live_row_of_key(store, key);
  if (!row) return helvo_fail(row.error());
  if (value.kind == ColumnValue::Kind::GeoPoint) {
    if (auto valid = validate_geo_point(value.lat, value.lng); !valid) return valid;
  }
  const auto found = store.columns_.find(column);
  if (found == store.columns_.end()) {
    return helvo_fail(herr::ColumnStoreError{"Column not found: " + std::string(column)});
  }
  return set_column_value(found->second, *row, value);
}

HelvoResult<void> delete_row_by_key(ColumnStore& store, std::int64_t key) {
  auto row = live_row_of_key(store, key);
  if (!row) return helvo_fail(row.error());
  store.mark_deleted(*row);
  // Both directions of the key index are cleared, so the key no longer finds the row and can be
  // inserted again.
  store.pk_to_row_.erase(key);
  store.row_to_pk_.erase(*row);
  return {};
}

// All checks come before the first write, so a refused row leaves the store as it was. Unlike
// upsert_column_row, a live row with the same key is an error and a cell of the wrong kind is
// reported.
HelvoResult<std::uint64_t> insert_checked_row(ColumnStore& store, const ColumnStore::Row& row) {
  std::optional<std::int64_t> key;
  if (store.primary_key_) {
    const auto cells = cells_by_name(row);
    const auto cell = cells.find(*store.primary_key_);
    if (cell == cells.end() || cell->second->kind != ColumnValue::Kind::Int) {
      return helvo_fail(herr::ColumnStoreError{"Missing primary key column in row"});
    }
    key = cell->second->i;
    const auto live = store.pk_to_row_.find(*key);
    if (live != store.pk_to_row_.end() && !store.is_deleted(live->second)) {
      return helvo_fail(herr::ColumnStoreError{"Duplicate primary key: " + std::to_string(*key)});
    }
  }
  const std::optional<std::string_view> key_name =
      store.primary_key_ ? std::optional<std::string_view>(*store.primary_key_) : std::nullopt;
  if (auto valid = validate_row_types(store, row, key_name); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (store.row_count_ >= kRowLimit) return helvo_fail(out_of_bounds(store.row_count_));
  const std::uint64_t at = store.row_count_;
  // set_column_value refuses an index past the end, so every column gets a null at the new row
  // before the values are written over it.
  for (auto& [name, column] : store.columns_) {
    while (column.size() <= at) column.push_null();
  }
  // The types were checked above, so the writes cannot fail.
  (void)write_row_columns(store, row, at, key_name);
  // write_row_columns skipped the key column, so its cell is written here, together with both
  // index directions. The row count is raised last, once the row is complete.
  if (key) {
    auto& key_column = store.columns_.at(*store.primary_key_);
    (void)set_column_value(key_column, at, ColumnValue::of_int(*key));
    store.pk_to_row_[*key] = at;
    store.row_to_pk_[at] = *key;
  }
  store.row_count_ = at + 1;
  return at;
}

// Applies only above 4096 rows and compares in integers: with 5000 rows, 2499 live ones make the
// store too sparse and 2500 do not.
bool column_store_too_sparse(const ColumnStore& store) {
  return store.row_count() > kSparseAfterRows && store.live_rows() * 2 < store.row_count();
}

// ---- CollectionColumns ----

CollectionColumns::LookupResult CollectionColumns::lookup_point_ids(
    const Condition& condition) const {
  std::shared_lock lock(lock_);
  LookupResult result;
  if (!store_) return result;
  const auto rows = store_->filter_rows(condition);
  if (!rows) {
    result.outcome = Lookup::not_answerable;
    return result;
  }
  result.outcome = Lookup::points;
  const auto& points = store_->row_points();
  for (const std::uint32_t row : rows->values()) {
    // A row pushed without a point (padded in the list) maps back to no point.
    if (store_->is_point_row(row)) {
      // The two lists grow together, so rows[i] is the row of point_ids[i]. The row numbers hold
      // until a compaction renumbers them, which can happen once the lock is released.
      result.point_ids.push_back(points[row]);
      result.rows.push_back(row);
    }
  }
  return result;
}

void CollectionColumns::upsert_points(
    const std::vector<std::pair<std::uint64_t, const JsonValue*>>& points) {
  std::unique_lock lock(lock_);
  if (!store_) return;  // absent: stays absent
  for (const auto& [id, payload] : points) {
    if (!store_->upsert_payload(id, payload)) {
      // A store that missed an upsert would give wrong answers, so it is dropped entirely and
      // lookups find none until replace installs a new one.
      store_.reset();
      return;
    }
  }
  // Each replaced point leaves a deleted row, so repeated upserts thin the store out. At that
  // stage it is discarded, not compacted.
  if (column_store_too_sparse(*store_)) store_.reset();
}

void CollectionColumns::delete_points(const std::vector<std::uint64_t>& point_ids) {
  std::unique_lock lock(lock_);
  if (!store_) return;
  // Ids without a row are ignored by delete_by_id. The deleted total read next also includes rows
  // left by earlier upserts, so a small delete can trigger the compaction.
  for (const std::uint64_t id : point_ids) store_->delete_by_id(id);
  const std::uint64_t marked = store_->deleted_count();
  const std::uint64_t rows = store_->row_count();
  if (rows > 0 && marked >= kCompactAfterDeleted &&
      static_cast<double>(marked) / static_cast<double>(rows) >= kCompactDeletedShare) {
    (void)store_->compact();
  }
}

void CollectionColumns::replace(std::optional<ColumnStore> store) {
  std::unique_lock lock(lock_);
  store_ = std::move(store);
}

bool CollectionColumns::present() const {
  std::shared_lock lock(lock_);
  return store_.has_value();
}

// Removes the deleted rows and closes the gaps. Everything indexed by row (columns, key maps, row
// points, row forms, point map) has to be rebuilt with the same numbering, or cells would be read
// for the wrong point. The live count is unchanged, because only deleted rows go.
CompactionReport ColumnStore::compact() {
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed_ms = [&] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
  };
  CompactionReport report;
  const std::uint64_t d = deleted_.cardinality();
  if (d == 0) {
    report.duration_ms = elapsed_ms();
    return report;
  }
  std::vector<bool> keep(row_count_, true);
  std::vector<std::uint64_t> renumber(row_count_, 0);
  std::uint64_t next = 0;
  for (std::uint64_t r = 0; r < row_count_; ++r) {
    keep[r] = !is_deleted(r);
    // Survivors are numbered in order: with 5 rows and rows 1 and 3 deleted, rows 0, 2 and 4
    // become 0, 1 and 2, and next ends at 3. The 0 kept for a deleted row is filler and must not
    // be used.
    if (keep[r]) renumber[r] = next++;
  }
  for (auto& [name, column] : columns_) report.bytes_reclaimed += column.retain(keep);
  if (primary_key_) {
    std::unordered_map<std::int64_t, std::uint64_t> pk_to_row;
    std::unordered_map<std::uint64_t, std::int64_t> row_to_pk;
    for (const auto& [key, row] : pk_to_row_) {
      // Keys that still point at a deleted row are dropped here, since mark_deleted on its own
      // leaves them in the index.
      if (row < row_count_ && keep[row]) {
        pk_to_row.emplace(key, renumber[row]);
        row_to_pk.emplace(renumber[row], key);
      }
    }
    pk_to_row_ = std::move(pk_to_row);
    row_to_pk_ = std::move(row_to_pk);
  }
  std::vector<std::uint64_t> row_points;
  row_points.reserve(row_points_.size());
  // The point and form lists may be shorter than the row count when the last rows were pushed
  // without a point, so the loops stop at whichever ends first.
  for (std::uint64_t r = 0; r < row_points_.size() && r < row_count_; ++r) {
    if (keep[r]) row_points.push_back(row_points_[r]);
  }
  row_points_ = std::move(row_points);
  std::vector<RowForm> row_forms;
  row_forms.reserve(row_forms_.size());
  for (std::uint64_t r = 0; r < row_forms_.size() && r < row_count_; ++r) {
    if (keep[r]) row_forms.push_back(row_forms_[r]);
  }
  row_forms_ = std::move(row_forms);
  IdHashMap<std::uint64_t> renumbered(point_rows_.size());
  for (const auto& [point, row] : point_rows_) {
    renumbered.insert_or_assign(point, renumber[row]);  // only live rows are mapped
  }
  point_rows_.swap(renumbered);
  report.rows_removed = d;
  report.tombstones_cleared = deleted_.cardinality();
  // The bitmap speaks of the old row numbers, so it is cleared only after every list has been
  // filtered, and together with the new row count. Left in place, it would hide rows that are
  // live.
  deleted_ = Bitmap();
  row_count_ = next;
  report.duration_ms = elapsed_ms();
  return report;
}

// Null cells match neither true nor false, so the results for both values together need not cover
// every live row.
Bitmap scan_bool_equal(const ColumnStore& store, std::string_view column, bool wanted) {
  Bitmap rows;
  const TypedColumn* c = store.column(column);
  if (c == nullptr || c->type().kind != ColumnKind::Bool) return rows;
  const std::size_t end = std::min<std::size_t>(c->size(), std::size_t{1} << 32);
  for (std::size_t row = 0; row < end; ++row) {
    const auto cell = c->value_as_json(row);
    if (!cell || cell->as_bool() != wanted || store.is_deleted(row)) continue;
    rows.add(static_cast<std::uint32_t>(row));
  }
  return rows;
}

Bitmap scan_string_equal(const ColumnStore& store, std::string_view column, std::string_view text) {
  Bitmap rows;
  // The text is looked up once and rows are compared by id. A text missing from the dictionary
  // ends the search before any row is read.
  const auto id = store.find_string(text);
  if (!id) return rows;
  const TypedColumn* c = store.column(column);
  if (c == nullptr || c->type().kind != ColumnKind::String) return rows;
  const std::size_t end = std::min<std::size_t>(c->size(), std::size_t{1} << 32);
  for (std::size_t row = 0; row < end; ++row) {
    // Both sides are optionals and id holds a value here, so a null cell compares unequal and is
    // skipped without a separate check.
    if (c->string_id(row) != id || store.is_deleted(row)) continue;
    rows.add(static_cast<std::uint32_t>(row));
  }
  return rows;
}

}  // namespace helvodb
