#include "app/commands/request_text.h"

#include "base/call_counts.h"
#include "records/json/text_reader.h"

namespace tavlo::app {

std::expected<records::json::Value, RequestTextError> parse_request_text(std::string_view text,
                                                                         std::uint64_t limit) {
  if (text.size() > limit) {
    return std::unexpected(RequestTextError{true, "the request is " + std::to_string(text.size()) +
                                                      " bytes, over the " + std::to_string(limit) +
                                                      "-byte limit of a command's request"});
  }
  count_call(CountedCall::command_request_parse);
  auto parsed = records::json::parse(text);
  if (!parsed) return std::unexpected(RequestTextError{false, parsed.error().text()});
  return std::move(*parsed);
}

}  // namespace tavlo::app
