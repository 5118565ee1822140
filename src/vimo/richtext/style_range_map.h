#pragma once
// Which marks cover which entities of a rich text: runs over entity positions, each with the
// marks that cover it, kept in step with every insertion and removal once some mark exists. A
// lookup is one descent by position, however many anchors the text holds. Until the first mark
// the map is one unstyled run of 2^62 - 1 entities and costs nothing.

#include <cstdint>
#include <functional>
#include <optional>

#include "vimo/richtext/richtext_style.h"
#include "vimo/tree/agg_tree.h"

namespace vimo {

struct StyleRun {
  Styles styles;
  std::uint64_t len = 0;
};

struct StyleRunTraits {
  using Elem = StyleRun;
  using Agg = std::uint64_t;
  static std::uint64_t measure(const StyleRun& r) { return r.len; }
  static void add(std::uint64_t& into, const std::uint64_t& next) { into += next; }
  static std::size_t len(const StyleRun& r) { return r.len; }
  static StyleRun split(StyleRun& r, std::size_t at) {
    StyleRun rest{r.styles, r.len - at};
    r.len = at;
    return rest;
  }
};

class StyleRangeMap {
 public:
  static constexpr std::uint64_t kUnstyledLen = (std::uint64_t{1} << 62) - 1;
  using Collector =
      std::function<void(const TextAttributes&, std::uint64_t start, std::uint64_t end)>;

  StyleRangeMap();

  bool has_style() const { return has_style_; }
  const AggTree<StyleRunTraits>& runs() const { return runs_; }

  // Makes room for `len` entities at `pos`; answers the marks of the run that took them (none at
  // either end of the text: text there never inherits a mark).
  Styles insert(std::uint64_t pos, std::uint64_t len);
  void remove(std::uint64_t start, std::uint64_t end);
  void annotate(std::uint64_t start, std::uint64_t end, const StyleOpRef& style,
                const Collector* collector = nullptr);
  // Takes `style` out of the runs that hold it, walking back from the run holding `pos`; answers
  // how many entities those runs covered.
  std::uint64_t remove_style_before(std::uint64_t pos, const StyleOp& style);
  // The marks at an entity position.
  Styles styles_at(std::uint64_t pos) const;
  // The marks insert(pos, len) would answer, without making room.
  Styles styles_for_insert(std::uint64_t pos) const;
  // Calls visit(start, end, marks) for every run that some mark covers, in entity order.
  void for_each_styled(
      const std::function<void(std::uint64_t, std::uint64_t, const Styles&)>& visit) const;

 private:
  AggTree<StyleRunTraits> runs_;
  bool has_style_ = false;
};

}  // namespace vimo
