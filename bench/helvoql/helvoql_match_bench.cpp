// A two-hop MATCH from one node beside SQLite in one run.
//
// The graph: 100,000 nodes, each with 8 outgoing "R" edges to pseudo-random nodes (800,000
// edges), in a graph collection on disk; node 0 alone carries the label Start. HelvoQL runs
//   MATCH (a:Start)-[:R]->(b)-[:R]->(c) RETURN c
// (parsed once) and SQLite, in memory with the same edges in a table indexed on its source,
// runs the two self-joins
//   SELECT e2.dst FROM edges e1 JOIN edges e2 ON e2.src = e1.dst WHERE e1.src = ?
// (prepared once). Target: HelvoQL through the "query" command, as a user sends it (its rows
// written as the command's JSON answer), at most 2.0x SQLite's time per query, both on one
// thread, in the warm state (the first queries make the payload mirror due; their time is the
// cold line). The executor's result rows are timed beside it.
// The floors beside it: the traversal alone (the bindings), the traversal with one payload read
// per row (every MATCH row carries its node's payload, which SQLite's ids do not), and the
// traversal with each row's payload cells read from the mirror without building the payload.
// Prints the times, the ratios and met/MISSED; never fails on a missed target.
//
//   build/bin/bench_helvoql_match [rounds]

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "helvodb/collection/collection.h"
#include "helvodb/exec/match_pattern.h"
#include "helvodb/exec/match_query.h"
#include "helvodb/graph/concurrent_edge_store.h"
#include "helvodb/helvoql/parser/parse_query.h"
#include "helvodb_commands/command_frame.h"
#include "helvodb_commands/helvodb_service.h"
#include "helvodb_commands/helvodb_state.h"

namespace hc = tavlo::helvodb_commands;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kNodes = 100000;
constexpr std::uint64_t kDegree = 8;

std::uint64_t target_of(std::uint64_t source, std::uint64_t k) {
  std::uint64_t x = source * 6364136223846793005ULL + k * 1442695040888963407ULL + 1;
  x ^= x >> 29;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 32;
  return x % kNodes;
}

const char* verdict(double ratio, double target) { return ratio <= target ? "met" : "MISSED"; }

