// Replicas of one document edit every container kind at once and exchange what they did as the
// application and sync do: update blobs from the receiver's version (current or stale), update
// ranges, snapshots, shallow snapshots and snapshots at older versions, delivered in any order
// and more than once. Now and then all replicas meet, and one of them is reloaded from its own
// shallow snapshot (or full snapshot) and carries on from there. Every replica also checks out
// versions it or another replica went through and must see the value that version had, then
// return to the latest. At the end all values, version vectors and frontiers must be equal.
//
// Text and one map are edited through their handlers; lists, movable lists, trees, counters and
// the other maps through raw ops in the document's own transactions.
//
// Each run is seeded; a failure names its seed. TAVLO_VIMO_CONVERGENCE_SEED replays one seed,
// TAVLO_VIMO_CONVERGENCE_SECONDS sets how long the test keeps starting new runs (default 3).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../convergence/random_edits.h"
#include "doc_fixture.h"
#include "vimo/containers/richtext_container_state.h"

namespace vimo {
namespace {

using namespace testing;  // NOLINT: the fixture helpers
using convergence::below;
using convergence::between;
using convergence::chance;
using convergence::Kinds;
using convergence::LocalOp;
using convergence::RandomEdits;
using convergence::Rng;
using convergence::Target;

constexpr std::string_view kTextName = "doc";
constexpr std::string_view kMetaName = "meta";

// A root that holds nothing reads the same as one the state never made (reading a container
// makes an empty one), so roots are compared without the empty ones.
bool is_empty_root(const VimoValue& value) {
  if (const VimoMap* map = value.as_map()) return map->empty();
  if (const VimoList* list = value.as_list()) return list->empty();
  if (const std::string* text = value.as_string()) return text->empty();
  if (const double* number = value.as_double()) return *number == 0;
  return false;
}

std::string describe(const VimoValue& value) {
  std::ostringstream out;
  if (const VimoMap* roots = value.as_map()) {
    VimoMap kept;
    for (const auto& [name, root] : *roots) {
      if (!is_empty_root(root)) kept.emplace(name, root);
    }
    PrintTo(VimoValue::map(std::move(kept)), &out);
  } else {
    PrintTo(value, &out);
  }
  return out.str();
}

std::string describe(const VersionVector& vv) {
  std::map<PeerID, Counter> sorted(vv.entries().begin(), vv.entries().end());
  std::ostringstream out;
  for (const auto& [peer, end] : sorted) out << peer << ':' << end << ' ';
  return out.str();
}

std::optional<std::uint64_t> env_number(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::strtoull(text, nullptr, 10);
}

// How a blob was made; only for failure messages.
struct Delivery {
  Blob blob;
  std::string how;
};

// A version some replica's state was at, with the value it showed there.
struct Seen {
  Frontiers frontiers;
  VimoValue value;
};

struct Peer {
  VimoDoc doc;
  PeerID id = 0;
  bool auto_commit = false;
  // Loaded from a shallow snapshot: it cannot export a snapshot of an older version.
  bool shallow = false;
  std::vector<Delivery> inbox;
  // Versions this replica had (for stale update requests); reset when the group meets.
  std::vector<VersionVector> old_vvs;
};

// With shallow loads on (the default), replicas are reloaded from shallow snapshots and shallow
// snapshots and state-only exports are loaded as new documents;
// TAVLO_VIMO_CONVERGENCE_SHALLOW_LOADS=0 turns them off.
bool env_shallow_loads() {
  return env_number("TAVLO_VIMO_CONVERGENCE_SHALLOW_LOADS").value_or(1) != 0;
}

// TAVLO_VIMO_CONVERGENCE_VERBOSE=1 lists every step and delivery.
bool verbose() { return env_number("TAVLO_VIMO_CONVERGENCE_VERBOSE").value_or(0) != 0; }

class ReplicaRun {
 public:
  struct Options {
    bool shallow_loads = env_shallow_loads();
    int most_steps = static_cast<int>(env_number("TAVLO_VIMO_CONVERGENCE_STEPS").value_or(120));
    // Marks on the text, as raw style ops (its handler writes none).
    bool marks = true;
  };
  ReplicaRun(std::uint64_t seed, Options options)
      : rng_(seed), edits_(rng_, Kinds{false, true, true}), options_(options) {}

  void go() {
    const int replicas = between(rng_, 2, 4);
    for (int i = 0; i < replicas; ++i) {
      Peer& p = peers_.emplace_back();
      p.id = static_cast<PeerID>(i + 1);
      ASSERT_TRUE(p.doc.set_peer_id(p.id).has_value());
      p.auto_commit = chance(rng_, 0.5);
      if (p.auto_commit) p.doc.start_auto_commit();
      p.old_vvs.emplace_back();
      // A replica that never wrote would load the first snapshot it gets as its whole self;
      // these replicas all start with history of their own (the state may refuse every op of
      // an edit).
      do {
        ASSERT_NO_FATAL_FAILURE(edit(p));
      } while (p.doc.oplog_vv().empty());
    }
    const int most = options_.most_steps;
    const int steps = between(rng_, std::min(40, most), most);
    for (int step = 0; step < steps; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const int action = between(rng_, 0, 99);
      where_ = "step " + std::to_string(step) + " action " + std::to_string(action);
      Peer& p = peers_[below(rng_, peers_.size())];
      if (verbose()) std::cout << where_ << " on peer " << p.id << '\n';
      if (action < 40) {
        ASSERT_NO_FATAL_FAILURE(edit(p));
      } else if (action < 68) {
        ASSERT_NO_FATAL_FAILURE(send(p, other_than(p)));
      } else if (action < 90) {
        ASSERT_NO_FATAL_FAILURE(deliver_one(p));
      } else if (action < 97) {
        ASSERT_NO_FATAL_FAILURE(checkout_and_back(p));
      } else {
        ASSERT_NO_FATAL_FAILURE(meet_and_reload());
      }
    }
    // Whatever is still on its way arrives, in any order; then everyone catches up.
    for (Peer& p : peers_) {
      while (!p.inbox.empty()) ASSERT_NO_FATAL_FAILURE(deliver_one(p));
    }
    ASSERT_NO_FATAL_FAILURE(sync_all());
    ASSERT_NO_FATAL_FAILURE(expect_all_equal());
    ASSERT_NO_FATAL_FAILURE(expect_snapshots_load_equal(peers_[below(rng_, peers_.size())]));
  }

