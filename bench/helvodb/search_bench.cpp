// Collection search beside established engines, one run, ratios with met/MISSED (never a
// failure):
//  - BM25 over 100,000 generated documents (50 to 500 words each, drawn by a seeded Zipf law from
//    the lower-case alphanumeric words of /usr/share/dict/american-english, so every engine splits
//    them alike) beside SQLite FTS5 (in-process, in memory, ORDER BY rank) and Xapian (in memory,
//    BM25 weighting): the build including its commit (target <= 1.0x FTS5), and the top 10 of
//    1-, 2- and 3-term OR queries by frequency band (median <= 0.5x FTS5 and <= 1.0x Xapian; p99
//    printed). overlap@10 is printed for information: the idf formulas differ.
//  - Collection::search with payloads beside the bare index search on the same random 384-d
//    vectors (target <= 1.3x).
//  - recall@10 of the Balanced quality on 10,000 random 384-d vectors against exact search
//    (target >= 0.95), beside the same graph walk alone: hnswlib built with the collection's
//    graph parameters (32 links, construction width 400) and searched at Balanced's width 160.
//
//   build/bin/bench_helvodb_search [--quick] [--text-only] [--recall-only]
//   (--quick: 20,000 documents and vectors; --text-only: the BM25 part alone)

#include <sqlite3.h>
#include <unistd.h>
#include <xapian.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "helvodb/collection/collection.h"
#include "helvodb/index/simd/distance.h"
#include "helvodb/text/bm25_index.h"

#ifdef TAVLO_WITH_HNSWLIB
#include <hnswlib/hnswlib.h>

#include <thread>
#endif

using Clock = std::chrono::steady_clock;

