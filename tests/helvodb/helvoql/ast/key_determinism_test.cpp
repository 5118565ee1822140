// The plan-cache key over random statements: a depth-capped generator (fixed seed) driven by a
// tape of draws builds trees of every node kind. The same tape with every name-keyed map filled
// in another order gives an equal tree and one key text; a tape with one draw changed gives a
// tree that is unequal exactly when its text differs. The text written straight from the tree is
// also the printed value form each time.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "helvodb/helvoql/ast/forms.h"
#include "records/json/writer.h"

namespace helvodb::helvoql {
namespace {

namespace json = tavlo::records::json;

// Draws recorded on a tape; past its end they come from a fixed-seed generator, so a tape with
// one draw changed builds the same tree up to that draw.
class Tape {
 public:
  explicit Tape(std::vector<std::uint32_t> draws) : draws_(std::move(draws)) {}
  // Returns a number from 0 to n - 1, so n must not be 0. What is stored is the raw 32-bit draw,
  // not the remainder, which lets one draw serve any bound: 7919 read with n = 9 is 8, with n = 4
  // it is 3.
  std::uint32_t next(std::uint32_t n) {
    if (pos_ == draws_.size()) draws_.push_back(static_cast<std::uint32_t>(rng_()));
    return draws_[pos_++] % n;
  }
  bool coin() { return next(2) == 1; }
  const std::vector<std::uint32_t>& draws() const { return draws_; }

 private:
  std::vector<std::uint32_t> draws_;
  std::size_t pos_ = 0;
  // Each Tape starts its own generator from the same seed, so the draws appended to a tape depend
  // only on how many were appended before them.
  std::mt19937_64 rng_{20260613};
};

// Builds a Query whose choices, counts and scalars come from the tape, so equal draws give equal
// trees. The methods follow the tree: query calls the statement builders, they call select,
// condition and value, and those end in the small scalar pools. The depth handed down shrinks
// along the recursive paths, and once it is no longer above 0 the recursive cases drop out of the
// choice.
class Generator {
 public:
  // Keeps a reference to the tape, which has to outlive the generator. The flag changes how maps
  // are filled, not which draws are taken.
  Generator(Tape& tape, bool other_map_order) : t_(tape), other_order_(other_map_order) {}

  // Draws up to two LET bindings and a SELECT, then one of nine outcomes: the plain SELECT, or one
  // further part beside it. The SELECT is drawn in all nine cases, so a DML or DDL tree carries
  // one too.
  Query query(int depth) {
    Query q;
    for (std::uint32_t n = t_.next(3); n > 0; --n)
      q.let_bindings.push_back({str(), arithmetic(depth)});
    q.select = select(depth);
    switch (t_.next(9)) {
      case 0:
        break;  // a plain SELECT
      case 1: {
        CompoundQuery c;
        for (std::uint32_t n = 1 + t_.next(2); n > 0; --n)
          c.operations.emplace_back(static_cast<SetOperator>(t_.next(4)), select(depth - 1));
        q.compound = std::move(c);
        break;
      }
      case 2:
        q.match_clause = match_clause(depth);
        break;
      case 3:
        q.dml = dml(depth);
        break;
      case 4: {
        TrainStatement train{str(), {}};
        fill_map(train.params, [&] { return with_value(); });
        q.train = std::move(train);
        break;
      }
      case 5:
        q.ddl = ddl();
        break;
      case 6:
        // EXPLAIN holds a whole query, so it needs a level to spend. At depth 0 this case falls
        // back to ShowCollections, a tree that case 7 can also give.
        if (depth > 0) {
          q.introspection = IntrospectionStatement::Explain{query(depth - 1)};
        } else {
          q.introspection.emplace(IntrospectionStatement::ShowCollections{});
        }
        break;
      case 7:
        q.introspection = t_.coin()
                              ? IntrospectionStatement(DescribeCollectionStatement{str()})
                              : IntrospectionStatement(IntrospectionStatement::ShowCollections{});
        break;
      default:
        q.admin = AdminStatement{FlushStatement{opt_str(), t_.coin()}};
        break;
    }
    return q;
  }

