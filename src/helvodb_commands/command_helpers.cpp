/*
 * Turns request arguments into engine values and collection names into collections for the command
 * handlers. The readers hand back either the value or a HelvoDbError, most often InvalidConfig, so
 * a handler can pass the error straight on. Collection lookups share one step that asks the
 * database why a name could not be opened, and the sparse vector and fusion readers rest on the
 * small text and parameter readers at the top. Edge building is layered: the batch form calls the
 * single form for each input, and engine failures there are rewritten as InvalidConfig. Nothing is
 * kept between calls.
 */
#include "helvodb_commands/command_helpers.h"

#include <utf8proc.h>

#include <limits>
#include <utility>

#include "helvodb/database/collection_name.h"
#include "helvodb/graph/concurrent_edge_store.h"
#include "helvodb/text/sparse_index.h"
#include "records/json/sparse_vector.h"

namespace tavlo::helvodb_commands {

namespace {

// The text is stored bare; HelvoDbError::message() puts "Invalid configuration: " in front of it,
// so callers leave that prefix out.
HelvoDbError invalid_config(std::string text) { return dberr::InvalidConfig{std::move(text)}; }

// The default full lower-case mapping, code point by code point; bytes that are not UTF-8 are
// kept as they are.
std::string lower_full(std::string_view text) {
  // The result can be longer than the input, as one code point may become two, so the reserve is a
  // starting size and not a limit.
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t at = 0;
  while (at < text.size()) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n =
        utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &c);
    // A byte that starts no valid sequence is copied and skipped alone, so the loop still advances
    // and decoding resumes at the next byte: "A", 0xFF, "B" gives "a", 0xFF, "b".
    if (n <= 0) {
      out.push_back(text[at]);
      ++at;
      continue;
    }
    at += static_cast<std::size_t>(n);
    // Four bytes is the longest UTF-8 form of a code point, and utf8proc_encode_char needs room
    // for that many.
    utf8proc_uint8_t buf[4];
    // utf8proc_tolower maps one code point to one code point, so the single two-point mapping is
    // done by hand: "i" is written here and U+0307 goes through the common encoding below, turning
    // 2 bytes into 3.
    if (c == 0x130) {  // capital I with dot above: "i" and a combining dot
      out.push_back('i');
      c = 0x307;
    } else {
      c = utf8proc_tolower(c);
    }
    const utf8proc_ssize_t w = utf8proc_encode_char(c, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(w));
  }
  return out;
}

// An optional "+", then one or more ASCII digits, at most 4294967295.
std::optional<std::uint32_t> parse_u32_key(std::string_view key) {
  // One sign only is removed: "+7" reads as 7, while "++7" fails on the second sign and a lone "+"
  // fails the empty check.
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit value from wrapping on long keys: before a step
    // it is at most 4294967295, so ten times that plus 9 still fits. Leading zeros are accepted,
    // so "007" is 7.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The parameter under its camelCase key, else under its snake_case one.
const JsonValue* fusion_param(const JsonValue* params, std::string_view camel,
                              std::string_view snake) {
  if (params == nullptr || !params->is_object()) return nullptr;
  // A camelCase key that is present wins whatever its value, so a null or a string there hides a
  // good snake_case one.
  if (const JsonValue* v = params->find(camel)) return v;
  return params->find(snake);
}

// A missing parameter and one that is not a number both give the fallback, not an error: an
// avgWeight of "0.9" sent as a string leaves 0.6.
float weight_param(const JsonValue* params, std::string_view camel, std::string_view snake,
                   float fallback) {
  const JsonValue* v = fusion_param(params, camel, snake);
  if (v == nullptr || !v->is_number()) return fallback;
  return static_cast<float>(v->number_as_double());
}

// "not found", or the error the collection's last open failed with.
HelvoDbError unavailable_collection(const helvodb::Database& db, std::string_view name) {
  // Called once a lookup has failed. The engine's not-found error is swapped for the service's own
  // variant, so the message reads "Collection 'x' not found" without the "Database error: "
  // prefix; other errors stay wrapped as the Database variant and keep the engine's code.
  helvodb::HelvoError error = db.collection_unavailable(name);
  if (error.get_if<helvodb::herr::CollectionNotFound>() != nullptr) {
    return dberr::CollectionNotFound{std::string(name)};
  }
  return HelvoDbError(std::move(error));
}

}  // namespace

