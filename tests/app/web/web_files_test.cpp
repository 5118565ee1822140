// Page text files, the path check, the pairing merge, the index reader, the web cache
// directory, and the URL rule checked against Node's URL parser.

#include "app/web/web_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/hash.h"
#include "records/json/text_reader.h"
#include "records/json/writer.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "web_test_support.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;
using testing::web_page;
using testing::web_text;

// One text covers three refusals of a URL that does parse: a scheme other than http or https, a
// user name or password, and too great a length.
constexpr std::string_view kCredentials =
    "Web pages require an HTTP or HTTPS URL without credentials";

TEST(WebText, RendersAndParsesBackWhateverTheTextHolds) {
  // A title that reads as a YAML keyword, content holding "---" lines and a header-like start.
  for (const char* title : {"true", "null", "- x", "a: b", "'q'", "#", ""}) {
    const domain::WebPage page = web_page("https://example.com/a", "2025-01-01T00:00:00Z", title);
    // The first closing line after the header ends it, so the rules inside the content must come
    // back as content and not cut the text short.
    const std::string content = "---\nintro\n---\nafter a rule\n";
    const std::string file = web_text(page, testing::snapshot_id('a'), true, content);
    auto parsed = parse_web_markdown(file);
    ASSERT_TRUE(parsed) << title << ": " << parsed.error().message;
    EXPECT_EQ(parsed->metadata.page, page);
    EXPECT_EQ(parsed->metadata.snapshot_id, testing::snapshot_id('a'));
    EXPECT_TRUE(parsed->metadata.edited);
    EXPECT_EQ(parsed->content, content);
  }
}

TEST(WebText, RefusesBrokenFilesWithTheirTexts) {
  const domain::WebPage page = web_page();
  const std::string good = web_text(page, std::nullopt, false, "");
  struct Case {
    std::string file;
    std::string error;  // the whole message, or its start when it ends in "*"
  };
  // The parser looks for a line feed, "---" and another line feed after the opening line. In
  // "---\n---\nbody\n---\nmore" the second line has no line feed left before it, so the header
  // becomes "---\nbody". A space after the opening dashes spoils that line, and an unknown key
  // such as "extra" is refused, not ignored. The last case keeps a valid header, so only the one
  // byte over the limit can refuse it.
  const Case cases[] = {
      {"", "Invalid web Markdown header"},
      {"---\n---\n", "Invalid web Markdown header"},  // the closing line needs its own line feed
      {"---\n---\nbody\n---\nmore", "Invalid web metadata: *"},  // header runs to the later line
      {"--- \npage: x\n---\n", "Invalid web Markdown header"},
      {"---\npage: [1]\nedited: false\n---\n", "Invalid web metadata: *"},
      {"---\n&a [*a, *a]\n---\n", "Invalid web metadata: *"},
      {good.substr(0, good.find("edited")) + "edited: false\nextra: 1\n---\n",
       "Invalid web metadata: *"},
      {web_text(page, std::nullopt, false, "") + std::string(records::kMaxWebTextBytes + 1, 'x'),
       "Web Markdown exceeds 256 KiB"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_web_markdown(c.file);
    ASSERT_FALSE(parsed) << c.file.substr(0, 80);
    // The star is dropped before comparing, so the detail after the fixed start of the message may
    // vary.
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(parsed.error().message.starts_with(c.error.substr(0, c.error.size() - 1)))
          << parsed.error().message;
    } else {
      EXPECT_EQ(parsed.error().message, c.error);
    }
  }
  // The record rules run on what the header holds.
  domain::WebPage wrong = page;
  // The new id has the right length and digits but does not belong to the URL in the header, so a
  // well-formed id alone is not enough.
  wrong.id = std::string(64, 'f');
  std::string file = good;
  file.replace(file.find(page.id), page.id.size(), wrong.id);
  EXPECT_EQ(parse_web_markdown(file).error().message, "Invalid web page identity");
  // The file is rendered afresh because the page id in the previous one was overwritten; with that
  // id left in, the page identity error would hide the snapshot one.
  file = web_text(page, testing::snapshot_id('a'), false, "");
  // Capital letters keep the length of 64, so it is the letter case of the snapshot id that is
  // refused.
  file.replace(file.find(testing::snapshot_id('a')), 64, std::string(64, 'A'));
  EXPECT_EQ(parse_web_markdown(file).error().message, "Invalid web page or snapshot identity");
}

