#pragma once
// The error of every operation of the database's command service, and the answer a command gives
// the UI when it fails: an object with a stable `code` and a readable `message`.
//
// A `Database` failure keeps the engine's own code ("HELVO-001" to "HELVO-036"); the service's
// own failures carry either an engine code they share ("HELVO-002", "HELVO-011") or one of the
// words "NOT_FOUND", "DIMENSION_MISMATCH", "INVALID_CONFIG" and "SERIALIZATION_ERROR". The app's
// search and indexing take the same errors as `tavlo::Error` through `to_error`.

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include "base/error.h"
#include "helvodb/core/error.h"

namespace tavlo::helvodb_commands {

namespace dberr {
struct Database {
  helvodb::HelvoError error;
  bool operator==(const Database&) const = default;
};
struct CollectionNotFound {
  std::string name;
  bool operator==(const CollectionNotFound&) const = default;
};
struct NotFound {
  std::string what;
  bool operator==(const NotFound&) const = default;
};
struct InvalidDimension {
  std::size_t expected = 0;
  std::size_t actual = 0;
  bool operator==(const InvalidDimension&) const = default;
};
struct InvalidConfig {
  std::string text;
  bool operator==(const InvalidConfig&) const = default;
};
struct Serialization {
  std::string text;
  bool operator==(const Serialization&) const = default;
};
struct Io {
  helvodb::IoError error;
  bool operator==(const Io&) const = default;
};
}  // namespace dberr

class HelvoDbError {
 public:
  using Variant =
      std::variant<dberr::Database, dberr::CollectionNotFound, dberr::NotFound,
                   dberr::InvalidDimension, dberr::InvalidConfig, dberr::Serialization, dberr::Io>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> HelvoDbError(V&& v)
      : v_(std::forward<V>(v)) {}  // NOLINT: each variant is an error
  // An engine failure is the Database variant.
  HelvoDbError(helvodb::HelvoError e)  // NOLINT: the documented conversion
      : v_(dberr::Database{std::move(e)}) {}

  const Variant& variant() const { return v_; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }

  // The engine's code for Database, else the variant's fixed code.
  std::string code() const;
  // "Database error: [HELVO-031] ...", "Collection 'x' not found", "Not found: ...",
  // "Invalid embedding dimension: expected 384, got 3", "Invalid configuration: ...",
  // "Serialization error: ...", "IO error: ...".
  std::string message() const;
  // The same text as an application error, with the kind callers branch on: not_found for a
  // missing collection, unavailable for a database another process holds, limit_exceeded for a
  // guard-rail refusal, invalid_input for dimensions and configuration, os for a system error.
  Error to_error() const;
  bool operator==(const HelvoDbError&) const = default;

 private:
  Variant v_;
};

// A command's failure answer.
struct CommandError {
  std::string message;
  std::string code;

  // {"code":"...","message":"..."}: compact, keys in sorted order, so `code` comes first.
  std::string to_json() const;
  bool operator==(const CommandError&) const = default;
};

CommandError to_command_error(HelvoDbError error);

}  // namespace tavlo::helvodb_commands
