// Documents editing one text at the same time and merging each other's updates in random orders
// (out of causal order too, so some changes wait for their dependencies), now and then reopening
// an older saved file of another document as a new peer (a branch forked from a past version):
// every peer must end equal to the others and to a document that took every change in one
// import. Each session runs with the text trackers that imports keep between merges, with every
// import running the full diff pass, and cold: every merge into a document freshly loaded from
// its snapshot, as a sync run meets it. With and without trackers, both warm and both cold must
// report the same events and export the same bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "dag_trace.h"
#include "doc_fixture.h"
#include "vimo/diff_calc/merge_trackers.h"
#include "vimo/doc/doc_internals.h"
#include "vimo/oplog/oplog.h"

namespace vimo::testing {
namespace {

struct Peer {
  VimoDoc doc;
  std::vector<DocumentEvent> events;
  PeerID id = 0;
};

// How imports meet the receiving document.
enum class Mode : std::uint8_t {
  kept,       // the document stays open and keeps its merge trackers
  full,       // the document stays open; every import runs the full diff pass
  cold,       // every import goes into the document freshly loaded from its snapshot (trackers on)
  cold_full,  // the same, every import running the full diff pass
};

bool keeps_trackers(Mode m) { return m == Mode::kept || m == Mode::cold; }
bool is_cold(Mode m) { return m == Mode::cold || m == Mode::cold_full; }

struct Session {
  std::vector<std::unique_ptr<Peer>> peers;
  std::string final_text;
};

struct Case {
  std::uint64_t seed;
  int peers;
};

// Names the cases by their fields (the default would print the struct's bytes, padding
// included, which differ from run to run).
void PrintTo(const Case& c, std::ostream* out) {
  *out << "seed " << c.seed << ", " << c.peers << " peers";
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return "Seed" + std::to_string(info.param.seed) + "Peers" + std::to_string(info.param.peers);
}

std::string letters(std::mt19937_64& rng, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('a' + rng() % 26);
  return out;
}

// The peer's document replaced by one loaded from `snapshot`, writing as `id`; its events are
// recorded from then on.
void open_doc(Peer& peer, const Blob& snapshot, PeerID id, Mode mode) {
  peer.doc = editing_doc(id);
  peer.id = id;
  peer.doc.inner()->merge_trackers.set_enabled(keeps_trackers(mode));
  if (!snapshot.empty()) {
    EXPECT_TRUE(peer.doc.import(snapshot).has_value());
  }
  Peer* raw = &peer;
  peer.doc.subscribe_root([raw](const DocumentEvent& e) { raw->events.push_back(e); });
}

// One random session; the same case gives the same ops in every mode.
Session run_session(const Case& c, Mode mode) {
  std::mt19937_64 rng(c.seed);
  Session s;
  for (int p = 0; p < c.peers; ++p) {
    auto peer = std::make_unique<Peer>(Peer{vimo_doc_new(), {}, 0});
    open_doc(*peer, {}, static_cast<PeerID>(p + 1), mode);
    s.peers.push_back(std::move(peer));
  }
  PeerID next_id = static_cast<PeerID>(c.peers + 1);
  std::vector<Blob> saved;  // files saved along the way, which a peer may reopen
  const auto import_into = [&](Peer& peer, const Blob& blob) {
    if (is_cold(mode)) {
      peer.doc.commit();
      open_doc(peer, export_or_throw(peer.doc, export_mode::Snapshot{}), peer.id, mode);
    }
    return peer.doc.import(blob).has_value();
  };
  struct Message {
    int to;
    Blob blob;
  };
  std::vector<Message> mailbox;
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const auto deliver = [&](std::size_t at) {
    const Message m = std::move(mailbox[at]);
    mailbox.erase(mailbox.begin() + static_cast<std::ptrdiff_t>(at));
    EXPECT_TRUE(import_into(*s.peers[m.to], m.blob));
  };

  for (int step = 0; step < 160; ++step) {
    const std::size_t roll = pick(100);
    Peer& peer = *s.peers[pick(s.peers.size())];
    if (roll < 50) {
      auto text = peer.doc.get_text("text");
      EXPECT_TRUE(text.has_value());
      const std::size_t len = static_cast<std::size_t>(text->len_in(PositionUnit::unicode));
      if (len == 0 || pick(3) != 0) {
        // Often at the very start or end, where the other peers insert too.
        const std::size_t kind = pick(4);
        const std::size_t at = kind == 0 ? 0 : kind == 1 ? len : pick(len + 1);
        EXPECT_TRUE(text->insert(at, letters(rng, 1 + pick(4)), PositionUnit::unicode));
      } else {
        // Across whatever lies there, the others' text included.
        const std::size_t at = pick(len);
        EXPECT_TRUE(text->remove(at, std::min(len - at, 1 + pick(6)), PositionUnit::unicode));
      }
      if (pick(4) != 0) peer.doc.commit();
    } else if (roll < 53) {
      // A file saved now, or an older one reopened as a new peer: a branch from a past version.
      peer.doc.commit();
      if (saved.empty() || pick(2) == 0) {
        saved.push_back(export_or_throw(peer.doc, export_mode::Snapshot{}));
      } else {
        open_doc(peer, saved[pick(saved.size())], next_id++, mode);
      }
    } else if (roll < 55) {
      // A change of another container now and then.
      set_key(peer.doc, "meta", "k" + std::to_string(pick(3)), VimoValue::from_i64(step));
      peer.doc.commit();
    } else if (roll < 80) {
      // Updates from the receiver's version (or everything, now and then), delivered later.
      const int to = static_cast<int>(pick(s.peers.size()));
      peer.doc.commit();
      const VersionVector since =
          pick(5) == 0 ? VersionVector() : s.peers[static_cast<std::size_t>(to)]->doc.oplog_vv();
      mailbox.push_back(Message{to, updates_since(peer.doc, since)});
    } else if (!mailbox.empty()) {
      deliver(pick(mailbox.size()));
    }
  }
  while (!mailbox.empty()) deliver(pick(mailbox.size()));
  // Everyone sends everyone what they lack: after the last sender, all hold everything.
  for (auto& peer : s.peers) peer->doc.commit();
  for (auto& from : s.peers) {
    for (auto& to : s.peers) {
      if (from != to) {
        EXPECT_TRUE(import_into(*to, updates_since(from->doc, to->doc.oplog_vv())));
      }
    }
  }
  s.final_text = text_of(s.peers.back()->doc, "text");
  return s;
}

// Both sessions' peers report the same events and export the same bytes.
void expect_same_events_and_bytes(Session& a_session, Session& b_session) {
  ASSERT_EQ(a_session.final_text, b_session.final_text);
  for (std::size_t p = 0; p < a_session.peers.size(); ++p) {
    Peer& a = *a_session.peers[p];
    Peer& b = *b_session.peers[p];
    ASSERT_EQ(a.events.size(), b.events.size()) << "peer " << p;
    for (std::size_t i = 0; i < a.events.size(); ++i) {
      const DocumentEvent& x = a.events[i];
      const DocumentEvent& y = b.events[i];
      EXPECT_EQ(x.trigger, y.trigger);
      EXPECT_EQ(x.from, y.from);
      EXPECT_EQ(x.to, y.to);
      ASSERT_EQ(x.containers.size(), y.containers.size()) << "peer " << p << ", event " << i;
      for (std::size_t k = 0; k < x.containers.size(); ++k) {
        EXPECT_EQ(x.containers[k].id, y.containers[k].id);
        EXPECT_TRUE(x.containers[k].diff == y.containers[k].diff)
            << "peer " << p << ", event " << i << ", container " << k;
      }
    }
    EXPECT_EQ(export_or_throw(a.doc, export_mode::Snapshot{}),
              export_or_throw(b.doc, export_mode::Snapshot{}))
        << "peer " << p;
    EXPECT_EQ(updates_since(a.doc, VersionVector()), updates_since(b.doc, VersionVector()))
        << "peer " << p;
  }
}

// The document's value without root containers that hold nothing: whether an empty root shows
// depends on which files a document was loaded from, not on the edits.
VimoMap filled_roots(VimoDoc& doc) {
  const VimoValue value = doc.get_deep_value();
  VimoMap out;
  for (const auto& [name, root] : *value.as_map()) {
    const VimoMap* map = root.as_map();
    if (map == nullptr || !map->empty()) out.emplace(name, root);
  }
  return out;
}

class MergeConvergence : public ::testing::TestWithParam<Case> {};

TEST_P(MergeConvergence, PeersAgreeWithEachOtherAndWithOneImport) {
  for (const Mode mode : {Mode::kept, Mode::cold}) {
    SCOPED_TRACE(is_cold(mode) ? "cold" : "warm");
    Session s = run_session(GetParam(), mode);
    for (auto& peer : s.peers) {
      EXPECT_EQ(text_of(peer->doc, "text"), s.final_text);
      EXPECT_EQ(peer->doc.oplog_vv(), s.peers[0]->doc.oplog_vv());
      EXPECT_EQ(filled_roots(peer->doc), filled_roots(s.peers[0]->doc));
    }
    VimoDoc whole = editing_doc(999);
    ASSERT_TRUE(whole.import(updates_since(s.peers[0]->doc, VersionVector())).has_value());
    EXPECT_EQ(text_of(whole, "text"), s.final_text);
    EXPECT_EQ(filled_roots(whole), filled_roots(s.peers[0]->doc));
  }
}

TEST_P(MergeConvergence, KeptTrackersChangeNoEventAndNoByte) {
  Session kept = run_session(GetParam(), Mode::kept);
  Session full = run_session(GetParam(), Mode::full);
  expect_same_events_and_bytes(kept, full);
}

// Into documents loaded from their snapshots the trackers start at a base below the merge's two
// versions instead of replaying the whole history; the events and the bytes stay those of the
// full pass.
TEST_P(MergeConvergence, ColdMergesChangeNoEventAndNoByte) {
  Session cold = run_session(GetParam(), Mode::cold);
  Session full = run_session(GetParam(), Mode::cold_full);
  expect_same_events_and_bytes(cold, full);
}

// ---- transaction DAGs ----
//
// The seeded DAGs of the concurrent benchmark (dag_trace.h), small: several authors in branch
// documents forked from saved past versions, merges of two or three parents, every merge into a
// document freshly loaded from its file. The trackers of such a merge start at the meet of the
// two versions (or below it) and only see the changes above it; the state they leave, and so
// every file saved after, must be byte for byte what the full pass leaves.

struct DagRun {
  std::vector<Blob> files;   // the receiver's file before each merge
  std::vector<Blob> finals;  // each open branch's snapshot and updates at the end
  std::vector<std::string> texts;
  // With events recorded: per merge, the receiver's events from its import on, and its text
  // right after the import.
  std::vector<std::shared_ptr<std::vector<DocumentEvent>>> events;
  std::vector<std::string> merged_texts;
};

VimoDoc load_branch(const Blob& snapshot, PeerID id, bool trackers, bool arena_plans) {
  VimoDoc doc = editing_doc(id);
  doc.inner()->merge_trackers.set_enabled(trackers);
  doc.inner()->oplog.lock()->change_store().set_arena_plans(arena_plans);
  if (!snapshot.empty()) {
    EXPECT_TRUE(doc.import(snapshot).has_value());
  }
  return doc;
}

// Called after each merge with the receiver, its branch and the version it held before.
using AfterMerge = std::function<void(VimoDoc&, int, const VersionVector&)>;

// `cold`: every merge goes into the receiver freshly loaded from its file; otherwise the
// receiver stays open (and keeps its trackers). `arena_plans` off: every loaded block the DAG
// reaches is parsed rather than only its texts stored.
DagRun replay_cold(const bench::DagScript& script, bool trackers, bool cold = true,
                   bool arena_plans = true, const AfterMerge& after_merge = {},
                   bool record_events = false) {
  using bench::DagEvent;
  DagRun run;
  std::vector<std::optional<VimoDoc>> branches(script.branches);
  std::vector<PeerID> peers(script.branches, 0);
  std::vector<std::optional<Blob>> slots(script.slots);
  branches[0] = load_branch({}, 1, trackers, arena_plans);
  peers[0] = 1;
  EXPECT_TRUE(branches[0]->get_text("text")->insert(0, script.base, PositionUnit::unicode));
  branches[0]->commit();
  for (const DagEvent& e : script.events) {
    switch (e.kind) {
      case DagEvent::Kind::edit: {
        auto text = branches[e.branch]->get_text("text");
        if (e.removed > 0) {
          EXPECT_TRUE(text->remove(e.pos, e.removed, PositionUnit::unicode));
        }
        if (!e.inserted.empty()) {
          EXPECT_TRUE(text->insert(e.pos, e.inserted, PositionUnit::unicode));
        }
        branches[e.branch]->commit();
        break;
      }
      case DagEvent::Kind::save:
        slots[e.other] = export_or_throw(*branches[e.branch], export_mode::Snapshot{});
        if (e.evict >= 0) slots[e.evict].reset();
        break;
      case DagEvent::Kind::fork:
        peers[e.branch] = static_cast<PeerID>(e.peer);
        branches[e.branch] = load_branch(*slots[e.other], peers[e.branch], trackers, arena_plans);
        break;
      case DagEvent::Kind::merge: {
        VimoDoc& to = *branches[e.branch];
        const Blob blob = updates_since(*branches[e.other], to.oplog_vv());
        run.files.push_back(export_or_throw(to, export_mode::Snapshot{}));
        if (cold) {
          branches[e.branch] =
              load_branch(run.files.back(), peers[e.branch], trackers, arena_plans);
        }
        const VersionVector before = branches[e.branch]->oplog_vv();
        if (record_events) {
          auto sink = std::make_shared<std::vector<DocumentEvent>>();
          run.events.push_back(sink);
          branches[e.branch]->subscribe_root(
              [sink](const DocumentEvent& event) { sink->push_back(event); });
        }
        EXPECT_TRUE(branches[e.branch]->import(blob).has_value());
        if (record_events) run.merged_texts.push_back(text_of(*branches[e.branch], "text"));
        if (after_merge) after_merge(*branches[e.branch], e.branch, before);
        break;
      }
      case DagEvent::Kind::close:
        branches[e.branch].reset();
        for (const int slot : e.dropped) slots[slot].reset();
        break;
    }
  }
  for (auto& doc : branches) {
    if (!doc) continue;
    run.texts.push_back(text_of(*doc, "text"));
    run.finals.push_back(export_or_throw(*doc, export_mode::Snapshot{}));
    run.finals.push_back(updates_since(*doc, VersionVector()));
  }
  return run;
}

// The first place two runs differ, or nothing.
std::optional<std::string> first_difference(const DagRun& a, const DagRun& b) {
  if (a.files.size() != b.files.size()) return "the number of merges";
  for (std::size_t m = 0; m < a.files.size(); ++m) {
    if (a.files[m] != b.files[m]) return "the file saved before merge " + std::to_string(m);
  }
  if (a.finals != b.finals) return "the final exports";
  return std::nullopt;
}

std::optional<std::uint64_t> env_number(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::strtoull(text, nullptr, 10);
}

bench::DagScript small_dag(std::uint64_t seed, int authors) {
  bench::DagParams params;
  params.seed = seed;
  params.authors = authors;
  params.txns = 1500;
  return bench::make_dag_script(params);
}

// Replays the script of `seed` through the trackers and through the full pass, with every merge
// into the receiver freshly loaded from its file (`cold`) or into the receiver kept open: every
// text is the script's, and both save the same bytes.
void expect_trackers_save_what_full_pass_saves(std::uint64_t seed, int authors, bool cold) {
  const bench::DagScript script = small_dag(seed, authors);
  const DagRun kept = replay_cold(script, true, cold);
  const DagRun full = replay_cold(script, false, cold);
  for (const std::string& text : kept.texts) EXPECT_EQ(text, script.final_text);
  const std::optional<std::string> differs = first_difference(kept, full);
  EXPECT_FALSE(differs.has_value()) << *differs;
}

void expect_cold_saves_what_full_pass_saves(std::uint64_t seed, int authors) {
  expect_trackers_save_what_full_pass_saves(seed, authors, true);
}

// Replays the script of `seed` with the blocks a DAG load reaches parsed and with only their
// texts stored: the arena must end up the same, so every file saved is the same. Which texts
// can join (and so the ops and span rows saved) follows the order texts enter the arena and the
// storage each lands in, so storing a block's texts in another order, or not at all, shows up
// here as a difference in some later file.
void expect_arena_plans_save_what_parsing_saves(std::uint64_t seed, int authors, bool cold) {
  const bench::DagScript script = small_dag(seed, authors);
  const DagRun planned = replay_cold(script, true, cold, true);
  const DagRun parsed = replay_cold(script, true, cold, false);
  for (const std::string& text : planned.texts) EXPECT_EQ(text, script.final_text);
  const std::optional<std::string> differs = first_difference(planned, parsed);
  EXPECT_FALSE(differs.has_value()) << *differs;
}

// Runs `check` on fresh scripts for a few seconds (TAVLO_VIMO_DAG_SECONDS, else `seconds`), the
// first seed printed; TAVLO_VIMO_DAG_SEED replays one. Answers how many ran.
int for_fresh_scripts(double seconds, const std::function<void(std::uint64_t, int)>& check) {
  const std::optional<std::uint64_t> replay = env_number("TAVLO_VIMO_DAG_SEED");
  if (const auto set = env_number("TAVLO_VIMO_DAG_SECONDS")) seconds = static_cast<double>(*set);
  const std::uint64_t base = replay.value_or(std::random_device{}());
  std::cout << "base seed " << base << " (TAVLO_VIMO_DAG_SEED replays one seed)\n";
  const auto start = std::chrono::steady_clock::now();
  int runs = 0;
  for (std::uint64_t seed = base;; ++seed) {
    const int authors = 2 + static_cast<int>(seed % 2);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(authors) + " authors");
    check(seed, authors);
    ++runs;
    if (::testing::Test::HasFailure()) {
      std::cout << "failing seed " << seed << '\n';
      break;
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    if (replay || spent.count() >= seconds) break;
  }
  std::cout << runs << " scripts\n";
  return runs;
}

void expect_fresh_scripts_save_what_full_pass_saves(bool cold) {
  for_fresh_scripts(4, [&](std::uint64_t seed, int authors) {
    expect_trackers_save_what_full_pass_saves(seed, authors, cold);
  });
}

// A script where trackers fed in the order of a walk from the meet split one typed run in two
// pieces that the full pass keeps whole.
TEST(MergeConvergenceDags, ColdMergesSaveWhatTheFullPassSaves) {
  expect_cold_saves_what_full_pass_saves(8, 2);
}

TEST(MergeConvergenceDags, SeededColdMergesSaveWhatTheFullPassSaves) {
  expect_fresh_scripts_save_what_full_pass_saves(true);
}

// The same cold replays with each merge's events recorded: the diff every import hands the
// state (the first event after the import, and the rest up to the next merge), the text it
// leaves and every file saved after are the full pass's. Fresh scripts of two and three authors
// whose branches fork from past versions, so many merges lower the trackers' base below the
// meet; base seed printed, TAVLO_VIMO_DAG_SEED replays one.
void expect_cold_merges_hand_the_full_pass_diffs(std::uint64_t seed, int authors) {
  const bench::DagScript script = small_dag(seed, authors);
  const DagRun kept = replay_cold(script, true, true, true, {}, true);
  const DagRun full = replay_cold(script, false, true, true, {}, true);
  ASSERT_EQ(kept.events.size(), full.events.size());
  EXPECT_EQ(kept.merged_texts, full.merged_texts);
  for (std::size_t m = 0; m < kept.events.size(); ++m) {
    const std::vector<DocumentEvent>& a = *kept.events[m];
    const std::vector<DocumentEvent>& b = *full.events[m];
    ASSERT_EQ(a.size(), b.size()) << "merge " << m;
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].from, b[i].from) << "merge " << m << ", event " << i;
      EXPECT_EQ(a[i].to, b[i].to) << "merge " << m << ", event " << i;
      ASSERT_EQ(a[i].containers.size(), b[i].containers.size()) << "merge " << m << ", event " << i;
      for (std::size_t k = 0; k < a[i].containers.size(); ++k) {
        EXPECT_EQ(a[i].containers[k].id, b[i].containers[k].id);
        EXPECT_TRUE(a[i].containers[k].diff == b[i].containers[k].diff)
            << "merge " << m << ", event " << i << ", container " << k;
      }
    }
  }
  const std::optional<std::string> differs = first_difference(kept, full);
  EXPECT_FALSE(differs.has_value()) << *differs;
}

