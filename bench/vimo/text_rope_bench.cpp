// Replays a recorded editing session (every keystroke of writing a paper: 259,778 patches of
// [position, deleted count, inserted text], positions in Unicode characters) into two text
// buffers in one run: a rope of string chunks on AggTree and GCC's __gnu_cxx::crope. Both must
// end at the recorded final text; the program prints the time of each replay (best of several
// rounds) and the crope/AggTree ratio, and fails when either text is wrong.
//
//   build/bin/bench_vimo_text_rope [rounds] [trace.json.gz]

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ext/rope>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "editing_trace.h"
#include "vimo/tree/agg_tree.h"

namespace {

using bench::is_ascii;
using bench::load_trace;
using bench::Patch;
using bench::Trace;

// ---- The text buffer on AggTree ----

struct Chunk {
  // `chars` must equal the number of characters in `bytes`. Each edit changes both together,
  // because `byte_offset` takes equal counts as proof of ASCII and the tree finds positions by
  // `chars`.
  std::string bytes;
  std::size_t chars = 0;
};

// Sums over many chunks: `chars` serves to find a position, `bytes` to size the output of
// `text()`.
struct ChunkSize {
  std::size_t bytes = 0;
  std::size_t chars = 0;
};

// UTF-8 byte offset of the character offset `chars` inside a chunk.
std::size_t byte_offset(const Chunk& chunk, std::size_t chars) {
  if (chunk.bytes.size() == chunk.chars) return chars;  // ASCII
  std::size_t seen = 0;
  for (std::size_t i = 0; i < chunk.bytes.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. In "aéb" (61 C3 A9 62)
    // offset 2 skips A9 and stops at index 3, since `seen` grows only on the first byte of a
    // character.
    if ((static_cast<unsigned char>(chunk.bytes[i]) & 0xC0) != 0x80 && seen++ == chars) return i;
  }
  // Reached when `chars` is the chunk's full length, which means the position after its last byte.
  return chunk.bytes.size();
}

// Tells the tree how to measure, cut and join chunks. Lengths and cut points are in characters, so
// cursor offsets are too and need converting before they touch `bytes`.
struct ChunkTraits {
  using Elem = Chunk;
  using Agg = ChunkSize;
  // Limits merging and in-place insertion, not the size of a chunk: a longer inserted text becomes
  // one larger chunk.
  static constexpr std::size_t kChunkBytes = 512;

  static ChunkSize measure(const Chunk& c) { return {c.bytes.size(), c.chars}; }
  static void add(ChunkSize& into, const ChunkSize& next) {
    into.bytes += next.bytes;
    into.chars += next.chars;
  }
  static std::size_t len(const Chunk& c) { return c.chars; }
  // Keeps the first `at` characters in `c` and returns the others. The tail is copied before `c`
  // shrinks: "hello" cut at 2 leaves "he" with 2 characters and returns "llo" with 3.
  static Chunk split(Chunk& c, std::size_t at) {
    const std::size_t cut = byte_offset(c, at);
    Chunk rest{c.bytes.substr(cut), c.chars - at};
    c.bytes.resize(cut);
    c.chars = at;
    return rest;
  }
  // The limit is in bytes and inclusive: 300 and 212 may merge, 300 and 213 may not.
  static bool can_merge(const Chunk& a, const Chunk& b) {
    return a.bytes.size() + b.bytes.size() <= kChunkBytes;
  }
  static void merge(Chunk& a, Chunk&& b) {
    a.bytes += b.bytes;
    a.chars += b.chars;
  }
};

// Lets the tree search by characters. Offsets inside a chunk are already characters, so both
// conversions return their input.
struct CharUnit {
  static std::size_t of(const ChunkSize& s) { return s.chars; }
  static std::size_t to_offset(const Chunk&, std::size_t n) { return n; }
  static std::size_t from_offset(const Chunk&, std::size_t n) { return n; }
};

class TextRope {
 public:
  void insert(std::size_t pos, std::string_view text) {
    const std::size_t chars = tavlo::count_scalar_values(text);
    // An empty tree has no chunk to find, and the lookup below is dereferenced without a check.
    if (tree_.empty()) {
      tree_.push_back(Chunk{std::string(text), chars});
      return;
    }
    const vimo::Cursor at = tree_.find_index<CharUnit>(pos, vimo::Bias::left)->cursor;
    const Chunk& chunk = *tree_.get(at.leaf);
    if (chunk.bytes.size() + text.size() <= ChunkTraits::kChunkBytes) {
      // The cursor counts characters, while the string needs a byte index. It is worked out before
      // the update, from the unchanged chunk.
      const std::size_t cut = byte_offset(chunk, at.offset);
      (void)tree_.update_leaf(at.leaf, [&](Chunk& c) {
        c.bytes.insert(cut, text);
        c.chars += chars;
      });
      return;
    }
    (void)tree_.insert(at, Chunk{std::string(text), chars});
  }