 private:
  // -- Scalars: small pools, so equal values recur; no -0.0 or NaN, whose forms do not follow
  // their equality. --
  std::string str() {
    // The bound in next has to match the number of entries. The quote, the newline and the
    // non-ASCII bytes exercise escaping in the text that key_text compares.
    static const char* const kPool[] = {"", "a", "b", "docs", "x.y", "q\"t", "\xc3\xa9", "n\n"};
    return kPool[t_.next(8)];
  }
  std::optional<std::string> opt_str() {
    if (t_.coin()) return std::nullopt;
    return str();
  }
  std::vector<std::string> strs() {
    std::vector<std::string> out;
    for (std::uint32_t n = t_.next(3); n > 0; --n) out.push_back(str());
    return out;
  }
  std::uint64_t u64() {
    static const std::uint64_t kPool[] = {0, 1, 5, 1ull << 63,
                                          std::numeric_limits<std::uint64_t>::max()};
    return kPool[t_.next(5)];
  }
  std::optional<std::uint64_t> opt_u64() {
    if (t_.coin()) return std::nullopt;
    return u64();
  }
  // Narrowing keeps the low 32 bits: the largest entry becomes 4294967295, and 1ull << 63 becomes
  // 0. Two different draws can thus give the same tree.
  std::uint32_t u32() { return static_cast<std::uint32_t>(u64()); }
  std::int64_t i64() {
    static const std::int64_t kPool[] = {0, -1, 5, std::numeric_limits<std::int64_t>::min()};
    return kPool[t_.next(4)];
  }
  double f64() {
    static const double kPool[] = {0.0, 0.5, -2.25, 1e300, 0.1, 5.0};
    return kPool[t_.next(6)];
  }
  float f32() {
    static const float kPool[] = {0.1f, 1.0f, -3.5f, 5.0f};
    return kPool[t_.next(4)];
  }
  std::vector<float> f32s() {
    std::vector<float> out;
    for (std::uint32_t n = t_.next(3); n > 0; --n) out.push_back(f32());
    return out;
  }
  CompareOp op() { return static_cast<CompareOp>(t_.next(6)); }

  // A name-keyed map: up to three distinct keys, inserted in draw order or (for the twin tree)
  // backwards into a map of another bucket count.
  template <class M, class F>
  void fill_map(M& map, F&& make) {
    // The entries are gathered first and inserted afterwards, so both map orders take the same
    // draws in the same sequence and the tape stays aligned for what follows.
    std::vector<std::pair<std::string, typename M::mapped_type>> entries;
    for (std::uint32_t n = t_.next(4); n > 0; --n) {
      std::string key = "k" + std::to_string(t_.next(6));
      // The value is made even for a key already seen, and then dropped. A changed draw in that
      // value can leave the tree as it was.
      auto value = make();
      bool seen = false;
      for (const auto& e : entries) seen = seen || e.first == key;
      // The first value of a repeated key wins before insertion. Left to emplace, which does not
      // overwrite, k1 = 0 followed by k1 = 5 would keep 0 when inserted forwards and 5 when
      // inserted backwards, and the twin would be a different tree.
      if (!seen) entries.emplace_back(std::move(key), std::move(value));
    }
    if (other_order_) {
      // Asks for room for 97 entries when there are at most three, so the bucket count, and with
      // it the iteration order, can differ from the map filled below.
      map.reserve(97);
      for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        map.emplace(it->first, it->second);
    } else {
      for (auto& e : entries) map.emplace(std::move(e.first), std::move(e.second));
    }
  }

