// Condition::matches over 1,000,000 stored payloads (held parsed, as the engine holds them for a
// scan) beside SQLite evaluating the same predicate with json_extract over the payload text in
// one table scan of an in-memory database. Three predicates: a nested-path equality, a 100-value
// IN and a LIKE. Also reported: parsing each payload's text before matching, for the case where
// payloads must first be read back. Then the statistics scan of 100,000 points stored in a payload
// log beside reading all their payloads back from that log (the floor: the scan lists every id
// and reads its samples through the same log). One run; ratios are reported with met/MISSED and
// never fail.
//
//   build/bin/bench_helvodb_filter [--quick]

#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "helvodb/collection/statistics_scan.h"
#include "helvodb/core/json_values.h"
#include "helvodb/filter/condition.h"
#include "helvodb/filter/like.h"
#include "records/json/text_reader.h"

using Clock = std::chrono::steady_clock;

namespace {

// The text depends on i alone, so the bench can build the same payload again for the statistics
// scan. For i = 42 the author is "user42", n is 42 * 7919 % 10000 = 2598 and the title is "alpha
// note beta 42".
std::string payload_text(std::uint64_t i) {
  static const char* kWords[] = {"alpha", "beta", "gamma", "delta", "omega", "needle"};
  std::string t = "{\"meta\":{\"author\":{\"name\":\"user";
  t += std::to_string(i % 5000);
  t += "\"},\"n\":";
  // 7919 shares no factor with 10000, so 10,000 consecutive values of i give each n from 0 to 9999
  // exactly once. That fixes the share of points the IN predicate hits.
  t += std::to_string((i * 7919) % 10000);
  t += "},\"title\":\"";
  t += kWords[i % 6];
  t += " note ";
  // The second word moves on once per six points, so the word pairs repeat every 36 points.
  // "needle" followed by "omega" needs i % 36 == 29, as in "needle note omega 29", which is one
  // title in 36.
  t += kWords[(i / 6) % 6];
  t += " ";
  t += std::to_string(i);
  t += "\",\"tags\":[\"a\",\"b\"]}";
  return t;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// SQLITE_ROW and SQLITE_DONE pass as well as SQLITE_OK because the helper also takes the results
// of sqlite3_step. The message is read from db, so it must be the connection that made the failing
// call.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// One predicate written twice, once for each engine. Both forms must select the same rows, because
// main compares the match counts and stops when they differ.
struct Predicate {
  const char* name;
  std::string filter_json;
  std::string sql_where;
};

// The statistics scan over `count` stored points beside reading every payload back.
int statistics_scan(std::uint64_t count) {
  std::string dir_template =
      (std::filesystem::temp_directory_path() / "helvo-stats-bench-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in place, so the template has to be a writable string and holds
  // the real directory name afterwards.
  if (::mkdtemp(dir_template.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = dir_template;
  // The block below ends the store's lifetime before the directory under it is removed. A failed
  // scan sets rc instead of returning, so control still reaches that removal.
  int rc = 0;
  {
    auto store = helvodb::LogPayloadStorage::open(dir);
    if (!store) {
      std::fprintf(stderr, "open: %s\n", store.error().text().c_str());
      return 1;
    }
    std::vector<std::pair<std::uint64_t, helvodb::JsonValue>> batch;
    for (std::uint64_t i = 0; i < count; ++i) {
      batch.emplace_back(i, *tavlo::records::json::parse(payload_text(i)));
      // The second condition flushes the last, possibly short batch: 25,000 points would go in as
      // 10,000, 10,000 and 5,000. With a count of 100,000 there are ten full batches.
      if (batch.size() == 10'000 || i + 1 == count) {
        if (auto r = (*store)->store_batch(batch); !r) {
          std::fprintf(stderr, "store: %s\n", r.error().text().c_str());
          return 1;
        }
        batch.clear();
      }
    }

    auto start = Clock::now();
    std::uint64_t bytes = 0;
    for (const std::uint64_t id : (*store)->ids()) {
      auto payload = (*store)->retrieve(id);
      // The outer test covers a failed read and the inner one an id without a payload; either adds
      // nothing to the sum. Turning the value back into text is part of the floor's time.
      if (payload && *payload) bytes += helvodb::json_value_text(**payload).size();
    }
    const double floor_s = seconds_since(start);

    helvodb::StatisticsSources sources;
    sources.point_count = [count] { return count; };
    // get() hands over a bare pointer, so store keeps ownership and has to outlive the scan.
    sources.payloads = store->get();
    start = Clock::now();
    auto stats = helvodb::compute_collection_stats(sources);
    const double scan_s = seconds_since(start);
    if (!stats) {
      std::fprintf(stderr, "scan: %s\n", stats.error().message().c_str());
      rc = 1;
    } else {
      // Lower is better here: a scan of 0.6 s beside a floor of 0.4 s gives 1.5 and meets the
      // limit of 2.
      const double ratio = scan_s / floor_s;
      std::printf(
          "\nstatistics scan of %llu points: %.3f s (%zu fields, %llu sampled bytes); reading "
          "all %llu payloads from the payload log (floor): %.3f s (%llu bytes); scan/floor "
          "%.2fx %s (<= 2x)\n",
          static_cast<unsigned long long>(count), scan_s, stats->column_stats.size(),
          static_cast<unsigned long long>(stats->total_size_bytes),
          static_cast<unsigned long long>(count), floor_s, static_cast<unsigned long long>(bytes),
          ratio, ratio <= 2.0 ? "met" : "MISSED");
    }
  }
  std::error_code ec;
  // With an error_code the removal reports failure without throwing, and the result does not
  // change rc.
  std::filesystem::remove_all(dir, ec);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const std::uint64_t count = quick ? 100'000 : 1'000'000;

  std::vector<std::string> texts;
  texts.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) texts.push_back(payload_text(i));
  std::vector<helvodb::JsonValue> payloads;
  payloads.reserve(count);
  // Parsing happens before any clock starts, so the first timing of each predicate measures
  // matching alone.
  for (const std::string& t : texts) payloads.push_back(*tavlo::records::json::parse(t));

  sqlite3* db = nullptr;
  check(sqlite3_open(":memory:", &db), db, "open");
  check(sqlite3_exec(db, "CREATE TABLE p(id INTEGER PRIMARY KEY, payload TEXT)", nullptr, nullptr,
                     nullptr),
        db, "create");
  // One transaction holds all the inserts; without it SQLite would commit after each row.
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO p VALUES(?, ?)", -1, &insert, nullptr), db, "prep");
  for (std::uint64_t i = 0; i < count; ++i) {
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
    // SQLITE_STATIC promises SQLite that the bytes stay in place and unchanged, so it makes no
    // copy of its own. texts keeps that promise by being complete before the loop and living until
    // main returns.
    sqlite3_bind_text(insert, 2, texts[i].data(), static_cast<int>(texts[i].size()), SQLITE_STATIC);
    check(sqlite3_step(insert), db, "insert");
    // A stepped statement must be reset before new values can be bound to it for the next row.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");

  std::string in_json = "[";
  std::string in_sql = "(";
  // Builds the same list in JSON and in SQL: 0, 97, 194 and so on up to 9603. The values are
  // distinct and below 10000, so they match 100 of each 10,000 points, or 10,000 of 1,000,000.
  for (int v = 0; v < 100; ++v) {
    const std::string n = std::to_string(v * 97);
    in_json += (v ? "," : "") + n;
    in_sql += (v ? "," : "") + n;
  }
  in_json += "]";
  in_sql += ")";
  // The expected hits differ widely: user42 appears once per 5,000 points, the IN list matches 1
  // in 100 and the LIKE pattern 1 in 36. The title words are lower case, so letter-case rules
  // cannot make the counts differ.
  const std::vector<Predicate> predicates = {
      {"nested path eq",
       R"({"condition":{"type":"eq","field":"meta.author.name","value":"user42"}})",
       "json_extract(payload, '$.meta.author.name') = 'user42'"},
      {"IN of 100 values", R"({"condition":["in","meta.n",)" + in_json + "]}",
       "json_extract(payload, '$.meta.n') IN " + in_sql},
      {"LIKE", R"({"condition":["like","title","%needle%omega%"]})",
       "json_extract(payload, '$.title') LIKE '%needle%omega%'"},
  };

  std::printf("%llu payloads, one run each\n", static_cast<unsigned long long>(count));
  std::printf("%-18s %10s %10s %12s %10s %8s %s\n", "predicate", "matches", "ours s",
              "parse+ours s", "sqlite s", "ratio", "(>= 3x)");
  for (const Predicate& p : predicates) {
    auto filter = helvodb::Filter::from_json_text(p.filter_json);
    if (!filter) {
      std::fprintf(stderr, "%s\n", filter.error().c_str());
      return 1;
    }
    auto start = Clock::now();
    std::uint64_t ours = 0;
    for (const helvodb::JsonValue& payload : payloads) ours += filter->matches(payload) ? 1 : 0;
    const double ours_s = seconds_since(start);

    start = Clock::now();
    std::uint64_t parsed = 0;
    for (const std::string& t : texts) {
      // The parse sits inside the timed loop on purpose, giving the cost when only the text is at
      // hand.
      parsed += filter->matches(*tavlo::records::json::parse(t)) ? 1 : 0;
    }
    const double parse_s = seconds_since(start);

    const std::string sql = "SELECT count(*) FROM p WHERE " + p.sql_where;
    sqlite3_stmt* q = nullptr;
    check(sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr), db, "prepare query");
    start = Clock::now();
    // count(*) yields a single row, so this one step performs the whole table scan and the clock
    // around it covers the full query. Preparing the statement is left out of the time.
    check(sqlite3_step(q), db, "query");
    const auto theirs = static_cast<std::uint64_t>(sqlite3_column_int64(q, 0));
    const double sqlite_s = seconds_since(start);
    sqlite3_finalize(q);
    // Times are comparable only when all three runs found the same matches, so a difference ends
    // the bench before a ratio is printed.
    if (ours != theirs || parsed != ours) {
      std::fprintf(stderr, "%s: counts differ: ours %llu, parsed %llu, sqlite %llu\n", p.name,
                   static_cast<unsigned long long>(ours), static_cast<unsigned long long>(parsed),
                   static_cast<unsigned long long>(theirs));
      return 1;
    }
    // Here higher is better, the reverse of the statistics scan: 0.8 s for SQLite over 0.2 s for
    // matches is 4.0, which meets the 3x target.
    const double ratio = sqlite_s / ours_s;
    std::printf("%-18s %10llu %10.3f %12.3f %10.3f %7.1fx %s\n", p.name,
                static_cast<unsigned long long>(ours), ours_s, parse_s, sqlite_s, ratio,
                ratio >= 3.0 ? "met" : "MISSED");
  }
  // The LIKE algorithm alone: the byte DP over the titles, with no path lookup (the floor of
  // the predicate's cost in this design).
  std::vector<std::string> titles;
  // The titles are copied out before the clock starts, which keeps the path lookup out of the
  // floor.
  titles.reserve(count);
  for (const helvodb::JsonValue& payload : payloads)
    titles.push_back(payload.find("title")->as_string());
  const auto start = Clock::now();
  std::uint64_t dp_hits = 0;
  for (const std::string& t : titles)
    dp_hits += helvodb::like_match(t, "%needle%omega%", false) ? 1 : 0;
  std::printf("LIKE floor (byte DP alone over the titles): %.3f s, %llu matches\n",
              seconds_since(start), static_cast<unsigned long long>(dp_hits));
  sqlite3_close(db);
  // The scan uses 100,000 points with or without --quick, and its result becomes the exit status.
  return statistics_scan(100'000);
}