 private:
  Peer& other_than(const Peer& p) {
    for (;;) {
      Peer& q = peers_[below(rng_, peers_.size())];
      if (&q != &p) return q;
    }
  }

  void remember(Peer& p) {
    ASSERT_FALSE(p.doc.is_detached());
    Seen seen{p.doc.oplog_frontiers(), p.doc.get_deep_value()};
    if (seen_.size() < 48) {
      seen_.push_back(std::move(seen));
    } else {
      seen_[below(rng_, seen_.size())] = std::move(seen);
    }
    p.old_vvs.push_back(p.doc.oplog_vv());
  }

  // ---- editing ----

  // One transaction of a few edits: text and the meta map through their handlers, the rest as
  // raw ops. An auto-committing replica edits in the transaction its slot holds (and now and then
  // through a handler on its own) and commits as the application does; the other opens a
  // transaction of its own for each edit.
  void edit(Peer& p) {
    ASSERT_FALSE(p.doc.is_detached());
    if (!p.auto_commit) {
      auto txn = p.doc.txn_with_origin(InternalString(""));
      ASSERT_TRUE(txn.has_value()) << txn.error().message();
      ASSERT_NO_FATAL_FAILURE(some_edits(p, **txn));
      const auto committed = (*txn)->commit();
      ASSERT_TRUE(committed.has_value()) << committed.error().message();
    } else if (chance(rng_, 0.15)) {
      auto meta = p.doc.get_map(kMetaName);
      ASSERT_TRUE(meta.has_value());
      const auto done = meta->insert(std::string(1, static_cast<char>('a' + between(rng_, 0, 3))),
                                     VimoValue::from_i64(between(rng_, 0, 9)));
      ASSERT_TRUE(done.has_value()) << done.error().message();
      p.doc.commit();
    } else {
      {
        auto slot = p.doc.inner()->txn.lock();
        ASSERT_TRUE(*slot != nullptr) << "auto-commit left no open transaction";
        ASSERT_NO_FATAL_FAILURE(some_edits(p, **slot));
      }
      p.doc.commit();
    }
    remember(p);
  }

  void some_edits(Peer& p, Transaction& txn) {
    const int ops = between(rng_, 1, 4);
    for (int i = 0; i < ops; ++i) {
      const int kind = between(rng_, 0, 9);
      if (kind < 3) {
        if (options_.marks && chance(rng_, 0.15)) {
          ASSERT_NO_FATAL_FAILURE(mark_edit(p, txn));
        } else {
          ASSERT_NO_FATAL_FAILURE(text_edit(p, txn));
        }
      } else if (kind < 4) {
        auto meta = p.doc.get_map(kMetaName);
        ASSERT_TRUE(meta.has_value());
        VimoValue value = chance(rng_, 0.5)
                              ? VimoValue::from_i64(between(rng_, 0, 9))
                              : VimoValue::string(std::string(1, 'p' + between(rng_, 0, 3)));
        const auto done = meta->insert_with_txn(
            txn, std::string(1, static_cast<char>('a' + between(rng_, 0, 3))), value);
        ASSERT_TRUE(done.has_value()) << done.error().message();
      } else {
        raw_edit(p, txn);
      }
    }
  }

  void text_edit(Peer& p, Transaction& txn) {
    auto text = p.doc.get_text(kTextName);
    ASSERT_TRUE(text.has_value());
    const std::uint64_t len = text->unicode_len();
    if (len == 0 || chance(rng_, 0.6)) {
      static const std::vector<std::string> pieces = {"a", "bc", "é", "日本", "x y", "\n"};
      const auto done = text->insert_with_txn(
          txn, below(rng_, len + 1), convergence::pick(pieces, rng_), PositionUnit::unicode);
      ASSERT_TRUE(done.has_value()) << done.error().message();
      return;
    }
    const std::uint64_t pos = below(rng_, len);
    const std::uint64_t n = std::min<std::uint64_t>(len - pos, between(rng_, 1, 4));
    const auto done = text->remove_with_txn(txn, pos, n, PositionUnit::unicode);
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }

  // A mark over some entities of the text (characters and the anchors of earlier marks), as a
  // style start and its end in one transaction.
  void mark_edit(Peer& p, Transaction& txn) {
    const std::shared_ptr<DocInner>& inner = p.doc.inner();
    const ContainerIdx idx = inner->arena.register_container(
        ContainerID::new_root(std::string(kTextName), ContainerType::text()));
    std::uint64_t len = 0;
    {
      auto state = inner->state.lock();
      len = dynamic_cast<RichtextContainerState&>(state->store().get_state_mut(idx))
                .content()
                .len_entity();
    }
    if (len == 0) {
      ASSERT_NO_FATAL_FAILURE(text_edit(p, txn));
      return;
    }
    const auto start = static_cast<std::uint32_t>(below(rng_, len));
    const auto end = static_cast<std::uint32_t>(
        between(rng_, static_cast<int>(start) + 1, static_cast<int>(len)));
    static const std::vector<std::string> keys = {"bold", "link"};
    const list_op::StyleStart mark{start, end, InternalString(convergence::pick(keys, rng_)),
                                   VimoValue::from_i64(between(rng_, 0, 2)),
                                   TextStyleInfo{static_cast<std::uint8_t>(between(rng_, 0, 7))}};
    for (RawOpContent content :
         {RawOpContent{OpContent(mark)}, RawOpContent{OpContent(list_op::StyleEnd{})}}) {
      const auto applied =
          txn.apply_local_op(idx, std::move(content), EventHint{MapHint{}}, *inner);
      ASSERT_TRUE(applied.has_value()) << applied.error().message();
    }
  }

