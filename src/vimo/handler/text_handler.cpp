#include "vimo/handler/text_handler.h"

#include <limits>
#include <utility>
#include <vector>

#include "vimo/core/fault.h"
#include "vimo/core/utf8.h"
#include "vimo/handler/doc_access.h"
#include "vimo/handler/text_edit.h"
#include "vimo/handler/text_units.h"
#include "vimo/richtext/richtext_state.h"

namespace vimo {

// A detached text: the characters live in the handler's own text arena.
struct DetachedText {
  StrArena arena;
  RichtextState state;
};

// The handler's copy under its own mutex. A class of its own (not the template itself) so that
// the header can name it without the rich-text state.
struct DetachedTextCell : Mutex<DetachedText> {};

namespace {

// The placeholder id of text typed into a detached copy, which has no operation ids.
constexpr IdFull kDetachedId{std::numeric_limits<PeerID>::max(), 0, 0};

// Whole-text updates edit in Unicode positions, through the handler's own insert and delete
// (detached) or through the transaction the update holds (attached).
class DetachedEditTarget final : public TextEditTarget {
 public:
  explicit DetachedEditTarget(const TextHandler& handler) : handler_(handler) {}
  VimoResult<> insert(std::size_t pos, std::string_view text) override {
    return handler_.insert(pos, text, PositionUnit::unicode);
  }
  VimoResult<> remove(std::size_t pos, std::size_t len) override {
    return handler_.remove(pos, len, PositionUnit::unicode);
  }

 private:
  const TextHandler& handler_;
};

class TxnEditTarget final : public TextEditTarget {
 public:
  TxnEditTarget(const TextHandler& handler, Transaction& txn) : handler_(handler), txn_(txn) {}
  VimoResult<> insert(std::size_t pos, std::string_view text) override {
    return handler_.insert_with_txn(txn_, pos, text, PositionUnit::unicode);
  }
  VimoResult<> remove(std::size_t pos, std::size_t len) override {
    return handler_.remove_with_txn(txn_, pos, len, PositionUnit::unicode);
  }

 private:
  const TextHandler& handler_;
  Transaction& txn_;
};

template <class F>
auto with_detached(const std::shared_ptr<DetachedTextCell>& text, F&& f) {
  auto guard = text->lock();
  return f(*guard);
}

bool has_marks(const RichtextState& state) {
  const StyleRangeMap* marks = state.style_ranges();
  return marks != nullptr && marks->has_style();
}

// An insertion at a Unicode position of a text without marks, where the position is already
// the entity and the event index; nothing is made for a text with marks.
class PlainTextInsert final : public LocalOpSource {
 public:
  PlainTextInsert(ContainerIdx idx, std::uint64_t pos) : idx_(idx), pos_(pos) {}

  VimoResult<bool> make(DocState& state, RawOpContent& content, EventHint& hint) override {
    const RichtextState& current = text_state_mut(state, idx_);
    if (has_marks(current)) return false;
    const std::uint64_t len = current.len(PositionUnit::unicode);
    if (pos_ > len) return std::unexpected(out_of_bound(pos_, len, "TextHandler::insert_with_txn"));
    std::get<RawInsertText>(content.v).pos = static_cast<std::uint32_t>(pos_);
    std::get<InsertTextHint>(hint.v).pos = static_cast<std::uint32_t>(pos_);
    return true;
  }

 private:
  ContainerIdx idx_;
  std::uint64_t pos_;
};

// The deletion of one run of characters that has event position `event_pos` when it goes.
void make_delete_op(const TextEntitySpan& run, std::uint64_t event_pos, RawOpContent& content,
                    EventHint& hint) {
  const auto entities = static_cast<std::int64_t>(run.entity_end - run.entity_start);
  const DeleteSpanWithId span{run.id,
                              DeleteSpan{static_cast<std::int64_t>(run.entity_start), entities}};
  content = RawOpContent{OpContent(list_op::Delete{span})};
  hint = EventHint{DeleteTextHint{
      static_cast<std::uint64_t>(entities),
      DeleteSpan{static_cast<std::int64_t>(event_pos), static_cast<std::int64_t>(run.len)}}};
}

// A deletion of a single run of characters, the usual one, planned under the op's own locks;
// nothing is made for one of several runs.
class SingleRunDelete final : public LocalOpSource {
 public:
  SingleRunDelete(ContainerIdx idx, std::uint64_t pos, std::uint64_t end, PositionUnit unit)
      : idx_(idx), pos_(pos), end_(end), unit_(unit) {}

