#pragma once
// Writing records and values as YAML text.
//
//   std::string text = yaml::write_yaml(entry);
//
// Records are block mappings with their keys in declaration order; nested records are indented
// two spaces, lists are "- item" sequences at the key's indentation, an empty list is "[]" and
// an empty mapping "{}". An absent optional value is "null" or left out as its field says.
// Every string is written so that it reads back as the same text, both as a text value and as a
// generic value: strings that would read as another kind are quoted, multi-line strings are
// literal blocks where one holds them exactly, double-quoted with escapes otherwise. The text
// ends with a newline.

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "records/json/value.h"
#include "records/record.h"
#include "records/yaml/generic_value.h"
#include "records/yaml/reader.h"

namespace tavlo::records::yaml {

// The shape of the text to write, before layout.
struct OutNode {
  enum class Kind : std::uint8_t {
    raw,   // a scalar written as it stands: numbers, true/false, null
    text,  // a string, quoted as needed
    list,
    map,
  };
  Kind kind = Kind::raw;
  std::string scalar;  // raw and text
  // text: the string written instead of `scalar`, borrowed from the value being written, which
  // outlives the node (a note's text is written without a copy of it in the tree).
  const std::string* borrowed = nullptr;
  std::string anchor;  // text: written as "&{anchor} " before it, for a later "*{anchor}" (raw)
  std::vector<OutNode> items;                        // list
  std::vector<std::pair<OutNode, OutNode>> entries;  // map

  std::string_view text() const { return borrowed != nullptr ? *borrowed : scalar; }

  static OutNode raw_scalar(std::string s) {
    OutNode n;
    n.scalar = std::move(s);
    return n;
  }
  static OutNode text_scalar(std::string s) {
    OutNode n;
    n.kind = Kind::text;
    n.scalar = std::move(s);
    return n;
  }
  // A text node that refers to `s` (which must outlive the node) instead of copying it.
  static OutNode borrowed_text(const std::string& s) {
    OutNode n;
    n.kind = Kind::text;
    n.borrowed = &s;
    return n;
  }
};

// Lays out a whole document. The text is reserved at once from the sizes of the node's strings,
// so a document holding a long text is made without copying it again as it grows.
std::string emit_yaml(const OutNode& root);
// The same text handed to `sink` a piece at a time, in order (pieces of about a MiB; a long text
// that stands as it is may go in one piece): a document of note-sized texts is written out
// without being held whole.
using TextSink = std::function<void(std::string_view piece)>;
void emit_yaml_in_pieces(const OutNode& root, const TextSink& sink);

// ".nan", ".inf", "-.inf", or the shortest text that reads back as the same double.
std::string float_scalar(double value);

// The nodes of a value; their strings are copied.
OutNode out_node(const json::Value& value);
OutNode out_node(const GenericValue& value);
// The same for a JSON value whose strings are borrowed: the value must outlive the node.
OutNode out_node_borrowing(const json::Value& value);

// The node of a value; its strings are copied.
template <class T>
OutNode to_out(const T& value);

// The node of a value whose strings (a record's text fields, a JSON value's strings, at any depth)
// are borrowed instead of copied, for a record holding a note's text: the value must outlive the
// node, so it is for a node emitted while the value is in hand, never for one kept or returned
// past it.
template <class T>
OutNode to_out_borrowing(const T& value);

namespace detail {

// A record's block mapping, each field's node made by `field_node`.
template <Record R, class FieldNode>
OutNode record_out_with(const R& record, const FieldNode& field_node) {
  OutNode node;
  node.kind = OutNode::Kind::map;
  for_each_field<R>([&](const auto& field, std::size_t) {
    using V = typename std::decay_t<decltype(field)>::value_type;
    const V& value = record.*(field.member);
    if constexpr (is_optional_v<V>) {
      if (!value && field.when_absent == WhenAbsent::leave_out) return true;
    }
    node.entries.emplace_back(OutNode::text_scalar(std::string(field.key)), field_node(value));
    return true;
  });
  if constexpr (KeepsUndeclaredKeys<R>) {
    static constexpr auto names = field_keys<R>();
    for (const auto& [key, value] : record.*(RecordDescription<R>::kept_keys())) {
      // A kept key that a field now declares would be written twice; the field wins.
      bool declared = false;
      for (std::string_view name : names) declared = declared || name == key;
      if (!declared) node.entries.emplace_back(OutNode::text_scalar(key), out_node(value));
    }
  }
  return node;
}

}  // namespace detail

template <Record R>
OutNode record_out(const R& record) {
  return detail::record_out_with(record, [](const auto& value) { return to_out(value); });
}

template <class T>
OutNode to_out(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return OutNode::text_scalar(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return OutNode::raw_scalar(value ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    return OutNode::raw_scalar(std::to_string(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return OutNode::raw_scalar(float_scalar(static_cast<double>(value)));
  } else if constexpr (is_optional_v<T>) {
    if (!value) return OutNode::raw_scalar("null");
    return to_out(*value);
  } else if constexpr (std::is_same_v<T, json::Value> || std::is_same_v<T, GenericValue>) {
    return out_node(value);
  } else if constexpr (CheckedText<T>) {
    return OutNode::text_scalar(std::string(value.text()));
  } else if constexpr (Enumeration<T>) {
    return OutNode::text_scalar(std::string(variant_name(value)));
  } else if constexpr (Record<T>) {
    return record_out(value);
  } else if constexpr (is_vector_v<T>) {
    OutNode node;
    node.kind = OutNode::Kind::list;
    for (const auto& element : value) node.items.push_back(to_out(element));
    return node;
  } else {
    static_assert(detail::dependent_false<T>, "no YAML writing rule for this type");
  }
}

template <class T>
OutNode to_out_borrowing(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return OutNode::borrowed_text(value);
  } else if constexpr (is_optional_v<T>) {
    if (!value) return OutNode::raw_scalar("null");
    return to_out_borrowing(*value);
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return out_node_borrowing(value);
  } else if constexpr (Record<T>) {
    return detail::record_out_with(value,
                                   [](const auto& field) { return to_out_borrowing(field); });
  } else if constexpr (is_vector_v<T>) {
    OutNode node;
    node.kind = OutNode::Kind::list;
    for (const auto& element : value) node.items.push_back(to_out_borrowing(element));
    return node;
  } else {
    return to_out(value);  // no text of its own to borrow
  }
}

// Writes a record (or any value with a writing rule) as one YAML document.
template <class T>
std::string write_yaml(const T& value) {
  return emit_yaml(to_out(value));
}

}  // namespace tavlo::records::yaml
