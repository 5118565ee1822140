// A power cut at every write and sync point of the stores' operations: after the cut the files
// hold what a file system may keep (tests/support/power_cut.h); reopening must show every
// acknowledged write, and the interrupted one old or new.

#include "support/power_cut.h"

#include <gtest/gtest.h>

#include <functional>

#include "crash_support.h"
#include "helvodb/core/log.h"
#include "helvodb/storage/frame_log.h"
#include "storage_helpers.h"
#include "support/temp_dir.h"

namespace helvodb::crash {
namespace {
namespace fs = std::filesystem;

// Runs a scripted list of store operations once to count the write and sync calls they make, then
// again for each of those calls with the power cut there. Setup finishes before a PowerCut watches
// the folder, so cuts fall only in the steps and the close after them. Two models run alongside:
// one holds the acknowledged steps, the other also the step the cut interrupted. Each cut is
// materialized into several folders, which are reopened and compared with both models. The last
// test does the same for a single atomic file replacement, without the models.
struct Step {
  std::string name;
  std::function<bool(Stores&)> run;    // true when acknowledged
  std::function<void(State&)> effect;  // what it changes once acknowledged
};

// Each scenario starts from the same durable state, made by `setup` without the model.
struct Scenario {
  // Must record in the State exactly what it stores, because both models of a cut run start from
  // that State.
  std::function<void(Stores&, State&)> setup;
  // Run in order on one Stores, so a later step may rely on an earlier one: the vector scenario
  // removes id 13, which a previous step stored.
  std::vector<Step> steps;
};

// `variants` is how many after-cut folders are drawn per cut, so a scenario with N calls reopens N
// times `variants` folders.
void run_scenario(const Scenario& scenario, int variants) {
  LogCapture quiet;  // the drop path logs the calls that fail after the cut
  std::mt19937 random(crash_seed());
  // A run without a cut counts the calls.
  int total = 0;
  {
    ScratchDir dir;
    Stores s{dir.path() / "c"};
    State state;
    scenario.setup(s, state);
    tavlo::testing::PowerCut count(s.dir);
    for (const Step& step : scenario.steps) ASSERT_TRUE(step.run(s)) << step.name;
    // Closed before the count is read, so that calls made while closing are cut points as well.
    s.close();
    total = count.calls();
  }
  // With a count of zero the loop below would run no cut at all and the test would pass having
  // checked nothing.
  ASSERT_GT(total, 0);
  for (int cut_at = 1; cut_at <= total; ++cut_at) {
    ScratchDir dir;
    Stores s{dir.path() / "c"};
    State committed;
    scenario.setup(s, committed);
    State interrupted = committed;
    std::string where;
    std::vector<fs::path> outs;
    {
      tavlo::testing::PowerCut cut(s.dir, cut_at);
      for (const Step& step : scenario.steps) {
        // The crash check comes first, so no step runs on a store whose power is already gone; a
        // step that reports failure ends the run too.
        if (cut.crashed() || !step.run(s)) {
          if (where.empty()) {
            where = "cut at call " + std::to_string(cut_at) + " during " + step.name;
            // Only the second model takes the unacknowledged step. For a cut in "batch and flush",
            // `committed` holds 1, 2, 3 and 10, while `interrupted` also has 11, 12 and the new
            // version of 1.
            step.effect(interrupted);
          }
          break;
        }
        // An acknowledged step goes into both models, so they never differ by more than the one
        // interrupted step.
        step.effect(committed);
        step.effect(interrupted);
      }
      // All steps were acknowledged, so both models are equal and the reopened folder has no
      // old-or-new choice left.
      if (where.empty()) where = "cut at call " + std::to_string(cut_at) + " after the last step";
      s.close();  // the drop path meets the failing calls too
      // Must happen while `cut` is alive, since it supplies the folder contents. The shared
      // generator moves on between variants, so they can differ.
      for (int v = 0; v < variants; ++v) {
        outs.push_back(dir.path() / ("after-" + std::to_string(v)));
        fs::create_directory(outs.back());
        cut.materialize(outs.back(), random);
      }
    }
    for (const fs::path& out : outs) {
      Stores reopened{out};
      ASSERT_TRUE(reopened.open()) << where;
      expect_state(reopened, committed, interrupted, where + " (" + out.filename().string() + ")");
      // Stops at the first bad folder, as further cuts would mostly repeat the same failure.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(PowerCutTest, VectorStoreOperations) {
  Scenario scenario;
  scenario.setup = [](Stores& s, State& state) {
    ASSERT_TRUE(s.open());
    for (std::uint64_t id = 1; id <= 3; ++id) {
      ASSERT_TRUE(s.vectors->store(id, vec(id)).has_value());
      state.vectors[id] = vec(id);
    }
    ASSERT_TRUE(s.vectors->write_index_file().has_value());
  };
  // The returned lambda copies `id` and `version`, because it runs long after this call has
  // returned.
  auto set = [](std::uint64_t id, int version) {
    return [id, version](State& st) { st.vectors[id] = vec(id, version); };
  };
  scenario.steps = {
      {"store", [](Stores& s) { return s.vectors->store(10, vec(10)).has_value(); }, set(10, 0)},
      {"batch and flush",
       [](Stores& s) {
         // Acknowledged only when the flush succeeds as well. The batch mixes two new ids with an
         // overwrite of id 1, which setup stored.
         return s.vectors->store_batch({{11, vec(11)}, {12, vec(12)}, {1, vec(1, 1)}})
                    .has_value() &&
                s.vectors->flush().has_value();
       },
       [](State& st) {
         st.vectors[11] = vec(11);
         st.vectors[12] = vec(12);
         st.vectors[1] = vec(1, 1);
       }},
      {"delete", [](Stores& s) { return s.vectors->remove(2).has_value(); },
       [](State& st) { st.vectors.erase(2); }},
      {"overwrite", [](Stores& s) { return s.vectors->store(11, vec(11, 2)).has_value(); },
       set(11, 2)},
      {"compaction", [](Stores& s) { return s.vectors->compact().has_value(); }, [](State&) {}},
      {"store after compaction",
       [](Stores& s) { return s.vectors->store(13, vec(13)).has_value(); }, set(13, 0)},
      {"checkpoint at reopen",
       [](Stores& s) {
         // Closing and opening happen under the same PowerCut, so their calls can be cut too. The
         // effect is empty: whatever the cut hits, no vector may change.
         s.close();
         return s.open();
       },
       [](State&) {}},
      {"delete after reopen", [](Stores& s) { return s.vectors->remove(13).has_value(); },
       [](State& st) { st.vectors.erase(13); }},
      {"index file", [](Stores& s) { return s.vectors->write_index_file().has_value(); },
       [](State&) {}},
  };
  run_scenario(scenario, 3);
}

TEST(PowerCutTest, PayloadStoreOperations) {
  Scenario scenario;
  scenario.setup = [](Stores& s, State& state) {
    ASSERT_TRUE(s.open());
    ASSERT_TRUE(s.payloads->store(1, payload(1)).has_value());
    state.payloads[1] = payload(1);
  };
  scenario.steps = {
      {"store", [](Stores& s) { return s.payloads->store(2, payload(2)).has_value(); },
       [](State& st) { st.payloads[2] = payload(2); }},
      {"batch",
       [](Stores& s) {
         return s.payloads->store_batch({{3, payload(3)}, {1, payload(1, 1)}}).has_value();
       },
       [](State& st) {
         st.payloads[3] = payload(3);
         st.payloads[1] = payload(1, 1);
       }},
      {"delete", [](Stores& s) { return s.payloads->remove(2).has_value(); },
       [](State& st) { st.payloads.erase(2); }},
      {"snapshot", [](Stores& s) { return s.payloads->write_snapshot().has_value(); },
       [](State&) {}},
      {"store after snapshot",
       [](Stores& s) { return s.payloads->store(4, payload(4)).has_value(); },
       [](State& st) { st.payloads[4] = payload(4); }},
      {"reopen",
       [](Stores& s) {
         s.close();
         return s.open();
       },
       [](State&) {}},
      {"second snapshot", [](Stores& s) { return s.payloads->write_snapshot().has_value(); },
       [](State&) {}},
      {"delete after reopen", [](Stores& s) { return s.payloads->remove(3).has_value(); },
       [](State& st) { st.payloads.erase(3); }},
  };
  run_scenario(scenario, 3);
}

TEST(PowerCutTest, AtomicWriteFileIsOldOrNew) {
  std::mt19937 random(crash_seed());
  // The two contents differ in letter and in length, so a mix of them or a shortened file equals
  // neither.
  const std::string first(5000, 'a');
  const std::string second(9000, 'b');
  int total = 0;
  {
    ScratchDir dir;
    ASSERT_TRUE(atomic_write_file(dir.path() / "edge_store.bin", first).has_value());
    tavlo::testing::PowerCut count(dir.path());
    ASSERT_TRUE(atomic_write_file(dir.path() / "edge_store.bin", second).has_value());
    total = count.calls();
  }
  // Goes one past the count, so the last round meets no cut and checks the completed write.
  for (int cut_at = 1; cut_at <= total + 1; ++cut_at) {
    ScratchDir dir;
    const fs::path target = dir.path() / "edge_store.bin";
    ASSERT_TRUE(atomic_write_file(target, first).has_value());
    bool acknowledged = false;
    std::vector<fs::path> outs;
    {
      tavlo::testing::PowerCut cut(dir.path(), cut_at);
      acknowledged = atomic_write_file(target, second).has_value();
      for (int v = 0; v < 4; ++v) {
        outs.push_back(dir.path() / ("after-" + std::to_string(v)));
        fs::create_directory(outs.back());
        cut.materialize(outs.back(), random);
      }
    }
    for (const fs::path& out : outs) {
      const std::string got = testing::read_bytes(out / "edge_store.bin");
      // Once success was reported the old content is no longer acceptable; without it either whole
      // content is, but nothing between.
      if (acknowledged) {
        EXPECT_EQ(got, second) << "cut at " << cut_at;
      } else {
        EXPECT_TRUE(got == first || got == second) << "cut at " << cut_at << ": " << got.size();
      }
    }
  }
}

}  // namespace
}  // namespace helvodb::crash