  // -- Values and expressions --
  TemporalExpr temporal(int depth) {
    // The first two cases are leaves and the last two recurse, so a bound of 2 ends the nesting. A
    // raw draw of 6 is Subtract at depth 1 (6 % 4 = 2) and Now at depth 0 (6 % 2 = 0).
    switch (t_.next(depth > 0 ? 4 : 2)) {
      case 0:
        return TemporalExpr::Now{};
      case 1:
        return TemporalExpr::Interval{{i64(), static_cast<IntervalUnit>(t_.next(6))}};
      case 2:
        return TemporalExpr::Subtract{temporal(depth - 1), temporal(depth - 1)};
      default:
        return TemporalExpr::Add{temporal(depth - 1), temporal(depth - 1)};
    }
  }
  Value value(int depth) {
    switch (t_.next(depth > 0 ? 9 : 8)) {
      case 0:
        return Value::Integer{i64()};
      case 1:
        return Value::UnsignedInteger{u64()};
      case 2:
        return Value::Float{f64()};
      case 3:
        return Value::String{str()};
      case 4:
        return Value::Boolean{t_.coin()};
      case 5:
        return Value::Null{};
      case 6:
        return Value::Parameter{str()};
      case 7:
        return Value::Temporal{temporal(depth)};
      default: {
        // This SELECT may have a WHERE clause with further subqueries; going down one level here
        // is what makes that chain end.
        Subquery sub{select(depth - 1), {}};
        for (std::uint32_t n = t_.next(2); n > 0; --n)
          sub.correlations.push_back({str(), str(), str()});
        return Value::ScalarSubquery{std::move(sub)};
      }
    }
  }
  std::vector<Value> values(int depth) {
    std::vector<Value> out;
    for (std::uint32_t n = t_.next(3); n > 0; --n) out.push_back(value(depth));
    return out;
  }
  VectorExpr vector_expr() {
    if (t_.coin()) return VectorExpr::Parameter{str()};
    return VectorExpr::Literal{f32s()};
  }
  WithValue with_value() {
    switch (t_.next(5)) {
      case 0:
        return WithValue::String{str()};
      case 1:
        return WithValue::Integer{i64()};
      case 2:
        return WithValue::Float{f64()};
      case 3:
        return WithValue::Boolean{t_.coin()};
      default:
        return WithValue::Identifier{str()};
    }
  }
  AggregateFunction aggregate() {
    AggregateArg arg;
    switch (t_.next(3)) {
      case 0:
        arg = AggregateArg::Wildcard{};
        break;
      case 1:
        arg = AggregateArg::Column{str()};
        break;
      default:
        arg = AggregateArg::Score{};
        break;
    }
    return {static_cast<AggregateType>(t_.next(6)), arg, opt_str()};
  }
  ArithmeticExpr arithmetic(int depth) {
    switch (t_.next(depth > 0 ? 4 : 2)) {
      case 0:
        return ArithmeticExpr::Literal{f64()};
      case 1:
        return ArithmeticExpr::Variable{str()};
      case 2:
        // arithmetic and order_by_expr call each other. order_by_expr passes its depth on
        // unchanged, so the step down has to happen here.
        return ArithmeticExpr::Similarity{order_by_expr(depth - 1)};
      default:
        return ArithmeticExpr::BinaryOp{
            arithmetic(depth - 1), static_cast<ArithmeticOp>(t_.next(4)), arithmetic(depth - 1)};
    }
  }
  OrderByExpr order_by_expr(int depth) {
    switch (t_.next(5)) {
      case 0:
        return OrderByExpr::Field{str()};
      case 1:
        return OrderByExpr::Similarity{{str(), vector_expr()}};
      case 2:
        return OrderByExpr::SimilarityBare{};
      case 3:
        return OrderByExpr::Aggregate{aggregate()};
      default:
        return OrderByExpr::Arithmetic{arithmetic(depth)};
    }
  }

