/*
 * Test helpers that build documents, edit them, export and import bytes, and print values. The
 * helpers that return a value report failure by throwing or, for imports, by a non-fatal test
 * failure, because gtest's ASSERT macros compile only in functions returning void. The two setters
 * use ASSERT, which ends the setter but not the test that called it.
 */
#pragma once
// Documents as the application uses them, and their exports.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vimo/doc/doc_internals.h"

namespace vimo {

// Values in test failures: a JSON-like text, map keys sorted.
inline void PrintTo(const VimoValue& value, std::ostream* out) {
  // Each accessor yields a null pointer when the value holds another kind, so the first non-null
  // one picks the branch.
  if (value.is_null()) {
    *out << "null";
  } else if (const bool* b = value.as_bool()) {
    *out << (*b ? "true" : "false");
  } else if (const double* d = value.as_double()) {
    *out << *d;
  } else if (const std::int64_t* i = value.as_i64()) {
    *out << *i;
  } else if (const std::string* s = value.as_string()) {
    *out << '"' << *s << '"';
  } else if (const VimoList* list = value.as_list()) {
    *out << '[';
    for (std::size_t n = 0; n < list->size(); ++n) {
      if (n > 0) *out << ", ";
      PrintTo((*list)[n], out);
    }
    *out << ']';
  } else if (const VimoMap* map = value.as_map()) {
    // The sorted copy makes the text independent of the map's own iteration order.
    const std::map<std::string, VimoValue> sorted(map->begin(), map->end());
    *out << '{';
    bool first = true;
    for (const auto& [key, item] : sorted) {
      *out << (first ? "" : ", ") << '"' << key << "\": ";
      // Recursion handles nesting: a map holding a list prints as {"a": [1, 2]}.
      PrintTo(item, out);
      first = false;
    }
    *out << '}';
  } else if (const ContainerID* id = value.as_container()) {
    *out << id->to_string();
  } else {
    *out << "<binary>";
  }
}

}  // namespace vimo

namespace vimo::testing {

using Blob = std::vector<std::uint8_t>;

// A document with a chosen peer and auto-commit on.
inline VimoDoc editing_doc(PeerID peer) {
  VimoDoc doc = vimo_doc_new();
  if (!doc.set_peer_id(peer)) throw std::runtime_error("peer id refused");
  start_auto_commit(doc);
  return doc;
}

// Exports take a mutable document, and an export error becomes an exception carrying its message,
// so callers always get a blob.
inline Blob export_or_throw(VimoDoc& doc, const ExportMode& mode) {
  auto blob = vimo_export(doc, mode);
  if (!blob) throw std::runtime_error(blob.error().message());
  return *std::move(blob);
}

inline Blob updates_since(VimoDoc& doc, const VersionVector& from) {
  return export_or_throw(doc, export_mode::Updates{from});
}

// The cut point is the document's own oplog frontiers, read at the time of the call.
inline Blob shallow_snapshot(VimoDoc& doc) {
  return export_or_throw(doc, export_mode::ShallowSnapshot{doc.oplog_frontiers()});
}

inline std::string text_of(VimoDoc& doc, std::string_view name) {
  auto text = doc.get_text(name);
  if (!text) throw std::runtime_error("no text");
  return vimo_text_to_string(*text);
}

inline void set_text(VimoDoc& doc, std::string_view name, std::string_view value) {
  auto text = doc.get_text(name);
  ASSERT_TRUE(text.has_value());
  auto updated = vimo_text_update(*text, value, TextUpdateOptions{});
  ASSERT_TRUE(updated.has_value());
}

inline void set_key(VimoDoc& doc, std::string_view map, std::string_view key, VimoValue value) {
  auto handler = doc.get_map(map);
  ASSERT_TRUE(handler.has_value());
  auto inserted = handler->insert(key, std::move(value));
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message();
}

inline ImportStatus import_or_fail(VimoDoc& doc, const Blob& blob) {
  auto status = doc.import(blob);
  if (!status) {
    ADD_FAILURE() << "import failed: " << status.error().message();
    // The failure is already recorded, so the test goes on with a default status; check the
    // document's state rather than trusting these fields.
    return {};
  }
  return *std::move(status);
}

// What an import must leave as it was when it fails.
struct Observed {
  VimoValue value;
  VersionVector vv;
  Frontiers oplog_frontiers;
  Frontiers state_frontiers;
  bool operator==(const Observed&) const = default;
};
inline Observed observe(VimoDoc& doc) {
  // The initializers are positional and must follow the member order; the two frontiers share a
  // type, so swapping them would still compile.
  return {doc.get_deep_value(), doc.oplog_vv(), doc.oplog_frontiers(), doc.state_frontiers()};
}

}  // namespace vimo::testing
