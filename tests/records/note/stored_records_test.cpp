// Trash entries, version manifests, file versions, editing-history files, save requests,
// scoped-write journals and emergency drafts.

#include <gtest/gtest.h>

#include "base/hash.h"
#include "records/json/text_reader.h"
#include "records/note/draft_records.h"
#include "records/note/editing_history_records.h"
#include "records/note/revision_records.h"
#include "records/note/trash_entry_records.h"
#include "support/json_text.h"
#include "support/read_errors.h"

namespace tavlo::records {
namespace {

using domain::NoteKind;
using domain::RevisionSource;

using tavlo::testing::parse_json;

// The pointers are borrowed. A text built at run time has to live in a variable that outlasts the
// table, as the draft test does with its array of strings.
struct ErrorCase {
  const char* text;
  ReadErrorKind kind;
  const char* message;  // the message without path and position; null: kind only
};

template <class Read>
void expect_errors(std::span<const ErrorCase> cases, Read read) {
  // The reader comes in as a callable taking a C string, so YAML readers and readers that need a
  // parsed JSON value first can share this loop. A failed case does not stop the ones after it,
  // and the offending text is printed with the failure.
  for (const auto& c : cases) {
    auto result = read(c.text);
    EXPECT_TRUE(tavlo::testing::refused_with(result, c.kind, c.message)) << c.text;
  }
}

// ---------------------------------------------------------------- trash entry

const char kTrashYaml[] =
    "id: '0190a7c4-0000-7000-8000-000000000000'\nnoteId: plan\ntitle: '12'\nkind: note\n"
    "trashedAt: '2024-06-01T12:00:00Z'\n";

TEST(TrashEntry, RoundTripsInBothForms) {
  domain::TrashEntry entry{"0190a7c4-0000-7000-8000-000000000000", "plan", "12", NoteKind::note,
                           "2024-06-01T12:00:00Z"};
  // The title 12 is quoted in the expected text because a bare 12 would be a number to a YAML
  // reader. The comparison is byte for byte, so key order and quoting style are part of the stored
  // form.
  EXPECT_EQ(trash_entry_to_yaml(entry), kTrashYaml);
  auto back = trash_entry_from_yaml(kTrashYaml);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, entry);
  // An empty title is still a title: the JSON form writes "" and keeps the key.
  entry.title = "";
  entry.kind = NoteKind::daily;
  EXPECT_EQ(trash_entry_to_json(entry),
            R"({"id":"0190a7c4-0000-7000-8000-000000000000","noteId":"plan","title":"",)"
            R"("kind":"daily","trashedAt":"2024-06-01T12:00:00Z"})");
}

TEST(TrashEntry, LenientWhereTheRecordIsAndStrictElsewhere) {
  // A bare 12 is taken as the text "12", and the tag !daily names the kind without any value after
  // it. The unknown key is skipped together with its tags, anchor and alias. The << key is not
  // merged, so id stays e and does not become other.
  auto read = trash_entry_from_yaml(
      "id: e\nnoteId: n\ntitle: 12\nkind: !daily\ntrashedAt: t\n"
      "extra: !tag {deep: [!x 1, &a b, *a]}\n<<: {id: other}\n");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->title, "12");
  EXPECT_EQ(read->kind, NoteKind::daily);
  EXPECT_EQ(read->id, "e");
  // An empty text counts as a record without fields and fails on id, while an explicit ~ is a unit
  // value of the wrong type. A ~ given as kind is reported by its spelling as an unknown variant.
  // In the last case the first document is incomplete, and that error comes before any complaint
  // about the second document.
  const ErrorCase cases[] = {
      {"", ReadErrorKind::missing_key, "missing field `id`"},
      {"id: e\nnoteId: n\ntitle: t\nkind: note\n", ReadErrorKind::missing_key,
       "missing field `trashedAt`"},
      {"id: e\nnoteId: n\ntitle: t\nkind:\ntrashedAt: t\n", ReadErrorKind::unknown_variant,
       nullptr},
      {"id: e\nnoteId: n\ntitle: t\nkind: ~\ntrashedAt: t\n", ReadErrorKind::unknown_variant,
       "unknown variant `~`, expected `daily` or `note`"},
      {"id: e\nid: e\n", ReadErrorKind::duplicate_key, "duplicate field `id`"},
      {"id: [e]\n", ReadErrorKind::invalid_type, "invalid type: sequence, expected a string"},
      {"- id\n", ReadErrorKind::invalid_type, "invalid type: sequence, expected struct TrashEntry"},
      {"~\n", ReadErrorKind::invalid_type, "invalid type: unit value, expected struct TrashEntry"},
      {"id: e\n---\nid: f\n", ReadErrorKind::missing_key, nullptr},
  };
  expect_errors(cases, [](const char* t) { return trash_entry_from_yaml(t); });
  // Here the first document is complete, so the reader gets as far as noticing the second one and
  // refuses the pair.
  auto two = trash_entry_from_yaml(std::string(kTrashYaml) + "---\n" + kTrashYaml);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().kind, ReadErrorKind::more_than_one_document);
}

// ---------------------------------------------------------------- revisions

