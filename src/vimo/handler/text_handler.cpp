#include "vimo/handler/text_handler.h"

#include <limits>
#include <utility>
#include <vector>

#include "vimo/core/fault.h"
#include "vimo/core/utf8.h"
#include "vimo/handler/text_edit.h"

namespace vimo {

namespace {

// The placeholder id of text typed into a detached copy, which has no operation ids.
constexpr IdFull kDetachedId{std::numeric_limits<PeerID>::max(), 0, 0};

// Whole-text updates edit through the handler's own insert and delete, in Unicode positions.
class HandlerEditTarget final : public TextEditTarget {
 public:
  explicit HandlerEditTarget(const TextHandler& handler) : handler_(handler) {}
  VimoResult<> insert(std::size_t pos, std::string_view text) override {
    return handler_.insert(pos, text, PositionUnit::unicode);
  }
  VimoResult<> remove(std::size_t pos, std::size_t len) override {
    return handler_.remove(pos, len, PositionUnit::unicode);
  }

 private:
  const TextHandler& handler_;
};

template <class F>
auto with_detached(const std::shared_ptr<Mutex<DetachedText>>& text, F&& f) {
  auto guard = text->lock();
  return f(*guard);
}

}  // namespace

TextHandler TextHandler::new_detached() {
  return TextHandler(std::make_shared<Mutex<DetachedText>>());
}

bool TextHandler::is_attached() const { return false; }

std::string TextHandler::debug_string() const { return "TextHandler(Unattached)"; }

std::uint64_t TextHandler::len_in(PositionUnit unit) const {
  const auto& detached = std::get<Detached>(form_);
  return with_detached(detached, [&](DetachedText& t) { return t.state.len(unit); });
}

std::optional<std::uint64_t> TextHandler::convert_position(std::uint64_t i, PositionUnit from,
                                                           PositionUnit to) const {
  if (from == to) return i;
  if (from == PositionUnit::entity || to == PositionUnit::entity) return std::nullopt;
  const auto& detached = std::get<Detached>(form_);
  return with_detached(detached, [&](DetachedText& t) -> std::optional<std::uint64_t> {
    const auto event = state_pos_to_event(t.state, i, from);
    if (!event) return std::nullopt;
    return state_pos_from_event(t.state, *event, to);
  });
}

VimoResult<> TextHandler::check_char_boundary(std::uint64_t pos, PositionUnit unit) const {
  if (unit != PositionUnit::bytes && unit != PositionUnit::utf16) return {};
  const std::uint64_t n = len_in(unit);
  if (pos > n || n == unicode_len()) return {};
  const auto unicode = convert_position(pos, unit, PositionUnit::unicode);
  if (unicode && convert_position(*unicode, PositionUnit::unicode, unit) == pos) return {};
  return std::unexpected(inside_character_error(pos, unit));
}

VimoResult<> TextHandler::insert(std::uint64_t pos, std::string_view text,
                                 PositionUnit unit) const {
  if (!utf8::is_valid(text)) return std::unexpected(not_utf8_error());
  const std::uint64_t n = len_in(unit);
  if (pos > n) return std::unexpected(out_of_bound(pos, n, "TextHandler::insert"));
  if (auto ok = check_char_boundary(pos, unit); !ok) return ok;
  if (text.empty()) return {};
  const auto& detached = std::get<Detached>(form_);
  with_detached(detached, [&](DetachedText& t) {
    const std::uint64_t entity = plan_insert(t.state, pos, unit).entity_index;
    t.state.insert_at_entity_index(entity, t.arena.alloc(text).slice, kDetachedId);
  });
  return {};
}

VimoResult<> TextHandler::remove(std::uint64_t pos, std::uint64_t len, PositionUnit unit) const {
  if (len == 0) return {};
  const std::uint64_t n = len_in(unit);
  const std::uint64_t end = saturating_end(pos, len);
  if (end > n) return std::unexpected(out_of_bound(end, n, "TextHandler::delete"));
  if (auto ok = check_char_boundary(pos, unit); !ok) return ok;
  if (auto ok = check_char_boundary(end, unit); !ok) return ok;
  const auto& detached = std::get<Detached>(form_);
  with_detached(detached, [&](DetachedText& t) {
    const std::vector<TextEntitySpan> ranges = t.state.text_entity_ranges(pos, end - pos, unit);
    // Last first: removing a range moves only what lies after it.
    for (auto r = ranges.rbegin(); r != ranges.rend(); ++r) {
      t.state.drain_by_entity_index(r->entity_start, r->entity_end - r->entity_start);
    }
  });
  return {};
}

std::string TextHandler::to_string() const {
  const auto& detached = std::get<Detached>(form_);
  return with_detached(detached, [](DetachedText& t) { return t.state.text(); });
}

TextUpdateResult TextHandler::update(std::string_view text,
                                     const TextUpdateOptions& options) const {
  if (!utf8::is_valid(text)) return std::unexpected(not_utf8_error());
  const std::string current = to_string();
  if (current == text) return {};
  HandlerEditTarget target(*this);
  return update_text(target, current, text, options);
}

TextUpdateResult TextHandler::update_by_line(std::string_view text,
                                             const TextUpdateOptions& options) const {
  if (!utf8::is_valid(text)) return std::unexpected(not_utf8_error());
  const std::string current = to_string();
  if (current == text) return {};
  HandlerEditTarget target(*this);
  return update_text_by_line(target, current, text, options);
}

}  // namespace vimo
