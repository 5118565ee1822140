// Text, list and movable-list diffs through the whole import and checkout path: replicas commit
// changes, take in each other's (calc_diff from the old to the new version, then apply_diff), and
// check out earlier versions with the reusable calculator.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/vimo_replicas.h"

namespace vimo {
namespace {

using testing::OpContents;
using testing::Replica;
using testing::ReplicaGroup;

// A value as text: maps by sorted key, lists in order.
std::string show(const VimoValue& v) {
  // A double prints with six decimals and an integer with none, so 2.0 gives 2.000000 and 2 gives
  // 2; values that differ only in numeric type compare unequal.
  if (v.is_null()) return "null";
  if (const bool* b = v.as_bool()) return *b ? "true" : "false";
  if (const double* d = v.as_double()) return std::to_string(*d);
  if (const std::int64_t* i = v.as_i64()) return std::to_string(*i);
  if (const std::string* s = v.as_string()) return "\"" + *s + "\"";
  if (const VimoList* list = v.as_list()) {
    std::string out = "[";
    for (const VimoValue& e : *list) out += show(e) + ",";
    return out + "]";
  }
  if (const VimoMap* m = v.as_map()) {
    // Copying into a std::map fixes the key order, so maps with equal content give equal text
    // whatever order they iterate in.
    const std::map<std::string, VimoValue> sorted(m->begin(), m->end());
    std::string out = "{";
    for (const auto& [key, e] : sorted) out += key + ":" + show(e) + ",";
    return out + "}";
  }
  return "?";
}

// Answers false for a success as well as for an error of another kind, so a forged op that is
// accepted fails the test too.
template <class T>
bool is_corruption(const VimoResult<T>& r) {
  return !r && r.error().template is<err::DecodeDataCorruptionError>();
}

// Inserts the forged change into `r`'s op log and answers the pass from r's state version to
// the new one.
VimoResult<DiffPassResult> diff_with(Replica& r, Change forged) {
  // The starting version has to be read before the insert. Read after it, both ends of the pass
  // would be the same version and the forged change would lie outside the range. Only calc_diff
  // runs afterwards, so the error under test does not come from applying a diff.
  const Frontiers before = r.frontiers();
  r.insert_changes({std::move(forged)});
  return r.calc_diff(before, r.frontiers());
}

class ReplicaDiffTest : public ::testing::Test {
 protected:
  // The group comes first because the initialisers below call group.root, and members are
  // initialised in declaration order.
  ReplicaGroup group{3};
  ContainerIdx text = group.root("text", ContainerType::text());
  ContainerIdx list = group.root("list", ContainerType::list());
  ContainerIdx map = group.root("map", ContainerType::map());
  ContainerIdx counter = group.root("counter", ContainerType::counter());
  ContainerIdx mlist = group.root("mlist", ContainerType::movable_list());

