// SELECT execution over a collection of 1,000,000 metadata points beside SQLite (an in-memory
// table of the same rows, no index): GROUP BY category with COUNT and AVG (on the pool and on
// one core; SQLite runs on one), and an equality filter with LIMIT 100000, each read to the last
// row; the equality also through the "query" command as a user sends it (the rows written as its
// JSON answer), and with LIMIT 10 through the command. Then ORDER BY over 100,000 result rows
// beside std::stable_sort of the same keys computed beforehand and beside the floor of any ORDER BY
// of rows (each key read from its payload once, sorted, every row moved to its place), and the
// whole `SELECT * ... ORDER BY price` over a collection of 100,000 points beside SQLite's over the
// same rows. The statements run after warm-up runs, as in use: a collection scanned in full becomes
// due its column-store mirror, from which later statements read. One run; ratios are reported with
// met/MISSED and never fail.
//
//   build/bin/bench_helvoql_select [--quick]

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "helvodb/collection/collection.h"
#include "helvodb/exec/aggregate_execution.h"
#include "helvodb/exec/relational.h"
#include "helvodb/exec/row_ordering.h"
#include "helvodb/exec/select_executor.h"
#include "helvodb/helvoql/parser/parse_query.h"
#include "helvodb/index/parallel.h"
#include "helvodb_commands/answers.h"
#include "helvodb_commands/command_frame.h"
#include "helvodb_commands/helvodb_service.h"
#include "helvodb_commands/helvodb_state.h"

using Clock = std::chrono::steady_clock;
using helvodb::JsonValue;
namespace hc = tavlo::helvodb_commands;

namespace {

const char* const kCategories[] = {"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9"};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

double price_of(std::uint64_t i) { return static_cast<double>((i * 7919) % 100000) / 100.0; }

// The point of row i: its category and price, as SQLite's row i holds them.
helvodb::Point point_of(std::uint64_t i) {
  helvodb::JsonObject o;
  o.set("category", JsonValue(kCategories[i % 10]));
  o.set("price", JsonValue(price_of(i)));
  helvodb::Point p;
  p.id = i;
  p.payload = JsonValue(std::move(o));
  return p;
}

void report(const char* what, double ours, double peer, double target) {
  const double ratio = ours / peer;
  std::printf("%-50s %9.3f ms  peer %9.3f ms  ratio %.2fx (target <= %.1fx) %s\n", what, ours * 1e3,
              peer * 1e3, ratio, target, ratio <= target ? "met" : "MISSED");
}

// Runs `text` through the SELECT executor and answers (seconds, rows), best of `runs`.
std::pair<double, std::size_t> time_select(const helvodb::Collection& c, const char* text,
                                           const helvodb::exec::ExecutionOptions& options,
                                           int runs) {
  auto parsed = helvodb::helvoql::parse_query(text);
  if (!parsed) {
    std::fprintf(stderr, "parse %s: %s\n", text, parsed.error().to_string().c_str());
    std::exit(1);
  }
  double best = 1e9;
  std::size_t rows = 0;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    auto answer = helvodb::exec::execute_query(c, *parsed, {}, options);
    const double s = seconds_since(start);
    if (!answer) {
      std::fprintf(stderr, "%s: %s\n", text, answer.error().message().c_str());
      std::exit(1);
    }
    rows = answer->size();
    best = std::min(best, s);
  }
  return {best, rows};
}

// Runs `text` through the "query" command (request read, parse, the database's SELECT, the
// rows written as the command's JSON answer) and answers (seconds, answer bytes), best of `runs`.
std::pair<double, std::size_t> time_command(const hc::CommandTable& table, hc::HelvoDbState& state,
                                            const char* text, int runs) {
  helvodb::JsonObject request;
  request.set("query", JsonValue(text));
  helvodb::JsonObject args;
  args.set("request", JsonValue(std::move(request)));
  const JsonValue call(std::move(args));
  double best = 1e9;
  std::size_t bytes = 0;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    auto reply = hc::run_helvodb_command(table, state, "query", call);
    const double s = seconds_since(start);
    if (!reply || reply->kind != hc::CommandReply::Kind::answer) {
      std::fprintf(stderr, "query command %s: %s\n", text, reply ? reply->body.c_str() : "none");
      std::exit(1);
    }
    bytes = reply->body.size();
    best = std::min(best, s);
  }
  return {best, bytes};
}

