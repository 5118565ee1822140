/*
 * Reads filter conditions from JSON and tests them against payloads. Filter::from_json_text parses
 * text for from_json, which unwraps the condition and has read_condition_at build the tree,
 * recursing through read_field for nested conditions; the static factories build such trees in
 * code. Condition::matches walks a tree, settling Not, And and Or itself and passing the rest to
 * leaf_matches, which looks the field up by its dotted path. Building and matching share one order
 * of values: an In list is sorted by compare_filter_values when it is built, and in_list depends
 * on that order when it searches.
 */
#include "helvodb/filter/condition.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>

#include "helvodb/filter/like.h"
#include "records/json/text_reader.h"
#include "records/json/writer.h"
#include "records/read_error.h"

namespace helvodb {
namespace json = tavlo::records::json;
namespace rec = tavlo::records;
using ConditionKind = Condition::Kind;
using Type = JsonValue::Type;

namespace {

// An absolute tolerance of about 2.2e-16. It makes 0.1 + 0.2 equal to 0.3, which differ by about
// 5.6e-17, but neighbouring doubles from 2 upwards lie further apart than this, so larger numbers
// must be identical to be equal.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// read_tag casts a position in this table to a Condition::Kind, so the entries must stand in the
// order of that enum. A table with too few entries still compiles, because the rest become empty
// texts.
constexpr std::array<std::string_view, Condition::kKindCount> kTags = {"eq",
                                                                       "neq",
                                                                       "gt",
                                                                       "gte",
                                                                       "lt",
                                                                       "lte",
                                                                       "in",
                                                                       "contains",
                                                                       "is_null",
                                                                       "is_not_null",
                                                                       "and",
                                                                       "or",
                                                                       "not",
                                                                       "like",
                                                                       "ilike",
                                                                       "array_contains",
                                                                       "array_contains_any",
                                                                       "array_contains_all",
                                                                       "geo_distance",
                                                                       "geo_bbox"};
// Indexed by kind like kTags, so both tables have to change together; these names appear in the
// error for an array form that is too short.
constexpr std::array<std::string_view, Condition::kKindCount> kVariantNames = {"Eq",
                                                                               "Neq",
                                                                               "Gt",
                                                                               "Gte",
                                                                               "Lt",
                                                                               "Lte",
                                                                               "In",
                                                                               "Contains",
                                                                               "IsNull",
                                                                               "IsNotNull",
                                                                               "And",
                                                                               "Or",
                                                                               "Not",
                                                                               "Like",
                                                                               "ILike",
                                                                               "ArrayContains",
                                                                               "ArrayContainsAny",
                                                                               "ArrayContainsAll",
                                                                               "GeoDistance",
                                                                               "GeoBbox"};
// In the order of CompareOp, because read_op casts the position found here to that enum.
constexpr std::array<std::string_view, 6> kOpNames = {"Eq", "NotEq", "Gt", "Gte", "Lt", "Lte"};

// ---- values ----

int kind_rank(const JsonValue& v) {
  // The three number types share one rank, so that 2 and 2.5 are ordered by value and not by how
  // they are stored.
  switch (v.type()) {
    case Type::null:
      return 0;
    case Type::boolean:
      return 1;
    case Type::unsigned_integer:
    case Type::signed_integer:
    case Type::floating:
      return 2;
    case Type::string:
      return 3;
    case Type::array:
      return 4;
    case Type::object:
      return 5;
  }
  return 0;
}

// ---- paths ----

// The value at a dotted path, or nullptr when the field is missing. Pieces are views into the
// path; no piece indexes an array.
const JsonValue* resolve(const JsonValue& payload, std::string_view path) {
  const JsonValue* at = &payload;
  while (true) {
    // For the path a.b the first round takes piece a and leaves b, and the second finds no dot, so
    // piece is the whole rest and its value is returned. A key that itself contains a dot can
    // therefore not be reached.
    const std::size_t dot = path.find('.');
    const std::string_view piece = path.substr(0, dot);
    if (!at->is_object()) return nullptr;
    at = at->as_object().find(piece);
    if (at == nullptr) return nullptr;
    if (dot == std::string_view::npos) return at;
    path.remove_prefix(dot + 1);
  }
}

// Orders two strings or two numbers; a mixed pair fails each of the four tests, with no conversion
// between text and number. A NaN leaves the order unordered, which also makes all four comparisons
// false. The default branch stands for Lte.
bool ordered(const JsonValue& found, const JsonValue& value, ConditionKind kind) {
  std::partial_ordering order = std::partial_ordering::unordered;
  if (found.is_string() && value.is_string()) {
    order = found.as_string() <=> value.as_string();
  } else if (found.is_number() && value.is_number()) {
    order = found.number_as_double() <=> value.number_as_double();
  } else {
    return false;
  }
  switch (kind) {
    case ConditionKind::Gt:
      return order > 0;
    case ConditionKind::Gte:
      return order >= 0;
    case ConditionKind::Lt:
      return order < 0;
    default:
      return order <= 0;
  }
}

bool in_list(const JsonValue& found, const std::vector<JsonValue>& values) {
  const std::size_t n = values.size();
  // Short lists, the empty one included, are scanned in full. The search below reads values[base]
  // without a check and so needs at least one value.
  if (n <= 16) {
    return std::ranges::any_of(values,
                               [&](const JsonValue& v) { return filter_values_equal(found, v); });
  }
  std::size_t base = 0;
  std::size_t size = n;
  while (size > 1) {
    const std::size_t mid = base + size / 2;
    // Moves base only onto values below the one sought, so it ends at the last such value, or at 0
    // when there is none. The size shrinks by its rounded-down half: 17, 9, 5, 3, 2, 1.
    if (compare_filter_values(values[mid], found) < 0) base = mid;
    size -= size / 2;
  }
  const std::size_t p = base + (compare_filter_values(values[base], found) < 0 ? 1 : 0);
  // p is the first position not below the value sought, but equality has a tolerance, so the match
  // may also sit one place lower. Searching for 0.1 + 0.2 in a list with 0.3 puts p after 0.3, and
  // only the look at p - 1 finds it.
  if (p < n && filter_values_equal(values[p], found)) return true;
  return p > 0 && filter_values_equal(values[p - 1], found);
}

bool compare_distance(double d, CompareOp op, double t) {
  switch (op) {
    case CompareOp::Eq:
      // Computed distances rarely hit a threshold bit for bit, so equality uses the tolerance, and
      // NotEq uses the same one to stay its opposite.
      return std::fabs(d - t) < kEpsilon;
    case CompareOp::NotEq:
      return std::fabs(d - t) >= kEpsilon;
    case CompareOp::Gt:
      return d > t;
    case CompareOp::Gte:
      return d >= t;
    case CompareOp::Lt:
      return d < t;
    case CompareOp::Lte:
      return d <= t;
  }
  return false;
}

// Accepts an object with numeric lat and lng and ignores its other keys. The outputs are written
// only on success, after both have been checked; their ranges are not checked here.
bool geo_point(const JsonValue& found, double& lat, double& lng) {
  if (!found.is_object()) return false;
  const JsonValue* la = found.as_object().find("lat");
  const JsonValue* ln = found.as_object().find("lng");
  if (la == nullptr || ln == nullptr || !la->is_number() || !ln->is_number()) return false;
  lat = la->number_as_double();
  lng = ln->number_as_double();
  return true;
}

double haversine_metres(double lat1, double lng1, double lat2, double lng2) {
  constexpr double kRad = 0.017453292519943295;
  const double p1 = lat1 * kRad;
  const double p2 = lat2 * kRad;
  const double dp = p1 - p2;
  const double dl = (lng1 - lng2) * kRad;
  const double s1 = std::sin(dp / 2);
  const double s2 = std::sin(dl / 2);
  const double a = s1 * s1 + std::cos(p1) * std::cos(p2) * s2 * s2;
  // The factor is twice an Earth radius of 6371 km, in metres. For two points one degree of
  // latitude apart on a meridian, the atan2 gives half the angle, about 0.0087266, and the result
  // is about 111195 metres.
  return std::atan2(std::sqrt(a), std::sqrt(1 - a)) * 12742000.0;
}

bool leaf_matches(const Condition& c, const JsonValue& payload) {
  // A missing field satisfies only Neq and IsNull among the leaves. Negating a comparison is
  // therefore not the same as using the opposite one: without the field, Not of Gt is true while
  // Lte is false.
  const JsonValue* found = resolve(payload, c.field);
  switch (c.kind) {
    case ConditionKind::Eq:
      return found != nullptr && filter_values_equal(*found, c.value);
    case ConditionKind::Neq:
      return found == nullptr || !filter_values_equal(*found, c.value);
    case ConditionKind::Gt:
    case ConditionKind::Gte:
    case ConditionKind::Lt:
    case ConditionKind::Lte:
      return found != nullptr && ordered(*found, c.value, c.kind);
    case ConditionKind::In:
      return found != nullptr && in_list(*found, c.values);
    case ConditionKind::Contains:
      return found != nullptr && found->is_string() &&
             found->as_string().find(c.text) != std::string::npos;
    case ConditionKind::IsNull:
      return found == nullptr || found->is_null();
    case ConditionKind::IsNotNull:
      return found != nullptr && !found->is_null();
    case ConditionKind::Like:
    case ConditionKind::ILike:
      return found != nullptr && found->is_string() &&
             like_match(found->as_string(), c.text, c.kind == ConditionKind::ILike);
    case ConditionKind::ArrayContains:
      return found != nullptr && found->is_array() &&
             std::ranges::any_of(found->as_array(), [&](const JsonValue& e) {
               return filter_values_equal(e, c.value);
             });
    case ConditionKind::ArrayContainsAny:
      // The list forms resolve the path again inside match_array_path, which does its own test for
      // a missing field or a value that is not an array.
      return match_array_path(payload, c.field, c.values, ArrayMatch::any);
    case ConditionKind::ArrayContainsAll:
      return match_array_path(payload, c.field, c.values, ArrayMatch::all);
    case ConditionKind::GeoDistance: {
      double lat = 0;
      double lng = 0;
      if (found == nullptr || !geo_point(*found, lat, lng)) return false;
      return compare_distance(haversine_metres(c.lat, c.lng, lat, lng), c.op, c.threshold);
    }
    case ConditionKind::GeoBbox: {
      double lat = 0;
      double lng = 0;
      if (found == nullptr || !geo_point(*found, lat, lng)) return false;
      // All four edges belong to the box, so a point exactly on lat_max still matches.
      return c.lat_min <= lat && lat <= c.lat_max && c.lng_min <= lng && lng <= c.lng_max;
    }
    case ConditionKind::And:
    case ConditionKind::Or:
    case ConditionKind::Not:
      break;
  }
  return false;
}

// ---- reading ----

using Error = std::unexpected<std::string>;

// The phrase for a value of the wrong type in an error message. Scalars other than null include
// their value; arrays and objects give only their kind.
std::string found(const JsonValue& v) {
  switch (v.type()) {
    case Type::null:
      return "unit value";
    case Type::boolean:
      return rec::found_boolean(v.as_bool());
    case Type::unsigned_integer:
      return rec::found_unsigned(v.as_unsigned());
    case Type::signed_integer:
      return rec::found_integer(v.as_signed());
    case Type::floating:
      return rec::found_float(v.as_double());
    case Type::string:
      return rec::found_string(v.as_string());
    case Type::array:
      return "sequence";
    case Type::object:
      return "map";
  }
  return "unit value";
}

// Returns a bare std::unexpected, which converts to std::expected of any value type, so readers
// with different results can all return it directly.
Error invalid_type(const JsonValue& v, std::string_view expected) {
  return Error(rec::invalid_type_message(found(v), expected));
}

// The keys of each variant, in field order.
std::span<const std::string_view> keys_of(ConditionKind kind) {
  // Static storage keeps these arrays alive after the call; the returned span only points at them.
  static constexpr std::array<std::string_view, 2> kFieldValue = {"field", "value"};
  static constexpr std::array<std::string_view, 2> kFieldValues = {"field", "values"};
  static constexpr std::array<std::string_view, 2> kFieldPattern = {"field", "pattern"};
  static constexpr std::array<std::string_view, 1> kField = {"field"};
  static constexpr std::array<std::string_view, 1> kConditions = {"conditions"};
  static constexpr std::array<std::string_view, 1> kCondition = {"condition"};
  static constexpr std::array<std::string_view, 5> kDistance = {"field", "lat", "lng", "operator",
                                                                "threshold"};
  // The order is part of the array form: geo_bbox, pos, 40, -75, 41, -73 reads as lat_min 40,
  // lng_min -75, lat_max 41 and lng_max -73.
  static constexpr std::array<std::string_view, 5> kBox = {"field", "lat_min", "lng_min", "lat_max",
                                                           "lng_max"};
  switch (kind) {
    case ConditionKind::In:
    case ConditionKind::ArrayContainsAny:
    case ConditionKind::ArrayContainsAll:
      return kFieldValues;
    case ConditionKind::Like:
    case ConditionKind::ILike:
      return kFieldPattern;
    case ConditionKind::IsNull:
    case ConditionKind::IsNotNull:
      return kField;
    case ConditionKind::And:
    case ConditionKind::Or:
      return kConditions;
    case ConditionKind::Not:
      return kCondition;
    case ConditionKind::GeoDistance:
      return kDistance;
    case ConditionKind::GeoBbox:
      return kBox;
    // Covers the six comparisons, Contains and ArrayContains. Contains also takes its text under
    // the key value, which read_field stores in a different member.
    default:
      return kFieldValue;
  }
}

// Declared ahead because read_field and read_condition_at call each other. The flag nested is true
// for a condition inside another one and decides which tags read_tag accepts.
std::expected<Condition, std::string> read_condition_at(const JsonValue& v, bool nested);

// Accepts an operator as a plain name, such as "Gt", or as an object with that name as its single
// key and null or an empty object as the value. An unknown name is reported before a wrong inner
// value.
std::expected<CompareOp, std::string> read_op(const JsonValue& v) {
  std::string_view name;
  if (v.is_string()) {
    name = v.as_string();
  } else if (v.is_object()) {
    const auto& o = v.as_object();
    // Also rules out the empty object, for which begin() below could not be dereferenced.
    if (o.size() != 1) {
      return Error(rec::invalid_value_message("map", "map with a single key"));
    }
    const JsonValue& inner = o.begin()->second;
    name = o.begin()->first;
    const auto it = std::ranges::find(kOpNames, name);
    if (it == kOpNames.end()) return Error(rec::unknown_variant_message(name, kOpNames));
    if (!inner.is_null() && !(inner.is_object() && inner.as_object().empty())) {
      return invalid_type(inner, "unit value");
    }
    return static_cast<CompareOp>(it - kOpNames.begin());
  } else {
    return invalid_type(v, "string or map");
  }
  const auto it = std::ranges::find(kOpNames, name);
  if (it == kOpNames.end()) return Error(rec::unknown_variant_message(name, kOpNames));
  return static_cast<CompareOp>(it - kOpNames.begin());
}

std::expected<void, std::string> read_number(const JsonValue& v, double& out) {
  // Integers pass too and are widened to double, so a threshold may be written 500 or 500.0.
  if (!v.is_number()) return invalid_type(v, "f64");
  out = v.number_as_double();
  return {};
}

std::expected<void, std::string> read_text(const JsonValue& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.as_string();
  return {};
}

// Reads the value of the variant's key `key` into `c`.
std::expected<void, std::string> read_field(Condition& c, std::string_view key,
                                            const JsonValue& v) {
  // The kind must already be set in c, because the key value means text for Contains and an
  // arbitrary JSON value for the others. Callers pass only keys from keys_of, which is why the
  // last line can take lng_max without testing for it.
  if (key == "field") return read_text(v, c.field);
  if (key == "pattern") return read_text(v, c.text);
  if (key == "value") {
    if (c.kind == ConditionKind::Contains) return read_text(v, c.text);
    c.value = v;
    return {};
  }
  if (key == "values") {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    c.values = v.as_array();
    return {};
  }
  if (key == "conditions") {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    c.conditions.reserve(v.as_array().size());
    for (const JsonValue& e : v.as_array()) {
      // One bad inner condition fails the whole tree; the error text is passed up unchanged.
      auto inner = read_condition_at(e, true);
      if (!inner) return Error(std::move(inner.error()));
      c.conditions.push_back(std::move(*inner));
    }
    return {};
  }
  if (key == "condition") {
    auto inner = read_condition_at(v, true);
    if (!inner) return Error(std::move(inner.error()));
    c.conditions.push_back(std::move(*inner));
    return {};
  }
  if (key == "operator") {
    auto op = read_op(v);
    if (!op) return Error(std::move(op.error()));
    c.op = *op;
    return {};
  }
  if (key == "lat") return read_number(v, c.lat);
  if (key == "lng") return read_number(v, c.lng);
  if (key == "threshold") return read_number(v, c.threshold);
  if (key == "lat_min") return read_number(v, c.lat_min);
  if (key == "lng_min") return read_number(v, c.lng_min);
  if (key == "lat_max") return read_number(v, c.lat_max);
  return read_number(v, c.lng_max);
}

std::expected<ConditionKind, std::string> read_tag(const JsonValue& v, bool nested) {
  if (v.is_string()) {
    const auto it = std::ranges::find(kTags, v.as_string());
    if (it == kTags.end()) return Error(rec::unknown_variant_message(v.as_string(), kTags));
    return static_cast<ConditionKind>(it - kTags.begin());
  }
  // A nested condition may give its kind as an index into kTags: inside an and, the tag 6 means
  // in. At the top level a number is refused as a wrong type.
  if (nested && v.is_number() && v.type() == Type::unsigned_integer) {
    // Must come before the cast, since the kind is used later as an index into kVariantNames. The
    // message spells the limit out as 20, so it has to follow kKindCount by hand.
    if (v.as_unsigned() >= Condition::kKindCount) {
      return Error(rec::invalid_value_message(rec::found_unsigned(v.as_unsigned()),
                                              "variant index 0 <= i < 20"));
    }
    return static_cast<ConditionKind>(v.as_unsigned());
  }
  return invalid_type(v, "variant identifier");
}

// Puts an `In` list in ascending filter order without exact repeats.
void normalise_in(std::vector<JsonValue>& values) {
  // unique removes only neighbours, so sorting has to come first: 3, "a", 1, 3 becomes 1, 3, 3,
  // "a" and then 1, 3, "a".
  std::ranges::stable_sort(values, [](const JsonValue& a, const JsonValue& b) {
    return compare_filter_values(a, b) < 0;
  });
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

// Takes an object with a type key, or an array with the tag first and the fields after it in the
// order of keys_of. Object keys that the kind does not use are ignored, while surplus array
// elements are an error.
std::expected<Condition, std::string> read_condition_at(const JsonValue& v, bool nested) {
  Condition c;
  if (v.is_object()) {
    const auto& o = v.as_object();
    const JsonValue* tag = o.find("type");
    if (tag == nullptr) return Error(rec::missing_field_message("type"));
    auto kind = read_tag(*tag, nested);
    if (!kind) return Error(std::move(kind.error()));
    c.kind = *kind;
    const auto keys = keys_of(c.kind);
    // Present keys are read before absent ones are reported, so an eq with the field 5 and no
    // value fails for the type of field and not for the missing value.
    for (std::string_view key : keys) {
      const JsonValue* value = o.find(key);
      if (value == nullptr) continue;
      if (auto r = read_field(c, key, *value); !r) return Error(std::move(r.error()));
    }
    for (std::string_view key : keys) {
      if (o.find(key) == nullptr) return Error(rec::missing_field_message(key));
    }
  } else if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.empty()) return Error(rec::missing_field_message("type"));
    auto kind = read_tag(a[0], nested);
    if (!kind) return Error(std::move(kind.error()));
    c.kind = *kind;
    const auto keys = keys_of(c.kind);
    // The tag is not counted: an eq array holding only a tag and a field has 1 of its 2 elements.
    const std::size_t given = a.size() - 1;
    if (given < keys.size()) {
      return Error(rec::invalid_length_message(
          given,
          rec::struct_with_elements(
              "variant Condition::" + std::string(kVariantNames[static_cast<std::size_t>(c.kind)]),
              keys.size())));
    }
    if (given > keys.size()) {
      return Error(rec::invalid_length_message(
          given, std::to_string(keys.size()) + " elements in sequence"));
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (auto r = read_field(c, keys[i], a[i + 1]); !r) return Error(std::move(r.error()));
    }
  } else {
    return invalid_type(v, "internally tagged enum Condition");
  }
  // Both forms pass through here, since in_list searches longer lists by halving and would miss
  // values in an unsorted one.
  if (c.kind == ConditionKind::In) normalise_in(c.values);
  return c;
}

}  // namespace