namespace {

// Runs `body` once on the monotonic clock, so a wall-clock change can't skew it. Results leave
// through the lambda's captures, which puts any copying or push_back done inside the body into the
// measured time.
double seconds_of(const std::function<void()>& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// `ours` and `theirs` are seconds, printed as milliseconds; lower is better and a ratio equal to
// the target is met. For instance 0.010 s against 0.025 s gives 0.400, which meets a target of
// 0.5.
void verdict(const char* what, double ours, double theirs, double target) {
  const double ratio = ours / theirs;
  std::printf("  %-46s %10.3f ms vs %10.3f ms  ratio %.3f (target <= %.1f) %s\n", what, ours * 1e3,
              theirs * 1e3, ratio, target, ratio <= target ? "met" : "MISSED");
}

// Returns sorted, distinct words, so the caller's seeded shuffle starts from the same order for
// the same dictionary. A file that can't be opened yields an empty list, which the caller turns
// into a skipped section.
std::vector<std::string> dictionary_words() {
  std::ifstream in("/usr/share/dict/american-english");
  std::set<std::string> words;
  std::string line;
  while (std::getline(in, line)) {
    std::string piece;
    auto flush = [&] {
      // One-letter pieces are dropped: "don't" is cut at the apostrophe and leaves only "don".
      if (piece.size() >= 2) words.insert(piece);
      piece.clear();
    };
    for (char ch : line) {
      const auto c = static_cast<unsigned char>(ch);
      // The unsigned cast keeps std::isalnum defined for bytes above 127, and the second test
      // rejects them whatever the locale says. A UTF-8 letter outside ASCII therefore ends the
      // word, as a space would.
      if (std::isalnum(c) && c < 128) {
        piece.push_back(static_cast<char>(std::tolower(c)));
      } else {
        flush();
      }
    }
    // A line normally ends in a letter, so without this call its last word would run into the
    // reset of `piece` and be lost.
    flush();
  }
  return {words.begin(), words.end()};
}

// Draws a rank from 0 to n-1 with weight 1/(rank+1), by inverting the running sum of the weights.
// `n` must be above zero because drawing reads the last sum.
class Zipf {
 public:
  explicit Zipf(std::size_t n) : cumulative_(n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) cumulative_[i] = sum += 1.0 / static_cast<double>(i + 1);
  }
  std::size_t operator()(std::mt19937_64& random) const {
    // With n = 3 the sums are 1, 1.5 and 1.833. A draw of 1.2 finds 1.5 as the first sum not below
    // it and returns rank 1; rank 0 takes any draw up to 1, about 55% of them.
    std::uniform_real_distribution<double> u(0.0, cumulative_.back());
    return static_cast<std::size_t>(
        std::lower_bound(cumulative_.begin(), cumulative_.end(), u(random)) - cumulative_.begin());
  }

 private:
  std::vector<double> cumulative_;
};

// Samples of one band and one term count, in seconds. The two overlaps are sums over the queries
// and become means only when divided by `queries` at printing.
struct Timings {
  std::vector<double> ours, fts5, xapian;
  double overlap_fts5 = 0, overlap_xapian = 0;
  std::size_t queries = 0;
};

// Sorts its own copy and takes a real sample without interpolation, rounding the index down. Of 40
// samples, p = 0.5 gives index 19 (19.5 cut) and p = 0.99 gives index 38, the second largest. `v`
// must not be empty.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Compares the lists as sets, so order within the top 10 doesn't count. Dividing by the longer
// list makes missing hits cost: 10 ids against 4, all shared, give 0.4. An empty `a` counts as
// full agreement.
double overlap(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  std::unordered_set<std::uint64_t> in(a.begin(), a.end());
  double n = 0;
  for (auto id : b) n += in.contains(id) ? 1 : 0;
  return a.empty() ? 1.0 : n / static_cast<double>(std::max(a.size(), b.size()));
}

void bm25_section(std::size_t docs_count) {
  const std::vector<std::string> words = dictionary_words();
  if (words.size() < 1000) {
    std::printf("BM25: /usr/share/dict/american-english missing (wamerican): skipped\n");
    return;
  }
  // This one generator drives the shuffle, the documents and later the query terms, in that order.
  // An added or removed draw changes everything generated after it.
  std::mt19937_64 rng(2024);
  std::vector<std::string> vocab = words;
  // A word's position in `vocab` becomes its Zipf rank. Shuffling stops the frequent ranks from
  // going to the alphabetically first words.
  std::shuffle(vocab.begin(), vocab.end(), rng);
  const Zipf zipf(vocab.size());
  std::vector<std::string> docs(docs_count);
  for (auto& d : docs) {
    const std::size_t len = std::uniform_int_distribution<std::size_t>(50, 500)(rng);
    for (std::size_t j = 0; j < len; ++j) {
      if (j) d.push_back(' ');
      d += vocab[zipf(rng)];
    }
  }
  std::printf("BM25 over %zu documents (%zu-word vocabulary)\n", docs_count, vocab.size());

  // Ours as a collection's upsert feeds it: batches of 1,000 texts, tokenised on the pool and
  // indexed together. Adding one document at a time is printed beside it.
  helvodb::Bm25Index ours(1.2f, 0.75f);
  const double ours_build = seconds_of([&] {
    constexpr std::size_t kBatch = 1000;
    for (std::size_t at = 0; at < docs.size(); at += kBatch) {
      std::vector<std::pair<std::uint64_t, std::string>> texts;
      // The last batch may be short, hence the min. Ids start at 1 because Xapian reserves
      // document id 0, and all three engines use i + 1 so that their hits can be compared
      // directly.
      for (std::size_t i = at; i < std::min(docs.size(), at + kBatch); ++i) {
        texts.emplace_back(i + 1, docs[i]);
      }
      ours.add_documents(helvodb::bm25_text_changes(texts));
    }
  });
  double ours_serial = 0;
  {
    // The inner scope frees this second index before the other engines are built.
    helvodb::Bm25Index one_by_one(1.2f, 0.75f);
    ours_serial = seconds_of([&] {
      for (std::size_t i = 0; i < docs.size(); ++i) one_by_one.add_document(i + 1, docs[i]);
    });
  }

  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(body, tokenize='ascii')", nullptr, nullptr,
               nullptr);
  const double fts5_build = seconds_of([&] {
    // One transaction around all the inserts, so FTS5 pays for a single commit, as the Xapian
    // build does.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(rowid, body) VALUES (?, ?)", -1, &insert, nullptr);
    for (std::size_t i = 0; i < docs.size(); ++i) {
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i + 1));
      // SQLITE_STATIC makes SQLite read the text in place instead of copying it, so `docs` must
      // stay unchanged while the statement uses it.
      sqlite3_bind_text(insert, 2, docs[i].data(), static_cast<int>(docs[i].size()), SQLITE_STATIC);
      sqlite3_step(insert);
      // A stepped statement has to be reset before its parameters can be bound again.
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  });

  Xapian::WritableDatabase xdb(std::string(), Xapian::DB_BACKEND_INMEMORY);
  const double xapian_build = seconds_of([&] {
    for (std::size_t i = 0; i < docs.size(); ++i) {
      Xapian::Document doc;
      std::size_t start = 0;
      const std::string& d = docs[i];
      // Splits at the single spaces the generator put between words, so no empty term reaches
      // add_term, which Xapian would refuse. A repeated word raises the term's count within the
      // document, which BM25 needs.
      while (start < d.size()) {
        std::size_t end = d.find(' ', start);
        if (end == std::string::npos) end = d.size();
        doc.add_term(d.substr(start, end - start));
        start = end + 1;
      }
      xdb.replace_document(static_cast<Xapian::docid>(i + 1), doc);
    }
    xdb.commit();
  });
  std::printf(
      "  build incl. commit: ours %.3f s (one document at a time: %.3f s), FTS5 %.3f s, Xapian "
      "%.3f s\n",
      ours_build, ours_serial, fts5_build, xapian_build);
  verdict("build incl. commit vs FTS5", ours_build, fts5_build, 1.0);

  sqlite3_stmt* search = nullptr;
  sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE t MATCH ? ORDER BY rank LIMIT 10", -1, &search,
                     nullptr);
  Xapian::Enquire enquire(xdb);
  // The arguments are k1, k2, k3, b and the minimum normalised length. k1 = 1.2 and b = 0.75 match
  // the values given to our index and the constants built into FTS5.
  enquire.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0));

  // Ranks from `lo` up to but not including `hi`. The draw below uses `hi - 1` because
  // uniform_int_distribution includes its upper bound.
  struct Band {
    const char* name;
    std::size_t lo, hi;
  };
  const Band bands[] = {{"frequent (ranks 0-99)", 0, 100},
                        {"middle (ranks 1,000-4,999)", 1000, 5000},
                        {"rare (ranks 20,000+)", 20000, vocab.size()}};
  const std::size_t per_shape = docs_count >= 100000 ? 40 : 20;
  for (const Band& band : bands) {
    for (std::size_t terms = 1; terms <= 3; ++terms) {
      Timings t;
      for (std::size_t q = 0; q < per_shape; ++q) {
        std::vector<std::string> qt;
        // Terms are drawn independently, so a query can hold the same word twice.
        for (std::size_t j = 0; j < terms; ++j)
          qt.push_back(
              vocab[std::uniform_int_distribution<std::size_t>(band.lo, band.hi - 1)(rng)]);
        std::string text, match;
        for (const auto& w : qt) {
          text += (text.empty() ? "" : " ") + w;
          // FTS5 reads words side by side as AND, so the OR is spelled out. The words red and fox
          // give `red fox` for our index and `"red" OR "fox"` here.
          match += (match.empty() ? "" : " OR ") + ("\"" + w + "\"");
        }
        std::vector<std::uint64_t> a, b, c;
        t.ours.push_back(seconds_of([&] {
          for (const auto& h : ours.search(text, 10)) a.push_back(h.point_id);
        }));
        t.fts5.push_back(seconds_of([&] {
          // `match` is bound without a copy and outlives its use, since the reset below ends the
          // statement's run within the same lambda.
          sqlite3_bind_text(search, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
          while (sqlite3_step(search) == SQLITE_ROW)
            b.push_back(static_cast<std::uint64_t>(sqlite3_column_int64(search, 0)));
          sqlite3_reset(search);
        }));
        t.xapian.push_back(seconds_of([&] {
          enquire.set_query(Xapian::Query(Xapian::Query::OP_OR, qt.begin(), qt.end()));
          // get_mset does the matching, so it belongs inside the timing; iterating the result
          // yields document ids.
          const Xapian::MSet m = enquire.get_mset(0, 10);
          for (auto it = m.begin(); it != m.end(); ++it) c.push_back(*it);
        }));
        t.overlap_fts5 += overlap(a, b);
        t.overlap_xapian += overlap(a, c);
        ++t.queries;
      }
      char label[96];
      std::snprintf(label, sizeof label, "%s, %zu term%s: median vs FTS5", band.name, terms,
                    terms > 1 ? "s" : "");
      verdict(label, percentile(t.ours, 0.5), percentile(t.fts5, 0.5), 0.5);
      std::snprintf(label, sizeof label, "%s, %zu term%s: median vs Xapian", band.name, terms,
                    terms > 1 ? "s" : "");
      verdict(label, percentile(t.ours, 0.5), percentile(t.xapian, 0.5), 1.0);
      std::printf(
          "    p99: ours %.3f ms, FTS5 %.3f ms, Xapian %.3f ms; overlap@10 with FTS5 %.2f, "
          "with Xapian %.2f\n",
          percentile(t.ours, 0.99) * 1e3, percentile(t.fts5, 0.99) * 1e3,
          percentile(t.xapian, 0.99) * 1e3, t.overlap_fts5 / t.queries,
          t.overlap_xapian / t.queries);
    }
  }
  // The statement goes first: sqlite3_close refuses to close a connection that still has
  // unfinalised statements.
  sqlite3_finalize(search);
  sqlite3_close(db);
}