  // A list, movable-list, tree, counter or map op made against the state as the transaction has
  // left it. The state may refuse one (a tree move into its own subtree, a child container whose
  // creating op was itself refused); that op is left out, as a handler would leave it out.
  void raw_edit(Peer& p, Transaction& txn) {
    const std::shared_ptr<DocInner>& inner = p.doc.inner();
    const VersionVector vv = inner->oplog_vv();
    LocalOp op;
    {
      auto state = inner->state.lock();
      op = edits_.make(Target{*state, inner->arena, p.id, vv}, txn.next_counter());
    }
    const ContainerIdx idx = inner->arena.register_container(op.container);
    // Events are not recorded here, so the hint only has to be present.
    const auto applied =
        txn.apply_local_op(idx, std::move(op.content), EventHint{MapHint{}}, *inner);
    if (!applied) ++refused_;
  }

  // ---- exchanging ----

  void send(Peer& from, Peer& to) {
    Delivery d;
    std::optional<ExportMode> mode;
    switch (between(rng_, 0, 6)) {
      case 0:
      case 1:
        mode = export_mode::Updates{to.doc.oplog_vv()};
        d.how = "updates from the receiver's version";
        break;
      case 2:
        mode = export_mode::Updates{to.old_vvs[below(rng_, to.old_vvs.size())]};
        d.how = "updates from an old version of the receiver";
        break;
      case 3:
        mode = export_mode::UpdatesInRange{
            VersionVector::spans_above(from.doc.oplog_vv(), to.doc.oplog_vv())};
        d.how = "updates in the ranges the receiver lacks";
        break;
      case 4:
        mode = export_mode::Snapshot{};
        d.how = "snapshot";
        break;
      case 5:
        mode = export_mode::ShallowSnapshot{from.doc.oplog_frontiers()};
        d.how = "shallow snapshot";
        break;
      default: {
        // An older version of the sender, when it has one to offer.
        const Seen* old = from.shallow ? nullptr : seen_in(from);
        if (old == nullptr) return;
        mode = export_mode::SnapshotAt{old->frontiers};
        d.how = "snapshot at " + old->frontiers.debug_string();
        break;
      }
    }
    auto blob = p_export(from, *mode);
    ASSERT_TRUE(blob.has_value()) << "export (" << d.how << ") failed: " << blob.error().message();
    d.blob = *std::move(blob);
    d.how += " from peer " + std::to_string(from.id);
    to.inbox.push_back(d);
    if (chance(rng_, 0.15)) to.inbox.push_back(std::move(d));
  }

  static std::expected<Blob, VimoEncodeError> p_export(Peer& from, const ExportMode& mode) {
    return from.doc.export_blob(mode);
  }

  // A version seen by some replica that `p` also holds; none when there is none.
  const Seen* seen_in(Peer& p) {
    if (seen_.empty()) return nullptr;
    const VersionVector vv = p.doc.oplog_vv();
    for (int tries = 0; tries < 8; ++tries) {
      const Seen& s = seen_[below(rng_, seen_.size())];
      bool held = true;
      for (const ID& id : s.frontiers.ids()) held = held && vv.includes_id(id);
      if (held) return &s;
    }
    return nullptr;
  }

  // Imports one waiting blob, picked at random; some stay to arrive again later.
  void deliver_one(Peer& p) {
    if (p.inbox.empty()) return;
    const std::size_t at = below(rng_, p.inbox.size());
    Delivery d = p.inbox[at];
    if (!chance(rng_, 0.1)) p.inbox.erase(p.inbox.begin() + static_cast<std::ptrdiff_t>(at));
    ASSERT_NO_FATAL_FAILURE(import_into(p, d));
    if (!p.doc.is_detached()) remember(p);
  }

  void import_into(Peer& p, const Delivery& d) {
    SCOPED_TRACE("importing " + d.how + " into peer " + std::to_string(p.id));
    if (verbose()) std::cout << "  import " << d.how << " into peer " << p.id << '\n';
    const Frontiers state_before = p.doc.state_frontiers();
    const auto status = p.doc.import(d.blob);
    ASSERT_TRUE(status.has_value()) << status.error().message();
    if (p.doc.is_detached()) {
      EXPECT_EQ(p.doc.state_frontiers(), state_before) << "a detached import moved the state";
    } else {
      EXPECT_EQ(p.doc.state_frontiers(), p.doc.oplog_frontiers());
    }
  }

  // Every replica takes updates from every other one until all hold the same.
  void sync_all() {
    for (int round = 0; round < 2; ++round) {
      for (Peer& to : peers_) {
        for (Peer& from : peers_) {
          if (&to == &from) continue;
          auto blob = from.doc.export_blob(export_mode::Updates{to.doc.oplog_vv()});
          ASSERT_TRUE(blob.has_value()) << blob.error().message();
          ASSERT_NO_FATAL_FAILURE(import_into(to, Delivery{*std::move(blob), "sync"}));
        }
      }
    }
  }

  // ---- checkouts ----

  // Goes to a version some replica saw (this one holds it), expects that version's value, may
  // take in a blob while there, and returns to the latest version.
  void checkout_and_back(Peer& p) {
    const Seen* target = seen_in(p);
    if (target == nullptr) return;
    SCOPED_TRACE("checkout of peer " + std::to_string(p.id) + " to " +
                 target->frontiers.debug_string());
    const VimoValue latest = p.doc.get_deep_value();
    const auto out = p.doc.checkout(target->frontiers);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_TRUE(p.doc.is_detached() || target->frontiers == p.doc.oplog_frontiers());
    EXPECT_EQ(p.doc.state_frontiers(), target->frontiers);
    EXPECT_EQ(describe(p.doc.get_deep_value()), describe(target->value))
        << "the value at a version differs from what it was there";
    if (!p.shallow && chance(rng_, 0.3)) {
      // The same version exported on its own loads to the same value.
      auto blob = p.doc.export_blob(export_mode::SnapshotAt{target->frontiers});
      ASSERT_TRUE(blob.has_value()) << blob.error().message();
      auto loaded = VimoDoc::from_snapshot(*blob);
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
      EXPECT_EQ(describe(loaded->get_deep_value()), describe(target->value));
    }
    const bool take_one = !p.inbox.empty() && chance(rng_, 0.3);
    if (take_one) {
      ASSERT_NO_FATAL_FAILURE(deliver_one(p));
    }
    const auto back = p.doc.checkout_to_latest();
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_FALSE(p.doc.is_detached());
    EXPECT_EQ(p.doc.state_frontiers(), p.doc.oplog_frontiers());
    if (!take_one) {
      EXPECT_EQ(describe(p.doc.get_deep_value()), describe(latest))
          << "checking out and back changed the value";
    }
    remember(p);
  }

