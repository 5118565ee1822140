/*
 * Hands both directions to the templates in record_json.h, which take the key names, the required
 * check and the variant spellings from the record's own declaration.
 */
#include "records/garden/lifecycle_completion.h"

#include "records/json/record_json.h"

namespace tavlo::records {

std::expected<LifecycleCompletion, ReadError> lifecycle_completion_from_json(
    std::string_view payload) {
  return json::read_json<LifecycleCompletion>(payload);
}

std::string lifecycle_completion_to_json(const LifecycleCompletion& completion) {
  return json::to_json(completion);
}

}  // namespace tavlo::records