TEST(RevisionManifest, ReadsDefaultsAndWritesThemOut) {
  // The first entry leaves out boundary and source to test their defaults, false and none. The
  // second checks that 0x10 is read as 16 and that an unknown key is skipped. A source may be
  // given as a tag or as a plain word, and both must give the same value.
  auto refs = revision_refs_from_yaml_str(
      "- revision: a\n  recordedAt: -1\n  protected: True\n"
      "- revision: b\n  recordedAt: 0x10\n  protected: false\n  boundary: true\n"
      "  source: !restored_version\n  other: [1]\n"
      "- {revision: c, recordedAt: 3, protected: false, source: restored_version}\n");
  ASSERT_TRUE(refs) << refs.error().text();
  ASSERT_EQ(refs->size(), 3u);
  EXPECT_EQ((*refs)[0], (domain::RevisionRef{"a", -1, true, false, std::nullopt}));
  EXPECT_EQ((*refs)[1].source, RevisionSource::restored_version);
  EXPECT_EQ((*refs)[1].recorded_at, 16);
  EXPECT_EQ((*refs)[2].source, (*refs)[1].source);
  std::string written = revision_refs_to_yaml(*refs);
  // The default boundary is written out although the input lacked it, whereas an absent source
  // leaves no line. Cutting at the second entry shows the first one whole.
  EXPECT_EQ(written.substr(0, written.find("- revision: b")),
            "- revision: a\n  recordedAt: -1\n  protected: true\n  boundary: false\n");
  auto again = revision_refs_from_yaml_str(written);
  ASSERT_TRUE(again);
  // Writing fills in defaults, so the text may differ from the input, but the values read back
  // must be equal.
  EXPECT_EQ(*again, *refs);
  EXPECT_EQ(revision_refs_to_yaml({}), "[]\n");
  // Written entry by entry (and again from the entries kept), the list is the same bytes as
  // the whole list written at once: revisions of digits only are quoted, sources named.
  std::vector<domain::RevisionRef> list = *refs;
  // A revision of 64 sevens would look like a number if it stood bare, so the entry writer has to
  // quote it just as the general YAML writer does.
  list.push_back(
      {std::string(64, '7'), 1'735'689'600'000, false, true, RevisionSource::before_pairing});
  // This revision has the look of a hexadecimal number, the form in which 0x10 was read as 16
  // above, so it is another text on which the two writers could part ways.
  list.push_back({"0x1F", 5, true, true, std::nullopt});
  // A repeated entry must be written twice; equal entries are not merged.
  list.push_back(list.front());
  const std::string whole = yaml::write_yaml(list);
  EXPECT_EQ(revision_refs_to_yaml(list), whole);
  EXPECT_EQ(revision_refs_to_yaml(list), whole);
  // Changing one field after two writes checks that no earlier text of this entry is reused. The
  // copy at the end of the list is still protected, so the two entries that were equal must now
  // come out differently.
  list[0].is_protected = false;
  EXPECT_EQ(revision_refs_to_yaml(list), yaml::write_yaml(list));
  // An empty file, a bare document marker and an explicit empty list all mean no revisions, and
  // none of them is an error.
  for (const char* empty : {"", "---\n", "[]\n"}) {
    auto none = revision_refs_from_yaml_str(empty);
    ASSERT_TRUE(none) << empty;
    EXPECT_TRUE(none->empty());
  }
}

TEST(RevisionManifest, Errors) {
  // Source names are case-sensitive, and a source tag must not carry a value. The word yes is not
  // a boolean here, although True was accepted above. Required fields are missed in the order
  // revision, recordedAt, protected. An entry must be a mapping, so a list of its values in the
  // right order is still refused.
  const ErrorCase cases[] = {
      {"- {revision: a, recordedAt: 1, protected: true, source: Restored_version}\n",
       ReadErrorKind::unknown_variant,
       "unknown variant `Restored_version`, expected one of `before_pairing`, `shared_garden`, "
       "`pairing_resolution`, `before_restore`, `restored_version`"},
      {"- {revision: a, recordedAt: 1, protected: true, source: [x]}\n",
       ReadErrorKind::invalid_type, nullptr},
      {"- {revision: a, recordedAt: 1, protected: true, source: !before_restore x}\n",
       ReadErrorKind::invalid_value, nullptr},
      {"- {recordedAt: 1}\n", ReadErrorKind::missing_key, "missing field `revision`"},
      {"- {revision: a}\n", ReadErrorKind::missing_key, "missing field `recordedAt`"},
      {"- {revision: a, recordedAt: 1}\n", ReadErrorKind::missing_key, "missing field `protected`"},
      {"- {revision: a, recordedAt: 1.5, protected: true}\n", ReadErrorKind::invalid_type, nullptr},
      {"- {revision: a, recordedAt: 1, protected: yes}\n", ReadErrorKind::invalid_type, nullptr},
      {"revision: a\n", ReadErrorKind::invalid_type, nullptr},
      {"- [a, 1, true]\n", ReadErrorKind::invalid_type,
       "invalid type: sequence, expected struct RevisionRef"},
  };
  expect_errors(cases, [](const char* t) { return revision_refs_from_yaml_str(t); });
}