  // ---- meeting ----

  // All replicas catch up with each other; one is then replaced by a document loaded from its
  // own export (usually a shallow snapshot). History before that point is gone for it, so from
  // here on no replica asks for or offers a version from before it.
  void meet_and_reload() {
    ASSERT_NO_FATAL_FAILURE(sync_all());
    ASSERT_NO_FATAL_FAILURE(expect_all_equal());
    Peer& p = peers_[below(rng_, peers_.size())];
    const bool shallow = options_.shallow_loads && chance(rng_, 0.75);
    auto blob = shallow ? p.doc.export_blob(export_mode::ShallowSnapshot{p.doc.oplog_frontiers()})
                        : p.doc.export_blob(export_mode::Snapshot{});
    ASSERT_TRUE(blob.has_value()) << blob.error().message();
    auto loaded = VimoDoc::from_snapshot(*blob);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    ASSERT_TRUE(loaded->set_peer_id(p.id).has_value());
    if (p.auto_commit) loaded->start_auto_commit();
    EXPECT_EQ(describe(loaded->get_deep_value()), describe(p.doc.get_deep_value()));
    EXPECT_EQ(describe(loaded->oplog_vv()), describe(p.doc.oplog_vv()));
    EXPECT_EQ(loaded->oplog_frontiers(), p.doc.oplog_frontiers());
    p.doc = *std::move(loaded);
    p.shallow = shallow || p.shallow;
    ++reloads_;
    seen_.clear();
    for (Peer& q : peers_) q.old_vvs.assign(1, q.doc.oplog_vv());
    remember(p);
  }

  void expect_all_equal() {
    const Peer& first = peers_.front();
    const std::string value = describe(peers_.front().doc.get_deep_value());
    for (Peer& p : peers_) {
      SCOPED_TRACE("peer " + std::to_string(p.id) + " against peer " + std::to_string(first.id));
      EXPECT_FALSE(p.doc.is_detached());
      EXPECT_EQ(describe(p.doc.get_deep_value()), value);
      EXPECT_EQ(describe(p.doc.oplog_vv()), describe(peers_.front().doc.oplog_vv()));
      EXPECT_EQ(p.doc.oplog_frontiers(), peers_.front().doc.oplog_frontiers());
    }
  }

  // A new document loaded from each snapshot kind of `p` shows p's value.
  void expect_snapshots_load_equal(Peer& p) {
    const std::string value = describe(p.doc.get_deep_value());
    std::vector<std::pair<std::string, ExportMode>> modes = {{"snapshot", export_mode::Snapshot{}}};
    if (options_.shallow_loads) {
      modes.emplace_back("shallow snapshot", export_mode::ShallowSnapshot{p.doc.oplog_frontiers()});
      modes.emplace_back("state only", export_mode::StateOnly{});
    }
    for (const auto& [name, mode] : modes) {
      SCOPED_TRACE(name);
      auto blob = p.doc.export_blob(mode);
      ASSERT_TRUE(blob.has_value()) << blob.error().message();
      auto loaded = VimoDoc::from_snapshot(*blob);
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
      EXPECT_EQ(describe(loaded->get_deep_value()), value);
    }
    // Updates from nothing into an empty document, in one blob (while all history is there).
    if (reloads_ == 0) {
      VimoDoc fresh;
      auto all = p.doc.export_blob(export_mode::Updates{VersionVector()});
      ASSERT_TRUE(all.has_value()) << all.error().message();
      const auto status = fresh.import(*all);
      ASSERT_TRUE(status.has_value()) << status.error().message();
      EXPECT_EQ(describe(fresh.get_deep_value()), value);
    }
  }

 public:
  int refused() const { return refused_; }
  const std::string& where() const { return where_; }
  int reloads() const { return reloads_; }

