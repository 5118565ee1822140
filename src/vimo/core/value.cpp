/*
 * Builds, takes apart, compares and measures dynamic values whose larger payloads sit in shared
 * records. The factories wrap a payload in a new record, the accessors lend a pointer into it, and
 * the take functions and the destructor move contents out once the use count shows a single
 * holder. Destruction, equality and depth all follow one pattern: a `pending` vector holds the
 * work still to do, and visiting a list or map pushes its children there.
 */
#include "vimo/core/value.h"

#include <cmath>
#include <type_traits>
#include <utility>

namespace vimo {

// The variant order is the value tag of every byte form's reader.
static_assert(std::is_same_v<std::variant_alternative_t<value_tag::kNull, VimoValue::Variant>,
                             std::monostate>);
static_assert(
    std::is_same_v<std::variant_alternative_t<value_tag::kBool, VimoValue::Variant>, bool>);
static_assert(
    std::is_same_v<std::variant_alternative_t<value_tag::kDouble, VimoValue::Variant>, double>);
static_assert(
    std::is_same_v<std::variant_alternative_t<value_tag::kI64, VimoValue::Variant>, std::int64_t>);
static_assert(std::is_same_v<std::variant_alternative_t<value_tag::kBinary, VimoValue::Variant>,
                             std::shared_ptr<const VimoBinary>>);
static_assert(std::is_same_v<std::variant_alternative_t<value_tag::kString, VimoValue::Variant>,
                             std::shared_ptr<const std::string>>);
static_assert(std::is_same_v<std::variant_alternative_t<value_tag::kList, VimoValue::Variant>,
                             std::shared_ptr<const VimoList>>);
static_assert(std::is_same_v<std::variant_alternative_t<value_tag::kMap, VimoValue::Variant>,
                             std::shared_ptr<const VimoMap>>);
static_assert(std::is_same_v<std::variant_alternative_t<value_tag::kContainer, VimoValue::Variant>,
                             ContainerID>);

namespace {

using ListPtr = std::shared_ptr<const VimoList>;
using SharedMapPtr = std::shared_ptr<const VimoMap>;

// Moves the list and map records of `value` that nobody else holds onto `pending`, leaving the
// value without them, so that destroying it does not descend.
void detach_unshared(VimoValue::Variant& v, std::vector<VimoValue::Variant>& pending) {
  // A count of 1 means this value is the only holder. A record with other holders stays where it
  // is, and destroying the value then merely drops one reference.
  if (auto* list = std::get_if<ListPtr>(&v); list && *list && list->use_count() == 1) {
    pending.push_back(std::move(*list));
    // A moved-from pointer is empty but the variant would still say "list"; the reset makes the
    // value a plain Null.
    v = std::monostate{};
  } else if (auto* map = std::get_if<SharedMapPtr>(&v); map && *map && map->use_count() == 1) {
    pending.push_back(std::move(*map));
    v = std::monostate{};
  }
}

template <std::size_t I, class T>
const T* payload(const VimoValue::Variant& v) {
  // Null comes back for another variant and also for a moved-from value, which keeps its index but
  // holds an empty pointer.
  const auto* ptr = std::get_if<I>(&v);
  return ptr != nullptr ? ptr->get() : nullptr;
}

bool same_double(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

VimoValue::~VimoValue() {
  std::vector<Variant> pending;
  detach_unshared(v_, pending);
  while (!pending.empty()) {
    // The record is moved out before the pop because the loops below push onto `pending`. For
    // [[1]] with single holders, the outer record is popped, its inner list moves to `pending`,
    // and the outer record is freed holding only a Null; the inner list follows in the next round.
    Variant record = std::move(pending.back());
    pending.pop_back();
    // The records are immutable to their holders; the last holder may take their elements
    // apart, as no one else can see them any more (records are made non-const, see below).
    if (auto* list = std::get_if<ListPtr>(&record)) {
      for (const VimoValue& item : **list) {
        detach_unshared(const_cast<VimoValue&>(item).v_, pending);
      }
    } else if (auto* map = std::get_if<SharedMapPtr>(&record)) {
      for (const auto& entry : **map) {
        detach_unshared(const_cast<VimoValue&>(entry.second).v_, pending);
      }
    }
  }
}

// Records are created as non-const objects behind const pointers, so that the last holder may
// move their payload out (take_string) or take their elements apart (the destructor).
VimoValue VimoValue::binary(VimoBinary bytes) {
  // The literal indexes 4 to 7, here and in the accessors, are positions in Variant: binary,
  // string, list, map. Reordering Variant means changing them together with the value tags.
  return VimoValue(Variant(std::in_place_index<4>, std::make_shared<VimoBinary>(std::move(bytes))));
}

VimoValue VimoValue::string(std::string text) {
  return VimoValue(Variant(std::in_place_index<5>, std::make_shared<std::string>(std::move(text))));
}

VimoValue VimoValue::list(VimoList items) {
  return VimoValue(Variant(std::in_place_index<6>, std::make_shared<VimoList>(std::move(items))));
}

VimoValue VimoValue::map(VimoMap entries) {
  return VimoValue(Variant(std::in_place_index<7>, std::make_shared<VimoMap>(std::move(entries))));
}

const VimoBinary* VimoValue::as_binary() const { return payload<4, VimoBinary>(v_); }
const std::string* VimoValue::as_string() const { return payload<5, std::string>(v_); }
const VimoList* VimoValue::as_list() const { return payload<6, VimoList>(v_); }
const VimoMap* VimoValue::as_map() const { return payload<7, VimoMap>(v_); }

namespace {

// The payload of variant I, moved out when this value is its only holder, copied otherwise.
template <std::size_t I, class T>
T take_payload(VimoValue::Variant& v) {
  auto* ptr = std::get_if<I>(&v);
  if (ptr == nullptr || !*ptr) return {};
  // Moving the pointer keeps the use count as it was. Copying it would raise the count to at least
  // 2, and the payload could then never be moved out.
  std::shared_ptr<const T> record = std::move(*ptr);
  v = std::monostate{};
  if (record.use_count() == 1) return std::move(const_cast<T&>(*record));
  return *record;
}

}  // namespace

std::string VimoValue::take_string() { return take_payload<5, std::string>(v_); }

VimoList VimoValue::take_list() { return take_payload<6, VimoList>(v_); }

bool operator==(const VimoValue& a, const VimoValue& b) {
  // Pairs still to be compared. Children are pushed rather than compared at once, and the first
  // mismatch ends the whole comparison.
  std::vector<std::pair<const VimoValue*, const VimoValue*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x->v_.index() != y->v_.index()) return false;
    switch (x->v_.index()) {
      case 0:
        break;
      case 1:
        if (*x->as_bool() != *y->as_bool()) return false;
        break;
      case 2:
        if (!same_double(*x->as_double(), *y->as_double())) return false;
        break;
      case 3:
        if (*x->as_i64() != *y->as_i64()) return false;
        break;
      case 4:
        // Two values sharing one record are settled by the pointer comparison, without reading the
        // bytes.
        if (x->as_binary() != y->as_binary() && *x->as_binary() != *y->as_binary()) return false;
        break;
      case 5:
        if (x->as_string() != y->as_string() && *x->as_string() != *y->as_string()) return false;
        break;
      case 6: {
        const VimoList* l = x->as_list();
        const VimoList* r = y->as_list();
        if (l == r) break;
        if (l->size() != r->size()) return false;
        for (std::size_t i = 0; i < l->size(); ++i) pending.emplace_back(&(*l)[i], &(*r)[i]);
        break;
      }
      case 7: {
        const VimoMap* l = x->as_map();
        const VimoMap* r = y->as_map();
        if (l == r) break;
        // Keys are unique within a map, so equal sizes together with every key of `l` being found
        // in `r` mean that the key sets are the same.
        if (l->size() != r->size()) return false;
        for (const auto& [key, value] : *l) {
          auto found = r->find(key);
          if (found == r->end()) return false;
          pending.emplace_back(&value, &found->second);
        }
        break;
      }
      case 8:
        if (*x->as_container() != *y->as_container()) return false;
        break;
    }
  }
  return true;
}

VimoValue default_value(ContainerType type) {
  switch (type.kind()) {
    case ContainerKind::text:
      return VimoValue::string(std::string());
    case ContainerKind::map:
      return VimoValue::map({});
    case ContainerKind::list:
    case ContainerKind::movable_list:
    case ContainerKind::tree:
      return VimoValue::list({});
    case ContainerKind::counter:
      return VimoValue::from_double(0.0);
    case ContainerKind::unknown:
      break;
  }
  return VimoValue::null();
}

std::size_t nesting_depth(const VimoValue& value, std::size_t limit) {
  // Each value is paired with the number of collections around it. For [[1], 2] the root has depth
  // 0 and makes level 1, the inner list has depth 1 and makes level 2, and the numbers are
  // skipped, so the answer is 2. An empty list or map still counts as a level.
  std::vector<std::pair<const VimoValue*, std::size_t>> pending{{&value, 0}};
  std::size_t deepest = 0;
  while (!pending.empty()) {
    const auto [v, depth] = pending.back();
    pending.pop_back();
    const VimoList* list = v->as_list();
    const VimoMap* map = v->as_map();
    if (list == nullptr && map == nullptr) continue;
    const std::size_t level = depth + 1;
    // The first collection beyond the limit settles the answer, so nothing below it is visited.
    if (level > limit) return limit + 1;
    deepest = std::max(deepest, level);
    if (list != nullptr) {
      for (const VimoValue& item : *list) pending.emplace_back(&item, level);
    } else {
      for (const auto& entry : *map) pending.emplace_back(&entry.second, level);
    }
  }
  return deepest;
}

}  // namespace vimo