TEST(WebText, TheTextLimitIsExactBothWays) {
  const records::TextMetadata meta{web_page(), std::nullopt, false};
  // The limit counts the content alone: this text fills it completely and still passes with the
  // header in front of it.
  const std::string most(records::kMaxWebTextBytes, 'x');
  auto file = render_web_markdown(meta, most);
  ASSERT_TRUE(file);
  EXPECT_EQ(parse_web_markdown(*file)->content, most);
  EXPECT_EQ(render_web_markdown(meta, most + "x").error().message, "Web Markdown exceeds 256 KiB");
  records::TextMetadata bad = meta;
  // Rendering checks the metadata as well, so a record that could not be read back is never
  // written.
  bad.page.visited_at = "yesterday";
  EXPECT_EQ(render_web_markdown(bad, "").error().message, "Invalid web visit timestamp");
}

TEST(WebText, PathMustBeASyncedTextNamedByItsPage) {
  const domain::WebPage page = web_page();
  const std::string file = web_text(page, std::nullopt, false, "");
  const std::string& id = page.id;
  struct Case {
    std::string path;
    const char* error;  // null: accepted
  };
  // The shape comes first: one of two folders, the ".md" ending and a name that can hold an id.
  // Then the name must be the page's id, alone or followed by a dash and a suffix. So the id with
  // "-12" passes, while the id with "12" joined directly to it is a mismatch.
  const Case cases[] = {
      {"web/history/" + id + ".md", nullptr},
      {"web/history/" + id + "-0190a0d28c4e7b7a9b1e3f2a6c0d4e51.md", nullptr},
      {"web/index/" + id + "-12.md", nullptr},
      {"web/index/" + id + "12.md", "Web text path does not match its URL identity"},
      {"web/history/" + std::string(64, 'a') + ".md",
       "Web text path does not match its URL identity"},
      {"web/history/x.md", "Invalid web text path"},
      {"web/save/" + id + ".md", "Invalid web text path"},
      {"notes/" + id + ".md", "Invalid web text path"},
      {"web/history/" + id + ".txt", "Invalid web text path"},
  };
  for (const Case& c : cases) {
    auto checked = check_web_text_path(c.path, file);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << c.path << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked) << c.path;
      EXPECT_EQ(checked.error().message, c.error) << c.path;
    }
  }
  // The path here is a good one, so the error shows that the text itself is parsed too.
  EXPECT_EQ(check_web_text_path("web/history/" + id + ".md", "no header").error().message,
            "Invalid web Markdown header");
}

TEST(WebText, PairingKeepsTheLocalHeaderAndBothTexts) {
  const domain::WebPage page = web_page();
  const std::string local = web_text(page, testing::snapshot_id('a'), true, "mine");
  // The same page with a later visit, another snapshot and no edit mark: had the merge taken a
  // header field from this side, the comparison with the local metadata would fail.
  const std::string incoming = web_text(web_page("https://example.com/a", "2026-01-01T00:00:00Z"),
                                        testing::snapshot_id('b'), false, "theirs");
  auto merged = merge_web_pairing_copy(local, incoming);
  ASSERT_TRUE(merged) << merged.error().message;
  auto parsed = parse_web_markdown(*merged);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->metadata, parse_web_markdown(local)->metadata);
  EXPECT_EQ(parsed->content,
            "mine\n\n---\n\n## Incoming saved version \u2014 review these changes\n\ntheirs");
  // Texts of two different pages are refused, since joining them would file one page's content
  // under the other's identity.
  EXPECT_EQ(merge_web_pairing_copy(
                local, web_text(web_page("https://example.com/other"), std::nullopt, false, "x"))
                .error()
                .message,
            "Web pairing identity mismatch");
  // Each text is within the limit by itself. Two of 131073 bytes make 262146, already over 262144
  // before the separator is added, and equal texts are not folded into one.
  const std::string big =
      web_text(page, std::nullopt, false, std::string(records::kMaxWebTextBytes / 2 + 1, 'x'));
  EXPECT_EQ(merge_web_pairing_copy(big, big).error().message, "Web Markdown exceeds 256 KiB");
}