 private:
  Rng rng_;
  RandomEdits edits_;
  Options options_;
  std::vector<Peer> peers_;
  std::vector<Seen> seen_;
  int refused_ = 0;
  int reloads_ = 0;
  std::string where_ = "setup";
};

TEST(DocConvergence, RandomReplicasEndEqual) {
  const std::optional<std::uint64_t> replay = env_number("TAVLO_VIMO_CONVERGENCE_SEED");
  const double seconds =
      static_cast<double>(env_number("TAVLO_VIMO_CONVERGENCE_SECONDS").value_or(3));
  const std::uint64_t base = replay.value_or(std::random_device{}());
  std::cout << "base seed " << base << " (TAVLO_VIMO_CONVERGENCE_SEED replays one seed)\n";

  const auto start = std::chrono::steady_clock::now();
  int runs = 0;
  int reloads = 0;
  for (std::uint64_t seed = base;; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed) +
                 ": replay with TAVLO_VIMO_CONVERGENCE_SEED=" + std::to_string(seed));
    ReplicaRun run(seed, ReplicaRun::Options{});
    try {
      run.go();
    } catch (const std::exception& fault) {
      ADD_FAILURE() << "fault: " << fault.what() << " at " << run.where();
    }
    ++runs;
    reloads += run.reloads();
    if (::testing::Test::HasFailure()) {
      std::cout << "failing seed " << seed << '\n';
      break;
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    if (replay || spent.count() >= seconds) break;
  }
  std::cout << runs << " runs, " << reloads << " reloads\n";
}

// ---- reductions of what the runs found ----

using RawOps = std::vector<std::pair<ContainerID, RawOpContent>>;

// Raw ops in one transaction of their own, as the runs make them.
void apply_ops(VimoDoc& doc, const RawOps& list) {
  auto txn = doc.txn_with_origin(InternalString(""));
  ASSERT_TRUE(txn.has_value()) << txn.error().message();
  for (const auto& [id, content] : list) {
    const ContainerIdx idx = doc.inner()->arena.register_container(id);
    auto done =
        (*txn)->apply_local_op(idx, RawOpContent(content), EventHint{MapHint{}}, *doc.inner());
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
  const auto committed = (*txn)->commit();
  ASSERT_TRUE(committed.has_value()) << committed.error().message();
}

struct RawDoc {
  VimoDoc doc;
  explicit RawDoc(PeerID peer) {
    if (!doc.set_peer_id(peer)) throw std::runtime_error("peer id refused");
  }
  void ops(const RawOps& list) { apply_ops(doc, list); }
};

RawOpContent tree_create(TreeID node) {
  return RawOpContent{OpContent(
      std::make_shared<const TreeOp>(TreeOp{TreeOp::Kind::create, node, std::nullopt, {0x80}}))};
}
RawOpContent map_set(std::string key, VimoValue value) {
  return RawOpContent{OpContent(MapSet{InternalString(key), std::move(value)})};
}

VimoDoc load(VimoDoc& from, const ExportMode& mode) {
  auto blob = from.export_blob(mode);
  if (!blob) throw std::runtime_error(blob.error().message());
  auto loaded = VimoDoc::from_snapshot(*blob);
  if (!loaded) throw std::runtime_error(loaded.error().message());
  return *std::move(loaded);
}

const ContainerID kTreeRoot = ContainerID::new_root("t", ContainerType::tree());
const ContainerID kMapRoot = ContainerID::new_root("m", ContainerType::map());

// A shallow history holds no op of a root written only before its start; the loaded document
// still lists that root with its value.
TEST(DocConvergenceRepro, RootWrittenOnlyBeforeShallowStartSurvivesLoad) {
  RawDoc a(1);
  a.ops({{kTreeRoot, tree_create(TreeID{1, 0})},
         {ContainerID::normal(1, 0, ContainerType::map()), map_set("k", VimoValue::from_i64(5))}});
  a.ops({{kMapRoot, map_set("k", VimoValue::from_i64(5))}});
  const std::string value = describe(a.doc.get_deep_value());
  EXPECT_EQ(describe(load(a.doc, export_mode::Snapshot{}).get_deep_value()), value);
  VimoDoc loaded = load(a.doc, export_mode::ShallowSnapshot{a.doc.oplog_frontiers()});
  EXPECT_EQ(describe(loaded.get_deep_value()), value);
  EXPECT_EQ(describe(loaded.container_value(kTreeRoot)),
            describe(a.doc.container_value(kTreeRoot)));
}

// A child dropped before the snapshot is unknown to the loaded document; an op on it is refused
// as on any deleted container (it was an internal fault).
TEST(DocConvergenceRepro, OpOnChildDroppedBeforeLoadIsRefused) {
  RawDoc a(1);
  const ContainerID child = ContainerID::normal(1, 0, ContainerType::map());
  a.ops({{kMapRoot, map_set("k", VimoValue::container(child))}});
  a.ops({{kMapRoot, map_set("k", VimoValue::from_i64(1))}});
  VimoDoc loaded = load(a.doc, export_mode::Snapshot{});
  auto txn = loaded.txn_with_origin(InternalString(""));
  ASSERT_TRUE(txn.has_value());
  const ContainerIdx idx = loaded.inner()->arena.register_container(child);
  auto done = (*txn)->apply_local_op(idx, map_set("j", VimoValue::from_i64(2)),
                                     EventHint{MapHint{}}, *loaded.inner());
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().is<err::ContainerDeleted>()) << done.error().message();
}

// Edits of a child container made after the shallow start, by either peer, reach the loaded
// document, and again when that document is itself exported as a shallow snapshot.
TEST(DocConvergenceRepro, ShallowLoadKeepsChildEditsAfterStart) {
  const ContainerID movable = ContainerID::new_root("v", ContainerType::movable_list());
  const ContainerID list = ContainerID::new_root("l", ContainerType::list());
  const ContainerID child = ContainerID::normal(1, 0, ContainerType::map());
  const VimoValue child_value = VimoValue::container(child);
  struct Case {
    std::string name;
    ContainerID parent;
    RawOpContent create;
  };
  const std::vector<Case> cases = {
      {"in a map", kMapRoot, map_set("k", child_value)},
      {"in a movable list", movable, RawOpContent{RawInsertValues{{child_value}, 0}}},
      {"in a list", list, RawOpContent{RawInsertValues{{child_value}, 0}}},
  };
  for (const Case& c : cases) {
    for (const bool by_other : {false, true}) {
      SCOPED_TRACE(c.name + (by_other ? ", edited by the other peer" : ""));
      RawDoc a(1);
      RawDoc b(2);
      a.ops({{c.parent, c.create}});
      ASSERT_TRUE(b.doc.import(*a.doc.export_blob(export_mode::Snapshot{})).has_value());
      if (by_other) {
        b.ops({{child, map_set("c", VimoValue::null())}});
        a.ops({{ContainerID::new_root("x", ContainerType::map()),
                map_set("z", VimoValue::from_i64(1))}});
        ASSERT_TRUE(
            a.doc.import(*b.doc.export_blob(export_mode::Updates{a.doc.oplog_vv()})).has_value());
      } else {
        a.ops({{child, map_set("c", VimoValue::from_i64(3))}});
      }
      VimoDoc loaded = load(a.doc, export_mode::ShallowSnapshot{a.doc.oplog_frontiers()});
      EXPECT_EQ(describe(loaded.get_deep_value()), describe(a.doc.get_deep_value()));
      ASSERT_TRUE(loaded.set_peer_id(1).has_value());
      auto meta = loaded.get_map("meta");
      ASSERT_TRUE(meta.has_value());
      ASSERT_TRUE(meta->insert("k", VimoValue::from_i64(1)).has_value());
      loaded.commit();
      VimoDoc again = load(loaded, export_mode::ShallowSnapshot{loaded.oplog_frontiers()});
      EXPECT_EQ(describe(again.get_deep_value()), describe(loaded.get_deep_value()));
    }
  }
}

// Children created after the shallow start (here the start is empty: two peers wrote
// concurrently from the beginning) keep their own edits in the loaded document. Their parents
// are known only from the ops replayed on load, not from any stored state.
TEST(DocConvergenceRepro, ShallowLoadKeepsEditsOfChildrenCreatedAfterStart) {
  const ContainerID movable = ContainerID::new_root("v", ContainerType::movable_list());
  const ContainerID list = ContainerID::new_root("l", ContainerType::list());
  const ContainerID child_map = ContainerID::normal(1, 1, ContainerType::map());
  const ContainerID child_counter = ContainerID::normal(1, 1, ContainerType::counter());
  const RawOpContent increment{OpContent(FutureOp(CounterIncrement{2}))};
  struct Case {
    std::string name;
    std::vector<std::pair<ContainerID, RawOpContent>> ops;  // counter 0 is a filler op
  };
  const std::vector<Case> cases = {
      {"map in a movable list",
       {{movable, RawOpContent{RawInsertValues{{VimoValue::container(child_map)}, 0}}},
        {child_map, map_set("c", VimoValue::null())}}},
      {"map in a list",
       {{list, RawOpContent{RawInsertValues{{VimoValue::container(child_map)}, 0}}},
        {child_map, map_set("c", VimoValue::from_i64(3))}}},
      {"map in a map",
       {{kMapRoot, map_set("k", VimoValue::container(child_map))},
        {child_map, map_set("c", VimoValue::from_i64(3))}}},
      {"counter in a map",
       {{kMapRoot, map_set("k", VimoValue::container(child_counter))}, {child_counter, increment}}},
      {"tree node metadata",
       {{kTreeRoot, tree_create(TreeID{1, 1})}, {child_map, map_set("c", VimoValue::from_i64(3))}}},
  };
  for (const Case& c : cases) {
    for (const bool same_change : {true, false}) {
      SCOPED_TRACE(c.name + (same_change ? ", one change" : ", two changes"));
      RawDoc a(1);
      RawDoc b(2);
      std::vector<std::pair<ContainerID, RawOpContent>> first = {
          {ContainerID::new_root("x", ContainerType::map()), map_set("z", VimoValue::from_i64(1))},
          c.ops[0]};
      if (same_change) {
        first.push_back(c.ops[1]);
        a.ops(first);
      } else {
        a.ops(first);
        a.ops({c.ops[1]});
      }
      b.ops({{ContainerID::new_root("y", ContainerType::map()),
              map_set("z", VimoValue::from_i64(1))}});
      ASSERT_TRUE(
          a.doc.import(*b.doc.export_blob(export_mode::Updates{a.doc.oplog_vv()})).has_value());
      const std::string value = describe(a.doc.get_deep_value());
      VimoDoc loaded = load(a.doc, export_mode::ShallowSnapshot{a.doc.oplog_frontiers()});
      EXPECT_EQ(describe(loaded.get_deep_value()), value);
      // Away to the other peer's version (without the child) and back to the latest.
      ASSERT_TRUE(loaded.checkout(b.doc.oplog_frontiers()).has_value());
      ASSERT_TRUE(loaded.checkout_to_latest().has_value());
      EXPECT_EQ(describe(loaded.get_deep_value()), value);
      VimoDoc again = load(loaded, export_mode::ShallowSnapshot{loaded.oplog_frontiers()});
      EXPECT_EQ(describe(again.get_deep_value()), value);
    }
  }
}

// A random run of four replicas (12 steps, no reload) after which a shallow snapshot of one
// replica, whose start is empty, lost the key "c" (value null) of a child map held in the movable
// list "v": the loaded document knew no parent of that map, created after the start.
TEST(DocConvergenceRepro, ShallowLoadKeepsChildEditsOfRandomRun) {
  ReplicaRun::Options options;
  options.shallow_loads = true;
  options.most_steps = 12;
  options.marks = false;
  ReplicaRun run(4085806011ULL, options);
  run.go();
}

// A movable-list element and a map key written only before the shallow start and rewritten
// after it: checking the loaded document out at the start shows their values there (the
// history before the start is gone; the shallow root holds them), and back at the latest
// version the new ones.
TEST(DocConvergenceRepro, ShallowCheckoutKeepsValuesWrittenBeforeStart) {
  const ContainerID movable = ContainerID::new_root("v", ContainerType::movable_list());
  RawDoc a(1);
  a.ops({{movable, RawOpContent{RawInsertValues{{VimoValue::from_i64(1)}, 0}}},
         {kMapRoot, map_set("k", VimoValue::from_i64(1))}});
  a.ops({{ContainerID::new_root("x", ContainerType::map()), map_set("z", VimoValue::from_i64(1))}});
  const Frontiers start = a.doc.oplog_frontiers();
  const std::string at_start = describe(a.doc.get_deep_value());
  VimoDoc loaded = load(a.doc, export_mode::ShallowSnapshot{start});
  ASSERT_TRUE(loaded.set_peer_id(2).has_value());
  {
    auto txn = loaded.txn_with_origin(InternalString(""));
    ASSERT_TRUE(txn.has_value());
    const RawOpContent set{OpContent(list_op::Set{IdLp{1, 0}, VimoValue::from_i64(2)})};
    for (const auto& [id, content] : std::vector<std::pair<ContainerID, RawOpContent>>{
             {movable, set}, {kMapRoot, map_set("k", VimoValue::from_i64(2))}}) {
      const ContainerIdx idx = loaded.inner()->arena.register_container(id);
      auto done =
          (*txn)->apply_local_op(idx, RawOpContent(content), EventHint{MapHint{}}, *loaded.inner());
      ASSERT_TRUE(done.has_value()) << done.error().message();
    }
    ASSERT_TRUE((*txn)->commit().has_value());
  }
  const std::string latest = describe(loaded.get_deep_value());
  EXPECT_EQ(latest, R"({"m": {"k": 2}, "v": [2], "x": {"z": 1}})");
  auto back = loaded.checkout(start);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(describe(loaded.get_deep_value()), at_start);
  ASSERT_TRUE(loaded.checkout_to_latest().has_value());
  EXPECT_EQ(describe(loaded.get_deep_value()), latest);
}

// Content inserted before the shallow start and removed (or moved away) after it: checking the
// loaded document out at the start brings it back from the shallow root (the op log no longer
// holds the ops that inserted it), and so do exports that start there.
TEST(DocConvergenceRepro, ShallowCheckoutBringsBackContentInsertedBeforeStart) {
  const ContainerID list = ContainerID::new_root("l", ContainerType::list());
  const ContainerID movable = ContainerID::new_root("v", ContainerType::movable_list());
  const ContainerID text = ContainerID::new_root("t", ContainerType::text());
  const ContainerID child = ContainerID::normal(1, 0, ContainerType::map());
  const auto values = [](std::vector<std::int64_t> numbers, std::size_t pos) {
    VimoList out;
    for (const std::int64_t n : numbers) out.push_back(VimoValue::from_i64(n));
    return RawOpContent{RawInsertValues{std::move(out), pos}};
  };
  const auto remove = [](ID first, std::int64_t pos, std::int64_t len) {
    return RawOpContent{OpContent(list_op::Delete{DeleteSpanWithId{first, DeleteSpan{pos, len}}})};
  };
  const RawOpContent hello{RawInsertText{"h\xc3\xa9llo", 5, 0}};
  const RawOpContent bold{
      OpContent(list_op::StyleStart{1, 3, InternalString("bold"), VimoValue::from_bool(true), {}})};
  const RawOpContent bold_end{OpContent(list_op::StyleEnd{})};
  struct Case {
    std::string name;
    RawOps before;  // the first change of peer 1, from counter 0
    RawOps after;   // by peer 2 on the loaded document
    // The start is the last op of `before` (kept in the loaded op log) rather than a later change.
    bool start_at_last_op = false;
    // A mark left without its end anchor (no editor deletes an anchor; a peer's raw op can) is
    // refused by the exports, so such cases check the checkouts only.
    bool exports = true;
  };
  const std::vector<Case> cases = {
      {"list items deleted", {{list, values({1, 2, 3}, 0)}}, {{list, remove(ID{1, 0}, 0, 2)}}},
      {"list items deleted backwards",
       {{list, values({1, 2, 3}, 0)}},
       {{list, remove(ID{1, 1}, 2, -2)}}},
      {"list item holding a child map",
       {{list, RawOpContent{RawInsertValues{{VimoValue::container(child)}, 0}}},
        {child, map_set("c", VimoValue::from_i64(7))}},
       {{list, remove(ID{1, 0}, 0, 1)}}},
      {"text deleted", {{text, hello}}, {{text, remove(ID{1, 1}, 1, 3)}}},
      {"text deleted among a mark's anchors",
       {{text, hello}, {text, bold}, {text, bold_end}},
       {{text, remove(ID{1, 1}, 2, 2)}, {text, remove(ID{1, 0}, 0, 1)}}},
      // The mark's end op is the start, so the loaded op log holds it but not the start op
      // before it: bringing the end anchor back reads its style from the root's text.
      {"mark's end anchor deleted, the end op the start",
       {{text, hello}, {text, bold}, {text, bold_end}},
       {{text, remove(ID{1, 6}, 4, 1)}, {text, remove(ID{1, 3}, 4, 1)}},
       true,
       false},
      {"text deleted among a mark's anchors, the end op the start",
       {{text, hello}, {text, bold}, {text, bold_end}},
       {{text, remove(ID{1, 1}, 2, 2)}, {text, remove(ID{1, 6}, 2, 1)}},
       true,
       false},
      {"movable-list items deleted",
       {{movable, values({1, 2, 3}, 0)}},
       {{movable, remove(ID{1, 1}, 1, 1)}, {movable, remove(ID{1, 0}, 0, 1)}}},
      {"movable-list item moved",
       {{movable, values({1, 2, 3}, 0)}},
       {{movable, RawOpContent{OpContent(list_op::Move{0, IdLp{1, 0}, 2})}}}},
      {"tree node moved",
       {{kTreeRoot, tree_create(TreeID{1, 0})}, {kTreeRoot, tree_create(TreeID{1, 1})}},
       {{kTreeRoot, RawOpContent{OpContent(std::make_shared<const TreeOp>(
                        TreeOp{TreeOp::Kind::move, TreeID{1, 1}, TreeID{1, 0}, {0x80}}))}}}},
      {"tree node deleted",
       {{kTreeRoot, tree_create(TreeID{1, 0})}, {kTreeRoot, tree_create(TreeID{1, 1})}},
       {{kTreeRoot, RawOpContent{OpContent(std::make_shared<const TreeOp>(
                        TreeOp{TreeOp::Kind::remove, TreeID{1, 0}, std::nullopt, {}}))}}}},
      {"movable-list item moved and set",
       {{movable, values({1, 2, 3}, 0)}},
       {{movable, RawOpContent{OpContent(list_op::Move{1, IdLp{1, 1}, 0})}},
        {movable, RawOpContent{OpContent(list_op::Set{IdLp{1, 1}, VimoValue::from_i64(9)})}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawDoc a(1);
    ASSERT_NO_FATAL_FAILURE(a.ops(c.before));
    if (!c.start_at_last_op) {
      ASSERT_NO_FATAL_FAILURE(a.ops(
          {{ContainerID::new_root("x", ContainerType::map()), map_set("z", VimoValue::null())}}));
    }
    const Frontiers start = a.doc.oplog_frontiers();
    const std::string at_start = describe(a.doc.get_deep_value());
    VimoDoc loaded = load(a.doc, export_mode::ShallowSnapshot{start});
    ASSERT_TRUE(loaded.set_peer_id(2).has_value());
    ASSERT_NO_FATAL_FAILURE(apply_ops(loaded, c.after));
    const std::string latest = describe(loaded.get_deep_value());
    ASSERT_NE(latest, at_start);

    auto back = loaded.checkout(start);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(describe(loaded.get_deep_value()), at_start);
    ASSERT_TRUE(loaded.checkout_to_latest().has_value());
    EXPECT_EQ(describe(loaded.get_deep_value()), latest);
    if (!c.exports) continue;

    EXPECT_EQ(describe(load(loaded, export_mode::StateOnly{}).get_deep_value()), latest);
    EXPECT_EQ(describe(load(loaded, export_mode::StateOnly{start}).get_deep_value()), at_start);
    VimoDoc again = load(loaded, export_mode::ShallowSnapshot{loaded.oplog_frontiers()});
    EXPECT_EQ(describe(again.get_deep_value()), latest);
  }
}

// A shallow document has no history before its start, so changes made concurrently with that
// history (their authors had not seen the start) cannot be merged: the import is refused and
// the document stays as it was. Changes made after the start still arrive.
TEST(DocConvergenceRepro, ShallowDocRefusesChangesConcurrentWithTrimmedHistory) {
  const ContainerID list = ContainerID::new_root("l", ContainerType::list());
  RawDoc a(1);
  ASSERT_NO_FATAL_FAILURE(
      a.ops({{list, RawOpContent{RawInsertValues{{VimoValue::from_i64(1)}, 0}}}}));
  RawDoc b(2);
  ASSERT_TRUE(b.doc.import(*a.doc.export_blob(export_mode::Snapshot{})).has_value());
  // a goes on; b edits concurrently with what a does next.
  ASSERT_NO_FATAL_FAILURE(
      a.ops({{list, RawOpContent{RawInsertValues{{VimoValue::from_i64(2)}, 1}}}}));
  ASSERT_NO_FATAL_FAILURE(
      b.ops({{list, RawOpContent{RawInsertValues{{VimoValue::from_i64(3)}, 0}}}}));
  VimoDoc loaded = load(a.doc, export_mode::ShallowSnapshot{a.doc.oplog_frontiers()});
  const std::string value = describe(loaded.get_deep_value());
  const std::string vv = describe(loaded.oplog_vv());

  for (const bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "attached");
    if (detached) {
      ASSERT_NO_FATAL_FAILURE(
          apply_ops(loaded, {{kMapRoot, map_set("k", VimoValue::from_i64(1))}}));
      ASSERT_TRUE(loaded.checkout(a.doc.oplog_frontiers()).has_value());
    }
    const std::string before = describe(loaded.get_deep_value());
    const std::string before_vv = describe(loaded.oplog_vv());
    for (const ExportMode& mode : {ExportMode{export_mode::Updates{VersionVector()}},
                                   ExportMode{export_mode::Updates{a.doc.oplog_vv()}},
                                   ExportMode{export_mode::Snapshot{}}}) {
      const auto status = loaded.import(*b.doc.export_blob(mode));
      ASSERT_FALSE(status.has_value());
      EXPECT_TRUE(status.error().is<err::ImportUpdatesThatDependsOnOutdatedVersion>())
          << status.error().message();
      EXPECT_EQ(describe(loaded.get_deep_value()), before);
      EXPECT_EQ(describe(loaded.oplog_vv()), before_vv);
    }
    ASSERT_TRUE(loaded.checkout_to_latest().has_value());
  }
  EXPECT_EQ(loaded.oplog_vv().get(2), 0);

  // A change built on the start is taken in.
  VimoDoc c = load(a.doc, export_mode::ShallowSnapshot{a.doc.oplog_frontiers()});
  ASSERT_TRUE(c.set_peer_id(3).has_value());
  ASSERT_NO_FATAL_FAILURE(
      apply_ops(c, {{list, RawOpContent{RawInsertValues{{VimoValue::from_i64(4)}, 0}}}}));
  const auto status = loaded.import(*c.export_blob(export_mode::Updates{loaded.oplog_vv()}));
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(describe(loaded.container_value(list)), "[4, 1, 2]");
  EXPECT_NE(value, describe(loaded.get_deep_value()));
  EXPECT_NE(vv, describe(loaded.oplog_vv()));
}

// A sender's store may join the change holding the shallow start's op with the ops its peer
// made after it, under the deps of the first. The part a shallow document lacks builds on its
// start, so it is taken in (it was refused as depending on trimmed history).
TEST(DocConvergenceRepro, ShallowDocTakesChangeJoinedAcrossItsStart) {
  const ContainerID list = ContainerID::new_root("l", ContainerType::list());
  const auto insert = [&](std::int64_t n) {
    return RawOps{{list, RawOpContent{RawInsertValues{{VimoValue::from_i64(n)}, 0}}}};
  };
  RawDoc a(1);
  RawDoc b(2);
  ASSERT_NO_FATAL_FAILURE(b.ops(insert(1)));
  ASSERT_TRUE(a.doc.import(*b.doc.export_blob(export_mode::Snapshot{})).has_value());
  ASSERT_NO_FATAL_FAILURE(a.ops(insert(2)));
  VimoDoc loaded = load(a.doc, export_mode::ShallowSnapshot{a.doc.oplog_frontiers()});
  ASSERT_NO_FATAL_FAILURE(a.ops(insert(3)));
  ASSERT_NO_FATAL_FAILURE(a.ops(insert(4)));
  for (const ExportMode& mode :
       {ExportMode{export_mode::Snapshot{}}, ExportMode{export_mode::Updates{VersionVector()}}}) {
    SCOPED_TRACE(mode.index() == 0 ? "snapshot" : "updates");
    VimoDoc copy = load(loaded, export_mode::Snapshot{});
    const auto status = copy.import(*a.doc.export_blob(mode));
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(describe(copy.get_deep_value()), describe(a.doc.get_deep_value()));
    EXPECT_EQ(describe(copy.oplog_vv()), describe(a.doc.oplog_vv()));
  }
}

}  // namespace
}  // namespace vimo
