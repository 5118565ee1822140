#pragma once
// A command's request text: the JSON of its arguments as the window's bridge (app/shell) or
// tavlo-invoke receives it. Its length is checked before it is parsed, so an absurd request
// costs a comparison, not the memory of parsing it; a parse is counted
// (CountedCall::command_request_parse).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_read.h"
#include "records/json/value.h"

namespace tavlo::app {

// The most a note's text grows as a JSON string: a control character is sent as "\u00NN" (the
// writers here and the page's JSON.stringify alike).
inline constexpr std::uint64_t kJsonTextGrowth = 6;
// The note texts the largest request carries, the editor's save: the note's content, the file
// text the edit started from, the editor's document (its history's "doc") and the undo history,
// which the editing-history record holds within the room of one text.
inline constexpr std::uint64_t kRequestNoteTexts = 4;
// Room for the rest of a request: the note's id, title and options, the file signature, the
// version to restore.
inline constexpr std::uint64_t kRequestOtherBytes = 1024 * 1024;
// The longest request text any command accepts: the editor's save of the largest note Tavlo
// writes, every text of it escaped at the longest, still fits.
inline constexpr std::uint64_t kCommandRequestLimit =
    kNoteFileBytes * kJsonTextGrowth * kRequestNoteTexts + kRequestOtherBytes;

// Why a request text was not read: too long (refused unparsed: "the request is {bytes} bytes,
// over the {limit}-byte limit of a command's request") or not JSON (the JSON reader's error text).
struct RequestTextError {
  bool too_large = false;
  std::string reason;
};

// The request's arguments: refused unparsed when the text is longer than `limit`, else parsed
// (and counted).
std::expected<records::json::Value, RequestTextError> parse_request_text(
    std::string_view text, std::uint64_t limit = kCommandRequestLimit);

}  // namespace tavlo::app