// ---- values ----

bool filter_values_equal(const JsonValue& a, const JsonValue& b) {
  // Numbers compare as doubles whatever their stored type, so 3 equals 3.0. NaN equals nothing,
  // itself included. Numbers inside arrays or objects do not get this tolerance from here, because
  // a == b below compares the containers as a whole.
  if (a.is_number() && b.is_number()) {
    return std::fabs(a.number_as_double() - b.number_as_double()) < kEpsilon;
  }
  if (a.type() != b.type()) return false;
  return a == b;
}

// Orders first by kind_rank, giving null, booleans, numbers, strings, arrays, objects, and then by
// value within booleans, numbers and strings.
std::weak_ordering compare_filter_values(const JsonValue& a, const JsonValue& b) {
  const int ra = kind_rank(a);
  const int rb = kind_rank(b);
  if (ra != rb) return ra <=> rb;
  switch (ra) {
    case 1:
      return a.as_bool() <=> b.as_bool();
    case 2:
      // A sort needs a total order, which plain <=> on doubles lacks because of NaN. strong_order
      // also places -0.0 below 0.0, although filter_values_equal treats the two as equal.
      return std::strong_order(a.number_as_double(), b.number_as_double());
    case 3:
      return a.as_string() <=> b.as_string();
    default:
      return std::weak_ordering::equivalent;
  }
}

