/*
 * Builds the small values the statement executors answer with: a status row whose payload is moved
 * in, and errors that own their text.
 */
#include "helvodb/exec/statement_support.h"

#include <utility>

namespace helvodb::exec {

SearchResult status_row(std::uint64_t id, JsonObject payload) {
  SearchResult row;
  row.point.id = id;
  row.point.payload = JsonValue(std::move(payload));
  return row;
}

HelvoError query_error(std::string text) { return herr::Query{std::move(text)}; }

HelvoError collection_not_found(std::string_view name) {
  return herr::CollectionNotFound{std::string(name)};
}

}  // namespace helvodb::exec