  VimoResult<bool> make(DocState& state, RawOpContent& content, EventHint& hint) override {
    const TextDeletePlan plan = plan_delete(text_state_mut(state, idx_), pos_, end_, unit_);
    if (plan.ranges.size() != 1) return false;
    const TextEntitySpan& run = plan.ranges.front();
    make_delete_op(run, plan.event_start + plan.event_len - run.len, content, hint);
    return true;
  }

 private:
  ContainerIdx idx_;
  std::uint64_t pos_;
  std::uint64_t end_;
  PositionUnit unit_;
};

std::optional<std::uint64_t> convert_in_state(const RichtextState& state, std::uint64_t i,
                                              PositionUnit from, PositionUnit to) {
  const auto event = state_pos_to_event(state, i, from);
  if (!event) return std::nullopt;
  return state_pos_from_event(state, *event, to);
}

const std::string& text_value(const VimoValue& value) {
  const std::string* text = value.as_string();
  if (text == nullptr) internal_fault("the value of a text container is not a string");
  return *text;
}

}  // namespace

TextHandler TextHandler::new_detached() {
  return TextHandler(std::make_shared<DetachedTextCell>());
}

AttachedContainer AttachedContainer::make(std::shared_ptr<DocInner> doc, const ContainerID& id) {
  const ContainerIdx idx = doc->arena.register_container(id);
  return AttachedContainer{id, std::move(doc), idx};
}

TextHandler TextHandler::attach(std::shared_ptr<DocInner> doc, const ContainerID& id) {
  return TextHandler(AttachedContainer::make(std::move(doc), id));
}

bool TextHandler::is_attached() const { return std::holds_alternative<Attached>(form_); }

std::optional<ContainerID> TextHandler::id() const {
  if (const auto* a = std::get_if<Attached>(&form_)) return a->id;
  return std::nullopt;
}

std::string TextHandler::debug_string() const {
  if (const auto* a = std::get_if<Attached>(&form_))
    return "TextHandler(" + a->id.to_string() + ")";
  return "TextHandler(Unattached)";
}

std::uint64_t TextHandler::len_in(PositionUnit unit) const {
  if (const auto* detached = std::get_if<Detached>(&form_)) {
    return with_detached(*detached, [&](DetachedText& t) { return t.state.len(unit); });
  }
  const Attached& a = std::get<Attached>(form_);
  auto state = a.doc->state.lock();
  if (const RichtextState* text = decoded_text_state(*state, a.idx)) return text->len(unit);
  // Anchors are known only to the decoded state.
  if (unit == PositionUnit::entity) return text_state_mut(*state, a.idx).len(unit);
  return state->text_len(a.idx, static_cast<PosType>(unit));
}

std::optional<std::uint64_t> TextHandler::convert_position(std::uint64_t i, PositionUnit from,
                                                           PositionUnit to) const {
  if (from == to) return i;
  if (from == PositionUnit::entity || to == PositionUnit::entity) return std::nullopt;
  if (const auto* detached = std::get_if<Detached>(&form_)) {
    return with_detached(*detached,
                         [&](DetachedText& t) { return convert_in_state(t.state, i, from, to); });
  }
  const Attached& a = std::get<Attached>(form_);
  auto state = a.doc->state.lock();
  if (const RichtextState* text = decoded_text_state(*state, a.idx)) {
    return convert_in_state(*text, i, from, to);
  }
  const VimoValue value = state->container_value(a.idx);
  const std::string& plain = text_value(value);
  const auto unicode = text_value_pos_to_unicode(plain, i, from);
  if (!unicode) return std::nullopt;
  return text_value_pos_from_unicode(plain, *unicode, to);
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
  if (const auto* a = std::get_if<Attached>(&form_); a != nullptr && !text.empty()) {
    return with_open_txn(
        *a->doc, [&](Transaction& txn) { return insert_valid_with_txn(txn, *a, pos, text, unit); });
  }
  const std::uint64_t n = len_in(unit);
  if (pos > n) return std::unexpected(out_of_bound(pos, n, "TextHandler::insert"));
  if (auto ok = check_char_boundary(pos, unit); !ok) return ok;
  if (text.empty()) return {};
  with_detached(std::get<Detached>(form_), [&](DetachedText& t) {
    const std::uint64_t entity = plan_insert(t.state, pos, unit).entity_index;
    t.state.insert_at_entity_index(entity, t.arena.alloc(text).slice, kDetachedId);
  });
  return {};
}

VimoResult<> TextHandler::insert_with_txn(Transaction& txn, std::uint64_t pos,
                                          std::string_view text, PositionUnit unit) const {
  if (text.empty()) return {};
  const auto* a = std::get_if<Attached>(&form_);
  if (a == nullptr) return std::unexpected(err::MisuseDetachedContainer{"inner_state"});
  if (!utf8::is_valid(text)) return std::unexpected(not_utf8_error());
  return insert_valid_with_txn(txn, *a, pos, text, unit);
}

VimoResult<> TextHandler::insert_valid_with_txn(Transaction& txn, const Attached& a,
                                                std::uint64_t pos, std::string_view text,
                                                PositionUnit unit) const {
  const auto chars = static_cast<std::uint32_t>(utf8::measure(text).unicode);
  const auto apply = [&](std::uint64_t entity, std::uint64_t event, Styles styles) {
    return txn.apply_local_op(
        a.idx,
        RawOpContent{RawInsertText{std::string(text), chars, static_cast<std::uint32_t>(entity)}},
        EventHint{
            InsertTextHint{static_cast<std::uint32_t>(event), chars, chars, std::move(styles)}},
        *a.doc);
  };
  // Unicode positions in a text without marks are already entity and event indexes; the check
  // runs under the op's own locks.
  if (unit == PositionUnit::unicode) {
    PlainTextInsert source(a.idx, pos);
    RawOpContent content{RawInsertText{std::string(text), chars, 0}};
    EventHint hint{InsertTextHint{0, chars, chars, {}}};
    const bool applied = TAVLO_TRY(txn.apply_local_op(a.idx, source, content, hint, *a.doc));
    if (applied) return {};
  }
  const std::uint64_t n = len_in(unit);
  if (pos > n) return std::unexpected(out_of_bound(pos, n, "TextHandler::insert_with_txn"));
  if (auto ok = check_char_boundary(pos, unit); !ok) return ok;
  TextInsertPlan plan;
  {
    auto state = a.doc->state.lock();
    plan = plan_insert(text_state_mut(*state, a.idx), pos, unit);
  }
  return apply(plan.entity_index, plan.event_index, std::move(plan.styles));
}

VimoResult<> TextHandler::check_removal(std::uint64_t pos, std::uint64_t len, PositionUnit unit,
                                        std::string_view where) const {
  const std::uint64_t n = len_in(unit);
  const std::uint64_t end = saturating_end(pos, len);
  if (end > n) return std::unexpected(out_of_bound(end, n, where));
  if (auto ok = check_char_boundary(pos, unit); !ok) return ok;
  return check_char_boundary(end, unit);
}

VimoResult<> TextHandler::remove(std::uint64_t pos, std::uint64_t len, PositionUnit unit) const {
  if (len == 0) return {};
  // The checks come before a transaction is sought: a refused deletion opens none.
  if (auto ok = check_removal(pos, len, unit, "TextHandler::delete"); !ok) return ok;
  if (const auto* a = std::get_if<Attached>(&form_)) {
    return with_open_txn(
        *a->doc, [&](Transaction& txn) { return apply_removal(txn, *a, pos, pos + len, unit); });
  }
  with_detached(std::get<Detached>(form_), [&](DetachedText& t) {
    const std::vector<TextEntitySpan> ranges = t.state.text_entity_ranges(pos, len, unit);
    // Last first: removing a range moves only what lies after it.
    for (auto r = ranges.rbegin(); r != ranges.rend(); ++r) {
      t.state.drain_by_entity_index(r->entity_start, r->entity_end - r->entity_start);
    }
  });
  return {};
}

VimoResult<> TextHandler::remove_with_txn(Transaction& txn, std::uint64_t pos, std::uint64_t len,
                                          PositionUnit unit) const {
  if (len == 0) return {};
  if (auto ok = check_removal(pos, len, unit, "TextHandler::delete_with_txn"); !ok) return ok;
  const auto* a = std::get_if<Attached>(&form_);
  if (a == nullptr) return std::unexpected(err::MisuseDetachedContainer{"inner_state"});
  return apply_removal(txn, *a, pos, pos + len, unit);
}

VimoResult<> TextHandler::apply_removal(Transaction& txn, const Attached& a, std::uint64_t pos,
                                        std::uint64_t end, PositionUnit unit) {
  {
    SingleRunDelete source(a.idx, pos, end, unit);
    RawOpContent content;
    EventHint hint;
    const bool applied = TAVLO_TRY(txn.apply_local_op(a.idx, source, content, hint, *a.doc));
    if (applied) return {};
  }
  TextDeletePlan plan;
  {
    auto state = a.doc->state.lock();
    plan = plan_delete(text_state_mut(*state, a.idx), pos, end, unit);
  }
  // Last first, so the entity positions of the ranges still to go stay valid; each hint names
  // the event position its range has when it goes.
  std::uint64_t q = plan.event_start + plan.event_len;
  for (auto r = plan.ranges.rbegin(); r != plan.ranges.rend(); ++r) {
    q -= r->len;
    RawOpContent content;
    EventHint hint;
    make_delete_op(*r, q, content, hint);
    auto done = txn.apply_local_op(a.idx, std::move(content), std::move(hint), *a.doc);
    if (!done) return done;
  }
  return {};
}

std::string TextHandler::to_string() const {
  if (const auto* detached = std::get_if<Detached>(&form_)) {
    return with_detached(*detached, [](DetachedText& t) { return t.state.text(); });
  }
  const Attached& a = std::get<Attached>(form_);
  return std::string(a.doc->state.lock()->container_text(a.idx).text);
}

TextUpdateResult TextHandler::update(std::string_view text,
                                     const TextUpdateOptions& options) const {
  return run_update(text, options, UpdateKind::chars);
}

TextUpdateResult TextHandler::update_by_line(std::string_view text,
                                             const TextUpdateOptions& options) const {
  return run_update(text, options, UpdateKind::lines);
}

TextUpdateResult TextHandler::run_update(std::string_view text, const TextUpdateOptions& options,
                                         UpdateKind kind) const {
  if (!utf8::is_valid(text)) return std::unexpected(not_utf8_error());
  const auto diff = [&](TextEditTarget& target, std::string_view current) {
    return kind == UpdateKind::chars ? update_text(target, current, text, options)
                                     : update_text_by_line(target, current, text, options);
  };
  const auto* a = std::get_if<Attached>(&form_);
  if (a == nullptr) {
    const std::string current = to_string();
    if (current == text) return {};
    DetachedEditTarget target(*this);
    return diff(target, current);
  }
  // The slot stays locked from the reading of the current text to the last edit: no other
  // edit, import or checkout can come between, so the diff's positions hold and the only
  // refusals (a read-only document, a deleted container) meet the first edit, before any change.
  // The current text is read where it is held (the record it was loaded from, the state's
  // text), not copied out of it; the hold keeps those bytes while the edits change the state.
  const auto current_value = [&] { return a->doc->state.lock()->container_text(a->idx); };
  const auto in_txn = [&](Transaction& txn) -> TextUpdateResult {
    const TextHold held = current_value();
    const std::string_view current = held.text;
    if (current == text) return {};
    // A container no root reaches refuses every op; say so before the diff touches its state.
    if (a->doc->state.lock()->is_deleted(a->idx)) {
      return std::unexpected(VimoError::container_deleted(a->id));
    }
    TxnEditTarget target(*this, txn);
    return diff(target, current);
  };
  {
    auto slot = a->doc->txn.lock();
    if (*slot) return in_txn(**slot);
  }
  // No transaction is open: equal texts must not open one.
  if (current_value().text == text) return {};
  return with_open_txn(*a->doc, in_txn);
}

}  // namespace vimo
