#pragma once
// VimoValue: the dynamic value that map entries, list elements and exported document values
// carry. Immutable and shared: strings, byte strings, lists and maps live in reference-counted
// records, so a copy only takes another reference. Destruction, equality and depth checks walk
// nested lists and maps with an explicit stack, never the call stack, so a value nested a
// million levels deep is as safe as a flat one.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "vimo/core/container_id.h"

namespace vimo {

class VimoValue;
using VimoList = std::vector<VimoValue>;
using VimoMap = std::unordered_map<std::string, VimoValue>;
using VimoBinary = std::vector<std::uint8_t>;

class VimoValue {
 public:
  // Variants in declaration order; the index is value_tag (numberings.h).
  using Variant =
      std::variant<std::monostate, bool, double, std::int64_t, std::shared_ptr<const VimoBinary>,
                   std::shared_ptr<const std::string>, std::shared_ptr<const VimoList>,
                   std::shared_ptr<const VimoMap>, ContainerID>;

  VimoValue() = default;  // Null
  static VimoValue null() { return {}; }
  static VimoValue from_bool(bool b) { return VimoValue(Variant(std::in_place_index<1>, b)); }
  static VimoValue from_double(double d) { return VimoValue(Variant(std::in_place_index<2>, d)); }
  static VimoValue from_i64(std::int64_t n) {
    return VimoValue(Variant(std::in_place_index<3>, n));
  }
  // Owned payloads move into a new record; a borrowed text is copied.
  static VimoValue binary(VimoBinary bytes);
  static VimoValue string(std::string text);
  static VimoValue string(std::string_view text) { return string(std::string(text)); }
  static VimoValue list(VimoList items);
  static VimoValue map(VimoMap entries);
  static VimoValue container(ContainerID id) {
    return VimoValue(Variant(std::in_place_index<8>, std::move(id)));
  }

  VimoValue(const VimoValue&) = default;
  VimoValue(VimoValue&&) noexcept = default;
  VimoValue& operator=(const VimoValue&) = default;
  VimoValue& operator=(VimoValue&&) noexcept = default;
  ~VimoValue();

  std::uint8_t tag() const { return static_cast<std::uint8_t>(v_.index()); }
  const Variant& variant() const { return v_; }
  bool is_null() const { return v_.index() == 0; }

  // The payload when the value holds that variant; null otherwise.
  const bool* as_bool() const { return std::get_if<1>(&v_); }
  const double* as_double() const { return std::get_if<2>(&v_); }
  const std::int64_t* as_i64() const { return std::get_if<3>(&v_); }
  const VimoBinary* as_binary() const;
  const std::string* as_string() const;
  const VimoList* as_list() const;
  const VimoMap* as_map() const;
  const ContainerID* as_container() const { return std::get_if<8>(&v_); }

  // Takes the payload out: moved when this value held the only reference, copied otherwise.
  // The value is left Null. Empty when the value holds another variant.
  std::string take_string();
  VimoList take_list();

  // Same variant and equal payloads; doubles compare as numbers (0.0 == -0.0) with NaN equal to
  // NaN; shared records are equal to themselves without a visit; maps ignore entry order.
  friend bool operator==(const VimoValue& a, const VimoValue& b);

 private:
  explicit VimoValue(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

// The value of an empty container of each kind: "" for text, {} for a map, [] for lists and
// trees, 0.0 for a counter, Null for an unknown kind.
VimoValue default_value(ContainerType type);

// Levels of lists and maps: 0 for a scalar, 1 for a flat list or map. Walks iteratively and
// stops counting past `limit` (answering limit + 1).
std::size_t nesting_depth(const VimoValue& value, std::size_t limit = kMaxValueDepth);

}  // namespace vimo
