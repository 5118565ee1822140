/*
 * Covers the records kept for web pages and the scripts put into them: page, snapshot and search
 * index JSON, the YAML header of saved page text, the search engine setting, the checks before a
 * page title is read, and the embedded scripts. Most tests write a record, compare the text, read
 * it back and then damage it in one place to pin the error. The readers differ in strictness: some
 * refuse an unknown key and others skip it, so each is tested on its own. The last test feeds
 * changed bytes to the readers and asks only that they return.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/durable_write.h"
#include "base/file_read.h"
#include "records/json/text_reader.h"
#include "records/json/writer.h"
#include "records/web/capture_script.h"
#include "records/web/interaction_script.h"
#include "records/web/page_title.h"
#include "records/web/web_page_records.h"
#include "records/web/web_snapshot.h"
#include "support/hostile_input.h"
#include "support/temp_dir.h"

namespace tavlo::records {
namespace {

// The title holds a colon followed by a blank, which YAML would take for a key if it were written
// without quotes; the header test depends on that. The id comes from the new record, so tests
// build their expected text from `p.id`.
domain::WebPage page() {
  return *domain::new_web_page_record("https://example.org/a", "true: a title",
                                      "2024-05-01T10:00:00Z");
}

TEST(WebPageRecords, JsonFormsAndErrors) {
  const domain::WebPage p = page();
  const std::string json = web_page_to_json(p);
  EXPECT_EQ(json, R"({"id":")" + p.id +
                      R"(","url":"https://example.org/a","title":"true: a title",)"
                      R"("visitedAt":"2024-05-01T10:00:00Z"})");
  EXPECT_EQ(web_page_from_json(json), p);
  // The array form carries the same four values by position: id, url, title, visit time.
  EXPECT_EQ(
      web_page_from_json(R"([")" + p.id +
                         R"(","https://example.org/a","true: a title","2024-05-01T10:00:00Z"])"),
      p);
  std::string fifth = json;
  // A page record takes no unknown key, and the insertion before the closing brace proves it with
  // an otherwise valid record.
  fifth.insert(fifth.size() - 1, R"(,"extra":null)");
  auto refused = web_page_from_json(fifth);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "unknown field `extra`, expected one of `id`, `url`, `title`, `visitedAt`");
  auto null_title = web_page_from_json(R"({"id":"a","url":"u","title":null,"visitedAt":"t"})");
  ASSERT_FALSE(null_title.has_value());
  EXPECT_EQ(null_title.error().kind, ReadErrorKind::invalid_type);

  const TextMetadata meta{p, std::nullopt, false};
  // The snapshot id may be missing or null and both mean none, but `edited` has no default and
  // must be there. The writer always puts the null out.
  auto no_snapshot = text_metadata_from_json(R"({"page":)" + json + R"(,"edited":false})");
  ASSERT_TRUE(no_snapshot.has_value()) << no_snapshot.error().text();
  EXPECT_EQ(*no_snapshot, meta);
  EXPECT_EQ(text_metadata_from_json("[" + json + ",null,false]"), meta);
  auto no_edited = text_metadata_from_json(R"({"page":)" + json + "}");
  ASSERT_FALSE(no_edited.has_value());
  EXPECT_EQ(no_edited.error().message, "missing field `edited`");
  EXPECT_EQ(text_metadata_to_json(meta),
            R"({"page":)" + json + R"(,"snapshotId":null,"edited":false})");
}

TEST(WebPageRecords, PageTextHeader) {
  const TextMetadata meta{page(), std::nullopt, false};
  const std::string header = text_metadata_to_yaml(meta);
  // The writer quotes what would read as another kind (an id or time may look like a number
  // or a timestamp); the layout is fixed.
  EXPECT_TRUE(header.starts_with("page:\n  id: ")) << header;
  std::size_t at = 0;
  for (std::string_view line : {"\n  url: https://example.org/a\n", "\n  title: 'true: a title'\n",
                                "\n  visitedAt: ", "\nsnapshotId: null\nedited: false\n"}) {
    const std::size_t found = header.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " in " << header;
    // Moves to the start of the match and not past it. The searched lines begin and end with a
    // line feed, and the feed that ends one line is the same one that begins the next, so skipping
    // it would miss the following line.
    at = found;
  }
  EXPECT_TRUE(header.ends_with("\nsnapshotId: null\nedited: false\n"));
  EXPECT_EQ(text_metadata_from_yaml(header), meta);
  std::string without = header;
  // 17 is the 16 characters of `snapshotId: null` plus the line feed, so the whole line goes and
  // no blank line stays behind.
  without.erase(without.find("snapshotId: null\n"), 17);
  EXPECT_EQ(text_metadata_from_yaml(without), meta);

  struct Case {
    std::string text;
    std::string message;
  };
  // An empty `page:` reads as a mapping without keys, so the error names its first field. The
  // repeated `edited` is reported even though `page` is missing too, because a repeat is noticed
  // while reading and a gap only at the end.
  const std::vector<Case> cases = {
      {"", "missing field `page`"},
      {"page:\nedited: true\n", "missing field `id`"},
      {header + "other: 1\n",
       "unknown field `other`, expected one of `page`, `snapshotId`, `edited`"},
      {"page:\n  - 1\n", ""},
      {"edited: true\nedited: false\n", "duplicate field `edited`"},
  };
  for (const Case& c : cases) {
    auto r = text_metadata_from_yaml(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // A case with an empty message only asks for a refusal and leaves the wording open.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << c.text;
    }
  }

  // The body has a `---` line of its own. Splitting must stop at the first closing marker after
  // the header and leave this one in the body.
  const std::string body = "intro\n---\nafter a rule\n";
  const std::string file = join_page_text(meta, body);
  auto parts = split_page_text(file);
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->header, header);
  EXPECT_EQ(parts->body, body);
  // The closing "---" needs a line feed of its own, so "---\n---\n" never ends its header.
  for (const char* bad : {"", "--\n", "---\nno end", "---\npage: x\n--- \n", "---\n---\nbody"}) {
    auto r = split_page_text(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "Invalid web Markdown header");
  }
  // The first line opens, the second is taken as header content and the third closes, which leaves
  // a header of `---` with its line feed.
  EXPECT_EQ(split_page_text("---\n---\n---\nbody")->header, "---\n");
}

TEST(WebPageRecords, SearchIndex) {
  const domain::WebPage p = page();
  // Neither entry counts as a visit for this page: the first belongs to a snapshot, and the second
  // is an edited text. The entry added below has no snapshot id and is not edited, and it is the
  // one found.
  std::vector<IndexedText> entries = {
      {{p, std::string(64, 'a'), false}, "from a snapshot", false},
      {{p, std::nullopt, true}, "saved", true},
  };
  EXPECT_FALSE(has_visit_entry(entries, p.id));
  entries.push_back({{p, std::nullopt, false}, "visit", false});
  EXPECT_TRUE(has_visit_entry(entries, p.id));
  EXPECT_FALSE(has_visit_entry(entries, std::string(64, 'b')));

  const std::string json = web_index_to_json(entries);
  EXPECT_EQ(json.front(), '[');
  EXPECT_EQ(json.back(), ']');
  EXPECT_EQ(web_index_from_json(json), entries);
  EXPECT_EQ(web_index_to_json({}), "[]");
  EXPECT_TRUE(web_index_from_json("[]")->empty());
  EXPECT_FALSE(web_index_from_json("{}").has_value());
  // An entry's unknown key is skipped.
  std::string extra = web_index_to_json(std::vector<IndexedText>{entries[2]});
  // The text ends in `}]`, so two characters from the end is still inside the entry's object; one
  // would put the key into the array.
  extra.insert(extra.size() - 2, R"(,"rank":[1,{"a":2}])");
  EXPECT_EQ(web_index_from_json(extra), std::vector<IndexedText>{entries[2]});
}

TEST(WebSnapshot, RecordsAndVersions) {
  const WebSnapshot snapshot{std::string(64, 'c'), "2024-05-01T10:00:00Z", "<p>x</p>", {}};
  const std::string json = web_snapshot_to_json(snapshot);
  EXPECT_EQ(json, R"({"id":")" + snapshot.id +
                      R"(","capturedAt":"2024-05-01T10:00:00Z","html":"<p>x</p>","warnings":[]})");
  EXPECT_EQ(web_snapshot_from_json(json), snapshot);
  std::string with_page = json;
  // The extra object has an `id` of its own with a number in it. It must be skipped whole and not
  // mistaken for the snapshot's id.
  with_page.insert(1, R"("page":{"id":1},)");
  EXPECT_EQ(web_snapshot_from_json(with_page), snapshot);
  // No warnings are written as an empty list, and null is not accepted in its place.
  std::string null_warnings = json;
  null_warnings.replace(null_warnings.find("[]"), 2, "null");
  ASSERT_FALSE(web_snapshot_from_json(null_warnings).has_value());
  EXPECT_EQ(web_snapshot_from_json(null_warnings).error().kind, ReadErrorKind::invalid_type);

  // Dereferences the result unchecked, so it is meant for valid JSON only. The captured page is
  // read from a parsed value and not from text.
  auto parse = [](std::string_view t) { return *json::parse(t); };
  auto captured = captured_page_from_json(
      parse(R"({"url":"u","title":"t","markdown":"m","html":"h","resources":["r"],"error":"x"})"));
  ASSERT_TRUE(captured.has_value());
  EXPECT_EQ(*captured, (CapturedPage{"u", "t", "m", "h", {"r"}}));
  EXPECT_EQ(captured_page_from_json(parse(R"({"url":"u","title":"t","markdown":"m","html":"h"})"))
                .error()
                .message,
            "missing field `resources`");
  // Both `title` and `html` are missing here, and the error names the title.
  EXPECT_EQ(captured_page_from_json(parse(R"({"url":"u","markdown":"m","resources":[]})"))
                .error()
                .message,
            "missing field `title`");
  // One element too many is a length error here; the array of exactly five below is accepted.
  EXPECT_EQ(captured_page_from_json(parse(R"(["u","t","m","h",[],1])")).error().kind,
            ReadErrorKind::invalid_length);
  EXPECT_EQ(captured_page_from_json(parse(R"(["u","t","m","h",[]])")).value().url, "u");

  std::vector<std::string> warnings;
  // Of 100 warnings the first 63 are kept, each cut to 512 characters. The 64th place goes to the
  // note that more were left out, and later calls add nothing.
  for (int i = 0; i < 100; ++i) add_capture_warning(warnings, std::string(600, 'w'));
  ASSERT_EQ(warnings.size(), 64u);
  EXPECT_EQ(warnings[0].size(), 512u);
  EXPECT_EQ(warnings[62].size(), 512u);
  EXPECT_EQ(warnings[63], "Further capture warnings omitted");
  std::vector<std::string> wide;
  std::string umlauts;
  // Each of these characters takes two bytes in UTF-8, so 600 of them are 1200 bytes. The limit
  // counts characters: 512 of them remain, which is 1024 bytes. A cut at 512 bytes would keep only
  // half as many.
  for (int i = 0; i < 600; ++i) umlauts += "\xc3\xa4";
  add_capture_warning(wide, umlauts);
  EXPECT_EQ(wide[0].size(), 1024u);  // 512 characters, none split

  std::vector<WebPageVersion> versions = {{"a", "2024-01-01T00:00:00Z", true},
                                          {"b", "2024-03-01T00:00:00Z", false},
                                          {"b", "2024-03-01T00:00:00Z", true},
                                          {"c", "2024-02-01T00:00:00Z", true}};
  // Sorts the newest first and drops repeats. Of the two equal `b` entries the one listed first
  // stays, the one without HTML, and the order becomes b, c, a.
  order_web_page_versions(versions);
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions[0].id, "b");
  EXPECT_FALSE(versions[0].html_available);
  EXPECT_EQ(versions[1].id, "c");
  json::JsonWriter w;
  // The function writes just the `versions` key and its array, so the caller has to open the
  // object before and close it after. The span limits the output to the first version.
  w.begin_object();
  web_page_versions_to_json(w, std::span<const WebPageVersion>(versions.data(), 1));
  w.end_object();
  EXPECT_EQ(
      w.take(),
      R"({"versions":[{"id":"b","capturedAt":"2024-03-01T00:00:00Z","htmlAvailable":false}]})");
}

TEST(WebSearchEngine, FormsAndSettingFile) {
  EXPECT_EQ(web_search_engine_to_json(WebSearchEngine::duckDuckGo), "\"duckDuckGo\"");
  // The stored text is JSON, so the name needs its quotes and blanks around it are fine. An object
  // with the name as its key and null as the value is accepted too, while the bare word is
  // refused.
  EXPECT_EQ(web_search_engine_from_text("\"bing\"\n"), WebSearchEngine::bing);
  EXPECT_EQ(web_search_engine_from_text(R"( {"bing":null} )"), WebSearchEngine::bing);
  EXPECT_FALSE(web_search_engine_from_text("bing").has_value());
  auto parse = [](std::string_view t) { return *json::parse(t); };
  EXPECT_EQ(web_search_engine_from_json(parse(R"("google")")), WebSearchEngine::google);
  // Names are matched with their exact case.
  EXPECT_EQ(web_search_engine_from_json(parse(R"("Bing")")).error().message,
            "unknown variant `Bing`, expected one of `google`, `duckDuckGo`, `bing`");
  EXPECT_EQ(web_search_engine_from_json(parse("{}")).error().kind, ReadErrorKind::invalid_value);
  EXPECT_EQ(web_search_engine_from_json(parse("3")).error().kind, ReadErrorKind::invalid_type);

  const tavlo::testing::TempDir temp("tavlo-web");
  const auto dir = temp / "app";  // not made yet: nothing stored
  EXPECT_EQ(read_web_search_engine(dir), WebSearchEngine::google);
  ASSERT_TRUE(write_web_search_engine(dir, WebSearchEngine::duckDuckGo).has_value());
  EXPECT_EQ(read_web_search_engine(dir), WebSearchEngine::duckDuckGo);
  // Writes around the setting's own function to get a text that is not JSON. A damaged file must
  // give an error and must not fall back to the default, as a missing one does above.
  ASSERT_TRUE(write_file_durably(web_search_engine_path(dir), "bing").has_value());
  EXPECT_FALSE(read_web_search_engine(dir).has_value());
}

TEST(PageTitle, ContentTypeTable) {
  struct Case {
    std::optional<std::string_view> type;
    bool accepted;
  };
  // No charset at all is accepted, and so is US-ASCII, since each ASCII text is also valid UTF-8.
  // Type and parameter names ignore case, and a parameter without a value is skipped. When two
  // charsets are given, one unsuitable value is enough to refuse.
  const std::vector<Case> cases = {
      {"text/html", true},
      {"text/html; charset=UTF-8", true},
      {"text/html; charset=\"utf-8\"", true},
      {"text/html; charset=latin1", false},
      {"text/html; boundary; charset=utf8", true},
      {"text/html; charset=utf-8; charset=latin1", false},
      {"TEXT/HTML ; Charset=US-ASCII", true},
      {"application/xhtml+xml", false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto r = check_page_title_headers(c.type, std::nullopt, std::nullopt);
    EXPECT_EQ(r.has_value(), c.accepted) << c.type.value_or("(none)");
    if (!c.accepted) {
      EXPECT_EQ(r.error().message, "Page title requires UTF-8 HTML");
    }
  }
  EXPECT_EQ(check_page_title_headers("text/html", "gzip", std::nullopt).error().message,
            "Encoded page titles are unsupported");
  // `identity` means the body is not encoded, so it passes where `gzip` does not. The length
  // 1048576 is 2^20 and still allowed; one more is refused from the header alone, before any body
  // is read.
  EXPECT_TRUE(check_page_title_headers("text/html", "identity", 1'048'576).has_value());
  EXPECT_EQ(check_page_title_headers("text/html", std::nullopt, 1'048'577).error().message,
            "Page title HTML is too large");
}

// Hands out the body piece by piece as a connection would. The position sits behind a shared
// pointer because the lambda cannot change its own captures, and copies of the reader then go on
// from the same place.
PageBodyReader body_of(std::string body, bool fail_at_end = false) {
  auto offset = std::make_shared<std::size_t>(0);
  return [body = std::move(body), offset,
          fail_at_end](std::span<char> buffer) -> std::optional<std::size_t> {
    // Fails only after the whole body was handed out, so a reader that kept what it had so far
    // would wrongly succeed.
    if (*offset == body.size() && fail_at_end) return std::nullopt;
    // With 10 bytes, position 8 and a buffer of 4 this gives min(4, 2) = 2, and the next call
    // gives 0, which marks the end.
    const std::size_t n = std::min(buffer.size(), body.size() - *offset);
    std::copy_n(body.data() + *offset, n, buffer.data());
    *offset += n;
    return n;
  };
}

TEST(PageTitle, BodyReading) {
  EXPECT_EQ(read_page_title_html(body_of("<title>x</title>")), "<title>x</title>");
  EXPECT_EQ(read_page_title_html(body_of(std::string(1'048'576, 'a')))->size(), 1'048'576u);
  // The body is counted while it is read, so the limit holds even without a length in the headers.
  EXPECT_EQ(read_page_title_html(body_of(std::string(1'048'577, 'a'))).error().message,
            "Page title HTML is too large");
  EXPECT_EQ(read_page_title_html(body_of(std::string(5'000'000, 'a'))).error().message,
            "Page title HTML is too large");
  // The byte 0xff never occurs in valid UTF-8.
  EXPECT_EQ(read_page_title_html(body_of("<p>\xff</p>")).error().message,
            "Page title requires UTF-8 HTML");
  EXPECT_EQ(read_page_title_html(body_of("<p>", true)).error().message,
            "Could not read page title");
}

TEST(InteractionScript, EmbeddedText) {
  const std::string_view script = interaction_script();
  // Any edit to the script changes this number, so it has to be updated together with the text.
  EXPECT_EQ(script.size(), 807u);
  // The first three are constants on the C++ side. The script must contain them literally, or the
  // two sides would no longer use the same names and addresses.
  for (std::string_view needle :
       {kLastInteractionGlobal, kPaletteAddress, kOpenLinkAddressPrefix,
        std::string_view("\"pointerdown\", \"keydown\", \"scroll\", \"input\", \"touchstart\""),
        std::string_view("passive: true, capture: true")}) {
    EXPECT_NE(script.find(needle), std::string_view::npos) << needle;
  }
  // A local type can be passed because `add_interaction_script` needs no more of a builder than
  // this one method. The recorder keeps views and not copies of the scripts.
  struct Builder {
    std::vector<std::pair<std::string_view, bool>> scripts;
    void add_initialization_script(std::string_view source, bool top_frame_only) {
      scripts.emplace_back(source, top_frame_only);
    }
  } builder;
  add_interaction_script(builder);
  ASSERT_EQ(builder.scripts.size(), 1u);
  // The flag must be true, so the script is registered for the top frame only.
  EXPECT_EQ(builder.scripts[0], std::make_pair(script, true));
}

TEST(CaptureScript, EmbeddedBundleAndCall) {
  // The UI's bundle when the build made one, else the stand-in; byte for byte either way.
  const std::filesystem::path capture = std::filesystem::path(TAVLO_SOURCE_DIR) / "ui/capture";
  // Decided by the files present when the test runs, while the embedded text dates from the build.
  // If the bundle appears or disappears in between, the comparison below fails until the next
  // build.
  const bool bundled = std::filesystem::exists(capture / "dist/capture.js");
  const auto expected =
      read_file(capture / (bundled ? "dist/capture.js" : "placeholder.js"), {8 << 20, "scripts"});
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(capture_script(), *expected);
  if (bundled) {
    EXPECT_TRUE(capture_script().starts_with("/*!\n * Tavlo capture script."));
  }
  EXPECT_NE(capture_script().find("__tavloCapture"), std::string_view::npos);
  const std::string call = capture_script_call();
  EXPECT_TRUE(call.starts_with(capture_script()));
  // The line feeds before the call keep it on its own line, so a line comment at the end of the
  // script cannot swallow it.
  EXPECT_TRUE(call.ends_with("\n\n globalThis.__tavloCapture();"));
}

// Random byte changes, insertions and deletions of `seed`, each handed to `read`.
void mutate_and_read(const std::string& seed, const std::function<void(const std::string&)>& read) {
  using tavlo::testing::Edit;
  const tavlo::testing::Damage damage{.edits = {Edit::replace, Edit::insert, Edit::erase},
                                      .max_erase = 4};
  tavlo::testing::for_each_mutation(seed, 3000, damage, 7, read);
}

// Nothing is compared: the results are thrown away, and a crash or an escaping exception is what
// makes this fail.
TEST(WebHostileInput, EveryReaderEndsWithAValueOrAnError) {
  const TextMetadata meta{page(), std::string(64, 'a'), true};
  mutate_and_read(join_page_text(meta, "body\n---\n"), [](const std::string& s) {
    // The header is read only when the changed text can still be split, so many changes reach just
    // the first of the two readers.
    if (auto parts = split_page_text(s)) (void)text_metadata_from_yaml(parts->header);
  });
  const std::vector<IndexedText> entries = {{meta, "text", true}};
  mutate_and_read(web_index_to_json(entries),
                  [](const std::string& s) { (void)web_index_from_json(s); });
  mutate_and_read(web_snapshot_to_json({"i", "t", "<p>", {"w1", "w2"}}),
                  [](const std::string& s) { (void)web_snapshot_from_json(s); });
  mutate_and_read(R"({"url":"u","title":"t","markdown":"m","html":"h","resources":["r"]})",
                  [](const std::string& s) {
                    // Likewise, only texts that are still valid JSON get to the captured page
                    // reader.
                    if (auto v = json::parse(s)) (void)captured_page_from_json(*v);
                  });
  mutate_and_read(R"({"duckDuckGo":null})",
                  [](const std::string& s) { (void)web_search_engine_from_text(s); });
  // Starts from a quoted charset with another parameter after it, so changes can hit the quotes
  // and the separators as well as the names.
  mutate_and_read("text/html; charset=\"utf-8\"; q=1", [](const std::string& s) {
    (void)check_page_title_headers(s, std::nullopt, std::nullopt);
  });
}

}  // namespace
}  // namespace tavlo::records