  void remove(std::size_t pos, std::size_t count) {
    // The replay calls this for every patch, including pure insertions. Returning early also keeps
    // the lookups below away from an empty tree.
    if (count == 0) return;
    // The start leans right and the end leans left, so on a border between chunks both point into
    // the removed range.
    const vimo::Cursor from = tree_.find_index<CharUnit>(pos, vimo::Bias::right)->cursor;
    const vimo::Cursor to = tree_.find_index<CharUnit>(pos + count, vimo::Bias::left)->cursor;
    if (from.leaf != to.leaf) {
      (void)tree_.remove_range(from, to);
      return;
    }
    const Chunk& chunk = *tree_.get(from.leaf);
    // Both ends lie in this chunk, so a count equal to its length means all of it. Removing the
    // leaf avoids leaving an empty chunk.
    if (chunk.chars == count) {
      (void)tree_.remove_leaf(from.leaf);
      return;
    }
    // Both byte offsets are needed before the erase. Removing 1 character at offset 1 of "aéb"
    // gives 1 and 3: two bytes go, `chars` drops by one.
    const std::size_t begin = byte_offset(chunk, from.offset);
    const std::size_t end = byte_offset(chunk, to.offset);
    (void)tree_.update_leaf(from.leaf, [&](Chunk& c) {
      c.bytes.erase(begin, end - begin);
      c.chars -= count;
    });
  }

  std::string text() const {
    std::string out;
    out.reserve(tree_.total().bytes);
    for (const auto& leaf : tree_.leaves()) out += leaf.elem.bytes;
    return out;
  }

 private:
  vimo::AggTree<ChunkTraits> tree_;
};

std::string replay_agg_tree(const Trace& trace) {
  TextRope rope;
  if (!trace.start.empty()) rope.insert(0, trace.start);
  // Patch positions refer to the text as the earlier patches left it, so order matters; within a
  // patch the removal comes first and the insertion uses the same position.
  for (const Patch& p : trace.patches) {
    rope.remove(p.pos, p.removed);
    if (!p.inserted.empty()) rope.insert(p.pos, p.inserted);
  }
  return rope.text();
}

// crope counts bytes; the trace is checked to be ASCII, where bytes and characters agree.
std::string replay_crope(const Trace& trace) {
  __gnu_cxx::crope rope(trace.start.c_str(), trace.start.size());
  for (const Patch& p : trace.patches) {
    if (p.removed > 0) rope.erase(p.pos, p.removed);
    if (!p.inserted.empty()) rope.insert(p.pos, p.inserted.c_str(), p.inserted.size());
  }
  return std::string(rope.begin(), rope.end());
}

// The timed part includes building the final string and destroying the rope, as both happen inside
// `replay`. The comparison with the expected text comes after the clock stops.
template <class F>
double best_ms(int rounds, F&& replay, const std::string& expected, const char* name) {
  double best = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string text = replay();
    const auto t1 = std::chrono::steady_clock::now();
    if (text != expected) {
      std::fprintf(stderr, "%s: the replayed text differs from endContent\n", name);
      std::exit(1);
    }
    const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    if (r == 0 || ms < best) best = ms;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and becomes 1, so each replay runs and is checked at
  // least once.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const Trace trace =
      load_trace(argc > 2 ? argv[2] : TAVLO_BENCHDATA_DIR "/crdt/automerge-paper.json.gz");
  for (const Patch& p : trace.patches) {
    if (!is_ascii(p.inserted)) {
      std::fprintf(stderr, "the trace has non-ASCII text; crope positions would be bytes\n");
      return 1;
    }
  }
  const double ours = best_ms(
      rounds, [&] { return replay_agg_tree(trace); }, trace.end, "AggTree");
  const double theirs = best_ms(
      rounds, [&] { return replay_crope(trace); }, trace.end, "crope");
  std::printf("automerge-paper: %zu patches, final text %zu characters (both replays match)\n",
              trace.patches.size(), tavlo::count_scalar_values(trace.end));
  // Patches per millisecond are thousands per second, and dividing by 1000 gives millions: 259,778
  // patches in 50 ms are about 5.2 M/s.
  std::printf("AggTree rope  %8.2f ms  (%.1f M patches/s)\n", ours,
              static_cast<double>(trace.patches.size()) / ours / 1000);
  std::printf("crope         %8.2f ms  (%.1f M patches/s)\n", theirs,
              static_cast<double>(trace.patches.size()) / theirs / 1000);
  // The crope's time is on top, so a value above 1 means the AggTree rope was faster.
  std::printf("crope / AggTree: %.2fx (target: at least 2x)\n", theirs / ours);
  return 0;
}
