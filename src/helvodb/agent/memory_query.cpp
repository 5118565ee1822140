/*
 * Runs one HelvoQL text against a memory's own collection. The collection is looked up first, the
 * text is parsed through the cache, its shape is checked, a copy gets its FROM rewritten, and the
 * rows pass the expiry registry on the way out. A failure at one stage is returned as a memory
 * error before the next stage starts.
 */
#include "helvodb/agent/memory_query.h"

#include "helvodb/database/database.h"

namespace helvodb::agent {

namespace {

// Only the main FROM is rewritten later, so a join would still read the collection it names.
bool plain_select(const helvoql::Query& q) {
  return !q.compound && !q.match_clause && !q.dml && !q.train && !q.ddl && !q.introspection &&
         !q.admin && q.select.joins.empty();
}

}  // namespace

MemoryResult<std::vector<SearchResult>> run_memory_query(const MemoryCore& core,
                                                         exec::ParsedQueryCache& cache,
                                                         std::string_view text,
                                                         const JsonObject& parameters) {
  auto collection = lookup_memory_collection(*core.database, core.collection);
  if (!collection) return memory_fail(collection.error());
  auto parsed = cache.get_or_parse(text);
  if (!parsed) return memory_fail(amerr::Database{herr::Query{parsed.error().to_string()}});
  const helvoql::Query& cached = **parsed;
  if (!plain_select(cached)) {
    return memory_fail(amerr::Database{
        herr::Query{"memory queries run a single SELECT on the memory's own collection"}});
  }
  // The statement runs on this memory's collection, not on the one its FROM names.
  helvoql::Query query = cached;
  // The edits go to the copy because the cached statement serves later calls with the same text.
  query.select.from = core.collection;
  query.select.from_alias.clear();
  auto rows = core.database->execute_query(query, parameters);
  if (!rows) return memory_fail(amerr::Database{std::move(rows).error()});
  std::vector<SearchResult> out;
  out.reserve(rows->size());
  for (SearchResult& row : *rows) {
    if (core.ttl->is_expired(core.kind, row.point.id)) continue;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace helvodb::agent