TEST(MergeConvergenceDags, SeededColdMergesHandTheFullPassDiffs) {
  const int runs = for_fresh_scripts(4, [](std::uint64_t seed, int authors) {
    expect_cold_merges_hand_the_full_pass_diffs(seed, authors);
  });
  EXPECT_GT(runs, 0);
}

// Scripts with merges whose full pass replays from the receiver's version itself: fast forwards
// (the new changes fork inside it and touch the text, which its part above the fork did not;
// seeds 4256202726, 3452874517) and new changes on two heads that all saw it whole (445141458).
// That pass feeds its tracker in the order of a walk from there; trackers fed in the whole
// history's order had split a run typed across a checked-out version (peer 2's 835..839 and
// 840..844, seen in part by a later change) where that pass keeps it whole, and saved other span
// rows for the same text.
TEST(MergeConvergenceDags, MergesFromTheReceiversVersionKeepTypedRunsWhole) {
  for (const std::uint64_t seed :
       {std::uint64_t{4256202726}, std::uint64_t{3452874517}, std::uint64_t{445141458}}) {
    const int authors = 2 + static_cast<int>(seed % 2);
    SCOPED_TRACE("seed " + std::to_string(seed));
    expect_cold_saves_what_full_pass_saves(seed, authors);
  }
}