  // -- Patterns and conditions --
  GraphPattern pattern(int depth) {
    // Node and relationship counts are drawn separately, so a relationship can appear with no
    // nodes. The tree is built directly, not parsed, which makes such shapes possible.
    GraphPattern p;
    p.name = opt_str();
    for (std::uint32_t n = t_.next(3); n > 0; --n) {
      NodePattern node{opt_str(), strs(), {}, opt_str()};
      fill_map(node.properties, [&] { return value(depth - 1); });
      p.nodes.push_back(std::move(node));
    }
    for (std::uint32_t n = t_.next(2); n > 0; --n) {
      RelationshipPattern r{opt_str(), strs(), static_cast<PatternDirection>(t_.next(3)), {}, {}};
      if (t_.coin()) r.range = std::pair{u32(), u32()};
      fill_map(r.properties, [&] { return value(depth - 1); });
      p.relationships.push_back(std::move(r));
    }
    return p;
  }
  Condition condition(int depth) {
    // Cases 0 to 14 are the leaves of the condition tree; 15 to 18 hold further conditions and
    // need a depth above 0.
    switch (t_.next(depth > 0 ? 19 : 15)) {
      case 0:
        return VectorSearch{vector_expr()};
      case 1: {
        VectorFusedSearch f;
        for (std::uint32_t n = t_.next(3); n > 0; --n) f.vectors.push_back(vector_expr());
        f.fusion.strategy = str();
        fill_map(f.fusion.params, [&] { return f64(); });
        return f;
      }
      case 2: {
        // The parameter name is drawn even when a literal replaces it below, so a change to that
        // draw alone does not reach the tree.
        SparseVectorExpr e = SparseVectorExpr::Parameter{str()};
        if (t_.coin()) {
          SparseVector v;
          for (std::uint32_t n = t_.next(3); n > 0; --n) v.indices.push_back(u32());
          v.values = f32s();
          e = SparseVectorExpr::Literal{std::move(v)};
        }
        return SparseVectorSearch{std::move(e), opt_str()};
      }
      case 3:
        return SimilarityCondition{str(), vector_expr(), op(), f64()};
      case 4:
        return Comparison{str(), op(), value(depth)};
      case 5:
        return InCondition{str(), values(depth), t_.coin()};
      case 6:
        return BetweenCondition{str(), value(depth), value(depth)};
      case 7:
        return LikeCondition{str(), str(), t_.coin()};
      case 8:
        return IsNullCondition{str(), t_.coin()};
      case 9:
        return MatchCondition{str(), str()};
      case 10:
        return GraphMatchPredicate{pattern(depth)};
      case 11:
        return ContainsCondition{str(), static_cast<ContainsMode>(t_.next(3)), values(depth)};
      case 12:
        return ContainsTextCondition{str(), str()};
      case 13:
        return GeoDistanceCondition{str(), f64(), f64(), op(), f64()};
      case 14:
        return GeoBboxCondition{str(), f64(), f64(), f64(), f64()};
      case 15:
        return Condition::And{condition(depth - 1), condition(depth - 1)};
      case 16:
        return Condition::Or{condition(depth - 1), condition(depth - 1)};
      case 17:
        return Condition::Not{condition(depth - 1)};
      default:
        return Condition::Group{condition(depth - 1)};
    }
  }
  std::optional<Condition> opt_condition(int depth) {
    if (t_.coin()) return std::nullopt;
    return condition(depth);
  }

  // -- SELECT --
  SelectColumns columns() {
    auto column_list = [&] {
      std::vector<Column> out;
      for (std::uint32_t n = t_.next(3); n > 0; --n) out.push_back({str(), opt_str()});
      return out;
    };
    auto aggregates = [&] {
      std::vector<AggregateFunction> out;
      for (std::uint32_t n = t_.next(3); n > 0; --n) out.push_back(aggregate());
      return out;
    };
    switch (t_.next(6)) {
      case 0:
        return SelectColumns::All{};
      case 1:
        return SelectColumns::Columns{column_list()};
      case 2:
        return SelectColumns::Aggregations{aggregates()};
      case 3: {
        SelectColumns::Mixed m{column_list(), aggregates(), {}, strs(), {}};
        for (std::uint32_t n = t_.next(2); n > 0; --n) m.similarity_scores.push_back({opt_str()});
        for (std::uint32_t n = t_.next(2); n > 0; --n) {
          WindowFunction w{static_cast<WindowFunctionType>(t_.next(3)), {strs(), {}}, opt_str()};
          for (std::uint32_t k = t_.next(3); k > 0; --k)
            w.over_clause.order_by.push_back({str(), t_.coin()});
          m.window_functions.push_back(std::move(w));
        }
        return m;
      }
      case 4:
        return SelectColumns::SimilarityScore{{opt_str()}};
      default:
        return SelectColumns::QualifiedWildcard{str()};
    }
  }
  // Clauses are drawn in a fixed order. Depth can be -1, for a compound operation inside an
  // explained query that is itself at depth 0.
  SelectStatement select(int depth) {
    SelectStatement s;
    s.distinct = static_cast<DistinctMode>(t_.next(2));
    s.columns = columns();
    s.from = str();
    s.from_alias = strs();
    for (std::uint32_t n = t_.next(2); n > 0; --n) {
      JoinClause j{static_cast<JoinType>(t_.next(4)), str(), opt_str(), {}, {}};
      if (t_.coin()) j.condition = JoinCondition{{opt_str(), str()}, {opt_str(), str()}};
      if (t_.coin()) j.using_columns = strs();
      s.joins.push_back(std::move(j));
    }
    // At depth -1 the WHERE clause is skipped without a draw, not even the coin in opt_condition.
    if (depth >= 0) s.where_clause = opt_condition(depth);
    if (t_.coin()) {
      std::vector<SelectOrderBy> order;
      for (std::uint32_t n = t_.next(3); n > 0; --n)
        order.push_back({order_by_expr(depth), t_.coin()});
      s.order_by = std::move(order);
    }
    s.limit = opt_u64();
    s.offset = opt_u64();
    if (t_.coin()) {
      WithClause w;
      for (std::uint32_t n = t_.next(3); n > 0; --n) w.options.push_back({str(), with_value()});
      s.with_clause = std::move(w);
    }
    if (t_.coin()) s.group_by = GroupByClause{strs()};
    if (t_.coin()) {
      HavingClause h;
      for (std::uint32_t n = t_.next(3); n > 0; --n)
        h.conditions.push_back({aggregate(), op(), value(depth - 1)});
      // The number of operators does not follow the number of conditions; two operators can stand
      // beside no condition.
      for (std::uint32_t n = t_.next(3); n > 0; --n)
        h.operators.push_back(static_cast<LogicalOp>(t_.next(2)));
      s.having = std::move(h);
    }
    if (t_.coin()) {
      // The five optional settings begin empty and each has its own coin, so any mix can occur,
      // whatever the strategy.
      FusionClause f{static_cast<FusionClauseStrategy>(t_.next(5)), {}, {}, {}, {}, {}};
      if (t_.coin()) f.k = u32();
      if (t_.coin()) f.vector_weight = f64();
      if (t_.coin()) f.graph_weight = f64();
      if (t_.coin()) f.dense_weight = f32();
      if (t_.coin()) f.sparse_weight = f32();
      s.fusion_clause = f;
    }
    return s;
  }

