/*
 * Turns the statement node of a parse into a `Query` by dispatching on the node's grammar rule and
 * filling the member of the `Query` that fits the statement. `build_statement` builds the short
 * statements itself and hands data changes, MATCH and collection definitions to the sibling
 * builders. SELECTs pass through `build_compound_query`, which calls `build_select_statement` for
 * each branch; that function and `build_scalar_subquery` share one helper for the clauses they
 * have in common. Errors travel up as `ParseResult` through `TAVLO_TRY`, so a half-filled struct
 * is dropped and not returned. No state is kept between calls.
 */
#include "helvodb/helvoql/parser/statement_builder.h"

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "helvodb/helvoql/parser/condition_builder.h"
#include "helvodb/helvoql/parser/data_change_builder.h"
#include "helvodb/helvoql/parser/match_builder.h"
#include "helvodb/helvoql/parser/schema_builder.h"
#include "helvodb/helvoql/parser/select_list_builder.h"
#include "helvodb/helvoql/parser/value_builder.h"

namespace helvodb::helvoql {

namespace {

// An unsigned count (optional leading "+"), or nothing when it does not read.
std::optional<std::uint64_t> read_count(std::string_view text) {
  // `std::from_chars` does not accept a leading "+", so one is taken off first. A second one stays
  // and fails the read: "+5" gives 5, "++5" gives nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "10x" stops at the "x" and is refused. A "-" is refused
  // because the target is unsigned, a value above 18446744073709551615 is out of range, and a lone
  // "+" leaves an empty text.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Works on the upper-cased text, so keywords match in any case, and compares prefixes, so whatever
// follows the keyword does not stop the match.
ParseResult<SetOperator> build_set_operator(Node node) {
  const std::string upper = ascii_upper(node.text());
  if (upper.starts_with("UNION")) {
    // "ALL" is searched for anywhere in the text and not at a fixed offset, so the spacing between
    // the two words does not matter: "union   all" still gives `UnionAll`.
    return upper.find("ALL") != std::string::npos ? SetOperator::UnionAll : SetOperator::Union;
  }
  if (upper.starts_with("INTERSECT")) return SetOperator::Intersect;
  if (upper.starts_with("EXCEPT")) return SetOperator::Except;
  return builder_error("Unknown set operator", std::string(node.text()));
}

// Builds a flat list and applies no precedence between operators. "a UNION ALL b EXCEPT c" gives
// `select` = a and `operations` = (UnionAll, b), (Except, c), in written order.
ParseResult<Query> build_compound_query(Node node) {
  Query query;
  // A branch without its own operator joins by UNION.
  SetOperator pending = SetOperator::Union;
  // Stays true until the first SELECT has been stored; after the loop it therefore also tells
  // whether there was a SELECT at all.
  bool first = true;
  for (const Node child : node.children()) {
    if (child.rule() == HelvoQLRule::set_operator) {
      auto op = TAVLO_TRY(build_set_operator(child));
      pending = op;
      continue;
    }
    if (child.rule() != HelvoQLRule::select_stmt) continue;
    auto select = TAVLO_TRY(build_select_statement(child));
    if (first) {
      query.select = std::move(select);
      first = false;
      continue;
    }
    // Created with the second branch, so `compound` stays absent for a single SELECT and its
    // presence marks a real set operation.
    if (!query.compound) query.compound.emplace();
    query.compound->operations.emplace_back(pending, std::move(select));
    // An operator counts for one branch. Without the reset, the next branch would inherit it if it
    // came without its own.
    pending = SetOperator::Union;
  }
  if (first) return builder_error("Expected SELECT statement");
  return query;
}

// Expects two `column_ref` children, left then right. The left one is built before the right one
// is looked for, so a malformed left side is reported ahead of a missing right side. Errors raised
// here carry the text and start of the whole condition, while those of `build_column_ref` point at
// the single reference.
ParseResult<JoinCondition> build_join_condition(Node node) {
  const auto refused = [&](const char* message) {
    return std::unexpected(
        ParseError{ParseErrorKind::syntax, std::string(node.text()), message, node.start()});
  };
  const std::vector<Node> refs = node.children_of(HelvoQLRule::column_ref);
  if (refs.empty()) return refused("Expected left-side column reference in JOIN condition.");
  auto left = TAVLO_TRY(build_column_ref(refs[0]));
  if (refs.size() < 2) return refused("Expected right-side column reference in JOIN condition.");
  auto right = TAVLO_TRY(build_column_ref(refs[1]));
  // A surplus reference refuses the whole condition, whether or not it is well formed itself.
  if (refs.size() > 2) {
    (void)build_column_ref(refs[2]);
    return refused("JOIN condition must contain exactly two column references.");
  }
  return JoinCondition{std::move(left), std::move(right)};
}

// Picks the children by rule, so their order in the node does not matter. An alias that is not
// written leaves `alias` absent, which `build_select_statement` tests before it extends its alias
// list.
ParseResult<JoinClause> build_join_clause(Node node) {
  JoinClause join;
  for (const Node child : node.children()) {
    switch (child.rule()) {
      case HelvoQLRule::join_type: {
        // The prefix decides, so "LEFT JOIN" and "left outer join" give the same type. Text that
        // starts with none of LEFT, RIGHT or FULL, such as a plain "JOIN", falls through to
        // `Inner`.
        const std::string upper = ascii_upper(child.text());
        if (upper.starts_with("LEFT")) {
          join.join_type = JoinType::Left;
        } else if (upper.starts_with("RIGHT")) {
          join.join_type = JoinType::Right;
        } else if (upper.starts_with("FULL")) {
          join.join_type = JoinType::Full;
        } else {
          join.join_type = JoinType::Inner;
        }
        break;
      }
      case HelvoQLRule::identifier:
        join.table = extract_identifier(child);
        break;
      case HelvoQLRule::alias_clause:
        if (const auto id = child.first_child(HelvoQLRule::identifier)) {
          join.alias = extract_identifier(*id);
        }
        break;
      case HelvoQLRule::join_spec:
        for (const Node spec : child.children()) {
          if (spec.rule() == HelvoQLRule::on_clause) {
            for (const Node condition : spec.children_of(HelvoQLRule::join_condition)) {
              auto built = TAVLO_TRY(build_join_condition(condition));
              join.condition = std::move(built);
            }
          } else if (spec.rule() == HelvoQLRule::using_clause) {
            join.using_columns = next_identifier_child(spec);
          }
        }
        break;
      default:
        break;
    }
  }
  // Tested after the loop, when all children have been seen. It looks at what was built and not at
  // which nodes were present, so an ON clause that held no condition is refused as well.
  if (!join.condition && !join.using_columns) {
    return builder_error("JOIN clause requires ON or USING");
  }
  return join;
}

// Strict like `read_count`, but strips no sign: "0.7" reads as a double, while "+0.7" and "0.7x"
// give nothing. A "-" is accepted for the floating types and refused for unsigned ones.
template <class T>
std::optional<T> read_number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Walks options, list and option, and stores each value by its lower-cased key. An unknown key or
// strategy fails the statement; a number that does not read leaves its member empty. When a key is
// repeated the later value replaces the earlier one, and keys that are not written keep the
// defaults of `FusionClause`.
ParseResult<FusionClause> build_fusion_clause(Node node) {
  FusionClause fusion;
  for (const Node options : node.children_of(HelvoQLRule::fusion_options)) {
    for (const Node list : options.children_of(HelvoQLRule::fusion_option_list)) {
      for (const Node option : list.children_of(HelvoQLRule::fusion_option)) {
        const auto key_node = option.first_child(HelvoQLRule::identifier);
        // An option without a key node gets an empty key, which matches no branch below and ends
        // in the unknown-option error.
        std::string key = ascii_lower(key_node ? std::string(key_node->text()) : std::string());
        std::string value;
        if (const auto value_node = option.first_child(HelvoQLRule::fusion_value)) {
          const auto literal = value_node->first_child(HelvoQLRule::string);
          value = literal ? unquote_string(literal->text()) : std::string(value_node->text());
          // An unquoted value is taken from the first child of `fusion_value` if it has one, else
          // from the node's own text. Only the quoted form goes through `unquote_string`, so both
          // forms reach the comparisons below as bare text.
          if (!literal) {
            auto inner = value_node->children();
            if (inner.begin() != inner.end()) value = std::string((*inner.begin()).text());
          }
        }
        if (key == "strategy") {
          std::string lower = ascii_lower(value);
          if (lower == "rrf") {
            fusion.strategy = FusionClauseStrategy::Rrf;
          } else if (lower == "weighted") {
            fusion.strategy = FusionClauseStrategy::Weighted;
          } else if (lower == "maximum") {
            fusion.strategy = FusionClauseStrategy::Maximum;
          } else if (lower == "rsf" || lower == "relative_score") {
            // Two spellings select the same strategy. The comparison is on the lower-cased value,
            // so "RSF" works too.
            fusion.strategy = FusionClauseStrategy::Rsf;
          } else if (lower == "average") {
            fusion.strategy = FusionClauseStrategy::Average;
          } else {
            return builder_error("Unknown USING FUSION strategy '" + lower +
                                     "'. Valid strategies: rrf, weighted, maximum, rsf "
                                     "(relative_score), average",
                                 lower);
          }
        } else if (key == "k") {
          // `read_number` takes no "+", so it is removed here for the integer option: "+60" gives
          // 60. The weights below get no such step.
          std::string_view digits(value);
          if (digits.starts_with('+')) digits.remove_prefix(1);
          // Read directly as 32 bits wide, so 4294967296 is out of range and leaves `k` empty
          // instead of wrapping round to 0.
          fusion.k = read_number<std::uint32_t>(digits);
        } else if (key == "vector_weight") {
          fusion.vector_weight = read_number<double>(value);
        } else if (key == "graph_weight") {
          fusion.graph_weight = read_number<double>(value);
        } else if (key == "dense_weight" || key == "dense_w") {
          // Parsed straight into a float, so the text is rounded once, and a value beyond the
          // float range counts as unreadable.
          fusion.dense_weight = read_number<float>(value);
        } else if (key == "sparse_weight" || key == "sparse_w") {
          fusion.sparse_weight = read_number<float>(value);
        } else {
          return builder_error("Unknown USING FUSION option '" + key +
                                   "'. Valid keys: strategy, k, vector_weight, graph_weight, "
                                   "dense_weight, sparse_weight",
                               key);
        }
      }
    }
  }
  return fusion;
}

// The clauses a SELECT and a scalar subquery read alike: the select list, WHERE, HAVING and
// LIMIT.
// True when `child` was one of them.
ParseResult<bool> build_shared_select_clause(SelectStatement& select, Node child) {
  // Each part is built completely before it is assigned. A false result leaves `select` untouched
  // and tells the caller to try the clauses that only it knows.
  switch (child.rule()) {
    case HelvoQLRule::select_list: {
      auto columns = TAVLO_TRY(build_select_list(child));
      select.columns = std::move(columns);
      return true;
    }
    case HelvoQLRule::where_clause: {
      auto where = TAVLO_TRY(build_where_clause(child));
      select.where_clause = std::move(where);
      return true;
    }
    case HelvoQLRule::having_clause: {
      auto having = TAVLO_TRY(build_having_clause(child));
      select.having = std::move(having);
      return true;
    }
    case HelvoQLRule::limit_clause: {
      // The word is passed for the error messages; the number is read in the same way as for
      // OFFSET.
      auto limit = TAVLO_TRY(parse_clause_integer(child, "LIMIT"));
      select.limit = limit;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

// Offers each child to the shared helper first and then to its own switch; a rule known to neither
// is skipped without an error. Clauses are stored in the order of the parse, which matters for
// FROM and JOIN because both write `from_alias`.
ParseResult<SelectStatement> build_select_statement(Node node) {
  SelectStatement select;
  for (const Node child : node.children()) {
    auto shared = TAVLO_TRY(build_shared_select_clause(select, child));
    if (shared) continue;
    switch (child.rule()) {
      case HelvoQLRule::distinct_modifier:
        select.distinct = DistinctMode::All;
        break;
      case HelvoQLRule::from_clause: {
        std::string name;
        std::vector<std::string> aliases;
        for (const Node part : child.children()) {
          if (part.rule() == HelvoQLRule::identifier) {
            // The first identifier names the table and later ones directly under the clause do not
            // replace it. Aliases arrive in their own `from_alias` node, so they cannot be
            // mistaken for the name.
            if (name.empty()) name = extract_identifier(part);
          } else if (part.rule() == HelvoQLRule::from_alias) {
            for (const Node id : part.children_of(HelvoQLRule::identifier)) {
              aliases.push_back(extract_identifier(id));
            }
          }
        }
        select.from = std::move(name);
        // This assignment replaces the whole list, so FROM has to be handled before the joins
        // append to it. A JOIN visited earlier would lose its alias here.
        select.from_alias = std::move(aliases);
        break;
      }
      case HelvoQLRule::join_clause: {
        auto join = TAVLO_TRY(build_join_clause(child));
        // Join aliases follow the FROM aliases in the same list: "FROM a x JOIN b y ON ..." gives
        // x, y. The alias is copied before the next statement moves `join` away.
        if (join.alias) select.from_alias.push_back(*join.alias);
        select.joins.push_back(std::move(join));
        break;
      }
      case HelvoQLRule::group_by_clause: {
        GroupByClause group_by;
        for (const Node list : child.children_of(HelvoQLRule::group_by_list)) {
          for (const Node column : list.children_of(HelvoQLRule::group_by_column)) {
            // A qualified column is rebuilt from its identifier pieces with "." between them: the
            // pieces t and kind become "t.kind". `first` keeps a dot from being put in front.
            std::string name;
            bool first = true;
            for (const Node id : column.children_of(HelvoQLRule::identifier)) {
              if (!first) name += '.';
              name += extract_identifier(id);
              first = false;
            }
            group_by.columns.push_back(std::move(name));
          }
        }
        select.group_by = std::move(group_by);
        break;
      }
      case HelvoQLRule::offset_clause: {
        auto offset = TAVLO_TRY(parse_clause_integer(child, "OFFSET"));
        select.offset = offset;
        break;
      }
      case HelvoQLRule::with_clause: {
        auto with = TAVLO_TRY(build_with_clause(child));
        select.with_clause = std::move(with);
        break;
      }
      case HelvoQLRule::using_fusion_clause: {
        auto fusion = TAVLO_TRY(build_fusion_clause(child));
        select.fusion_clause = fusion;
        break;
      }
      case HelvoQLRule::order_by_clause: {
        auto order = TAVLO_TRY(build_order_by_item(child));
        select.order_by = std::move(order);
        break;
      }
      default:
        break;
    }
  }
  return select;
}

// Scans the raw text once, before any quotes are removed, because a dot within quotes belongs to
// the name. For "a.b".c, with a.b in double quotes, the dot at index 2 is passed over and the one
// at index 5 separates, so the table is a.b and the column c.
ParseResult<ColumnRef> build_column_ref(Node node) {
  const std::string_view text = node.text();
  const auto malformed = [&] {
    return std::unexpected(ParseError{ParseErrorKind::syntax, std::string(text),
                                      "Column reference must be in format 'table.column'.",
                                      node.start()});
  };
  // Optional, so that "no dot seen" differs from a dot at index 0, which is refused later as an
  // empty table name.
  std::optional<std::size_t> separator;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote == '`') {
      if (c == '`') quote = 0;
    } else if (quote == '"') {
      if (c == '"') {
        // Within double quotes a doubled quote stands for one quote character, so both are passed
        // over and the quoted piece goes on. A doubled backtick closes the piece and opens it
        // again at once, which leaves the scan in the same state.
        if (i + 1 < text.size() && text[i + 1] == '"') {
          ++i;
        } else {
          quote = 0;
        }
      }
    } else if (c == '`' || c == '"') {
      quote = c;
    } else if (c == '.') {
      // A second dot outside quotes is refused at once, so "db.t.c" is not a valid reference here.
      if (separator) return malformed();
      separator = i;
    }
  }
  // Refuses in turn an unclosed quote, a text without a dot, an empty table (".c") and an empty
  // column ("t."). For "t." the separator is 1, and 1 + 1 reaches the size of 2. Past this check
  // both substrings hold at least one character.
  if (quote != 0 || !separator || *separator == 0 || *separator + 1 >= text.size()) {
    return malformed();
  }
  return ColumnRef{unquote_identifier(text.substr(0, *separator)),
                   unquote_identifier(text.substr(*separator + 1))};
}

// Fills the nested `select` in place through a reference. Apart from the shared clauses it reads
// just the table name and GROUP BY; other children are skipped.
ParseResult<Subquery> build_scalar_subquery(Node node) {
  Subquery subquery;
  SelectStatement& select = subquery.select;
  for (const Node child : node.children()) {
    auto shared = TAVLO_TRY(build_shared_select_clause(select, child));
    if (shared) continue;
    switch (child.rule()) {
      case HelvoQLRule::identifier:
        select.from = extract_identifier(child);
        break;
      case HelvoQLRule::group_by_clause: {
        select.group_by = GroupByClause{next_group_by_text(child)};
        break;
      }
      default:
        break;
    }
  }
  // Has to wait until the loop has ended: the table name is what separates the subquery's own
  // columns from outer ones, and it must be known before the WHERE tree is walked. Without a WHERE
  // the correlations stay empty.
  if (select.where_clause) {
    collect_correlated_columns(*select.where_clause, select.from, subquery.correlations);
  }
  return subquery;
}

// Recurses through AND, OR, NOT and groups, left before right, so `out` keeps the order of first
// appearance. Kinds of condition other than these and `Comparison` add nothing. `out` is appended
// to and not cleared, which lets the recursive calls share one list.
void collect_correlated_columns(const Condition& where, std::string_view table,
                                std::vector<CorrelatedColumn>& out) {
  if (const auto* a = where.get_if<Condition::And>()) {
    collect_correlated_columns(*a->left, table, out);
    collect_correlated_columns(*a->right, table, out);
  } else if (const auto* o = where.get_if<Condition::Or>()) {
    collect_correlated_columns(*o->left, table, out);
    collect_correlated_columns(*o->right, table, out);
  } else if (const auto* n = where.get_if<Condition::Not>()) {
    collect_correlated_columns(*n->inner, table, out);
  } else if (const auto* g = where.get_if<Condition::Group>()) {
    collect_correlated_columns(*g->inner, table, out);
  } else if (const auto* c = where.get_if<Comparison>()) {
    // Splits at the first dot, so the rest may hold further dots: "o.meta.kind" gives alias "o"
    // and column "meta.kind". A name without a dot is taken as the subquery's own column.
    const std::size_t dot = c->column.find('.');
    if (dot == std::string::npos) return;
    const std::string alias = c->column.substr(0, dot);
    const std::string rest = c->column.substr(dot + 1);
    // With the table "items", "Items.id" is the subquery's own column and is skipped, while "o.id"
    // is kept as an outer one. A name with nothing before or after the dot is skipped too.
    if (alias.empty() || rest.empty() || ascii_lower(alias) == ascii_lower(table)) return;
    for (const CorrelatedColumn& existing : out) {
      // Duplicates are compared exactly, unlike the table test above, so "o.id" and "O.id" make
      // two entries.
      if (existing.outer_table == alias && existing.outer_column == rest) return;
    }
    out.push_back(CorrelatedColumn{alias, rest, c->column});
  }
}

// Reads the first child of the clause. "+10" gives 10; a negative, fractional or too large number
// is an error that carries the text as written. `clause_word` is used in the messages alone.
ParseResult<std::uint64_t> parse_clause_integer(Node clause, std::string_view clause_word) {
  auto children = clause.children();
  if (children.begin() == children.end()) {
    return builder_error("Expected integer for " + std::string(clause_word));
  }
  const std::string_view text = (*children.begin()).text();
  const auto value = read_count(text);
  if (!value)
    return builder_error("Invalid " + std::string(clause_word) + " value", std::string(text));
  return *value;
}

// Every branch returns by itself, and most fill one member of the local `query`. A missing name is
// checked where a statement cannot do without it, with a message that names the statement.
ParseResult<Query> build_statement(Node node) {
  // Gives an empty string when there is no identifier. ANALYZE, TRUNCATE, DROP COLLECTION and
  // TRAIN therefore test `has_name` as well, so that an empty name does not get through.
  const auto first_name = [&]() -> std::string {
    const auto id = node.first_child(HelvoQLRule::identifier);
    return id ? extract_identifier(*id) : std::string();
  };
  const bool has_name = node.first_child(HelvoQLRule::identifier).has_value();
  Query query;
  switch (node.rule()) {
    case HelvoQLRule::compound_query:
      return build_compound_query(node);
    case HelvoQLRule::insert_stmt:
    case HelvoQLRule::upsert_stmt:
    case HelvoQLRule::update_stmt:
    case HelvoQLRule::delete_stmt:
    case HelvoQLRule::insert_edge_stmt:
    case HelvoQLRule::insert_node_stmt:
    case HelvoQLRule::delete_edge_stmt:
    // All these kinds share one builder, which tells them apart by the node; the result goes into
    // `dml` whatever the kind.
    case HelvoQLRule::select_edges_stmt: {
      auto dml = TAVLO_TRY(build_data_change_statement(node));
      query.dml = std::move(dml);
      return query;
    }
    case HelvoQLRule::match_query: {
      auto match = TAVLO_TRY(build_match_clause(node));
      query.match_clause = std::move(match);
      return query;
    }
    case HelvoQLRule::show_collections_stmt:
      query.introspection = IntrospectionStatement(IntrospectionStatement::ShowCollections{});
      return query;
    case HelvoQLRule::describe_stmt:
      query.introspection = IntrospectionStatement(DescribeCollectionStatement{first_name()});
      return query;
    // The explained statement is held as a complete `Query` nested in the introspection statement.
    // The outer `query` gets no SELECT or MATCH of its own, so a consumer can tell explaining from
    // running.
    case HelvoQLRule::explain_stmt: {
      if (const auto match = node.first_child(HelvoQLRule::match_query)) {
        auto clause = TAVLO_TRY(build_match_clause(*match));
        Query explained;
        explained.match_clause = std::move(clause);
        query.introspection =
            IntrospectionStatement(IntrospectionStatement::Explain{std::move(explained)});
        return query;
      }
      // A plain SELECT also arrives as a `compound_query`, with a single branch, so both forms
      // take the same path.
      const auto inner = node.first_child(HelvoQLRule::compound_query);
      if (!inner) return builder_error("Expected SELECT statement");
      auto explained = build_compound_query(*inner);
      // The inner result has this function's own return type, so its error is passed on unchanged.
      if (!explained) return explained;
      query.introspection =
          IntrospectionStatement(IntrospectionStatement::Explain{std::move(*explained)});
      return query;
    }
    case HelvoQLRule::analyze_stmt:
      if (!has_name) return builder_error("ANALYZE requires a collection name");
      query.ddl = DdlStatement(AnalyzeStatement{first_name()});
      return query;
    case HelvoQLRule::truncate_stmt:
      if (!has_name) return builder_error("TRUNCATE requires a collection name");
      query.ddl = DdlStatement(TruncateStatement{first_name()});
      return query;
    case HelvoQLRule::create_collection_stmt: {
      auto create = TAVLO_TRY(build_create_collection(node));
      query.ddl = DdlStatement(std::move(create));
      return query;
    }
    case HelvoQLRule::alter_collection_stmt: {
      auto alter = TAVLO_TRY(build_alter_collection(node));
      query.ddl = DdlStatement(std::move(alter));
      return query;
    }
    // The name is optional here: without an identifier `collection` is left as constructed, and no
    // error is raised.
    case HelvoQLRule::flush_stmt: {
      FlushStatement flush;
      flush.full = node.first_child(HelvoQLRule::flush_full_kw).has_value();
      if (const auto id = node.first_child(HelvoQLRule::identifier)) {
        flush.collection = extract_identifier(*id);
      }
      query.admin = AdminStatement(std::move(flush));
      return query;
    }
    case HelvoQLRule::create_index_stmt:
    case HelvoQLRule::drop_index_stmt: {
      // The identifiers count by position, first the collection and then the field. Creating and
      // dropping share the checks and differ in the message prefix and in the statement built.
      const std::vector<Node> ids = node.children_of(HelvoQLRule::identifier);
      const std::string word =
          node.rule() == HelvoQLRule::create_index_stmt ? "CREATE INDEX" : "DROP INDEX";
      if (ids.empty()) return builder_error(word + " requires a collection name");
      if (ids.size() < 2) return builder_error(word + " requires a field name");
      if (node.rule() == HelvoQLRule::create_index_stmt) {
        query.ddl = DdlStatement(
            CreateIndexStatement{extract_identifier(ids[0]), extract_identifier(ids[1])});
      } else {
        query.ddl = DdlStatement(
            DropIndexStatement{extract_identifier(ids[0]), extract_identifier(ids[1])});
      }
      return query;
    }
    case HelvoQLRule::drop_collection_stmt:
      if (!has_name) return builder_error("DROP COLLECTION requires a collection name");
      // IF EXISTS is recorded as a flag; whether the collection exists is not looked at here.
      query.ddl = DdlStatement(DropCollectionStatement{
          first_name(), node.first_child(HelvoQLRule::if_exists_clause).has_value()});
      return query;
    case HelvoQLRule::train_stmt: {
      TrainStatement train;
      train.collection = first_name();
      for (const Node with : node.children_of(HelvoQLRule::with_clause)) {
        auto clause = TAVLO_TRY(build_with_clause(with));
        for (WithOption& option : clause.options) {
          // Merges the options of all WITH clauses into one map, where a later key replaces an
          // earlier one. Keys come lower-cased from `build_with_clause`, so "M = 8, m = 16" ends
          // as the single entry m = 16.
          train.params.insert_or_assign(std::move(option.key), std::move(option.value));
        }
      }
      // Checked after the options have been built, so a malformed WITH is reported ahead of a
      // missing name.
      if (!has_name) return builder_error("TRAIN QUANTIZER requires collection name");
      // Covers both a statement without WITH and one whose WITH held no options.
      if (train.params.empty()) {
        return builder_error("TRAIN QUANTIZER requires at least one WITH parameter");
      }
      query.train = std::move(train);
      return query;
    }
    default:
      return builder_error("Unsupported statement", std::string(node.text()));
  }
}

}  // namespace helvodb::helvoql
