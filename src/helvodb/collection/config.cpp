/*
 * Converts a collection's configuration between JSON text and its structs, and loads it from or
 * saves it to a file in the collection's directory. On the reading side, each struct has a
 * function that builds a table of key names and lambdas; the lambdas write straight into the
 * struct, and nested structs call further functions of the same shape. A failed step returns false
 * up the chain, and the entry points then take the error out of the reader. The writing side walks
 * the same structs through a JSON writer, using the same enum name tables, so both directions must
 * change together.
 */
#include "helvodb/collection/config.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <span>
#include <sstream>

#include "helvodb/core/record_reader.h"
#include "helvodb/storage/file_ops.h"
#include "helvodb/storage/frame_log.h"
#include "records/json/text_reader.h"
#include "records/json/writer.h"

namespace helvodb {
namespace json = tavlo::records::json;
using tavlo::records::ReadError;
using tavlo::records::ReadErrorKind;

namespace {

// Position in the table is the enumerator's numeric value: read_enum casts the index found, and
// distance_metric_name indexes with the enumerator. "DotProduct" sits at index 2 and so stands for
// the enumerator with value 2. Reordering either side alone would silently change the meaning of
// stored files.
constexpr std::array<std::string_view, 5> kMetricNames = {"Cosine", "Euclidean", "DotProduct",
                                                          "Hamming", "Jaccard"};
// Serves both the collection's own storage_mode and the one inside hnsw_params.
constexpr std::array<std::string_view, 5> kStorageModeNames = {"full", "sq8", "binary",
                                                               "productquantization", "rabitq"};
constexpr std::array<std::string_view, 5> kPropertyTypeNames = {"string", "integer", "float",
                                                                "boolean", "vector"};

// ---- reading ----

using Field = RecordField;

// The first `required` fields are needed in both forms; the others keep their defaults.
bool read_record(json::TextReader& in, std::string_view record_name, std::span<Field> fields,
                 std::size_t required) {
  // Whether a field is required comes only from its position, so the false in each table row is
  // overwritten here. With five rows and required = 3, rows 0 to 2 become required and rows 3 and
  // 4 optional; moving a row across that boundary changes which files are accepted.
  for (std::size_t i = 0; i < fields.size(); ++i) fields[i].required = i < required;
  return read_record_fields(in, record_name, fields, required);
}

// Reads a variant name and turns it into the enumerator at the same index of the table. A negative
// form means the reader has already failed; zero means there is nothing left to close after the
// name; any other value needs finish_variant() once the name has been handled.
template <class E, std::size_t N>
bool read_enum(json::TextReader& in, const std::array<std::string_view, N>& names, E& out) {
  std::string_view name;
  const int form = in.begin_variant(name);
  if (form < 0) return false;
  // The match is exact, including case: "cosine" does not find "Cosine" and is reported as an
  // unknown variant.
  const auto it = std::ranges::find(names, name);
  if (it == names.end()) {
    return in.fail(ReadErrorKind::unknown_variant,
                   tavlo::records::unknown_variant_message(name, names));
  }
  // Set before the variant is closed, so out may already hold the new value when finish_variant()
  // fails and the function returns false.
  out = static_cast<E>(it - names.begin());
  return form == 0 || in.finish_variant();
}

// Adds to the map without clearing it first, and entries read before a failure stay in it. Callers
// should treat the target as unusable after false.
bool read_properties(json::TextReader& in, std::unordered_map<std::string, PropertyType>& out) {
  if (in.peek() != '{') return in.fail_invalid_type("a map");
  if (!in.enter()) return false;
  bool first = true;
  while (true) {
    std::string_view key_view;
    // Negative is an error, zero is the closing of the map, and a positive result means key_view
    // holds a key.
    const int next = in.next_key(first, key_view);
    if (next < 0) return false;
    if (next == 0) break;
    // Copied into an owned string before the reader moves on to the value, so the map entry does
    // not depend on how long the view stays valid.
    std::string key(key_view);
    PropertyType type{};
    if (!in.colon() || !read_enum(in, kPropertyTypeNames, type)) return false;
    out.insert_or_assign(std::move(key), type);  // a repeated property: the later one holds
  }
  in.leave();
  return true;
}

// Appends to out and never clears it, so a caller that wants replacement must empty the vector
// first. Each element is default-constructed in place and then filled; if reading the third
// element fails, out is left with two complete elements and one partial one.
template <class T, class Fn>
bool read_list(json::TextReader& in, std::vector<T>& out, Fn&& read_element) {
  if (in.peek() != '[') return in.fail_invalid_type("a sequence");
  if (!in.enter()) return false;
  bool first = true;
  while (true) {
    const int next = in.next_element(first);
    if (next < 0) return false;
    if (next == 0) break;
    if (!read_element(in, out.emplace_back())) return false;
  }
  in.leave();
  return true;
}

// Gives the reader's member function the free-function shape that read_list calls for its
// elements.
bool read_string(json::TextReader& in, std::string& out) { return in.read_string(out); }

// The lambdas hold t by reference, which is fine because the table is used only during this call.
// The same holds for the other record functions below.
bool read_node_type(json::TextReader& in, NodeType& t) {
  std::array<Field, 2> fields = {{
      {"name", false, [&t](json::TextReader& r) { return r.read_string(t.name); }},
      {"properties", false, [&t](json::TextReader& r) { return read_properties(r, t.properties); }},
  }};
  return read_record(in, "NodeType", fields, fields.size());
}

bool read_edge_type(json::TextReader& in, EdgeType& t) {
  std::array<Field, 4> fields = {{
      {"name", false, [&t](json::TextReader& r) { return r.read_string(t.name); }},
      {"from_type", false, [&t](json::TextReader& r) { return r.read_string(t.from_type); }},
      {"to_type", false, [&t](json::TextReader& r) { return r.read_string(t.to_type); }},
      {"properties", false, [&t](json::TextReader& r) { return read_properties(r, t.properties); }},
  }};
  return read_record(in, "EdgeType", fields, fields.size());
}

// All three fields are required, so even a schema with schemaless set to true must carry both
// lists, though they may be empty. write_graph_schema accordingly always writes them.
bool read_graph_schema(json::TextReader& in, GraphSchema& s) {
  std::array<Field, 3> fields = {{
      {"schemaless", false, [&s](json::TextReader& r) { return r.read_bool(s.schemaless); }},
      {"node_types", false,
       [&s](json::TextReader& r) { return read_list(r, s.node_types, read_node_type); }},
      {"edge_types", false,
       [&s](json::TextReader& r) { return read_list(r, s.edge_types, read_edge_type); }},
  }};
  return read_record(in, "GraphSchema", fields, fields.size());
}

bool read_hnsw_params(json::TextReader& in, config_file::HnswParams& p) {
  std::array<Field, 5> fields = {{
      {"max_connections", false,
       [&p](json::TextReader& r) { return read_u64(r, p.max_connections); }},
      {"ef_construction", false,
       [&p](json::TextReader& r) { return read_u64(r, p.ef_construction); }},
      {"max_elements", false, [&p](json::TextReader& r) { return read_u64(r, p.max_elements); }},
      {"storage_mode", false,
       [&p](json::TextReader& r) { return read_enum(r, kStorageModeNames, p.storage_mode); }},
      {"alpha", false, [&p](json::TextReader& r) { return r.read_f32(p.alpha); }},
  }};
  // Only max_connections, ef_construction and max_elements are required; without storage_mode or
  // alpha the struct's defaults remain.
  return read_record(in, "HnswParams", fields, 3);
}

bool read_deferred(json::TextReader& in, config_file::DeferredIndexerConfig& d) {
  std::array<Field, 3> fields = {{
      {"enabled", false, [&d](json::TextReader& r) { return r.read_bool(d.enabled); }},
      {"merge_threshold", false,
       [&d](json::TextReader& r) { return read_u64(r, d.merge_threshold); }},
      {"max_buffer_age_ms", false,
       [&d](json::TextReader& r) { return read_u64(r, d.max_buffer_age_ms); }},
  }};
  // Nothing is required, so an empty object yields a section that is present with all its
  // defaults.
  return read_record(in, "DeferredIndexerConfig", fields, 0);
}

// segment_count goes through read_optional because the writer emits null for it when it is unset.
bool read_async_builder(json::TextReader& in, config_file::AsyncIndexBuilderConfig& a) {
  std::array<Field, 2> fields = {{
      {"merge_threshold", false,
       [&a](json::TextReader& r) { return read_u64(r, a.merge_threshold); }},
      {"segment_count", false,
       [&a](json::TextReader& r) { return read_optional(r, a.segment_count, read_u64); }},
  }};
  return read_record(in, "AsyncIndexBuilderConfig", fields, 0);
}

bool read_auto_reindex(json::TextReader& in, AutoReindexConfig& a) {
  std::array<Field, 6> fields = {{
      {"enabled", false, [&a](json::TextReader& r) { return r.read_bool(a.enabled); }},
      {"param_divergence_threshold", false,
       [&a](json::TextReader& r) { return r.read_f64(a.param_divergence_threshold); }},
      {"min_size_for_reindex", false,
       [&a](json::TextReader& r) { return read_u64(r, a.min_size_for_reindex); }},
      {"max_latency_regression_percent", false,
       [&a](json::TextReader& r) { return r.read_f64(a.max_latency_regression_percent); }},
      {"max_recall_regression_percent", false,
       [&a](json::TextReader& r) { return r.read_f64(a.max_recall_regression_percent); }},
      {"cooldown", false,
       [&a](json::TextReader& r) {
         // Read into an unsigned temporary so the range can be checked before anything is stored
         // in the signed duration.
         std::uint64_t seconds = 0;
         if (!read_u64(r, seconds)) return false;
         // Seconds beyond what the duration holds would wrap; keep the longest it can hold.
         constexpr auto kMax = static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max())
                 .count());
         // The minimum is taken while still unsigned, so the cast cannot turn a huge input
         // negative. With a 64-bit nanosecond count the cap is 9223372036 seconds, and an input of
         // 10000000000 is stored as that cap.
         a.cooldown = std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kMax)));
         return true;
       }},
  }};
  return read_record(in, "AutoReindexConfig", fields, 0);
}

