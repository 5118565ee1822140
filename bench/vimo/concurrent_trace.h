#pragma once
// A seeded script of concurrent editing between a few authors, for the merge benchmarks
// (bench_vimo_concurrent replays it on Vimo; bench/vimo/peers/peers.mjs --concurrent replays the
// same script, which that program writes out, on the peer libraries).
//
// The shared document starts as a base text cut into one region per author by separator
// characters that nobody deletes. Each author types runs of characters and deletes at a cursor
// inside its own region, sometimes jumping to the region's first or last place, right beside a
// neighbour's text. Because no two authors ever write into the same gap of the base, every
// library must end at the same text whatever order it gives concurrent inserts, and the
// generator knows that text (the regions' texts between the separators).
//
// After each transaction the author sends every other author, unless a message from it to that
// author is still on its way, the updates that author lacks (computed from the receiver's version
// at sending); the message arrives `latency` transactions later. At the end every message still
// on its way arrives and every author sends everyone the rest, so all must hold the final text.
//
// The generator also tracks the text each author sees (for each region, the region as of the
// last of its owner's transactions that reached the author), which gives the positions.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace bench {

struct ConcurrentParams {
  std::uint64_t seed = 1;
  int authors = 2;
  int latency = 1;           // transactions between a message's sending and its arrival
  std::size_t txns = 12000;  // local transactions of all authors together
  std::size_t base_chars = 8000;
};

struct ScriptEvent {
  enum class Kind : std::uint8_t { edit, send, deliver } kind = Kind::edit;
  int author = 0;   // edit: the author; send: from
  int to = 0;       // send: the receiver
  int message = 0;  // send, deliver: the message's number
  // edit: one transaction of patches at positions in the author's current text (ASCII).
  std::size_t pos = 0;
  std::size_t removed = 0;
  std::string inserted;
};

struct ConcurrentScript {
  ConcurrentParams params;
  std::string base;  // author 0's first transaction; the others fork from it by snapshot
  std::vector<ScriptEvent> events;
  std::string final_text;
  std::size_t edits = 0;
  std::size_t messages = 0;
};

namespace concurrent_detail {

struct SplitMix {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // In [0, n).
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
};

inline std::string words(SplitMix& rng, std::size_t n) {
  static constexpr char kLetters[] = "etaoinshrdlucmfwypvbgkqjxz";
  std::string out;
  while (out.size() < n) {
    const std::size_t r = rng.below(100);
    if (r < 16) {
      out += ' ';
    } else if (r < 18) {
      out += r == 16 ? ',' : '.';
    } else {
      out += kLetters[rng.below(r < 60 ? 8 : 26)];
    }
  }
  return out;
}

// One transaction of an author typing at `cur` in `text` (its own region): now and then a jump
// to the region's edge, beside a neighbour's text, or elsewhere in it; then an insert, a backspace
// or a forward delete of a few characters. Applies it to `text` and `cur` and answers it as a
// position in `text`, a length removed there and the text inserted.
inline void type_at_cursor(SplitMix& rng, std::string& text, std::size_t& cur, std::size_t& pos,
                           std::size_t& removed, std::string& inserted) {
  if (rng.chance(8)) {
    const std::size_t r = rng.below(10);
    cur = r < 3 ? 0 : r < 6 ? text.size() : rng.below(text.size() + 1);
  }
  if (rng.chance(65) || text.empty()) {
    inserted = words(rng, 1 + rng.below(6));
    pos = cur;
    text.insert(cur, inserted);
    cur += inserted.size();
  } else if (cur > 0 && rng.chance(75)) {
    removed = std::min(cur, 1 + rng.below(6));  // backspace
    cur -= removed;
    pos = cur;
    text.erase(cur, removed);
  } else {
    pos = std::min(cur, text.size());
    removed = std::min(text.size() - pos, 1 + rng.below(6));
    text.erase(pos, removed);
  }
  if (inserted.empty() && removed == 0) {
    inserted = "x";
    text.insert(pos, "x");
    cur = pos + 1;
  }
}

}  // namespace concurrent_detail