// Seeded vectors of independent standard normal values.
class GaussianVectors {
 public:
  GaussianVectors(std::size_t dimension, std::uint64_t seed) : dimension_(dimension), rng_(seed) {}
  // Continues one random stream, so the order of calls decides the data: the sections draw their
  // points first and their queries after. The vectors are not scaled to unit length.
  std::vector<float> operator()() {
    std::vector<float> v(dimension_);
    for (float& x : v) x = dist_(rng_);
    return v;
  }

 private:
  std::size_t dimension_;
  std::mt19937_64 rng_;
  std::normal_distribution<float> dist_{0.0f, 1.0f};
};

// A folder of this run under the temporary directory, emptied.
std::filesystem::path bench_dir(const std::string& what) {
  // The process id keeps simultaneous runs out of each other's folders. remove_all accepts a path
  // that doesn't exist.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("bench_helvodb_" + what + "_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  return dir;
}

// A new cosine collection of `dimension` in `dir`; nothing (with the reason printed) on failure.
std::optional<helvodb::Collection> cosine_collection(const std::filesystem::path& dir,
                                                     std::size_t dimension) {
  helvodb::CollectionConfig config;
  config.name = "bench";
  config.dimension = dimension;
  config.metric = helvodb::DistanceMetric::Cosine;
  config.schema_version = helvodb::kCurrentSchemaVersion;
  auto made = helvodb::Collection::create(dir / "c", config);
  if (!made) {
    std::printf("collection creation failed: %s\n", made.error().message().c_str());
    return std::nullopt;
  }
  return std::move(*made);
}

