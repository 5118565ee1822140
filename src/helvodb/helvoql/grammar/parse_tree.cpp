/*
 * Walks the flat node list as a tree and prints it. A node is only a tree pointer and an index, so
 * each accessor reads its record again, and moving to a sibling means jumping to the index stored
 * in `next`. The lookups by rule and the dump are all built on that child walk, while rule names
 * come from the grammar table.
 */
#include "helvodb/helvoql/grammar/parse_tree.h"

#include "helvodb/helvoql/grammar/grammar_table.h"

namespace helvodb::helvoql {

HelvoQLRule Node::rule() const { return tree_->records()[index_].rule; }
std::size_t Node::start() const { return tree_->records()[index_].start; }
std::size_t Node::end() const { return tree_->records()[index_].end; }
std::string_view Node::text() const {
  const NodeRecord& r = tree_->records()[index_];
  return tree_->text().substr(r.start, r.end - r.start);
}

Node::ChildIterator& Node::ChildIterator::operator++() {
  // Jumps over the whole subtree: if node 0 has leaf 1 and node 2 with leaf 3, the walk goes 1, 2,
  // 4, and 4 is the `next` of node 0.
  index_ = tree_->records()[index_].next;
  return *this;
}

Node::Children Node::children() const {
  // A leaf's `next` is its own index plus one, so its range is empty.
  return Children{ChildIterator(tree_, index_ + 1),
                  ChildIterator(tree_, tree_->records()[index_].next)};
}

std::size_t Node::child_count() const {
  std::size_t n = 0;
  for (Node child : children()) {
    (void)child;
    ++n;
  }
  return n;
}

std::optional<Node> Node::first_child(HelvoQLRule wanted) const {
  for (Node child : children()) {
    if (child.rule() == wanted) return child;
  }
  return std::nullopt;
}

std::vector<Node> Node::children_of(HelvoQLRule wanted) const {
  std::vector<Node> found;
  for (Node child : children()) {
    if (child.rule() == wanted) found.push_back(child);
  }
  return found;
}

Node::Children ParseTree::roots() const {
  return Node::Children{Node::ChildIterator(this, 0),
                        Node::ChildIterator(this, static_cast<std::uint32_t>(nodes_.size()))};
}

namespace {

void dump_node(const Node& node, std::string& out) {
  out += '(';
  out += rule_name(node.rule());
  out += ' ';
  out += std::to_string(node.start());
  out += ' ';
  out += std::to_string(node.end());
  for (Node child : node.children()) {
    out += ' ';
    dump_node(child, out);
  }
  out += ')';
}

}  // namespace

std::string ParseTree::dump() const {
  std::string out;
  for (Node node : roots()) {
    if (!out.empty()) out += ' ';
    dump_node(node, out);
  }
  return out;
}

std::string_view rule_name(HelvoQLRule rule) {
  // The enum value is the table index, unchecked, so the table must keep the order of the enum.
  return grammar_rules()[static_cast<std::size_t>(rule)].name;
}

std::optional<HelvoQLRule> rule_from_name(std::string_view name) {
  const auto rules = grammar_rules();
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].name == name) return static_cast<HelvoQLRule>(i);
  }
  return std::nullopt;
}

}  // namespace helvodb::helvoql
