/*
 * Declares the value types that a parsed statement is built from, starting with operands and
 * ending with one record for the whole statement. Literals, parameters and vectors sit at the
 * bottom. Conditions, arithmetic and sort keys are built from them, the SELECT, MATCH, DML and DDL
 * records hold those, and Query holds the records. The types refer to each other in cycles, so
 * they rely on forward declarations and boxes, and the declaration order matters. Where a node has
 * a kind() method, it casts the variant index to an enum, so the two lists must stay in step.
 */
#pragma once
// The query tree: what the HelvoQL front end builds from a parse tree and the executors read. Data
// only: every node is a plain value (copies are deep, equality is field by field), recursive links
// are `Box`es, and every tagged node keeps its alternatives in a `std::variant` named `node`
// whose alternative order is the node's declared variant order (the tag of its JSON form).
//
// Maps keyed by name (pattern properties, fusion parameters, TRAIN parameters) are hash maps: the
// JSON forms sort them, so their iteration order never shows.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "helvodb/core/clock.h"
#include "helvodb/core/json_values.h"
#include "helvodb/helvoql/ast/box.h"

namespace helvodb::helvoql {

// True when T (without cv and reference) is one of the alternatives of Variant.
template <class T, class Variant>
struct is_alternative_of : std::false_type {};
// Folds an exact type comparison over the alternatives, so conversions do not count: `const
// Value::Float&` matches Value's variant, but a plain `double` does not. The primary template
// answers false for a second argument that is not a std::variant.
template <class T, class... A>
struct is_alternative_of<T, std::variant<A...>>
    : std::bool_constant<(std::same_as<std::remove_cvref_t<T>, A> || ...)> {};
template <class T, class Variant>
concept AlternativeOf = is_alternative_of<T, Variant>::value;

#include "helvodb/helvoql/ast/node_macros.h"

// ---- Enumerations (declaration order = tag order) ----

enum class CompareOp : std::uint8_t { Eq, NotEq, Gt, Gte, Lt, Lte };
enum class IntervalUnit : std::uint8_t { Seconds, Minutes, Hours, Days, Weeks, Months };
enum class DistinctMode : std::uint8_t { None, All };
enum class AggregateType : std::uint8_t { Count, Sum, Avg, Min, Max, First };
// With sort keys 10, 10, 20 the standard SQL results are 1, 2, 3 for RowNumber, 1, 1, 3 for Rank
// and 1, 1, 2 for DenseRank.
enum class WindowFunctionType : std::uint8_t { RowNumber, Rank, DenseRank };
enum class JoinType : std::uint8_t { Inner, Left, Right, Full };
enum class ArithmeticOp : std::uint8_t { Add, Sub, Mul, Div };
enum class LogicalOp : std::uint8_t { And, Or };
// The typed strategy of the statement-level fusion clause. The fusion settings inside a WHERE
// predicate (FusionConfig) hold their strategy as text instead, so the two cannot be compared
// directly.
enum class FusionClauseStrategy : std::uint8_t { Rrf, Weighted, Maximum, Rsf, Average };
enum class ContainsMode : std::uint8_t { Single, Any, All };
enum class PatternDirection : std::uint8_t { Outgoing, Incoming, Both };
enum class SetOperator : std::uint8_t { Union, UnionAll, Intersect, Except };

// ---- Temporal expressions and values ----

struct IntervalValue {
  // Signed, so a negative interval can be stored.
  std::int64_t magnitude = 0;
  IntervalUnit unit = IntervalUnit::Seconds;
  // Compares the written form and not the length: 60 Seconds and 1 Minutes are unequal although
  // both last a minute.
  friend bool operator==(const IntervalValue&, const IntervalValue&) = default;
};

// NOW(), INTERVAL '...', and their sums and differences.
struct TemporalExpr {
  HELVOQL_UNIT(Now)
  struct Interval {
    IntervalValue value;
    friend bool operator==(const Interval&, const Interval&) = default;
  };
  // The operands are boxed because TemporalExpr is still incomplete here and std::variant needs
  // complete alternatives. Order matters: NOW() - INTERVAL '7 days' has Now on the left and the
  // interval {7, Days} on the right.
  struct Subtract {
    Box<TemporalExpr> left;
    Box<TemporalExpr> right;
    friend bool operator==(const Subtract&, const Subtract&) = default;
  };
  struct Add {
    Box<TemporalExpr> left;
    Box<TemporalExpr> right;
    friend bool operator==(const Add&, const Add&) = default;
  };
  using Variant = std::variant<Now, Interval, Subtract, Add>;
  HELVOQL_TAGGED_NODE(TemporalExpr)

