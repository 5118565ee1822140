// The plan-cache key of a SELECT with a 20-condition WHERE, beside its floor.
//
// key:    plan_cache_key_text — the statement's compact form written straight from the tree,
//         hashed, kept as a shared text (what every SELECT pays for its cache lookup).
// floor:  records/json's compact writer printing the same form, already built as a JSON value.
// spec:   the literal road for reference: build the JSON value, rebuild it sorted, print, hash.
// Target: key at most 1.5x floor. Prints the times per statement, the ratio and met/MISSED;
// exits non-zero only when the key text differs from the printed value.
//
//   build/bin/bench_helvoql_forms [rounds]

#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "helvodb/helvoql/ast/forms.h"
#include "records/json/writer.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace json = tavlo::records::json;
using namespace helvodb::helvoql;

Condition comparison(std::string column, CompareOp op, Value value) {
  return Comparison{std::move(column), op, std::move(value)};
}

// SELECT id, title, COUNT(*) ... WHERE <20 conditions joined by AND> ORDER BY ... LIMIT 10.
Query twenty_condition_select() {
  std::vector<Condition> leaves;
  for (int i = 0; i < 4; ++i) {
    leaves.push_back(
        comparison("price_" + std::to_string(i), CompareOp::Gt, Value::Float{1.5 * (i + 1)}));
    leaves.push_back(
        comparison("category", CompareOp::Eq, Value::String{"books-" + std::to_string(i)}));
    leaves.push_back(InCondition{"tag_" + std::to_string(i),
                                 {Value::String{"a"}, Value::String{"b"}, Value::Integer{i}},
                                 i % 2 == 1});
    leaves.push_back(BetweenCondition{"year", Value::Integer{1990 + i}, Value::Integer{2020 + i}});
    leaves.push_back(
        Condition::Group{Condition::Or{LikeCondition{"title", "intro%", i % 2 == 0},
                                       IsNullCondition{"deleted_at_" + std::to_string(i), true}}});
  }
  Condition where = leaves[0];
  for (std::size_t i = 1; i < leaves.size(); ++i)
    where = Condition::And{std::move(where), std::move(leaves[i])};

  Query q;
  q.select.columns = SelectColumns::Columns{{{"id", std::nullopt}, {"title", std::string("t")}}};
  q.select.from = "documents";
  q.select.where_clause = std::move(where);
  q.select.order_by = std::vector<SelectOrderBy>{{OrderByExpr::Field{"price_0"}, true}};
  q.select.limit = 10;
  q.select.with_clause = WithClause{{{"ef_search", WithValue::Integer{128}}}};
  return q;
}

template <class F>
double per_call_ns(int iterations, F&& f) {
  const auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) f();
  const auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return elapsed / iterations;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  constexpr int kIterations = 2000;
  const Query q = twenty_condition_select();
  const helvodb::JsonValue value = query_to_value(q);
  const std::string printed = json::to_text(value);
  if (*plan_cache_key_text(q).text != printed) {
    std::fprintf(stderr, "key text differs from the printed value form\n");
    return 1;
  }

  std::uint64_t sink = 0;
  std::vector<double> key_ns, floor_ns, spec_ns;
  for (int r = 0; r < rounds; ++r) {
    key_ns.push_back(per_call_ns(kIterations, [&] { sink += plan_cache_key_text(q).hash; }));
    floor_ns.push_back(per_call_ns(kIterations, [&] { sink += json::to_text(value).size(); }));
    spec_ns.push_back(per_call_ns(kIterations / 4, [&] {
      std::string text = json::to_text(canonicalize_json_value(query_to_value(q)));
      sink += XXH3_64bits(text.data(), text.size());
    }));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double key = median(key_ns);
  const double floor = median(floor_ns);
  const double spec = median(spec_ns);
  const double ratio = key / floor;
  std::printf("plan-cache key of a 20-condition SELECT (%zu bytes), median of %d rounds x %d\n",
              printed.size(), rounds, kIterations);
  std::printf("  key (write from tree + hash + shared text): %8.0f ns\n", key);
  std::printf("  floor (compact writer over the built value): %8.0f ns\n", floor);
  std::printf("  value, sort, print, hash (reference road):   %8.0f ns\n", spec);
  std::printf("  key / floor = %.2fx (target <= 1.5x): %s\n", ratio,
              ratio <= 1.5 ? "met" : "MISSED");
  if (sink == 42) std::printf("\n");  // keeps the work observable
  return 0;
}
