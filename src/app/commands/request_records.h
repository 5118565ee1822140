#pragma once
// Request records of the commands whose bodies live in the dispatcher, and of the readers that
// several commands share. Each is read from the argument key "request" as a JSON object (by the
// camelCase field names; other keys are ignored) or as an array of the fields in order.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "app/commands/argument_reader.h"
#include "records/record.h"

namespace tavlo::app {

class CommandRegistry;

struct LoadNoteRequest {
  std::string date;

  static constexpr std::string_view record_name = "LoadNoteRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("date", &LoadNoteRequest::date));
  }
};

struct TrashNoteRequest {
  std::string id;  // a note identity

  static constexpr std::string_view record_name = "TrashNoteRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("id", &TrashNoteRequest::id));
  }
};

struct RestoreNoteRequest {
  std::string id;  // a Trash entry identity

  static constexpr std::string_view record_name = "RestoreNoteRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("id", &RestoreNoteRequest::id));
  }
};

struct DismissGardenDestinationRequest {
  std::string selection_id;

  static constexpr std::string_view record_name = "DismissGardenDestinationRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(
        records::required("selectionId", &DismissGardenDestinationRequest::selection_id));
  }
};

struct ListNoteVersionsRequest {
  std::string id;  // a note identity

  static constexpr std::string_view record_name = "ListNoteVersionsRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("id", &ListNoteVersionsRequest::id));
  }
};

struct LoadNoteByIdRequest {
  std::string id;

  static constexpr std::string_view record_name = "LoadNoteByIdRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("id", &LoadNoteByIdRequest::id));
  }
};

struct RepositoryIdRequest {
  std::string repository_id;

  static constexpr std::string_view record_name = "RepositoryIdRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("repositoryId", &RepositoryIdRequest::repository_id));
  }
};

struct PageRequest {
  std::string id;
  std::optional<std::string> snapshot_id;

  static constexpr std::string_view record_name = "PageRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("id", &PageRequest::id),
                           records::optional("snapshotId", &PageRequest::snapshot_id));
  }
};

// The shared readers: the argument "request" of `request` (the whole invalid-args text on a
// fault), each used the same way by every command that takes the record.
inline std::expected<RepositoryIdRequest, std::string> repository_id_request_from_json(
    const CommandRequest& request) {
  return read_argument<RepositoryIdRequest>(request, "request");
}
inline std::expected<ListNoteVersionsRequest, std::string> list_note_versions_request_from_json(
    const CommandRequest& request) {
  return read_argument<ListNoteVersionsRequest>(request, "request");
}
inline std::expected<LoadNoteByIdRequest, std::string> load_note_by_id_request_from_json(
    const CommandRequest& request) {
  return read_argument<LoadNoteByIdRequest>(request, "request");
}
inline std::expected<PageRequest, std::string> page_request_from_json(
    const CommandRequest& request) {
  return read_argument<PageRequest>(request, "request");
}

// Until their bodies land, the commands taking these records read them fully and then answer
// "Command {name} is not available yet".
void register_request_scaffolds(CommandRegistry& registry);

}  // namespace tavlo::app
