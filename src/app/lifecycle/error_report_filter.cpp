/*
 * Reduces an error event to a new one built from allow lists, so a field that is not named here
 * drops out by default. The event's tag is first matched against the known diagnostic codes; a
 * match decides whether a message, fingerprint, detail tags and extra values are written at all.
 * Stack traces, at the top level and inside exceptions, go through the same frame scrubbing. The
 * input is only read.
 */
#include "app/lifecycle/error_report_filter.h"

#include <array>
#include <string>
#include <utility>

namespace tavlo::app {

namespace json = records::json;

namespace {

// Pairs a code with the fixed message that stands in for whatever message the event carried.
struct KnownCode {
  std::string_view code;
  std::string_view message;
};

constexpr std::array<KnownCode, 6> kKnownCodes{{
    {"sync.slow", "Sync attempt exceeded 30 seconds"},
    {"sync.failed", "Sync attempt failed"},
    {"sync.stalled", "Sync attempt is still pending after 30 seconds"},
    {"sync.recovered", "Sync recovered after failure"},
    {"sync.invalidPresence", "Sync presence state was rejected"},
    {"garden.movePending", "Garden move is still pending after 30 seconds"},
}};

constexpr std::array<std::string_view, 7> kFailureKinds{
    "relay", "network", "storage", "unknown", "integrity", "historyGap", "presenceState"};

constexpr std::array<std::string_view, 7> kStages{"copying",        "cleanup",    "verification",
                                                  "installation",   "inspection", "activation",
                                                  "waitingMutation"};

// Being listed is not enough for these: the value's type is checked as well when they are copied.
constexpr std::array<std::string_view, 11> kExtraKeys{
    "automatic",         "succeeded",        "duration_ms",        "consecutive_failures",
    "previous_failures", "uploaded_bundles", "downloaded_bundles", "changed_documents",
    "skipped_bundles",   "oversized_notes",  "unmerged_notes"};

// Copied whole, whatever their type or nesting, so a field belongs here only if its entire content
// may be passed on.
constexpr std::array<std::string_view, 6> kCopiedFields{"event_id", "timestamp",   "level",
                                                        "release",  "environment", "sdk"};

// The file name is left out on purpose of this list because it is not copied as it stands but cut
// to its last component.
constexpr std::array<std::string_view, 8> kFrameFields{
    "function",   "symbol",           "lineno",      "colno",
    "image_addr", "instruction_addr", "symbol_addr", "in_app"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view value) {
  for (std::string_view v : list)
    if (v == value) return true;
  return false;
}

// Answers null both for a value that is not an object and for a missing key, so callers need no
// type check before a lookup.
const json::Value* member(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.as_object().find(key) : nullptr;
}

// The text of tag `key` of the event, or nothing when missing or not a text.
const std::string* tag_text(const json::Value& event, std::string_view key) {
  const json::Value* tags = member(event, "tags");
  const json::Value* value = tags ? member(*tags, key) : nullptr;
  return value && value->is_string() ? &value->as_string() : nullptr;
}

// Cuts at either kind of slash: "/home/me/src/main.cpp" gives "main.cpp", so the folders, which
// may name a user, are dropped. A path without a slash is returned whole.
std::string_view base_name(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

json::Value scrub_frame(const json::Value& frame) {
  json::Object out;
  // A malformed frame becomes an empty object instead of vanishing, which keeps the number and
  // order of the frames.
  if (!frame.is_object()) return json::Value(std::move(out));
  for (std::string_view key : kFrameFields)
    if (const json::Value* v = member(frame, key)) out.set(std::string(key), *v);
  if (const json::Value* file = member(frame, "filename"); file && file->is_string())
    out.set("filename", json::Value(base_name(file->as_string())));
  return json::Value(std::move(out));
}

// The original type, value and mechanism are never read; fixed ones replace them, and only the
// stack trace is carried over, scrubbed.
json::Value scrub_exception(const json::Value& exception) {
  json::Object out;
  out.set("type", json::Value("panic"));
  out.set("value", json::Value(kWithheldPanicText));
  json::Object mechanism;
  mechanism.set("type", json::Value("panic"));
  mechanism.set("handled", json::Value(false));
  out.set("mechanism", json::Value(std::move(mechanism)));
  if (const json::Value* stack = member(exception, "stacktrace"); stack && stack->is_object())
    out.set("stacktrace", scrub_stacktrace(*stack));
  return json::Value(std::move(out));
}

}  // namespace

// Keeps nothing but the frames; when they are missing or not an array, the result still has an
// empty frames array.
json::Value scrub_stacktrace(const json::Value& stacktrace) {
  json::Array frames;
  if (const json::Value* in = member(stacktrace, "frames"); in && in->is_array())
    for (const json::Value& frame : in->as_array()) frames.push_back(scrub_frame(frame));
  json::Object out;
  out.set("frames", json::Value(std::move(frames)));
  return json::Value(std::move(out));
}

json::Value filter_error_report(const json::Value& event) {
  // Stays null for a missing, non-text or unlisted code; otherwise it points into the constant
  // table. From here on the table's text is used, not the event's.
  const KnownCode* known = nullptr;
  if (const std::string* code = tag_text(event, "diagnostic.code"))
    for (const KnownCode& k : kKnownCodes)
      if (k.code == *code) known = &k;

  json::Object out;
  for (std::string_view key : kCopiedFields)
    if (const json::Value* v = member(event, key)) out.set(std::string(key), *v);
  // Without a known code the report gets no message at all, since the event's own message is not
  // copied.
  if (known) out.set("message", json::Value(known->message));
  if (const json::Value* stack = member(event, "stacktrace"); stack && stack->is_object())
    out.set("stacktrace", scrub_stacktrace(*stack));

  json::Object tags;
  tags.set("runtime", json::Value("native"));
  tags.set("os", json::Value("linux"));
  // An unknown code loses all of this: with it go the fingerprint, the detail tags and the extra
  // values, leaving the two fixed tags.
  if (known) {
    tags.set("diagnostic.code", json::Value(known->code));
    out.set("fingerprint",
            json::Value(json::Array{json::Value("tavlo"), json::Value(known->code)}));
    // An unlisted kind or stage drops just that tag, and the rest of the report still goes
    // through.
    if (const std::string* kind = tag_text(event, "failure.kind");
        kind && listed(kFailureKinds, *kind))
      tags.set("failure.kind", json::Value(*kind));
    if (const std::string* stage = tag_text(event, "diagnostic.stage");
        stage && listed(kStages, *stage))
      tags.set("diagnostic.stage", json::Value(*stage));
    json::Object extra;
    if (const json::Value* in = member(event, "extra"); in && in->is_object()) {
      for (std::string_view key : kExtraKeys) {
        const json::Value* v = in->as_object().find(key);
        // Lets flags and counts through but no texts, objects or arrays, so free text can't enter
        // under a listed key.
        if (v && (v->is_bool() || v->type() == json::Value::Type::unsigned_integer))
          extra.set(std::string(key), *v);
      }
    }
    if (!extra.empty()) out.set("extra", json::Value(std::move(extra)));
  }
  out.set("tags", json::Value(std::move(tags)));

  if (const json::Value* exception = member(event, "exception")) {
    const json::Value* values = member(*exception, "values");
    // An exception without an array of values is dropped entirely. Otherwise each entry yields one
    // scrubbed entry, in the same order.
    if (values && values->is_array()) {
      json::Array scrubbed;
      for (const json::Value& e : values->as_array()) scrubbed.push_back(scrub_exception(e));
      json::Object list;
      list.set("values", json::Value(std::move(scrubbed)));
      out.set("exception", json::Value(std::move(list)));
    }
  }
  return json::Value(std::move(out));
}

}  // namespace tavlo::app
