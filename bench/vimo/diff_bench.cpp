// The character and line updates beside Debian's dtl (libdtl-dev) diffing the same texts in one
// run. Two recorded editing sessions are replayed and snapshotted every 1,000 transactions; each
// pair of consecutive snapshots is diffed by characters (scalar values) and by lines, and so is a
// 1 MB note with one line changed in the middle. Our side runs the whole update (decoding, line
// table, diff, building each inserted string) into a target that only counts the edits, once
// plain and once with the grouped-edit search the application turns on; dtl decodes or splits the
// same texts and composes its edit script. Our edits are checked once to rebuild each new text. The
// program prints the best time of several rounds for each set and the ours/dtl ratio.
//
//   build/bin/bench_vimo_diff [rounds] [folder of the crdt traces]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dtl/dtl.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "editing_trace.h"
#include "vimo/core/utf8.h"
#include "vimo/diff_calc/text_update.h"

namespace {

struct TextPair {
  std::string from;
  std::string to;
};

std::vector<std::uint32_t> decode(std::string_view text) {
  std::vector<std::uint32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t len = vimo::utf8::char_len(lead);
    std::uint32_t cp = len == 1 ? lead : lead & (0x7Fu >> len);
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string encode(const std::vector<std::uint32_t>& items) {
  std::string out;
  for (const std::uint32_t cp : items) tavlo::append_utf8(out, cp);
  return out;
}

// Snapshots after every `every` transactions, and the final text.
std::vector<TextPair> snapshot_pairs(const bench::Trace& trace, std::size_t every) {
  // Positions count characters, so the replay edits scalar values.
  std::vector<std::string> snaps{trace.start};
  std::vector<std::uint32_t> text = decode(trace.start);
  std::size_t patch = 0;
  for (std::size_t t = 0; t < trace.txn_ends.size(); ++t) {
    for (; patch < trace.txn_ends[t]; ++patch) {
      const bench::Patch& p = trace.patches[patch];
      const auto at = text.begin() + static_cast<std::ptrdiff_t>(p.pos);
      text.erase(at, at + static_cast<std::ptrdiff_t>(p.removed));
      const std::vector<std::uint32_t> inserted = decode(p.inserted);
      text.insert(text.begin() + static_cast<std::ptrdiff_t>(p.pos), inserted.begin(),
                  inserted.end());
    }
    if ((t + 1) % every == 0 || t + 1 == trace.txn_ends.size()) snaps.push_back(encode(text));
  }
  if (snaps.back() != trace.end) {
    std::fprintf(stderr, "the replayed text differs from endContent\n");
    std::exit(1);
  }
  std::vector<TextPair> pairs;
  for (std::size_t i = 0; i + 1 < snaps.size(); ++i) pairs.push_back({snaps[i], snaps[i + 1]});
  return pairs;
}

// A 1 MB note made of the session's lines, and the same note with its middle line changed.
TextPair one_line_change(const std::string& lines) {
  TextPair pair;
  while (pair.from.size() < (1u << 20)) pair.from += lines;
  const std::size_t middle = pair.from.find('\n', pair.from.size() / 2) + 1;
  pair.to = pair.from;
  pair.to.insert(middle, "a changed ");
  return pair;
}

class CountingTarget final : public vimo::TextEditTarget {
 public:
  vimo::VimoResult<> insert(std::size_t, std::string_view) override {
    return ++edits, vimo::VimoResult<>{};
  }
  vimo::VimoResult<> remove(std::size_t, std::size_t) override {
    return ++edits, vimo::VimoResult<>{};
  }
  std::size_t edits = 0;
};

class ApplyingTarget final : public vimo::TextEditTarget {
 public:
  explicit ApplyingTarget(std::string text) : text(std::move(text)) {}
  vimo::VimoResult<> insert(std::size_t pos, std::string_view s) override {
    text.insert(*vimo::utf8::unicode_to_byte(text, pos), s);
    return {};
  }
  vimo::VimoResult<> remove(std::size_t pos, std::size_t len) override {
    const std::size_t from = *vimo::utf8::unicode_to_byte(text, pos);
    text.erase(from, *vimo::utf8::unicode_to_byte(text, pos + len) - from);
    return {};
  }
  std::string text;
};

enum class By { chars, lines };

vimo::TextUpdateOptions options(bool grouped) {
  return {.time_limit_ms = std::nullopt, .prefer_grouped_edits = grouped};
}

std::size_t ours(By by, bool grouped, const TextPair& p) {
  CountingTarget target;
  const auto done = by == By::chars
                        ? vimo::update_text(target, p.from, p.to, options(grouped))
                        : vimo::update_text_by_line(target, p.from, p.to, options(grouped));
  if (!done) std::exit(1);
  return target.edits;
}

void check_ours(By by, bool grouped, const TextPair& p) {
  ApplyingTarget target(p.from);
  const auto done = by == By::chars
                        ? vimo::update_text(target, p.from, p.to, options(grouped))
                        : vimo::update_text_by_line(target, p.from, p.to, options(grouped));
  if (!done || target.text != p.to) {
    std::fprintf(stderr, "an update did not reach the new text\n");
    std::exit(1);
  }
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

std::size_t theirs(By by, const TextPair& p) {
  if (by == By::chars) {
    dtl::Diff<std::uint32_t> diff(decode(p.from), decode(p.to));
    diff.compose();
    return diff.getSes().getSequence().size();
  }
  dtl::Diff<std::string_view> diff(split_lines(p.from), split_lines(p.to));
  diff.compose();
  return diff.getSes().getSequence().size();
}

template <class F>
double best_ms(int rounds, F&& run) {
  double best = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (r == 0 || ms < best) best = ms;
  }
  return best;
}

volatile std::size_t g_sink = 0;

double report(const char* name, const std::vector<TextPair>& pairs, By by, bool grouped,
              int rounds) {
  for (const TextPair& p : pairs) check_ours(by, grouped, p);
  const double us = best_ms(rounds, [&] {
    for (const TextPair& p : pairs) g_sink = g_sink + ours(by, grouped, p);
  });
  const double them = best_ms(rounds, [&] {
    for (const TextPair& p : pairs) g_sink = g_sink + theirs(by, p);
  });
  std::printf("%-30s %-4s %-7s %4zu pairs  ours %8.2f ms  dtl %8.2f ms  ours/dtl %.2fx\n", name,
              by == By::chars ? "char" : "line", grouped ? "grouped" : "plain", pairs.size(), us,
              them, us / them);
  return us / them;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string folder = argc > 2 ? argv[2] : TAVLO_BENCHDATA_DIR "/crdt";
  double worst[2] = {0, 0};  // plain, grouped
  for (const char* name : {"rustcode", "seph-blog1"}) {
    const std::string path = folder + "/" + name + ".json.gz";
    const bench::Trace trace = bench::load_trace(path.c_str());
    const std::vector<TextPair> pairs = snapshot_pairs(trace, 1000);
    const std::string label = std::string(name) + " (1,000 txns apart)";
    const std::vector<TextPair> note = {one_line_change(trace.end)};
    for (const bool grouped : {false, true}) {
      for (const By by : {By::chars, By::lines}) {
        worst[grouped] =
            std::max(worst[grouped], report(label.c_str(), pairs, by, grouped, rounds));
        if (std::string_view(name) == "rustcode") {
          worst[grouped] = std::max(
              worst[grouped], report("1 MB note, one line changed", note, by, grouped, rounds));
        }
      }
    }
  }
  std::printf("slowest ours/dtl: plain %.2fx, grouped %.2fx\n", worst[0], worst[1]);
  return 0;
}