  // A point in time in whole seconds since the Unix epoch, or a length in seconds for a bare
  // interval (a month is 30 days). `clock` is read on every call, whatever the variant (before
  // the epoch it reads 0); arithmetic wraps on overflow.
  std::int64_t evaluate(const WallClock& clock) const;
  // Takes no clock from the caller. Code that needs a repeatable result, or several expressions
  // read against one chosen clock, has to use the overload above.
  std::int64_t evaluate() const;
};

// Breaks a cycle: a Value can box a Subquery, whose SELECT contains conditions that again hold
// Values. The full definition comes after SelectStatement.
struct Subquery;

// A literal or computed operand of a statement.
struct Value {
  struct Integer {
    std::int64_t value;
    friend bool operator==(const Integer&, const Integer&) = default;
  };
  // Covers integers above the signed limit of 9,223,372,036,854,775,807. Variant equality looks at
  // the alternative first, so Integer 5 and UnsignedInteger 5 are unequal, and code that compares
  // numbers must handle both.
  struct UnsignedInteger {
    std::uint64_t value = 0;
    friend bool operator==(const UnsignedInteger&, const UnsignedInteger&) = default;
  };
  struct Float {
    double value = 0;
    // Uses the ordinary comparison of doubles, so a NaN is unequal to itself, and a tree that
    // contains one is unequal to its own copy.
    friend bool operator==(const Float&, const Float&) = default;
  };
  struct String {
    std::string value;
    friend bool operator==(const String&, const String&) = default;
  };
  struct Boolean {
    bool value = false;
    friend bool operator==(const Boolean&, const Boolean&) = default;
  };
  HELVOQL_UNIT(Null)
  struct Parameter {
    std::string name;  // without the leading "$"
    friend bool operator==(const Parameter&, const Parameter&) = default;
  };
  struct Temporal {
    // Kept unevaluated, so two trees with the same expression stay equal whenever they were built.
    // The time is fixed only when the expression is evaluated.
    TemporalExpr expr;
    friend bool operator==(const Temporal&, const Temporal&) = default;
  };
  struct ScalarSubquery {
    // Copying such a Value copies the whole nested SELECT, so pass it by reference or move it
    // where possible.
    Box<Subquery> query;
    friend bool operator==(const ScalarSubquery&, const ScalarSubquery&) = default;
  };
  using Variant = std::variant<Integer, UnsignedInteger, Float, String, Boolean, Null, Parameter,
                               Temporal, ScalarSubquery>;
  // Must list the alternatives in the same order as Variant, because kind() casts the index
  // without a check. A Boolean sits at index 4 in both lists. Adding an entry to only one of them
  // would still compile but would shift the kinds after it. The last entry, Subquery, stands for
  // the ScalarSubquery alternative.
  enum class Kind : std::uint8_t {
    Integer,
    UnsignedInteger,
    Float,
    String,
    Boolean,
    Null,
    Parameter,
    Temporal,
    Subquery
  };
  // Supplies the `node` member that kind() reads.
  HELVOQL_TAGGED_NODE(Value)
  Kind kind() const { return static_cast<Kind>(node.index()); }