// Branch documents kept open, each saved before it takes a merge: the save leaves the blocks it
// wrote held as bytes only. The full pass of the next merge walks the whole history and parses
// them, which appends their text to the arena; trackers kept since an earlier merge read only
// the new changes. A later local insert then followed other bytes than in the full pass and did
// not join the text typed before it, so the op log saved one op more (script 3, peer 6's change
// 258) and later files differed; scripts 5, 6 and 7 likewise. The texts were equal.
TEST(MergeConvergenceDags, WarmMergesAfterASaveParseWhatTheFullPassParses) {
  for (const std::uint64_t seed : {3, 5, 6, 7}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    expect_trackers_save_what_full_pass_saves(seed, 2 + static_cast<int>(seed % 2), false);
  }
}

// Kept trackers fed the changes since their last merge in the order of a walk from there: peer
// 6's run 63..80 whole, then peer 5's change whose author saw it up to 75, whose checkout cut
// the run in two leaves. The full pass replays the whole history, feeding peer 5's change
// between the two halves, and keeps the run one leaf (merge 34 of this script).
TEST(MergeConvergenceDags, WarmMergesFeedTheOrderOfTheWholeHistory) {
  expect_trackers_save_what_full_pass_saves(224391171, 3, false);
}

// A branch document kept open whose earlier merges all took the full pass (it has no trackers)
// saves, which leaves its blocks held as bytes, then takes a merge that starts trackers. Its DAG
// is loaded, so the walk that starts them parsed nothing, where the full pass parsed the saved
// blocks: the arena held 178 bytes less after merge 148, and the file saved before merge 159
// differed.
TEST(MergeConvergenceDags, TrackersStartedAfterASaveParseWhatTheFullPassParses) {
  expect_trackers_save_what_full_pass_saves(3846122725, 3, false);
}

