// UNION, UNION ALL, INTERSECT and EXCEPT: the one merge (`apply_set_operation`) against a plain
// reference written here over seeded random row lists with repeated ids and tied scores, and
// compound statements at the collection's entry against the same reference over the branches'
// rows worked out from the points themselves. The seed is printed; HELVODB_SET_SEED repeats a run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "helvodb/exec/compound_query.h"
#include "select_fixture.h"

namespace helvodb::exec {
namespace {

using helvoql::SetOperator;
using testing::SelectFixture;

std::uint64_t seed_of_run() {
  if (const char* fixed = std::getenv("HELVODB_SET_SEED")) return std::strtoull(fixed, nullptr, 10);
  return std::random_device{}();
}

// A row with a tag naming which input row it is, so a test sees which of two rows of one id won.
SearchResult row(std::uint64_t id, float score, const std::string& tag) {
  SearchResult r;
  r.point.id = id;
  r.point.payload = JsonValue(tag);
  r.score = score;
  return r;
}

// The merge rules written out plainly, by linear search: Union keeps an id's first place, a
// later left row replacing it and a right row only with a strictly higher score; Intersect emits,
// for each left row whose id the right side holds, the last such right row when it scores
// strictly higher, else the left row; Except keeps the left rows whose id the right side lacks.
// Then a stable sort by score, highest first.
Rows reference_merge(const Rows& left, const Rows& right, SetOperator op) {
  const auto slot_of = [](const Rows& rows, std::uint64_t id) -> const SearchResult* {
    const SearchResult* found = nullptr;
    for (const SearchResult& r : rows) {
      if (r.point.id == id) found = &r;
    }
    return found;
  };
  Rows out;
  switch (op) {
    case SetOperator::UnionAll:
      out = left;
      out.insert(out.end(), right.begin(), right.end());
      break;
    case SetOperator::Union:
      for (const SearchResult& r : left) {
        auto at =
            std::ranges::find(out, r.point.id, [](const SearchResult& x) { return x.point.id; });
        if (at == out.end()) {
          out.push_back(r);
        } else {
          *at = r;
        }
      }
      for (const SearchResult& r : right) {
        auto at =
            std::ranges::find(out, r.point.id, [](const SearchResult& x) { return x.point.id; });
        if (at == out.end()) {
          out.push_back(r);
        } else if (r.score > at->score) {
          *at = r;
        }
      }
      break;
    case SetOperator::Intersect:
      for (const SearchResult& r : left) {
        const SearchResult* other = slot_of(right, r.point.id);
        if (other == nullptr) continue;
        out.push_back(other->score > r.score ? *other : r);
      }
      break;
    case SetOperator::Except:
      for (const SearchResult& r : left) {
        if (slot_of(right, r.point.id) == nullptr) out.push_back(r);
      }
      break;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SearchResult& a, const SearchResult& b) { return a.score > b.score; });
  return out;
}

std::string describe(const Rows& rows) {
  std::string out;
  for (const SearchResult& r : rows) {
    out += std::to_string(r.point.id) + ":" + std::to_string(r.score) + ":" +
           (r.point.payload && r.point.payload->is_string() ? r.point.payload->as_string() : "-") +
           " ";
  }
  return out;
}

// Union's rows of one score come in no defined order, so each run of equal scores is compared
// as a sorted list; every other operator's order is compared as it stands.
void expect_same_rows(Rows got, Rows want, SetOperator op, const std::string& context) {
  if (op == SetOperator::Union) {
    const auto by_score_then_id = [](const SearchResult& a, const SearchResult& b) {
      if (a.score != b.score) return a.score > b.score;
      return a.point.id < b.point.id;
    };
    std::ranges::sort(got, by_score_then_id);
    std::ranges::sort(want, by_score_then_id);
  }
  EXPECT_EQ(describe(got), describe(want)) << context;
}

const SetOperator kOperators[] = {SetOperator::Union, SetOperator::UnionAll, SetOperator::Intersect,
                                  SetOperator::Except};

TEST(SetOperationTest, MergeMatchesTheReferenceOnSeededRows) {
  const std::uint64_t seed = seed_of_run();
  std::cout << "set operation seed " << seed << " (HELVODB_SET_SEED repeats it)\n";
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 400; ++round) {
    // Few ids and few scores, so repeated ids and tied scores are the common case.
    const std::uint64_t ids = 1 + rng() % 12;
    const auto make = [&](char side) {
      Rows rows;
      const std::size_t n = rng() % 10;
      for (std::size_t i = 0; i < n; ++i) {
        rows.push_back(row(rng() % ids, static_cast<float>(rng() % 4) / 4.0F,
                           std::string(1, side) + std::to_string(i)));
      }
      return rows;
    };
    const Rows left = make('L');
    const Rows right = make('R');
    for (const SetOperator op : kOperators) {
      const std::string context = "seed " + std::to_string(seed) + " round " +
                                  std::to_string(round) + " op " +
                                  std::to_string(static_cast<int>(op)) + "\nleft  " +
                                  describe(left) + "\nright " + describe(right);
      expect_same_rows(apply_set_operation(left, right, op), reference_merge(left, right, op), op,
                       context);
    }
  }
}