bool match_array_path(const JsonValue& payload, std::string_view path,
                      const std::vector<JsonValue>& values, ArrayMatch mode) {
  const JsonValue* found = resolve(payload, path);
  if (found == nullptr || !found->is_array()) return false;
  const auto& elements = found->as_array();
  const auto held = [&](const JsonValue& v) {
    return std::ranges::any_of(elements,
                               [&](const JsonValue& e) { return filter_values_equal(e, v); });
  };
  // With an empty values list, any and contains are false, while all is true for every array
  // found, even an empty one.
  switch (mode) {
    case ArrayMatch::contains:
    case ArrayMatch::any:
      return std::ranges::any_of(values, held);
    case ArrayMatch::all:
      return std::ranges::all_of(values, held);
  }
  return false;
}

HelvoResult<void> validate_geo_point(double lat, double lng) {
  const auto number = [](double d) {
    std::string out;
    // NaN and the infinities are spelled out first because JSON has no number form for them.
    // Dropping a trailing .0 makes 95.0 appear as 95.
    if (std::isnan(d)) return std::string("NaN");
    if (std::isinf(d)) return std::string(d < 0 ? "-inf" : "inf");
    json::append_f64(out, d);
    if (out.ends_with(".0")) out.resize(out.size() - 2);
    return out;
  };
  // Written as a negated <= so that NaN, which fails every comparison, is rejected too. When both
  // coordinates are out of range, the latitude is the one reported.
  if (!(std::fabs(lat) <= 90)) {
    return helvo_fail(herr::ColumnStoreError{"Type mismatch: expected latitude in [-90, 90], got " +
                                             number(lat)});
  }
  if (!(std::fabs(lng) <= 180)) {
    return helvo_fail(herr::ColumnStoreError{
        "Type mismatch: expected longitude in [-180, 180], got " + number(lng)});
  }
  return {};
}