TEST(MergeConvergenceDags, WarmMergesSaveWhatTheFullPassSaves) {
  expect_fresh_scripts_save_what_full_pass_saves(false);
}

TEST(MergeConvergenceDags, ArenaPlansSaveWhatParsingSaves) {
  for (const bool cold : {true, false}) {
    for (const std::uint64_t seed : {1, 2, 3, 8}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + (cold ? ", cold" : ", warm"));
      expect_arena_plans_save_what_parsing_saves(seed, 2 + static_cast<int>(seed % 2), cold);
    }
  }
}

TEST(MergeConvergenceDags, SeededArenaPlansSaveWhatParsingSaves) {
  for_fresh_scripts(4, [](std::uint64_t seed, int authors) {
    expect_arena_plans_save_what_parsing_saves(seed, authors, seed % 4 != 0);
  });
}

// What a walk hands out, piece by piece: the change, the op range and the version it saw.
using WalkPiece = std::tuple<ID, Counter, Counter, VersionVector>;

std::vector<WalkPiece> walk_pieces(CausalChangeIter walk) {
  std::vector<WalkPiece> out;
  while (auto item = walk.next()) {
    out.emplace_back(item->change.change().id, item->cnt, item->end, *item->current_vv);
  }
  return out;
}

struct ShortWalkCounts {
  int checked = 0;  // imports where the short walk was said to keep the whole walk's order
  int declined = 0;
  int checked_cold = 0;   // the same over the history freshly loaded, for a start all saw
  int split_in_part = 0;  // walks from a split node given while part of the history was stored
};

