// Generated SELECTs on a 10,000-point collection against a plain evaluator written here: random
// WHERE trees over numbers, texts, booleans, missing fields and nulls, full-text MATCH on two
// columns, the point id, ILIKE over Greek, Turkish and German words, with NEAR at Perfect quality
// beside the filter (AND) or as one branch of an OR, ORDER BY with arithmetic, LIMIT and OFFSET,
// select lists, DISTINCT, GROUP BY with HAVING and a JOIN. Each statement runs with the planner's
// own choice, with each strategy forced, and with the field-ordered fast path forced, and every run
// must answer the reference's rows. The seed is printed; HELVODB_SELECT_SEED repeats a run.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "helvodb/collection/collection.h"
#include "helvodb/exec/explain_plan.h"
#include "helvodb/exec/relational.h"
#include "helvodb/exec/select_executor.h"
#include "helvodb/exec/select_projection.h"
#include "helvodb/helvoql/parser/parse_query.h"
#include "helvodb/index/total_order.h"
#include "select_fixture.h"
#include "support/temp_dir.h"

namespace helvodb::exec {
namespace {

// Point ids run from 1 to this count. The generator also draws id literals slightly outside that
// range, so some id filters match nothing.
constexpr std::size_t kPoints = 10000;
constexpr std::size_t kDimension = 4;
constexpr std::size_t kStatements = 300;
// The generator and the data loop index this list with a hard-coded 8, so a change in its length
// has to be made there too.
const char* const kCats[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
// Entries must start with a lower-case ASCII letter, because the generator capitalises one by
// shifting its first byte. "zzz" has to stay out of the list, since it serves as the unknown word.
const char* const kWords[] = {"apple", "banana", "cherry", "grape", "lemon",
                              "mango", "olive",  "peach",  "plum",  "fig"};
// Words of the ILIKE field with their full lower-case forms, written out by hand.
const std::pair<const char*, const char*> kCased[] = {
    {"Οδός", "οδός"},         {"ΟΔΟΣ", "οδος"},         {"οδος", "οδος"},
    {"ΣΟΦΙΑ", "σοφια"},       {"İstanbul", "i̇stanbul"}, {"i̇stanbul", "i̇stanbul"},
    {"ISTANBUL", "istanbul"}, {"Straße", "straße"},     {"STRASSE", "strasse"},
    {"ÄRGER", "ärger"},       {"ärger", "ärger"},       {"CAFÉ", "café"}};
// ILIKE patterns with their lower-case forms: a final capital sigma lowers to the final sigma.
const std::pair<const char*, const char*> kCasedPatterns[] = {
    {"ΟΔΟΣ", "οδος"}, {"οδ%", "οδ%"},   {"%ΟΣ", "%ος"},     {"σ%", "σ%"},
    {"İST%", "i̇st%"}, {"ist%", "ist%"}, {"%RGER", "%rger"}, {"stra%", "stra%"},
    {"%É", "%é"},     {"%", "%"},       {"Οδός", "οδός"},   {"%ASS%", "%ass%"}};

// The reference's own copy of a point. The engine receives separate copies of the vector and
// payload, so the expected rows never come from what the engine stored.
struct Doc {
  std::uint64_t id = 0;
  std::vector<float> vector;
  JsonValue payload;
};

// ---- the reference's WHERE tree

struct Expr {
  // The first six kinds must keep this order: text_of turns an Id node's `op` into an index into
  // its operator strings, so Eq is 0 and Gte is 5.
  enum class Kind {
    Eq,
    Neq,
    Lt,
    Lte,
    Gt,
    Gte,
    In,
    NotIn,
    Between,
    IsNull,
    IsNotNull,
    Like,
    ILike,
    TextMatch,  // field MATCH words
    Id,         // the point id: Eq .. Gte by `op`, or IN when `values` is set
    And,
    Or,
    Not
  };
  Kind kind = Kind::Eq;
  // Stays empty for Id, And, Or and Not nodes, and holds then skips the payload lookup.
  std::string field;
  JsonValue value;
  // The list of IN and NOT IN. On an Id node a non-empty list takes precedence over `op` and
  // `value`.
  std::vector<JsonValue> values;
  JsonValue high;
  std::string prefix;   // LIKE 'prefix%'; ILIKE and MATCH: the text as written
  std::string lowered;  // ILIKE: the pattern's lower-case form; MATCH: the query's words
  Kind op = Kind::Eq;   // Id
  // Not uses this child alone and leaves `right` null, so a walk over the tree has to test both
  // pointers.
  std::shared_ptr<Expr> left;
  std::shared_ptr<Expr> right;
};

// Strings are quoted without escaping, so test data must not contain a single quote. The same text
// also serves as the DISTINCT key: the quotes keep a string apart from the null, true and number
// spellings.
std::string literal(const JsonValue& v) {
  if (v.is_string()) return "'" + v.as_string() + "'";
  if (v.is_bool()) return v.as_bool() ? "true" : "false";
  std::string out;
  write_json_value(v, out);
  return out;
}

// Writes a tree as query text. It must say exactly what holds evaluates; a kind changed in one
// function needs the same change in the other.
std::string text_of(const Expr& e) {
  using K = Expr::Kind;
  switch (e.kind) {
    case K::Eq:
      return e.field + " = " + literal(e.value);
    case K::Neq:
      return e.field + " != " + literal(e.value);
    case K::Lt:
      return e.field + " < " + literal(e.value);
    case K::Lte:
      return e.field + " <= " + literal(e.value);
    case K::Gt:
      return e.field + " > " + literal(e.value);
    case K::Gte:
      return e.field + " >= " + literal(e.value);
    case K::In:
    case K::NotIn: {
      std::string out = e.field + (e.kind == K::In ? " IN (" : " NOT IN (");
      for (std::size_t i = 0; i < e.values.size(); ++i) {
        if (i != 0) out += ", ";
        out += literal(e.values[i]);
      }
      return out + ")";
    }
    case K::Between:
      return e.field + " BETWEEN " + literal(e.value) + " AND " + literal(e.high);
    case K::IsNull:
      return e.field + " IS NULL";
    case K::IsNotNull:
      return e.field + " IS NOT NULL";
    case K::Like:
      return e.field + " LIKE '" + e.prefix + "%'";
    case K::ILike:
      return e.field + " ILIKE '" + e.prefix + "'";
    case K::TextMatch:
      return e.field + " MATCH '" + e.prefix + "'";
    case K::Id: {
      if (!e.values.empty()) {
        std::string out = "id IN (";
        for (std::size_t i = 0; i < e.values.size(); ++i) {
          if (i != 0) out += ", ";
          out += literal(e.values[i]);
        }
        return out + ")";
      }
      // Indexed by the enum value of `op`, so the strings follow the order Eq, Neq, Lt, Lte, Gt,
      // Gte.
      const char* ops[] = {" = ", " != ", " < ", " <= ", " > ", " >= "};
      return std::string("id") + ops[static_cast<int>(e.op)] + literal(e.value);
    }
    // The brackets fix the grouping. Without them, an OR below an AND would be regrouped by
    // operator precedence and the engine would answer a different tree from the one holds walks.
    case K::And:
      return "(" + text_of(*e.left) + " AND " + text_of(*e.right) + ")";
    case K::Or:
      return "(" + text_of(*e.left) + " OR " + text_of(*e.right) + ")";
    case K::Not:
      return "NOT (" + text_of(*e.left) + ")";
  }
  return "";
}

// A missing field gives a null pointer, while a stored JSON null gives a pointer to a null value.
// Sorting and != depend on that difference. The pointer refers into the payload and lives no
// longer than it.
const JsonValue* field_of(const JsonValue& payload, const std::string& field) {
  return payload.is_object() ? payload.find(field) : nullptr;
}

// Numbers are compared as doubles, so an integer 7 equals 7.0. Values of different types are
// unequal rather than an error, which makes null != 5 true in holds.
bool same_value(const JsonValue& a, const JsonValue& b) {
  if (a.is_number() && b.is_number()) return a.number_as_double() == b.number_as_double();
  if (a.is_string() && b.is_string()) return a.as_string() == b.as_string();
  if (a.is_bool() && b.is_bool()) return a.as_bool() == b.as_bool();
  return a.is_null() && b.is_null();
}

// -1, 0, 1, or nothing when the two cannot be ordered (only numbers with numbers and texts with
// texts can).
std::optional<int> order_of(const JsonValue& a, const JsonValue& b) {
  if (a.is_number() && b.is_number()) {
    const double x = a.number_as_double();
    const double y = b.number_as_double();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.is_string() && b.is_string()) {
    // The comparison goes byte by byte with no locale, so upper-case ASCII sorts before
    // lower-case.
    const int c = a.as_string().compare(b.as_string());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return std::nullopt;
}

// LIKE over lower-cased texts, "%" only.
bool glob(std::string_view text, std::string_view pattern) {
  // The end of the pattern must meet the end of the text, which anchors a pattern without a
  // trailing "%": "%ος" rejects a text that goes on after the sigma.
  if (pattern.empty()) return text.empty();
  // Tries each suffix, the empty one included, so "%" matches any text, even an empty one. For
  // "%rger" on "ärger" the first two tries fail inside the two bytes of "ä", and the third matches
  // "rger".
  if (pattern.front() == '%') {
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (glob(text.substr(i), pattern.substr(1))) return true;
    }
    return false;
  }
  return !text.empty() && text.front() == pattern.front() &&
         glob(text.substr(1), pattern.substr(1));
}

// Splits on spaces and lowers ASCII letters only: "Apple zzz" gives "apple" and "zzz". Repeated,
// leading or trailing spaces add no empty words. Both the stored text and the MATCH query pass
// through here, so they are folded alike.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (const char c : text) {
    if (c == ' ') {
      if (!word.empty()) out.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      word.clear();
    } else {
      word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// Looks the word up in the hand-written table instead of computing the lower case, so the
// reference shares no case folding with the engine. A word outside the table gives null, and ILIKE
// then counts as false.
const char* lowered_word(const std::string& word) {
  for (const auto& [cased, lower] : kCased) {
    if (word == cased) return lower;
  }
  return nullptr;
}

// The point a tree is tested on.
struct RefPoint {
  std::uint64_t id = 0;
  // A reference, not a copy: the payload has to outlive the RefPoint. The callers here build one
  // just for a single holds call.
  const JsonValue& payload;
};

// SQL-like two-valued logic over payloads: a comparison with a missing field is false, except
// != (a missing field differs from every value); IS NULL holds for missing and null fields.
bool holds(const Expr& e, const RefPoint& point) {
  using K = Expr::Kind;
  const JsonValue& payload = point.payload;
  const JsonValue* f = e.field.empty() ? nullptr : field_of(payload, e.field);
  switch (e.kind) {
    // Both sides are already lowered by table. '%ASS%' becomes "%ass%", which matches "strasse"
    // but not "straße", and 'İST%' keeps its combining dot, so it does not match "istanbul".
    case K::ILike:
      return f != nullptr && f->is_string() && lowered_word(f->as_string()) != nullptr &&
             glob(lowered_word(f->as_string()), e.lowered);
    // One shared word is enough: 'zzz Apple' matches a text holding "apple", while 'zzz' alone
    // matches nothing. Whole words are compared, so "app" would not match "apple".
    case K::TextMatch: {
      if (f == nullptr || !f->is_string()) return false;
      const std::vector<std::string> query = words_of(e.lowered);
      return std::ranges::any_of(words_of(f->as_string()), [&](const std::string& w) {
        return std::ranges::find(query, w) != query.end();
      });
    }
    case K::Id: {
      const JsonValue id(point.id);
      if (!e.values.empty()) {
        return std::ranges::any_of(e.values, [&](const JsonValue& v) { return same_value(id, v); });
      }
      // The dereference needs a numeric `value`, which the generator gives each Id comparison; a
      // text here would leave the optional empty.
      const int o = *order_of(id, e.value);
      switch (e.op) {
        case K::Eq:
          return o == 0;
        case K::Neq:
          return o != 0;
        case K::Lt:
          return o < 0;
        case K::Lte:
          return o <= 0;
        case K::Gt:
          return o > 0;
        default:
          return o >= 0;
      }
    }

    case K::Eq:
      return f != nullptr && same_value(*f, e.value);
    // A stored null also passes, since it is unequal to any number, text or boolean in the
    // comparison.
    case K::Neq:
      return f == nullptr || !same_value(*f, e.value);
    case K::Lt:
    case K::Lte:
    case K::Gt:
    case K::Gte: {
      if (f == nullptr) return false;
      const auto o = order_of(*f, e.value);
      // Null or a value of another type makes the comparison false, and an enclosing Not turns
      // that into true: for a point without n, both n < 5 and n >= 5 fail, yet NOT (n < 5) holds.
      // There is no third "unknown" result.
      if (!o) return false;
      return e.kind == K::Lt    ? *o < 0
             : e.kind == K::Lte ? *o <= 0
             : e.kind == K::Gt  ? *o > 0
                                : *o >= 0;
    }
    case K::In:
    case K::NotIn: {
      const bool in = f != nullptr && std::ranges::any_of(e.values, [&](const JsonValue& v) {
                        return same_value(*f, v);
                      });
      // A missing field is in no list, so NOT IN holds for it, in line with !=.
      return e.kind == K::In ? in : !in;
    }
    case K::Between: {
      if (f == nullptr) return false;
      const auto lo = order_of(*f, e.value);
      const auto hi = order_of(*f, e.high);
      // Both ends are inclusive, and both comparisons must be possible. With n = 5.5, BETWEEN 5
      // AND 6 holds; with n null, neither bound can be ordered and the result is false.
      return lo && hi && *lo >= 0 && *hi <= 0;
    }
    case K::IsNull:
      return f == nullptr || f->is_null();
    case K::IsNotNull:
      return f != nullptr && !f->is_null();
    case K::Like:
      // LIKE is case-sensitive, unlike ILIKE. 'item1%' takes in "item1" as well as "item10" to
      // "item19".
      return f != nullptr && f->is_string() && f->as_string().starts_with(e.prefix);
    case K::And:
      return holds(*e.left, point) && holds(*e.right, point);
    case K::Or:
      return holds(*e.left, point) || holds(*e.right, point);
    case K::Not:
      return !holds(*e.left, point);
  }
  return false;
}

// Searches the whole tree, below Or and Not too, which sets it apart from chain_has_text_match.
bool contains_kind(const Expr& e, Expr::Kind kind) {
  if (e.kind == kind) return true;
  return (e.left && contains_kind(*e.left, kind)) || (e.right && contains_kind(*e.right, kind));
}

// A text MATCH among the conjuncts of the tree's AND chain.
bool chain_has_text_match(const Expr& e) {
  // The descent goes through And alone. A MATCH under an Or or a Not does not count: "n = 1 AND (t
  // MATCH 'fig' OR n = 2)" gives false.
  if (e.kind == Expr::Kind::And)
    return chain_has_text_match(*e.left) || chain_has_text_match(*e.right);
  return e.kind == Expr::Kind::TextMatch;
}

// ---- the reference's ORDER BY

struct OrderItem {
  enum class Kind { Field, Arithmetic, Similarity };
  Kind kind = Kind::Field;
  std::string field;  // Field
  bool descending = false;
  // The arithmetic text has to stay the same formula as arithmetic_key, or the engine and the
  // reference would sort by different values.
  std::string text() const {
    std::string out = kind == Kind::Field        ? field
                      : kind == Kind::Arithmetic ? "price * 2 - n"
                                                 : "similarity()";
    return out + (descending ? " DESC" : " ASC");
  }
};

// missing < null < boolean < number < string, numbers by value, texts by bytes.
int type_rank(const JsonValue* v) {
  if (v == nullptr) return 0;
  if (v->is_null()) return 1;
  if (v->is_bool()) return 2;
  if (v->is_number()) return 3;
  if (v->is_string()) return 4;
  // Arrays and objects share the last rank, and compare_fields treats them as ties.
  return 5;
}

// The ranks decide first, so with ASC the missing fields come first and then the nulls, and DESC
// reverses that. Between equal ranks, false sorts before true, and two missing or two null fields
// tie and leave the decision to the next key.
int compare_fields(const JsonValue* a, const JsonValue* b) {
  const int ra = type_rank(a);
  const int rb = type_rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 2) return a->as_bool() == b->as_bool() ? 0 : (a->as_bool() ? 1 : -1);
  // Equal ranks of 3 or 4 mean two numbers or two texts, so order_of has a result to dereference.
  if (ra == 3 || ra == 4) return *order_of(*a, *b);
  return 0;
}

// In arithmetic a missing, null or non-numeric field counts as 0, unlike in a plain field sort:
// price 12.5 with n missing gives the key 12.5 * 2 - 0 = 25.
float number_or_zero(const JsonValue& payload, const std::string& field) {
  const JsonValue* v = field_of(payload, field);
  return v != nullptr && v->is_number() ? static_cast<float>(v->number_as_double()) : 0.0F;
}

// The engine's 32-bit arithmetic, in the same order.
float arithmetic_key(const JsonValue& payload) {
  return number_or_zero(payload, "price") * 2.0F - number_or_zero(payload, "n");
}

struct RefRow {
  // Points into the test's vector of docs, which must not grow or shrink while rows refer to it.
  const Doc* doc = nullptr;
  double distance = 0;  // to the NEAR vector
};

// By the items, then (with `by_id`) by id.
int compare_rows(const RefRow& a, const RefRow& b, const std::vector<OrderItem>& items,
                 bool by_id = true) {
  for (const OrderItem& item : items) {
    int t = 0;
    switch (item.kind) {
      case OrderItem::Kind::Field:
        t = compare_fields(field_of(a.doc->payload, item.field),
                           field_of(b.doc->payload, item.field));
        break;
      case OrderItem::Kind::Arithmetic: {
        const auto x = total_order_key(arithmetic_key(a.doc->payload));
        const auto y = total_order_key(arithmetic_key(b.doc->payload));
        t = x < y ? -1 : (x > y ? 1 : 0);
        break;
      }
      case OrderItem::Kind::Similarity:
        // Distances: DESC puts the nearest first.
        t = a.distance < b.distance ? -1 : (a.distance > b.distance ? 1 : 0);
        // The sign is turned for ASC here, the reverse of the other kinds, because a smaller
        // distance means a higher similarity. For distances 0.1 and 0.3, DESC keeps t at -1 and
        // puts 0.1 first.
        if (!item.descending) t = -t;
        if (t != 0) return t;
        // Skips the general DESC flip below the switch, which would undo the direction just
        // chosen.
        continue;
    }
    if (item.descending) t = -t;
    if (t != 0) return t;
  }
  // Without the id, 0 means that the two rows agree on all sort keys. The row check uses this to
  // accept a tie answered in another order.
  if (!by_id) return 0;
  // Ties go by ascending id whatever the direction of the items, so the reference order is total
  // and has exactly one expected row per position.
  return a.doc->id < b.doc->id ? -1 : (a.doc->id > b.doc->id ? 1 : 0);
}

// A group as text: its key and its count; averages are compared apart, within a relative
// 1e-9, since sums taken in another order may differ in the last bits.
std::string group_key(std::uint64_t group, std::uint64_t count) {
  return std::to_string(group) + ":" + std::to_string(count);
}

// Equal sizes plus each wanted key being found mean that both maps hold the same groups. The
// tolerance never falls below 1e-9: an average of 500 allows 5e-7, and one of 0.2 allows 1e-9. For
// DISTINCT both maps are empty and the check passes.
bool close_averages(const std::map<std::uint64_t, double>& got,
                    const std::map<std::uint64_t, double>& want) {
  if (got.size() != want.size()) return false;
  for (const auto& [key, average] : want) {
    const auto it = got.find(key);
    if (it == got.end() || std::fabs(it->second - average) > 1e-9 * std::max(1.0, average)) {
      return false;
    }
  }
  return true;
}

// ---- statements

struct Statement {
  enum class Shape { Rows, Distinct, Grouped, Join };
  // The fields from here on drive the reference, while `text` goes to the engine. The generator
  // has to fill both from the same draws, since nothing later compares them.
  Shape shape = Shape::Rows;
  std::shared_ptr<Expr> where;
  bool near = false;
  bool near_or = false;  // NEAR OR where, else NEAR AND where
  bool columns = false;  // a select list instead of *
  // For Distinct, the first item also names the selected column, and the reference reads it back
  // from here.
  std::vector<OrderItem> order;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  // Zero means that no HAVING clause is written, and the reference then keeps all groups.
  std::uint64_t having_count = 0;  // Grouped
  std::string text;
};

class Generator {
 public:
  // All draws come from this one engine in sequence, so adding, removing or moving a draw changes
  // the statements that follow for the same seed.
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  std::uint64_t below(std::uint64_t n) {
    // `n` must be at least 1, because n - 1 would wrap around for 0. The result lies in 0 to n -
    // 1.
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
  }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  std::shared_ptr<Expr> leaf(bool rows_only) {
    using K = Expr::Kind;
    auto e = std::make_shared<Expr>();
    const K ops[] = {K::Eq, K::Neq, K::Lt, K::Lte, K::Gt, K::Gte};
    // With `rows_only`, cases 10 to 12 give a MATCH in 3 of 15 draws, and 13 and 14 fall to the
    // default, an id filter. Without it the draw stops at 9, so neither kind can appear.
    switch (below(rows_only ? 15 : 10)) {
      case 0:
      case 1:
        e->kind = ops[below(6)];
        e->field = "n";
        e->value = JsonValue(static_cast<std::uint64_t>(below(50)));
        break;
      case 2:
        // Skips Eq and Neq, leaving the four range operators for price.
        e->kind = ops[2 + below(4)];
        e->field = "price";
        // The same grid as the stored prices, 0.00 to 999.99 in steps of 0.01 and also made by
        // dividing by 100.0, so a literal can fall exactly on a stored price and test the border
        // between < and <=.
        e->value = JsonValue(static_cast<double>(below(100000)) / 100.0);
        break;
      case 3:
        e->kind = below(3) == 0 ? K::Neq : K::Eq;
        e->field = "cat";
        e->value = JsonValue(kCats[below(8)]);
        break;
      case 4:
        e->kind = below(2) == 0 ? K::In : K::NotIn;
        if (below(2) == 0) {
          e->field = "cat";
          for (int i = 0; i < 3; ++i) e->values.emplace_back(kCats[below(8)]);
        } else {
          e->field = "n";
          // Draws may repeat, so a list can hold duplicates; they do not change the reference's
          // answer.
          for (int i = 0; i < 4; ++i) e->values.emplace_back(static_cast<std::uint64_t>(below(50)));
        }
        break;
      case 5: {
        e->kind = K::Between;
        e->field = "n";
        const std::uint64_t lo = below(50);
        e->value = JsonValue(lo);
        // The upper bound is never below the lower one. Equal bounds select a single value, and a
        // range such as 48 to 67 runs past the largest stored n, 49.5.
        e->high = JsonValue(lo + below(20));
        break;
      }
      case 6:
        e->kind = below(2) == 0 ? K::IsNull : K::IsNotNull;
        e->field = below(2) == 0 ? "n" : "cat";
        break;
      case 7:
        e->kind = K::Eq;
        e->field = "flag";
        e->value = JsonValue(below(2) == 0);
        break;
      case 8:
        e->kind = K::Like;
        e->field = "name";
        // Prefixes "item1" to "item9" against stored names from "item0" to "item96".
        e->prefix = "item" + std::to_string(1 + below(9));
        break;
      case 9: {
        e->kind = K::ILike;
        e->field = "w";
        const auto& [pattern, lowered] = kCasedPatterns[below(std::size(kCasedPatterns))];
        e->prefix = pattern;
        e->lowered = lowered;
        break;
      }
      case 10:
      case 11:
      case 12: {
        // Words of the text field (or of the one-word field), one of them capitalised or
        // unknown now and then.
        e->kind = K::TextMatch;
        e->field = below(3) == 0 ? "u" : "t";
        const std::uint64_t n = 1 + below(2);
        for (std::uint64_t i = 0; i < n; ++i) {
          // One word in eight is unknown. Next to a known word it changes nothing in the answer;
          // alone it makes the MATCH empty.
          std::string word = below(8) == 0 ? "zzz" : kWords[below(std::size(kWords))];
          if (below(4) == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
          e->prefix += (i == 0 ? "" : " ") + word;
        }
        // Still in the written case here: words_of lowers it when holds evaluates the node.
        e->lowered = e->prefix;
        break;
      }
      default:
        e->kind = K::Id;
        if (below(3) == 0) {
          // Ids from 1 to 10005, so a list may name a few points that do not exist. The comparison
          // below draws from 0 to 10004 and can thus also fall below the first id.
          for (int i = 0; i < 5; ++i) e->values.emplace_back(1 + below(kPoints + 5));
        } else {
          e->op = ops[below(6)];
          e->value = JsonValue(static_cast<std::uint64_t>(below(kPoints + 5)));
        }
        break;
    }
    return e;
  }

  // Trees for the JOIN keep to payload filters (`rows_only` false).
  std::shared_ptr<Expr> tree(int depth, bool rows_only) {
    // Depth bounds the tree: a start at 3 gives at most eight leaves. About a third of the nodes
    // stop early, so shallow filters and single conditions occur as well.
    if (depth == 0 || chance(0.35)) return leaf(rows_only);
    auto e = std::make_shared<Expr>();
    const std::uint64_t pick = below(5);
    if (pick == 0) {
      e->kind = Expr::Kind::Not;
      e->left = tree(depth - 1, rows_only);
      return e;
    }
    // Of five draws, one gives Not, two give And and two give Or.
    e->kind = pick <= 2 ? Expr::Kind::And : Expr::Kind::Or;
    e->left = tree(depth - 1, rows_only);
    e->right = tree(depth - 1, rows_only);
    return e;
  }

  Statement statement(std::size_t i) {
    Statement s;
    const std::uint64_t shape = below(100);
    // The first ten statements are the joins, so each run has them whatever the seed. Later draws
    // give about 8% Distinct, 8% Grouped and the rest plain rows.
    if (i < 10) {
      s.shape = Statement::Shape::Join;
    } else if (shape < 8) {
      s.shape = Statement::Shape::Distinct;
    } else if (shape < 16) {
      s.shape = Statement::Shape::Grouped;
    }
    // About one statement in seven has no WHERE. The reference then takes all points, and for a
    // join all points whose group is labelled x.
    if (chance(0.85)) s.where = tree(3, s.shape != Statement::Shape::Join);
    const char* fields[] = {"price", "n", "cat", "flag", "name"};
    switch (s.shape) {
      case Statement::Shape::Rows: {
        s.near = chance(0.3);
        // NEAR as one branch of an OR: its hits are the nearest points of the whole collection.
        s.near_or = s.near && s.where && chance(0.4);
        if (chance(0.65)) {
          const std::uint64_t items = 1 + below(2);
          for (std::uint64_t k = 0; k < items; ++k) {
            OrderItem item;
            const std::uint64_t pick = below(10);
            // Ordering by similarity() is generated for the first key alone and where NEAR is
            // joined by AND. There it takes draws 0 to 2, so arithmetic cannot be the first key of
            // such a statement; elsewhere draws 0 and 1 give arithmetic.
            if (s.near && !s.near_or && k == 0 && pick < 3) {
              item.kind = OrderItem::Kind::Similarity;
            } else if (pick < 2) {
              item.kind = OrderItem::Kind::Arithmetic;
            } else {
              item.field = fields[below(5)];
            }
            item.descending = chance(0.5);
            s.order.push_back(item);
          }
        }
        if (chance(0.8)) s.limit = 1 + below(60);
        // Independent of LIMIT, so OFFSET can occur alone, and it can exceed the number of
        // matching rows.
        if (chance(0.3)) s.offset = below(25);
        s.columns = chance(0.2);
        std::string text = s.columns
                               ? std::string(s.near ? "SELECT id, t AS txt, cat, similarity() AS s"
                                                    : "SELECT id, t AS txt, cat") +
                                     " FROM c"
                               : "SELECT * FROM c";
        std::string where = s.where ? text_of(*s.where) : "";
        if (s.near) {
          where = where.empty()
                      ? "vector NEAR $v"
                      : (s.near_or ? "vector NEAR $v OR " : "vector NEAR $v AND ") + where;
        }
        if (!where.empty()) text += " WHERE " + where;
        if (!s.order.empty()) {
          text += " ORDER BY ";
          for (std::size_t k = 0; k < s.order.size(); ++k) {
            if (k != 0) text += ", ";
            text += s.order[k].text();
          }
        }
        if (s.limit) text += " LIMIT " + std::to_string(*s.limit);
        if (s.offset) text += " OFFSET " + std::to_string(*s.offset);
        // The reference ranks by exact distance over all points, so the statement has to ask for
        // the quality at which the engine's neighbours can be compared with it row by row.
        if (s.near) text += " WITH (mode = 'perfect')";
        s.text = text;
        break;
      }
      case Statement::Shape::Distinct: {
        OrderItem item;
        item.field = below(2) == 0 ? "cat" : "n";
        item.descending = chance(0.5);
        // The reference sorts by this item and then takes the distinct values in that order, so
        // selected column and sort key must be the same.
        s.order.push_back(item);
        s.limit = 1 + below(40);
        s.text = "SELECT DISTINCT " + item.field + " FROM c" +
                 (s.where ? " WHERE " + text_of(*s.where) : "") + " ORDER BY " + item.text() +
                 " LIMIT " + std::to_string(*s.limit);
        break;
      }
      case Statement::Shape::Grouped:
        // An unfiltered group holds around 1,000 of the 10,000 points, so a threshold under 150
        // mainly takes effect behind a selective WHERE.
        s.having_count = below(2) == 0 ? 0 : below(150);
        s.text = "SELECT grp, COUNT(*), AVG(price) FROM c" +
                 (s.where ? " WHERE " + text_of(*s.where) : "") + " GROUP BY grp" +
                 (s.having_count > 0 ? " HAVING COUNT(*) > " + std::to_string(s.having_count) : "");
        break;
      case Statement::Shape::Join: {
        OrderItem item;
        item.field = "price";
        s.order.push_back(item);
        s.limit = 1 + below(40);
        // The label condition has no node in the tree. The reference applies it through the set of
        // groups labelled x, so the two have to change together.
        s.text = "SELECT * FROM c JOIN t ON c.grp = t.id WHERE t.label = 'x'" +
                 (s.where ? " AND " + text_of(*s.where) : "") + " ORDER BY price LIMIT " +
                 std::to_string(*s.limit);
        break;
      }
    }
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

// ---- the test

class SelectDifferentialTest : public ::testing::Test {
 protected:
  static std::uint64_t seed() {
    // Read as a decimal number; text that does not start with one gives 0. Without the variable
    // the clock picks a new seed for each run.
    if (const char* env = std::getenv("HELVODB_SELECT_SEED"))
      return std::strtoull(env, nullptr, 10);
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
};

// The route, strategy and candidate path EXPLAIN prints for the statement, planned as its run
// plans it (the same overrides); empty where EXPLAIN prints none, the route "select" then.
struct Explained {
  std::string route;
  std::string strategy;
  std::string path;
};
Explained explained_run(const Collection& c, const helvoql::Query& query,
                        const helvoql::QueryParameters& parameters,
                        const ExecutionOverrides& overrides) {
  // Starts from the plan of the query alone and lets the planned SELECT overwrite it where there
  // is one. If planning fails or yields no plan, the first plan is printed as it stands.
  helvoql::QueryPlan plan = build_query_plan(query, {}, nullptr, nullptr);
  if (auto planned = plan_select_statement(c, query, parameters, overrides);
      planned && *planned && (*planned)->plan) {
    follow_select_plan(plan, *(*planned)->plan);
  }
  // The values are read back from the printed text rather than from the plan's fields, so the
  // later comparison covers what a user sees.
  const std::string text = format_query_plan(plan);
  const auto line = [&text](std::string_view label) {
    const std::size_t at = text.find(label);
    // A label that is not printed gives an empty string. On a last line without a newline, find
    // returns npos and substr cuts the oversized length at the end of the text.
    if (at == std::string::npos) return std::string();
    const std::size_t begin = at + label.size();
    return text.substr(begin, text.find('\n', begin) - begin);
  };
  const std::string route = line("Route: ");
  return {route.empty() ? "select" : route, line("Run strategy: "), line("Candidate path: ")};
}

struct Mode {
  const char* name;
  // An empty optional leaves the choice to the planner, for the strategy here and for the fast
  // path below.
  std::optional<ExecutionStrategy> strategy;
  std::optional<bool> fast_path;
};

TEST_F(SelectDifferentialTest, EveryPathAnswersTheReferenceRows) {
  const std::uint64_t run_seed = seed();
  std::cout << "select differential seed " << run_seed << " (HELVODB_SELECT_SEED)\n";
  SCOPED_TRACE("seed " + std::to_string(run_seed));
  // Feeds the points, the join labels and the query vector in this order. The statements have
  // their own generator, so a change to them leaves the data of a seed alone.
  std::mt19937_64 data_rng(run_seed);
  std::uniform_real_distribution<float> unit(0.0F, 1.0F);
  std::uniform_int_distribution<int> percent(0, 99);

  testing::SelectFixture fx(testing::select_config(kDimension));
  testing::SelectFixture targets(testing::select_config(kDimension));
  std::vector<Doc> docs;
  docs.reserve(kPoints);
  std::vector<Point> points;
  for (std::uint64_t id = 1; id <= kPoints; ++id) {
    Doc d;
    d.id = id;
    for (std::size_t k = 0; k < kDimension; ++k) d.vector.push_back(unit(data_rng));
    JsonObject o;
    // One draw splits the points: 0 to 2 leave n out, 3 and 4 store null, 5 to 9 store a half such
    // as 7.5, and the remaining 90% store a whole number from 0 to 49.
    const int r = percent(data_rng);
    if (r >= 5 && r < 10) {
      // A half never equals a generated whole-number literal but still takes part in ranges: 7.5
      // fails n = 7 and passes n > 7.
      o.set("n", JsonValue(static_cast<double>(percent(data_rng) % 50) + 0.5));
    } else if (r >= 10) {
      o.set("n", JsonValue(static_cast<std::uint64_t>(percent(data_rng) % 50)));
    } else if (r >= 3) {
      o.set("n", JsonValue());
    }
    // Draws of 12, 34 and 57 in these places give 12000 + 340 + 7 = 12347, a price of 123.47.
    // Price is set on all points, and the grouped reference reads it without a null check.
    o.set("price", JsonValue(static_cast<double>(percent(data_rng) * 1000 + percent(data_rng) * 10 +
                                                 percent(data_rng) % 10) /
                             100.0));
    // Left out in about 5% of the points but never stored as null, so n alone tests the difference
    // between missing and null.
    if (percent(data_rng) >= 5) o.set("cat", JsonValue(kCats[percent(data_rng) % 8]));
    o.set("flag", JsonValue(percent(data_rng) < 50));
    o.set("name", JsonValue("item" + std::to_string(percent(data_rng) * 7 % 97)));
    // Matches the ids 0 to 9 of the join target. It has to be present on each point, since the
    // join and grouping code dereferences it unchecked.
    o.set("grp", JsonValue(static_cast<std::uint64_t>(percent(data_rng) % 10)));
    // One to three words, possibly repeated. About 5% of the points have no text at all, and MATCH
    // must be false for them.
    if (percent(data_rng) >= 5) {
      std::string text;
      for (int w = 0, n = 1 + percent(data_rng) % 3; w < n; ++w) {
        text += (w == 0 ? "" : " ") + std::string(kWords[percent(data_rng) % std::size(kWords)]);
      }
      o.set("t", JsonValue(text));
    }
    o.set("u", JsonValue(kWords[percent(data_rng) % std::size(kWords)]));
    o.set("w", JsonValue(kCased[percent(data_rng) % std::size(kCased)].first));
    d.payload = JsonValue(std::move(o));
    Point p;
    p.id = id;
    // The point copies from `d`, so this and the payload copy have to come before `d` is moved
    // into docs.
    p.vector = d.vector;
    p.payload = d.payload;
    points.push_back(std::move(p));
    docs.push_back(std::move(d));
  }
  fx.upsert(std::move(points));
  // Indexes are created on price and cat alone, while filters and sort keys also name n, flag and
  // name, so both kinds of field are exercised.
  ASSERT_TRUE(fx.collection().create_index("price").has_value());
  ASSERT_TRUE(fx.collection().create_index("cat").has_value());
  // The join target: groups 0..9, labelled x or y.
  std::set<std::uint64_t> x_groups;
  {
    std::vector<Point> labels;
    // The group number is the target's id, so c.grp = t.id finds exactly one label per row and a
    // join never multiplies rows.
    for (std::uint64_t g = 0; g < 10; ++g) {
      const bool x = percent(data_rng) < 50;
      if (x) x_groups.insert(g);
      Point p;
      p.id = g;
      for (std::size_t k = 0; k < kDimension; ++k) p.vector.push_back(unit(data_rng));
      p.payload = testing::json(std::string(R"({"label":")") + (x ? "x" : "y") + "\"}");
      labels.push_back(std::move(p));
    }
    targets.upsert(std::move(labels));
  }
  const Collection& c = fx.collection();
  const Collection& t = targets.collection();
  // Captures both collections by reference, so the fixtures have to outlive its use. A name other
  // than c or t resolves to a null handle.
  const CollectionResolver resolve = [&](std::string_view name) -> CollectionHandle {
    if (name == "c") return borrow_collection(c);
    if (name == "t") return borrow_collection(t);
    return nullptr;
  };

  std::vector<float> query_vector;
  for (std::size_t k = 0; k < kDimension; ++k) query_vector.push_back(unit(data_rng));
  helvoql::QueryParameters parameters;
  {
    JsonArray v;
    // Widening float to double is exact, so the parameter holds the same numbers that the
    // reference's distance uses.
    for (const float x : query_vector) v.emplace_back(static_cast<double>(x));
    parameters.set("v", JsonValue(std::move(v)));
  }
  const auto distance = [&](const Doc& d) {
    double sum = 0;
    for (std::size_t k = 0; k < kDimension; ++k) {
      const double diff = static_cast<double>(d.vector[k]) - static_cast<double>(query_vector[k]);
      sum += diff * diff;
    }
    // The plain Euclidean distance in double precision. The engine's scores are floats, which is
    // why later comparisons allow a small difference.
    return std::sqrt(sum);
  };
  std::map<std::uint64_t, const Doc*> by_id;
  // Stores pointers into docs, which is complete by now; another push_back could move its elements
  // and leave them dangling.
  for (const Doc& d : docs) by_id.emplace(d.id, &d);

  // The planner's run has to come first: it records whether the fast path was taken, and the last
  // mode is skipped unless it was. The strategy modes turn the fast path off so that the forced
  // strategy is what gets tested.
  const std::vector<Mode> modes = {
      {"planner", std::nullopt, std::nullopt},
      {"VectorFirst", ExecutionStrategy::VectorFirst, false},
      {"GraphFirst", ExecutionStrategy::GraphFirst, false},
      {"Parallel", ExecutionStrategy::Parallel, false},
      {"fast path", std::nullopt, true},
      {"no fast path", std::nullopt, false},
  };
  // Counts how often each route, strategy and statement kind occurred. The expectations at the end
  // read it.
  std::map<std::string, std::size_t> taken;
  // The XOR gives the statements a random sequence different from the data's, while one printed
  // seed still fixes both.
  Generator gen(run_seed ^ 0x5eedULL);
  const auto started = std::chrono::steady_clock::now();
  std::size_t failures = 0;

  // Stops after ten failures, so one broken path does not flood the log.
  for (std::size_t i = 0; i < kStatements && failures < 10; ++i) {
    const Statement s = gen.statement(i);
    auto parsed = helvoql::parse_query(s.text);
    // A generated statement that does not parse ends the whole test, since there is nothing to
    // compare for it.
    ASSERT_TRUE(parsed.has_value()) << s.text << ": " << parsed.error().to_string();

    const RowBudget budget = row_budget(parsed->select);
    // When a field or arithmetic key leads the ORDER BY, the wanted rows may lie far from the
    // query vector, so the NEAR set is cut at kMaxRowBudget instead of at the rows fetched.
    const bool by_field = !s.order.empty() && s.order.front().kind != OrderItem::Kind::Similarity;
    // NEAR under OR: its hits are the nearest points of the collection, as many as the rows the
    // statement fetches; a point satisfies the WHERE when it is one of them or passes the rest.
    std::set<std::uint64_t> near_hits;
    if (s.near_or) {
      std::vector<RefRow> all;
      for (const Doc& d : docs) all.push_back({&d, distance(d)});
      std::ranges::sort(all, [](const RefRow& a, const RefRow& b) {
        return a.distance != b.distance ? a.distance < b.distance : a.doc->id < b.doc->id;
      });
      const std::size_t n = by_field ? kMaxRowBudget : budget.fetch;
      for (std::size_t k = 0; k < std::min(n, all.size()); ++k) near_hits.insert(all[k].doc->id);
    }
    const auto satisfies = [&](const Doc& d) {
      // Under OR, being one of the nearest hits is enough, even for a point that fails the filter.
      if (s.near_or && near_hits.contains(d.id)) return true;
      return !s.where || holds(*s.where, RefPoint{d.id, d.payload});
    };
    // Statements whose rows the engine tests one by one (text MATCH, the id, NEAR under OR):
    // rows that tie on the ORDER BY keys may come in any order, so keys are compared there.
    const bool row_tested =
        s.near_or || (s.where && (contains_kind(*s.where, Expr::Kind::TextMatch) ||
                                  contains_kind(*s.where, Expr::Kind::Id)));
    // NEAR beside a text MATCH in one AND chain is the hybrid search: its rows are checked to
    // satisfy the WHERE, not to be the nearest.
    const bool hybrid = s.near && !s.near_or && s.where && chain_has_text_match(*s.where);

    if (s.where && contains_kind(*s.where, Expr::Kind::TextMatch)) {
      ++taken[s.near ? "text MATCH with NEAR" : "text MATCH"];
    }
    if (s.where && contains_kind(*s.where, Expr::Kind::Id)) ++taken["id"];
    if (s.where && contains_kind(*s.where, Expr::Kind::ILike)) ++taken["ILIKE"];
    if (s.near_or) ++taken["NEAR OR"];
    if (s.columns) ++taken["select list"];

    // The reference: matching rows with their distances.
    std::vector<RefRow> matching;
    for (const Doc& d : docs) {
      if (!satisfies(d)) continue;
      if (s.shape == Statement::Shape::Join) {
        const JsonValue* g = field_of(d.payload, "grp");
        if (!x_groups.contains(static_cast<std::uint64_t>(g->number_as_double()))) continue;
      }
      // Docs are visited by ascending id, so matching is in id order before any sorting.
      matching.push_back({&d, s.near ? distance(d) : 0.0});
    }
    std::vector<RefRow> expected = matching;
    // False for the hybrid search and for rows without a NEAR or an ORDER BY. Those are checked as
    // a set, not position by position.
    bool ordered = !s.order.empty() && !hybrid;
    if (s.near && !s.near_or && !hybrid) {
      // The filter has already been applied, so these are the nearest of the matching points, not
      // the matching ones among the nearest of the collection.
      std::ranges::sort(expected, [](const RefRow& a, const RefRow& b) {
        return a.distance != b.distance ? a.distance < b.distance : a.doc->id < b.doc->id;
      });
      const std::size_t n = by_field ? kMaxRowBudget : budget.fetch;
      // The cut must come before the ORDER BY sort. With similarity() ASC the answer is the
      // farthest of the nearest n, not the farthest points overall.
      if (expected.size() > n) expected.resize(n);
      ordered = true;  // best first when no ORDER BY
    }
    if (!s.order.empty()) {
      std::ranges::stable_sort(expected, [&](const RefRow& a, const RefRow& b) {
        return compare_rows(a, b, s.order) < 0;
      });
    }
    std::vector<std::string> expected_keys;  // Distinct and Grouped answers
    std::map<std::uint64_t, double> expected_averages;
    if (s.shape == Statement::Shape::Distinct) {
      std::vector<RefRow> firsts;
      std::set<std::string> seen;
      for (const RefRow& r : expected) {
        // DISTINCT sees a missing field as null: one group for both.
        const JsonValue* v = field_of(r.doc->payload, s.order.front().field);
        std::string key = v ? literal(*v) : "null";
        // Expected is already sorted by this column, so keeping the first sight of each key gives
        // the distinct values in ORDER BY order.
        if (seen.insert(key).second) {
          firsts.push_back(r);
          expected_keys.push_back(key);
        }
      }
      if (expected_keys.size() > budget.limit) expected_keys.resize(budget.limit);
    } else if (s.shape == Statement::Shape::Grouped) {
      std::map<std::uint64_t, std::pair<std::uint64_t, double>> groups;
      for (const RefRow& r : matching) {
        const auto g =
            static_cast<std::uint64_t>(field_of(r.doc->payload, "grp")->number_as_double());
        auto& [count, sum] = groups[g];
        ++count;
        sum += field_of(r.doc->payload, "price")->number_as_double();
      }
      for (const auto& [g, agg] : groups) {
        // HAVING asks for strictly more, so a group of exactly `having_count` rows is dropped.
        if (s.having_count > 0 && agg.first <= s.having_count) continue;
        expected_keys.push_back(group_key(g, agg.first));
        expected_averages[g] = agg.second / static_cast<double>(agg.first);
      }
    } else {
      // Clamped, because the offset may exceed the matches: with 20 rows and OFFSET 24 nothing
      // remains, and the erase stays within the vector.
      const std::size_t skip = std::min<std::size_t>(s.offset.value_or(0), expected.size());
      expected.erase(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(skip));
      if (expected.size() > budget.limit) expected.resize(budget.limit);
    }
    // The size check for unordered answers: 30 matches with OFFSET 10 and a limit of 60 give 20.
    // The inner min keeps the unsigned subtraction from wrapping when the offset is larger than
    // the match count.
    const std::size_t unordered_count = std::min<std::size_t>(
        budget.limit,
        matching.size() - std::min<std::size_t>(s.offset.value_or(0), matching.size()));

    // The planner's own choice always; each strategy where one is chosen (NEAR with a filter);
    // the fast path forced on where its shape fits, and forced off where the planner took it.
    const bool field_order = s.shape == Statement::Shape::Rows && !s.near && !s.order.empty() &&
                             std::ranges::all_of(s.order, [](const OrderItem& item) {
                               return item.kind == OrderItem::Kind::Field;
                             });
    bool planner_fast = false;
    for (const Mode& mode : modes) {
      const bool strategy_mode = mode.strategy.has_value();
      if (strategy_mode && !(s.near && s.where)) continue;
      // An empty optional equals neither true nor false, so the planner's own run passes both of
      // these tests.
      if (mode.fast_path == true && !field_order) continue;
      // When the planner did not take the fast path, forcing it off would merely repeat the
      // planner's run.
      if (mode.fast_path == false && !strategy_mode && !planner_fast) continue;
      ExecutionTrace trace;
      ExecutionOptions options;
      options.overrides.strategy = mode.strategy;
      options.overrides.fast_path = mode.fast_path;
      options.trace = &trace;
      // Built after the overrides and the trace are set, so the hook receives options that already
      // carry them.
      options.hooks.execute_relational = relational_hook(resolve, options);
      // EXPLAIN first, as a user would: what it prints must be what the run then takes.
      const Explained explained = explained_run(c, *parsed, parameters, options.overrides);
      const auto t0 = std::chrono::steady_clock::now();
      auto rows = execute_query(c, *parsed, parameters, options);
      // Setting this variable to any value prints the time and candidate path of each run.
      if (std::getenv("HELVODB_SELECT_TIMES") != nullptr) {
        std::cout << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                               t0)
                         .count()
                  << " ms " << mode.name << " " << trace.candidate_path << " : " << s.text << "\n";
      }
      const std::string where = std::string(mode.name) + ": " + s.text;
      if (!rows) {
        ADD_FAILURE() << where << ": " << rows.error().message();
        // Failures are counted per run, so one statement can add several, one for each mode that
        // goes wrong.
        ++failures;
        continue;
      }
      if (trace.fast_path) ++taken["fast path"];
      // Converted to std::string so that the characters are compared, not the two pointers.
      if (mode.name == std::string("planner")) planner_fast = trace.fast_path;
      if (s.near && s.where && trace.strategy) {
        ++taken[std::string(execution_strategy_name(*trace.strategy))];
      }
      // The route EXPLAIN printed is the one the run took (its trace, written where each route
      // runs); on the ordinary path so are the strategy and candidate path. A JOIN's trace
      // below its route is its inner SELECT's, which EXPLAIN does not plan.
      if (explained.route != trace.route) {
        ADD_FAILURE() << where << ": EXPLAIN printed the route " << explained.route
                      << ", the run took " << trace.route;
        ++failures;
      }
      ++taken["route " + trace.route];
      if ((trace.route == "select" || trace.route == "ordered_walk") && trace.strategy) {
        // Only a NEAR with a filter picks a strategy, and EXPLAIN names it there alone.
        const auto path = helvoql::candidate_path_from_name(trace.candidate_path);
        // For a path that chooses no strategy the name stays empty, just as explained_run returns
        // an empty string when EXPLAIN prints no such line.
        const std::string ran = path && helvoql::chooses_strategy(*path)
                                    ? std::string(execution_strategy_name(*trace.strategy))
                                    : std::string();
        // On the ordered walk the strategy and path are counted but not compared; just its route
        // was checked above.
        if (trace.route == "select" &&
            (!path || explained.strategy != ran || explained.path != trace.candidate_path)) {
          ADD_FAILURE() << where << ": EXPLAIN printed " << explained.strategy << " / "
                        << explained.path << ", the run took " << ran << " / "
                        << trace.candidate_path;
          ++failures;
        }
        ++taken["plan explained"];
        ++taken["explained " + trace.candidate_path];
      }
      bool ok = true;
      std::ostringstream why;
      if (s.shape == Statement::Shape::Distinct || s.shape == Statement::Shape::Grouped) {
        std::vector<std::string> got;
        std::map<std::uint64_t, double> got_averages;
        for (const SearchResult& row : *rows) {
          const JsonValue& p = *row.point.payload;
          if (s.shape == Statement::Shape::Distinct) {
            const JsonValue* v = field_of(p, s.order.front().field);
            got.push_back(v ? literal(*v) : "null");
          } else {
            const auto group = static_cast<std::uint64_t>(p.find("grp")->number_as_double());
            got.push_back(
                group_key(group, static_cast<std::uint64_t>(p.find("count")->number_as_double())));
            got_averages[group] = p.find("avg_price")->number_as_double();
          }
        }
        // GROUP BY without ORDER BY promises no order, so both lists are sorted first. DISTINCT
        // answers stay as they came, because their order is part of what is tested.
        if (s.shape == Statement::Shape::Grouped) std::ranges::sort(got);
        std::vector<std::string> want = expected_keys;
        if (s.shape == Statement::Shape::Grouped) std::ranges::sort(want);
        if (got != want || !close_averages(got_averages, expected_averages)) {
          ok = false;
          why << "got " << got.size() << " keys, want " << want.size();
          for (std::size_t k = 0; k < std::min<std::size_t>(got.size(), 5); ++k)
            why << " " << got[k];
          why << " |";
          for (std::size_t k = 0; k < std::min<std::size_t>(want.size(), 5); ++k)
            why << " " << want[k];
        }
      } else if (ordered) {
        // The sizes must agree first: the loop below indexes `expected` with positions taken from
        // the engine's rows.
        if (rows->size() != expected.size()) {
          ok = false;
          why << "got " << rows->size() << " rows, want " << expected.size();
        }
        for (std::size_t k = 0; ok && k < rows->size(); ++k) {
          const std::uint64_t got = (*rows)[k].point.id;
          const std::uint64_t want = expected[k].doc->id;
          if (got == want) continue;
          const auto it = by_id.find(got);
          // Rows tested one by one may tie on the keys in another order; the row must still
          // satisfy the WHERE and carry the expected keys.
          if (row_tested && by_field && it != by_id.end() && satisfies(*it->second) &&
              compare_rows({it->second, 0.0}, expected[k], s.order, false) == 0) {
            continue;
          }
          // Nearly equal distances may swap between the engine's floats and these doubles.
          if (s.near && it != by_id.end() &&
              std::fabs(distance(*it->second) - expected[k].distance) < 1e-5 &&
              satisfies(*it->second)) {
            continue;
          }
          // Neither a tie nor a near-equal distance explains the different id. The loop ends here,
          // so the message names the first wrong position.
          ok = false;
          why << "row " << k << ": id " << got << ", want " << want;
        }
      } else {
        // Catches a point answered twice: a second insert of the same id fails.
        std::set<std::uint64_t> ids;
        for (const SearchResult& row : *rows) {
          const std::uint64_t id = row.point.id;
          const auto it = by_id.find(id);
          const bool joined = s.shape != Statement::Shape::Join ||
                              x_groups.contains(static_cast<std::uint64_t>(
                                  field_of(it->second->payload, "grp")->number_as_double()));
          if (it == by_id.end() || !ids.insert(id).second || !satisfies(*it->second) || !joined) {
            ok = false;
            why << "id " << id << " does not belong";
            break;
          }
        }
        // The hybrid search fuses two ranked lists, so it may answer fewer rows than exist.
        if (ok && (hybrid ? rows->size() > unordered_count : rows->size() != unordered_count)) {
          ok = false;
          why << "got " << rows->size() << " rows, want " << unordered_count;
        }
      }
      // A select list: the columns it names, the point id as "id", the score as "s".
      for (std::size_t k = 0; ok && s.columns && k < rows->size(); ++k) {
        const SearchResult& row = (*rows)[k];
        const auto it = by_id.find(row.point.id);
        if (it == by_id.end()) break;
        auto bindings = select_list_bindings(*parsed, row);
        JsonObject want;
        const JsonValue* txt = field_of(it->second->payload, "t");
        const JsonValue* cat = field_of(it->second->payload, "cat");
        want.set("id", JsonValue(row.point.id));
        // A missing field shows up as a null column in a select list, not as an absent one.
        want.set("txt", txt != nullptr ? *txt : JsonValue());
        want.set("cat", cat != nullptr ? *cat : JsonValue());
        bool same = bindings && bindings->is_object();
        if (same && s.near) {
          const JsonValue* score = bindings->find("s");
          same = score != nullptr && score->is_number() &&
                 std::fabs(score->number_as_double() - static_cast<double>(row.score)) < 1e-6;
          if (same && !s.near_or) {
            // The score is the distance itself, so a smaller value is closer. This test is limited
            // to NEAR joined by AND; under OR the score has to agree with the row's own score
            // alone.
            same = std::fabs(score->number_as_double() - distance(*it->second)) < 1e-4;
          }
          // The accepted score is copied over, so the exact comparison below does not fail on its
          // last bits and still checks the other columns.
          if (same) want.set("s", *score);
        }
        // Whole objects are compared, so an additional or missing column fails as well as a wrong
        // value.
        if (!same || !(*bindings == JsonValue(want))) {
          ok = false;
          std::string text;
          if (bindings) write_json_value(*bindings, text);
          why << "row " << k << " carries " << text;
        }
      }
      if (!ok) {
        ADD_FAILURE() << where << ": " << why.str();
        ++failures;
      }
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "select differential: " << kStatements << " statements x " << modes.size()
            << " runs in " << seconds << " s;";
  for (const auto& [name, count] : taken) std::cout << " " << name << " " << count;
  std::cout << "\n";
  // Guards against a run that passes without reaching a path. A name that was never counted reads
  // as 0 and fails here, for instance when a planner change stops choosing the fast path or a
  // strategy.
  EXPECT_GT(taken["fast path"], 0U);
  EXPECT_GT(taken["VectorFirst"], 0U);
  EXPECT_GT(taken["GraphFirst"], 0U);
  EXPECT_GT(taken["Parallel"], 0U);
  EXPECT_GT(taken["plan explained"], 0U);
  // The same guard for statement kinds and routes. A name here must be spelled exactly as where it
  // is counted, or its count stays at 0.
  for (const char* kind :
       {"text MATCH", "text MATCH with NEAR", "id", "ILIKE", "NEAR OR", "select list",
        "route select", "route ordered_walk", "route relational"}) {
    EXPECT_GT(taken[kind], 0U) << kind;
  }
}

}  // namespace
}  // namespace helvodb::exec
