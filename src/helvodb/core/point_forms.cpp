/*
 * Converts points, edges and snapshots to compact JSON and back. Writers append to the caller's
 * string without clearing it, so larger forms are built by calling the smaller writers in turn.
 * Readers share one text reader as a cursor: each consumes its value and returns false on failure,
 * leaving the error in that reader, and callers stop at once. Records are described by tables of
 * fields whose callbacks store straight into the target. The two public readers end through
 * finish, which turns the outcome into a value or the recorded error.
 */
#include "helvodb/core/point_forms.h"

#include <array>
#include <functional>

#include "helvodb/core/record_reader.h"
#include "records/json/text_reader.h"
#include "records/json/writer.h"

namespace helvodb {
namespace json = tavlo::records::json;

namespace {

// ---- writing ----

void write_f32_array(const std::vector<float>& values, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out.push_back(',');
    json::append_f32(out, values[i]);
  }
  out.push_back(']');
}

// Each list is written at its own length, so a vector whose lists differ in length keeps that
// difference in the output.
void write_sparse(const SparseVector& v, std::string& out) {
  out += "{\"indices\":[";
  for (std::size_t i = 0; i < v.indices.size(); ++i) {
    if (i != 0) out.push_back(',');
    json::append_unsigned(out, v.indices[i]);
  }
  out += "],\"values\":";
  write_f32_array(v.values, out);
  out.push_back('}');
}

// ---- reading ----

// Records are read field by field with the engine's shared record reader.
using Field = RecordField;

bool read_record(json::TextReader& in, std::string_view record_name, std::vector<Field>& fields,
                 std::size_t array_min) {
  return read_record_fields(in, record_name, fields, array_min);
}

// A list read element by element; null in place of the list is refused.
template <class Element>
bool read_list(json::TextReader& in, std::vector<Element>& out,
               const std::function<bool(json::TextReader&, Element&)>& read_element) {
  if (in.peek() != '[') return in.fail_invalid_type("a sequence");
  if (!in.enter()) return false;
  bool first = true;
  // Replaces earlier contents instead of adding to them.
  out.clear();
  while (true) {
    // A negative answer is an error already recorded, zero is the end of the list, and a positive
    // one means that an element follows.
    const int next = in.next_element(first);
    if (next < 0) return false;
    if (next == 0) break;
    // A fresh element each time, so optional parts missing from one record cannot carry over from
    // the one before.
    Element e{};
    if (!read_element(in, e)) return false;
    out.push_back(std::move(e));
  }
  in.leave();
  return true;
}

bool read_f32_list(json::TextReader& in, std::vector<float>& out) {
  return read_list<float>(in, out, [](json::TextReader& r, float& f) { return r.read_f32(f); });
}

bool read_properties(json::TextReader& in, JsonObject& out) {
  if (in.peek() != '{') return in.fail_invalid_type("a map");
  JsonValue v;
  if (!in.read_value(v)) return false;
  // The check for an opening brace above is what makes it valid to take the value as an object.
  out = std::move(v.as_object());
  return true;
}

bool read_edge(json::TextReader& in, GraphEdge& e) {
  // The order of this table is also the order of values in the array form, so moving an entry
  // changes which arrays are accepted. The callbacks hold references to e and are used only during
  // this call.
  std::vector<Field> fields = {
      {"id", true, [&e](json::TextReader& r) { return read_u64(r, e.id); }},
      {"source", true, [&e](json::TextReader& r) { return read_u64(r, e.source); }},
      {"target", true, [&e](json::TextReader& r) { return read_u64(r, e.target); }},
      {"label", true, [&e](json::TextReader& r) { return r.read_string(e.label); }},
      {"properties", true, [&e](json::TextReader& r) { return read_properties(r, e.properties); }},
  };
  return read_record(in, "GraphEdge", fields, 5);
}

bool read_sparse(json::TextReader& in, SparseVector& v) {
  std::vector<Field> fields = {
      {"indices", true,
       [&v](json::TextReader& r) {
         return read_list<std::uint32_t>(r, v.indices, [](json::TextReader& rr, std::uint32_t& x) {
           std::uint64_t u = 0;
           // The bound makes the narrowing below lossless: 4294967295 fits, 4294967296 is refused.
           if (!rr.read_unsigned(UINT32_MAX, "u32", u)) return false;
           x = static_cast<std::uint32_t>(u);
           return true;
         });
       }},
      {"values", true, [&v](json::TextReader& r) { return read_f32_list(r, v.values); }},
  };
  // Both lists are needed in either form, but their lengths are not compared.
  return read_record(in, "SparseVector", fields, 2);
}

// Keys here are index names, not fixed fields, so this walks the object itself instead of using a
// field table.
bool read_named_sparse(json::TextReader& in, NamedSparseVectors& out) {
  if (in.peek() != '{') return in.fail_invalid_type("a map");
  if (!in.enter()) return false;
  bool first = true;
  while (true) {
    std::string_view key_view;
    const int next = in.next_key(first, key_view);
    if (next < 0) return false;
    if (next == 0) break;
    // Copied so that the name does not depend on the reader's view while the value is being read.
    std::string key(key_view);
    if (!in.colon()) return false;
    SparseVector v;
    if (!read_sparse(in, v)) return false;
    // A repeated name replaces the earlier vector, unlike a repeated record field, which is an
    // error.
    out.insert_or_assign(std::move(key), std::move(v));
  }
  in.leave();
  return true;
}

// An optional field where null means absent.
template <class T>
std::function<bool(json::TextReader&)> optional_field(
    std::optional<T>& out, std::function<bool(json::TextReader&, T&)> read) {
  // The target is captured by reference and must outlive the returned function. The reader is
  // captured by value because the parameter ends with this call.
  return [&out, read](json::TextReader& r) {
    bool was_null = false;
    if (!r.read_null(was_null)) return false;
    if (was_null) {
      out.reset();
      return true;
    }
    // Read into a local first, so a failed read leaves the target as it was.
    T value{};
    if (!read(r, value)) return false;
    out = std::move(value);
    return true;
  };
}

bool read_point(json::TextReader& in, Point& p) {
  // Both forms are held aside until the whole record is read, because their keys may come in
  // either order and the choice between them must not depend on it.
  std::optional<NamedSparseVectors> named;
  std::optional<SparseVector> single;
  std::vector<Field> fields = {
      {"id", true, [&p](json::TextReader& r) { return read_u64(r, p.id); }},
      {"vector", true, [&p](json::TextReader& r) { return read_f32_list(r, p.vector); }},
      {"payload", false,
       optional_field<JsonValue>(
           p.payload, [](json::TextReader& r, JsonValue& v) { return r.read_value(v); })},
      {"sparse_vectors", false, optional_field<NamedSparseVectors>(named, read_named_sparse)},
      {"sparse_vector", false, optional_field<SparseVector>(single, read_sparse)},
  };
  // Two values suffice in the array form: [7,[]] is a point with id 7, an empty vector and no
  // payload.
  if (!read_record(in, "PointHelper", fields, 2)) return false;
  // An empty object counts as given and still wins over the single form, while null leaves the
  // single form to be used.
  if (named) {
    p.sparse_vectors = std::move(named);
  } else if (single) {
    p.sparse_vectors = NamedSparseVectors{{"", std::move(*single)}};
  }
  return true;
}

template <class T>
std::expected<T, FormError> finish(json::TextReader& in, bool ok, T value) {
  // The check for trailing text runs only after a successful read, so the first error is the one
  // returned.
  if (!ok || !in.finish()) return std::unexpected(in.take_error());
  return value;
}

}  // namespace

