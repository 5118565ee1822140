/*
 * Turns an engine error value into its display text, its debug text and its numbered code.
 * message() and debug_string() both go through parts_of, which visits the variant once and builds
 * the name, the message and the debug payload together. code() works separately, from the position
 * of the held alternative in HelvoError::Variant. IoError values are built from errno here, and
 * two helpers fold such an error into a SparseIndexError. The one timing rule is that
 * IoError::last() must run before another call overwrites errno.
 */
#include "helvodb/core/error.h"

#include <cerrno>
#include <cstdio>

#include "base/debug_quote.h"
#include "base/error_text.h"
#include "base/overloaded.h"

namespace helvodb {
namespace {

using tavlo::Overloaded;

std::string num(std::uint64_t n) { return std::to_string(n); }

std::string quoted(std::string_view text) { return tavlo::debug_quote(text); }

// What one visit of the variant yields. name is a view and owns nothing, so it must refer to text
// that outlives the Parts; the handlers in parts_of pass string literals. message and debug are
// owned copies and do not depend on the error after the visit.
struct Parts {
  std::string_view name;
  std::string message;  // without the code
  std::string debug;    // payload in debug form, with its brackets
};

// For a payload of one string. With before "Collection '", text docs and after "' not found",
// message is "Collection 'docs' not found" and debug is ("docs"). The message takes the text raw;
// only the debug form is quoted.
Parts text_parts(std::string_view name, std::string_view before, const std::string& text,
                 std::string_view after = {}) {
  return {name, std::string(before) + text + std::string(after), "(" + quoted(text) + ")"};
}
// The same for a numeric id, which stays unquoted in the debug form: id 42 gives (42).
Parts id_parts(std::string_view name, std::string_view before, std::uint64_t id,
               std::string_view after) {
  return {name, std::string(before) + num(id) + std::string(after), "(" + num(id) + ")"};
}

// Needs one handler per alternative of the variant: std::visit does not compile if one is missing,
// and all handlers must return Parts. Their order here has no effect on the codes, which follow
// the order of the alternatives in the header.
Parts parts_of(const HelvoError::Variant& v) {
  using namespace herr;
  return std::visit(
      Overloaded{
          [](const CollectionExists& e) {
            return text_parts("CollectionExists", "Collection '", e.text, "' already exists");
          },
          [](const CollectionNotFound& e) {
            return text_parts("CollectionNotFound", "Collection '", e.text, "' not found");
          },
          [](const PointNotFound& e) {
            return id_parts("PointNotFound", "Point with ID '", e.id, "' not found");
          },
          [](const DimensionMismatch& e) {
            // Payloads with several fields use braces, and debug starts with a space because
            // debug_string() joins name and debug with nothing between them. Expected 3 and actual
            // 4 give "DimensionMismatch { expected: 3, actual: 4 }".
            return Parts{
                "DimensionMismatch",
                "Vector dimension mismatch: expected " + num(e.expected) + ", got " + num(e.actual),
                " { expected: " + num(e.expected) + ", actual: " + num(e.actual) + " }"};
          },
          [](const InvalidVector& e) {
            return text_parts("InvalidVector", "Invalid vector: ", e.text);
          },
          [](const Storage& e) { return text_parts("Storage", "Storage error: ", e.text); },
          [](const Index& e) { return text_parts("Index", "Index error: ", e.text); },
          [](const IndexCorrupted& e) {
            return text_parts("IndexCorrupted", "Index corrupted: ", e.text);
          },
          [](const Config& e) { return text_parts("Config", "Configuration error: ", e.text); },
          [](const Query& e) { return text_parts("Query", "Query error: ", e.text); },
          [](const Io& e) {
            // Only the message of the inner IoError is shown. Its kind and os_code appear in
            // neither text, so code that needs them must read the Io payload itself.
            return Parts{"Io", "IO error: " + e.error.message, "(" + quoted(e.error.message) + ")"};
          },
          [](const Serialization& e) {
            return text_parts("Serialization", "Serialization error: ", e.text);
          },
          [](const Internal& e) { return text_parts("Internal", "Internal error: ", e.text); },
          [](const VectorNotAllowed& e) {
            return text_parts("VectorNotAllowed",
                              "Vector not allowed on metadata-only collection '", e.text, "'");
          },
          [](const SearchNotSupported& e) {
            return text_parts("SearchNotSupported",
                              "Vector search not supported on metadata-only collection '", e.text,
                              "'. Use query() instead.");
          },
          [](const VectorRequired& e) {
            return text_parts("VectorRequired", "Vector required for collection '", e.text,
                              "' (not metadata-only)");
          },
          [](const SchemaValidation& e) {
            return text_parts("SchemaValidation", "Schema validation error: ", e.text);
          },
          [](const GraphNotSupported& e) {
            return text_parts("GraphNotSupported", "Graph operation not supported: ", e.text);
          },
          [](const EdgeExists& e) {
            return id_parts("EdgeExists", "Edge with ID '", e.id, "' already exists");
          },
          [](const EdgeNotFound& e) {
            return id_parts("EdgeNotFound", "Edge with ID '", e.id, "' not found");
          },
          [](const InvalidEdgeLabel& e) {
            return text_parts("InvalidEdgeLabel", "Invalid edge label: ", e.text);
          },
          [](const NodeNotFound& e) {
            return id_parts("NodeNotFound", "Node with ID '", e.id, "' not found");
          },
          [](const Overflow& e) { return text_parts("Overflow", "Numeric overflow: ", e.text); },
          [](const ColumnStoreError& e) {
            return text_parts("ColumnStoreError", "Column store error: ", e.text);
          },
          [](const GpuError& e) { return text_parts("GpuError", "GPU error: ", e.text); },
          [](const EpochMismatch& e) {
            return text_parts("EpochMismatch", "Epoch mismatch: ", e.text);
          },
          [](const GuardRail& e) {
            return text_parts("GuardRail", "Guard-rail violation: ", e.text);
          },
          [](const InvalidQuantizerConfig& e) {
            return text_parts("InvalidQuantizerConfig", "Invalid quantizer config: ", e.text);
          },
          [](const TrainingFailed& e) {
            return text_parts("TrainingFailed", "Training failed: ", e.text);
          },
          [](const SparseIndexError& e) {
            return text_parts("SparseIndexError", "Sparse index error: ", e.text);
          },
          [](const DatabaseLocked& e) {
            return text_parts("DatabaseLocked",
                              "Database is already opened by another process: ", e.text);
          },
          [](const InvalidDimension& e) {
            // A dimension of 0 with limits 1 and 4096 reads "Invalid dimension 0: must be between
            // 1 and 4096".
            return Parts{"InvalidDimension",
                         "Invalid dimension " + num(e.dimension) + ": must be between " +
                             num(e.min) + " and " + num(e.max),
                         " { dimension: " + num(e.dimension) + ", min: " + num(e.min) +
                             ", max: " + num(e.max) + " }"};
          },
          [](const AllocationFailed& e) {
            return text_parts("AllocationFailed", "Allocation failed: ", e.text);
          },
          [](const InvalidCollectionName& e) {
            // The name goes raw into the message, between single quotes, while the debug form
            // passes both strings through quoted().
            return Parts{"InvalidCollectionName",
                         "Invalid collection name '" + e.name + "': " + e.reason,
                         " { name: " + quoted(e.name) + ", reason: " + quoted(e.reason) + " }"};
          },
          [](const SnapshotBuildFailed& e) {
            return text_parts("SnapshotBuildFailed", "Snapshot build failed: ", e.text);
          },
          [](const IncompatibleSchemaVersion& e) {
            return Parts{"IncompatibleSchemaVersion",
                         "Collection created with newer schema version (v" + num(e.found) +
                             "), current HelvoDB supports up to v" + num(e.supported),
                         " { found: " + num(e.found) + ", supported: " + num(e.supported) + " }"};
          },
      },
      v);
}

}  // namespace

// Keeps the number beside the text, so a caller can still test os_code without parsing the
// message.
IoError IoError::from_errno(int os_code) {
  return {IoErrorKind::os, os_code, tavlo::io_error_text(os_code)};
}

// errno is overwritten by later library calls, so this belongs directly after the call that
// failed, before any logging or cleanup.
IoError IoError::last() { return from_errno(errno); }

// Inserting, removing or reordering alternatives in the variant renumbers the codes behind that
// point; appending at the end leaves the existing ones as they are. Config has index 8 and so
// gives HELVO-009.
std::string HelvoError::code() const {
  // "HELVO-" with three digits and the terminating zero takes 10 bytes. %03zu sets a minimum
  // width, not a maximum, and snprintf cuts off what does not fit.
  char buf[16];
  std::snprintf(buf, sizeof buf, "HELVO-%03zu", v_.index() + 1);
  return buf;
}

std::string HelvoError::message() const { return "[" + code() + "] " + parts_of(v_).message; }

// Leaves out the HELVO code, unlike message().
std::string HelvoError::debug_string() const {
  Parts p = parts_of(v_);
  return std::string(p.name) + p.debug;
}

// The result is a SparseIndexError and not an Io variant, so is<herr::Io>() is false for it, and
// the kind and errno of e are dropped; only its text is carried over.
HelvoError sparse_compact_write_error(const IoError& e) {
  return herr::SparseIndexError{"compact idx write: " + e.message};
}

// For errno text "No such file or directory (os error 2)", message() gives "[HELVO-030] Sparse
// index error: WAL write failed: No such file or directory (os error 2)".
HelvoError sparse_wal_write_error(const IoError& e) {
  return herr::SparseIndexError{"WAL write failed: " + e.message};
}

}  // namespace helvodb
