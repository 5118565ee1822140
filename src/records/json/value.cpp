/*
 * Keeps an object's members in one vector sorted by key, so lookups are binary searches and no
 * separate index is needed. set() and both find() overloads rely on keys being ascending and
 * unique. from_unsorted() establishes that state from members in any order, then hands them to
 * from_sorted(), which adopts the vector without checking it.
 */
#include "records/json/value.h"

#include <algorithm>
#include <iterator>

namespace tavlo::records::json {

namespace {
bool key_less(const Member& m, std::string_view key) { return std::string_view(m.first) < key; }
}  // namespace

void Object::set(std::string key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), key_less);
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    // `it` is the first member with a greater key, so inserting here keeps the order. Later
    // members shift, which invalidates pointers obtained from find().
    members_.emplace(it, std::move(key), std::move(value));
  }
}

const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
  // The search may stop at a greater key, hence the equality test.
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Object Object::from_sorted(std::vector<Member> members) {
  Object o;
  o.members_ = std::move(members);
  return o;
}

Object Object::from_unsorted(std::vector<Member> members) {
  auto less = [](const Member& a, const Member& b) { return a.first < b.first; };
  // Already strictly ascending (common for small objects): nothing to do.
  if (std::adjacent_find(members.begin(), members.end(), [](const Member& a, const Member& b) {
        // Equal neighbours also count as out of order, so duplicates reach the merge below.
        // Vectors of zero or one member return here, which keeps `begin() + 1` valid.
        return !(a.first < b.first);
      }) == members.end()) {
    return from_sorted(std::move(members));
  }
  // A stable sort keeps document order among equal keys; the last of each run wins. Small
  // objects (most of them) use an insertion sort, which needs no buffer.
  if (members.size() <= 16) {
    for (auto it = members.begin() + 1; it != members.end(); ++it) {
      if (!less(*it, *std::prev(it))) continue;
      Member moving = std::move(*it);
      auto hole = it;
      do {
        *hole = std::move(*std::prev(hole));
        --hole;
      } while (hole != members.begin() && less(moving, *std::prev(hole)));
      *hole = std::move(moving);
    }
  } else {
    std::stable_sort(members.begin(), members.end(), less);
  }
  // Compacts in place: a=1, a=2, b=3 becomes a=2, b=3, and the leftover tail slot is erased.
  auto out = members.begin();
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (out != members.begin() && std::prev(out)->first == it->first) {
      std::prev(out)->second = std::move(it->second);
    } else {
      // The guard avoids moving a member onto itself.
      if (out != it) *out = std::move(*it);
      ++out;
    }
  }
  members.erase(out, members.end());
  return from_sorted(std::move(members));
}

bool Object::operator==(const Object& other) const { return members_ == other.members_; }

double Value::number_as_double() const {
  switch (type()) {
    case Type::unsigned_integer:
      return static_cast<double>(as_unsigned());
    case Type::signed_integer:
      return static_cast<double>(as_signed());
    case Type::floating:
      return as_double();
    default:
      // Non-numbers also give 0.0, so only is_number() tells them from a real zero.
      return 0.0;
  }
}

const Value* Value::find(std::string_view key) const {
  return is_object() ? as_object().find(key) : nullptr;
}

}  // namespace tavlo::records::json