// After an import into `doc`, each version `recorded` (the one it held before the import, the
// one it held after its previous import, ...): where walk_above_in_whole_order gives a walk, it
// must hand out what the whole walk hands out above `recorded`, in the same order. So must the
// walk it gives over the document freshly loaded from its snapshot, after the blocks above
// `recorded` loaded as a merge loads them (the rest still stored, loaded as the walk's search
// and the walk itself look them up), where every change above `recorded` saw it whole (as a
// fresh merge's base): the whole walk over that file, built with all of it loaded, is the
// reference.
void expect_short_walks_match(VimoDoc& doc, const std::vector<VersionVector>& recorded,
                              ShortWalkCounts& counts) {
  const Blob snapshot = export_or_throw(doc, export_mode::Snapshot{});
  auto oplog = doc.inner()->oplog.lock();
  const VersionVector to_vv = oplog->dag().vv();
  for (const VersionVector& above : recorded) {
    if (above.empty() || !vv_includes(to_vv, above) || above == to_vv) continue;
    std::optional<std::vector<WalkPiece>> whole;
    const auto whole_walk = [&]() -> const std::vector<WalkPiece>& {
      if (!whole) {
        whole =
            walk_pieces(oplog->iter_causal_above(oplog->whole_history_walk(to_vv), above, to_vv));
      }
      return *whole;
    };
    // Against the whole walk over the same file with every block loaded before it is built: a
    // walk's order follows the runs as they were cut when it took its stretches, so one built
    // while its own lookups still load blocks (a run taken whole, cut later by a block holding a
    // change that depends inside it) hands the rest of that run out after what the cut part
    // readies, where a walk built after the loads stacks the two together. Cuts below `recorded`
    // made that late change which of its tops goes out last, and so the order of the changes
    // above it. Trackers started at a base stop at the first change that did not see it whole
    // and start over lower: only a walk whose changes all saw it is fed.
    std::optional<std::pair<std::vector<WalkPiece>, bool>> cold_whole;
    const auto cold_reference = [&]() -> const std::pair<std::vector<WalkPiece>, bool>& {
      if (!cold_whole) {
        VimoDoc loaded = load_branch(snapshot, 78, true, true);
        auto whole_oplog = loaded.inner()->oplog.lock();
        whole_oplog->look_up_as_whole_history_walk(to_vv);
        std::vector<WalkPiece> w = walk_pieces(
            whole_oplog->iter_causal_above(whole_oplog->whole_history_walk(to_vv), above, to_vv));
        const bool fed = std::ranges::all_of(
            w, [&](const WalkPiece& piece) { return vv_includes(std::get<3>(piece), above); });
        cold_whole.emplace(std::move(w), fed);
      }
      return *cold_whole;
    };
    {
      VimoDoc fresh = load_branch(snapshot, 77, true, true);
      auto cold = fresh.inner()->oplog.lock();
      cold->look_up_above(above, to_vv);
      if (std::optional<CausalChangeIter> walk = walk_above_in_whole_order(*cold, above, to_vv)) {
        const std::vector<WalkPiece> short_walk = walk_pieces(*std::move(walk));
        const auto& [w, fed] = cold_reference();
        if (fed) ++counts.checked_cold;
        EXPECT_TRUE(!fed || short_walk == w)
            << "the walk from the recorded version over the freshly loaded history differs";
        if (::testing::Test::HasFailure()) return;
      }
    }
    {
      // The walk from a split node alone, which walk_above_in_whole_order takes only where the
      // roots do not tell the order: its search loads blocks as it goes.
      VimoDoc fresh = load_branch(snapshot, 79, true, true);
      auto cold = fresh.inner()->oplog.lock();
      cold->look_up_above(above, to_vv);
      const bool in_part = !cold->dag().unparsed_vv().empty();
      if (std::optional<CausalChangeIter> walk = walk_from_split(*cold, above, to_vv)) {
        const std::vector<WalkPiece> split_walk = walk_pieces(*std::move(walk));
        const auto& [w, fed] = cold_reference();
        if (fed && in_part) ++counts.split_in_part;
        EXPECT_TRUE(!fed || split_walk == w)
            << "the walk from a split node over the freshly loaded history differs";
        if (::testing::Test::HasFailure()) return;
      }
    }
    std::optional<CausalChangeIter> walk = walk_above_in_whole_order(*oplog, above, to_vv);
    if (!walk) {
      ++counts.declined;
      continue;
    }
    ++counts.checked;
    const std::vector<WalkPiece> short_walk = walk_pieces(*std::move(walk));
    EXPECT_EQ(short_walk.size(), whole_walk().size());
    EXPECT_TRUE(short_walk == whole_walk()) << "the walk from the recorded version differs";
    if (::testing::Test::HasFailure()) return;
  }
}