void collection_section(std::size_t points_count) {
  namespace fs = std::filesystem;
  constexpr std::size_t kDim = 384;
  const fs::path dir = bench_dir("search");
  auto made = cosine_collection(dir, kDim);
  if (!made) return;
  helvodb::Collection& c = *made;
  GaussianVectors vec(kDim, 384);
  const double build = seconds_of([&] {
    // Batches of 10,000 bound the memory held by points waiting for the upsert. Vectors and
    // payloads are generated inside the timed body, so the printed build time includes them.
    for (std::size_t start = 0; start < points_count; start += 10000) {
      std::vector<helvodb::Point> batch;
      for (std::size_t i = start; i < std::min(points_count, start + 10000); ++i) {
        helvodb::Point p;
        p.id = i;
        p.vector = vec();
        tavlo::records::json::Object payload;
        payload.set("title", helvodb::JsonValue("note " + std::to_string(i)));
        payload.set("rank", helvodb::JsonValue(static_cast<std::uint64_t>(i % 100)));
        p.payload = helvodb::JsonValue(std::move(payload));
        batch.push_back(std::move(p));
      }
      if (auto r = c.upsert(std::move(batch)); !r) {
        std::printf("upsert failed: %s\n", r.error().message().c_str());
        return;
      }
    }
  });
  std::printf("Collection::search over %zu x %zu (built in %.1f s)\n", points_count, kDim, build);
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 200; ++i) queries.push_back(vec());
  for (const auto& q : queries) (void)c.search(q, 10);  // warm
  std::vector<double> full, bare;
  for (const auto& q : queries) {
    // Reaches the graph index inside the collection and skips the payload work. Timing both
    // searches back to back for each query spreads slow drift of the machine over both sides.
    bare.push_back(seconds_of([&] {
      c.index->read([&](const std::unique_ptr<helvodb::HnswIndex>& i) { return i->search(q, 10); });
    }));
    full.push_back(seconds_of([&] { (void)c.search(q, 10); }));
  }
  verdict("Collection::search (payloads) vs bare index, median", percentile(full, 0.5),
          percentile(bare, 0.5), 1.3);
  std::printf("    p99: collection %.3f ms, bare %.3f ms\n", percentile(full, 0.99) * 1e3,
              percentile(bare, 0.99) * 1e3);
  fs::remove_all(dir);
}

