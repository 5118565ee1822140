/*
 * Builds statement objects from the parse nodes of data-changing statements and of SELECT EDGES.
 * `build_data_change_statement` picks a builder by the rule of the node; that builder walks the
 * children once, sorts them by rule, and checks afterwards that the required parts turned up. The
 * edge and node inserts first collect their fields into one list of lower-cased names and then
 * look them up by name. WHERE clauses go to the condition builder. Nothing is kept between calls,
 * and the first error ends the build.
 */
#include "helvodb/helvoql/parser/data_change_builder.h"

#include <cmath>
#include <optional>

#include "base/error.h"
#include "helvodb/helvoql/parser/condition_builder.h"
#include "helvodb/helvoql/parser/statement_builder.h"
#include "helvodb/helvoql/parser/value_builder.h"
#include "records/json/text_reader.h"

namespace helvodb::helvoql {

namespace {

// An edge or node id: a non-negative integer.
ParseResult<std::uint64_t> read_id(const Value& value) {
  // An unsigned value is taken over its full 64-bit range; a signed one needs the sign check
  // below, since the cast would turn -1 into 18446744073709551615.
  if (const auto* u = value.get_if<Value::UnsignedInteger>()) return u->value;
  if (const auto* i = value.get_if<Value::Integer>()) {
    if (i->value < 0) return builder_error("Edge ID must be a non-negative integer");
    return static_cast<std::uint64_t>(i->value);
  }
  return builder_error("Edge ID must be an integer");
}

// Compares names exactly, so it relies on the lower-casing done by `collect_edge_fields`. The
// pointer refers into `fields`, which must outlive it unchanged; null means that there is no such
// field.
const Value* find_field(const FieldList& fields, std::string_view name) {
  const Value* found = nullptr;
  for (const auto& [key, value] : fields) {
    // There is no early exit, so the last of several equal names wins: `id = 1, id = 2` gives 2.
    if (key == name) found = &value;
  }
  return found;
}

// The WHERE clause is optional here, unlike in `build_delete`.
ParseResult<DmlStatement> build_update(Node node) {
  UpdateStatement update;
  bool has_table = false;
  for (const Node child : node.children()) {
    // Only the first identifier names the target. Column names do not reach this branch, as they
    // sit inside the `assignment` nodes.
    if (child.rule() == HelvoQLRule::identifier && !has_table) {
      update.table = extract_identifier(child);
      has_table = true;
    } else if (child.rule() == HelvoQLRule::assignment) {
      // The two parts are used by position: the column first, the value second. Both size checks
      // must come before the indexing below.
      std::vector<Node> parts;
      for (const Node part : child.children()) parts.push_back(part);
      if (parts.empty()) return builder_error("UPDATE assignment missing column");
      if (parts.size() < 2) return builder_error("UPDATE assignment missing value");
      auto value = TAVLO_TRY(build_value(parts[1]));
      // Assignments keep their source order, and a column assigned twice appears twice.
      update.assignments.push_back(
          UpdateAssignment{extract_identifier(parts[0]), std::move(value)});
    } else if (child.rule() == HelvoQLRule::where_clause) {
      auto where = TAVLO_TRY(build_where_clause(child));
      update.where_clause = std::move(where);
    }
  }
  // Required parts can be checked only after the loop, when all children have been seen.
  if (!has_table) return builder_error("UPDATE requires target collection");
  if (update.assignments.empty()) return builder_error("UPDATE requires at least one assignment");
  return DmlStatement(std::move(update));
}

// Both parts are optionals so that absence can be told from an empty value after the loop.
ParseResult<DmlStatement> build_delete(Node node) {
  std::optional<std::string> table;
  std::optional<Condition> where;
  for (const Node child : node.children()) {
    if (child.rule() == HelvoQLRule::identifier) {
      table = extract_identifier(child);
    } else if (child.rule() == HelvoQLRule::where_clause) {
      auto built = TAVLO_TRY(build_where_clause(child));
      where = std::move(built);
    }
  }
  if (!table) return builder_error("DELETE requires a target collection");
  // A condition is mandatory, so a DELETE that would cover the whole collection by leaving out
  // WHERE is refused at this point.
  if (!where) return builder_error("DELETE requires a WHERE clause");
  return DmlStatement(DeleteStatement{std::move(*table), std::move(*where)});
}

ParseResult<DmlStatement> build_insert_edge(Node node) {
  std::optional<std::string> collection;
  // Stays empty if there is no field list; the check for `source` then reports the error.
  FieldList fields;
  std::vector<std::pair<std::string, Value>> properties;
  for (const Node child : node.children()) {
    if (child.rule() == HelvoQLRule::identifier && !collection) {
      collection = extract_identifier(child);
    } else if (child.rule() == HelvoQLRule::edge_field_list) {
      auto built = TAVLO_TRY(collect_edge_fields(child));
      fields = std::move(built);
    } else if (child.rule() == HelvoQLRule::edge_properties_clause) {
      // Clearing first makes a later properties clause replace an earlier one instead of adding to
      // it.
      properties.clear();
      if (const auto list = child.first_child(HelvoQLRule::create_option_list)) {
        for (const Node option : list->children_of(HelvoQLRule::create_option)) {
          // One pair per option, in source order, with repeated keys kept.
          auto pair = TAVLO_TRY(build_property_options(option));
          properties.push_back(std::move(pair));
        }
      }
    }
  }
  if (!collection) return builder_error("INSERT EDGE requires a collection name");
  InsertEdgeStatement edge;
  edge.collection = std::move(*collection);
  // The lookups run in the order source, target, label, so with several fields missing the first
  // of these is reported. The pointers lead into `fields`, which therefore has to stay untouched
  // until the label text is copied below.
  const Value* source = find_field(fields, "source");
  if (source == nullptr) return builder_error("INSERT EDGE requires 'source' field");
  auto source_id = TAVLO_TRY(read_id(*source));
  const Value* target = find_field(fields, "target");
  if (target == nullptr) return builder_error("INSERT EDGE requires 'target' field");
  auto target_id = TAVLO_TRY(read_id(*target));
  const Value* label = find_field(fields, "label");
  if (label == nullptr) return builder_error("INSERT EDGE requires 'label' field");
  // Only a string literal is accepted; other values are not converted to text.
  const auto* label_text = label->get_if<Value::String>();
  if (label_text == nullptr) return builder_error("'label' must be a string");
  // Unlike the three fields above, `id` may be left out.
  if (const Value* id = find_field(fields, "id")) {
    if (auto read = read_id(*id)) edge.edge_id = *read;
  }
  edge.source = source_id;
  edge.target = target_id;
  edge.label = label_text->value;
  edge.properties = std::move(properties);
  return DmlStatement(std::move(edge));
}

// The payload comes in one of two forms: a single `payload` string holding JSON, or the remaining
// fields gathered into an object. The two cannot be mixed.
ParseResult<DmlStatement> build_insert_node(Node node) {
  std::optional<std::string> collection;
  FieldList fields;
  for (const Node child : node.children()) {
    if (child.rule() == HelvoQLRule::identifier && !collection) {
      collection = extract_identifier(child);
    } else if (child.rule() == HelvoQLRule::edge_field_list) {
      auto built = TAVLO_TRY(collect_edge_fields(child));
      fields = std::move(built);
    }
  }
  if (!collection) return builder_error("INSERT NODE requires a collection name");
  // Required for both forms, so it is read before the choice between them.
  const Value* id = find_field(fields, "id");
  if (id == nullptr) return builder_error("INSERT NODE requires 'id' field");
  auto node_id = TAVLO_TRY(read_id(*id));
  InsertNodeStatement insert;
  insert.collection = std::move(*collection);
  insert.node_id = node_id;
  if (const Value* payload = find_field(fields, "payload")) {
    const auto* text = payload->get_if<Value::String>();
    if (text == nullptr) {
      return builder_error(
          "The 'payload' field must be a JSON string (e.g., payload = '{\"key\": \"value\"}')");
    }
    // Collects the names of all surplus fields, so that one message lists them together: `a` and
    // `b` give "a, b".
    std::string extra;
    for (const auto& [name, value] : fields) {
      if (name == "id" || name == "payload") continue;
      extra += (extra.empty() ? "" : ", ") + name;
    }
    if (!extra.empty()) {
      return builder_error(
          "When 'payload' is specified as JSON string, other fields are ignored. "
          "Remove extra fields (" +
          extra + ") or omit the 'payload' field");
    }
    // The text is parsed here, so malformed JSON fails while the statement is being built and the
    // parser's message is passed on.
    auto parsed = tavlo::records::json::parse(text->value);
    if (!parsed) return builder_error("Invalid JSON in payload: " + parsed.error().message);
    insert.payload = std::move(*parsed);
    return DmlStatement(std::move(insert));
  }
  // Without a `payload` field the other fields become the object: `id = 7, Name = 'x', age = 3`
  // gives node id 7 and the payload {"name": "x", "age": 3}.
  JsonObject object;
  for (const auto& [name, value] : fields) {
    // The id already sits in `node_id` and is not repeated in the payload.
    if (name == "id") continue;
    // Default-constructed, and left that way for a `Null` literal, which matches none of the
    // assigning branches below.
    JsonValue json;
    if (const auto* i = value.get_if<Value::Integer>()) {
      json = JsonValue(i->value);
    } else if (const auto* u = value.get_if<Value::UnsignedInteger>()) {
      json = JsonValue(u->value);
    } else if (const auto* f = value.get_if<Value::Float>()) {
      // JSON has no notation for NaN or infinity, so such a float gets the same default value as a
      // `Null` literal.
      json = std::isfinite(f->value) ? JsonValue(f->value) : JsonValue();
    } else if (const auto* s = value.get_if<Value::String>()) {
      json = JsonValue(s->value);
    } else if (const auto* b = value.get_if<Value::Boolean>()) {
      // The last branch that assigns. The one after it tests for `Null` only to let it through and
      // refuses every remaining kind of value.
      json = JsonValue(b->value);
    } else if (value.get_if<Value::Null>() == nullptr) {
      return builder_error("Node payload fields must be literal values");
    }
    object.set(name, std::move(json));
  }
  insert.payload = JsonValue(std::move(object));
  return DmlStatement(std::move(insert));
}

ParseResult<DmlStatement> build_delete_edge(Node node) {
  std::optional<std::uint64_t> edge_id;
  std::optional<std::string> collection;
  for (const Node child : node.children()) {
    // The id and the collection are told apart by rule, so their order in the statement does not
    // matter here.
    if (child.rule() == HelvoQLRule::value) {
      auto value = TAVLO_TRY(build_value(child));
      auto id = TAVLO_TRY(read_id(value));
      edge_id = id;
    } else if (child.rule() == HelvoQLRule::identifier) {
      collection = extract_identifier(child);
    }
  }
  if (!edge_id) return builder_error("DELETE EDGE requires an edge ID");
  if (!collection) return builder_error("DELETE EDGE requires a collection name");
  return DmlStatement(DeleteEdgeStatement{std::move(*collection), *edge_id});
}

// Only the collection is required; the condition and the limit stay as initialised when their
// clauses are absent.
ParseResult<DmlStatement> build_select_edges(Node node) {
  SelectEdgesStatement select;
  bool has_collection = false;
  for (const Node child : node.children()) {
    if (child.rule() == HelvoQLRule::identifier && !has_collection) {
      select.collection = extract_identifier(child);
      has_collection = true;
    } else if (child.rule() == HelvoQLRule::where_clause) {
      auto where = TAVLO_TRY(build_where_clause(child));
      select.where_clause = std::move(where);
    } else if (child.rule() == HelvoQLRule::limit_clause) {
      auto limit = TAVLO_TRY(parse_clause_integer(child, "LIMIT"));
      select.limit = limit;
    }
  }
  if (!has_collection) return builder_error("SELECT EDGES requires a collection name");
  return DmlStatement(std::move(select));
}

}  // namespace

ParseResult<InsertStatement> build_insert_statement(Node node, std::string_view keyword) {
  InsertStatement insert;
  bool has_table = false;
  for (const Node child : node.children()) {
    if (child.rule() == HelvoQLRule::identifier) {
      // Target and columns arrive as the same kind of child, so position decides: in `t (a, b)`
      // the first identifier, t, is the target and a and b become columns.
      if (!has_table) {
        insert.table = extract_identifier(child);
        has_table = true;
      } else {
        insert.columns.push_back(extract_identifier(child));
      }
    } else if (child.rule() == HelvoQLRule::values_row) {
      std::vector<Value> row;
      for (const Node value : child.children_of(HelvoQLRule::value)) {
        auto built = TAVLO_TRY(build_value(value));
        row.push_back(std::move(built));
      }
      // Rows are stored before their length is checked, because the check below needs the complete
      // list of columns.
      insert.rows.push_back(std::move(row));
    }
  }
  // Copied to a `std::string` so that the messages can be put together with `+`.
  const std::string word(keyword);
  if (!has_table) return builder_error(word + " requires target collection");
  if (insert.columns.empty()) return builder_error(word + " requires at least one target column");
  if (insert.rows.empty()) return builder_error(word + " requires at least one VALUES row");
  // Each row must have exactly one value per column: with columns (a, b), the rows (1, 2) and (3)
  // fail at the second, as 1 is not 2. On success, values and columns can be paired by index.
  for (const auto& row : insert.rows) {
    if (row.size() != insert.columns.size()) {
      return builder_error(word + " columns/value count mismatch");
    }
  }
  return insert;
}

// Does not judge the fields: duplicates are kept, and a field without an identifier gets an empty
// name. Which names are required is up to the caller.
ParseResult<FieldList> collect_edge_fields(Node node) {
  FieldList fields;
  for (const Node field : node.children_of(HelvoQLRule::edge_field)) {
    const auto name = field.first_child(HelvoQLRule::identifier);
    const auto value_node = field.first_child(HelvoQLRule::value);
    if (!value_node) return builder_error("Edge field requires a value");
    auto value = TAVLO_TRY(build_value(*value_node));
    // Lower-casing the name lets `SOURCE = 1` satisfy a lookup of "source"; the value is left as
    // built.
    fields.emplace_back(ascii_lower(name ? extract_identifier(*name) : std::string()),
                        std::move(value));
  }
  return fields;
}

// Only the first token inside the option value is read.
ParseResult<std::pair<std::string, Value>> build_property_options(Node node) {
  const auto key = node.first_child(HelvoQLRule::identifier);
  std::string name = ascii_lower(key ? extract_identifier(*key) : std::string());
  const auto value_node = node.first_child(HelvoQLRule::create_option_value);
  if (!value_node) return builder_error("Property option requires a value");
  auto inner = value_node->children();
  if (inner.begin() == inner.end()) return builder_error("Expected option value");
  const Node token = *inner.begin();
  // A bare word becomes a string with its letter case preserved, although the key is lower-cased:
  // `Mode = Fast` gives "mode" and "Fast".
  if (token.rule() == HelvoQLRule::identifier) {
    return std::pair{std::move(name), Value(Value::String{std::string(token.text())})};
  }
  auto value = TAVLO_TRY(build_literal_value(token));
  return std::pair{std::move(name), std::move(value)};
}

ParseResult<DmlStatement> build_data_change_statement(Node node) {
  switch (node.rule()) {
    case HelvoQLRule::insert_stmt:
    case HelvoQLRule::upsert_stmt: {
      // Both statements share one node shape and one builder; the difference is the keyword in
      // error messages and the wrapper chosen at the end.
      const bool upsert = node.rule() == HelvoQLRule::upsert_stmt;
      auto insert = TAVLO_TRY(build_insert_statement(node, upsert ? "UPSERT" : "INSERT"));
      return upsert ? DmlStatement::upsert(std::move(insert))
                    : DmlStatement::insert(std::move(insert));
    }
    case HelvoQLRule::update_stmt:
      return build_update(node);
    case HelvoQLRule::delete_stmt:
      return build_delete(node);
    case HelvoQLRule::insert_edge_stmt:
      return build_insert_edge(node);
    case HelvoQLRule::insert_node_stmt:
      return build_insert_node(node);
    case HelvoQLRule::delete_edge_stmt:
      return build_delete_edge(node);
    case HelvoQLRule::select_edges_stmt:
      return build_select_edges(node);
    default:
      return builder_error("Unsupported statement", std::string(node.text()));
  }
}

}  // namespace helvodb::helvoql