// The versions below `to_vv` that a walk may start from besides the recorded ones: the base of
// trackers started afresh (the meet with `before`, and below it the version every newer change
// saw whole) and closed versions drawn at random (the versions of one to three of its IDs).
std::vector<VersionVector> other_starts(OpLog& oplog, const VersionVector& before,
                                        const VersionVector& to_vv, std::mt19937_64& rng) {
  std::vector<VersionVector> out;
  VersionVector meet = VersionVector::intersection(before, to_vv);
  out.push_back(meet);
  if (std::optional<VersionVector> seen = oplog.seen_by_all(std::move(meet), to_vv)) {
    if (oplog.dag().is_closed_version(*seen)) out.push_back(*std::move(seen));
  }
  const std::vector<IdSpan> spans = VersionVector::spans_above(to_vv, VersionVector());
  for (int draw = 0; draw < 3 && !spans.empty(); ++draw) {
    Frontiers ids;
    const int n = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) {
      const IdSpan& span = spans[rng() % spans.size()];
      const auto len = static_cast<std::uint64_t>(span.counter.norm_end() - span.counter.min());
      const ID id{span.peer, span.counter.min() + static_cast<Counter>(rng() % len)};
      ids.push(id);
    }
    if (std::optional<VersionVector> vv = oplog.dag().frontiers_to_vv(ids)) {
      out.push_back(*std::move(vv));
    }
  }
  return out;
}