  // The literal as a payload value, for writes and comparisons: integers as numbers, a finite
  // float as a number (else null), texts and booleans as themselves, null as null, a parameter
  // as the text "$name" (left for a later step to recognise), a temporal expression as its
  // evaluated epoch second (`clock` read for it), a subquery as null. Never fails.
  JsonValue to_json(const WallClock& clock) const;
  JsonValue to_json() const;
};

// A query vector: a literal or a $parameter.
struct VectorExpr {
  // The length is not tied to any collection's dimension here, so a literal of the wrong size is
  // still a valid node.
  struct Literal {
    std::vector<float> values;
    friend bool operator==(const Literal&, const Literal&) = default;
  };
  struct Parameter {
    std::string name;
    friend bool operator==(const Parameter&, const Parameter&) = default;
  };
  using Variant = std::variant<Literal, Parameter>;
  HELVOQL_TAGGED_NODE(VectorExpr)
};

// The value of a WITH option or TRAIN parameter.
struct WithValue {
  struct String {
    std::string value;
    friend bool operator==(const String&, const String&) = default;
  };
  struct Integer {
    std::int64_t value = 0;
    friend bool operator==(const Integer&, const Integer&) = default;
  };
  struct Float {
    double value = 0;
    friend bool operator==(const Float&, const Float&) = default;
  };
  struct Boolean {
    bool value = false;
    friend bool operator==(const Boolean&, const Boolean&) = default;
  };
  // Holds text just as String does but is a separate alternative: String "fast" and Identifier
  // "fast" are unequal. Code that accepts either form must test for both.
  struct Identifier {
    std::string value;
    friend bool operator==(const Identifier&, const Identifier&) = default;
  };
  using Variant = std::variant<String, Integer, Float, Boolean, Identifier>;
  HELVOQL_TAGGED_NODE(WithValue)
};

// Two parallel arrays: values[i] belongs to indices[i]. The type does not enforce equal lengths,
// sorted indices or unique indices. Equality follows the stored order, so {1, 2} with {0.5, 0.3}
// differs from {2, 1} with {0.3, 0.5}, though both describe the same vector.
struct SparseVector {
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  friend bool operator==(const SparseVector&, const SparseVector&) = default;
};

struct SparseVectorExpr {
  struct Literal {
    SparseVector vector;
    friend bool operator==(const Literal&, const Literal&) = default;
  };
  struct Parameter {
    std::string name;
    friend bool operator==(const Parameter&, const Parameter&) = default;
  };
  using Variant = std::variant<Literal, Parameter>;
  HELVOQL_TAGGED_NODE(SparseVectorExpr)
};

// ---- Select list ----

struct Column {
  std::string name;
  // Absent means that no alias was given, which is different from an alias holding an empty text.
  std::optional<std::string> alias;
  friend bool operator==(const Column&, const Column&) = default;
};

// Records only the alias. Which search produces the score is not stored here, so it has to be
// taken from the rest of the statement.
struct SimilarityScoreExpr {
  std::optional<std::string> alias;
  friend bool operator==(const SimilarityScoreExpr&, const SimilarityScoreExpr&) = default;
};

// The nested Column hides the namespace-level Column inside this struct. The nested one has just a
// name, since the alias of an aggregate belongs to AggregateFunction.
struct AggregateArg {
  HELVOQL_UNIT(Wildcard)
  struct Column {
    std::string name;
    friend bool operator==(const Column&, const Column&) = default;
  };
  HELVOQL_UNIT(Score)
  using Variant = std::variant<Wildcard, Column, Score>;
  HELVOQL_TAGGED_NODE(AggregateArg)
};

// The function and its argument are set independently, so the type also admits pairs such as Sum
// over Wildcard. Code that reads it cannot take a sensible pair for granted.
struct AggregateFunction {
  AggregateType function_type = AggregateType::Count;
  AggregateArg argument;
  std::optional<std::string> alias;
  friend bool operator==(const AggregateFunction&, const AggregateFunction&) = default;
};

// Sorts by a plain column name. The richer sort keys of OrderByExpr, such as similarity or
// arithmetic, cannot be expressed in a window.
struct WindowOrderBy {
  std::string column;
  bool descending = false;
  friend bool operator==(const WindowOrderBy&, const WindowOrderBy&) = default;
};

// Both lists may be empty. In standard SQL an empty partition list makes all rows one partition.
struct OverClause {
  std::vector<std::string> partition_by;
  std::vector<WindowOrderBy> order_by;
  friend bool operator==(const OverClause&, const OverClause&) = default;
};

// Has no argument member because ROW_NUMBER, RANK and DENSE_RANK take none. What they work on
// comes entirely from the OVER clause.
struct WindowFunction {
  WindowFunctionType function_type = WindowFunctionType::RowNumber;
  OverClause over_clause;
  std::optional<std::string> alias;
  friend bool operator==(const WindowFunction&, const WindowFunction&) = default;
};

struct SelectColumns {
  HELVOQL_UNIT(All)
  struct Columns {
    std::vector<Column> columns;
    friend bool operator==(const Columns&, const Columns&) = default;
  };
  struct Aggregations {
    std::vector<AggregateFunction> aggregations;
    friend bool operator==(const Aggregations&, const Aggregations&) = default;
  };
  // Keeps one list per kind of item, so the order between kinds is not stored: `a, COUNT(*), b`
  // becomes columns {a, b} and aggregations {COUNT(*)}. The order within each list is kept.
  struct Mixed {
    std::vector<Column> columns;
    std::vector<AggregateFunction> aggregations;
    std::vector<SimilarityScoreExpr> similarity_scores;
    // Each entry is the text that qualifies one wildcard, the same information that
    // QualifiedWildcard holds when it stands alone.
    std::vector<std::string> qualified_wildcards;
    std::vector<WindowFunction> window_functions;
    friend bool operator==(const Mixed&, const Mixed&) = default;
  };
  struct SimilarityScore {
    SimilarityScoreExpr expr;
    friend bool operator==(const SimilarityScore&, const SimilarityScore&) = default;
  };
  struct QualifiedWildcard {
    std::string alias;
    friend bool operator==(const QualifiedWildcard&, const QualifiedWildcard&) = default;
  };
  using Variant =
      std::variant<All, Columns, Aggregations, Mixed, SimilarityScore, QualifiedWildcard>;
  HELVOQL_TAGGED_NODE(SelectColumns)
};

// ---- ORDER BY and arithmetic ----

struct OrderByExpr;

struct ArithmeticExpr {
  struct Literal {
    double value;
    friend bool operator==(const Literal&, const Literal&) = default;
  };
  struct Variable {
    std::string name;
    friend bool operator==(const Variable&, const Variable&) = default;
  };
  // Boxed because OrderByExpr is only declared at this point and itself holds an ArithmeticExpr by
  // value. The type accepts any sort expression here, not just the similarity forms, so readers
  // must check which one they got.
  struct Similarity {
    Box<OrderByExpr> expr;
    friend bool operator==(const Similarity&, const Similarity&) = default;
  };
  // Precedence lives in the shape of the tree, as there is no node for parentheses: 0.7 * x + 1 is
  // an Add whose left side is Mul(0.7, x) and whose right side is 1. Swapping the sides changes
  // the result of Sub and Div.
  struct BinaryOp {
    Box<ArithmeticExpr> left;
    ArithmeticOp op = ArithmeticOp::Add;
    Box<ArithmeticExpr> right;
    friend bool operator==(const BinaryOp&, const BinaryOp&) = default;
  };
  using Variant = std::variant<Literal, Variable, Similarity, BinaryOp>;
  HELVOQL_TAGGED_NODE(ArithmeticExpr)
};

struct SimilarityOrderBy {
  std::string field;
  VectorExpr vector;
  friend bool operator==(const SimilarityOrderBy&, const SimilarityOrderBy&) = default;
};

struct OrderByExpr {
  struct Field {
    std::string name;
    friend bool operator==(const Field&, const Field&) = default;
  };
  struct Similarity {
    SimilarityOrderBy similarity;
    friend bool operator==(const Similarity&, const Similarity&) = default;
  };
  // Unlike Similarity it has neither field nor vector, so the score it sorts by must come from
  // elsewhere in the statement.
  HELVOQL_UNIT(SimilarityBare)
  struct Aggregate {
    // Equality includes the alias, so the same aggregate written with an alias in the select list
    // does not compare equal to one without it here. To match them up, compare function_type and
    // argument.
    AggregateFunction function;
    friend bool operator==(const Aggregate&, const Aggregate&) = default;
  };
  struct Arithmetic {
    ArithmeticExpr expr;
    friend bool operator==(const Arithmetic&, const Arithmetic&) = default;
  };
  using Variant = std::variant<Field, Similarity, SimilarityBare, Aggregate, Arithmetic>;
  HELVOQL_TAGGED_NODE(OrderByExpr)
};

struct SelectOrderBy {
  OrderByExpr expr;
  // False means ascending order.
  bool descending = false;
  friend bool operator==(const SelectOrderBy&, const SelectOrderBy&) = default;
};

// ---- Graph patterns ----

using PropertyMap = std::unordered_map<std::string, Value>;

// Every part may be absent or empty, so a pattern that puts no constraint on the node is a valid
// value.
struct NodePattern {
  std::optional<std::string> alias;
  std::vector<std::string> labels;
  // A hash map, so a name appears at most once and equality ignores the order in which properties
  // were added.
  PropertyMap properties;
  std::optional<std::string> collection;
  friend bool operator==(const NodePattern&, const NodePattern&) = default;
};

struct RelationshipPattern {
  std::optional<std::string> alias;
  std::vector<std::string> types;
  PatternDirection direction = PatternDirection::Outgoing;
  // Absent when no bounds were given, which is unequal to an explicit (1, 1). The pair itself does
  // not ensure that lower is at most upper.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> range;  // hop bounds (lower, upper)
  PropertyMap properties;
  friend bool operator==(const RelationshipPattern&, const RelationshipPattern&) = default;
};

// A relationship stores no endpoints, so its position supplies them: relationships[i] joins
// nodes[i] and nodes[i + 1]. For (a)-[r]->(b)<-[s]-(c) there are three nodes and two
// relationships, and s is Incoming. Removing or reordering entries in one list alone would
// reconnect the pattern.
struct GraphPattern {
  std::optional<std::string> name;
  std::vector<NodePattern> nodes;
  std::vector<RelationshipPattern> relationships;
  friend bool operator==(const GraphPattern&, const GraphPattern&) = default;
};

// ---- WHERE conditions ----

struct FusionConfig {
  std::string strategy;
  std::unordered_map<std::string, double> params;
  friend bool operator==(const FusionConfig&, const FusionConfig&) = default;
};

// Has no threshold, unlike SimilarityCondition, so this predicate sets no minimum score. It is
// also a different type from PlanNode::VectorSearch, which describes a plan step.
struct VectorSearch {
  VectorExpr vector;
  friend bool operator==(const VectorSearch&, const VectorSearch&) = default;
};
struct VectorFusedSearch {
  std::vector<VectorExpr> vectors;
  FusionConfig fusion;
  friend bool operator==(const VectorFusedSearch&, const VectorFusedSearch&) = default;
};
struct SparseVectorSearch {
  SparseVectorExpr vector;
  std::optional<std::string> index_name;
  friend bool operator==(const SparseVectorSearch&, const SparseVectorSearch&) = default;
};
// The score is the left operand and the threshold the right one: similarity above 0.8 is stored as
// op Gt with threshold 0.8.
struct SimilarityCondition {
  std::string field;
  VectorExpr vector;
  CompareOp op = CompareOp::Eq;  // "operator" in the forms
  double threshold = 0;
  friend bool operator==(const SimilarityCondition&, const SimilarityCondition&) = default;
};
// The column is always the left operand, so `5 < price` has to be stored as price Gt 5. The right
// side is a Value, which can be a parameter or a scalar subquery but not another column.
struct Comparison {
  std::string column;
  CompareOp op = CompareOp::Eq;
  Value value;
  friend bool operator==(const Comparison&, const Comparison&) = default;
};
struct InCondition {
  std::string column;
  std::vector<Value> values;
  // NOT IN is a flag on this leaf. A Not node around a plain IN expresses the same test but
  // compares unequal, so code that looks for negated lists must consider both shapes.
  bool negated = false;
  friend bool operator==(const InCondition&, const InCondition&) = default;
};
// Has no negated flag, unlike InCondition, so a negated range needs a Not node around it. Nothing
// here checks that low is below high.
struct BetweenCondition {
  std::string column;
  Value low;
  Value high;
  friend bool operator==(const BetweenCondition&, const BetweenCondition&) = default;
};
struct LikeCondition {
  std::string column;
  std::string pattern;
  bool case_insensitive = false;
  friend bool operator==(const LikeCondition&, const LikeCondition&) = default;
};
struct IsNullCondition {
  std::string column;
  // False turns the test into IS NOT NULL.
  bool is_null = true;
  friend bool operator==(const IsNullCondition&, const IsNullCondition&) = default;
};
struct MatchCondition {
  std::string column;
  std::string query;
  friend bool operator==(const MatchCondition&, const MatchCondition&) = default;
};
// Holds a single pattern used as a WHERE predicate, whereas MatchClause holds the list of patterns
// of a MATCH statement.
struct GraphMatchPredicate {
  GraphPattern pattern;
  friend bool operator==(const GraphMatchPredicate&, const GraphMatchPredicate&) = default;
};
struct ContainsCondition {
  std::string column;
  ContainsMode mode = ContainsMode::Single;
  // The list is used for every mode. With Single one value is expected, but the type does not
  // enforce it.
  std::vector<Value> values;
  friend bool operator==(const ContainsCondition&, const ContainsCondition&) = default;
};
// Has the same fields as MatchCondition. The separate type is what lets Condition tell the two
// predicates apart.
struct ContainsTextCondition {
  std::string column;
  std::string query;
  friend bool operator==(const ContainsTextCondition&, const ContainsTextCondition&) = default;
};
// The distance is the left operand and the threshold the right one, so `within` a radius is Lt or
// Lte. Latitude comes before longitude, and swapping the two doubles would still compile.
struct GeoDistanceCondition {
  std::string column;
  double lat = 0;
  double lng = 0;
  CompareOp op = CompareOp::Eq;
  double threshold = 0;
  friend bool operator==(const GeoDistanceCondition&, const GeoDistanceCondition&) = default;
};
// The member order is both minimums, then both maximums, with latitude first each time: {"loc",
// 48, 2, 49, 3} spans latitudes 48 to 49 and longitudes 2 to 3. All four are doubles, so the
// compiler cannot catch a wrong order in an initialiser list.
struct GeoBboxCondition {
  std::string column;
  double lat_min = 0;
  double lng_min = 0;
  double lat_max = 0;
  double lng_max = 0;
  friend bool operator==(const GeoBboxCondition&, const GeoBboxCondition&) = default;
};

// The WHERE tree, 19 variants.
struct Condition {
  // Takes exactly two operands, so a longer chain nests. Equality sees the nesting: (a AND b) AND
  // c differs from a AND (b AND c), though they mean the same.
  struct And {
    Box<Condition> left;
    Box<Condition> right;
    friend bool operator==(const And&, const And&) = default;
  };
  struct Or {
    Box<Condition> left;
    Box<Condition> right;
    friend bool operator==(const Or&, const Or&) = default;
  };
  struct Not {
    Box<Condition> inner;
    friend bool operator==(const Not&, const Not&) = default;
  };
  // Kept as a node of its own, so code that searches the tree must step through it to `inner`. A
  // condition and the same condition in parentheses compare unequal.
  struct Group {  // a parenthesised condition
    Box<Condition> inner;
    friend bool operator==(const Group&, const Group&) = default;
  };
  using Variant =
      std::variant<VectorSearch, VectorFusedSearch, SparseVectorSearch, SimilarityCondition,
                   Comparison, InCondition, BetweenCondition, LikeCondition, IsNullCondition,
                   MatchCondition, GraphMatchPredicate, ContainsCondition, ContainsTextCondition,
                   GeoDistanceCondition, GeoBboxCondition, And, Or, Not, Group>;
  // Must follow the order of Variant, since kind() casts the index. Some names are shorter than
  // the types they stand for: Similarity is SimilarityCondition at index 3, and In is InCondition
  // at index 5. The logical nodes close the list, from And at 15 to Group at 18.
  enum class Kind : std::uint8_t {
    VectorSearch,
    VectorFusedSearch,
    SparseVectorSearch,
    Similarity,
    Comparison,
    In,
    Between,
    Like,
    IsNull,
    Match,
    GraphMatch,
    Contains,
    ContainsText,
    GeoDistance,
    GeoBbox,
    And,
    Or,
    Not,
    Group
  };
  HELVOQL_TAGGED_NODE(Condition)
  Kind kind() const { return static_cast<Kind>(node.index()); }
  // The AND and OR of two conditions, each moved into its own box, left first.
  static Condition and_of(Condition left, Condition right);
  // Takes its operands by value, so pass them with std::move to avoid a deep copy of both
  // subtrees.
  static Condition or_of(Condition left, Condition right);
};

// ---- SELECT ----

struct ColumnRef {
  // Absent for an unqualified column, which leaves it to the reader to find the table.
  std::optional<std::string> table;
  std::string column;
  friend bool operator==(const ColumnRef&, const ColumnRef&) = default;
};

// Stores two columns and no operator, so a join condition that uses a varying comparison or a
// constant has no place here.
struct JoinCondition {
  ColumnRef left;
  ColumnRef right;
  friend bool operator==(const JoinCondition&, const JoinCondition&) = default;
};

struct JoinClause {
  JoinType join_type = JoinType::Inner;
  std::string table;
  std::optional<std::string> alias;
  std::optional<JoinCondition> condition;
  // A join carries its match either in `condition` or in this list. Both members are optional and
  // independent, so the type also admits a join with both or neither.
  std::optional<std::vector<std::string>> using_columns;
  friend bool operator==(const JoinClause&, const JoinClause&) = default;
};

struct WithOption {
  std::string key;
  WithValue value;
  friend bool operator==(const WithOption&, const WithOption&) = default;
};

// A list and not a map: written order and repeated keys survive, and a lookup has to scan and
// decide which duplicate counts.
struct WithClause {
  std::vector<WithOption> options;
  friend bool operator==(const WithClause&, const WithClause&) = default;
};

struct GroupByClause {
  std::vector<std::string> columns;
  friend bool operator==(const GroupByClause&, const GroupByClause&) = default;
};

struct HavingCondition {
  AggregateFunction aggregate;
  CompareOp op = CompareOp::Eq;
  Value value;
  friend bool operator==(const HavingCondition&, const HavingCondition&) = default;
};

// A flat list in which operators[i] stands between conditions[i] and conditions[i + 1], so n
// conditions go with n - 1 operators. `COUNT(*) > 5 AND MAX(x) < 3` gives two conditions and the
// single operator And. There is no nesting, so parentheses cannot be expressed, and the type does
// not check the two lengths.
struct HavingClause {
  std::vector<HavingCondition> conditions;
  std::vector<LogicalOp> operators;
  friend bool operator==(const HavingClause&, const HavingClause&) = default;
};

struct FusionClause {
  FusionClauseStrategy strategy = FusionClauseStrategy::Rrf;
  std::optional<std::uint32_t> k;
  // Each weight is optional, so a weight that was not written can be told from an explicit 0.
  std::optional<double> vector_weight;
  std::optional<double> graph_weight;
  // Single precision, unlike the vector and graph weights. 0.1 stored here and widened to double
  // is not equal to the double 0.1, so avoid exact comparisons across the two pairs.
  std::optional<float> dense_weight;
  std::optional<float> sparse_weight;
  friend bool operator==(const FusionClause&, const FusionClause&) = default;
};

struct SelectStatement {
  DistinctMode distinct = DistinctMode::None;
  SelectColumns columns;  // All by default
  std::string from;
  // A list, so do not assume that there is at most one alias.
  std::vector<std::string> from_alias;
  std::vector<JoinClause> joins;
  std::optional<Condition> where_clause;
  std::optional<std::vector<SelectOrderBy>> order_by;
  // Absent means no LIMIT was written, which is not the same as LIMIT 0. The plan keeps this
  // distinction in PlanNode::Limit::is_default.
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  std::optional<WithClause> with_clause;
  std::optional<GroupByClause> group_by;
  std::optional<HavingClause> having;
  std::optional<FusionClause> fusion_clause;

