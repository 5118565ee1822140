#pragma once
// The error of every agent-memory operation. Seven variants in a fixed order (the command
// service's conversion relies on it), each with its display text:
//   Initialization     "Failed to initialize memory: {}"
//   Collection         "Collection error: {}"   ("Collection not found", or an engine error's text)
//   NotFound           "Item not found: {}"
//   DimensionMismatch  "Invalid embedding dimension: expected {}, got {}"
//   Database           "Database error: {}"     (the engine error's own display)
//   Snapshot           "Snapshot error: {}"
//   Io                 "IO error: {}"

#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "helvodb/core/error.h"

namespace helvodb::agent {

namespace amerr {
#define HELVODB_AGENT_TEXT_VARIANT(Name)          \
  struct Name {                                   \
    std::string text;                             \
    bool operator==(const Name&) const = default; \
  };
HELVODB_AGENT_TEXT_VARIANT(Initialization)
HELVODB_AGENT_TEXT_VARIANT(Collection)
HELVODB_AGENT_TEXT_VARIANT(NotFound)
struct DimensionMismatch {
  std::size_t expected = 0;
  std::size_t actual = 0;
  bool operator==(const DimensionMismatch&) const = default;
};
struct Database {
  HelvoError error;
  bool operator==(const Database&) const = default;
};
HELVODB_AGENT_TEXT_VARIANT(Snapshot)
HELVODB_AGENT_TEXT_VARIANT(Io)
#undef HELVODB_AGENT_TEXT_VARIANT
}  // namespace amerr

class AgentMemoryError {
 public:
  using Variant =
      std::variant<amerr::Initialization, amerr::Collection, amerr::NotFound,
                   amerr::DimensionMismatch, amerr::Database, amerr::Snapshot, amerr::Io>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> AgentMemoryError(V&& v)
      : v_(std::forward<V>(v)) {}  // NOLINT: each variant is an error

  // "Collection not found".
  static AgentMemoryError collection_not_found() {
    return amerr::Collection{"Collection not found"};
  }
  // A refused collection operation: Collection with the engine error's display text.
  static AgentMemoryError collection(const HelvoError& e) { return amerr::Collection{e.message()}; }

  const Variant& variant() const { return v_; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }

  std::string message() const;
  bool operator==(const AgentMemoryError&) const = default;

 private:
  Variant v_;
};

template <class T = void>
using MemoryResult = std::expected<T, AgentMemoryError>;

inline std::unexpected<AgentMemoryError> memory_fail(AgentMemoryError e) {
  return std::unexpected<AgentMemoryError>(std::move(e));
}

}  // namespace helvodb::agent
