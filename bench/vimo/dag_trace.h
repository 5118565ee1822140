#pragma once
// A seeded transaction DAG of a few authors working in several branch documents at once, the
// shape real concurrent editing traces have: branches forked from past versions of others (a
// saved file opened again), merges of two or three parents, up to two branches per author open
// at once. bench_vimo_concurrent --dag replays it on Vimo; bench/vimo/peers/peers.mjs
// --concurrent --cold replays the same script, which that program writes out, on Yjs.
//
// The text is a base cut by separator characters, which nobody deletes, into regions. A branch
// types only in regions it owns, and a branch owns a region only while it holds every edit ever
// made to it; no two open branches own one region. So every region's edits form one causal
// chain, no two branches ever type into the same gap concurrently, and every library must end at
// the same text: the regions' last contents between the separators.
//
// Each branch writes with a peer of its own. A fork reuses a peer no open branch uses when the
// forked version holds all of that peer's transactions (the device carries on where it stopped),
// and takes a new one otherwise, so the version vectors stay as small as a few devices make them.
//
// Events, in order:
//   edit(branch, pos, removed, inserted): one transaction on the branch's document;
//   save(branch, slot, evict): the branch's snapshot kept as `slot`; slot `evict` (if >= 0) may
//     be dropped now;
//   fork(slot, branch, peer, author): a new branch document imported from a kept snapshot;
//   merge(to, from): the updates `from` holds beyond `to`'s version, imported into `to`;
//   close(branch, slots): the branch's document and its kept snapshots are dropped (after
//     merging it somewhere).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "concurrent_trace.h"

