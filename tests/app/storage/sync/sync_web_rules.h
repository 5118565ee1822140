#pragma once
// The web page rules as the sync run hands them to the applying of remote bundles.

#include <string>
#include <string_view>

#include "app/storage/sync/pairing_decision.h"
#include "app/web/web_files.h"
#include "base/error.h"

namespace tavlo::app::sync_testing {

inline WebTextRules web_rules() {
  return {[](std::string_view path, std::string_view markdown) -> Result<void> {
            TAVLO_TRY(check_web_text_path(path, markdown));
            return {};
          },
          [](std::string_view local, std::string_view incoming) {
            return merge_web_pairing_copy(local, incoming);
          }};
}

}  // namespace tavlo::app::sync_testing
