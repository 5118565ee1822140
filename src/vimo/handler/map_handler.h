#pragma once
// MapHandler: reads and writes one map: string keys, plain values or child containers. Attached
// to a document it reads the map's state through the container store and writes through the
// document's open transaction; a write that would not change the stored value records nothing.
// Detached, it holds its own key -> value table under its own mutex.
//
// Container references never travel inside plain values: a child container is created through
// its own operation, so a value holding one (at any depth) is refused.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "vimo/core/container_id.h"
#include "vimo/core/container_idx.h"
#include "vimo/core/errors.h"
#include "vimo/core/locks.h"
#include "vimo/core/value.h"
#include "vimo/handler/text_handler.h"

namespace vimo {

// ArgErr when the value is or holds a container reference; every other value passes. Nested
// lists and maps are walked with an explicit stack.
VimoResult<> check_insertable_value(const VimoValue& value);

class MapHandler;

// A child container of a kind that has no handler here (list, movable list, tree, counter).
struct OtherChild {
  ContainerID id;
  ContainerIdx idx;
};

// What a key holds: a plain value, or a child container as an attached handler.
using ValueOrChild = std::variant<VimoValue, TextHandler, MapHandler, OtherChild>;

class MapHandler {
 public:
  static MapHandler new_detached();
  // The map container `id` (registered with the document's arena when new) of `doc`.
  static MapHandler attach(std::shared_ptr<DocInner> doc, const ContainerID& id);

  bool is_attached() const;
  // The container's id; none when detached.
  std::optional<ContainerID> id() const;
  // "MapHandler Detached", or "MapHandler <container id>".
  std::string debug_string() const;

  // Stores `value` under `key`; an unchanged value records nothing. Attached:
  // AutoCommitNotStarted when no transaction is open and the document is read-only.
  VimoResult<> insert(std::string_view key, VimoValue value) const;
  // The same through an open transaction whose slot lock the caller holds. A detached handler
  // answers MisuseDetachedContainer unless the value is unchanged.
  VimoResult<> insert_with_txn(Transaction& txn, std::string_view key, VimoValue value) const;
  // The value under `key` (a mergeable child reads as its container reference); none when the
  // key is absent. Never decodes the map's state.
  std::optional<VimoValue> get_value(std::string_view key) const;
  // The same, with a child container as a handler on it (its id registered with the arena).
  std::optional<ValueOrChild> get(std::string_view key) const;

 private:
  using Attached = AttachedContainer;
  using Entries = std::unordered_map<std::string, VimoValue>;
  using Detached = std::shared_ptr<Mutex<Entries>>;

  explicit MapHandler(std::variant<Attached, Detached> form) : form_(std::move(form)) {}

  std::variant<Attached, Detached> form_;
};

}  // namespace vimo
