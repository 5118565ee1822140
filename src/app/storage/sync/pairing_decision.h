#pragma once
// What a synchronised file becomes when this device and the shared Garden both hold it with
// different texts and no common history (a bootstrap met a note of its own). Neither side may
// simply win: both texts are kept as copies in "versions/originals", and the note becomes a
// pairing draft (the shared note carrying a pending decision with both sides) that the person
// resolves through review. A web text instead gets the incoming saved version appended.
//
// Runs under the note mutation gate and the sync gate that the exchange or the join holds; no
// locks here.

#include <functional>
#include <string>
#include <string_view>

#include "app/storage/garden/garden_root.h"
#include "app/storage/note_versions/note_version_store.h"
#include "app/storage/notes/valid_note.h"
#include "base/error.h"

namespace tavlo::app {

// The web page rules that sync applies to web texts. They belong to the web pages, which sit
// above this layer, so the caller hands them in (the sync run passes check_web_text_path and
// merge_web_pairing_copy). A missing rule refuses every web text rather than letting one
// through unchecked.
struct WebTextRules {
  // Nothing, or why `markdown` is not the web text that belongs at the web sync path `path`.
  std::function<Result<void>(std::string_view path, std::string_view markdown)> check_text;
  // The local web text with the incoming one appended for review, or why the two cannot merge.
  std::function<Result<std::string>(std::string_view local, std::string_view incoming)>
      merge_pairing_copy;
};

inline constexpr std::string_view kPairingChangedPath = "Pairing decision changed the note path";

// The text the file at `path` (normalised) and its sync document take instead of `local_text`
// and `incoming_text`. For a note: both texts copied, each side reconciled with the version
// history, the draft's sides kept as protected versions, and the draft rendered through the
// save rules; "Pairing decision changed the note path" when those would save it elsewhere. A
// decision either text still carries gives way to the new one (its sides stay as versions). Two
// texts of the same note that differ only in its update time answer `incoming_text`, nothing
// kept. The
// parser's, the note rules', the save rules' and the version store's texts pass through, as do
// those of the web rules for a web text; copies and versions written before a failure remain.
// The note file itself is never written here. `clock` stamps the draft and the versions (none:
// the wall clock). `incoming_note` is the incoming text's note when the caller has parsed it
// (its id is then the one check of the note's id); none: parsed here.
Result<std::string> apply_pairing_decision(const GardenRoot& garden, std::string_view path,
                                           std::string_view local_text,
                                           std::string_view incoming_text, const WebTextRules& web,
                                           const VersionClock& clock = {},
                                           const ValidNote* incoming_note = nullptr);

// The web rules' refusal when the caller gave none.
std::unexpected<Error> web_rules_missing();

}  // namespace tavlo::app
