#pragma once
// A mark over rich text (StyleOp: key, value, flags and the op that set it), shared by both of its
// anchors and by every run it covers, and how the marks of one stretch become attributes.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "vimo/core/ids.h"
#include "vimo/core/internal_string.h"
#include "vimo/core/op.h"
#include "vimo/core/value.h"

namespace vimo {

// The flag bits of a mark (core's TextStyleInfo): whether text typed at its start edge or its
// end edge joins the styled range. Other bits travel unchanged.
inline constexpr std::uint8_t kStyleExpandBefore = 0x02;
inline constexpr std::uint8_t kStyleExpandAfter = 0x04;
inline bool expands_before(TextStyleInfo info) { return (info.bits & kStyleExpandBefore) != 0; }
inline bool expands_after(TextStyleInfo info) { return (info.bits & kStyleExpandAfter) != 0; }

struct StyleOp {
  Lamport lamport = 0;
  PeerID peer = 0;
  Counter cnt = 0;
  InternalString key;
  VimoValue value;
  TextStyleInfo info;
  friend bool operator==(const StyleOp&, const StyleOp&) = default;
};
using StyleOpRef = std::shared_ptr<const StyleOp>;

// Ranking of concurrent marks: lamport, then peer; nothing else takes part.
struct StyleOpRank {
  bool operator()(const StyleOpRef& a, const StyleOpRef& b) const {
    return a->lamport != b->lamport ? a->lamport < b->lamport : a->peer < b->peer;
  }
};
// The marks of one key over a stretch; at most one per (lamport, peer).
using StyleSet = std::set<StyleOpRef, StyleOpRank>;
using Styles = std::map<std::string, StyleSet, std::less<>>;
// Key -> the value of its winning mark (a null value clears the key there).
using TextAttributes = std::map<std::string, VimoValue, std::less<>>;
TextAttributes styles_to_attributes(const Styles& styles);

// The winning mark of each key with the op that set it; keys without marks are left out.
struct StyleValue {
  VimoValue value;
  PeerID peer = 0;
  Lamport lamport = 0;
  friend bool operator==(const StyleValue&, const StyleValue&) = default;
};
std::map<std::string, StyleValue, std::less<>> styles_to_values(const Styles& styles);

}  // namespace vimo
