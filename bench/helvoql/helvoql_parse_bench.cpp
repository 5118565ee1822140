// HelvoQL parsing beside SQLite in one run.
//
// 1. About 200 statements of every kind are parsed from `query`; the ones SQL can express are
//    also compiled by sqlite3_prepare_v2 (then finalized) against an in-memory database with
//    matching tables. Target: HelvoQL's time over those statements at most 0.5x SQLite's.
// 2. The front end: parse_query plus validate_statement_features over the same statements.
//    Target: at most 1.0x SQLite's time; the grammar parse alone (section 1) is its floor.
// 3. A 16 KiB statement nested 64 deep that fails at its last byte, beside a flat 16 KiB
//    statement that fails at its last byte. Target: at most 10x (no exponential backtracking).
// Prints the times, the ratios and met/MISSED; exits non-zero only when a statement that should
// parse does not.
//
//   build/bin/bench_helvoql_parse [rounds]

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "helvodb/helvoql/grammar/helvoql_parser.h"
#include "helvodb/helvoql/parser/parse_query.h"
#include "helvodb/helvoql/validation/validation.h"

namespace {

using Clock = std::chrono::steady_clock;
using helvodb::helvoql::HelvoQLParser;
using helvodb::helvoql::HelvoQLRule;

// A statement takes part in every HelvoQL parse timing, but main puts it in the SQLite comparison
// only when `sql` is not empty.
struct Statement {
  std::string helvoql;
  std::string sql;  // empty when SQL has no equivalent
};

// Expands the templates into numbered copies. Both texts of a pair get the same number, so the two
// parsers see matching literals. A template without {n}, such as SHOW COLLECTIONS, is repeated
// unchanged in each copy.
std::vector<Statement> statements() {
  // Templates with {n} for a number that varies per copy; each paired with its SQL form.
  const std::vector<Statement> templates = {
      {"SELECT * FROM docs", "SELECT * FROM docs"},
      {"SELECT id, title FROM docs WHERE price > {n} LIMIT 10",
       "SELECT id, title FROM docs WHERE price > {n} LIMIT 10"},
      {"SELECT DISTINCT category FROM docs WHERE views >= {n} ORDER BY category",
       "SELECT DISTINCT category FROM docs WHERE views >= {n} ORDER BY category"},
      {"SELECT * FROM docs WHERE title LIKE 'a%' AND price BETWEEN 1 AND {n}",
       "SELECT * FROM docs WHERE title LIKE 'a%' AND price BETWEEN 1 AND {n}"},
      {"SELECT * FROM docs WHERE category IN ('a', 'b', 'c') OR views < {n} LIMIT 5 OFFSET 10",
       "SELECT * FROM docs WHERE category IN ('a', 'b', 'c') OR views < {n} LIMIT 5 OFFSET 10"},
      {"SELECT category, COUNT(*) AS n, AVG(price) FROM docs GROUP BY category HAVING COUNT(*) > "
       "{n} ORDER BY category DESC",
       "SELECT category, COUNT(*) AS n, AVG(price) FROM docs GROUP BY category HAVING COUNT(*) > "
       "{n} ORDER BY category DESC"},
      {"SELECT d.title, a.name FROM docs d JOIN authors a ON d.author_id = a.id WHERE d.views > "
       "{n}",
       "SELECT d.title, a.name FROM docs d JOIN authors a ON d.author_id = a.id WHERE d.views > "
       "{n}"},
      {"SELECT * FROM docs LEFT JOIN authors USING (id) WHERE title IS NOT NULL LIMIT {n}",
       "SELECT * FROM docs LEFT JOIN authors USING (id) WHERE title IS NOT NULL LIMIT {n}"},
      {"SELECT id FROM docs WHERE NOT (price = {n} OR views = 2) AND category <> 'x'",
       "SELECT id FROM docs WHERE NOT (price = {n} OR views = 2) AND category <> 'x'"},
      {"SELECT id FROM docs WHERE price = (SELECT MAX(price) FROM docs WHERE views > {n})",
       "SELECT id FROM docs WHERE price = (SELECT MAX(price) FROM docs WHERE views > {n})"},
      {"SELECT id FROM docs UNION SELECT id FROM authors WHERE id < {n}",
       "SELECT id FROM docs UNION SELECT id FROM authors WHERE id < {n}"},
      {"SELECT id, ROW_NUMBER() OVER (PARTITION BY category ORDER BY price DESC) AS r FROM docs "
       "LIMIT {n}",
       "SELECT id, ROW_NUMBER() OVER (PARTITION BY category ORDER BY price DESC) AS r FROM docs "
       "LIMIT {n}"},
      {"SELECT * FROM docs ORDER BY price * 2 + views - {n} DESC, title",
       "SELECT * FROM docs ORDER BY price * 2 + views - {n} DESC, title"},
      {"INSERT INTO docs (id, title, price) VALUES ({n}, 'a', 1.5), ({n}, 'b', 2.5)",
       "INSERT INTO docs (id, title, price) VALUES ({n}, 'a', 1.5), ({n}, 'b', 2.5)"},
      {"UPDATE docs SET title = 'x', views = {n} WHERE id = 7",
       "UPDATE docs SET title = 'x', views = {n} WHERE id = 7"},
      {"DELETE FROM docs WHERE id = {n}", "DELETE FROM docs WHERE id = {n}"},
      {"CREATE INDEX ON docs (category)", "CREATE INDEX idx{n} ON docs (category)"},
      {"DROP INDEX ON docs (category)", "DROP INDEX IF EXISTS idx{n}"},
      {"SELECT * FROM docs WHERE created > NOW() - INTERVAL '7 days' LIMIT {n}", ""},
      {"SELECT id, similarity() FROM docs WHERE vector NEAR [0.1, 0.2, 0.3, {n}] LIMIT 10", ""},
      {"SELECT * FROM docs WHERE vector NEAR_FUSED [[0.1, 0.2], $q] USING FUSION 'rrf' (k = {n})",
       ""},
      {"SELECT * FROM docs WHERE vector SPARSE_NEAR {3: 0.5, {n}: 1.25} USING 'splade'", ""},
      {"SELECT * FROM docs WHERE similarity(embedding, $v) >= 0.{n} ORDER BY similarity() DESC",
       ""},
      {"SELECT * FROM places WHERE GEO_DISTANCE(loc, 48.85, 2.35) < {n}.5", ""},
      {"SELECT * FROM places WHERE GEO_BBOX(loc, 48.0, 2.0, 49.0, {n}.0)", ""},
      {"SELECT * FROM docs WHERE body MATCH 'vector database' AND tags CONTAINS ANY ('a', '{n}')",
       ""},
      {"SELECT * FROM docs WITH (ef_search = {n}, mode = 'fast') USING FUSION (strategy = 'rrf')",
       ""},
      {"MATCH (a:Person@people {name: 'Ada'})-[r:KNOWS*1..3]->(b) WHERE b.age > {n} RETURN a.name "
       "AS n, b ORDER BY n LIMIT 10",
       ""},
      {"MATCH (a)<-[:WROTE]-(d:Doc) RETURN d.title, similarity() LIMIT {n}", ""},
      {"LET w = 0.{n} LET v = w * 2 SELECT * FROM docs ORDER BY v * similarity() DESC", ""},
      {"INSERT EDGE INTO kg (id = {n}, source = 10, target = 20, label = 'KNOWS') WITH PROPERTIES "
       "(since = 2020)",
       ""},
      {"INSERT NODE INTO kg (id = {n}, payload = '{}')", ""},
      {"DELETE EDGE {n} FROM kg", ""},
      {"SELECT EDGES FROM kg WHERE source = {n} LIMIT 5", ""},
      {"CREATE COLLECTION docs{n} (dimension = 384, metric = 'cosine') WITH (m = 16)", ""},
      {"CREATE GRAPH COLLECTION kg{n} (dimension = 3) WITH SCHEMA (NODE Person (name: STRING), "
       "EDGE KNOWS FROM Person TO Person)",
       ""},
      {"DROP COLLECTION IF EXISTS docs{n}", ""},
      {"ALTER COLLECTION docs SET (auto_reindex = true, ef = {n})", ""},
      {"SHOW COLLECTIONS", ""},
      {"DESCRIBE COLLECTION docs{n}", ""},
      {"EXPLAIN SELECT * FROM docs WHERE id = {n}", ""},
      {"TRAIN QUANTIZER ON docs WITH (type = 'pq', m = {n})", ""},
      {"FLUSH FULL docs{n}", ""},
      {"UPSERT INTO docs (id, title) VALUES ({n}, 'z')", ""},
  };
  std::vector<Statement> out;
  // The size is tested only between whole passes over the templates, so each template appears
  // equally often. With 44 templates, four passes give 176 statements and the fifth ends at 220,
  // of which 5 * 18 = 90 have an SQL form.
  for (int copy = 1; out.size() < 200; ++copy) {
    for (const Statement& t : templates) {
      Statement s = t;
      // An empty `sql` has no {n} to find and stays empty, which keeps it usable as the mark for
      // "no SQL form".
      for (std::string* text : {&s.helvoql, &s.sql}) {
        // The search restarts at the beginning after each replacement, so a template with two
        // placeholders gets both filled. It ends because the inserted digits can never form
        // another {n}; other braces, as in '{}' or {3: 0.5, ...}, do not match.
        for (std::size_t at; (at = text->find("{n}")) != std::string::npos;) {
          text->replace(at, 3, std::to_string(copy));
        }
      }
      out.push_back(s);
    }
  }
  return out;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The best of `repeats` runs of `work`, in seconds.
template <class Work>
double best_of(int repeats, Work&& work) {
  // Starts above any real timing so that the first run replaces it; with `repeats` of zero this
  // value would be returned as it is.
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto start = Clock::now();
    work();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

// The target itself counts as met. A NaN ratio compares false and so reads MISSED.
const char* verdict(double ratio, double target) { return ratio <= target ? "met" : "MISSED"; }

// Timed loops add something from each result here. Writes to a volatile must be carried out, so
// the compiler cannot drop the parses as unused work.
volatile std::size_t g_sink = 0;

// Two statements of about 16 KiB that fail at their last byte: one flat chain of conditions,
// one the same conditions spread over 64 nested parentheses.
std::pair<std::string, std::string> long_statements() {
  const std::string head = "SELECT * FROM docs WHERE ";
  // Ends in "OR " so that whatever follows, another term, an opening parenthesis or the closing
  // "views = 4", is its right-hand operand.
  const std::string term = "price > 10 AND title LIKE 'a%' OR views = 3 OR ";
  const std::size_t target = 16 * 1024;
  // The spare 16 bytes in the loop below leave room for "views = 4" (9 bytes) and the last
  // parenthesis. From the 25-byte head, 347 terms of 47 bytes reach 16334, the final condition
  // 16343, and spaces fill up to 16383.
  std::string flat = head;
  while (flat.size() + term.size() + 16 < target) flat += term;
  flat += "views = 4";
  while (flat.size() < target - 1) flat += ' ';
  flat += ')';  // left over: the parse fails at this last byte

  std::string nested = head;
  // Shares out what is left after the head, the 64 pairs of parentheses and 32 bytes kept for the
  // ending: (16384 - 25 - 128 - 32) / 64 = 253 bytes per level. Five terms (235 bytes) fit in that
  // and a sixth does not, so the nested text holds 320 terms against 347 in the flat one.
  const std::size_t per_level = (target - head.size() - 2 * 64 - 32) / 64;
  for (int level = 0; level < 64; ++level) {
    nested += '(';
    const std::size_t until = nested.size() + per_level;
    while (nested.size() + term.size() < until) nested += term;
  }
  // The innermost operand. Without it the last "OR " would be followed by a closing parenthesis
  // and the parse would fail there, long before the last byte.
  nested += "views = 4";
  // Closes the 64 levels exactly, so the text is a valid statement up to here. The parentheses of
  // this constructor matter: with braces it would build a two-character string.
  nested += std::string(64, ')');
  while (nested.size() < target - 1) nested += ' ';
  // One parenthesis more than was opened, placed after the padding so that both texts are 16384
  // bytes long and fail at offset 16383.
  nested += ')';
  return {flat, nested};
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number gives 0 from atoi and is raised to 1, so it means a single round and
  // not the default of 200.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const std::vector<Statement> all = statements();
  // Points into `all`, which is const and outlives the timings, so the pointers stay valid.
  std::vector<const Statement*> with_sql;
  std::size_t helvoql_bytes = 0;
  for (const Statement& s : all) {
    // Parses each statement once before any timing. parse_set later dereferences the parse result
    // without testing it and relies on this check.
    const auto parsed = HelvoQLParser::parse(HelvoQLRule::query, s.helvoql);
    if (!parsed) {
      std::fprintf(stderr, "bench_helvoql_parse: does not parse: %s\n%s\n", s.helvoql.c_str(),
                   parsed.error().report().c_str());
      return 1;
    }
    helvoql_bytes += s.helvoql.size();
    if (!s.sql.empty()) with_sql.push_back(&s);
  }

  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) return 1;
  // Preparing a statement resolves its table and column names, so each one used in the SQL forms
  // must exist here. The tables can stay empty because no prepared statement is ever stepped.
  const char* schema =
      "CREATE TABLE docs (id INTEGER PRIMARY KEY, title TEXT, price REAL, category TEXT, "
      "views INTEGER, created TEXT, author_id INTEGER);"
      "CREATE TABLE authors (id INTEGER PRIMARY KEY, name TEXT);";
  if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) return 1;
  // Compiles each SQL form once so that the timed loop can ignore the return code. As nothing is
  // executed, CREATE INDEX leaves no index behind, and DROP INDEX compiles only thanks to its IF
  // EXISTS.
  for (const Statement* s : with_sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, s->sql.c_str(), static_cast<int>(s->sql.size()), &stmt, nullptr) !=
        SQLITE_OK) {
      std::fprintf(stderr, "bench_helvoql_parse: SQLite refuses: %s: %s\n", s->sql.c_str(),
                   sqlite3_errmsg(db));
      return 1;
    }
    sqlite3_finalize(stmt);
  }

  // Runs `rounds` passes over a set of statement pointers. A caller's time therefore covers rounds
  // * set.size() parses.
  const auto parse_set = [&](const auto& set) {
    for (int r = 0; r < rounds; ++r) {
      for (const auto& item : set) {
        const Statement& s = *&*item;
        g_sink = g_sink + HelvoQLParser::parse(HelvoQLRule::query, s.helvoql)->records().size();
      }
    }
  };
  // Gives the full list the same pointer form as `with_sql`, so both go through parse_set with the
  // same indirection.
  std::vector<const Statement*> every;
  for (const Statement& s : all) every.push_back(&s);

  const double helvoql_all = best_of(5, [&] { parse_set(every); });
  // Parses just the statements SQLite also compiles; this time, not the one over all statements,
  // goes into the ratio.
  const double helvoql_sql_set = best_of(5, [&] { parse_set(with_sql); });
  // Prepare also resolves names and generates bytecode, so this is the cost of a full compile and
  // not of SQLite's grammar alone. Finalize is inside the timing because each prepared statement
  // must be released before the next round.
  const double sqlite_sql_set = best_of(5, [&] {
    for (int r = 0; r < rounds; ++r) {
      for (const Statement* s : with_sql) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, s->sql.c_str(), static_cast<int>(s->sql.size()), &stmt, nullptr);
        sqlite3_finalize(stmt);
      }
    }
  });
  // Covers the same statements and rounds as the SQLite timing, which lets the two be divided
  // directly. Success and failure both feed g_sink, so neither path can be optimized away.
  const double front_end_sql_set = best_of(5, [&] {
    for (int r = 0; r < rounds; ++r) {
      for (const Statement* s : with_sql) {
        const auto query = helvodb::helvoql::parse_query(s->helvoql);
        if (query) {
          g_sink = g_sink + helvodb::helvoql::validate_statement_features(*query).has_value();
        } else {
          g_sink = g_sink + query.error().message.size();
        }
      }
    }
  });
  sqlite3_close(db);

  // Turns a total in seconds into microseconds per round; dividing by the set size then gives the
  // time per statement. For example, 0.09 s for 200 rounds of 90 statements is 0.09 * 5000 / 90 =
  // 5 us.
  const double per = 1e6 / rounds;
  std::printf("statements: %zu (%zu bytes), %zu with an SQL form; %d rounds, best of 5\n",
              all.size(), helvoql_bytes, with_sql.size(), rounds);
  std::printf("  HelvoQL parse, all statements      %9.2f us per statement\n",
              helvoql_all * per / static_cast<double>(all.size()));
  std::printf("  HelvoQL parse, SQL-expressible     %9.2f us per statement\n",
              helvoql_sql_set * per / static_cast<double>(with_sql.size()));
  std::printf("  sqlite3_prepare_v2 + finalize      %9.2f us per statement\n",
              sqlite_sql_set * per / static_cast<double>(with_sql.size()));
  const double ratio = helvoql_sql_set / sqlite_sql_set;
  std::printf("  ratio HelvoQL / SQLite             %9.3fx  (target <= 0.5x: %s)\n", ratio,
              verdict(ratio, 0.5));

  std::printf("  parse_query + validation            %9.2f us per statement\n",
              front_end_sql_set * per / static_cast<double>(with_sql.size()));
  const double front_end_ratio = front_end_sql_set / sqlite_sql_set;
  std::printf(
      "  ratio front end / SQLite           %9.3fx  (target <= 1.0x: %s; floor, the grammar "
      "parse alone: %.3fx)\n",
      front_end_ratio, verdict(front_end_ratio, 1.0), ratio);

  const auto [flat, nested] = long_statements();
  const auto fail_position = [](const std::string& text) {
    const auto parsed = HelvoQLParser::parse(HelvoQLRule::query, text);
    // A parse that succeeds returns a position past the end, which can never equal size() - 1, so
    // the check below also catches a text that unexpectedly parses.
    return parsed ? text.size() + 1 : parsed.error().position;
  };
  // The timings mean something only if the parser reads each text to its end. A failure near the
  // start would be quick and make the ratio worthless.
  if (fail_position(flat) != flat.size() - 1 || fail_position(nested) != nested.size() - 1) {
    std::fprintf(stderr, "bench_helvoql_parse: the long statements must fail at their last byte\n");
    return 1;
  }
  // Each long text is many times the size of an ordinary statement, so a tenth of the rounds is
  // used: 20 for the default 200, and at least 1 when fewer than 10 are asked for.
  const int long_rounds = std::max(1, rounds / 10);
  const auto time_long = [&](const std::string& text) {
    return best_of(5, [&] {
      for (int r = 0; r < long_rounds; ++r) g_sink = g_sink + fail_position(text);
    });
  };
  const double flat_time = time_long(flat);
  const double nested_time = time_long(nested);
  std::printf("long statements (fail at the last byte), %d rounds, best of 5\n", long_rounds);
  std::printf("  flat %zu bytes                     %9.1f us\n", flat.size(),
              flat_time * 1e6 / long_rounds);
  std::printf("  nested 64 deep, %zu bytes          %9.1f us\n", nested.size(),
              nested_time * 1e6 / long_rounds);
  // Both texts have equal length and equal rounds, so the ratio shows what the nesting costs. A
  // parser that redid its work twice at each level would need about 2^64 steps here and would not
  // finish at all.
  const double long_ratio = nested_time / flat_time;
  std::printf("  ratio nested / flat                %9.3fx  (target <= 10x: %s)\n", long_ratio,
              verdict(long_ratio, 10.0));
  return 0;
}