TEST(RevisionManifest, IdentityCheck) {
  auto ref = [](std::string revision) {
    return domain::RevisionRef{revision, 0, false, false, {}};
  };
  std::vector<domain::RevisionRef> refs;
  // With no entries there is nothing to be invalid, so an empty list passes.
  EXPECT_FALSE(has_invalid_revision_identity(refs));
  // A valid identity is 64 hexadecimal digits, in upper or lower case.
  refs.push_back(ref(std::string(64, 'A')));
  refs.push_back(ref(std::string(32, '0') + std::string(32, 'f')));
  EXPECT_FALSE(has_invalid_revision_identity(refs));
  // The bad values are one digit short, one digit long, and of the right length with a g in it. A
  // single bad entry after two good ones must be enough to make the check report true.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
    auto with_bad = refs;
    with_bad.push_back(ref(bad));
    EXPECT_TRUE(has_invalid_revision_identity(with_bad)) << bad;
  }
}

TEST(RevisionJson, SourceOnlyWhenPresent) {
  domain::RevisionRef plain{"r", 5, false, true, std::nullopt};
  // An absent source leaves out its key and is not written as null, unlike the signature of a file
  // version.
  EXPECT_EQ(revision_ref_to_json(plain),
            R"({"revision":"r","recordedAt":5,"protected":false,"boundary":true})");
  auto summary =
      note_version_summary({"r", -5, true, false, RevisionSource::shared_garden}, "T", "c");
  // The summary writes the revision's own keys first, with the source still in its place before
  // title and content.
  EXPECT_EQ(note_version_summary_to_json(summary),
            R"({"revision":"r","recordedAt":-5,"protected":true,"boundary":false,)"
            R"("source":"shared_garden","title":"T","content":"c"})");
  std::vector<domain::RevisionRef> refs{plain};
  EXPECT_EQ(revision_refs_to_json(refs), "[" + revision_ref_to_json(plain) + "]");
}

TEST(FileVersion, JsonAndYamlForms) {
  struct Case {
    const char* json;
    std::optional<std::string> signature;
  };
  // JSON allows two shapes, an object or an array holding the fields in order. A missing key, a
  // null and [null] all mean no signature, and an unknown key in the object is ignored.
  const Case ok[] = {{"{}", std::nullopt},
                     {R"({"signature":null})", std::nullopt},
                     {R"({"signature":"ab","x":1})", "ab"},
                     {R"(["ab"])", "ab"},
                     {"[null]", std::nullopt}};
  for (const auto& c : ok) {
    auto read = file_version_from_json(parse_json(c.json));
    ASSERT_TRUE(read) << c.json << read.error().text();
    EXPECT_EQ(read->signature, c.signature) << c.json;
  }
  // Null may stand for the signature but not for the whole record. The array shape needs exactly
  // one element, and its two length errors are worded differently: too short names the struct, too
  // long speaks of the array.
  const ErrorCase bad[] = {
      {"null", ReadErrorKind::invalid_type, "invalid type: null, expected struct FileVersion"},
      {"[]", ReadErrorKind::invalid_length,
       "invalid length 0, expected struct FileVersion with 1 element"},
      {R"(["a","b"])", ReadErrorKind::invalid_length,
       "invalid length 2, expected fewer elements in array"},
      {R"({"signature":1})", ReadErrorKind::invalid_type, nullptr},
  };
  expect_errors(bad, [](const char* t) { return file_version_from_json(parse_json(t)); });

  json::JsonWriter w;
  w.begin_object();
  // The function writes a key and its value into an object that is already open, so the caller has
  // to begin and end that object.
  file_version_to_json(w, FileVersion{});
  w.end_object();
  EXPECT_EQ(w.take(), R"({"fileVersion":{"signature":null}})");
  // In YAML an empty document is accepted as a version without a signature.
  for (const char* empty : {"", "signature:\n", "signature: ~\nother: [1]\n"}) {
    auto read = file_version_from_yaml(empty);
    ASSERT_TRUE(read) << empty;
    EXPECT_FALSE(read->signature);
  }
  // A repeated key is refused even for an optional field; the later value does not win.
  EXPECT_FALSE(file_version_from_yaml("signature: a\nsignature: b\n"));
}

// ---------------------------------------------------------------- editing history