TEST(WebCache, DirectoryIsNamedByTheGardenIdentityAsJsonString) {
  // The digest covers 38 bytes, the 36 characters of the identity and its two quotes. Digesting
  // the bare identity would name another directory and leave an existing cache unused.
  EXPECT_EQ(web_cache_root("/data", "01890a5d-ac96-774b-bcce-b302099a8057"),
            fs::path("/data/web/8686e2d5270f8e76d4db6ada7d8ea9081381e30a0258ee8e1fc81fa171e3c74b"));
  // Quotes and JSON escapes belong to what is digested.
  EXPECT_EQ(web_cache_root("/d", "a\"b").filename(), blake3_hex("\"a\\\"b\""));
}

TEST(WebCache, ClearingRemovesOnlyTheCacheFolder) {
  const testing::TempDir temp("tavlo-web-cache");
  const fs::path root = temp.path() / "web" / "x";
  // The folder does not exist yet, and clearing it still succeeds, so callers need not check
  // first.
  EXPECT_TRUE(clear_web_cache_dir(root)) << "nothing to clear";
  testing::put_file(root / "cache/a.json", "{}");
  testing::put_file(root / "cache/deep/b", "b");
  testing::put_file(root / "index/a.md", "a");
  testing::put_file(root / "search.json", "[]");
  // The index texts and "search.json" lie beside the cache folder under the same root, so removing
  // the root itself would lose them.
  ASSERT_TRUE(clear_web_cache_dir(root));
  EXPECT_FALSE(fs::exists(root / "cache"));
  EXPECT_TRUE(fs::exists(root / "index/a.md"));
  EXPECT_EQ(testing::get_file(root / "search.json"), "[]");
}

TEST(WebIndexReader, OnlyAMissingFileReadsAsEmpty) {
  const testing::TempDir temp("tavlo-web-index");
  const fs::path& root = temp.path();
  auto empty = read_web_index(root);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  const domain::WebPage page = web_page();
  // The fields are the metadata, the content and the saved flag; writing and reading must bring
  // back the three of them unchanged.
  records::IndexedText entry{{page, std::nullopt, false}, "text", true};
  testing::put_file(root / "search.json", records::web_index_to_json({&entry, 1}));
  auto one = read_web_index(root);
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->at(0), entry);

  struct Case {
    std::string text;
    std::string error;
  };
  // Reading applies the record limits again to what the file holds. Each of these two entries is
  // one byte over a single limit and otherwise valid, so its message can come from that limit
  // alone.
  records::IndexedText bad_page = entry;
  bad_page.metadata.page.title = std::string(domain::kMaxWebPageTitleBytes + 1, 't');
  records::IndexedText long_text = entry;
  long_text.content.assign(records::kMaxWebTextBytes + 1, 'x');
  const Case cases[] = {
      {"[", ""},
      {records::web_index_to_json({&bad_page, 1}), "Invalid web page identity"},
      {records::web_index_to_json({&long_text, 1}), "Invalid web index text"},
  };
  for (const Case& c : cases) {
    testing::put_file(root / "search.json", c.text);
    auto read = read_web_index(root);
    ASSERT_FALSE(read);
    // A case without an expected text checks only that the read fails.
    if (!c.error.empty()) {
      EXPECT_EQ(read.error().message, c.error);
    }
  }
  // Over 64 MiB is refused before it is read (a sparse file costs no space).
  const fs::path big = root / "search.json";
  // Growing the file fills it with zero bytes, which are not JSON. The size message therefore
  // shows that the length was checked before parsing.
  fs::resize_file(big, records::kMaxWebIndexBytes + 1);
  EXPECT_EQ(read_web_index(root).error().message, "Web index is oversized");
  // A directory in its place is an error, not an empty index.
  fs::remove(big);
  // The file had to go first, because a directory cannot be created under a name that is taken.
  fs::create_directory(big);
  EXPECT_FALSE(read_web_index(root));
}

TEST(WebTitle, AnOverlongTitleIsCutAtACharacterBoundary) {
  // The two-byte character starts on the last byte allowed. A plain cut at the limit would keep
  // its first byte only and leave invalid UTF-8, so the whole character goes and the title ends
  // one byte short of the limit.
  std::string title(domain::kMaxWebPageTitleBytes - 1, 'x');
  title += "\xc3\xa9tail";  // a two-byte character across the limit
  const std::string cut = clamp_web_page_title(title);
  EXPECT_EQ(cut, std::string(domain::kMaxWebPageTitleBytes - 1, 'x'));
  EXPECT_EQ(clamp_web_page_title("short"), "short");
}

