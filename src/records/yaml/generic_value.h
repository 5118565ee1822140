#pragma once
// A gathered value: what a YAML node is when no typed kind is asked of it (a note's extra
// front-matter keys, a document tried against alternative record shapes). Maps keep every
// entry in document order, repeated keys included, and keys may be of any form.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavlo::records::yaml {

class GenericValue;
using GenericList = std::vector<GenericValue>;
using GenericEntry = std::pair<GenericValue, GenericValue>;
using GenericMap = std::vector<GenericEntry>;
// The undeclared keys of a record that keeps them, by key text, in document order.
using GenericEntries = std::vector<std::pair<std::string, GenericValue>>;

class GenericValue {
 public:
  enum class Kind : std::uint8_t {
    none,  // an empty document
    null,
    boolean,
    unsigned_integer,
    signed_integer,  // negative values only when read from YAML
    floating,
    text,
    list,
    map,
  };
  struct None {
    bool operator==(const None&) const = default;
  };

  GenericValue() = default;  // none
  GenericValue(std::nullptr_t) : data_(nullptr) {}
  GenericValue(bool b) : data_(b) {}
  GenericValue(std::uint64_t u) : data_(u) {}
  GenericValue(std::int64_t i) : data_(i) {}
  GenericValue(double d) : data_(d) {}
  GenericValue(std::string s) : data_(std::move(s)) {}
  GenericValue(const char* s) : data_(std::string(s)) {}
  GenericValue(GenericList l) : data_(std::move(l)) {}
  GenericValue(GenericMap m) : data_(std::move(m)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_none() const { return kind() == Kind::none; }
  bool is_null() const { return kind() == Kind::null; }
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_signed() const { return std::get<std::int64_t>(data_); }
  double as_double() const { return std::get<double>(data_); }
  const std::string& as_text() const { return std::get<std::string>(data_); }
  const GenericList& as_list() const { return std::get<GenericList>(data_); }
  GenericList& as_list() { return std::get<GenericList>(data_); }
  const GenericMap& as_map() const { return std::get<GenericMap>(data_); }
  GenericMap& as_map() { return std::get<GenericMap>(data_); }

  // Compares forms and contents; positions are not compared.
  bool operator==(const GenericValue& other) const { return data_ == other.data_; }

  std::uint64_t line = 0;    // 1-based position of the node it was read from; 0 when made in code
  std::uint64_t column = 0;  // 1-based

 private:
  std::variant<None, std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string,
               GenericList, GenericMap>
      data_;
};

// Whether two values hold the same data: like ==, except that a NaN matches a NaN, so a value
// read twice from the same text always matches itself.
bool same_data(const GenericValue& a, const GenericValue& b);

}  // namespace tavlo::records::yaml