TEST(EditingHistory, DefaultsAndKeyOrder) {
  // The state's keys are given as b, a on purpose: the written form below has them as a, b, so the
  // order of the input is not kept.
  auto history = editing_history_from_json(parse_json(R"({"codec":"c","state":{"b":1,"a":2}})"));
  ASSERT_TRUE(history) << history.error().text();
  ASSERT_TRUE(*history);
  EXPECT_EQ((*history)->recorded_at, 0);
  // These optional parts are absent by default. In the JSON below the title state and
  // coarse_before are left out, while recordedAt and replacesInvalid are written with their
  // default values.
  EXPECT_FALSE((*history)->title_state || (*history)->coarse_before ||
               (*history)->replaces_invalid);
  json::JsonWriter w;
  w.begin_object();
  editing_history_to_json(w, *history);
  w.end_object();
  EXPECT_EQ(w.take(), R"({"editingHistory":{"codec":"c","state":{"a":2,"b":1},"recordedAt":0,)"
                      R"("replacesInvalid":false}})");
  // Two elements, codec and state, are enough for the array shape; the rest take the same defaults
  // as in the object shape, so both results are equal.
  auto pair = editing_history_from_json(parse_json(R"(["c",{"b":1,"a":2}])"));
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_EQ(*pair, *history);
  // The reader's result has two layers: success or error outside, and an optional history inside.
  // JSON null is a success with no history, so both layers need a check before use.
  auto none = editing_history_from_json(json::Value());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // With six elements the third is the title state and the fourth the recorded time. The required
  // state may itself be null; what counts is that it is given.
  auto full = editing_history_from_json(parse_json(R"(["c",null,[1],-1,null,true])"));
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ((*full)->title_state, json::Value(json::Array{json::Value(1)}));
  EXPECT_EQ((*full)->recorded_at, -1);

  // A fraction has the wrong type, while 18446744073709551615 is a whole number too large for the
  // signed time, so the two fail with different kinds. One element is too few because state has no
  // default.
  const ErrorCase bad[] = {
      {R"(["c"])", ReadErrorKind::invalid_length,
       "invalid length 1, expected struct EditingHistory with 6 elements"},
      {R"(["c",1,null,0,null,false,7])", ReadErrorKind::invalid_length,
       "invalid length 7, expected fewer elements in array"},
      {R"({"state":1})", ReadErrorKind::missing_key, "missing field `codec`"},
      {R"({"codec":"c"})", ReadErrorKind::missing_key, "missing field `state`"},
      {R"({"codec":"c","state":1,"recordedAt":1.5})", ReadErrorKind::invalid_type, nullptr},
      {R"({"codec":"c","state":1,"recordedAt":18446744073709551615})", ReadErrorKind::invalid_value,
       nullptr},
      {R"("c")", ReadErrorKind::invalid_type, nullptr},
  };
  expect_errors(bad, [](const char* t) { return editing_history_from_json(parse_json(t)); });
}

TEST(EditingHistoryFile, ReadAndWrite) {
  auto empty = editing_history_file_from_yaml("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, EditingHistoryFile{});
  // Both keys are written even when there is nothing to store.
  EXPECT_EQ(editing_history_file_to_yaml(EditingHistoryFile{}), "committed: null\npending: null\n");

  EditingHistoryFile file;
  file.committed = Checkpoint{"---\nid: a\n---\n\nbody\n", std::nullopt, std::nullopt};
  EditingHistory history;
  history.codec = "codemirror-history-v1";
  history.state = parse_json(R"({"doc":"body\n","b":[1.5,null,"x"],"a":{"z":true}})");
  // In memory, a title state holding JSON null differs from having no title state. The file cannot
  // tell them apart, which matters for the comparison after reading back.
  history.title_state = json::Value();
  history.coarse_before = -3;
  file.pending = PendingWrite{
      std::nullopt,
      Checkpoint{"new", history,
                 domain::RevisionRef{"r", 1, true, false, RevisionSource::before_restore}}};
  std::string text = editing_history_file_to_yaml(file);
  // Text of several lines becomes a literal block: its lines are indented to fit the mapping, the
  // blank line stays empty, and the front matter inside it remains plain text.
  EXPECT_NE(text.find("committed:\n  markdown: |\n    ---\n    id: a\n    ---\n\n    body\n"
                      "  editingHistory: null\n  revision: null\n"),
            std::string::npos)
      << text;
  // The state was parsed with doc, b, a, and is written with a first. The nested value is block
  // YAML and not a JSON string.
  EXPECT_NE(text.find("      state:\n        a:\n          z: true\n        b:\n"),
            std::string::npos)
      << text;
  auto back = editing_history_file_from_yaml(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->committed, file.committed);
  // A JSON-null title state is written as null and reads back as none.
  EXPECT_FALSE(back->pending->after.editing_history->title_state);
  // Putting the JSON null back by hand removes the one known difference, so the comparison can
  // cover the rest of the file.
  back->pending->after.editing_history->title_state = json::Value();
  EXPECT_EQ(*back, file);

  // This record refuses unknown keys, whereas a trash entry skips them. The history must be a
  // mapping here, although the JSON reader takes an array. A tag inside the free state is refused
  // as well. The last case repeats a key whose value is null both times, so a null does not hide
  // the repetition.
  const ErrorCase bad[] = {
      {"- 1\n", ReadErrorKind::invalid_type, "invalid type: sequence, expected struct Record"},
      {"other: 1\n", ReadErrorKind::undeclared_key,
       "unknown field `other`, expected `committed` or `pending`"},
      {"pending: {before: x}\n", ReadErrorKind::missing_key, "missing field `after`"},
      {"committed: {markdown: m, editingHistory: {codec: c, state: 1, recordedAt: 1.5}}\n",
       ReadErrorKind::invalid_type, nullptr},
      {"committed: {markdown: m, editingHistory: {codec: c, state: !x 1}}\n",
       ReadErrorKind::invalid_type, nullptr},
      {"committed: {markdown: m, editingHistory: [c, 1]}\n", ReadErrorKind::invalid_type,
       "invalid type: sequence, expected struct EditingHistory"},
      {"committed: {}\n", ReadErrorKind::missing_key, "missing field `markdown`"},
      {"committed: ~\ncommitted: ~\n", ReadErrorKind::duplicate_key, nullptr},
  };
  expect_errors(bad, [](const char* t) { return editing_history_file_from_yaml(t); });
  // An empty `pending` is none; an empty PendingWrite where one is required lacks `after`.
  auto no_pending = editing_history_file_from_yaml("pending:\n");
  ASSERT_TRUE(no_pending);
  EXPECT_FALSE(no_pending->pending);
  auto pending = pending_write_from_yaml("");
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().message, "missing field `after`");
}