// ---- conditions ----

bool Condition::matches(const JsonValue& payload) const {
  // A chain of Nots is walked in a loop that tracks only its parity, so recursion happens just at
  // And and Or. Not of Not of Eq flips the flag twice and returns the plain result of Eq.
  const Condition* c = this;
  bool negated = false;
  while (c->kind == ConditionKind::Not) {
    negated = !negated;
    // The absent inner condition counts as false, so a single empty Not is true.
    if (c->conditions.empty()) return negated;  // only a malformed tree lacks its inner one
    c = &c->conditions.front();
  }
  bool result = false;
  if (c->kind == ConditionKind::And) {
    // An And without conditions matches every payload and an Or without conditions matches none;
    // both stop at the first condition that decides.
    result =
        std::ranges::all_of(c->conditions, [&](const Condition& s) { return s.matches(payload); });
  } else if (c->kind == ConditionKind::Or) {
    result =
        std::ranges::any_of(c->conditions, [&](const Condition& s) { return s.matches(payload); });
  } else {
    result = leaf_matches(*c, payload);
  }
  // Comparing with != flips the result exactly when the number of Nots was odd.
  return result != negated;
}

Condition Condition::compare(ConditionKind kind, std::string field, JsonValue value) {
  Condition c;
  c.kind = kind;
  c.field = std::move(field);
  c.value = std::move(value);
  return c;
}
Condition Condition::in(std::string field, std::vector<JsonValue> values) {
  Condition c;
  c.kind = ConditionKind::In;
  c.field = std::move(field);
  c.values = std::move(values);
  normalise_in(c.values);
  return c;
}
// For the kinds that leaf_matches tests against text: Contains, Like and ILike. A Contains made
// with compare would leave text empty and match every string.
Condition Condition::with_text(ConditionKind kind, std::string field, std::string text) {
  Condition c;
  c.kind = kind;
  c.field = std::move(field);
  c.text = std::move(text);
  return c;
}
Condition Condition::null_test(ConditionKind kind, std::string field) {
  Condition c;
  c.kind = kind;
  c.field = std::move(field);
  return c;
}
Condition Condition::group(ConditionKind kind, std::vector<Condition> conditions) {
  Condition c;
  c.kind = kind;
  c.conditions = std::move(conditions);
  return c;
}
Condition Condition::negate(Condition inner) {
  Condition c;
  c.kind = ConditionKind::Not;
  c.conditions.push_back(std::move(inner));
  return c;
}
Condition Condition::array(ConditionKind kind, std::string field, std::vector<JsonValue> values) {
  Condition c;
  c.kind = kind;
  c.field = std::move(field);
  // leaf_matches reads value for ArrayContains and values for the Any and All kinds, so a single
  // value has to be stored in the former.
  if (kind == ConditionKind::ArrayContains && values.size() == 1) {
    c.value = std::move(values.front());
  } else {
    c.values = std::move(values);
  }
  return c;
}
// The threshold is in metres, the unit haversine_metres returns. The coordinates are stored as
// given; validate_geo_point is not called here.
Condition Condition::geo_distance(std::string field, double lat, double lng, CompareOp op,
                                  double threshold) {
  Condition c;
  c.kind = ConditionKind::GeoDistance;
  c.field = std::move(field);
  c.lat = lat;
  c.lng = lng;
  c.op = op;
  c.threshold = threshold;
  return c;
}
// Both minimums come before both maximums, as in the array form. All four are doubles, so the
// compiler accepts swapped arguments.
Condition Condition::geo_bbox(std::string field, double lat_min, double lng_min, double lat_max,
                              double lng_max) {
  Condition c;
  c.kind = ConditionKind::GeoBbox;
  c.field = std::move(field);
  c.lat_min = lat_min;
  c.lng_min = lng_min;
  c.lat_max = lat_max;
  c.lng_max = lng_max;
  return c;
}