HelvoDbResult<helvodb::Collection> require_vector_collection(helvodb::Database& db,
                                                             std::string_view name) {
  // The search covers every kind so that a name of the wrong kind can be told apart from a missing
  // one; the collection itself is dereferenced only after the kind is known to be Vector.
  auto found = db.get_any_collection(name);
  if (!found) return std::unexpected(unavailable_collection(db, name));
  if (found->first != helvodb::CollectionKind::Vector) {
    return std::unexpected(
        invalid_config("Collection '" + std::string(name) + "' is not a vector collection"));
  }
  return *found->second;
}

HelvoDbResult<helvodb::Collection> lookup_vector_collection(helvodb::Database& db,
                                                            std::string_view name) {
  auto found = db.get_vector_collection(name);
  if (!found) return std::unexpected(unavailable_collection(db, name));
  return *found;
}

HelvoDbResult<helvodb::Collection> lookup_graph_collection(helvodb::Database& db,
                                                           std::string_view name) {
  auto found = db.get_graph_collection(name);
  if (!found) return std::unexpected(unavailable_collection(db, name));
  return *found;
}

HelvoDbResult<helvodb::DistanceMetric> parse_metric_arg(std::string_view text) {
  auto parsed = helvodb::distance_metric_from_str(text);
  // The parser's error is already readable text, so it becomes the InvalidConfig text unchanged.
  if (!parsed) return std::unexpected(invalid_config(std::move(parsed).error()));
  return *parsed;
}

