#pragma once
// Statements run through the database's query entry from their text, and answers printed one
// line per row ("id payload") or as the error's display text, so a test compares one string.

#include <memory>
#include <string>
#include <string_view>

#include "helvodb/core/json_values.h"
#include "helvodb/database/database.h"
#include "helvodb/helvoql/parser/parse_query.h"

namespace helvodb::testing {

inline HelvoResult<std::vector<SearchResult>> run_statement(
    Database& db, std::string_view text, const helvoql::QueryParameters& params = {}) {
  auto query = helvoql::parse_query(text);
  if (!query) return helvo_fail(herr::Query{"parse error: " + query.error().message});
  return db.execute_query(*query, params);
}

inline std::string render_rows(const std::vector<SearchResult>& rows) {
  std::string out;
  for (const auto& row : rows) {
    if (!out.empty()) out += '\n';
    out += std::to_string(row.point.id);
    out += ' ';
    out += row.point.payload ? json_value_text(*row.point.payload) : std::string("-");
  }
  return out;
}

// The rows as render_rows prints them, or the error's display text.
inline std::string answer_of(Database& db, std::string_view text,
                             const helvoql::QueryParameters& params = {}) {
  auto rows = run_statement(db, text, params);
  if (!rows) return rows.error().message();
  return render_rows(*rows);
}

}  // namespace helvodb::testing