// Compound statements at the collection's entry: each branch's rows worked out from the points,
// merged by the reference left to right, cut by the first SELECT's LIMIT. Rows without a vector
// search all score 1.0, so the multiset of ids is what the operators decide.
TEST(SetOperationTest, CompoundStatementsMatchTheReference) {
  const std::uint64_t seed = seed_of_run();
  std::cout << "compound statement seed " << seed << " (HELVODB_SET_SEED repeats it)\n";
  std::mt19937_64 rng(seed);
  SelectFixture fx(testing::select_config(2));
  struct Doc {
    std::uint64_t id;
    std::string cat;
    int n;
  };
  std::vector<Doc> docs;
  std::vector<Point> points;
  for (std::uint64_t id = 1; id <= 120; ++id) {
    Doc d{id, std::string(1, static_cast<char>('a' + rng() % 4)), static_cast<int>(rng() % 50)};
    points.push_back(
        SelectFixture::point(id, {static_cast<float>(id), 0.0F},
                             "{\"cat\":\"" + d.cat + "\",\"n\":" + std::to_string(d.n) + "}"));
    docs.push_back(d);
  }
  fx.upsert(std::move(points));

  struct Branch {
    std::string where;
    std::vector<std::uint64_t> ids;
  };
  const auto branch = [&]() {
    Branch b;
    const std::string cat(1, static_cast<char>('a' + rng() % 4));
    const int bound = static_cast<int>(rng() % 50);
    switch (rng() % 3) {
      case 0:
        b.where = "cat = '" + cat + "'";
        for (const Doc& d : docs) {
          if (d.cat == cat) b.ids.push_back(d.id);
        }
        break;
      case 1:
        b.where = "n < " + std::to_string(bound);
        for (const Doc& d : docs) {
          if (d.n < bound) b.ids.push_back(d.id);
        }
        break;
      default:
        b.where = "n >= " + std::to_string(bound) + " AND cat != '" + cat + "'";
        for (const Doc& d : docs) {
          if (d.n >= bound && d.cat != cat) b.ids.push_back(d.id);
        }
        break;
    }
    return b;
  };
  const auto rows_of = [](const std::vector<std::uint64_t>& ids) {
    Rows rows;
    for (const std::uint64_t id : ids) rows.push_back(row(id, 1.0F, ""));
    return rows;
  };
  const char* const kWords[] = {"UNION", "UNION ALL", "INTERSECT", "EXCEPT"};
  for (int round = 0; round < 60; ++round) {
    const Branch first = branch();
    // The first SELECT's LIMIT cuts the merge (none: nothing is cut, not the default 10); a
    // LIMIT on a later SELECT is that branch's, replaced by 100000.
    const bool limited = rng() % 2 == 0;
    const std::size_t limit = 1 + rng() % 150;
    std::string text = "SELECT * FROM c WHERE " + first.where +
                       (limited ? " LIMIT " + std::to_string(limit) : std::string());
    Rows want = rows_of(first.ids);
    const std::size_t more = 1 + rng() % 2;
    for (std::size_t i = 0; i < more; ++i) {
      const std::size_t op = rng() % 4;
      const Branch next = branch();
      text += std::string(" ") + kWords[op] + " SELECT * FROM c WHERE " + next.where + " LIMIT 1";
      want = reference_merge(want, rows_of(next.ids), kOperators[op]);
    }
    std::vector<std::uint64_t> want_ids;
    for (const SearchResult& r : want) want_ids.push_back(r.point.id);
    std::vector<std::uint64_t> got = fx.ids(text);
    std::ranges::sort(got);
    std::ranges::sort(want_ids);
    if (!limited || limit >= want_ids.size()) {
      EXPECT_EQ(got, want_ids) << "seed " << seed << ": " << text;
      continue;
    }
    // Cut: `limit` of the merged rows, which ones among equal scores not being defined.
    EXPECT_EQ(got.size(), limit) << "seed " << seed << ": " << text;
    EXPECT_TRUE(std::ranges::includes(want_ids, got)) << "seed " << seed << ": " << text;
  }
}

}  // namespace
}  // namespace helvodb::exec
