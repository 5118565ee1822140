#pragma once
// The parse tree of a HelvoQL statement: a flat pre-order list of node records over the
// statement text. A node knows its rule, its byte span and where its subtree ends, so its
// children are found by walking forward. The tree borrows the text: keep the text alive while
// the tree is used.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helvodb/helvoql/grammar/helvoql_rule.h"

namespace helvodb::helvoql {

// One node in pre-order: [start, end) in bytes; `next` is the index just past its subtree.
struct NodeRecord {
  HelvoQLRule rule;
  std::size_t start;
  std::size_t end;
  std::uint32_t next;
};

class ParseTree;

// A view of one node of a ParseTree; cheap to copy, valid while the tree lives.
class Node {
 public:
  Node(const ParseTree* tree, std::uint32_t index) : tree_(tree), index_(index) {}

  HelvoQLRule rule() const;
  std::size_t start() const;
  std::size_t end() const;
  // The matched span of the statement text (never a copy).
  std::string_view text() const;

  // Children in source order.
  class ChildIterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Node;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Node;
    ChildIterator() = default;
    ChildIterator(const ParseTree* tree, std::uint32_t index) : tree_(tree), index_(index) {}
    Node operator*() const { return Node(tree_, index_); }
    ChildIterator& operator++();
    ChildIterator operator++(int) {
      ChildIterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const ChildIterator& other) const { return index_ == other.index_; }

   private:
    const ParseTree* tree_ = nullptr;
    std::uint32_t index_ = 0;
  };
  struct Children {
    ChildIterator first;
    ChildIterator last;
    ChildIterator begin() const { return first; }
    ChildIterator end() const { return last; }
  };
  Children children() const;
  std::size_t child_count() const;
  // The first child made by `rule`, if any.
  std::optional<Node> first_child(HelvoQLRule rule) const;
  // All children made by `rule`, in source order.
  std::vector<Node> children_of(HelvoQLRule rule) const;

  std::uint32_t index() const { return index_; }
  bool operator==(const Node& other) const {
    return tree_ == other.tree_ && index_ == other.index_;
  }

 private:
  const ParseTree* tree_;
  std::uint32_t index_;
};

class ParseTree {
 public:
  ParseTree(std::string_view text, std::vector<NodeRecord> nodes)
      : text_(text), nodes_(std::move(nodes)) {}

  std::string_view text() const { return text_; }
  // The top-level nodes: exactly one (the `query` node) for a parse from `query`.
  Node::Children roots() const;
  // The first top-level node; the tree must not be empty.
  Node root() const { return Node(this, 0); }
  bool empty() const { return nodes_.empty(); }
  const std::vector<NodeRecord>& records() const { return nodes_; }

  // Compact text form, one node per parenthesis: (rule start end children...). Used by the
  // fixture tables and when debugging.
  std::string dump() const;

 private:
  std::string_view text_;
  std::vector<NodeRecord> nodes_;
};

// The grammar's spelling of a rule name ("float" for HelvoQLRule::float_).
std::string_view rule_name(HelvoQLRule rule);
// The rule of a name, if the grammar has it.
std::optional<HelvoQLRule> rule_from_name(std::string_view name);

}  // namespace helvodb::helvoql
