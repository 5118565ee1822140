#include "vimo/diff_calc/text_update.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "base/utf8.h"
#include "vimo/diff_calc/myers.h"

namespace vimo {

namespace {

// Scalar values of valid UTF-8. Decoding stops at a character cut by the end instead of reading
// past it.
std::vector<std::uint32_t> scalar_values(std::string_view text) {
  std::vector<std::uint32_t> out;
  out.reserve(tavlo::count_scalar_values(text));
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      out.push_back(lead);
      ++p;
      continue;
    }
    const std::size_t len = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (static_cast<std::size_t>(end - p) < len) break;
    std::uint32_t cp = lead & (len == 2 ? 0x1Fu : len == 3 ? 0x0Fu : 0x07u);
    for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (p[i] & 0x3Fu);
    out.push_back(cp);
    p += len;
  }
  return out;
}

DiffOptions diff_options(const TextUpdateOptions& options) {
  DiffOptions out{.prefer_grouped_edits = options.prefer_grouped_edits, .deadline = {}};
  if (options.time_limit_ms) out.deadline = DiffDeadline{*options.time_limit_ms, wall_clock_ms()};
  return out;
}

TextUpdateResult finish(DiffOutcome outcome, std::optional<VimoError>& refused) {
  if (outcome == DiffOutcome::timed_out) return std::unexpected(TextUpdateTimeout{});
  if (outcome == DiffOutcome::stopped) return std::unexpected(std::move(*refused));
  return {};
}

// Keeps `pos`, the position in the text as edited so far where old item `last_old` begins.
class CharSink final : public DiffSink {
 public:
  CharSink(TextEditTarget& target, const std::vector<std::uint32_t>& new_items)
      : target_(target), new_items_(new_items) {}

  bool remove(std::size_t old_index, std::size_t count) override {
    pos_ = old_index + pos_ - last_old_;
    last_old_ = old_index + count;
    return keep(target_.remove(pos_, count));
  }

  bool insert(std::size_t old_index, std::size_t new_index, std::size_t count) override {
    if (last_old_ < old_index) {
      pos_ += old_index - last_old_;
      last_old_ = old_index;
    }
    text_.clear();
    for (std::size_t i = new_index; i < new_index + count; ++i) {
      tavlo::append_utf8(text_, new_items_[i]);
    }
    if (!keep(target_.insert(pos_, text_))) return false;
    pos_ += count;
    return true;
  }

  std::optional<VimoError> refused;

 private:
  bool keep(VimoResult<> done) {
    if (done) return true;
    refused = std::move(done.error());
    return false;
  }

  TextEditTarget& target_;
  const std::vector<std::uint32_t>& new_items_;
  std::string text_;
  std::size_t last_old_ = 0;
  std::size_t pos_ = 0;
};

// The distinct lines of both texts in order of first appearance; a line's id is its index.
// Lines are views into the two texts, which outlive the update.
struct LineTable {
  std::vector<std::string_view> lines;
  std::vector<std::size_t> chars;  // scalar values of each line
  std::unordered_map<std::string_view, std::uint32_t> ids;

  // Each line ends right after a "\n"; a last piece without one is a line when not empty.
  std::vector<std::uint32_t> add_text(std::string_view text) {
    std::vector<std::uint32_t> out;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t nl = text.find('\n', start);
      const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
      const std::string_view line = text.substr(start, end - start);
      const auto [it, added] = ids.try_emplace(line, static_cast<std::uint32_t>(lines.size()));
      if (added) {
        lines.push_back(line);
        chars.push_back(tavlo::count_scalar_values(line));
      }
      out.push_back(it->second);
      start = end;
    }
    return out;
  }
};

class LineSink final : public DiffSink {
 public:
  LineSink(TextEditTarget& target, const LineTable& table, const std::vector<std::uint32_t>& old,
           const std::vector<std::uint32_t>& next)
      : target_(target), table_(table), old_(old), new_(next) {}

  bool remove(std::size_t old_index, std::size_t count) override {
    skip_to(old_index);
    last_old_ = old_index + count;
    std::size_t chars = 0;
    for (std::size_t i = old_index; i < old_index + count; ++i) chars += table_.chars[old_[i]];
    return keep(target_.remove(pos_, chars));
  }

  bool insert(std::size_t old_index, std::size_t new_index, std::size_t count) override {
    skip_to(old_index);
    text_.clear();
    std::size_t chars = 0;
    for (std::size_t i = new_index; i < new_index + count; ++i) {
      text_ += table_.lines[new_[i]];
      chars += table_.chars[new_[i]];
    }
    if (!keep(target_.insert(pos_, text_))) return false;
    pos_ += chars;
    return true;
  }

  std::optional<VimoError> refused;

 private:
  // The engine reports in increasing old index, so skipping only ever moves forward.
  void skip_to(std::size_t old_index) {
    for (; last_old_ < old_index; ++last_old_) pos_ += table_.chars[old_[last_old_]];
  }

  bool keep(VimoResult<> done) {
    if (done) return true;
    refused = std::move(done.error());
    return false;
  }

  TextEditTarget& target_;
  const LineTable& table_;
  const std::vector<std::uint32_t>& old_;
  const std::vector<std::uint32_t>& new_;
  std::string text_;
  std::size_t last_old_ = 0;
  std::size_t pos_ = 0;
};

}  // namespace

TextUpdateResult update_text(TextEditTarget& target, std::string_view current,
                             std::string_view next, const TextUpdateOptions& options) {
  const std::vector<std::uint32_t> new_items = scalar_values(next);
  const std::vector<std::uint32_t> old_items = scalar_values(current);
  CharSink sink(target, new_items);
  const DiffOutcome outcome = myers_diff(sink, diff_options(options), old_items, new_items);
  return finish(outcome, sink.refused);
}

TextUpdateResult update_text_by_line(TextEditTarget& target, std::string_view current,
                                     std::string_view next, const TextUpdateOptions& options) {
  LineTable table;
  const std::vector<std::uint32_t> old_lines = table.add_text(current);
  const std::vector<std::uint32_t> new_lines = table.add_text(next);
  LineSink sink(target, table, old_lines, new_lines);
  const DiffOutcome outcome = myers_diff(sink, diff_options(options), old_lines, new_lines);
  return finish(outcome, sink.refused);
}

}  // namespace vimo