  // Whether a scalar subquery of this SELECT takes the aggregation path: aggregates without
  // GROUP BY, or GROUP BY over a WHERE without vector predicates.
  bool is_aggregation_query() const;
  friend bool operator==(const SelectStatement&, const SelectStatement&) = default;
};

// Links a subquery to its enclosing row. For an inner `customer_id = c.id` the outer table is "c",
// the outer column "id" and the inner column "customer_id".
struct CorrelatedColumn {
  std::string outer_table;
  std::string outer_column;
  std::string inner_column;
  friend bool operator==(const CorrelatedColumn&, const CorrelatedColumn&) = default;
};

struct Subquery {
  SelectStatement select;
  // Empty when the subquery does not refer to the enclosing row.
  std::vector<CorrelatedColumn> correlations;
  friend bool operator==(const Subquery&, const Subquery&) = default;
};

// ---- Statements ----

struct LetBinding {
  std::string name;
  ArithmeticExpr expr;
  friend bool operator==(const LetBinding&, const LetBinding&) = default;
};

// Holds the operands after the first one, which is in Query::select. A UNION B EXCEPT C has A in
// `select` and the operations {(Union, B), (Except, C)}. The list is flat, so any grouping other
// than its order cannot be expressed.
struct CompoundQuery {
  std::vector<std::pair<SetOperator, SelectStatement>> operations;
  friend bool operator==(const CompoundQuery&, const CompoundQuery&) = default;
};

struct ReturnItem {
  // Plain text and not an expression tree, unlike the sort keys of the same clause.
  std::string expression;
  std::optional<std::string> alias;
  friend bool operator==(const ReturnItem&, const ReturnItem&) = default;
};

struct OrderByItem {
  OrderByExpr expr;
  bool descending = false;
  friend bool operator==(const OrderByItem&, const OrderByItem&) = default;
};

struct ReturnClause {
  std::vector<ReturnItem> items;
  std::optional<std::vector<OrderByItem>> order_by;
  std::optional<std::uint64_t> limit;
  friend bool operator==(const ReturnClause&, const ReturnClause&) = default;
};

struct MatchClause {
  std::vector<GraphPattern> patterns;
  // Separate from the WHERE of Query::select. A pass that rewrites or inspects conditions has to
  // visit both places.
  std::optional<Condition> where_clause;
  ReturnClause return_clause;
  friend bool operator==(const MatchClause&, const MatchClause&) = default;
};

struct InsertStatement {
  std::string table;
  std::vector<std::string> columns;
  // Each row lines up with `columns` by position: rows[r][c] is the value for columns[c]. The type
  // does not force a row to have the same length.
  std::vector<std::vector<Value>> rows;
  friend bool operator==(const InsertStatement&, const InsertStatement&) = default;
};
struct UpdateAssignment {
  std::string column;
  Value value;
  friend bool operator==(const UpdateAssignment&, const UpdateAssignment&) = default;
};
struct UpdateStatement {
  std::string table;
  std::vector<UpdateAssignment> assignments;
  // Absent when the UPDATE has no WHERE and therefore names no restriction on the rows.
  std::optional<Condition> where_clause;
  friend bool operator==(const UpdateStatement&, const UpdateStatement&) = default;
};
struct InsertEdgeStatement {
  std::string collection;
  // Absent when the statement gives no id. Do not use 0 for that, since 0 is a value the member
  // can hold.
  std::optional<std::uint64_t> edge_id;
  std::uint64_t source = 0;
  std::uint64_t target = 0;
  std::string label;
  // A list of pairs, so order and repeated names are kept and count in equality, unlike the
  // PropertyMap of graph patterns.
  std::vector<std::pair<std::string, Value>> properties;
  friend bool operator==(const InsertEdgeStatement&, const InsertEdgeStatement&) = default;
};
struct DeleteStatement {
  std::string table;
  // Not optional, unlike in UpdateStatement, so a DELETE without a condition cannot be
  // represented.
  Condition where_clause;
  friend bool operator==(const DeleteStatement&, const DeleteStatement&) = default;
};
struct DeleteEdgeStatement {
  std::string collection;
  std::uint64_t edge_id = 0;
  friend bool operator==(const DeleteEdgeStatement&, const DeleteEdgeStatement&) = default;
};
struct SelectEdgesStatement {
  std::string collection;
  std::optional<Condition> where_clause;
  std::optional<std::uint64_t> limit;
  friend bool operator==(const SelectEdgesStatement&, const SelectEdgesStatement&) = default;
};
struct InsertNodeStatement {
  std::string collection;
  std::uint64_t node_id = 0;
  // Already a JSON value and not a Value, so it has no alternative for a parameter or a temporal
  // expression that would be resolved later.
  JsonValue payload;
  friend bool operator==(const InsertNodeStatement&, const InsertNodeStatement&) = default;
};

// INSERT and UPSERT share their record, so their alternatives are told apart by position:
// build them with `insert` / `upsert`.
struct DmlStatement {
  using Variant =
      std::variant<InsertStatement, InsertStatement, UpdateStatement, InsertEdgeStatement,
                   DeleteStatement, DeleteEdgeStatement, SelectEdgesStatement, InsertNodeStatement>;
  // Follows the order of Variant. Insert and Upsert are indexes 0 and 1 with the same record type,
  // so std::get<InsertStatement> does not compile; check kind() and read the record by index.
  enum class Kind : std::uint8_t {
    Insert,
    Upsert,
    Update,
    InsertEdge,
    Delete,
    DeleteEdge,
    SelectEdges,
    InsertNode
  };
  Variant node;
  // Holds an empty InsertStatement at index 0, so a default-built value already reports
  // Kind::Insert.
  DmlStatement() = default;
  // The constructors from here on let a record convert directly to a DmlStatement. InsertStatement
  // has none, because its type alone cannot say whether INSERT or UPSERT is meant.
  DmlStatement(UpdateStatement s) : node(std::move(s)) {}       // NOLINT: implicit
  DmlStatement(InsertEdgeStatement s) : node(std::move(s)) {}   // NOLINT: implicit
  DmlStatement(DeleteStatement s) : node(std::move(s)) {}       // NOLINT: implicit
  DmlStatement(DeleteEdgeStatement s) : node(std::move(s)) {}   // NOLINT: implicit
  DmlStatement(SelectEdgesStatement s) : node(std::move(s)) {}  // NOLINT: implicit
  DmlStatement(InsertNodeStatement s) : node(std::move(s)) {}   // NOLINT: implicit
  static DmlStatement insert(InsertStatement s) {
    DmlStatement d;
    d.node.emplace<0>(std::move(s));
    return d;
  }
  // Selects the alternative by index, which is what marks the record as an UPSERT. Assigning an
  // InsertStatement straight to the variant would be ambiguous and would not compile.
  static DmlStatement upsert(InsertStatement s) {
    DmlStatement d;
    d.node.emplace<1>(std::move(s));
    return d;
  }
  Kind kind() const { return static_cast<Kind>(node.index()); }
  std::size_t tag() const { return node.index(); }
  // Compares the index before the record, so an INSERT and an UPSERT with identical contents are
  // unequal.
  friend bool operator==(const DmlStatement&, const DmlStatement&) = default;
};

struct VectorCollectionParams {
  std::uint64_t dimension = 0;
  std::string metric;
  std::optional<std::string> storage;
  std::optional<std::uint64_t> m;
  std::optional<std::uint64_t> ef_construction;
  friend bool operator==(const VectorCollectionParams&, const VectorCollectionParams&) = default;
};

struct SchemaDefinition {
  struct Node {
    std::string name;
    std::vector<std::pair<std::string, std::string>> properties;  // (name, type)
    friend bool operator==(const Node&, const Node&) = default;
  };
  // The two endpoint types are names only. Nothing here checks that a Node definition with that
  // name exists in the same schema.
  struct Edge {
    std::string name;
    std::string from_type;
    std::string to_type;
    friend bool operator==(const Edge&, const Edge&) = default;
  };
  using Variant = std::variant<Node, Edge>;
  HELVOQL_TAGGED_NODE(SchemaDefinition)
};

// Schemaless and Typed with an empty list of definitions are different values, so test the
// alternative and not just the number of definitions.
struct SchemaMode {
  HELVOQL_UNIT(Schemaless)
  struct Typed {
    std::vector<SchemaDefinition> definitions;
    friend bool operator==(const Typed&, const Typed&) = default;
  };
  using Variant = std::variant<Schemaless, Typed>;
  HELVOQL_TAGGED_NODE(SchemaMode)
};

struct GraphCollectionParams {
  // Optional, unlike in VectorCollectionParams, so a graph collection can be described without
  // vectors.
  std::optional<std::uint64_t> dimension;
  std::optional<std::string> metric;
  SchemaMode schema_mode;
  friend bool operator==(const GraphCollectionParams&, const GraphCollectionParams&) = default;
};

// The kind of a collection that CREATE COLLECTION makes.
struct CollectionKind {
  struct Vector {
    VectorCollectionParams params;
    friend bool operator==(const Vector&, const Vector&) = default;
  };
  struct Graph {
    GraphCollectionParams params;
    friend bool operator==(const Graph&, const Graph&) = default;
  };
  HELVOQL_UNIT(Metadata)
  using Variant = std::variant<Vector, Graph, Metadata>;
  HELVOQL_TAGGED_NODE(CollectionKind)
};

struct CreateCollectionStatement {
  std::string name;
  CollectionKind kind;
  friend bool operator==(const CreateCollectionStatement&,
                         const CreateCollectionStatement&) = default;
};
struct DropCollectionStatement {
  std::string name;
  bool if_exists = false;
  friend bool operator==(const DropCollectionStatement&, const DropCollectionStatement&) = default;
};
struct CreateIndexStatement {
  std::string collection;
  std::string field;
  friend bool operator==(const CreateIndexStatement&, const CreateIndexStatement&) = default;
};
// Has the same fields as CreateIndexStatement, so the type of the alternative is the only thing
// that separates creating from dropping.
struct DropIndexStatement {
  std::string collection;
  std::string field;
  friend bool operator==(const DropIndexStatement&, const DropIndexStatement&) = default;
};
struct AnalyzeStatement {
  std::string collection;
  friend bool operator==(const AnalyzeStatement&, const AnalyzeStatement&) = default;
};
struct TruncateStatement {
  std::string collection;
  friend bool operator==(const TruncateStatement&, const TruncateStatement&) = default;
};
struct AlterCollectionStatement {
  std::string collection;
  // The values stay text whatever they denote, unlike WithOption, so their conversion and checking
  // fall to the reader.
  std::vector<std::pair<std::string, std::string>> options;  // in source order
  friend bool operator==(const AlterCollectionStatement&,
                         const AlterCollectionStatement&) = default;
};

// Each alternative has its own type, so a record can be looked up by type, which DmlStatement does
// not allow for INSERT and UPSERT.
struct DdlStatement {
  using Variant = std::variant<CreateCollectionStatement, DropCollectionStatement,
                               CreateIndexStatement, DropIndexStatement, AnalyzeStatement,
                               TruncateStatement, AlterCollectionStatement>;
  HELVOQL_TAGGED_NODE(DdlStatement)
};

struct DescribeCollectionStatement {
  std::string name;
  friend bool operator==(const DescribeCollectionStatement&,
                         const DescribeCollectionStatement&) = default;
};

// Needed because EXPLAIN boxes a whole Query, while Query holds an IntrospectionStatement by
// value.
struct Query;

struct IntrospectionStatement {
  HELVOQL_UNIT(ShowCollections)
  struct Explain {
    Box<Query> query;
    friend bool operator==(const Explain&, const Explain&) = default;
  };
  using Variant = std::variant<ShowCollections, DescribeCollectionStatement, Explain>;
  HELVOQL_TAGGED_NODE(IntrospectionStatement)
};

struct FlushStatement {
  std::optional<std::string> collection;
  bool full = false;
  friend bool operator==(const FlushStatement&, const FlushStatement&) = default;
};

// A variant even with its single alternative, so it is read in the same way as the other tagged
// nodes.
struct AdminStatement {
  using Variant = std::variant<FlushStatement>;
  HELVOQL_TAGGED_NODE(AdminStatement)
};

struct TrainStatement {
  std::string collection;
  // Keyed by name, so a repeated parameter cannot be kept, and equality ignores the order in which
  // parameters were written.
  std::unordered_map<std::string, WithValue> params;
  friend bool operator==(const TrainStatement&, const TrainStatement&) = default;
};

// One parsed statement. At most one of match_clause, dml, train, ddl, introspection and admin is
// present; with none the statement is a SELECT (a compound one when `compound` is present).
struct Query {
  std::vector<LetBinding> let_bindings;
  // Present for every statement, even when another member carries the real content. Check the
  // optional members first, or a default SELECT may be taken for the statement.
  SelectStatement select;
  // Extends `select` and does not replace it, since the first operand stays there.
  std::optional<CompoundQuery> compound;
  std::optional<MatchClause> match_clause;
  std::optional<DmlStatement> dml;
  std::optional<TrainStatement> train;
  std::optional<DdlStatement> ddl;
  std::optional<IntrospectionStatement> introspection;
  std::optional<AdminStatement> admin;
  // Compares each part, including LET bindings and aliases, so queries with the same result but
  // different spelling can be unequal.
  friend bool operator==(const Query&, const Query&) = default;
};

#undef HELVOQL_UNIT
#undef HELVOQL_TAGGED_NODE

}  // namespace helvodb::helvoql