bool read_streaming(json::TextReader& in, StreamingConfig& s) {
  std::array<Field, 3> fields = {{
      {"buffer_size", false, [&s](json::TextReader& r) { return read_u64(r, s.buffer_size); }},
      {"batch_size", false, [&s](json::TextReader& r) { return read_u64(r, s.batch_size); }},
      {"flush_interval_ms", false,
       [&s](json::TextReader& r) { return read_u64(r, s.flush_interval_ms); }},
  }};
  return read_record(in, "StreamingConfig", fields, 0);
}

// The first four rows, name through point_count, are the required ones; new optional fields belong
// after them. The array size and the count passed at the end must be kept in step with the rows.
bool read_collection_config(json::TextReader& in, CollectionConfig& c) {
  std::array<Field, 16> fields = {{
      {"name", false, [&c](json::TextReader& r) { return r.read_string(c.name); }},
      {"dimension", false, [&c](json::TextReader& r) { return read_u64(r, c.dimension); }},
      {"metric", false, [&c](json::TextReader& r) { return read_enum(r, kMetricNames, c.metric); }},
      {"point_count", false, [&c](json::TextReader& r) { return read_u64(r, c.point_count); }},
      {"schema_version", false,
       [&c](json::TextReader& r) { return read_u32(r, c.schema_version); }},
      {"storage_mode", false,
       [&c](json::TextReader& r) { return read_enum(r, kStorageModeNames, c.storage_mode); }},
      {"metadata_only", false, [&c](json::TextReader& r) { return r.read_bool(c.metadata_only); }},
      {"graph_schema", false,
       [&c](json::TextReader& r) { return read_optional(r, c.graph_schema, read_graph_schema); }},
      {"embedding_dimension", false,
       [&c](json::TextReader& r) { return read_optional(r, c.embedding_dimension, read_u64); }},
      {"pq_rescore_oversampling", false,
       [&c](json::TextReader& r) { return read_optional(r, c.pq_rescore_oversampling, read_u32); }},
      {"hnsw_params", false,
       [&c](json::TextReader& r) { return read_optional(r, c.hnsw_params, read_hnsw_params); }},
      {"deferred_indexing", false,
       [&c](json::TextReader& r) { return read_optional(r, c.deferred_indexing, read_deferred); }},
      {"async_index_builder", false,
       [&c](json::TextReader& r) {
         return read_optional(r, c.async_index_builder, read_async_builder);
       }},
      {"auto_reindex_config", false,
       [&c](json::TextReader& r) {
         return read_optional(r, c.auto_reindex_config, read_auto_reindex);
       }},
      {"streaming_config", false,
       [&c](json::TextReader& r) { return read_optional(r, c.streaming_config, read_streaming); }},
      {"indexed_fields", false,
       [&c](json::TextReader& r) {
         // read_list appends, so the vector is emptied first to make the list in the text replace
         // what was there.
         c.indexed_fields.clear();
         if (!read_list(r, c.indexed_fields, read_string)) return false;
         // Sorting comes first because unique only drops neighbouring duplicates. ["b", "a", "b"]
         // becomes a, b, b and then a, b, so the loaded list is sorted and free of repeats
         // whatever the text held.
         std::ranges::sort(c.indexed_fields);
         c.indexed_fields.erase(std::ranges::unique(c.indexed_fields).begin(),
                                c.indexed_fields.end());
         return true;
       }},
  }};
  return read_record(in, "CollectionConfig", fields, 4);
}