// ---- the URL rule ----

struct UrlCase {
  std::string input;
  std::string expected;  // the answer, or "!" + the error text
};

// Hosts, ports, paths and text as browsers write them.
const std::vector<UrlCase>& url_table() {
  // Both URL tests walk this table. A port is dropped only when it is the default of its own
  // scheme: 80 goes from http but stays on https. In IPv4 forms the last part fills the bytes that
  // are left, so "0x7f.1" is 127 followed by 0.0.1, and 4294967295, which is 2 to the 32nd less
  // one, is 255.255.255.255. Percent signs that are already there stay as written, even in "%zz",
  // but in a host they are decoded, so "%41.com" becomes "a.com" and "%zz.com" is refused.
  static const std::vector<UrlCase> table = {
      {"  HTTPS://EXAMPLE.com:443/a/../b?q#f ", "https://example.com/b?q#f"},
      {"http://Example.COM", "http://example.com/"},
      {"http://example.com:80/", "http://example.com/"},
      {"https://example.com:80/", "https://example.com:80/"},
      {"http://example.com:0/", "http://example.com:0/"},
      {"http://example.com:65535/", "http://example.com:65535/"},
      {"http://example.com:/x", "http://example.com/x"},
      {"http://example.com/a/./b/../../c", "http://example.com/c"},
      {"http://example.com/a/%2e%2E/b", "http://example.com/b"},
      {"http://example.com/..", "http://example.com/"},
      {"http://example.com/a b?c d#e f", "http://example.com/a%20b?c%20d#e%20f"},
      {"http://example.com/\xc3\xa9?\xc3\xa9#\xc3\xa9", "http://example.com/%C3%A9?%C3%A9#%C3%A9"},
      {"http://example.com/%7e%zz", "http://example.com/%7e%zz"},
      {"http://example.com/\"<>`{}", "http://example.com/%22%3C%3E%60%7B%7D"},
      {"http://example.com/?a='b'", "http://example.com/?a=%27b%27"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://[::1]/", "http://[::1]/"},
      {"http://[0:0:0:0:0:ffff:7f00:1]:8080/", "http://[::ffff:7f00:1]:8080/"},
      {"http://[2001:DB8::1]/", "http://[2001:db8::1]/"},
      {"http://b\xc3\xbc"
       "cher.de/",
       "http://xn--bcher-kva.de/"},
      {"http://\xef\xbc\xa5xample.com/", "http://example.com/"},
      {"http://xn--bcher-kva.de/", "http://xn--bcher-kva.de/"},
      {"http://exa\tmple.com/a\nb\r", "http://example.com/ab"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"http:example.com/x", "http://example.com/x"},
      {"https:///example.com", "https://example.com/"},
      {"http://example.com#", "http://example.com/#"},
      {"http://example.com?", "http://example.com/?"},
      {"http://example.com./", "http://example.com./"},
      {"http://@example.com/", "http://example.com/"},
      {"http://user@example.com/", "!Web pages require an HTTP or HTTPS URL without credentials"},
      {"http://:pw@example.com/", "!Web pages require an HTTP or HTTPS URL without credentials"},
      {"ftp://example.com/", "!Web pages require an HTTP or HTTPS URL without credentials"},
      {"file:///etc/passwd", "!Web pages require an HTTP or HTTPS URL without credentials"},
      {"mailto:a@example.com", "!Web pages require an HTTP or HTTPS URL without credentials"},
      {"javascript:alert(1)", "!Web pages require an HTTP or HTTPS URL without credentials"},
      {"http://example.com/" + std::string(8200, 'a'),
       "!Web pages require an HTTP or HTTPS URL without credentials"},
      {"", "!Invalid web URL"},
      {"example.com", "!Invalid web URL"},
      {"/relative", "!Invalid web URL"},
      {"http://", "!Invalid web URL"},
      {"http://exa mple.com/", "!Invalid web URL"},
      {"http://example.com:65536/", "!Invalid web URL"},
      {"http://example.com:8a/", "!Invalid web URL"},
      {"http://[::1/", "!Invalid web URL"},
      {"http://[1::2::3]/", "!Invalid web URL"},
      {"http://256.0.0.1/", "!Invalid web URL"},
      {"http://1.2.3.4.5/", "!Invalid web URL"},
      {"http://a<b/", "!Invalid web URL"},
      {"http://%41.com/", "http://a.com/"},
      {"http://%zz.com/", "!Invalid web URL"},
  };
  return table;
}

TEST(WebUrl, TableOfBrowserForms) {
  for (const UrlCase& c : url_table()) {
    auto url = validate_web_page_url(c.input);
    // An accepted answer starts with "http", so the mark cannot be mistaken for one.
    if (c.expected.starts_with('!')) {
      ASSERT_FALSE(url) << c.input.substr(0, 80) << " gave " << *url;
      EXPECT_EQ(url.error().message, c.expected.substr(1)) << c.input.substr(0, 80);
    } else {
      ASSERT_TRUE(url) << c.input << ": " << url.error().message;
      EXPECT_EQ(*url, c.expected) << c.input;
      // Idempotent: the answer is its own canonical form.
      EXPECT_EQ(validate_web_page_url(*url).value_or("refused"), *url) << c.input;
    }
  }
  // White space outside ASCII is trimmed too.
  EXPECT_EQ(validate_web_page_url("\xe3\x80\x80http://example.com/\xc2\xa0").value_or(""),
            "http://example.com/");
}

// The same table through Node's WHATWG parser: for every input Node accepts as an http(s) URL
// without credentials and within 8192 bytes, the answer must be Node's href; for every input Node
// refuses, the answer must be "Invalid web URL".
TEST(WebUrl, AgreesWithNodeOnTheWholeTable) {
  // The shell returns a nonzero status when the command is not found, so a machine without Node
  // skips this test and does not fail it.
  if (std::system("node --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "node is not installed: the comparison with Node's URL parser is skipped";
  }
  const testing::TempDir temp("tavlo-web-url");
  records::json::JsonWriter w;
  w.begin_array();
  // Writing the inputs as JSON escapes their quotes, tabs and line feeds, which would not come
  // through a shell command line unchanged.
  for (const UrlCase& c : url_table()) w.value(c.input);
  w.end_array();
  testing::put_file(temp.path() / "inputs.json", w.take());
  // The script answers null where the parser throws and keeps one result per input, in order. It
  // trims first because white space such as U+3000 is trimmed here too, which the URL parser
  // itself does not do.
  testing::put_file(temp.path() / "check.js",
                    "const inputs = JSON.parse(require('fs').readFileSync(process.argv[2]));\n"
                    "const out = inputs.map(u => { try { return new URL(u.trim()).href; }\n"
                    "  catch (e) { return null; } });\n"
                    "process.stdout.write(JSON.stringify(out));\n");
  const std::string command = "node " + (temp.path() / "check.js").string() + " " +
                              (temp.path() / "inputs.json").string() + " > " +
                              (temp.path() / "out.json").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto hrefs = records::json::parse(testing::get_file(temp.path() / "out.json"));
  ASSERT_TRUE(hrefs && hrefs->is_array());
  std::size_t i = 0;
  int compared = 0;
  for (const UrlCase& c : url_table()) {
    // The index moves on before the null case continues, which keeps the results in step with the
    // table. Were there fewer results than inputs, at() would throw.
    const records::json::Value& href = hrefs->as_array().at(i++);
    auto ours = validate_web_page_url(c.input);
    if (href.is_null()) {
      ASSERT_FALSE(ours) << c.input << ": Node refuses it, we gave " << *ours;
      EXPECT_EQ(ours.error().message, "Invalid web URL") << c.input;
      continue;
    }
    const std::string& text = href.as_string();
    const bool web = text.starts_with("http://") || text.starts_with("https://");
    // Node's answer is the reference here; the expected column of the table is not consulted, so a
    // mistake in it cannot hide a difference.
    if (ours) {
      EXPECT_EQ(*ours, text) << c.input;
      ++compared;
    } else {
      // Refused for what Node's answer shows: its scheme, its credentials or its length.
      EXPECT_EQ(ours.error().message, kCredentials) << c.input;
      EXPECT_TRUE(!web || text.find('@') != std::string::npos || text.size() > 8192) << text;
    }
  }
  // Guards against a run that compares next to nothing, as when nearly the whole table is refused
  // on both sides.
  EXPECT_GT(compared, 30);
}

}  // namespace
}  // namespace tavlo::app