// The warm replay of `script` (branch documents kept open, with trackers), checking the short
// walk at every merge from the version before it, from the one after the branch's previous
// merge and from the other starts above (drawn from `seed`).
void expect_short_walks_in_script(const bench::DagScript& script, std::uint64_t seed,
                                  ShortWalkCounts& counts) {
  std::map<int, VersionVector> last_import;
  std::mt19937_64 rng(seed);
  replay_cold(script, true, false, true, [&](VimoDoc& to, int branch, const VersionVector& before) {
    if (::testing::Test::HasFailure()) return;
    std::vector<VersionVector> recorded{before};
    if (const auto last = last_import.find(branch); last != last_import.end()) {
      recorded.push_back(last->second);
    }
    {
      auto oplog = to.inner()->oplog.lock();
      for (VersionVector& start : other_starts(*oplog, before, oplog->dag().vv(), rng)) {
        recorded.push_back(std::move(start));
      }
    }
    expect_short_walks_match(to, recorded, counts);
    last_import[branch] = to.oplog_vv();
  });
}

// Trackers skip the walk of the whole history where the walk from their recorded version (or,
// started afresh, from their base) hands the new changes out in its order. Fresh scripts (base seed
// printed; TAVLO_VIMO_DAG_SEED replays one), each checked against the whole walk at every merge.
TEST(MergeConvergenceDags, ShortWalksHandOutWhatTheWholeWalkHandsOut) {
  ShortWalkCounts counts;
  for_fresh_scripts(3, [&](std::uint64_t seed, int authors) {
    expect_short_walks_in_script(small_dag(seed, authors), seed, counts);
  });
  std::cout << counts.checked << " short walks checked, " << counts.declined << " declined, "
            << counts.checked_cold << " over a history loaded in part, " << counts.split_in_part
            << " from a split node found while part of it was stored\n";
  // Both answers occur in these scripts: a check that always declines proves nothing.
  EXPECT_GT(counts.checked, 0);
  EXPECT_GT(counts.declined, 0);
  EXPECT_GT(counts.checked_cold, 0);
  EXPECT_GT(counts.split_in_part, 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, MergeConvergence,
                         ::testing::Values(Case{1, 2}, Case{2, 2}, Case{3, 2}, Case{4, 3},
                                           Case{5, 3}, Case{6, 3}, Case{7, 4}, Case{8, 4},
                                           Case{9, 4}, Case{10, 3}),
                         case_name);

}  // namespace
}  // namespace vimo::testing
