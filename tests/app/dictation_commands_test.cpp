// The desktop answers of the dictation commands and the records they are built against.

#include "app/commands/dictation_commands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/commands/command_registry.h"
#include "command_test_support.h"

namespace tavlo::app {
namespace {

using testing::call_command;
using testing::call_with_payload;

// Expected wherever a case's arguments are accepted, so a case that ends in this text also shows
// that its arguments passed. The comparison is exact, down to the full stop.
constexpr const char* kAndroidOnly = "Dictation is available on Android only.";

// Each case sends one command through the full application registry. The order of the checks shows
// in the answers: if the platform were looked at first, the cases with bad arguments would also
// end in kAndroidOnly.
TEST(DictationCommands, DesktopAnswersAfterTheArgumentsPass) {
  const CommandRegistry registry = application_commands();
  // The registry is declared first so that it outlives the dispatcher built from it. The AppHandle
  // is left at its defaults, because no answer expected here depends on application state.
  Dispatcher dispatcher(registry, AppHandle{}, 2);
  struct Case {
    const char* command;
    const char* args;  // "" = no argument object
    const char* error;
  };
  // The afterSequence rows walk its limits: 9007199254740991 (2^53 - 1) passes, while 2^53 is
  // refused by the command's own rule although it fits 64 bits. Negative, fractional, quoted and
  // null values fail earlier, while the argument is read. The model rows show that modelId is
  // reported before language when both are absent, and that download_dictation_model accepts a
  // numeric language where select_dictation_model insists on having the key.
  const Case cases[] = {
      {"dictation_status", "", kAndroidOnly},
      {"dictation_status", R"({"anything":1})", kAndroidOnly},
      {"prepare_dictation", "{}", kAndroidOnly},
      {"start_dictation", "{}", kAndroidOnly},
      {"stop_dictation", "{}", kAndroidOnly},
      {"cancel_dictation", "{}", kAndroidOnly},
      {"dictation_models", "{}", kAndroidOnly},
      {"poll_dictation", R"({"afterSequence":0})", kAndroidOnly},
      {"poll_dictation", R"({"afterSequence":9007199254740991})", kAndroidOnly},
      {"poll_dictation", R"({"afterSequence":9007199254740992})",
       "Invalid dictation phrase acknowledgement."},
      {"poll_dictation", R"({"afterSequence":18446744073709551615})",
       "Invalid dictation phrase acknowledgement."},
      {"poll_dictation", R"({"afterSequence":-1})",
       "invalid args `afterSequence` for command `poll_dictation`: invalid value: integer `-1`, "
       "expected u64"},
      {"poll_dictation", R"({"afterSequence":1.5})",
       "invalid args `afterSequence` for command `poll_dictation`: invalid type: floating point "
       "`1.5`, expected u64"},
      {"poll_dictation", R"({"afterSequence":"3"})",
       "invalid args `afterSequence` for command `poll_dictation`: invalid type: string \"3\", "
       "expected u64"},
      {"poll_dictation", R"({"afterSequence":null})",
       "invalid args `afterSequence` for command `poll_dictation`: invalid type: null, expected "
       "u64"},
      {"poll_dictation", "{}",
       "invalid args `afterSequence` for command `poll_dictation`: command poll_dictation missing "
       "required key afterSequence"},
      {"select_dictation_model", R"({"modelId":"","language":""})", kAndroidOnly},
      {"select_dictation_model", R"({"modelId":"base"})",
       "invalid args `language` for command `select_dictation_model`: command "
       "select_dictation_model missing required key language"},
      {"select_dictation_model", "{}",
       "invalid args `modelId` for command `select_dictation_model`: command "
       "select_dictation_model missing required key modelId"},
      {"select_dictation_model", R"({"modelId":1,"language":"en"})",
       "invalid args `modelId` for command `select_dictation_model`: invalid type: integer `1`, "
       "expected a string"},
      {"download_dictation_model", R"({"modelId":"base","language":3})", kAndroidOnly},
      {"download_dictation_model", R"({"language":"en"})",
       "invalid args `modelId` for command `download_dictation_model`: command "
       "download_dictation_model missing required key modelId"},
  };
  for (const auto& c : cases) {
    // Several cases share a command, so the arguments are needed to tell which one failed.
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto out = call_command(dispatcher, c.command, c.args);
    // Stops here on an unexpected success, since there would be no error to read on the next line.
    ASSERT_FALSE(out.answer);
    EXPECT_EQ(out.answer.error(), c.error);
  }
  // Beyond 64 bits the number reads as a float, which is refused (its wording is the reader's).
  auto huge =
      call_command(dispatcher, "poll_dictation", R"({"afterSequence":18446744073709551616})");
  ASSERT_FALSE(huge.answer);
  // 18446744073709551616 is 2^64, one above the largest integer in the table. Only the text around
  // the printed number is compared, so its float formatting may vary.
  EXPECT_TRUE(huge.answer.error().starts_with(
      "invalid args `afterSequence` for command `poll_dictation`: invalid type: floating point"))
      << huge.answer.error();
  EXPECT_TRUE(huge.answer.error().ends_with(", expected u64"));

  // A bytes payload fails on the first key, naming it.
  auto out = call_with_payload(dispatcher, "poll_dictation", CommandPayload(RawBytes{"1"}));
  ASSERT_FALSE(out.answer);
  EXPECT_EQ(out.answer.error(),
            "invalid args `afterSequence` for command `poll_dictation`: command poll_dictation "
            "expected a value for key afterSequence but the IPC call used a bytes payload");
}

// A field that was not set leaves no key behind, not even a null, so a bare ready state is a
// single pair.
TEST(DictationRecords, StateWritesOnlyPresentFieldsInOrder) {
  DictationState ready;
  ready.state = DictationStatus::ready;
  EXPECT_EQ(dictation_state_to_json(ready), R"({"state":"ready"})");

  DictationState full;
  full.state = DictationStatus::transcribing;
  full.text = "halo";
  full.duration_seconds = 2.5;
  full.sequence = 3;
  // A false that was set must still be written. Dropping it would make "not listening" look the
  // same as "not stated".
  full.listening = false;
  full.ended_reason = DictationEndReason::backpressure;
  full.error = "mic";
  EXPECT_EQ(dictation_state_to_json(full),
            R"({"state":"transcribing","text":"halo","durationSeconds":2.5,"sequence":3,)"
            R"("listening":false,"endedReason":"backpressure","error":"mic"})");

  // JSON has no NaN or infinity, so a duration that is set but not finite becomes null. The key
  // stays, which keeps it distinct from a duration that was not set.
  DictationState odd;
  odd.state = DictationStatus::missing_model;
  odd.duration_seconds = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(dictation_state_to_json(odd), R"({"state":"missingModel","durationSeconds":null})");
  odd.duration_seconds = std::numeric_limits<double>::infinity();
  EXPECT_EQ(dictation_state_to_json(odd), R"({"state":"missingModel","durationSeconds":null})");
}

// An empty catalogue still writes "models":[], so a reader finds a list in both cases.
TEST(DictationRecords, CatalogueWritesModelsInOrder) {
  DictationModelCatalogue empty{"base", "auto", false, {}};
  EXPECT_EQ(dictation_models_to_json(empty),
            R"({"selectedId":"base","language":"auto","busy":false,"models":[]})");
  // The fields are filled by position. The last two flags differ, true for supportsIndonesian and
  // false for downloaded, so swapping them in the record or the writer would change the text.
  DictationModelCatalogue one{
      "small",
      "id",
      true,
      {DictationModel{"small", "Small", 1234, {"auto", "id", "en"}, true, false}}};
  EXPECT_EQ(dictation_models_to_json(one),
            R"({"selectedId":"small","language":"id","busy":true,"models":[{"id":"small",)"
            R"("name":"Small","bytes":1234,"languageOptions":["auto","id","en"],)"
            R"("supportsIndonesian":true,"downloaded":false}]})");
}

}  // namespace
}  // namespace tavlo::app
