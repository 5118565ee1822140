// Points of a vector collection: write with vectors, write payloads, read by id, delete by id,
// and page through them in id order. The two writes announce themselves to the UI.

#include <utility>

#include "helvodb_commands/answers.h"
#include "helvodb_commands/command_families.h"
#include "helvodb_commands/command_helpers.h"

namespace tavlo::helvodb_commands {

namespace {

using helvodb::Database;

CommandReply upsert(CommandContext& call) {
  auto request = call.read<UpsertRequest>("request");
  if (!request) return std::move(request).error();
  const std::uint64_t count = request->points.size();
  std::vector<helvodb::Point> points;
  points.reserve(request->points.size());
  for (PointInput& p : request->points) {
    points.push_back({p.id, std::move(p.vector), std::move(p.payload), std::nullopt});
  }
  auto written = call.with_database([&](Database& db) -> HelvoDbResult<void> {
    auto collection = require_vector_collection(db, request->collection);
    if (!collection) return std::unexpected(std::move(collection).error());
    if (auto done = collection->upsert(std::move(points)); !done) {
      return std::unexpected(HelvoDbError(std::move(done).error()));
    }
    return {};
  });
  if (!written) return error_reply(std::move(written).error());
  call.emit_collection_updated(request->collection, "upsert", count);
  return json_reply(std::to_string(count));
}

CommandReply upsert_metadata(CommandContext& call) {
  auto request = call.read<UpsertMetadataRequest>("request");
  if (!request) return std::move(request).error();
  const std::uint64_t count = request->points.size();
  std::vector<helvodb::Point> points;
  points.reserve(request->points.size());
  for (MetadataPointInput& p : request->points) {
    points.push_back({p.id, {}, std::move(p.payload), std::nullopt});
  }
  auto written = call.with_database([&](Database& db) -> HelvoDbResult<void> {
    auto collection = require_vector_collection(db, request->collection);
    if (!collection) return std::unexpected(std::move(collection).error());
    if (auto done = collection->upsert_metadata(points); !done) {
      return std::unexpected(HelvoDbError(std::move(done).error()));
    }
    return {};
  });
  if (!written) return error_reply(std::move(written).error());
  call.emit_collection_updated(request->collection, "upsert_metadata", count);
  return json_reply(std::to_string(count));
}

CommandReply get_points(CommandContext& call) {
  auto request = call.read<GetPointsRequest>("request");
  if (!request) return std::move(request).error();
  return answer(call.with_database([&](Database& db) -> HelvoDbResult<std::string> {
    auto collection = require_vector_collection(db, request->collection);
    if (!collection) return std::unexpected(std::move(collection).error());
    const std::vector<std::optional<helvodb::Point>> found = collection->get_points(request->ids);
    std::string out = "[";
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (i != 0) out += ',';
      if (found[i]) {
        append_point_output(out, *found[i]);
      } else {
        out += "null";
      }
    }
    out += ']';
    return out;
  }));
}

CommandReply delete_points(CommandContext& call) {
  auto request = call.read<DeletePointsRequest>("request");
  if (!request) return std::move(request).error();
  return answer(call.with_database([&](Database& db) -> HelvoDbResult<std::string> {
    auto collection = require_vector_collection(db, request->collection);
    if (!collection) return std::unexpected(std::move(collection).error());
    if (auto done = collection->delete_points(request->ids); !done) {
      return std::unexpected(HelvoDbError(std::move(done).error()));
    }
    return std::string("null");
  }));
}

CommandReply scroll_collection(CommandContext& call) {
  auto request = call.read<ScrollRequest>("request");
  if (!request) return std::move(request).error();
  auto filter = parse_filter_arg(request->filter);
  if (!filter) return error_reply(std::move(filter).error());
  return answer(call.with_database([&](Database& db) -> HelvoDbResult<std::string> {
    auto collection = require_vector_collection(db, request->collection);
    if (!collection) return std::unexpected(std::move(collection).error());
    auto page = collection->scroll(static_cast<std::size_t>(request->batch_size), request->cursor,
                                   *filter ? &**filter : nullptr);
    if (!page) return std::unexpected(HelvoDbError(std::move(page).error()));
    std::string out = "{\"points\":[";
    for (std::size_t i = 0; i < page->points.size(); ++i) {
      if (i != 0) out += ',';
      append_point_output(out, page->points[i]);
    }
    out += ']';
    if (page->next_cursor) out += ",\"nextCursor\":" + std::to_string(*page->next_cursor);
    out += '}';
    return out;
  }));
}

}  // namespace

void register_point_commands(CommandTable& table) {
  table.add("upsert", upsert);
  table.add("upsert_metadata", upsert_metadata);
  table.add("get_points", get_points);
  table.add("delete_points", delete_points);
  table.add("scroll_collection", scroll_collection);
}

}  // namespace tavlo::helvodb_commands
