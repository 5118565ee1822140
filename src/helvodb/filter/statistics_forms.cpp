// The file and value forms of the statistics records.

#include <array>
#include <limits>

#include "helvodb/core/record_reader.h"
#include "helvodb/filter/statistics.h"
#include "records/json/writer.h"

namespace helvodb {
namespace json = tavlo::records::json;
using json::TextReader;

namespace {

// ---- reading ----

// A map: each member an entry under its key, a repeated key replacing the earlier entry.
template <class T, class Fn>
bool read_map(TextReader& in, std::map<std::string, T, std::less<>>& out, Fn&& read_entry) {
  // Testing the type before enter() lets the error say that a map was expected. On any failure
  // `out` keeps the entries read so far, so callers must discard it, as collection_stats_from_json
  // does.
  if (in.peek() != '{') return in.fail_invalid_type("a map");
  if (!in.enter()) return false;
  bool first = true;
  while (true) {
    std::string_view key_view;
    const int next = in.next_key(first, key_view);
    // Three outcomes share one integer: negative is a failure already recorded in the reader, zero
    // is the end of the map, and positive means a key was read.
    if (next < 0) return false;
    if (next == 0) break;
    // The key is copied out of the view before reading goes on, since the map needs an owned
    // string and the entry is parsed before it is inserted.
    std::string key(key_view);
    // A fresh entry each round keeps members that are absent from one record from inheriting the
    // values of the previous one.
    T entry;
    if (!in.colon() || !read_entry(in, entry)) return false;
    // The map key and the entry's own `name` member are read separately and are not compared with
    // each other.
    out.insert_or_assign(std::move(key), std::move(entry));
  }
  in.leave();
  return true;
}

bool read_bucket(TextReader& in, HistogramBucket& b) {
  // Each row ties a key to the code that fills its member. The lambdas hold references to `b`, so
  // the table must not outlive this call; the other record readers below are built the same way.
  std::array<RecordField, 4> fields = {{
      {"lower_bound", true, [&b](TextReader& r) { return r.read_f64(b.lower_bound); }},
      {"upper_bound", true, [&b](TextReader& r) { return r.read_f64(b.upper_bound); }},
      {"count", true, [&b](TextReader& r) { return read_u64(r, b.count); }},
      {"distinct_count", false, [&b](TextReader& r) { return read_u64(r, b.distinct_count); }},
  }};
  return read_record_fields(in, "HistogramBucket", fields, 3);
}

bool read_histogram(TextReader& in, Histogram& h) {
  // Only the bucket list is marked true; the two counters and the flag start from the initializers
  // in Histogram and change only when their lambda runs.
  std::array<RecordField, 4> fields = {{
      {"buckets", true,
       [&h](TextReader& r) {
         if (r.peek() != '[') return r.fail_invalid_type("a sequence");
         if (!r.enter()) return false;
         bool first = true;
         while (true) {
           const int next = r.next_element(first);
           if (next < 0) return false;
           if (next == 0) break;
           // The bucket is appended first and then filled in place, so a failed read leaves a
           // partly filled last element behind. Text order is kept, and apply_histogram_delta
           // depends on it being ascending by lower_bound for its binary search.
           if (!read_bucket(r, h.buckets.emplace_back())) return false;
         }
         // Pairs with enter() above and is reached only at the regular end of the array; the error
         // paths return without it because the whole read is abandoned.
         r.leave();
         return true;
       }},
      {"total_count", false, [&h](TextReader& r) { return read_u64(r, h.total_count); }},
      {"incremental_updates", false,
       [&h](TextReader& r) { return read_u64(r, h.incremental_updates); }},
      {"stale", false, [&h](TextReader& r) { return r.read_bool(h.stale); }},
  }};
  return read_record_fields(in, "Histogram", fields, 1);
}

bool read_column_stats(TextReader& in, ColumnStats& c) {
  // Wraps the member function read_string in the (reader, target) shape that read_optional is
  // given for its other readers, such as read_histogram.
  const auto text = [](TextReader& r, std::string& out) { return r.read_string(out); };
  std::array<RecordField, 8> fields = {{
      {"name", true, [&c](TextReader& r) { return r.read_string(c.name); }},
      {"null_count", true, [&c](TextReader& r) { return read_u64(r, c.null_count); }},
      {"distinct_count", true, [&c](TextReader& r) { return read_u64(r, c.distinct_count); }},
      {"distinct_values", true, [&c](TextReader& r) { return read_u64(r, c.distinct_values); }},
      {"min_value", false, [&](TextReader& r) { return read_optional(r, c.min_value, text); }},
      {"max_value", false, [&](TextReader& r) { return read_optional(r, c.max_value, text); }},
      {"avg_size_bytes", true, [&c](TextReader& r) { return read_u64(r, c.avg_size_bytes); }},
      {"histogram", false,
       [&c](TextReader& r) { return read_optional(r, c.histogram, read_histogram); }},
  }};
  // The last argument is not the number of rows marked true: all 8 rows are counted here, while
  // only 5 carry the mark.
  return read_record_fields(in, "ColumnStats", fields, fields.size());
}

bool read_index_stats(TextReader& in, IndexStats& s) {
  std::array<RecordField, 5> fields = {{
      {"name", true, [&s](TextReader& r) { return r.read_string(s.name); }},
      {"index_type", true, [&s](TextReader& r) { return r.read_string(s.index_type); }},
      {"entry_count", true, [&s](TextReader& r) { return read_u64(r, s.entry_count); }},
      {"depth", true, [&s](TextReader& r) { return read_u32(r, s.depth); }},
      {"size_bytes", true, [&s](TextReader& r) { return read_u64(r, s.size_bytes); }},
  }};
  return read_record_fields(in, "IndexStats", fields, fields.size());
}

bool read_cost_factors(TextReader& in, OperationCostFactors& f) {
  // No row is marked true and the count is 0. A price whose lambda does not run keeps the default
  // of OperationCostFactors, for example 4.0 for random_page_cost.
  std::array<RecordField, 6> fields = {{
      {"seq_page_cost", false, [&f](TextReader& r) { return r.read_f64(f.seq_page_cost); }},
      {"random_page_cost", false, [&f](TextReader& r) { return r.read_f64(f.random_page_cost); }},
      {"cpu_tuple_cost", false, [&f](TextReader& r) { return r.read_f64(f.cpu_tuple_cost); }},
      {"cpu_index_cost", false, [&f](TextReader& r) { return r.read_f64(f.cpu_index_cost); }},
      {"cpu_distance_cost", false, [&f](TextReader& r) { return r.read_f64(f.cpu_distance_cost); }},
      {"cpu_edge_cost", false, [&f](TextReader& r) { return r.read_f64(f.cpu_edge_cost); }},
  }};
  return read_record_fields(in, "OperationCostFactors", fields, 0);
}

bool read_stats(TextReader& in, CollectionStats& s) {
  std::array<RecordField, 11> fields = {{
      {"total_points", true, [&s](TextReader& r) { return read_u64(r, s.total_points); }},
      {"payload_size_bytes", true,
       [&s](TextReader& r) { return read_u64(r, s.payload_size_bytes); }},
      {"field_stats", true,
       [&s](TextReader& r) { return read_map(r, s.field_stats, read_column_stats); }},
      {"row_count", true, [&s](TextReader& r) { return read_u64(r, s.row_count); }},
      {"deleted_count", true, [&s](TextReader& r) { return read_u64(r, s.deleted_count); }},
      {"avg_row_size_bytes", true,
       [&s](TextReader& r) { return read_u64(r, s.avg_row_size_bytes); }},
      {"total_size_bytes", true, [&s](TextReader& r) { return read_u64(r, s.total_size_bytes); }},
      {"column_stats", true,
       [&s](TextReader& r) { return read_map(r, s.column_stats, read_column_stats); }},
      {"index_stats", true,
       [&s](TextReader& r) { return read_map(r, s.index_stats, read_index_stats); }},
      {"last_analyzed_epoch_ms", false,
       [&s](TextReader& r) { return read_optional(r, s.last_analyzed_epoch_ms, read_u64); }},
      {"calibrated_cost_factors", false,
       [&s](TextReader& r) {
         // The writer leaves this key out when there are no calibrated factors, so files without
         // it are normal and the member then stays empty.
         return read_optional(r, s.calibrated_cost_factors, read_cost_factors);
       }},
  }};
  // The count is 10 of the 11 rows, although 9 are marked true. It takes in
  // last_analyzed_epoch_ms, which the writer always emits, and stops before
  // calibrated_cost_factors. A new row means checking the flag, this count and write_stats
  // together.
  return read_record_fields(in, "CollectionStats", fields, 10);
}

}  // namespace

std::expected<CollectionStats, tavlo::records::ReadError> collection_stats_from_json(
    std::string_view text) {
  TextReader in(text);
  CollectionStats stats;
  // finish() runs only after the record has been read, so a failure inside the record is the one
  // reported. A partly filled `stats` never reaches the caller.
  if (!read_stats(in, stats) || !in.finish()) return std::unexpected(in.take_error());
  return stats;
}

namespace {

// ---- writing: the file's key order; the value form sorts its keys when parsed ----

void write_cost_factors(json::JsonWriter& w, const OperationCostFactors& f) {
  w.begin_object();
  // One table drives all six members, so a key cannot drift from its value. The keys must stay
  // spelled as in read_cost_factors, or a written file will not read back.
  for (const auto& [key, value] : std::array<std::pair<std::string_view, double>, 6>{
           {{"seq_page_cost", f.seq_page_cost},
            {"random_page_cost", f.random_page_cost},
            {"cpu_tuple_cost", f.cpu_tuple_cost},
            {"cpu_index_cost", f.cpu_index_cost},
            {"cpu_distance_cost", f.cpu_distance_cost},
            {"cpu_edge_cost", f.cpu_edge_cost}}}) {
    w.key(key);
    w.value(value);
  }
  w.end_object();
}

void write_optional_text(json::JsonWriter& w, const std::optional<std::string>& v) {
  if (v) {
    w.value(*v);
  } else {
    // The caller has already written the key, so some value must follow. Null stands for "no
    // value" and stays distinct from an empty string, which is written as text.
    w.null();
  }
}

void write_column_stats(json::JsonWriter& w, const ColumnStats& c) {
  w.begin_object();
  w.key("name");
  w.value(c.name);
  w.key("null_count");
  w.value(c.null_count);
  w.key("distinct_count");
  w.value(c.distinct_count);
  w.key("distinct_values");
  w.value(c.distinct_values);
  w.key("min_value");
  write_optional_text(w, c.min_value);
  w.key("max_value");
  write_optional_text(w, c.max_value);
  w.key("avg_size_bytes");
  w.value(c.avg_size_bytes);
  w.key("histogram");
  // The histogram key is written either way, with null when there is none; read_column_stats takes
  // both forms through read_optional.
  if (const auto& h = c.histogram) {
    w.begin_object();
    w.key("buckets");
    w.begin_array();
    // Buckets go out in stored order, which keeps them ascending for a later reader.
    for (const HistogramBucket& b : h->buckets) {
      w.begin_object();
      w.key("lower_bound");
      w.value(b.lower_bound);
      w.key("upper_bound");
      w.value(b.upper_bound);
      w.key("count");
      w.value(b.count);
      w.key("distinct_count");
      w.value(b.distinct_count);
      w.end_object();
    }
    w.end_array();
    w.key("total_count");
    w.value(h->total_count);
    // The update counter and the stale flag are saved with the buckets, so a reloaded histogram
    // continues towards its staleness threshold instead of starting again from zero.
    w.key("incremental_updates");
    w.value(h->incremental_updates);
    w.key("stale");
    w.value(h->stale);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
}

template <class T, class Fn>
void write_map(json::JsonWriter& w, const std::map<std::string, T, std::less<>>& map,
               Fn&& write_entry) {
  w.begin_object();
  // std::map iterates in ascending key order, so equal statistics give the same text each time. An
  // empty map becomes an empty object, which read_map accepts.
  for (const auto& [key, entry] : map) {
    w.key(key);
    write_entry(w, entry);
  }
  w.end_object();
}

void write_stats(json::JsonWriter& w, const CollectionStats& s) {
  w.begin_object();
  // The keys follow the order of the table in read_stats; a member added to one has to be added to
  // the other, or it is lost or refused on the way back.
  w.key("total_points");
  w.value(s.total_points);
  w.key("payload_size_bytes");
  w.value(s.payload_size_bytes);
  w.key("field_stats");
  write_map(w, s.field_stats, write_column_stats);
  w.key("row_count");
  w.value(s.row_count);
  w.key("deleted_count");
  w.value(s.deleted_count);
  w.key("avg_row_size_bytes");
  w.value(s.avg_row_size_bytes);
  w.key("total_size_bytes");
  w.value(s.total_size_bytes);
  w.key("column_stats");
  write_map(w, s.column_stats, write_column_stats);
  w.key("index_stats");
  // The lambda receives the same writer under another name, which avoids shadowing `w`.
  write_map(w, s.index_stats, [](json::JsonWriter& iw, const IndexStats& i) {
    iw.begin_object();
    iw.key("name");
    iw.value(i.name);
    iw.key("index_type");
    iw.value(i.index_type);
    iw.key("entry_count");
    iw.value(i.entry_count);
    iw.key("depth");
    iw.value(i.depth);
    iw.key("size_bytes");
    iw.value(i.size_bytes);
    iw.end_object();
  });
  w.key("last_analyzed_epoch_ms");
  // Absence is shown in two ways in this record: a missing timestamp is written as null, while
  // missing cost factors below leave out their key altogether. Both come back as an empty
  // optional.
  if (s.last_analyzed_epoch_ms) {
    w.value(*s.last_analyzed_epoch_ms);
  } else {
    w.null();
  }
  if (s.calibrated_cost_factors) {
    w.key("calibrated_cost_factors");
    write_cost_factors(w, *s.calibrated_cost_factors);
  }
  w.end_object();
}

}  // namespace

std::string collection_stats_to_json(const CollectionStats& stats) {
  // Only the layout differs from the value form; both run write_stats, so they cannot disagree on
  // members.
  json::JsonWriter w(json::JsonWriter::Layout::indented);
  write_stats(w, stats);
  return w.take();
}

JsonValue collection_stats_to_value(const CollectionStats& stats) {
  // The compact text of the same members parses into a value whose objects hold their keys in
  // ascending byte order at every level; non-finite floats are already null in it.
  json::JsonWriter w;
  // Going through text costs one extra parse but spares a second, hand-kept list of members.
  write_stats(w, stats);
  auto value = json::parse(w.text());
  // Should the parse fail, the caller gets a default-constructed JsonValue and no error.
  return value ? std::move(*value) : JsonValue();
}

}  // namespace helvodb