// Two layers of absence: an empty optional is a success meaning "no quality given", while the
// unexpected branch is a real error.
HelvoDbResult<std::optional<helvodb::SearchQuality>> parse_quality_arg(
    const std::optional<std::string>& text) {
  // An empty text names no quality: the default search.
  if (!text || text->find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  // The parser gets the text as sent, and the error quotes it the same way, surrounding blanks
  // included.
  if (auto quality = helvodb::parse_search_quality(*text)) return *quality;
  return std::unexpected(invalid_config(
      "Unknown search quality '" + *text +
      "'. Use: fast, balanced, accurate, perfect, auto, custom:N or adaptive:MIN:MAX"));
}

HelvoDbResult<void> check_user_collection_name(std::string_view name) {
  if (helvodb::reserved_for_agent_memory(name)) {
    return std::unexpected(
        invalid_config("Collection name '" + std::string(name) + "' is reserved for agent memory"));
  }
  return {};
}

HelvoDbResult<helvodb::StorageMode> parse_storage_mode_arg(std::string_view text) {
  auto parsed = helvodb::storage_mode_from_str(text);
  if (!parsed) return std::unexpected(invalid_config(std::move(parsed).error()));
  return *parsed;
}

std::string_view metric_text(helvodb::DistanceMetric metric) {
  using M = helvodb::DistanceMetric;
  // With no default case, compilers that check switches over enums can point out a metric added
  // later; the return after the switch covers values outside the listed ones.
  switch (metric) {
    case M::Cosine:
      return "cosine";
    case M::Euclidean:
      return "euclidean";
    case M::DotProduct:
      return "dot";
    case M::Hamming:
      return "hamming";
    case M::Jaccard:
      return "jaccard";
  }
  return "cosine";
}

std::string_view storage_mode_text(helvodb::StorageMode mode) {
  using S = helvodb::StorageMode;
  switch (mode) {
    case S::Full:
      return "full";
    case S::SQ8:
      return "sq8";
    case S::Binary:
      return "binary";
    case S::ProductQuantization:
      return "pq";
    case S::RaBitQ:
      return "rabitq";
  }
  return "full";
}

HelvoDbResult<std::optional<helvodb::Filter>> parse_filter_arg(const std::optional<JsonValue>& v) {
  // JSON null counts as absent, so both succeed with an empty optional and never reach the filter
  // parser.
  if (!v || v->is_null()) return std::optional<helvodb::Filter>();
  auto filter = helvodb::Filter::from_json(*v);
  if (!filter) return std::unexpected(invalid_config(std::move(filter).error()));
  return std::optional<helvodb::Filter>(std::move(*filter));
}

HelvoDbResult<helvodb::SparseVector> parse_sparse_vector_arg(const JsonValue& v) {
  auto weights = records::json::sparse_vector_from_json(v);
  if (!weights) return std::unexpected(invalid_config(weights.error().text()));
  // A list of pairs and not a map, because different keys can name one index: {"7":0.5,"+7":0.25}
  // yields two pairs for index 7, which the engine's conversion merges into 0.75.
  std::vector<std::pair<std::uint32_t, float>> pairs;
  pairs.reserve(weights->size());
  for (const auto& [key, weight] : *weights) {
    const auto index = parse_u32_key(key);
    if (!index) {
      return std::unexpected(
          invalid_config("Sparse vector key '" + key + "' is not a valid u32 dimension index"));
    }
    pairs.emplace_back(*index, weight);
  }
  return helvodb::sparse_vector_from_index_map(std::move(pairs));
}

HelvoDbResult<helvodb::FusionStrategy> parse_fusion_strategy(
    std::string_view name, const std::optional<JsonValue>& params) {
  namespace fusion = helvodb::fusion;
  // Names match in any letter case, "RRF" as well as "rrf", but are not trimmed: " rrf" is
  // unknown.
  const std::string lowered = lower_full(name);
  const JsonValue* p = params ? &*params : nullptr;
  if (lowered == "rrf") {
    fusion::Rrf rrf;
    // This parameter has a single spelling, hence the same key twice.
    const JsonValue* k = fusion_param(p, "k", "k");
    // A k of another JSON type, such as a string, is passed over and Rrf keeps its own default.
    // Only an unsigned value too large for 32 bits is an error: 4294967296 would otherwise be cut
    // to 0.
    if (k != nullptr && k->type() == JsonValue::Type::unsigned_integer) {
      if (k->as_unsigned() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(invalid_config("RRF k value " + std::to_string(k->as_unsigned()) +
                                              " exceeds u32 range"));
      }
      rrf.k = static_cast<std::uint32_t>(k->as_unsigned());
    }
    return helvodb::FusionStrategy(rrf);
  }
  if (lowered == "average") return helvodb::FusionStrategy(fusion::Average{});
  if (lowered == "maximum") return helvodb::FusionStrategy(fusion::Maximum{});
  if (lowered == "weighted") {
    // Each weight falls back on its own, and nothing here rescales the rest: {"avgWeight":0.8}
    // gives 0.8, 0.3 and 0.1.
    return helvodb::FusionStrategy(
        fusion::Weighted{weight_param(p, "avgWeight", "avg_weight", 0.6F),
                         weight_param(p, "maxWeight", "max_weight", 0.3F),
                         weight_param(p, "hitWeight", "hit_weight", 0.1F)});
  }
  if (lowered == "relative_score" || lowered == "rsf") {
    return helvodb::FusionStrategy(
        fusion::RelativeScore{weight_param(p, "denseWeight", "dense_weight", 0.5F),
                              weight_param(p, "sparseWeight", "sparse_weight", 0.5F)});
  }
  // The message quotes the lower-cased name, so "Foo" is reported as 'foo'.
  return std::unexpected(
      invalid_config("Unknown fusion strategy: '" + lowered +
                     "'. Valid strategies: rrf, average, maximum, weighted, relative_score, rsf"));
}

HelvoDbResult<helvodb::GraphEdge> build_graph_edge(std::uint64_t id, std::uint64_t source,
                                                   std::uint64_t target, std::string_view label,
                                                   const std::optional<JsonValue>& properties) {
  auto edge = helvodb::new_graph_edge(id, source, target, label);
  if (!edge) return std::unexpected(as_invalid_config(edge.error()));
  // Properties that are not an object are ignored without an error, and the edge is returned bare.
  if (properties && properties->is_object()) {
    return helvodb::with_properties(std::move(*edge), properties->as_object());
  }
  return std::move(*edge);
}

HelvoDbResult<std::vector<helvodb::GraphEdge>> collect_graph_edges(
    const std::vector<BatchEdgeInput>& inputs) {
  std::vector<helvodb::GraphEdge> edges;
  edges.reserve(inputs.size());
  for (const BatchEdgeInput& in : inputs) {
    auto edge = build_graph_edge(in.id, in.source, in.target, in.label, in.properties);
    // Returning at the first bad input means the caller holds either every edge or none, which
    // lets add_edges_batch refuse a request before it touches the collection.
    if (!edge) return std::unexpected(std::move(edge).error());
    edges.push_back(std::move(*edge));
  }
  return edges;
}

// The answer's code becomes INVALID_CONFIG, and the engine's own code survives only inside the
// text.
HelvoDbError as_invalid_config(const helvodb::HelvoError& error, std::string_view prefix) {
  return invalid_config(std::string(prefix) + error.message());
}

}  // namespace tavlo::helvodb_commands