  void type(Replica& r, std::size_t pos, std::string_view s) {
    ASSERT_TRUE(r.commit({{text, r.insert_text(text, pos, s)}}));
  }
  // Every value and the text's styled content.
  std::string snapshot(Replica& r) {
    std::string out = r.text(text) + "|" + show(r.value(list)) + "|" + show(r.value(map)) + "|" +
                      show(r.value(counter)) + "|" + show(r.value(mlist)) + "|";
    StateContext ctx{r.arena()};
    // This part catches a style that differs while the plain text agrees: a bold "bcd" adds
    // bcd{bold=true;}.
    for (const auto& item : std::get<TextEventDiff>(r.state_of(text).to_diff(ctx)).delta.items()) {
      out += std::string(item.value.as_str()) + "{";
      for (const auto& [key, value] : item.attr) out += key + "=" + show(value) + ";";
      out += "}";
    }
    return out;
  }
};

TEST_F(ReplicaDiffTest, LinearImportCarriesTextAndListAsTyped) {
  Replica& a = group[0];
  Replica& b = group[1];
  type(a, 0, "héllo");
  type(a, 5, " 😀");
  ASSERT_TRUE(a.commit(a.delete_text(text, 1, 1)));
  ASSERT_TRUE(
      a.commit({{list, a.list_insert(list, 0, {VimoValue::from_i64(1), VimoValue::from_i64(2)})}}));
  ASSERT_TRUE(a.commit(a.list_delete(list, 0, 1)));
  EXPECT_EQ(a.text(text), "hllo 😀");

  // One chain from the empty version: the text diff is built from the ops, in Linear mode.
  const auto pass = a.calc_diff(Frontiers(), a.frontiers());
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->mode, DiffMode::linear);
  std::string inserted;
  for (const ContainerDiffEntry& entry : pass->entries) {
    if (entry.idx != text) continue;
    EXPECT_EQ(entry.diff_mode, DiffMode::linear);
    for (const RichtextDiffItem& item : std::get<RichtextRawDiff>(*entry.diff).items) {
      const auto& replace = std::get<richtext_diff::Replace>(item);
      // From the empty version there is nothing to remove, and the é that was typed and deleted
      // within the range must not show up as an insert followed by a delete.
      EXPECT_EQ(replace.del, 0u);
      inserted += std::get<TextChunk>(*replace.value).text.as_str();
    }
  }
  EXPECT_EQ(inserted, "hllo 😀");
  ASSERT_TRUE(b.import_from(a));
  EXPECT_EQ(snapshot(b), snapshot(a));
}

TEST_F(ReplicaDiffTest, ConcurrentMovesOfOneElementKeepTheLargerPeersPlace) {
  // Both import orders are run, on a fresh group each time, because the result must not depend on
  // which move arrives first.
  for (const bool smaller_first : {true, false}) {
    ReplicaGroup g(3);
    const ContainerIdx ml = g.root("mlist", ContainerType::movable_list());
    Replica& a = g[0];
    ASSERT_TRUE(a.commit({{ml, a.movable_insert(ml, 0,
                                                {VimoValue::string(std::string("x")),
                                                 VimoValue::string(std::string("y")),
                                                 VimoValue::string(std::string("z"))})}}));
    ASSERT_TRUE(g[1].import_from(a));
    ASSERT_TRUE(g[2].import_from(a));
    // Equal lamports: peer 3's move wins over peer 2's.
    ASSERT_TRUE(g[1].commit({{ml, g[1].movable_move(ml, 0, 2)}}));
    // Both replicas move from the same imported base, so the moves are concurrent. Alone, peer 2's
    // gives y, z, x and peer 3's gives y, x, z; the merge keeps x once, at index 1.
    ASSERT_TRUE(g[2].commit({{ml, g[2].movable_move(ml, 0, 1)}}));
    ASSERT_TRUE(a.import_from(g[smaller_first ? 1 : 2]));
    ASSERT_TRUE(a.import_from(g[smaller_first ? 2 : 1]));
    EXPECT_EQ(show(a.value(ml)), "[\"y\",\"x\",\"z\",]") << smaller_first;
    ASSERT_TRUE(g.sync_all());
    EXPECT_EQ(show(g[1].value(ml)), show(a.value(ml)));
    EXPECT_EQ(show(g[2].value(ml)), show(a.value(ml)));
  }
}

TEST_F(ReplicaDiffTest, ConcurrentTypingAtOnePlacePutsTheSmallerPeerFirstUninterleaved) {
  for (const bool a_first : {true, false}) {
    ReplicaGroup g(2);
    Replica& a = g[0];  // peer 1
    Replica& b = g[1];  // peer 2
    const ContainerIdx t = g.root("text", ContainerType::text());
    for (int i = 0; i < 3; ++i) {
      // Each letter is its own change, appended to the replica's own text. Replica b commits
      // before a in each round, yet a's run comes first in the result, so commit time does not
      // decide; and the runs stay whole, aaabbb and not ababab.
      ASSERT_TRUE(b.commit({{t, b.insert_text(t, static_cast<std::size_t>(i), "b")}}));
      ASSERT_TRUE(a.commit({{t, a.insert_text(t, static_cast<std::size_t>(i), "a")}}));
    }
    if (a_first) {
      ASSERT_TRUE(a.import_from(b));
      ASSERT_TRUE(b.import_from(a));
    } else {
      ASSERT_TRUE(b.import_from(a));
      ASSERT_TRUE(a.import_from(b));
    }
    EXPECT_EQ(a.text(t), "aaabbb");
    EXPECT_EQ(b.text(t), "aaabbb");
  }
}

TEST_F(ReplicaDiffTest, MarksTravelWithTheirText) {
  Replica& a = group[0];
  Replica& b = group[1];
  type(a, 0, "abcdef");
  // The end of the range is exclusive: 1 to 4 covers b, c and d.
  ASSERT_TRUE(a.commit(a.mark(text, 1, 4, "bold", VimoValue::from_bool(true))));
  ASSERT_TRUE(b.import_from(a));
  EXPECT_EQ(snapshot(b), snapshot(a));
  EXPECT_NE(snapshot(b).find("bcd{bold=true;}"), std::string::npos) << snapshot(b);
  // Concurrent typing inside and deleting across the styled range.
  type(b, 2, "XY");
  // Made before this replica has seen XY. It removes d, the last styled character, and e, the
  // first one after the style, while XY goes between b and c.
  ASSERT_TRUE(a.commit(a.delete_text(text, 3, 2)));
  ASSERT_TRUE(a.import_from(b));
  ASSERT_TRUE(b.import_from(a));
  EXPECT_EQ(a.text(text), b.text(text));
  EXPECT_EQ(snapshot(a), snapshot(b));
}

// A forged change of peer 2 that `make` builds for the replica holding "abc" (ids 1:0..2) and a
// concurrent local deletion of "b" (op id 1:3).
struct ForgedCase {
  const char* name;
  bool list;
  std::int64_t pos;
  std::int64_t len;
  ID target;
};

TEST_F(ReplicaDiffTest, ForgedOpsAreCorruptionErrorsFromTheDiff) {
  // The forger sees three elements, so a span of 5 from position 1 ends at 6 and a span of 2 from
  // position 2 ends at 4, both past 3. The other spans fit and only the id is wrong: 1:3 is the
  // deletion made by a, and no replica here is peer 7.
  const ForgedCase cases[] = {
      {"delete past the visible length", false, 1, 5, ID{1, 1}},
      {"delete naming a delete op", false, 2, 1, ID{1, 3}},
      {"delete naming ids never recorded", false, 0, 1, ID{7, 0}},
      {"list delete past the visible length", true, 2, 2, ID{1, 2}},
      {"list delete naming a delete op", true, 0, 1, ID{1, 3}},
  };
  for (const ForgedCase& c : cases) {
    ReplicaGroup g(2);
    Replica& a = g[0];
    Replica& forger = g[1];
    const ContainerIdx t = g.root("text", ContainerType::text());
    const ContainerIdx l = g.root("list", ContainerType::list());
    const ContainerIdx target = c.list ? l : t;
    if (c.list) {
      ASSERT_TRUE(a.commit({{l, a.list_insert(l, 0,
                                              {VimoValue::from_i64(1), VimoValue::from_i64(2),
                                               VimoValue::from_i64(3)})}}));
    } else {
      ASSERT_TRUE(a.commit({{t, a.insert_text(t, 0, "abc")}}));
    }
    // This import must come before the deletion by a: the forged change then depends on the
    // version with all three elements and is concurrent with op 1:3.
    ASSERT_TRUE(forger.import_from(a));
    ASSERT_TRUE(a.commit(c.list ? a.list_delete(l, 1, 1) : a.delete_text(t, 1, 1)));
    const Change forged = forger.make_change(
        {{target, list_op::Delete{DeleteSpanWithId{c.target, DeleteSpan{c.pos, c.len}}}}});
    EXPECT_TRUE(is_corruption(diff_with(a, forged))) << c.name;
  }
}

TEST_F(ReplicaDiffTest, ForgedInsertPastTheEndIsACorruptionError) {
  // Into an empty text, alone (a linear pass) and concurrently with local typing.
  for (const bool concurrent : {false, true}) {
    ReplicaGroup g(2);
    Replica& a = g[0];
    Replica& forger = g[1];
    const ContainerIdx t = g.root("text", ContainerType::text());
    if (concurrent) {
      ASSERT_TRUE(a.commit({{t, a.insert_text(t, 0, "abc")}}));
    }
    // The text is stored in the arena so that the op points at a real character and only its
    // position is wrong. The forger has imported nothing, so its text is empty in both runs and
    // position 7 is past the end.
    const StrAllocResult stored = g.arena().alloc_str("x");
    const Change forged = forger.make_change(
        {{t, list_op::InsertText{stored.slice, static_cast<std::uint32_t>(stored.unicode_start), 1,
                                 7}}});
    EXPECT_TRUE(is_corruption(diff_with(a, forged))) << concurrent;
  }
}

TEST_F(ReplicaDiffTest, AStyleEndWithoutItsStartIsACorruptionError) {
  Replica& a = group[0];
  type(a, 0, "abc");
  const Change forged = group[1].make_change({{text, list_op::StyleEnd{}}});
  EXPECT_TRUE(is_corruption(diff_with(a, forged)));
}

// Random concurrent edits of every tracked kind on three replicas, exchanged in random orders
// with duplicates; then checkouts to earlier versions and back.
TEST_F(ReplicaDiffTest, RandomConcurrentEditsConvergeAndCheckoutsRestore) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    ReplicaGroup g(3);
    const ContainerIdx t = g.root("text", ContainerType::text());
    const ContainerIdx l = g.root("list", ContainerType::list());
    const ContainerIdx m = g.root("map", ContainerType::map());
    const ContainerIdx c = g.root("counter", ContainerType::counter());
    const ContainerIdx ml = g.root("mlist", ContainerType::movable_list());
    std::mt19937 rng(seed);
    // Gives 0 to n - 1. The argument must be at least 1, since n - 1 wraps around for 0; callers
    // check the length first or pass len + 1.
    const auto pick = [&](std::size_t n) {
      return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    const char* pieces[] = {"a", "bc", "é", "😀", "xyz", "\n"};
    const auto values = [&](Replica& r) {
      StateContext ctx{r.arena()};
      std::string out = r.text(t) + "|" + show(r.value(l)) + "|" + show(r.value(m)) + "|" +
                        show(r.value(c)) + "|" + show(r.value(ml)) + "|";
      for (const auto& item : std::get<TextEventDiff>(r.state_of(t).to_diff(ctx)).delta.items()) {
        out += std::to_string(item.value.len_unicode()) + "{";
        for (const auto& [key, value] : item.attr) out += key + "=" + show(value);
        out += "}";
      }
      return out;
    };
    struct Saved {
      std::size_t replica;
      Frontiers at;
      std::string values;
    };
    std::vector<Saved> saved;
    for (int step = 0; step < 120; ++step) {
      const std::size_t who = pick(g.size());
      Replica& r = g[who];
      OpContents ops;
      switch (pick(7)) {
        case 5:
        case 6: {
          const VimoValue v = r.value(ml);
          const std::size_t len = v.as_list() ? v.as_list()->size() : 0;
          // An empty list allows only an insert; the other three kinds need an existing index.
          const std::size_t kind = len == 0 ? 0 : pick(4);
          if (kind == 0) {
            ops.emplace_back(ml, r.movable_insert(ml, pick(len + 1), {VimoValue::from_i64(step)}));
          } else if (kind == 1) {
            ops.emplace_back(ml, r.movable_delete(ml, pick(len)));
          } else if (kind == 2) {
            ops.emplace_back(ml, r.movable_set(ml, pick(len), VimoValue::from_i64(1000 + step)));
          } else {
            ops.emplace_back(ml, r.movable_move(ml, pick(len), pick(len)));
          }
          break;
        }
        case 0: {
          const std::size_t len = r.text(t).empty() ? 0 : r.richtext(t).len(PosUnit::unicode);
          if (len > 0 && pick(3) == 0) {
            const std::size_t at = pick(len);
            // The start is below len, so at least one character remains and pick gets at least 1.
            // The length is 1 to 3 but never runs past the end: at the last character the minimum
            // is 1 and one character goes.
            ops = r.delete_text(t, at, 1 + pick(std::min<std::size_t>(3, len - at)));
          } else {
            ops.emplace_back(t, r.insert_text(t, pick(len + 1), pieces[pick(6)]));
          }
          break;
        }
        case 1: {
          const std::size_t entities = r.richtext(t).len_entity();
          if (entities >= 2) {
            // The start runs from 0 to entities - 2 and the end from a + 1 to entities - 1, so the
            // range is never empty. With 4 entities and a = 2, pick(1) gives 0 and b is 3. Fewer
            // than 2 entities would leave the first pick nothing to choose from.
            const auto a = static_cast<std::uint32_t>(pick(entities - 1));
            const auto b = a + 1 + static_cast<std::uint32_t>(pick(entities - a - 1));
            ops = r.mark(t, a, b, pick(2) ? "bold" : "link", VimoValue::from_i64(step));
          }
          break;
        }
        case 2: {
          const std::size_t len = r.value(l).as_list() ? r.value(l).as_list()->size() : 0;
          if (len > 0 && pick(3) == 0) {
            const std::size_t at = pick(len);
            ops = r.list_delete(l, at, 1 + pick(std::min<std::size_t>(2, len - at)));
          } else {
            ops.emplace_back(l, r.list_insert(l, pick(len + 1), {VimoValue::from_i64(step)}));
          }
          break;
        }
        case 3:
          ops.emplace_back(
              m, Replica::map_set(
                     std::string(1, static_cast<char>('k' + pick(3))),
                     pick(4) == 0 ? std::nullopt : std::optional(VimoValue::from_i64(step))));
          break;
        default:
          // The subtraction is done on a double; on the unsigned pick it would wrap for 0 and 1.
          ops.emplace_back(c, Replica::counter_add(static_cast<double>(pick(5)) - 2));
      }
      // A mark drawn while the text has fewer than two entities leaves no ops, and such a step
      // commits nothing.
      if (!ops.empty()) {
        ASSERT_TRUE(r.commit(std::move(ops))) << seed << " step " << step;
      }
      if (pick(2) == 0) {
        const std::size_t from = pick(g.size());
        if (from != who) {
          ASSERT_TRUE(r.import_from(g[from])) << seed << " step " << step;
          if (pick(4) == 0) {
            ASSERT_TRUE(r.import_from(g[from]));  // nothing new the second time
          }
        }
      }
      // Saves at steps 7, 37, 67 and 97, after any import of the step, so a saved version can
      // contain concurrent changes of several peers.
      if (step % 30 == 7) saved.push_back(Saved{who, r.frontiers(), values(r)});
    }
    ASSERT_TRUE(g.sync_all()) << seed;
    const std::string final_values = values(g[0]);
    ASSERT_GE(saved.size(), 3u);
    for (std::size_t i = 1; i < g.size(); ++i) ASSERT_EQ(values(g[i]), final_values) << seed;
    // The sync gave the replicas the same history, so each can go to any saved version, including
    // one that another replica recorded. After the first, a checkout starts from the previous
    // saved version, not from the latest.
    for (const Saved& s : saved) {
      for (std::size_t i = 0; i < g.size(); ++i) {
        ASSERT_TRUE(g[i].checkout(s.at)) << seed;
        EXPECT_EQ(values(g[i]), s.values) << seed << " replica " << i;
      }
    }
    for (std::size_t i = 0; i < g.size(); ++i) {
      ASSERT_TRUE(g[i].checkout_to_latest()) << seed;
      EXPECT_EQ(values(g[i]), final_values) << seed << " replica " << i;
    }
  }
}

}  // namespace
}  // namespace vimo