// ---- writing ----

template <class T>
void member(json::JsonWriter& w, std::string_view key, const T& value) {
  w.key(key);
  w.value(value);
}

// Entries come out in the hash map's iteration order, which is unspecified, so two equal schemas
// may give different text. Compare parsed values, not bytes.
void write_properties(json::JsonWriter& w,
                      const std::unordered_map<std::string, PropertyType>& properties) {
  w.begin_object();
  for (const auto& [name, type] : properties) {
    w.key(name);
    w.value(property_type_name(type));
  }
  w.end_object();
}

void write_graph_schema(json::JsonWriter& w, const GraphSchema& s) {
  w.begin_object();
  member(w, "schemaless", s.schemaless);
  w.key("node_types");
  w.begin_array();
  for (const NodeType& t : s.node_types) {
    w.begin_object();
    member(w, "name", t.name);
    w.key("properties");
    write_properties(w, t.properties);
    w.end_object();
  }
  w.end_array();
  w.key("edge_types");
  w.begin_array();
  for (const EdgeType& t : s.edge_types) {
    w.begin_object();
    member(w, "name", t.name);
    member(w, "from_type", t.from_type);
    member(w, "to_type", t.to_type);
    w.key("properties");
    write_properties(w, t.properties);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

// Writes null for an empty optional instead of leaving the key out; the caller has already written
// the key, which must be followed by some value.
template <class T>
void write_optional_u64(json::JsonWriter& w, const std::optional<T>& v) {
  if (v) {
    w.value(*v);
  } else {
    w.null();
  }
}

// The first float of the configuration that is not finite, by its key path.
std::optional<std::string_view> first_non_finite(const CollectionConfig& c) {
  // JSON has no form for NaN or infinity, so every float that gets written has to be checked here;
  // a new float field needs its own test. The returned views point at string literals and stay
  // valid after the call.
  if (c.hnsw_params && !std::isfinite(c.hnsw_params->alpha)) return "hnsw_params.alpha";
  if (const auto& a = c.auto_reindex_config) {
    if (!std::isfinite(a->param_divergence_threshold)) {
      return "auto_reindex_config.param_divergence_threshold";
    }
    if (!std::isfinite(a->max_latency_regression_percent)) {
      return "auto_reindex_config.max_latency_regression_percent";
    }
    if (!std::isfinite(a->max_recall_regression_percent)) {
      return "auto_reindex_config.max_recall_regression_percent";
    }
  }
  return std::nullopt;
}

}  // namespace

// at() throws std::out_of_range for a value outside the table, such as an enumerator added without
// a name. The two functions below behave the same way.
std::string_view distance_metric_name(DistanceMetric m) {
  return kMetricNames.at(static_cast<std::size_t>(m));
}
std::string_view storage_mode_name(StorageMode m) {
  return kStorageModeNames.at(static_cast<std::size_t>(m));
}
std::string_view property_type_name(PropertyType t) {
  return kPropertyTypeNames.at(static_cast<std::size_t>(t));
}

// finish() runs only after the record was read successfully, and its failure rejects the text as
// well. On either failure the partly filled config is dropped and only the reader's error is
// returned.
std::expected<CollectionConfig, ReadError> collection_config_from_json(std::string_view text) {
  json::TextReader in(text);
  CollectionConfig config;
  if (!read_collection_config(in, config) || !in.finish()) {
    return std::unexpected(in.take_error());
  }
  return config;
}

std::expected<GraphSchema, ReadError> graph_schema_from_json(std::string_view text) {
  json::TextReader in(text);
  GraphSchema schema;
  if (!read_graph_schema(in, schema) || !in.finish()) return std::unexpected(in.take_error());
  return schema;
}

HelvoResult<std::string> collection_config_to_json(const CollectionConfig& c) {
  // Checked before any text is produced, so the caller gets an error that names the offending key
  // rather than a document that could not be read back.
  if (auto key = first_non_finite(c)) {
    return helvo_fail(HelvoError::serialization("config.json cannot hold the value of " +
                                                std::string(*key) + ": not a finite number"));
  }
  json::JsonWriter w(json::JsonWriter::Layout::indented);
  w.reserve(128);
  w.begin_object();
  member(w, "name", c.name);
  member(w, "dimension", c.dimension);
  member(w, "metric", distance_metric_name(c.metric));
  member(w, "point_count", c.point_count);
  member(w, "schema_version", c.schema_version);
  member(w, "storage_mode", storage_mode_name(c.storage_mode));
  member(w, "metadata_only", c.metadata_only);
  // An unset section is left out entirely, and on reading a missing key leaves the optional at its
  // default.
  if (c.graph_schema) {
    w.key("graph_schema");
    write_graph_schema(w, *c.graph_schema);
  }
  if (c.embedding_dimension) {
    member(w, "embedding_dimension", *c.embedding_dimension);
  }
  // Unlike the optional sections around it, this key is always present, with null when no value is
  // set.
  w.key("pq_rescore_oversampling");
  write_optional_u64(w, c.pq_rescore_oversampling);
  if (const auto& p = c.hnsw_params) {
    w.key("hnsw_params");
    w.begin_object();
    member(w, "max_connections", p->max_connections);
    member(w, "ef_construction", p->ef_construction);
    member(w, "max_elements", p->max_elements);
    member(w, "storage_mode", storage_mode_name(p->storage_mode));
    member(w, "alpha", p->alpha);
    w.end_object();
  }
  if (const auto& d = c.deferred_indexing) {
    w.key("deferred_indexing");
    w.begin_object();
    member(w, "enabled", d->enabled);
    member(w, "merge_threshold", d->merge_threshold);
    member(w, "max_buffer_age_ms", d->max_buffer_age_ms);
    w.end_object();
  }
  if (const auto& a = c.async_index_builder) {
    w.key("async_index_builder");
    w.begin_object();
    member(w, "merge_threshold", a->merge_threshold);
    w.key("segment_count");
    write_optional_u64(w, a->segment_count);
    w.end_object();
  }
  if (const auto& a = c.auto_reindex_config) {
    w.key("auto_reindex_config");
    w.begin_object();
    member(w, "enabled", a->enabled);
    member(w, "param_divergence_threshold", a->param_divergence_threshold);
    member(w, "min_size_for_reindex", a->min_size_for_reindex);
    member(w, "max_latency_regression_percent", a->max_latency_regression_percent);
    member(w, "max_recall_regression_percent", a->max_recall_regression_percent);
    w.key("cooldown");
    // Only whole seconds are stored and the cast truncates toward zero, so a cooldown of 1.9
    // seconds would be written as 1 and come back as 1.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(a->cooldown).count();
    // Negative durations are raised to 0 before the unsigned cast. Otherwise -1 would be written
    // as 18446744073709551615, which read_auto_reindex would cap to the longest possible cooldown.
    w.value(static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 0)));
    w.end_object();
  }
  if (const auto& s = c.streaming_config) {
    w.key("streaming_config");
    w.begin_object();
    member(w, "buffer_size", s->buffer_size);
    member(w, "batch_size", s->batch_size);
    member(w, "flush_interval_ms", s->flush_interval_ms);
    w.end_object();
  }
  if (!c.indexed_fields.empty()) {
    // The config is const, so views are sorted instead of the strings themselves; they stay valid
    // because c is not changed here. The output is sorted and without repeats even if the list in
    // memory is not, and an empty list writes no key.
    std::vector<std::string_view> names(c.indexed_fields.begin(), c.indexed_fields.end());
    std::ranges::sort(names);
    names.erase(std::ranges::unique(names).begin(), names.end());
    w.key("indexed_fields");
    w.begin_array();
    for (std::string_view name : names) w.value(name);
    w.end_array();
  }
  w.end_object();
  return w.take();
}

