/*
 * Reads and writes one string-keyed map held in one of two forms: a private table behind a mutex,
 * or a container in a document's state. A write first refuses values that hold container
 * references. An attached write then runs inside a transaction, is compared with what the key
 * reads as now, and becomes one op with a matching event hint. Both the comparison and the
 * child-aware read go through the same plain lookup, so they agree on what a key holds.
 */
#include "vimo/handler/map_handler.h"

#include <utility>
#include <vector>

#include "vimo/core/mergeable.h"
#include "vimo/handler/doc_access.h"

namespace vimo {

VimoResult<> check_insertable_value(const VimoValue& value) {
  // A scalar can hold no reference, so it passes before the vector is set up.
  if (value.as_list() == nullptr && value.as_map() == nullptr && value.as_container() == nullptr) {
    return {};
  }
  // The stack holds pointers into `value`, which stays unchanged during the walk, so nothing is
  // copied and deep nesting cannot exhaust the call stack. The last pushed item is visited first:
  // for [1, {"a": ref}] the map is popped before 1, then ref is popped and refused, and 1 is never
  // looked at.
  std::vector<const VimoValue*> pending{&value};
  while (!pending.empty()) {
    const VimoValue* v = pending.back();
    pending.pop_back();
    if (v->as_container() != nullptr) {
      return std::unexpected(err::ArgErr{
          "Cannot use a VimoValue::Container as a regular value. To create a child container, "
          "use insert_container/set_container, or ensure_mergeable_* on maps for mergeable "
          "children"});
    }
    if (const VimoList* list = v->as_list()) {
      for (const VimoValue& item : *list) pending.push_back(&item);
    } else if (const VimoMap* map = v->as_map()) {
      for (const auto& [key, item] : *map) pending.push_back(&item);
    }
  }
  return {};
}

// Copies of a detached handler share this one table through the shared_ptr, so a write through one
// shows in the others.
MapHandler MapHandler::new_detached() { return MapHandler(std::make_shared<Mutex<Entries>>()); }

MapHandler MapHandler::attach(std::shared_ptr<DocInner> doc, const ContainerID& id) {
  return MapHandler(AttachedContainer::make(std::move(doc), id));
}

bool MapHandler::is_attached() const { return std::holds_alternative<Attached>(form_); }

std::optional<ContainerID> MapHandler::id() const {
  if (const auto* a = std::get_if<Attached>(&form_)) return a->id;
  return std::nullopt;
}

std::string MapHandler::debug_string() const {
  if (const auto* a = std::get_if<Attached>(&form_)) return "MapHandler " + a->id.to_string();
  return "MapHandler Detached";
}

VimoResult<> MapHandler::insert(std::string_view key, VimoValue value) const {
  if (const auto* a = std::get_if<Attached>(&form_)) {
    return with_open_txn(
        *a->doc, [&](Transaction& txn) { return insert_with_txn(txn, key, std::move(value)); });
  }
  // The lock is held until return. The check precedes the assignment, so a refused value leaves
  // the old entry in place.
  auto entries = std::get<Detached>(form_)->lock();
  if (auto ok = check_insertable_value(value); !ok) return ok;
  entries->insert_or_assign(std::string(key), std::move(value));
  return {};
}

VimoResult<> MapHandler::insert_with_txn(Transaction& txn, std::string_view key,
                                         VimoValue value) const {
  if (auto ok = check_insertable_value(value); !ok) return ok;
  // Writing what is already there records nothing: no op, no id, no event.
  if (const auto current = get_value(key); current && *current == value) return {};
  // Tested only after the comparison above, which also works on a detached table; an equal value
  // therefore succeeds without a document.
  const auto* a = std::get_if<Attached>(&form_);
  if (a == nullptr) return std::unexpected(err::MisuseDetachedContainer{"inner_state"});
  const InternalString k(key);
  // The op and the hint each need the value, so it is copied into both; moving it into one could
  // leave the other empty.
  return txn.apply_local_op(a->idx, RawOpContent{OpContent(MapSet{k, value})},
                            EventHint{MapHint{k, value}}, *a->doc);
}

std::optional<VimoValue> MapHandler::get_value(std::string_view key) const {
  if (const auto* detached = std::get_if<Detached>(&form_)) {
    auto entries = (*detached)->lock();
    const auto found = entries->find(std::string(key));
    if (found == entries->end()) return std::nullopt;
    return found->second;
  }
  const Attached& a = std::get<Attached>(form_);
  // The guard is a temporary, so the state lock is released at the end of this statement, before
  // the entry is resolved.
  std::optional<VimoValue> entry = a.doc->state.lock()->store().get_map_entry(a.idx, key);
  if (!entry) return std::nullopt;
  return resolve_mergeable_value(a.id, key, std::move(*entry));
}

std::optional<ValueOrChild> MapHandler::get(std::string_view key) const {
  std::optional<VimoValue> value = get_value(key);
  if (!value) return std::nullopt;
  const auto* a = std::get_if<Attached>(&form_);
  const ContainerID* child = value->as_container();
  // A detached table never yields a child here, because insert refuses container references.
  if (a == nullptr || child == nullptr) return ValueOrChild(std::move(*value));
  if (child->container_type() == ContainerType::text()) {
    return ValueOrChild(TextHandler::attach(a->doc, *child));
  }
  if (child->container_type() == ContainerType::map()) {
    return ValueOrChild(MapHandler::attach(a->doc, *child));
  }
  // Other kinds get no handler, so the id is registered here to obtain its index; the attach calls
  // above do that themselves.
  return ValueOrChild(OtherChild{*child, a->doc->arena.register_container(*child)});
}

}  // namespace vimo
