#include "vimo/handler/map_handler.h"

#include <utility>
#include <vector>

namespace vimo {

VimoResult<> check_insertable_value(const VimoValue& value) {
  if (value.as_list() == nullptr && value.as_map() == nullptr && value.as_container() == nullptr) {
    return {};
  }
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

MapHandler MapHandler::new_detached() { return MapHandler(std::make_shared<Mutex<Entries>>()); }

bool MapHandler::is_attached() const { return false; }

std::string MapHandler::debug_string() const { return "MapHandler Detached"; }

VimoResult<> MapHandler::insert(std::string_view key, VimoValue value) const {
  auto entries = std::get<Detached>(form_)->lock();
  if (auto ok = check_insertable_value(value); !ok) return ok;
  entries->insert_or_assign(std::string(key), std::move(value));
  return {};
}

std::optional<VimoValue> MapHandler::get_value(std::string_view key) const {
  auto entries = std::get<Detached>(form_)->lock();
  const auto found = entries->find(std::string(key));
  if (found == entries->end()) return std::nullopt;
  return found->second;
}

std::optional<ValueOrChild> MapHandler::get(std::string_view key) const {
  auto value = get_value(key);
  if (!value) return std::nullopt;
  return ValueOrChild(std::move(*value));
}

}  // namespace vimo
