// The filter every outgoing error report passes: it rebuilds the event from allow-lists.

#include "app/lifecycle/error_report_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/json/writer.h"
#include "support/json_text.h"

namespace tavlo::app {
namespace {

namespace json = records::json;
using testing::parse_json;

json::Value filtered(std::string_view event_json) {
  return filter_error_report(parse_json(event_json));
}

// A null pointer, which find() gives for an absent key, becomes an empty list. Keys keep the
// object's own order, and the expected lists below are sorted.
std::vector<std::string> keys_of(const json::Value* object) {
  std::vector<std::string> keys;
  if (object)
    for (const auto& [key, value] : object->as_object()) keys.push_back(key);
  return keys;
}

TEST(ErrorReportFilterTest, AKnownCodeKeepsItsAllowListedTagsAndCounters) {
  // The event mixes listed fields with personal ones such as user, breadcrumbs and a file path.
  // Its message is not passed through: the code sync.failed selects a fixed text and also sets the
  // fingerprint.
  const json::Value out = filtered(R"({
    "event_id": "0123456789abcdef0123456789abcdef", "timestamp": 1700000000.5, "level": "warning",
    "release": "tavlo-native@0.1.23", "environment": "alpha", "sdk": {"name": "tavlo"},
    "message": "sync of notes/Diary.md failed", "platform": "native", "logger": "sync",
    "tags": {"diagnostic.code": "sync.failed", "failure.kind": "relay", "note": "Diary"},
    "extra": {"consecutive_failures": 2, "path": "/home/me/Garden/notes/Diary.md"},
    "user": {"id": "me"}, "server_name": "laptop", "breadcrumbs": [{"message": "opened Diary"}],
    "contexts": {"os": {"name": "Linux"}}, "request": {"url": "https://relay.example.test"}
  })");
  // Comparing the whole text instead of single fields makes the test fail if one more field slips
  // through.
  EXPECT_EQ(json::to_text(out),
            R"({"environment":"alpha","event_id":"0123456789abcdef0123456789abcdef",)"
            R"("extra":{"consecutive_failures":2},"fingerprint":["tavlo","sync.failed"],)"
            R"("level":"warning","message":"Sync attempt failed","release":"tavlo-native@0.1.23",)"
            R"("sdk":{"name":"tavlo"},"tags":{"diagnostic.code":"sync.failed",)"
            R"("failure.kind":"relay","os":"linux","runtime":"native"},"timestamp":1700000000.5})");
}

TEST(ErrorReportFilterTest, TagValuesOutsideTheListsAreDropped) {
  struct Case {
    const char* tags;
    std::vector<std::string> kept;
  };
  // Values must match in case and type: copying is kept, Copying is not, and the number 7 is
  // dropped like the unlisted disk. A refused value removes its own tag, while the code and the
  // fixed os and runtime tags stay.
  const std::vector<Case> cases = {
      {R"({"diagnostic.code":"garden.movePending","diagnostic.stage":"copying"})",
       {"diagnostic.code", "diagnostic.stage", "os", "runtime"}},
      {R"({"diagnostic.code":"garden.movePending","diagnostic.stage":"Copying"})",
       {"diagnostic.code", "os", "runtime"}},
      {R"({"diagnostic.code":"sync.failed","failure.kind":"disk"})",
       {"diagnostic.code", "os", "runtime"}},
      {R"({"diagnostic.code":"sync.failed","failure.kind":7})",
       {"diagnostic.code", "os", "runtime"}},
  };
  for (const Case& c : cases) {
    const json::Value out = filtered(std::string(R"({"tags":)") + c.tags + "}");
    EXPECT_EQ(keys_of(out.find("tags")), c.kept) << c.tags;
  }
}

TEST(ErrorReportFilterTest, ExtraValuesMustBeBooleansOrNonNegativeIntegers) {
  struct Case {
    const char* value;
    bool kept;
  };
  // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value, so the check must not
  // read it as negative or as a fraction. Digits inside quotes are still a string and are dropped.
  const std::vector<Case> cases = {{"0", true},     {"false", true}, {"18446744073709551615", true},
                                   {"-1", false},   {"1.5", false},  {"\"12\"", false},
                                   {"null", false}, {"[1]", false},  {"{\"a\":1}", false}};
  for (const Case& c : cases) {
    // The automatic counter is valid in each case, so extra exists even when duration_ms is
    // dropped and the lookups below can dereference it. It also shows that a bad value leaves its
    // neighbour alone.
    const json::Value out =
        filtered(std::string(R"({"tags":{"diagnostic.code":"sync.slow"},"extra":{"duration_ms":)") +
                 c.value + R"(,"automatic":false}})");
    EXPECT_EQ(out.find("extra")->find("duration_ms") != nullptr, c.kept) << c.value;
    EXPECT_EQ(out.find("extra")->find("automatic")->as_bool(), false);
  }
}

TEST(ErrorReportFilterTest, AnUnknownCodeLeavesOnlyTheFixedTags) {
  // The codes are pasted in as raw JSON, so the first two are strings and 3 is a number. Without a
  // known code there is no message, fingerprint or extra; even automatic goes, which the test
  // above keeps under sync.slow.
  for (const char* code : {R"("sync.unknown")", R"("SYNC.FAILED")", "3"}) {
    const json::Value out = filtered(std::string(R"({"level":"error","tags":{"diagnostic.code":)") +
                                     code + R"(},"extra":{"automatic":true}})");
    EXPECT_EQ(json::to_text(out), R"({"level":"error","tags":{"os":"linux","runtime":"native"}})")
        << code;
  }
  EXPECT_EQ(json::to_text(filtered("{}")), R"({"tags":{"os":"linux","runtime":"native"}})");
}

TEST(ErrorReportFilterTest, CrashReportsLoseTheirTextsAndPaths) {
  // The x delimiter is needed because the text has a closing parenthesis and a quote after
  // save(secret, which would end a plain raw string.
  const json::Value out = filtered(R"x({"exception":{"values":[{
    "type": "std::runtime_error", "value": "cannot save \"Dear diary, today...\" to notes/d.md",
    "module": "tavlo", "mechanism": {"type": "generic", "handled": true, "description": "d",
                                     "help_link": "https://x", "synthetic": true, "data": {"a": 1}},
    "raw_stacktrace": {"frames": []},
    "stacktrace": {"frames_omitted": [1, 2], "registers": {"rip": "0x1"}, "frames": [
      {"function": "tavlo::save", "filename": "src/app/note_store.cpp", "abs_path":
       "/home/me/tavlo/src/app/note_store.cpp", "lineno": 12, "colno": 3, "in_app": true,
       "module": "m", "package": "/usr/lib/x.so", "context_line": "save(secret)",
       "pre_context": ["a"], "post_context": ["b"], "vars": {"text": "secret"},
       "instruction_addr": "0x10", "addr_mode": "abs"},
      {"function": "main", "filename": "C:\\src\\app\\main.cpp"},
      {"function": "f", "filename": "dir/"}]}}]}})x");
  // Type, value and mechanism become constants, so handled turns from true to false. A filename is
  // cut to what follows its last slash or backslash: the Windows path gives main.cpp, and dir/
  // gives an empty string instead of losing the key.
  EXPECT_EQ(json::to_text(*out.find("exception")),
            R"({"values":[{"mechanism":{"handled":false,"type":"panic"},"stacktrace":{"frames":[)"
            R"({"colno":3,"filename":"note_store.cpp","function":"tavlo::save",)"
            R"("in_app":true,"instruction_addr":"0x10","lineno":12},)"
            R"({"filename":"main.cpp","function":"main"},{"filename":"","function":"f"}]},)"
            R"x("type":"panic","value":"Native panic (payload withheld)"}]})x");
}

TEST(ErrorReportFilterTest, TopLevelStackTracesAreScrubbedToo) {
  // Here the frames sit at the root of the event, not inside an exception. The same cut turns
  // /a/b.cpp into b.cpp, and abs_path and registers go.
  const json::Value out = filtered(
      R"({"tags":{"diagnostic.code":"sync.invalidPresence"},"stacktrace":{"registers":{},)"
      R"("frames":[{"instruction_addr":"0x1","abs_path":"/a/b.cpp","filename":"/a/b.cpp"}]}})");
  EXPECT_EQ(json::to_text(*out.find("stacktrace")),
            R"({"frames":[{"filename":"b.cpp","instruction_addr":"0x1"}]})");
  // The input has no message, so this text comes from the code alone.
  EXPECT_EQ(out.find("message")->as_string(), "Sync presence state was rejected");
}

}  // namespace
}  // namespace tavlo::app
