/*
 * Builds the CREATE and ALTER COLLECTION statements from their parse nodes. Options are first
 * flattened into lists of key and text, and numbers are read from that text only when a collection
 * kind asks for them. CREATE walks its node once to gather name, kind word, options and suffix,
 * and only then decides between graph, metadata and vector, because what is required depends on
 * the kind. Options that the chosen kind does not look up are dropped without an error.
 */
#include "helvodb/helvoql/parser/schema_builder.h"

#include <charconv>

#include "base/error.h"
#include "helvodb/helvoql/ast/texts.h"
#include "helvodb/helvoql/grammar/metric_name.h"
#include "helvodb/helvoql/parser/value_builder.h"

namespace helvodb::helvoql {

namespace {

// Accepts decimal digits with at most one leading "+", and the whole text must be used up: "+128"
// gives 128, while "12x", "-5", "++5", a lone "+" and a number beyond 64 bits all give nothing.
std::optional<std::uint64_t> read_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The empty test has to come first, since front() needs at least one character.
  if (text.empty() || text.front() == '-' || ec != std::errc() ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// With duplicate keys the first one wins. The comparison is exact, so callers pass lower-case
// keys. The pointer refers into the list and lasts only as long as the list is left unchanged.
const std::string* find_option(const OptionList& options, std::string_view key) {
  for (const auto& [name, value] : options) {
    if (name == key) return &value;
  }
  return nullptr;
}

enum class Suffix { None, Schemaless, Schema, With };

}  // namespace

// Every create_option node yields one pair, even when incomplete: a missing key or value becomes
// an empty string, so callers find bad input when they look an option up.
OptionList collect_create_options(Node node) {
  OptionList options;
  for (const Node option : node.children_of(HelvoQLRule::create_option)) {
    const auto key = option.first_child(HelvoQLRule::identifier);
    std::string value;
    if (const auto holder = option.first_child(HelvoQLRule::create_option_value)) {
      auto inner = holder->children();
      if (inner.begin() != inner.end()) {
        const Node token = *inner.begin();
        if (token.rule() == HelvoQLRule::string) {
          value = unquote_string(token.text());
        } else if (token.rule() == HelvoQLRule::identifier) {
          value = extract_identifier(token);
        } else {
          // Other tokens keep their source text; read_unsigned or the caller interprets it later.
          value = std::string(token.text());
        }
      }
    }
    options.emplace_back(ascii_lower(key ? extract_identifier(*key) : std::string()),
                         std::move(value));
  }
  return options;
}

// Nothing is returned both for a missing option and for one that is not a number, so a caller that
// must tell them apart uses find_option and read_unsigned itself, as the vector branch does for
// 'dimension'.
std::optional<std::uint64_t> read_unsigned_option(const OptionList& options, std::string_view key) {
  const std::string* value = find_option(options, key);
  return value ? read_unsigned(*value) : std::nullopt;
}

// The first definition that cannot be built ends the whole list with an error, so callers do not
// receive a partial schema.
ParseResult<std::vector<SchemaDefinition>> build_schema_definition(Node node) {
  std::vector<SchemaDefinition> definitions;
  for (const Node def : node.children_of(HelvoQLRule::schema_def)) {
    auto inner = def.children();
    if (inner.begin() == inner.end()) return builder_error("Expected schema definition");
    const Node child = *inner.begin();
    if (child.rule() == HelvoQLRule::node_type_def) {
      SchemaDefinition::Node type;
      if (const auto name = child.first_child(HelvoQLRule::identifier)) {
        type.name = extract_identifier(*name);
      }
      for (const Node list : child.children_of(HelvoQLRule::property_def_list)) {
        type.properties = next_property_definition(list);
      }
      definitions.emplace_back(std::move(type));
    } else if (child.rule() == HelvoQLRule::edge_type_def) {
      // The identifiers are told apart by position alone: edge name, FROM type, TO type. The three
      // size checks run in that order so the error names the first one missing.
      const std::vector<Node> ids = child.children_of(HelvoQLRule::identifier);
      if (ids.empty()) return builder_error("EDGE definition requires a name");
      if (ids.size() < 2) return builder_error("EDGE definition requires FROM type");
      if (ids.size() < 3) return builder_error("EDGE definition requires TO type");
      definitions.emplace_back(SchemaDefinition::Edge{
          extract_identifier(ids[0]), extract_identifier(ids[1]), extract_identifier(ids[2])});
    } else {
      return builder_error("Expected NODE or EDGE definition", std::string(child.text()));
    }
  }
  return definitions;
}

// The walk only collects; apart from errors in the suffix itself, checks wait until name, kind and
// options are all known.
ParseResult<CreateCollectionStatement> build_create_collection(Node node) {
  std::optional<std::string> name;
  std::string kind_word;
  OptionList options;
  Suffix suffix = Suffix::None;
  std::vector<SchemaDefinition> schema;
  OptionList suffix_options;
  for (const Node child : node.children()) {
    // Only the first identifier is the collection name; a later one matches no branch and is
    // ignored.
    if (child.rule() == HelvoQLRule::identifier && !name) {
      name = extract_identifier(child);
    } else if (child.rule() == HelvoQLRule::collection_kind_kw) {
      kind_word = ascii_upper(child.text());
    } else if (child.rule() == HelvoQLRule::create_body) {
      for (const Node part : child.children()) {
        if (part.rule() == HelvoQLRule::create_option_list) {
          options = collect_create_options(part);
        } else if (part.rule() == HelvoQLRule::create_suffix) {
          auto inner = part.children();
          if (inner.begin() == inner.end()) return builder_error("Expected CREATE suffix");
          const Node form = *inner.begin();
          // If the body holds several suffixes the last one counts, so whatever an earlier one
          // stored is cleared before this one is read.
          schema.clear();
          suffix_options.clear();
          if (form.rule() == HelvoQLRule::schemaless_clause) {
            suffix = Suffix::Schemaless;
          } else if (form.rule() == HelvoQLRule::with_schema_clause) {
            suffix = Suffix::Schema;
            if (const auto list = form.first_child(HelvoQLRule::schema_def_list)) {
              auto built = TAVLO_TRY(build_schema_definition(*list));
              schema = std::move(built);
            }
          } else if (form.rule() == HelvoQLRule::with_clause) {
            suffix = Suffix::With;
            auto with = TAVLO_TRY(build_with_clause(form));
            for (const WithOption& option : with.options) {
              // Suffix values are turned back into text so that they can be read through the same
              // lookups as the ordinary options.
              suffix_options.emplace_back(option.key, with_value_text(option.value));
            }
          } else {
            return builder_error("Unknown CREATE suffix", std::string(form.text()));
          }
        }
      }
    }
  }
  if (!name) return builder_error("CREATE COLLECTION requires a collection name");
  CreateCollectionStatement create;
  create.name = std::move(*name);
  // Only the start of the upper-cased kind text is compared, so further words behind it do not
  // matter.
  if (kind_word.starts_with("GRAPH")) {
    GraphCollectionParams params;
    // The dimension is optional for a graph, unlike for a vector collection, where it must be
    // present and positive.
    params.dimension = read_unsigned_option(options, "dimension");
    if (const std::string* metric = find_option(options, "metric")) {
      TAVLO_TRY(validate_metric_name(*metric));
      params.metric = *metric;
    }
    // Only a schema suffix makes the graph typed; no suffix, SCHEMALESS and a WITH clause all end
    // as schemaless.
    if (suffix == Suffix::Schema) {
      params.schema_mode = SchemaMode(SchemaMode::Typed{std::move(schema)});
    } else {
      params.schema_mode = SchemaMode(SchemaMode::Schemaless{});
    }
    create.kind = CollectionKind(CollectionKind::Graph{std::move(params)});
    return create;
  }
  if (kind_word.starts_with("METADATA")) {
    create.kind = CollectionKind(CollectionKind::Metadata{});
    return create;
  }
  // Any other kind, including no kind word at all, is built as a vector collection.
  const std::string* dimension = find_option(options, "dimension");
  if (dimension == nullptr) return builder_error("Vector collection requires 'dimension' option");
  const auto dimension_value = read_unsigned(*dimension);
  // Zero reads as a valid number and therefore needs its own test. Text such as "abc" gives no
  // value and ends in the same error.
  if (!dimension_value || *dimension_value == 0) {
    return builder_error("'dimension' must be a positive integer");
  }
  VectorCollectionParams params;
  params.dimension = *dimension_value;
  const std::string* metric = find_option(options, "metric");
  // A missing metric means "cosine". The default passes through the same validation as a written
  // name.
  params.metric = metric ? *metric : std::string("cosine");
  TAVLO_TRY(validate_metric_name(params.metric));
  const bool with_suffix = suffix == Suffix::With;
  // An ordinary option beats the same key in the WITH suffix. Being present is what counts, so the
  // suffix is consulted only when the option list has no "storage" at all.
  if (const std::string* storage = find_option(options, "storage")) {
    params.storage = *storage;
  } else if (const std::string* from_suffix = find_option(suffix_options, "storage");
             with_suffix && from_suffix != nullptr) {
    params.storage = *from_suffix;
  }
  params.m = read_unsigned_option(options, "m");
  // Here the suffix also steps in when the ordinary option is present but does not read as a
  // number, because both cases come back empty. ef_construction follows the same rule.
  if (!params.m && with_suffix) params.m = read_unsigned_option(suffix_options, "m");
  params.ef_construction = read_unsigned_option(options, "ef_construction");
  if (!params.ef_construction && with_suffix) {
    params.ef_construction = read_unsigned_option(suffix_options, "ef_construction");
  }
  create.kind = CollectionKind(CollectionKind::Vector{std::move(params)});
  return create;
}

// Option names and values are passed on as collected, without checks on which keys exist. If there
// is no option list, the statement has empty options.
ParseResult<AlterCollectionStatement> build_alter_collection(Node node) {
  const auto name = node.first_child(HelvoQLRule::identifier);
  if (!name) return builder_error("ALTER COLLECTION requires a collection name");
  AlterCollectionStatement alter;
  alter.collection = extract_identifier(*name);
  for (const Node list : node.children_of(HelvoQLRule::create_option_list)) {
    alter.options = collect_create_options(list);
  }
  return alter;
}

}  // namespace helvodb::helvoql