// Accumulates in double to limit rounding over many values. {3, 4} has a squared norm of 25 and
// becomes {0.6, 0.8}. The input needs a non-zero value, as the inverse of a zero norm is infinite.
std::vector<float> normalised(std::vector<float> v) {
  double norm = 0;
  for (const float x : v) norm += static_cast<double>(x) * x;
  const auto inv = static_cast<float>(1.0 / std::sqrt(norm));
  for (float& x : v) x *= inv;
  return v;
}

// Scores every pair by brute force to get the true top 10, then passes the same queries through
// `recall_of` for the collection and, where built in, hnswlib. The sizes are fixed, so `--quick`
// doesn't shrink this part.
void recall_section() {
  namespace fs = std::filesystem;
  constexpr std::size_t kDim = 384;
  constexpr std::size_t kPoints = 10000;
  constexpr std::size_t kQueries = 200;
  constexpr std::size_t kK = 10;
  GaussianVectors vec(kDim, 384);
  std::vector<std::vector<float>> data;
  for (std::size_t i = 0; i < kPoints; ++i) data.push_back(vec());
  std::vector<std::vector<float>> queries;
  for (std::size_t i = 0; i < kQueries; ++i) queries.push_back(vec());
  std::vector<std::vector<std::uint64_t>> exact;
  for (const auto& q : queries) {
    std::vector<std::pair<float, std::uint64_t>> scored;
    for (std::size_t i = 0; i < kPoints; ++i) {
      scored.emplace_back(helvodb::simd_distance(helvodb::DistanceMetric::Cosine, q, data[i]), i);
    }
    // Sorted in descending order because this function's cosine result is larger for closer
    // vectors. Only the first kK places are put in order.
    std::partial_sort(scored.begin(), scored.begin() + kK, scored.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::uint64_t> top;
    for (std::size_t i = 0; i < kK; ++i) top.push_back(scored[i].second);
    exact.push_back(std::move(top));
  }
  // `run` takes a query's index and returns ids; their order doesn't matter. The divisor is 10 x
  // 200 = 2,000, so 1,900 true neighbours found give 0.95.
  const auto recall_of = [&](const std::function<std::vector<std::uint64_t>(std::size_t)>& run) {
    double found = 0;
    for (std::size_t q = 0; q < kQueries; ++q) {
      const std::unordered_set<std::uint64_t> want(exact[q].begin(), exact[q].end());
      for (const auto id : run(q)) found += want.contains(id) ? 1 : 0;
    }
    return found / static_cast<double>(kK * kQueries);
  };

  const fs::path dir = bench_dir("recall");
  auto made = cosine_collection(dir, kDim);
  if (!made) return;
  std::vector<helvodb::Point> points;
  for (std::size_t i = 0; i < kPoints; ++i) {
    // The id is the vector's index in `data`, the same numbering `exact` uses, so hits need no
    // translation.
    points.push_back(helvodb::Point{i, data[i], std::nullopt, std::nullopt});
  }
  if (auto r = made->upsert(std::move(points)); !r) {
    std::printf("recall: upsert failed: %s\n", r.error().message().c_str());
    return;
  }
  const auto collection_run = [&](helvodb::SearchQuality quality) {
    // `quality` is captured by value because the returned lambda outlives this call's parameter;
    // the rest refers to locals of the section.
    return [&, quality](std::size_t q) {
      std::vector<std::uint64_t> ids;
      // A failed search returns no ids and so counts as zero recall for that query.
      if (auto rows = made->search(
              queries[q], kK, requested_search(kK, helvodb::SearchParams{.quality = quality}))) {
        for (const auto& r : *rows) ids.push_back(r.point.id);
      }
      return ids;
    };
  };
  const double balanced = recall_of(collection_run(helvodb::quality::Balanced{}));
  const double accurate = recall_of(collection_run(helvodb::quality::Accurate{}));
  std::printf("recall@10 on %zu random %zu-d vectors, %zu queries, against exact search\n", kPoints,
              kDim, kQueries);
  std::printf("  ours Balanced %.4f (target >= 0.95) %s; Accurate %.4f\n", balanced,
              balanced >= 0.95 ? "met" : "MISSED", accurate);
#ifdef TAVLO_WITH_HNSWLIB
  // Inner product ranks like cosine only on unit vectors, which is why both the points and the
  // queries are normalised for hnswlib.
  hnswlib::InnerProductSpace space(kDim);
  hnswlib::HierarchicalNSW<float> peer(&space, kPoints, 32, 400, 100);
  std::vector<std::vector<float>> unit;
  for (const auto& v : data) unit.push_back(normalised(v));
  {
    std::vector<std::thread> pool;
    constexpr unsigned kThreads = 4;
    for (unsigned w = 0; w < kThreads; ++w) {
      pool.emplace_back([&, w] {
        // Each thread takes every fourth point: thread 1 adds 1, 5, 9 and so on, so no label is
        // added twice. The insertion order depends on scheduling, and the graph and its recall can
        // differ slightly between runs.
        for (std::size_t i = w; i < kPoints; i += kThreads) peer.addPoint(unit[i].data(), i);
      });
    }
    // The searches below need the finished graph, and destroying a thread that is still joinable
    // would terminate the program.
    for (auto& t : pool) t.join();
  }
  // The graph is built once and only the search width changes, so the second figure shows what a
  // wider walk gains on the same links.
  for (const std::size_t ef : {std::size_t{160}, std::size_t{512}}) {
    peer.setEf(ef);
    const double floor = recall_of([&](std::size_t q) {
      const auto query = normalised(queries[q]);
      auto heap = peer.searchKnn(query.data(), kK);
      std::vector<std::uint64_t> ids;
      // The queue gives the farthest hit first; recall ignores order, so the ids aren't reversed.
      while (!heap.empty()) {
        ids.push_back(heap.top().second);
        heap.pop();
      }
      return ids;
    });
    std::printf(
        "  floor: the graph walk alone (hnswlib, 32 links, construction 400) at width %zu: "
        "%.4f\n",
        ef, floor);
  }
#else
  std::printf("  floor: hnswlib not found, the graph walk alone is not measured\n");
#endif
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  bool text_only = false;
  bool recall_only = false;
  for (int i = 1; i < argc; ++i) {
    quick = quick || std::strcmp(argv[i], "--quick") == 0;
    text_only = text_only || std::strcmp(argv[i], "--text-only") == 0;
    recall_only = recall_only || std::strcmp(argv[i], "--recall-only") == 0;
  }
  // The size also sets the number of BM25 queries per shape: 40 at 100,000 documents, 20 under
  // `--quick`.
  const std::size_t n = quick ? 20000 : 100000;
  if (!recall_only) bm25_section(n);
  if (text_only) return 0;
  if (!recall_only) collection_section(n);
  recall_section();
  return 0;
}
