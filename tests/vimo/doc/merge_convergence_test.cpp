// Documents editing one text at the same time and merging each other's updates in random orders
// (out of causal order too, so some changes wait for their dependencies): every peer must end
// equal to the others and to a document that took every change in one import. Each session runs
// twice, once with the text trackers that imports keep between merges and once with every import
// running the full diff pass; both must report the same events and export the same bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "doc_fixture.h"
#include "vimo/doc/doc_internals.h"

namespace vimo::testing {
namespace {

struct Peer {
  VimoDoc doc;
  std::vector<DocumentEvent> events;
};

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

// One random session; the same case gives the same ops whether or not trackers are kept.
Session run_session(const Case& c, bool keep_trackers) {
  std::mt19937_64 rng(c.seed);
  Session s;
  for (int p = 0; p < c.peers; ++p) {
    auto peer = std::make_unique<Peer>(Peer{editing_doc(static_cast<PeerID>(p + 1)), {}});
    peer->doc.inner()->merge_trackers.set_enabled(keep_trackers);
    Peer* raw = peer.get();
    peer->doc.subscribe_root([raw](const DocumentEvent& e) { raw->events.push_back(e); });
    s.peers.push_back(std::move(peer));
  }
  struct Message {
    int to;
    Blob blob;
  };
  std::vector<Message> mailbox;
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const auto deliver = [&](std::size_t at) {
    const Message m = std::move(mailbox[at]);
    mailbox.erase(mailbox.begin() + static_cast<std::ptrdiff_t>(at));
    EXPECT_TRUE(s.peers[m.to]->doc.import(m.blob).has_value());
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
        EXPECT_TRUE(to->doc.import(updates_since(from->doc, to->doc.oplog_vv())));
      }
    }
  }
  s.final_text = text_of(s.peers.back()->doc, "text");
  return s;
}

class MergeConvergence : public ::testing::TestWithParam<Case> {};

TEST_P(MergeConvergence, PeersAgreeWithEachOtherAndWithOneImport) {
  Session s = run_session(GetParam(), true);
  for (auto& peer : s.peers) {
    EXPECT_EQ(text_of(peer->doc, "text"), s.final_text);
    EXPECT_EQ(peer->doc.oplog_vv(), s.peers[0]->doc.oplog_vv());
    EXPECT_EQ(peer->doc.get_deep_value(), s.peers[0]->doc.get_deep_value());
  }
  VimoDoc whole = editing_doc(99);
  ASSERT_TRUE(whole.import(updates_since(s.peers[0]->doc, VersionVector())).has_value());
  EXPECT_EQ(text_of(whole, "text"), s.final_text);
  EXPECT_EQ(whole.get_deep_value(), s.peers[0]->doc.get_deep_value());
}

TEST_P(MergeConvergence, KeptTrackersChangeNoEventAndNoByte) {
  Session kept = run_session(GetParam(), true);
  Session full = run_session(GetParam(), false);
  ASSERT_EQ(kept.final_text, full.final_text);
  for (std::size_t p = 0; p < kept.peers.size(); ++p) {
    Peer& a = *kept.peers[p];
    Peer& b = *full.peers[p];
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

INSTANTIATE_TEST_SUITE_P(Seeds, MergeConvergence,
                         ::testing::Values(Case{1, 2}, Case{2, 2}, Case{3, 2}, Case{4, 3},
                                           Case{5, 3}, Case{6, 3}, Case{7, 4}, Case{8, 4},
                                           Case{9, 4}, Case{10, 3}),
                         case_name);

}  // namespace
}  // namespace vimo::testing