  // -- Statements --
  MatchClause match_clause(int depth) {
    MatchClause m;
    for (std::uint32_t n = 1 + t_.next(2); n > 0; --n) m.patterns.push_back(pattern(depth));
    m.where_clause = opt_condition(depth);
    for (std::uint32_t n = t_.next(3); n > 0; --n)
      m.return_clause.items.push_back({str(), opt_str()});
    if (t_.coin()) {
      std::vector<OrderByItem> order;
      for (std::uint32_t n = t_.next(3); n > 0; --n)
        order.push_back({order_by_expr(depth), t_.coin()});
      m.return_clause.order_by = std::move(order);
    }
    m.return_clause.limit = opt_u64();
    return m;
  }
  DmlStatement dml(int depth) {
    // Shared by insert and upsert, so the same content can occur under both, and only the outer
    // statement kind separates their keys.
    auto insert = [&] {
      InsertStatement s{str(), strs(), {}};
      for (std::uint32_t n = t_.next(3); n > 0; --n) s.rows.push_back(values(depth));
      return s;
    };
    switch (t_.next(8)) {
      case 0:
        return DmlStatement::insert(insert());
      case 1:
        return DmlStatement::upsert(insert());
      case 2: {
        UpdateStatement u{str(), {}, opt_condition(depth)};
        for (std::uint32_t n = t_.next(3); n > 0; --n)
          u.assignments.push_back({str(), value(depth)});
        return u;
      }
      case 3: {
        InsertEdgeStatement e{str(), opt_u64(), u64(), u64(), str(), {}};
        // A list of pairs, not a map: names may repeat, and their order is part of the tree.
        for (std::uint32_t n = t_.next(3); n > 0; --n)
          e.properties.emplace_back(str(), value(depth));
        return e;
      }
      case 4:
        return DeleteStatement{str(), condition(depth)};
      case 5:
        return DeleteEdgeStatement{str(), u64()};
      case 6:
        return SelectEdgesStatement{str(), opt_condition(depth), opt_u64()};
      default: {
        JsonObject payload;
        for (std::uint32_t n = t_.next(3); n > 0; --n) {
          const std::string key = str();
          if (t_.coin())
            payload.set(key, JsonValue(f64()));
          else
            payload.set(key, JsonValue(u64()));
        }
        return InsertNodeStatement{str(), u64(), JsonValue(std::move(payload))};
      }
    }
  }
  DdlStatement ddl() {
    switch (t_.next(7)) {
      case 0: {
        CollectionKind kind = CollectionKind::Metadata{};
        if (const auto which = t_.next(3); which == 0) {
          kind = CollectionKind::Vector{{u64(), str(), opt_str(), opt_u64(), opt_u64()}};
        } else if (which == 1) {
          GraphCollectionParams g{opt_u64(), opt_str(), SchemaMode::Schemaless{}};
          // The parameters start as Schemaless. A true coin replaces that with Typed, which may
          // have no definitions.
          if (t_.coin()) {
            SchemaMode::Typed typed;
            for (std::uint32_t n = t_.next(3); n > 0; --n) {
              if (t_.coin()) {
                SchemaDefinition::Node node{str(), {}};
                for (std::uint32_t k = t_.next(3); k > 0; --k)
                  node.properties.emplace_back(str(), str());
                typed.definitions.push_back(std::move(node));
              } else {
                typed.definitions.push_back(SchemaDefinition::Edge{str(), str(), str()});
              }
            }
            g.schema_mode = std::move(typed);
          }
          kind = CollectionKind::Graph{std::move(g)};
        }
        return CreateCollectionStatement{str(), std::move(kind)};
      }
      case 1:
        return DropCollectionStatement{str(), t_.coin()};
      case 2:
        return CreateIndexStatement{str(), str()};
      case 3:
        return DropIndexStatement{str(), str()};
      case 4:
        return AnalyzeStatement{str()};
      case 5:
        return TruncateStatement{str()};
      default: {
        AlterCollectionStatement a{str(), {}};
        for (std::uint32_t n = t_.next(3); n > 0; --n) a.options.emplace_back(str(), str());
        return a;
      }
    }
  }