template <class Fn>
double median_micros(int rounds, Fn&& fn) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::ranges::sort(times);
  return times[times.size() / 2];
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_helvoql_match: %s\n", what);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  char dir_template[] = "/tmp/tavlo-bench-match-XXXXXX";
  check(mkdtemp(dir_template) != nullptr, "no temporary directory");
  const std::filesystem::path dir(dir_template);

  // The collection lives in the database the commands reach, so the same graph answers the
  // executor called directly and the "query" command.
  auto state = hc::make_helvodb_state(dir / "db", nullptr);
  const hc::CommandTable table = hc::helvodb_command_table();
  auto database = state->database();
  helvodb::GraphSchema schema;
  schema.schemaless = true;
  check(database && (*database)->create_graph_collection("g", schema).has_value(),
        "collection not created");
  auto found = helvodb::writable((*database)->get_graph_collection("g"));
  check(found.has_value(), "collection not found");
  helvodb::Collection c = std::move(*found);

  const auto build_start = Clock::now();
  // Nodes are written as INSERT NODE writes them, one at a time: the collection counts them as
  // it counts any node, and its column-store mirror is due once scans have read as many.
  for (std::uint64_t id = 0; id < kNodes; ++id) {
    helvodb::JsonObject o;
    o.set("n", helvodb::JsonValue(id));
    if (id == 0) o.set("_labels", helvodb::JsonArray{helvodb::JsonValue("Start")});
    check(c.upsert_graph_node(id, helvodb::JsonValue(std::move(o))).has_value(), "node");
  }
  std::vector<helvodb::GraphEdge> edges;
  edges.reserve(kNodes * kDegree);
  for (std::uint64_t s = 0; s < kNodes; ++s) {
    for (std::uint64_t k = 0; k < kDegree; ++k) {
      edges.push_back(*helvodb::new_graph_edge(s * kDegree + k + 1, s, target_of(s, k), "R"));
    }
  }
  check(c.add_edges_batch(edges).has_value(), "edges");
  // A flush writes the edge store and rebuilds its contiguous adjacency image, as a database
  // that has been written to does on its next flush.
  check(c.flush().has_value(), "flush");
  const double build_s = std::chrono::duration<double>(Clock::now() - build_start).count();

  sqlite3* db = nullptr;
  check(sqlite3_open(":memory:", &db) == SQLITE_OK, "sqlite open");
  check(sqlite3_exec(db, "CREATE TABLE edges (src INTEGER, dst INTEGER)", nullptr, nullptr,
                     nullptr) == SQLITE_OK,
        "sqlite table");
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO edges VALUES (?, ?)", -1, &insert, nullptr);
  for (const auto& e : edges) {
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(e.source));
    sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(e.target));
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  check(sqlite3_exec(db, "CREATE INDEX edges_src ON edges (src)", nullptr, nullptr, nullptr) ==
            SQLITE_OK,
        "sqlite index");
  sqlite3_stmt* two_hops = nullptr;
  check(sqlite3_prepare_v2(db,
                           "SELECT e2.dst FROM edges e1 JOIN edges e2 ON e2.src = e1.dst "
                           "WHERE e1.src = ?",
                           -1, &two_hops, nullptr) == SQLITE_OK,
        "sqlite prepare");

  auto query = helvodb::helvoql::parse_query("MATCH (a:Start)-[:R]->(b)-[:R]->(c) RETURN c");
  check(query.has_value(), "parse");
  const helvodb::helvoql::QueryParameters params;

  std::size_t match_rows = 0;
  std::size_t sql_rows = 0;
  // The first queries read the payload log; they make the column-store mirror due (its reads
  // count as a scan's do), and the warm state answers payload reads from the mirror.
  const double cold_us = median_micros(rounds, [&] {
    auto rows = helvodb::exec::execute_match_on_collection(c, *query, params);
    check(rows.has_value(), "match failed");
  });
  int warm_queries = rounds;
  while (!c.column_store->present() && warm_queries < 100000) {
    check(helvodb::exec::execute_match_on_collection(c, *query, params).has_value(), "warm");
    ++warm_queries;
  }
  const double match_us = median_micros(rounds, [&] {
    auto rows = helvodb::exec::execute_match_on_collection(c, *query, params);
    check(rows.has_value(), "match failed");
    match_rows = rows->size();
  });
  // The walk alone, under the stores' locks as the statement takes them, then `per_rows` on its
  // bindings with the stores still locked.
  const auto walk = [&](auto&& per_rows) {
    auto vl = c.vector_storage->lock_shared();
    auto pl = c.payload_storage->lock_shared();
    helvodb::exec::MatchEnv env;
    env.params = &params;
    env.stores = {c.vector_storage->get().get(), c.payload_storage->get().get()};
    env.edges = &c.graph->edges();
    // The contiguous adjacency image the statement walks, as it takes it.
    const std::shared_ptr<const helvodb::CsrSnapshot> csr = env.edges->csr_snapshot();
    if (csr && csr->row_count() > 0 && !env.edges->dirty() && env.edges->pending_mutations() == 0) {
      env.csr = csr.get();
    }
    helvodb::helvoql::MatchClause bare = *query->match_clause;
    bare.return_clause.items.clear();
    auto rows = helvodb::exec::check_match_patterns(c, env, bare, nullptr);
    check(rows.has_value(), "walk failed");
    per_rows(env, *rows);
  };
  const double floor_us = median_micros(rounds, [&] { walk([](auto&, const auto&) {}); });
  // The floor of the row form: the walk plus one payload read per row (every MATCH row carries
  // its node's payload), answered by the mirror as the warm statement's are.
  const double row_floor_us = median_micros(rounds, [&] {
    walk([&](helvodb::exec::MatchEnv& env, const auto& rows) {
      const helvodb::CollectionColumns::View columns = c.column_store->view();
      const helvodb::PayloadReader reader(*env.stores.payloads, columns);
      env.stores.columns = &columns;
      env.stores.reader = &reader;
      for (const auto& m : rows) check(env.stores.payload(m.node_id).has_value(), "payload");
    });
  });
  // The floor of a row form that reads a node's payload only where its answer is written (each
  // row's cells read from the mirror's row, no payload object built): the walk plus one row
  // lookup and a read of every cell per row.
  const double cell_floor_us = median_micros(rounds, [&] {
    walk([&](helvodb::exec::MatchEnv&, const auto& rows) {
      const helvodb::CollectionColumns::View columns = c.column_store->view();
      const helvodb::ColumnStore* store = columns.store();
      check(store != nullptr, "mirror");
      const helvodb::ColumnStore::FieldColumns every = store->all_columns();
      std::uint64_t sink = 0;
      for (const auto& m : rows) {
        const auto row = store->whole_row(m.node_id);
        if (!row) continue;  // a partial row (node 0's labels) is read from the log
        for (const auto& [name, column] : every.columns) {
          sink += column->cell_bits(static_cast<std::size_t>(*row)).value_or(0);
        }
      }
      check(sink != 1, "cells");
    });
  });
  // The statement as a user sends it: through the "query" command (request read, the parse
  // cache, the database's entry), its rows written as the command's JSON answer.
  helvodb::JsonObject request;
  request.set("query", helvodb::JsonValue("MATCH (a:Start)-[:R]->(b)-[:R]->(c) RETURN c"));
  helvodb::JsonObject named;
  named.set("_collection", helvodb::JsonValue("g"));
  request.set("params", helvodb::JsonValue(std::move(named)));
  helvodb::JsonObject args;
  args.set("request", helvodb::JsonValue(std::move(request)));
  const helvodb::JsonValue call(std::move(args));
  std::size_t answer_bytes = 0;
  const double command_us = median_micros(rounds, [&] {
    auto reply = hc::run_helvodb_command(table, *state, "query", call);
    check(reply && reply->kind == hc::CommandReply::Kind::answer, "query command failed");
    answer_bytes = reply->body.size();
  });
  const double sql_us = median_micros(rounds, [&] {
    sqlite3_bind_int64(two_hops, 1, 0);
    std::size_t n = 0;
    while (sqlite3_step(two_hops) == SQLITE_ROW) ++n;
    sqlite3_reset(two_hops);
    sql_rows = n;
  });
  sqlite3_finalize(two_hops);
  sqlite3_close(db);

  std::printf("graph: %llu nodes, %llu edges, built in %.1f s; %d rounds, medians\n",
              static_cast<unsigned long long>(kNodes),
              static_cast<unsigned long long>(edges.size()), build_s, rounds);
  std::printf(
      "two-hop MATCH (%zu rows), warm: %.1f us; SQLite two self-joins (%zu rows): %.1f us\n",
      match_rows, match_us, sql_rows, sql_us);
  std::printf("both sides on one thread (the walk runs on the calling thread)\n");
  const double command_ratio = command_us / sql_us;
  std::printf(
      "ratio MATCH through the query command (%zu answer bytes) / SQLite, warm: %.1f us, "
      "%.2fx (target <= 2.0x): %s\n",
      answer_bytes, command_us, command_ratio, verdict(command_ratio, 2.0));
  const double ratio = match_us / sql_us;
  std::printf(
      "ratio MATCH executor (result rows, no answer text) / SQLite, warm (payloads from the "
      "column-store mirror, built after %d queries): %.2fx\n",
      warm_queries, ratio);
  std::printf("ratio MATCH / SQLite, cold (payloads from the log, the first %d queries): %.2fx\n",
              rounds, cold_us / sql_us);
  std::printf("floor, the traversal's bindings alone: %.1f us (%.2fx SQLite)\n", floor_us,
              floor_us / sql_us);
  std::printf("floor, the traversal and one payload read per row: %.1f us (%.2fx SQLite)\n",
              row_floor_us, row_floor_us / sql_us);
  std::printf(
      "floor, the traversal and each row's payload cells read from the mirror, no payload "
      "object built: %.1f us (%.2fx SQLite)\n",
      cell_floor_us, cell_floor_us / sql_us);
  std::filesystem::remove_all(dir);
  return 0;
}