std::pair<double, std::size_t> time_sqlite(sqlite3* db, const char* sql, int runs) {
  double best = 1e9;
  std::size_t rows = 0;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), db, "prepare");
    std::size_t n = 0;
    double sink = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      ++n;
      for (int col = 0; col < sqlite3_column_count(stmt); ++col) {
        if (sqlite3_column_type(stmt, col) == SQLITE_TEXT) {
          sink += static_cast<double>(sqlite3_column_bytes(stmt, col));
        } else {
          sink += sqlite3_column_double(stmt, col);
        }
      }
    }
    sqlite3_finalize(stmt);
    const double s = seconds_since(start);
    if (sink < 0) std::printf("%f", sink);
    rows = n;
    best = std::min(best, s);
  }
  return {best, rows};
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const std::uint64_t points = quick ? 100000 : 1000000;
  const int runs = 3;
  char pattern[] = "/tmp/bench-helvoql-select-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path dir = pattern;

  helvodb::CollectionConfig config;
  config.name = "bench";
  config.metadata_only = true;
  config.schema_version = helvodb::kCurrentSchemaVersion;
  // The collection lives in the database the commands reach, so the same points answer the
  // executor called directly and the "query" command.
  auto state = hc::make_helvodb_state(dir / "db", nullptr);
  const hc::CommandTable table = hc::helvodb_command_table();
  auto database = state->database();
  if (!database || !(*database)->create_metadata_collection("c")) {
    std::fprintf(stderr, "cannot create the collection\n");
    return 1;
  }
  helvodb::Collection c = *(*database)->get_metadata_collection("c");

  sqlite3* db = nullptr;
  check(sqlite3_open(":memory:", &db), db, "open");
  check(sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, category TEXT, price REAL)",
                     nullptr, nullptr, nullptr),
        db, "create");
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &insert, nullptr), db,
        "prepare insert");

  const auto load_start = Clock::now();
  constexpr std::uint64_t kBatch = 10000;
  for (std::uint64_t start = 1; start <= points; start += kBatch) {
    std::vector<helvodb::Point> batch;
    for (std::uint64_t i = start; i < start + kBatch && i <= points; ++i) {
      batch.push_back(point_of(i));
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
      sqlite3_bind_text(insert, 2, kCategories[i % 10], -1, SQLITE_STATIC);
      sqlite3_bind_double(insert, 3, price_of(i));
      check(sqlite3_step(insert), db, "insert");
      sqlite3_reset(insert);
    }
    if (auto done = c.upsert(std::move(batch)); !done) {
      std::fprintf(stderr, "upsert: %s\n", done.error().message().c_str());
      return 1;
    }
  }
  sqlite3_finalize(insert);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  std::printf("loaded %llu points in %.1f s\n", static_cast<unsigned long long>(points),
              seconds_since(load_start));

  // The statements here run for seconds on a million points: no time or row-count limit.
  helvodb::GuardrailLimits limits = c.guardrail_limits();
  limits.timeout_ms = 0;
  limits.max_cardinality = UINT64_MAX;
  c.guard_rails->set_limits(limits);

  helvodb::exec::ExecutionOptions options;
  const helvodb::exec::CollectionResolver resolve =
      [&](std::string_view name) -> helvodb::CollectionHandle {
    if (name == "c") return helvodb::borrow_collection(c);
    return nullptr;
  };
  options.hooks.execute_relational = helvodb::exec::relational_hook(resolve, options);

  // Statistics and the column-store mirror are built by the first statements, as in use.
  (void)time_select(c, "SELECT * FROM c WHERE category = 'c3' LIMIT 100000", options, 2);

  // The floor of every scanning answer: each payload it answers from read back once through
  // the payload log (a length read, a body read and a JSON parse per point), without any filter
  // or fold; on one thread, or in chunks of 1000 ids over the pool the aggregation scans with.
  const auto read_floor = [&](const std::vector<std::uint64_t>& ids, bool parallel) {
    auto lock = c.payload_storage->lock_shared();
    const helvodb::LogPayloadStorage& payloads = *c.payload_storage->get();
    constexpr std::size_t kChunk = 1000;
    const auto read_range = [&](std::size_t begin, std::size_t end) {
      std::size_t read = 0;
      for (std::size_t i = begin; i < end; ++i) {
        if (auto p = payloads.retrieve(ids[i]); p && *p) ++read;
      }
      return read;
    };
    double best = 1e9;
    for (int r = 0; r < 2; ++r) {
      const auto start = Clock::now();
      std::atomic<std::size_t> read{0};
      if (parallel) {
        helvodb::index_parallel_for(
            (ids.size() + kChunk - 1) / kChunk, 1, [&](std::size_t begin, std::size_t end) {
              read += read_range(begin * kChunk, std::min(end * kChunk, ids.size()));
            });
      } else {
        read = read_range(0, ids.size());
      }
      best = std::min(best, seconds_since(start));
      if (read != ids.size()) std::printf("read %zu of %zu payloads\n", read.load(), ids.size());
    }
    return best;
  };
  const std::vector<std::uint64_t> all_ids = c.sorted_point_ids();
  std::vector<std::uint64_t> c3_ids;
  for (const std::uint64_t id : all_ids) {
    if (id % 10 == 3 && c3_ids.size() < 100000) c3_ids.push_back(id);
  }
  const double all_floor = read_floor(all_ids, false);
  const double parallel_floor = read_floor(all_ids, true);
  const double c3_floor = read_floor(c3_ids, false);
  std::printf("floor: every payload read back once: %.1f ms on one thread, %.1f ms on %zu\n",
              all_floor * 1e3, parallel_floor * 1e3, helvodb::index_arena_concurrency());

  const char* const group_text = "SELECT category, COUNT(*), AVG(price) FROM c GROUP BY category";
  // The aggregations scan in full: the collection is due its column-store mirror after them.
  (void)time_select(c, group_text, options, 2);
  const auto grouped = time_select(c, group_text, options, runs);
  const auto grouped_peer =
      time_sqlite(db, "SELECT category, COUNT(*), AVG(price) FROM t GROUP BY category", runs);
  std::printf("GROUP BY: %zu groups, peer %zu\n", grouped.second, grouped_peer.second);
  report("GROUP BY category, COUNT, AVG", grouped.first, grouped_peer.first, 1.0);
  // One core on our side too (SQLite runs on one): the fold without the thread pool.
  double grouped_one = 1e9;
  {
    auto parsed = helvodb::helvoql::parse_query(group_text);
    const helvodb::helvoql::QueryParameters none;
    const helvodb::exec::PatternMatcher no_patterns;
    const auto environment = helvodb::exec::where_environment_for(c, no_patterns, none);
    for (int r = 0; r < runs; ++r) {
      const auto start = Clock::now();
      auto answer = helvodb::exec::execute_aggregate(c, parsed->select, none, environment,
                                                     helvodb::exec::AggregationPath::sequential);
      grouped_one = std::min(grouped_one, seconds_since(start));
      if (!answer) return 1;
    }
  }
  report("  the same on one core", grouped_one, grouped_peer.first, 1.0);
  report("  the same beside the parallel payload read floor", grouped.first, parallel_floor, 1.0);
  report("  the parallel payload read floor beside SQLite", parallel_floor, grouped_peer.first,
         1.0);

  const auto equal =
      time_select(c, "SELECT * FROM c WHERE category = 'c3' LIMIT 100000", options, runs);
  {
    helvodb::exec::ExecutionTrace trace;
    helvodb::exec::ExecutionOptions traced = options;
    traced.trace = &trace;
    (void)time_select(c, "SELECT * FROM c WHERE category = 'c3' LIMIT 100000", traced, 1);
    std::printf("equality: candidate path %s\n", trace.candidate_path.c_str());
  }
  const auto equal_peer =
      time_sqlite(db, "SELECT * FROM t WHERE category = 'c3' LIMIT 100000", runs);
  std::printf("equality: %zu rows, peer %zu (both on one core: the path runs on the caller)\n",
              equal.second, equal_peer.second);
  report("category = 'c3' LIMIT 100000", equal.first, equal_peer.first, 1.0);
  report("  the same beside reading its rows' payloads", equal.first, c3_floor, 1.0);
  report("  that payload read floor beside SQLite", c3_floor, equal_peer.first, 1.0);
  // The same statement as a user sends it: through the "query" command, whose answer writes
  // every row as JSON; SQLite's side reads each row's columns, as its callers do.
  {
    const auto command =
        time_command(table, *state, "SELECT * FROM c WHERE category = 'c3' LIMIT 100000", runs);
    std::printf("equality through the query command: %zu answer bytes\n", command.second);
    report("  the same through the query command", command.first, equal_peer.first, 1.0);
    report("  the query command beside the executor alone", command.first, equal.first, 1.5);
    // The answer's writing alone: the executor's rows written as the command writes them.
    auto answered = helvodb::exec::execute_query(
        c, *helvodb::helvoql::parse_query("SELECT * FROM c WHERE category = 'c3' LIMIT 100000"), {},
        options);
    if (!answered) return 1;
    double writing = 1e9;
    for (int r = 0; r < runs; ++r) {
      std::string out;
      const auto start = Clock::now();
      {
        tavlo::records::json::TextAppender text(out);
        hc::QueryRowWriter writer(text);
        text.put('[');
        for (std::size_t i = 0; i < answered->size(); ++i) {
          const helvodb::SearchResult& row = (*answered)[i];
          if (i != 0) text.put(',');
          writer.row(row.point.id, row.score, std::nullopt, row.score,
                     row.point.payload ? &*row.point.payload : nullptr, nullptr);
        }
        text.put(']');
      }
      writing = std::min(writing, seconds_since(start));
    }
    std::printf("  writing its %zu rows as the answer alone: %.3f ms\n", answered->size(),
                writing * 1e3);
    const auto point =
        time_command(table, *state, "SELECT * FROM c WHERE category = 'c3' LIMIT 10", 20);
    const auto point_peer = time_sqlite(db, "SELECT * FROM t WHERE category = 'c3' LIMIT 10", 20);
    report("category = 'c3' LIMIT 10, query command", point.first, point_peer.first, 1.0);
  }

  // ORDER BY over 100,000 rows already produced, beside the floor: the same keys computed
  // beforehand and stable-sorted with their ids.
  auto rows_answer = helvodb::exec::execute_query(
      c, *helvodb::helvoql::parse_query("SELECT * FROM c LIMIT 100000"), {}, options);
  if (!rows_answer) return 1;
  const std::vector<helvodb::SearchResult> rows = std::move(*rows_answer);
  helvodb::helvoql::SelectOrderBy item;
  item.expr.node = helvodb::helvoql::OrderByExpr::Field{"price"};
  const std::vector<helvodb::helvoql::SelectOrderBy> items = {item};
  double ordered = 1e9;
  for (int r = 0; r < runs; ++r) {
    std::vector<helvodb::SearchResult> copy = rows;
    const auto start = Clock::now();
    if (!helvodb::exec::apply_order_by(c, copy, items, {}, {})) return 1;
    ordered = std::min(ordered, seconds_since(start));
  }
  std::vector<std::pair<double, std::uint64_t>> keys;
  keys.reserve(rows.size());
  for (const auto& row : rows) {
    keys.emplace_back(row.point.payload->find("price")->number_as_double(), row.point.id);
  }
  double floor = 1e9;
  for (int r = 0; r < runs; ++r) {
    std::vector<std::pair<double, std::uint64_t>> copy = keys;
    const auto start = Clock::now();
    std::stable_sort(copy.begin(), copy.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    floor = std::min(floor, seconds_since(start));
  }
  report("ORDER BY price over 100,000 rows", ordered, floor, 1.5);
  // The floor of the ordering itself: besides sorting its keys, an ORDER BY must read each row's
  // key out of its payload once and move every row to its place. The same keys read from the
  // payloads, stable-sorted with their positions, and the rows moved into that order.
  double moved_floor = 1e9;
  for (int r = 0; r < runs; ++r) {
    std::vector<helvodb::SearchResult> copy = rows;
    const auto start = Clock::now();
    std::vector<std::pair<double, std::size_t>> positions;
    positions.reserve(copy.size());
    for (std::size_t i = 0; i < copy.size(); ++i) {
      positions.emplace_back(copy[i].point.payload->find("price")->number_as_double(), i);
    }
    std::stable_sort(positions.begin(), positions.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<helvodb::SearchResult> sorted;
    sorted.reserve(copy.size());
    for (const auto& [key, i] : positions) sorted.push_back(std::move(copy[i]));
    copy = std::move(sorted);
    moved_floor = std::min(moved_floor, seconds_since(start));
  }
  report("  the same beside keys read, sorted, rows moved", ordered, moved_floor, 1.5);

  // The whole statement beside SQLite's: ORDER BY over a collection of 100,000 points, every
  // row read and ordered, beside SQLite ordering the same 100,000 rows (no index on price).
  {
    auto small = helvodb::Collection::create(dir / "c100", config);
    if (!small) return 1;
    helvodb::Collection c100 = std::move(*small);
    std::vector<helvodb::Point> batch;
    for (std::uint64_t i = 1; i <= 100000 && i <= points; ++i) {
      batch.push_back(point_of(i));
    }
    if (!c100.upsert(std::move(batch))) return 1;
    c100.guard_rails->set_limits(limits);
    check(sqlite3_exec(db, "CREATE TABLE t100 AS SELECT * FROM t WHERE id <= 100000", nullptr,
                       nullptr, nullptr),
          db, "create t100");
    const char* const text = "SELECT * FROM c100 ORDER BY price LIMIT 100000";
    (void)time_select(c100, text, options, 2);  // the scans make the collection due its mirror
    const auto whole = time_select(c100, text, options, runs);
    const auto whole_peer = time_sqlite(db, "SELECT * FROM t100 ORDER BY price LIMIT 100000", runs);
    std::printf("ORDER BY statement: %zu rows, peer %zu\n", whole.second, whole_peer.second);
    report("SELECT * ORDER BY price, 100,000 points", whole.first, whole_peer.first, 1.0);
  }

  sqlite3_close(db);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
