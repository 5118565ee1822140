#include "records/json/value.h"

#include <algorithm>

namespace tavlo::records::json {

namespace {
bool key_less(const Member& m, std::string_view key) { return std::string_view(m.first) < key; }
}  // namespace

void Object::set(std::string key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), key_less);
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    members_.emplace(it, std::move(key), std::move(value));
  }
}

const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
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
  // Stable sort keeps document order among equal keys; the last of each run wins.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  std::vector<Member> unique;
  unique.reserve(members.size());
  for (auto& m : members) {
    if (!unique.empty() && unique.back().first == m.first) {
      unique.back().second = std::move(m.second);
    } else {
      unique.push_back(std::move(m));
    }
  }
  return from_sorted(std::move(unique));
}

bool Object::operator==(const Object& other) const { return members_ == other.members_; }

double Value::number_as_double() const {
  switch (type()) {
    case Type::unsigned_integer: return static_cast<double>(as_unsigned());
    case Type::signed_integer: return static_cast<double>(as_signed());
    case Type::floating: return as_double();
    default: return 0.0;
  }
}

const Value* Value::find(std::string_view key) const {
  return is_object() ? as_object().find(key) : nullptr;
}

}  // namespace tavlo::records::json