// Errors fall into two kinds: trouble getting the bytes is reported as io, and text that does not
// parse as serialization.
HelvoResult<CollectionConfig> load_config(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kConfigFileName;
  auto bytes = file_ops::read_whole_file(path);
  if (!bytes) return helvo_fail(HelvoError::io(bytes.error()));
  // The read succeeded but gave no contents object, which is treated as a missing file and
  // reported with ENOENT. A caller therefore gets an error, never a default configuration.
  if (!*bytes) return helvo_fail(HelvoError::io(IoError::from_errno(ENOENT)));
  const std::string& text = **bytes;
  auto config = collection_config_from_json(text);
  if (!config) return helvo_fail(HelvoError::serialization(config.error().text()));
  return std::move(*config);
}

// Takes save_mutex_ first and lock_ second, and holds both until the file is written. The shared
// lock alone would let two saves overlap, and the one holding older values could finish last and
// replace the newer file.
HelvoResult<void> ConfigFile::save_config() const {
  std::scoped_lock save(save_mutex_);
  // Shared mode still admits other readers of config_, but code that needs lock_ exclusively waits
  // through the file write too.
  std::shared_lock read(lock_);
  auto bytes = collection_config_to_json(config_);
  // Returning here leaves the existing file untouched, since the text is built completely before
  // any writing starts.
  if (!bytes) return helvo_fail(std::move(bytes.error()));
  if (auto r = atomic_write_file(dir_ / kConfigFileName, *bytes); !r) {
    return helvo_fail(HelvoError::io(r.error()));
  }
  return {};
}

}  // namespace helvodb