namespace bench {

struct DagParams {
  std::uint64_t seed = 1;
  int authors = 2;
  std::size_t txns = 20000;  // edit transactions of all branches together
  std::size_t base_chars = 4000;
  int fork_percent = 10;   // chance per transaction of a fork (while fewer than the most open)
  int merge_percent = 12;  // chance per transaction of a merge
  int kept_versions = 4;   // saved versions of each branch that a fork may start from
};

struct DagEvent {
  enum class Kind : std::uint8_t { edit, save, fork, merge, close } kind = Kind::edit;
  int branch = 0;  // edit, save, close: the branch; fork: the new branch; merge: the receiver
  int other = 0;   // save: the slot; fork: the slot; merge: the sender
  int evict = -1;  // save: a slot no later fork uses
  std::vector<int> dropped;  // close: the branch's kept slots, which no later fork uses
  int peer = 0;              // fork: the new branch's peer (1-based)
  int author = 0;            // fork: who opened it
  std::size_t pos = 0;
  std::size_t removed = 0;
  std::string inserted;
};

struct DagScript {
  DagParams params;
  std::string base;  // branch 0's first transaction, made with peer 1
  std::vector<DagEvent> events;
  std::string final_text;
  std::size_t edits = 0;
  std::size_t forks = 0;
  std::size_t merges = 0;
  std::size_t slots = 0;
  std::size_t branches = 0;
  std::size_t peers = 0;
  std::size_t most_open = 0;
};

inline DagScript make_dag_script(const DagParams& params) {
  using concurrent_detail::SplitMix;
  SplitMix rng{(params.seed + 1) * 0xD1B54A32D192ED03ULL +
               static_cast<std::uint64_t>(params.authors) * 0x94D049BB133111EBULL};
  DagScript script;
  script.params = params;
  const int authors = std::max(1, params.authors);
  const int regions = 4 * authors;
  const std::size_t max_open = static_cast<std::size_t>(2 * authors);

  // A version: how many of each region's edits and of each peer's transactions it holds (both
  // are prefixes: each forms one causal chain).
  struct Version {
    std::vector<std::size_t> region;
    std::vector<std::size_t> peer;
    void merge(const Version& o) {
      if (peer.size() < o.peer.size()) peer.resize(o.peer.size(), 0);
      for (std::size_t i = 0; i < o.region.size(); ++i)
        region[i] = std::max(region[i], o.region[i]);
      for (std::size_t i = 0; i < o.peer.size(); ++i) peer[i] = std::max(peer[i], o.peer[i]);
    }
    std::size_t of_peer(std::size_t p) const { return p < peer.size() ? peer[p] : 0; }
  };
  struct Branch {
    int id = 0;
    int author = 0;
    std::size_t peer = 0;  // 0-based
    Version seen;
    std::vector<int> owned;
    std::size_t cursor = 0;
    int cursor_region = -1;
    std::vector<std::pair<int, Version>> saved;  // kept versions by slot, oldest first
    bool open = true;
  };
  // Region texts and their lengths after each of their edits.
  std::vector<std::string> text(regions);
  std::vector<std::vector<std::size_t>> lens(regions);
  std::vector<int> owner(regions, -1);
  std::vector<std::size_t> peer_txns;  // transactions made by each peer
  std::vector<bool> peer_busy;
  std::vector<Branch> branches;
  int next_slot = 0;

  const std::size_t per_region = std::max<std::size_t>(8, params.base_chars / regions);
  script.base = "\n";
  for (int r = 0; r < regions; ++r) {
    text[r] = concurrent_detail::words(rng, per_region);
    lens[r].push_back(text[r].size());
    script.base += text[r] + "\n";
  }
  const auto all_of_region = [&](const Version& v, int r) {
    return v.region[r] + 1 == lens[r].size();
  };
  const auto region_start = [&](const Version& v, int r) {
    std::size_t at = 1;
    for (int q = 0; q < r; ++q) at += lens[q][v.region[q]] + 1;
    return at;
  };
  const auto open_ids = [&] {
    std::vector<int> out;
    for (const Branch& b : branches) {
      if (b.open) out.push_back(b.id);
    }
    return out;
  };
  const auto save = [&](Branch& b) {
    DagEvent e;
    e.kind = DagEvent::Kind::save;
    e.branch = b.id;
    e.other = next_slot++;
    b.saved.emplace_back(e.other, b.seen);
    if (b.saved.size() > static_cast<std::size_t>(params.kept_versions)) {
      e.evict = b.saved.front().first;
      b.saved.erase(b.saved.begin());
    }
    script.events.push_back(std::move(e));
  };
  const auto release = [&](Branch& b) {
    for (const int r : b.owned) owner[r] = -1;
    b.owned.clear();
  };
  // Unowned regions that the branch holds whole become its own.
  const auto claim = [&](Branch& b, std::size_t most) {
    for (int r = 0; r < regions && b.owned.size() < most; ++r) {
      if (owner[r] == -1 && all_of_region(b.seen, r)) {
        owner[r] = b.id;
        b.owned.push_back(r);
      }
    }
  };

  // Branch 0 holds the base, written by peer 1, and owns every region to begin with.
  {
    Branch b;
    b.seen.region.assign(regions, 0);
    b.seen.peer.assign(1, 1);
    peer_txns.push_back(1);
    peer_busy.push_back(true);
    for (int r = 0; r < regions; ++r) {
      owner[r] = 0;
      b.owned.push_back(r);
    }
    branches.push_back(std::move(b));
    save(branches[0]);
  }

  const auto fork = [&](int author) {
    std::vector<int> saved;
    for (const int id : open_ids()) {
      if (!branches[id].saved.empty()) saved.push_back(id);
    }
    Branch& parent = branches[saved[rng.below(saved.size())]];
    // Often the latest saved version, else an older one.
    const std::size_t back = rng.chance(50) ? 0 : rng.below(parent.saved.size());
    const auto [slot, version] = parent.saved[parent.saved.size() - 1 - back];
    Branch child;
    child.id = static_cast<int>(branches.size());
    child.author = author;
    child.seen = version;
    child.peer = peer_txns.size();
    for (std::size_t p = 0; p < peer_txns.size(); ++p) {
      if (!peer_busy[p] && version.of_peer(p) == peer_txns[p]) {
        child.peer = p;
        break;
      }
    }
    if (child.peer == peer_txns.size()) {
      peer_txns.push_back(0);
      peer_busy.push_back(false);
    }
    peer_busy[child.peer] = true;
    // The child takes over some of the parent's regions that the version holds whole.
    std::vector<int> kept;
    for (const int r : parent.owned) {
      if (all_of_region(version, r) && rng.chance(50)) {
        child.owned.push_back(r);
        owner[r] = child.id;
      } else {
        kept.push_back(r);
      }
    }
    if (kept.empty() && !child.owned.empty()) {
      // The parent keeps one to type in.
      kept.push_back(child.owned.back());
      owner[kept.back()] = parent.id;
      child.owned.pop_back();
    }
    parent.owned = std::move(kept);
    if (parent.cursor_region != -1 && owner[parent.cursor_region] != parent.id) {
      parent.cursor_region = -1;
    }
    claim(child, 2);
    DagEvent e;
    e.kind = DagEvent::Kind::fork;
    e.branch = child.id;
    e.other = slot;
    e.peer = static_cast<int>(child.peer) + 1;
    e.author = author;
    script.events.push_back(std::move(e));
    ++script.forks;
    branches.push_back(std::move(child));
    script.most_open = std::max(script.most_open, open_ids().size());
    return branches.back().id;
  };
  const auto merge_into = [&](Branch& to, Branch& from) {
    DagEvent e;
    e.kind = DagEvent::Kind::merge;
    e.branch = to.id;
    e.other = from.id;
    script.events.push_back(std::move(e));
    ++script.merges;
    to.seen.merge(from.seen);
  };
  const auto close = [&](Branch& b) {
    release(b);
    peer_busy[b.peer] = false;
    b.open = false;
    DagEvent e;
    e.kind = DagEvent::Kind::close;
    e.branch = b.id;
    for (const auto& [slot, unused] : b.saved) e.dropped.push_back(slot);
    b.saved.clear();
    script.events.push_back(std::move(e));
  };

  // The other authors open their first branches from the base.
  for (int a = 1; a < authors; ++a) fork(a);
  std::vector<int> current(authors, 0);
  for (int a = 1; a < authors; ++a) current[a] = a;
  int author = 0;

  for (std::size_t t = 0; t < params.txns;) {
    if (authors > 1 && !rng.chance(70)) {
      author = static_cast<int>((author + 1 + rng.below(authors - 1)) % authors);
    }
    std::vector<int> open = open_ids();
    if (open.size() < max_open && rng.chance(params.fork_percent)) {
      current[author] = fork(author);
      continue;
    }
    if (open.size() > 1 && rng.chance(params.merge_percent)) {
      // Into one of the author's branches (or any), from one or two others.
      std::vector<int> mine;
      for (const int id : open) {
        if (branches[id].author == author) mine.push_back(id);
      }
      const int to = mine.empty() ? open[rng.below(open.size())] : mine[rng.below(mine.size())];
      std::vector<int> others;
      for (const int id : open) {
        if (id != to) others.push_back(id);
      }
      const std::size_t parents = others.size() > 1 && rng.chance(30) ? 2 : 1;
      for (std::size_t k = 0; k < parents; ++k) {
        const std::size_t at = rng.below(others.size());
        const int from = others[at];
        others.erase(others.begin() + static_cast<std::ptrdiff_t>(at));
        merge_into(branches[to], branches[from]);
        // The merged branch is often done with: its regions pass to the receiver.
        if (open.size() > static_cast<std::size_t>(authors) && rng.chance(65)) {
          Branch& gone = branches[from];
          std::vector<int> regions_of = gone.owned;
          close(gone);
          open = open_ids();
          for (const int r : regions_of) {
            owner[r] = to;
            branches[to].owned.push_back(r);
          }
          for (int& c : current) {
            if (c == from) c = to;
          }
        }
      }
      save(branches[to]);
      continue;
    }
    // An edit, on the author's current branch if it owns a region, else on any that does.
    Branch* b = &branches[current[author]];
    if (!b->open) b = &branches[open[rng.below(open.size())]];
    claim(*b, 1);
    if (b->owned.empty()) {
      std::vector<int> able;
      for (const int id : open) {
        if (!branches[id].owned.empty()) able.push_back(id);
      }
      if (able.empty()) {
        // Nobody holds a region whole: the branch holding the most merges the others.
        for (const int id : open) {
          if (id != b->id) merge_into(*b, branches[id]);
        }
        claim(*b, static_cast<std::size_t>(regions));
        save(*b);
        continue;
      }
      b = &branches[able[rng.below(able.size())]];
    }
    Branch& br = *b;
    if (br.cursor_region == -1 || owner[br.cursor_region] != br.id || rng.chance(3)) {
      br.cursor_region = br.owned[rng.below(br.owned.size())];
      br.cursor = rng.below(text[br.cursor_region].size() + 1);
    }
    const int r = br.cursor_region;
    std::string& s = text[r];
    std::size_t& cur = br.cursor;
    cur = std::min(cur, s.size());
    DagEvent edit;
    edit.branch = br.id;
    concurrent_detail::type_at_cursor(rng, s, cur, edit.pos, edit.removed, edit.inserted);
    edit.pos += region_start(br.seen, r);
    script.events.push_back(std::move(edit));
    ++script.edits;
    ++t;
    lens[r].push_back(s.size());
    br.seen.region[r] = lens[r].size() - 1;
    ++peer_txns[br.peer];
    if (br.seen.peer.size() <= br.peer) br.seen.peer.resize(br.peer + 1, 0);
    br.seen.peer[br.peer] = peer_txns[br.peer];
    // A branch is saved now and then; forks start from these versions.
    if (rng.chance(12)) save(br);
  }
  // The first open branch merges every other, then every other takes the result.
  std::vector<int> open = open_ids();
  Branch& last = branches[open.front()];
  for (std::size_t k = 1; k < open.size(); ++k) merge_into(last, branches[open[k]]);
  for (std::size_t k = 1; k < open.size(); ++k) merge_into(branches[open[k]], last);
  script.final_text = "\n";
  for (int r = 0; r < regions; ++r) script.final_text += text[r] + "\n";
  script.slots = static_cast<std::size_t>(next_slot);
  script.branches = branches.size();
  script.peers = peer_txns.size();
  return script;
}

}  // namespace bench