TEST(StoredRecordsTest, PendingWriteBeforeTheCommittedTextIsWrittenOnce) {
  // Texts of every style the writer picks: a literal block (long enough to be remembered by the
  // writer, and short), a double-quoted one, a plain word, the empty text.
  const std::string long_text = "---\nid: a\n---\n\n" + std::string(5000, 'x') + "\n";
  for (const std::string& text : {long_text, std::string("---\nid: a\n---\n\nbody\n"),
                                  std::string("tab\there\n"), std::string("word"), std::string()}) {
    EditingHistoryFile file;
    file.committed = Checkpoint{text, std::nullopt, std::nullopt};
    file.pending = PendingWrite{text, Checkpoint{text + "more", std::nullopt, std::nullopt}};
    const std::string yaml = editing_history_file_to_yaml(file);
    // When the text before the pending write equals the committed markdown, it is stored once
    // under an anchor, and before is just an alias to it. The empty text is shared in the same
    // way, so a before that is present but empty does not turn into none.
    EXPECT_NE(yaml.find("  markdown: &committed "), std::string::npos) << yaml;
    EXPECT_NE(yaml.find("  before: *committed\n"), std::string::npos) << yaml;
    auto back = editing_history_file_from_yaml(yaml);
    ASSERT_TRUE(back) << back.error().text() << "\n" << yaml;
    // The reader resolves the alias, so the loaded record has the full text in both places.
    EXPECT_EQ(*back, file);
  }
  // Another text before, or none, is written out as it is.
  EditingHistoryFile other;
  other.committed = Checkpoint{"old", std::nullopt, std::nullopt};
  other.pending = PendingWrite{"changed outside", Checkpoint{"new", std::nullopt, std::nullopt}};
  // None of these texts contains an ampersand, so finding none in the output proves that no anchor
  // was written.
  EXPECT_EQ(editing_history_file_to_yaml(other).find('&'), std::string::npos);
  // Without a previous text there is nothing to compare with the committed one, and none must read
  // back as none.
  other.pending->before.reset();
  EXPECT_EQ(editing_history_file_to_yaml(other).find('&'), std::string::npos);
  EXPECT_EQ(*editing_history_file_from_yaml(editing_history_file_to_yaml(other)), other);
}

TEST(EditingHistory, FreeJsonValuesFromYaml) {
  // Inside the free state a repeated key is allowed and the last value wins, so b is 3. This
  // differs from the record's own keys, where a repetition is an error. A ~ as title state means
  // no title state.
  auto read = editing_history_from_yaml(
      "codec: c\nstate: {b: 1, a: 2, b: 3}\ntitleState: ~\nrecordedAt: -1\n");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(json::to_text(read->state), R"({"a":2,"b":3})");
  EXPECT_FALSE(read->title_state);
  // JSON has no infinity, so .inf becomes a JSON null. That still counts as a title state being
  // present, unlike the ~ in the read before it.
  auto nulls = editing_history_from_yaml("codec: c\nstate: ~\ntitleState: .inf\n");
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(nulls->state.is_null());
  EXPECT_EQ(nulls->title_state, json::Value());
  // 1e400 is beyond the range of a double, so the value is kept as the text "1e400" and neither
  // rounded nor refused.
  auto big = editing_history_from_yaml("codec: c\nstate: 1e400\n");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->state, json::Value("1e400"));
  // The leniency ends at the record's own fields: a time that does not fit is an error.
  EXPECT_FALSE(editing_history_from_yaml("codec: c\nstate: 1\nrecordedAt: 18446744073709551615\n"));
}

SaveEditingNoteRequest sample_request() {
  // The title is the word null, which a round trip must not turn into a missing title. The kept
  // front matter is raw YAML text, so the request also has to carry keys that have no field of
  // their own.
  SaveEditingNoteRequest request;
  request.document.id = "plan";
  request.document.title = "null";
  request.document.content = "body\n";
  request.document.updated_at = "2024-06-01T12:00:00Z";
  request.document.options.pinned = true;
  request.document.kept_front_matter = "tags:\n- a\n";
  return request;
}