void write_graph_edge(const GraphEdge& e, std::string& out) {
  out += "{\"id\":";
  json::append_unsigned(out, e.id);
  out += ",\"source\":";
  json::append_unsigned(out, e.source);
  out += ",\"target\":";
  json::append_unsigned(out, e.target);
  out += ",\"label\":";
  json::append_string(out, e.label);
  // Written even when there are no properties, since the reader requires the key.
  out += ",\"properties\":{";
  bool first = true;
  for (const auto& [name, value] : e.properties) {
    if (!first) out.push_back(',');
    first = false;
    json::append_string(out, name);
    out.push_back(':');
    write_json_value(value, out);
  }
  out += "}}";
}

void write_point(const Point& p, std::string& out) {
  out += "{\"id\":";
  json::append_unsigned(out, p.id);
  out += ",\"vector\":";
  write_f32_array(p.vector, out);
  // The payload key is always present, the sparse vectors only when set. A point with id 7 and
  // nothing else becomes {"id":7,"vector":[],"payload":null}.
  out += ",\"payload\":";
  if (p.payload) {
    write_json_value(*p.payload, out);
  } else {
    out += "null";
  }
  if (p.sparse_vectors) {
    out += ",\"sparse_vectors\":{";
    bool first = true;
    for (const auto& [name, v] : *p.sparse_vectors) {
      if (!first) out.push_back(',');
      first = false;
      json::append_string(out, name);
      out.push_back(':');
      write_sparse(v, out);
    }
    out.push_back('}');
  }
  out.push_back('}');
}

void write_memory_snapshot(const std::vector<Point>& points, const std::vector<GraphEdge>& edges,
                           std::string& out) {
  out += "{\"points\":[";
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i != 0) out.push_back(',');
    write_point(points[i], out);
  }
  out += "],\"edges\":[";
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (i != 0) out.push_back(',');
    write_graph_edge(edges[i], out);
  }
  out += "]}";
}

std::expected<GraphEdge, FormError> read_graph_edge(std::string_view text) {
  json::TextReader in(text);
  GraphEdge e;
  // Must finish before e is moved into the result.
  const bool ok = read_edge(in, e);
  return finish(in, ok, std::move(e));
}

std::expected<MemorySnapshot, FormError> read_memory_snapshot(std::string_view text) {
  json::TextReader in(text);
  MemorySnapshot s;
  std::vector<Field> fields = {
      {"points", true,
       [&s](json::TextReader& r) { return read_list<Point>(r, s.points, read_point); }},
      {"edges", false,
       [&s](json::TextReader& r) { return read_list<GraphEdge>(r, s.edges, read_edge); }},
  };
  // Only the points are needed, in either form; without edges the list stays empty.
  const bool ok = read_record(in, "MemorySnapshot", fields, 1);
  return finish(in, ok, std::move(s));
}

}  // namespace helvodb
