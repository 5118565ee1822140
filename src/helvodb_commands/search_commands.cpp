// Searches of one vector collection: nearest neighbours (one, ids only, a batch), text,
// text with vector, and several query vectors fused. Each answers a SearchResponse except
// search_ids (id and score rows) and batch_search (one response per entry).

#include <algorithm>
#include <chrono>
#include <utility>

#include "helvodb/exec/filtered_paths.h"
#include "helvodb_commands/answers.h"
#include "helvodb_commands/command_families.h"
#include "helvodb_commands/command_helpers.h"

namespace tavlo::helvodb_commands {

namespace {

using helvodb::Collection;
using helvodb::Database;
using Clock = std::chrono::steady_clock;

// Runs one nearest-neighbour query, going through the filtered path only when a filter is present.
// Both paths yield the same result type, so one check covers them: a database error is wrapped in
// HelvoDbError, and on success the rows are moved out rather than copied. It takes no quality;
// search_at_quality calls it for requests that name none.
HelvoDbResult<Collection::Rows> search_with_optional_filter(
    const Collection& c, const std::vector<float>& vector, std::uint64_t top_k,
    const std::optional<helvodb::Filter>& filter) {
  const auto k = static_cast<std::size_t>(top_k);
  auto found =
      filter ? helvodb::exec::filtered_vector_search(c, vector, k, *filter) : c.search(vector, k);
  if (!found) return std::unexpected(HelvoDbError(std::move(found).error()));
  return std::move(*found);
}

// The search at the request's quality, when it names one.
HelvoDbResult<std::vector<helvodb::SearchResult>> search_at_quality(
    const helvodb::Collection& c, const std::vector<float>& vector, std::uint64_t top_k,
    const std::optional<helvodb::Filter>& filter,
    const std::optional<helvodb::SearchQuality>& quality) {
  // With no quality, no SearchParams is built at all, so the request takes the overloads without
  // params instead of passing default-constructed ones.
  if (!quality) return search_with_optional_filter(c, vector, top_k, filter);
  helvodb::SearchParams params;
  params.quality = *quality;
  const auto k = static_cast<std::size_t>(top_k);
  // The two paths take the quality differently: the filtered search receives the params as they
  // are, while the plain search gets what requested_search makes of them together with k. A new
  // search parameter has to reach both branches, or filtered and unfiltered requests will treat it
  // differently.
  auto found = filter ? helvodb::exec::filtered_vector_search(c, vector, k, *filter, params)
                      : c.search(vector, k, requested_search(k, params));
  if (!found) return std::unexpected(HelvoDbError(std::move(found).error()));
  return std::move(*found);
}

// Parses the filter and the quality before entering the database callback, so a malformed argument
// is reported ahead of an unknown collection and without touching the database. Errors inside the
// callback travel out as HelvoDbError and become a reply in one place after it.
CommandReply search(CommandContext& call) {
  auto request = call.read<SearchRequest>("request");
  if (!request) return std::move(request).error();
  // Started before the arguments are parsed, so the reported time covers parsing, the database
  // callback and the conversion to rows.
  const auto start = Clock::now();
  // The result has two layers: an outer failure means the filter could not be parsed, while a
  // parsed result may still hold an empty optional, meaning no filter applies. Hence the check on
  // filter here and the use of *filter further down. The quality follows the same pattern.
  auto filter = parse_filter_arg(request->filter);
  if (!filter) return error_reply(std::move(filter).error());
  auto quality = parse_quality_arg(request->quality);
  if (!quality) return error_reply(std::move(quality).error());
  auto rows = call.with_database([&](Database& db) -> HelvoDbResult<std::vector<SearchResultRow>> {
    auto collection = require_vector_collection(db, request->collection);
    if (!collection) return std::unexpected(std::move(collection).error());
    auto found = search_at_quality(*collection, request->vector, request->top_k, *filter, *quality);
    if (!found) return std::unexpected(std::move(found).error());
    return to_search_rows(std::move(*found));
  });
  if (!rows) return error_reply(std::move(rows).error());
  return json_reply(search_response(*rows, elapsed_ms(start)));
}

// Answers a bare JSON array of id and score pairs, with no timing and no payloads. The text is
// built inside the database callback, and answer turns either the string or the error into the
// reply.
CommandReply search_ids(CommandContext& call) {
  auto request = call.read<SearchRequest>("request");
  if (!request) return std::move(request).error();
  auto filter = parse_filter_arg(request->filter);
  if (!filter) return error_reply(std::move(filter).error());
  auto quality = parse_quality_arg(request->quality);
  if (!quality) return error_reply(std::move(quality).error());
  return answer(call.with_database([&](Database& db) -> HelvoDbResult<std::string> {
    auto collection = require_vector_collection(db, request->collection);
    if (!collection) return std::unexpected(std::move(collection).error());
    std::vector<std::pair<std::uint64_t, float>> hits;
    // The collection's own ids-only search is called here with just a vector and a count, so a
    // filter or a quality sends the request through the full search, from which only the id and
    // score of each row are kept. Both branches fill the same hits list, so the output has one
    // shape whichever ran.
    if (*filter || *quality) {
      auto found =
          search_at_quality(*collection, request->vector, request->top_k, *filter, *quality);
      if (!found) return std::unexpected(std::move(found).error());
      for (const auto& r : *found) hits.emplace_back(r.point.id, r.score);
    } else {
      auto found =
          collection->search_ids(request->vector, static_cast<std::size_t>(request->top_k));
      if (!found) return std::unexpected(HelvoDbError(std::move(found).error()));
      for (const auto& h : *found) hits.emplace_back(h.id, h.score);
    }
    // Commas go before every entry but the first: hits with ids 7 and 9 give
    // [{"id":7,"score":…},{"id":9,"score":…}], and no hits give []. The ids are integers and the
    // scores go through append_f32, so no string escaping is needed.
    std::string out = "[";
    for (std::size_t i = 0; i < hits.size(); ++i) {
      if (i != 0) out += ',';
      out += "{\"id\":" + std::to_string(hits[i].first) + ",\"score\":";
      records::json::append_f32(out, hits[i].second);
      out += '}';
    }
    out += ']';
    return out;
  }));
}

// Answers one response per search, in request order. The batch succeeds or fails as a whole: the
// first entry with a bad filter, a bad quality or a failed search ends it, and results already
// gathered are dropped.
CommandReply batch_search(CommandContext& call) {
  auto request = call.read<BatchSearchRequest>("request");
  if (!request) return std::move(request).error();
  const auto start = Clock::now();
  const auto& searches = request->searches;
  // The shared batch call below takes no quality, so a single entry that names one moves the
  // entire batch to one-by-one searches. It is false for an empty batch.
  const bool each =
      std::ranges::any_of(searches, [](const auto& s) { return s.quality.has_value(); });
  auto lists = call.with_database(
      [&](Database& db) -> HelvoDbResult<std::vector<std::vector<SearchResultRow>>> {
        auto collection = require_vector_collection(db, request->collection);
        if (!collection) return std::unexpected(std::move(collection).error());
        std::vector<std::vector<SearchResultRow>> out;
        out.reserve(searches.size());
        // Each entry keeps its own top_k here, so no trimming is needed afterwards. Entries
        // without a quality still pass through search_at_quality, which falls back to the plain
        // search for them.
        if (each) {
          for (const auto& s : searches) {
            auto filter = parse_filter_arg(s.filter);
            if (!filter) return std::unexpected(std::move(filter).error());
            auto quality = parse_quality_arg(s.quality);
            if (!quality) return std::unexpected(std::move(quality).error());
            auto found = search_at_quality(*collection, s.vector, s.top_k, *filter, *quality);
            if (!found) return std::unexpected(std::move(found).error());
            out.push_back(to_search_rows(std::move(*found)));
          }
          return out;
        }
        // queries and filters are parallel lists: entry i of both belongs to searches[i]. An entry
        // without a filter still pushes an empty optional, because skipping it would shift later
        // filters onto the wrong queries.
        std::vector<std::vector<float>> queries;
        std::vector<std::optional<helvodb::Filter>> filters;
        queries.reserve(searches.size());
        filters.reserve(searches.size());
        // The batch call takes one k for all queries, so the largest top_k is used. The starting
        // value of 10 matters only for an empty batch, where the loop never runs; otherwise 0 lets
        // the maximum come from the entries alone, so a batch whose entries all ask for 5 searches
        // with 5.
        std::uint64_t k = searches.empty() ? 10 : 0;
        for (const auto& s : searches) {
          auto filter = parse_filter_arg(s.filter);
          if (!filter) return std::unexpected(std::move(filter).error());
          queries.push_back(s.vector);
          filters.push_back(std::move(*filter));
          k = std::max(k, s.top_k);
        }
        auto found = collection->batch_search(queries, static_cast<std::size_t>(k), filters);
        if (!found) return std::unexpected(HelvoDbError(std::move(found).error()));
        for (std::size_t i = 0; i < searches.size() && i < found->size(); ++i) {
          auto& rows = (*found)[i];
          // Undoes the shared k. With top_k values of 5 and 20, both queries ran with 20, so the
          // first list is cut to its first 5 rows and the second stays as it is. A list that is
          // already shorter is left alone.
          if (rows.size() > searches[i].top_k)
            rows.resize(static_cast<std::size_t>(searches[i].top_k));
          out.push_back(to_search_rows(std::move(rows)));
        }
        return out;
      });
  if (!lists) return error_reply(std::move(lists).error());
  // Measured once for the whole batch, so every response carries the same total time, not the time
  // of its own search.
  const double timing = elapsed_ms(start);
  std::string out = "[";
  for (std::size_t i = 0; i < lists->size(); ++i) {
    if (i != 0) out += ',';
    append_search_response(out, (*lists)[i], timing);
  }
  out += ']';
  return json_reply(std::move(out));
}

// The clock starts after the filter is parsed, so unlike in search the reported time leaves filter
// parsing out. Inside the callback the collection lookup is the only step that returns an error.
CommandReply text_search(CommandContext& call) {
  auto request = call.read<TextSearchRequest>("request");
  if (!request) return std::move(request).error();
  auto filter = parse_filter_arg(request->filter);
  if (!filter) return error_reply(std::move(filter).error());
  const auto start = Clock::now();
  auto rows = call.with_database([&](Database& db) -> HelvoDbResult<std::vector<SearchResultRow>> {
    auto collection = require_vector_collection(db, request->collection);
    if (!collection) return std::unexpected(std::move(collection).error());
    const auto k = static_cast<std::size_t>(request->top_k);
    return to_search_rows(*filter ? collection->text_search_filtered(request->query, k, **filter)
                                  : collection->text_search(request->query, k));
  });
  if (!rows) return error_reply(std::move(rows).error());
  return json_reply(search_response(*rows, elapsed_ms(start)));
}

CommandReply hybrid_search(CommandContext& call) {
  auto request = call.read<HybridSearchRequest>("request");
  if (!request) return std::move(request).error();
  auto filter = parse_filter_arg(request->filter);
  if (!filter) return error_reply(std::move(filter).error());
  const auto start = Clock::now();
  auto rows = call.with_database([&](Database& db) -> HelvoDbResult<std::vector<SearchResultRow>> {
    auto collection = require_vector_collection(db, request->collection);
    if (!collection) return std::unexpected(std::move(collection).error());
    const auto k = static_cast<std::size_t>(request->top_k);
    // The two calls differ only in the trailing filter, so a change to the weight or to any other
    // shared argument has to be made in both.
    auto found =
        *filter ? collection->hybrid_search_filtered(request->vector, request->query, k,
                                                     request->vector_weight, std::nullopt, **filter)
                : collection->hybrid_search(request->vector, request->query, k,
                                            request->vector_weight, std::nullopt);
    if (!found) return std::unexpected(HelvoDbError(std::move(found).error()));
    return to_search_rows(std::move(*found));
  });
  if (!rows) return error_reply(std::move(rows).error());
  return json_reply(search_response(*rows, elapsed_ms(start)));
}

CommandReply multi_query_search(CommandContext& call) {
  auto request = call.read<MultiQuerySearchRequest>("request");
  if (!request) return std::move(request).error();
  const auto start = Clock::now();
  // The fusion strategy is parsed before the filter, so when both are malformed the caller sees
  // the fusion error.
  auto strategy = parse_fusion_strategy(request->fusion, request->fusion_params);
  if (!strategy) return error_reply(std::move(strategy).error());
  auto filter = parse_filter_arg(request->filter);
  if (!filter) return error_reply(std::move(filter).error());
  auto rows = call.with_database([&](Database& db) -> HelvoDbResult<std::vector<SearchResultRow>> {
    auto collection = require_vector_collection(db, request->collection);
    if (!collection) return std::unexpected(std::move(collection).error());
    // Here the filter goes in as a pointer to its condition, with null standing for no filter. The
    // pointer refers into the filter local to the handler, which outlives the callback, so it
    // stays valid for the whole search.
    auto found =
        collection->multi_query_search(request->vectors, static_cast<std::size_t>(request->top_k),
                                       *strategy, *filter ? &(*filter)->condition : nullptr);
    if (!found) return std::unexpected(HelvoDbError(std::move(found).error()));
    return to_search_rows(std::move(*found));
  });
  if (!rows) return error_reply(std::move(rows).error());
  return json_reply(search_response(*rows, elapsed_ms(start)));
}

}  // namespace

// The handlers have internal linkage, so this table is how code outside the file reaches them. A
// new search command needs an entry here as well as its function.
void register_search_commands(CommandTable& table) {
  table.add("search", search);
  table.add("search_ids", search_ids);
  table.add("batch_search", batch_search);
  table.add("text_search", text_search);
  table.add("hybrid_search", hybrid_search);
  table.add("multi_query_search", multi_query_search);
}

}  // namespace tavlo::helvodb_commands