inline ConcurrentScript make_concurrent_script(const ConcurrentParams& params) {
  using concurrent_detail::SplitMix;
  SplitMix rng{params.seed * 0x2545F4914F6CDD1DULL +
               static_cast<std::uint64_t>(params.authors) * 131 +
               static_cast<std::uint64_t>(params.latency)};
  const int n = params.authors;
  ConcurrentScript script;
  script.params = params;

  // Regions and their lengths after each of their owner's transactions.
  std::vector<std::string> region(n);
  std::vector<std::vector<std::size_t>> lens(n);
  const std::size_t per_region = params.base_chars / static_cast<std::size_t>(n);
  script.base = "\n";
  for (int r = 0; r < n; ++r) {
    region[r] = concurrent_detail::words(rng, per_region);
    lens[r].push_back(region[r].size());
    script.base += region[r] + "\n";
  }
  // seen[a][r]: how many of r's transactions author a's text holds.
  std::vector<std::vector<std::size_t>> seen(n, std::vector<std::size_t>(n, 0));
  std::vector<std::size_t> cursor(n);
  for (int r = 0; r < n; ++r) cursor[r] = region[r].size() / 2;

  struct Flight {
    int from, to, id;
    std::size_t due;
    std::vector<std::size_t> seen;  // the sender's at sending, merged into the receiver's
  };
  std::deque<Flight> flights;
  std::vector<std::vector<bool>> in_flight(n, std::vector<bool>(n, false));
  int next_message = 0;

  const auto send = [&](int from, int to, std::size_t due) {
    script.events.push_back(ScriptEvent{ScriptEvent::Kind::send, from, to, next_message, 0, 0, {}});
    flights.push_back(Flight{from, to, next_message, due, seen[from]});
    in_flight[from][to] = true;
    ++next_message;
  };
  const auto deliver = [&](const Flight& f) {
    script.events.push_back(ScriptEvent{ScriptEvent::Kind::deliver, f.from, f.to, f.id, 0, 0, {}});
    for (int r = 0; r < n; ++r) seen[f.to][r] = std::max(seen[f.to][r], f.seen[r]);
    in_flight[f.from][f.to] = false;
  };
  // Where author a's region starts in the text a sees.
  const auto region_start = [&](int a) {
    std::size_t at = 1;
    for (int r = 0; r < a; ++r) at += lens[r][seen[a][r]] + 1;
    return at;
  };

  int author = 0;
  for (std::size_t t = 0; t < params.txns; ++t) {
    while (!flights.empty() && flights.front().due <= t) {
      deliver(flights.front());
      flights.pop_front();
    }
    // Authors type in bursts.
    if (n > 1 && !rng.chance(70)) author = static_cast<int>((author + 1 + rng.below(n - 1)) % n);
    std::string& text = region[author];
    std::size_t& cur = cursor[author];
    ScriptEvent edit;
    edit.author = author;
    concurrent_detail::type_at_cursor(rng, text, cur, edit.pos, edit.removed, edit.inserted);
    edit.pos += region_start(author);
    script.events.push_back(std::move(edit));
    ++script.edits;
    lens[author].push_back(text.size());
    seen[author][author] = lens[author].size() - 1;
    for (int to = 0; to < n; ++to) {
      if (to != author && !in_flight[author][to]) send(author, to, t + params.latency);
    }
  }
  // Everything still on its way arrives, then everyone sends everyone the rest.
  for (const Flight& f : flights) deliver(f);
  flights.clear();
  for (int from = 0; from < n; ++from) {
    for (int to = 0; to < n; ++to) {
      if (from == to) continue;
      send(from, to, 0);
      deliver(flights.back());
      flights.clear();
    }
  }
  script.final_text = "\n";
  for (int r = 0; r < n; ++r) script.final_text += region[r] + "\n";
  script.messages = static_cast<std::size_t>(next_message);
  return script;
}

}  // namespace bench
