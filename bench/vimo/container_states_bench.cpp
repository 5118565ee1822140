// List and movable-list states of a million elements beside the bare AggTree doing the same
// edits (the floor): random inserts, deletes, moves (a delete and an insert for the list and the
// floor) and index lookups, one seeded sequence for all three. Prints each phase's time and the
// state / floor ratio (target: within 2x).
//
//   bench_vimo_container_states [elements] [rounds]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "vimo/containers/list_state.h"
#include "vimo/containers/movable_list_state.h"
#include "vimo/core/arena.h"
#include "vimo/tree/agg_tree.h"

namespace {

using namespace vimo;

// Replays one pre-built edit sequence on three containers through a shared timing loop. make_edits
// fixes every index up front, so no random number is drawn while a clock runs. run walks the
// sequence phase by phase and hands each edit with its position to a lambda, which applies it to
// the container that run_floor, run_list or run_movable has built. Lookups return the value read
// and other edits return 0, so the checksums can be compared across containers. main keeps the
// fastest replay of each and prints it against the floor.
struct Edit {
  // The order matters: run compares these values with its phase numbers 0 to 3, and Phases::ms is
  // indexed the same way.
  enum Kind : std::uint8_t { insert, remove, move, lookup } kind;
  std::uint32_t a = 0;  // index (insert, remove, lookup) or from (move)
  std::uint32_t b = 0;  // to (move)
};

// Inserts building the list, then deletes, moves and lookups, at indexes valid in sequence.
std::vector<Edit> make_edits(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Edit> edits;
  std::size_t len = 0;
  const auto below = [&](std::size_t k) { return static_cast<std::uint32_t>(rng() % k); };
  // The length grows before the draw, so an index can equal the old length, which appends. The
  // first insert draws below(1), which is 0.
  for (std::size_t i = 0; i < n; ++i) edits.push_back({Edit::insert, below(++len), 0});
  // The draw uses the length before the decrement, so the last element can be removed too. With n
  // = 10, two removals leave 8 elements.
  for (std::size_t i = 0; i < n / 5; ++i) edits.push_back({Edit::remove, below(len--), 0});
  // The target may be len - 1: taking the element out leaves len - 1 others, and inserting at that
  // index appends.
  for (std::size_t i = 0; i < n / 5; ++i) edits.push_back({Edit::move, below(len), below(len)});
  for (std::size_t i = 0; i < n; ++i) edits.push_back({Edit::lookup, below(len), 0});
  return edits;
}

struct Phases {
  double ms[4] = {0, 0, 0, 0};
  std::int64_t checksum = 0;
};

// Expects the edits grouped by kind in enum order; an edit out of order would end its phase early
// and leave later edits unapplied. The clock is read once per phase, not per edit, to keep its
// cost out of the figures.
template <class Apply>
Phases run(const std::vector<Edit>& edits, Apply&& apply) {
  Phases out;
  std::size_t at = 0;
  for (int phase = 0; phase < 4; ++phase) {
    const auto t0 = std::chrono::steady_clock::now();
    while (at < edits.size() && edits[at].kind == phase) {
      // The position doubles as the inserted value and id. Inserts come first, so they get 0 to n
      // - 1 in every container.
      out.checksum += apply(edits[at], static_cast<std::int64_t>(at));
      ++at;
    }
    out.ms[phase] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  return out;
}

// Each value measures 1, so a sum over elements is their count and a position in the tree is a
// list index.
struct FloorTraits {
  using Elem = VimoValue;
  using Agg = std::size_t;
  static std::size_t measure(const VimoValue&) { return 1; }
  static void add(std::size_t& into, const std::size_t& next) { into += next; }
  static std::size_t len(const VimoValue&) { return 1; }
};
struct FloorUnit {
  static std::size_t of(std::size_t n) { return n; }
  static std::size_t to_offset(const VimoValue&, std::size_t n) { return n; }
  static std::size_t from_offset(const VimoValue&, std::size_t n) { return n; }
};

Phases run_floor(const std::vector<Edit>& edits) {
  AggTree<FloorTraits> tree;
  // Index i lies on the boundary between two elements, and the right bias picks the one starting
  // there. The result is dereferenced unchecked, so i must be below the current length.
  const auto leaf_at = [&](std::size_t i) {
    return tree.find_index<FloorUnit>(i, Bias::right)->cursor.leaf;
  };
  return run(edits, [&](const Edit& e, std::int64_t n) -> std::int64_t {
    switch (e.kind) {
      case Edit::insert:
        (void)tree.insert_at_index<FloorUnit>(e.a, VimoValue::from_i64(n));
        return 0;
      case Edit::remove:
        (void)tree.remove_leaf(leaf_at(e.a));
        return 0;
      case Edit::move: {
        // The target index counts positions after the removal: moving 0 to 2 in [a, b, c] gives
        // [b, c], then [b, c, a].
        VimoValue v = *tree.remove_leaf(leaf_at(e.a));
        (void)tree.insert_at_index<FloorUnit>(e.b, std::move(v));
        return 0;
      }
      case Edit::lookup:
        return *tree.get(leaf_at(e.a))->as_i64();
    }
    return 0;
  });
}

Phases run_list(const std::vector<Edit>& edits) {
  ListState list(ContainerIdx::from_index_and_type(0, ContainerType::list()));
  return run(edits, [&](const Edit& e, std::int64_t n) -> std::int64_t {
    switch (e.kind) {
      case Edit::insert:
        list.insert(e.a, VimoValue::from_i64(n),
                    IdFull{1, static_cast<Counter>(n), static_cast<Lamport>(n)});
        return 0;
      case Edit::remove:
        list.remove(e.a);
        return 0;
      case Edit::move: {
        ListElement moved = list.remove(e.a);
        // The element goes back under its own id; the move's position n is not used.
        list.insert(e.b, std::move(moved.value), moved.id);
        return 0;
      }
      case Edit::lookup:
        return *list.get(e.a).value.as_i64();
    }
    return 0;
  });
}

// n_values must cover every insert, since insert n reads the nth value. The arena is filled before
// run starts, so that cost is not timed.
Phases run_movable(const std::vector<Edit>& edits, std::size_t n_values) {
  SharedArena arena;
  StateContext ctx{arena};
  const ContainerIdx idx =
      arena.register_container(ContainerID::root("m", ContainerType::movable_list()));
  MovableListState list(idx);
  // The values sit in the arena's value table, as a transaction's ops would leave them.
  std::vector<VimoValue> values;
  for (std::size_t i = 0; i < n_values; ++i)
    values.push_back(VimoValue::from_i64(static_cast<std::int64_t>(i)));
  const auto base = static_cast<std::uint32_t>(arena.alloc_values(std::move(values)).first);
  return run(edits, [&](const Edit& e, std::int64_t n) -> std::int64_t {
    const IdFull id{1, static_cast<Counter>(n), static_cast<Lamport>(n)};
    switch (e.kind) {
      case Edit::insert: {
        // Slot base + n holds the integer n, the same value the other two containers insert at
        // this step.
        const auto v = base + static_cast<std::uint32_t>(n);
        (void)list.apply_local_op(Op{list_op::Insert{SliceRange{v, v + 1}, e.a}, 0, idx}, id, ctx);
        return 0;
      }
      case Edit::remove:
        (void)list.apply_local_op(
            Op{list_op::Delete{DeleteSpanWithId{ID{}, DeleteSpan{e.a, 1}}}, 0, idx}, id, ctx);
        return 0;
      case Edit::move: {
        // Moving an element onto its own index changes nothing, so the order still matches the
        // other two replays.
        if (e.a == e.b) return 0;
        // The move op names the element as well as its index, so its id is read before the list
        // changes.
        const IdLp elem = list.element_at(e.a).idlp();
        (void)list.apply_local_op(Op{list_op::Move{e.a, elem, e.b}, 0, idx}, id, ctx);
        return 0;
      }
      case Edit::lookup:
        return *list.get(e.a).as_i64();
    }
    return 0;
  });
}

void print(const char* name, const Phases& p, const Phases& floor) {
  double total = 0;
  double floor_total = 0;
  for (int i = 0; i < 4; ++i) {
    total += p.ms[i];
    floor_total += floor.ms[i];
  }
  // The ratio compares whole-run totals, not single phases; the floor's own row divides by itself.
  std::printf(
      "%-13s insert %8.1f  delete %7.1f  move %7.1f  lookup %7.1f  total %8.1f ms  (%.2fx floor)\n",
      name, p.ms[0], p.ms[1], p.ms[2], p.ms[3], total, total / floor_total);
}

// Keeps the faster of two runs.
void keep_best(Phases& best, const Phases& p, bool first) {
  double t = 0;
  double bt = 0;
  for (int i = 0; i < 4; ++i) {
    t += p.ms[i];
    bt += best.ms[i];
  }
  // The totals decide, and the whole record is copied, so the four times and the checksum come
  // from one round. Without the first flag, the zeroed initial record would beat every real time.
  if (first || t < bt) best = p;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  // At least one round runs, so the records printed below are always filled.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::vector<Edit> edits = make_edits(n, 42);
  // Rounds interleave the three, so that a busy machine slows them alike.
  Phases floor;
  Phases list;
  Phases movable;
  for (int r = 0; r < rounds; ++r) {
    keep_best(floor, run_floor(edits), r == 0);
    keep_best(list, run_list(edits), r == 0);
    keep_best(movable, run_movable(edits, n), r == 0);
  }
  std::printf("%zu elements: %zu inserts, %zu deletes, %zu moves, %zu lookups (best of %d)\n", n, n,
              n / 5, n / 5, n, rounds);
  print("AggTree floor", floor, floor);
  print("ListState", list, floor);
  print("MovableList", movable, floor);
  // Moves keep values, so the lookups of all three read the same values.
  if (list.checksum != floor.checksum || movable.checksum != floor.checksum) {
    std::fprintf(stderr, "the three replays disagree\n");
    return 1;
  }
  return 0;
}
