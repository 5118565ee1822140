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

#include "vimo/core/errors.h"
#include "vimo/core/locks.h"
#include "vimo/core/value.h"

namespace vimo {

// ArgErr when the value is or holds a container reference; every other value passes. Nested
// lists and maps are walked with an explicit stack.
VimoResult<> check_insertable_value(const VimoValue& value);

class MapHandler;

// What a key holds: a plain value or a child container.
using ValueOrChild = std::variant<VimoValue, MapHandler>;

class MapHandler {
 public:
  static MapHandler new_detached();

  bool is_attached() const;
  // "MapHandler Detached", or "MapHandler <container id>".
  std::string debug_string() const;

  // Stores `value` under `key`; an unchanged value records nothing.
  VimoResult<> insert(std::string_view key, VimoValue value) const;
  // The value under `key` (a mergeable child reads as its container reference); none when the
  // key is absent.
  std::optional<VimoValue> get_value(std::string_view key) const;
  std::optional<ValueOrChild> get(std::string_view key) const;

 private:
  using Entries = std::unordered_map<std::string, VimoValue>;
  using Detached = std::shared_ptr<Mutex<Entries>>;

  explicit MapHandler(Detached detached) : form_(std::move(detached)) {}

  std::variant<Detached> form_;
};

}  // namespace vimo