// ---- filters ----

std::expected<Condition, std::string> read_condition(const JsonValue& value) {
  // Starts at the top level, where the kind must be given by name.
  return read_condition_at(value, false);
}

// The condition sits under the key condition or is the only element of an array. When inner stays
// null, error already holds the reason, and each failure leaves through the last line with the
// same prefix.
std::expected<Filter, std::string> Filter::from_json(const JsonValue& value) {
  const JsonValue* inner = nullptr;
  std::string error;
  if (value.is_object()) {
    inner = value.as_object().find("condition");
    if (inner == nullptr) error = rec::missing_field_message("condition");
  } else if (value.is_array()) {
    const auto& a = value.as_array();
    if (a.empty()) {
      error = rec::invalid_length_message(0, rec::struct_with_elements("Filter", 1));
    } else if (a.size() > 1) {
      error = rec::invalid_length_message(a.size(), "fewer elements in array");
    } else {
      inner = &a.front();
    }
  } else {
    error = rec::invalid_type_message(found(value), "struct Filter");
  }
  if (inner != nullptr) {
    auto c = read_condition(*inner);
    if (c) return Filter{std::move(*c)};
    error = std::move(c.error());
  }
  return std::unexpected("Invalid filter: " + error);
}

std::expected<Filter, std::string> Filter::from_json_text(std::string_view text) {
  auto value = json::parse(text);
  // Only parse errors get the prefix here; from_json adds it to its own, so it does not appear
  // twice.
  if (!value) return std::unexpected("Invalid filter: " + value.error().text());
  return from_json(*value);
}

}  // namespace helvodb
