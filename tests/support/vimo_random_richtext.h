#pragma once
// Seeded rich-text contents for Vimo tests: runs of mixed-width characters (ASCII stretches
// longer and shorter than a word, two-, three- and four-byte characters), each typed by one of a
// few peers, between the start and end anchors of style ranges. Header-only; a test target using
// it links tavlo_vimo_richtext (or a target above it).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "vimo/richtext/richtext_state.h"

namespace vimo::testing {

struct RandomRichtext {
  StrArena arena;
  std::string text;
  std::vector<RichtextElement> elements;
  bool has_anchors = false;

  // `runs` text runs (a random count up to 30 when negative); style ranges only when `styled`.
  explicit RandomRichtext(std::mt19937& rng, int runs = -1, bool styled = true) {
    static const std::vector<std::string> kChars = {
        "a", "b", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xD0\x96"};
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    const int n_runs = runs >= 0 ? runs : std::uniform_int_distribution<int>(0, 30)(rng);
    for (int r = 0; r < n_runs; ++r) {
      const std::size_t from = text.size();
      const int kind = std::uniform_int_distribution<int>(0, 3)(rng);
      const int chars = kind == 0 ? std::uniform_int_distribution<int>(1, 40)(rng)
                                  : std::uniform_int_distribution<int>(1, 9)(rng);
      for (int c = 0; c < chars; ++c) {
        // Runs of kind 0 are ASCII but for the odd character: word-sized steps and their edges.
        const bool ascii = kind == 0 && rng() % 12 != 0;
        text += ascii ? std::string(1, static_cast<char>('a' + rng() % 26))
                      : kChars[rng() % kChars.size()];
      }
      spans.emplace_back(from, text.size());
    }
    const ArenaSlice all = arena.alloc(text).slice;
    std::vector<StyleOpRef> open;
    Counter next_style_counter = 100000;
    std::uint32_t counter = 0;
    for (const auto& [from, to] : spans) {
      if (styled && rng() % 4 == 0) {
        auto style = std::make_shared<const StyleOp>(StyleOp{
            static_cast<Lamport>(next_style_counter + 7), 1 + rng() % 3, next_style_counter,
            rng() % 2 == 0 ? "bold" : "link", VimoValue::from_bool(true), TextStyleInfo{0x04}});
        next_style_counter += 2;
        elements.emplace_back(StyleAnchor{style, AnchorType::start});
        open.push_back(style);
        has_anchors = true;
      }
      const PeerID peer = 1 + rng() % 3;
      TextChunk chunk = TextChunk::make(
          all.slice(static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to)),
          IdFull{peer, static_cast<Counter>(counter), static_cast<Lamport>(counter + 3 * peer)});
      counter += chunk.unicode_len + static_cast<std::uint32_t>(rng() % 3);
      elements.emplace_back(std::move(chunk));
      if (!open.empty() && rng() % 3 == 0) {
        const std::size_t pick = rng() % open.size();
        elements.emplace_back(StyleAnchor{open[pick], AnchorType::end});
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(pick));
      }
    }
    for (const StyleOpRef& style : open) elements.emplace_back(StyleAnchor{style, AnchorType::end});
  }
};

}  // namespace vimo::testing