  Tape& t_;
  bool other_order_;
};

// Depth given to the outermost query. EXPLAIN can therefore nest three times, at depths 3, 2 and
// 1, before query(0) ends the chain.
constexpr int kDepth = 3;

// Writes the key form directly and checks it against the text of the value form, so each call in
// the test also compares the two writers. EXPECT is used because ASSERT needs a function that
// returns void.
std::string key_text(const Query& q) {
  std::string direct;
  append_query_form_text(q, direct);
  EXPECT_EQ(direct, json::to_text(query_to_value(q)));
  return direct;
}

TEST(PlanCacheKeyDeterminismTest, RandomTrees) {
  // Separate from the tapes' generators and seeded once, so the picked positions go on changing
  // from seed to seed while the whole run stays repeatable.
  std::mt19937_64 mutation_rng(7);
  std::size_t differing = 0;
  std::size_t equal_after_mutation = 0;
  for (int seed = 0; seed < 300; ++seed) {
    // The seed supplies the first two draws and the tape's generator the rest. For seed 1 they are
    // 1 and 7919: 1 % 3 gives one LET binding, and 7919 % 8 = 7 picks the last name in the pool.
    Tape tape({static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed * 7919)});
    const Query base = Generator(tape, false).query(kDepth);
    // Copied after the build, since the tape grows while the tree is made; before it there would
    // be just the two starting draws.
    const std::vector<std::uint32_t> draws = tape.draws();
    const std::string base_text = key_text(base);

    // The same draws with every map filled in another order: one tree, one key.
    Tape again(draws);
    const Query twin = Generator(again, true).query(kDepth);
    ASSERT_EQ(twin, base) << seed;
    ASSERT_EQ(key_text(twin), base_text) << seed;
    ASSERT_EQ(plan_cache_key_text(twin).hash, plan_cache_key_text(base).hash) << seed;

    // One draw changed: the texts differ exactly when the trees do.
    for (int m = 0; m < 8; ++m) {
      std::vector<std::uint32_t> changed = draws;
      // The new number can still mean the same choice: 4 and 10 both give 1 under next(3).
      changed[mutation_rng() % changed.size()] = static_cast<std::uint32_t>(mutation_rng());
      // A changed count or case can shift the meaning of the draws after it. A larger tree runs
      // past the end and takes fresh draws; a smaller one leaves the tail unread.
      Tape mutated_tape(std::move(changed));
      // Odd rounds fill the maps in the other order, so the comparison with base also crosses map
      // orders.
      const Query mutated = Generator(mutated_tape, m % 2 == 1).query(kDepth);
      const bool same_tree = mutated == base;
      // Checks both directions. Equal trees with different texts would miss a cached plan;
      // different trees with one text would share a key.
      ASSERT_EQ(same_tree, key_text(mutated) == base_text) << seed << " / " << m << "\n"
                                                           << base_text << "\n"
                                                           << key_text(mutated);
      (same_tree ? equal_after_mutation : differing) += 1;
    }
  }
  // Most single changes reach the tree; some land on a draw that does not matter.
  EXPECT_GT(differing, 1500u);
  // A full run counts 300 * 8 = 2400 mutated trees. At least one has to equal its base, or the
  // mutations would leave the equal-trees direction above unused.
  EXPECT_GT(equal_after_mutation, 0u);
}

}  // namespace
}  // namespace helvodb::helvoql
