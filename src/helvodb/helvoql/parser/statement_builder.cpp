#include "helvodb/helvoql/parser/statement_builder.h"

#include <charconv>
#include <optional>
#include <string>

#include "helvodb/helvoql/parser/condition_builder.h"

namespace helvodb::helvoql {

namespace {

// An unsigned count (optional leading "+"), or nothing when it does not read.
std::optional<std::uint64_t> read_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

ParseResult<std::uint64_t> build_count_clause(Node clause, std::string_view what) {
  const auto integer = clause.first_child(HelvoQLRule::integer);
  const std::string_view text = integer ? integer->text() : clause.text();
  const auto value = read_count(text);
  if (!value) return builder_error("Invalid " + std::string(what) + " value", std::string(text));
  return *value;
}

ParseResult<SelectColumns> build_select_columns(Node select_list) {
  const auto items = select_list.first_child(HelvoQLRule::select_item_list);
  if (!items) return SelectColumns(SelectColumns::All{});
  SelectColumns::Columns columns;
  for (const Node item : items->children_of(HelvoQLRule::select_item)) {
    auto inner = item.children();
    if (inner.begin() == inner.end()) return builder_error("Expected select item");
    const Node child = *inner.begin();
    if (child.rule() != HelvoQLRule::column) {
      return builder_error("Unsupported select item", std::string(child.text()));
    }
    Column column;
    if (const auto name = child.first_child(HelvoQLRule::column_name)) {
      column.name = column_name_of(*name);
    }
    if (const auto alias = child.first_child(HelvoQLRule::identifier)) {
      column.alias = extract_identifier(*alias);
    }
    columns.columns.push_back(std::move(column));
  }
  return SelectColumns(std::move(columns));
}

ParseResult<SetOperator> build_set_operator(Node node) {
  const std::string upper = ascii_upper(node.text());
  if (upper.starts_with("UNION")) {
    return upper.find("ALL") != std::string::npos ? SetOperator::UnionAll : SetOperator::Union;
  }
  if (upper.starts_with("INTERSECT")) return SetOperator::Intersect;
  if (upper.starts_with("EXCEPT")) return SetOperator::Except;
  return builder_error("Unknown set operator", std::string(node.text()));
}

ParseResult<Query> build_compound_query(Node node) {
  Query query;
  std::optional<SetOperator> pending;
  bool first = true;
  for (const Node child : node.children()) {
    if (child.rule() == HelvoQLRule::set_operator) {
      auto op = build_set_operator(child);
      if (!op) return std::unexpected(op.error());
      pending = *op;
      continue;
    }
    if (child.rule() != HelvoQLRule::select_stmt) continue;
    auto select = build_select_statement(child);
    if (!select) return std::unexpected(select.error());
    if (first) {
      query.select = std::move(*select);
      first = false;
      continue;
    }
    if (!query.compound) query.compound.emplace();
    query.compound->operations.emplace_back(pending.value_or(SetOperator::Union),
                                            std::move(*select));
    pending.reset();
  }
  if (first) return builder_error("Expected SELECT statement");
  return query;
}

}  // namespace

ParseResult<SelectStatement> build_select_statement(Node node) {
  SelectStatement select;
  for (const Node child : node.children()) {
    switch (child.rule()) {
      case HelvoQLRule::distinct_modifier:
        select.distinct = DistinctMode::All;
        break;
      case HelvoQLRule::select_list: {
        auto columns = build_select_columns(child);
        if (!columns) return std::unexpected(columns.error());
        select.columns = std::move(*columns);
        break;
      }
      case HelvoQLRule::from_clause: {
        if (const auto name = child.first_child(HelvoQLRule::identifier)) {
          select.from = extract_identifier(*name);
        }
        if (const auto alias = child.first_child(HelvoQLRule::from_alias)) {
          if (const auto id = alias->first_child(HelvoQLRule::identifier)) {
            select.from_alias.push_back(extract_identifier(*id));
          }
        }
        break;
      }
      case HelvoQLRule::where_clause: {
        auto where = build_where_clause(child);
        if (!where) return std::unexpected(where.error());
        select.where_clause = std::move(*where);
        break;
      }
      case HelvoQLRule::limit_clause: {
        auto limit = build_count_clause(child, "LIMIT");
        if (!limit) return std::unexpected(limit.error());
        select.limit = *limit;
        break;
      }
      case HelvoQLRule::offset_clause: {
        auto offset = build_count_clause(child, "OFFSET");
        if (!offset) return std::unexpected(offset.error());
        select.offset = *offset;
        break;
      }
      default:
        return builder_error("Unsupported SELECT clause", std::string(child.text()));
    }
  }
  return select;
}

ParseResult<Query> build_statement(Node node) {
  switch (node.rule()) {
    case HelvoQLRule::compound_query:
      return build_compound_query(node);
    default:
      return builder_error("Unsupported statement", std::string(node.text()));
  }
}

}  // namespace helvodb::helvoql