TEST(SaveEditingNoteRequest, YamlRoundTripAndOmissions) {
  SaveEditingNoteRequest request = sample_request();
  // Building the node can fail, so the result is checked before it is used.
  auto node = save_editing_note_request_to_yaml_node(request);
  ASSERT_TRUE(node);
  std::string text = yaml::emit_yaml(*node);
  // An absent base text and history are written as null, but an absent restoreFrom leaves no key
  // at all.
  EXPECT_NE(text.find("baseMarkdown: null\nexpected:\n  signature: null\neditingHistory: null\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("restoreFrom"), std::string::npos);
  auto back = save_editing_note_request_from_yaml(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, request);

  request.restore_from = "r";
  // An empty base text is a value of its own and must not come back as none.
  request.base_markdown = "";
  back = save_editing_note_request_from_yaml(
      yaml::emit_yaml(*save_editing_note_request_to_yaml_node(request)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, request);

  // A request has to say which file version it expects; leaving out the key is an error and not
  // the same as an empty version.
  auto missing = save_editing_note_request_from_yaml(
      "document: {id: a, kind: note, content: c, "
      "updatedAt: t}\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `expected`");
  auto option = save_editing_note_request_from_yaml(
      "document: {id: a, kind: note, content: c, updatedAt: t, tocDepth: 300}\nexpected:\n");
  ASSERT_FALSE(option);
  // The path leads from the request through the document to the option, so a nested fault can be
  // located.
  EXPECT_EQ(option.error().path, "document.tocDepth");
}

TEST(SaveEditingNoteRequest, JsonForms) {
  const char* document = R"({"id":"a","kind":"note","content":"c","updatedAt":"t","project":true})";
  // The two JSON shapes can be mixed: the request is an object, while the history inside it is an
  // array of codec and state.
  auto object = save_editing_note_request_from_json(parse_json(
      std::string(R"({"document":)") + document +
      R"(,"expected":{"signature":"s"},"editingHistory":["c",{"doc":"c"}],"restoreFrom":"r"})"));
  ASSERT_TRUE(object) << object.error().text();
  EXPECT_TRUE(object->document.options.project);
  EXPECT_EQ(object->expected.signature, "s");
  ASSERT_TRUE(object->editing_history);
  EXPECT_EQ(object->restore_from, "r");
  // The array order is document, base text, expected version, history, restoreFrom. The fifth may
  // be left out, so four elements are enough.
  auto four = save_editing_note_request_from_json(
      parse_json(std::string("[") + document + R"(,null,{},null])"));
  ASSERT_TRUE(four) << four.error().text();
  EXPECT_FALSE(four->editing_history || four->base_markdown || four->restore_from);

  // In the first two cases the document is an empty object, yet the length is what gets reported,
  // so a wrong length takes precedence over faults inside the elements. The document itself has no
  // array shape, even when the request around it could use one.
  const ErrorCase bad[] = {
      {R"([{}, null, {}])", ReadErrorKind::invalid_length,
       "invalid length 3, expected struct SaveEditingNoteRequest with 5 elements"},
      {R"([{},null,{},null,null,null])", ReadErrorKind::invalid_length,
       "invalid length 6, expected fewer elements in array"},
      {R"({"expected":{}})", ReadErrorKind::missing_key, "missing field `document`"},
      {R"({"document":{"id":"a","kind":"note","content":"c","updatedAt":"t"}})",
       ReadErrorKind::missing_key, "missing field `expected`"},
      {R"({"document":[],"expected":{}})", ReadErrorKind::invalid_type,
       "invalid type: sequence, expected struct NoteDocument"},
      {R"({"document":{"id":"a","kind":"note","content":"c","updatedAt":"t"},"expected":{},)"
       R"("editingHistory":["c"]})",
       ReadErrorKind::invalid_length, nullptr},
  };
  expect_errors(bad,
                [](const char* t) { return save_editing_note_request_from_json(parse_json(t)); });
}

// A save's committed record is written from its checkpoint where it stands: the same bytes as
// the record holding a copy of it.
TEST(EditingHistoryFile, CommittedRecordWrittenFromItsCheckpoint) {
  EditingHistory history;
  history.codec = "codemirror-history-v1";
  history.state = parse_json(R"({"doc":"body\n","done":[1,2]})");
  // This text ends with a space before a line break, then a tab, and has no final line break. Such
  // details affect how YAML text must be written, so both ways of writing have to treat them
  // alike.
  const std::string long_text = "---\nid: a\n---\n\n" + std::string(5000, 'x') + " \n\tend";
  const Checkpoint cases[] = {
      Checkpoint{"", std::nullopt, std::nullopt},
      Checkpoint{"---\nid: a\n---\n\nbody\n", history, std::nullopt},
      Checkpoint{long_text, history,
                 domain::RevisionRef{"r", 1, true, false, RevisionSource::restored_version}},
  };
  for (const Checkpoint& checkpoint : cases) {
    // Taking a part of the text clamps the count to its length, so the empty markdown of the first
    // case is fine here.
    SCOPED_TRACE(checkpoint.markdown.substr(0, 20));
    // The right side is a whole file record with no pending write, so the direct form has to
    // supply the empty pending key too.
    EXPECT_EQ(committed_record_to_yaml(checkpoint),
              editing_history_file_to_yaml(EditingHistoryFile{checkpoint, std::nullopt}));
  }
}

// Taking the note's texts out of the parsed request reads the same request (or the same error)
// as copying them.
TEST(SaveEditingNoteRequest, TakingTheTextsReadsTheSameRequest) {
  // The first three requests are valid: an object with texts, one with nulls, and an array. The
  // other three each fail in a different part, through a number as content, a number as base text,
  // and a word as recorded time.
  const char* cases[] = {
      R"({"document":{"id":"a","kind":"note","content":"text","updatedAt":"t"},)"
      R"("baseMarkdown":"---\nid: a\n---\n\nold","expected":{"signature":"s"},)"
      R"("editingHistory":{"codec":"codemirror-history-v1","state":{"doc":"text","d":[1]}}})",
      R"({"document":{"id":"a","kind":"note","content":"c","updatedAt":"t"},"expected":{},)"
      R"("baseMarkdown":null,"editingHistory":null})",
      R"([{"id":"a","kind":"note","content":"c","updatedAt":"t"},"base",{},null])",
      R"({"document":{"id":"a","kind":"note","content":7,"updatedAt":"t"},"expected":{}})",
      R"({"document":{"id":"a","kind":"note","content":"c","updatedAt":"t"},"expected":{},)"
      R"("baseMarkdown":3})",
      R"({"document":{"id":"a","kind":"note","content":"c","updatedAt":"t"},"expected":{},)"
      R"("editingHistory":{"codec":"x","state":{"doc":"c"},"recordedAt":"late"}})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const json::Value value = parse_json(text);
    auto copied = save_editing_note_request_from_json(value);
    // The constant value selects the copying reader. The taking reader may empty what it is given,
    // so it gets a copy of its own.
    json::Value taken_from = value;
    auto taken = save_editing_note_request_from_json(std::move(taken_from));
    // Both must agree on success before either result is opened; otherwise the comparisons below
    // would read a value or an error that is not there.
    ASSERT_EQ(copied.has_value(), taken.has_value());
    if (!copied) {
      EXPECT_EQ(copied.error().text(), taken.error().text());
      continue;
    }
    EXPECT_EQ(taken->document, copied->document);
    EXPECT_EQ(taken->base_markdown, copied->base_markdown);
    EXPECT_EQ(taken->expected.signature, copied->expected.signature);
    EXPECT_EQ(taken->editing_history, copied->editing_history);
    EXPECT_EQ(taken->restore_from, copied->restore_from);
  }
}

TEST(EditingNote, AnswerKeyOrder) {
  EditingNote note;
  note.document.id = "a";
  note.document.options.toc_depth = 3;
  note.document.content = "c";
  note.document.updated_at = "t";
  // Options come first, then the document's fields, then the file and editing state. Absent values
  // are null here, the title too, which a note summary writes as "".
  EXPECT_EQ(editing_note_to_json(note),
            R"({"tocDepth":3,"id":"a","kind":"note","title":null,"date":null,"content":"c",)"
            R"("updatedAt":"t","fileVersion":{"signature":null},"editingHistory":null,)"
            R"("baseMarkdown":null,"notice":null})");
}

TEST(ReconcileKey, Form) {
  // The key is a JSON array, so the parts stay apart whatever quotes or line breaks they contain,
  // and absent parts hold their place as null. The control character is escaped while é stays as
  // it is. The slash also ends the \x01 escape in the source.
  EXPECT_EQ(reconcile_key_to_json("a", "b\n\"", std::nullopt, std::nullopt, "\x01/é"),
            "[\"a\",\"b\\n\\\"\",null,null,\"\\u0001/é\"]");
}

// ---------------------------------------------------------------- journal and drafts

TEST(ScopedWriteJournal, ReadsAndRefuses) {
  const char* ok = "folderId: f\npath: notes/a.md\ntemporary: t\nbackup: b\nexpectedHash: h\n";
  auto read = scoped_write_journal_from_yaml(ok);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, (ScopedWriteJournal{"f", "notes/a.md", "t", "b", "h"}));
  EXPECT_EQ(scoped_write_journal_to_yaml(*read), ok);
  // An empty text or a lone comment is a syntax error here, while a trash entry treats an empty
  // text as a record without fields. A document marker is enough to open an empty record, which
  // then lacks folderId. With two empty documents, the missing field of the first is reported and
  // not the second document.
  const ErrorCase bad[] = {
      {"", ReadErrorKind::syntax, "EOF while parsing a value"},
      {"# nothing\n", ReadErrorKind::syntax, "EOF while parsing a value"},
      {"---\n", ReadErrorKind::missing_key, "missing field `folderId`"},
      {"folderId: f\npath: p\ntemporary: t\nbackup: b\n", ReadErrorKind::missing_key,
       "missing field `expectedHash`"},
      {"folderId: f\nextra: 1\n", ReadErrorKind::undeclared_key,
       "unknown field `extra`, expected one of `folderId`, `path`, `temporary`, `backup`, "
       "`expectedHash`"},
      {"- f\n", ReadErrorKind::invalid_type,
       "invalid type: sequence, expected struct ScopedWriteJournal"},
      {"---\n---\n", ReadErrorKind::missing_key, nullptr},
  };
  expect_errors(bad, [](const char* t) { return scoped_write_journal_from_yaml(t); });
  // One-letter arguments already give 64 + 1 + 64 + 5 = 134 characters, so the length of the name
  // does not follow from the length of the arguments.
  EXPECT_EQ(scoped_write_journal_file_name("f", "p").size(), 64u + 1 + 64 + 5);
}

TEST(EmergencyDraft, RoundTripAndRefusals) {
  EmergencyDraft draft;
  draft.garden_locator = "/home/a/Garden";
  draft.request = sample_request();
  auto text = emergency_draft_to_yaml(draft);
  ASSERT_TRUE(text);
  // A new draft has version 1 by default, and an absent garden root id leaves no line between the
  // locator and the request.
  EXPECT_EQ(text->substr(0, text->find("request:")), "version: 1\ngardenLocator: /home/a/Garden\n");
  auto back = emergency_draft_from_yaml(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, draft);

  draft.garden_root_id = "0190a7c4-0000-7000-8000-000000000000";
  back = emergency_draft_from_yaml(*emergency_draft_to_yaml(draft));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->garden_root_id, draft.garden_root_id);

  std::string request =
      "request:\n  document: {id: a, kind: note, content: c, updatedAt: t}\n"
      "  expected: {}\n";
  // Version 2 is read and handed on, not refused, so judging the version is left to the caller. An
  // explicit ~ means no root id.
  auto tilde =
      emergency_draft_from_yaml("version: 2\ngardenLocator: g\ngardenRootId: ~\n" + request);
  ASSERT_TRUE(tilde) << tilde.error().text();
  EXPECT_EQ(tilde->version, 2);
  EXPECT_FALSE(tilde->garden_root_id);

  std::string base = "version: 1\ngardenLocator: g\n" + request;
  // The texts are put together at run time, and the array keeps them alive for the pointers that
  // the table below takes from them.
  const std::string bad_texts[] = {"",
                                   "version: 300\ngardenLocator: g\n" + request,
                                   base + "other: 1\n",
                                   "version: 1\n" + request,
                                   "version: 1\ngardenLocator: g\n",
                                   base + "---\n" + base,
                                   "version: 1\ngardenLocator: g\nrequest:\n  document: "
                                   "{id: a, kind: note, content: c, updatedAt: t, pinned: ~}\n"
                                   "  expected: {}\n"};
  // The version is a single byte, so 300 exceeds its limit of 255. An unknown key is refused even
  // after a complete draft. In the last text pinned is ~, and an explicit null is not treated like
  // an option that was left out.
  const ErrorCase bad[] = {
      {bad_texts[0].c_str(), ReadErrorKind::syntax, "EOF while parsing a value"},
      {bad_texts[1].c_str(), ReadErrorKind::invalid_value,
       "invalid value: integer `300`, expected u8"},
      {bad_texts[2].c_str(), ReadErrorKind::undeclared_key,
       "unknown field `other`, expected one of `version`, `gardenLocator`, `gardenRootId`, "
       "`request`"},
      {bad_texts[3].c_str(), ReadErrorKind::missing_key, "missing field `gardenLocator`"},
      {bad_texts[4].c_str(), ReadErrorKind::missing_key, "missing field `request`"},
      {bad_texts[5].c_str(), ReadErrorKind::more_than_one_document, nullptr},
      {bad_texts[6].c_str(), ReadErrorKind::invalid_type, nullptr},
  };
  expect_errors(bad, [](const char* t) { return emergency_draft_from_yaml(t); });
  auto option = emergency_draft_from_yaml(bad_texts[6]);
  // The path starts at the draft, so the request's own path gets request in front of it.
  EXPECT_EQ(option.error().path, "request.document.pinned");
  // The name is made from a hash of the argument, so its own characters do not appear in the file
  // name.
  EXPECT_EQ(emergency_draft_file_name("2024-05-01"), blake3_hex("2024-05-01") + ".yaml");
}

// A tagged value under a kept front-matter key is named in the note records' words; a tagged
// value inside the editor's free JSON state keeps the reader's own message.
TEST(EmergencyDraft, TaggedValuesAreNamedByWhereTheyStand) {
  // The tag stands under x, a key the document has no field for, and the request is otherwise
  // complete, so the tag alone causes the error.
  const std::string tagged_kept =
      "request:\n  document: {id: a, kind: note, content: c, updatedAt: t, x: !t 1}\n"
      "  expected: {}\n";
  const std::string tagged_state =
      "request:\n  document: {id: a, kind: note, content: c, updatedAt: t}\n"
      "  expected: {}\n  editingHistory: {codec: c, state: !t 1}\n";
  constexpr std::string_view kNamed =
      "untagged and internally tagged enums do not support enum input";
  constexpr std::string_view kJsonValue = "invalid type: enum, expected any valid JSON value";

  auto draft = emergency_draft_from_yaml("version: 1\ngardenLocator: g\n" + tagged_kept);
  ASSERT_FALSE(draft);
  EXPECT_EQ(draft.error().message, kNamed);
  // Dropping the first nine characters removes the request: line with its line break. What remains
  // is indented by two spaces throughout, which is still a valid mapping at top level. The
  // request's own reader must give the same message as the draft's.
  auto request = save_editing_note_request_from_yaml(tagged_kept.substr(9));
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().message, kNamed) << tagged_kept.substr(9);

  // The same kind of tag now stands inside the editor state, so the message has to be the JSON
  // reader's even though the same draft reader is called.
  draft = emergency_draft_from_yaml("version: 1\ngardenLocator: g\n" + tagged_state);
  ASSERT_FALSE(draft);
  EXPECT_EQ(draft.error().message, kJsonValue);
  EXPECT_EQ(draft.error().kind, ReadErrorKind::invalid_type);
}

}  // namespace
}  // namespace tavlo::records
