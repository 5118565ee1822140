#pragma once
// Payload filters: a `Condition` tree over one point's JSON payload, its JSON form, and the
// evaluation that runs once per candidate of every filtered search and scroll.
//
// Evaluation allocates nothing: path pieces are views into the field, `In` lists of more than
// 16 values are searched by halving, `Not` chains are unwound without recursion, and LIKE reuses
// the thread's compiled pattern.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "helvodb/core/error.h"
#include "helvodb/core/json_values.h"

namespace helvodb {

// Also the operator of comparisons in queries: its positions match the first six conditions.
enum class CompareOp : std::uint8_t { Eq, NotEq, Gt, Gte, Lt, Lte };

class Condition {
 public:
  enum class Kind : std::uint8_t {
    Eq,
    Neq,
    Gt,
    Gte,
    Lt,
    Lte,
    In,
    Contains,
    IsNull,
    IsNotNull,
    And,
    Or,
    Not,
    Like,
    ILike,
    ArrayContains,
    ArrayContainsAny,
    ArrayContainsAll,
    GeoDistance,
    GeoBbox,
  };
  static constexpr std::size_t kKindCount = 20;

  Kind kind = Kind::And;
  std::string field;                  // dotted path; every kind but And, Or, Not
  JsonValue value;                    // Eq .. Lte, ArrayContains
  std::vector<JsonValue> values;      // In (sorted, without exact repeats), ArrayContainsAny/All
  std::string text;                   // Contains: the substring; Like, ILike: the pattern
  std::vector<Condition> conditions;  // And, Or; Not holds its one condition here
  double lat = 0;                     // GeoDistance centre
  double lng = 0;
  CompareOp op = CompareOp::Eq;
  double threshold = 0;  // metres
  double lat_min = 0;    // GeoBbox, inclusive, no wrap-around
  double lng_min = 0;
  double lat_max = 0;
  double lng_max = 0;

  // Builders for code that makes conditions (an `In` list is put in its sorted form).
  static Condition compare(Kind kind, std::string field, JsonValue value);
  static Condition in(std::string field, std::vector<JsonValue> values);
  static Condition with_text(Kind kind, std::string field, std::string text);
  static Condition null_test(Kind kind, std::string field);
  static Condition group(Kind kind, std::vector<Condition> conditions);
  static Condition negate(Condition inner);
  static Condition array(Kind kind, std::string field, std::vector<JsonValue> values);
  static Condition geo_distance(std::string field, double lat, double lng, CompareOp op,
                                double threshold);
  static Condition geo_bbox(std::string field, double lat_min, double lng_min, double lat_max,
                            double lng_max);

  // Whether the payload satisfies the condition; a payload that is not an object has no fields.
  bool matches(const JsonValue& payload) const;

  bool operator==(const Condition&) const = default;
};

struct Filter {
  Condition condition;

  // The request form: {"condition": ...} (other keys ignored) or a one-element array. Errors
  // read "Invalid filter: " and the reader's message.
  static std::expected<Filter, std::string> from_json(const JsonValue& value);
  // From text: parsed under the JSON reader's nesting limit first, so hostile nesting is an
  // error, not a deep recursion.
  static std::expected<Filter, std::string> from_json_text(std::string_view text);

  bool matches(const JsonValue& payload) const { return condition.matches(payload); }
};

// Reads one condition (object or positional array form); the message without the prefix.
std::expected<Condition, std::string> read_condition(const JsonValue& value);

// Equality of filters: numbers of any kind within machine epsilon; inside arrays and objects
// only exact equality (1 and 1.0 differ there).
bool filter_values_equal(const JsonValue& a, const JsonValue& b);
// Total order: null, boolean, number, text, array, object; numbers by IEEE total order.
std::weak_ordering compare_filter_values(const JsonValue& a, const JsonValue& b);

enum class ArrayMatch : std::uint8_t { contains, any, all };
bool match_array_path(const JsonValue& payload, std::string_view path,
                      const std::vector<JsonValue>& values, ArrayMatch mode);

// Range check of a geographic point in degrees: a ColumnStoreError naming the first bad one.
HelvoResult<void> validate_geo_point(double lat, double lng);

}  // namespace helvodb
