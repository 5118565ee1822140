// What a user can trust of the search's order, over a small Garden with notes, captured pages
// and a repository indexed with the tiny model: for a table of queries, every hit that holds all
// the query words ranks above every hit that holds none of them, with semantic search on and
// off; identifiers are whole words (no piece of "_dl_find_object" finds it); a captured page's
// Markdown escapes do not hide its words.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../command_test_support.h"
#include "../indexing/embedding/tiny_model.h"
#include "app/commands/command_registry.h"
#include "app/commands/dispatcher.h"
#include "app/indexing/embedding/file_chunks.h"
#include "app/indexing/index_jobs.h"
#include "app/setup/helvodb_service.h"
#include "app/state/managed_states.h"
#include "app/web/web_index.h"
#include "domain/note_search.h"
#include "domain/note_text.h"
#include "records/json/writer.h"
#include "support/files.h"
#include "support/json_text.h"
#include "support/temp_garden.h"

namespace tavlo::app {
namespace ranking {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using records::json::Value;

std::string answer_text(const Value& value) {
  records::json::JsonWriter w;
  w.value(value);
  return w.take();
}

// The fixture: each document with the text a reader sees in it (for a captured page, its
// Markdown without escapes).
struct Note {
  const char* id;
  const char* title;
  const char* body;
};
const Note kNotes[] = {
    {"fc-readme", "fontconfig README", "How fonts are found and matched."},
    {"loader", "Loader notes", "The lookup goes through _dl_find_object first."},
    {"shopping", "Shopping", "Milk, bread and apples."},
    {"zlib", "Streams", "Loop until inflate answers Z_STREAM_END."},
    {"plain", "Plain", "Nothing to see: find the object of the day."},
};
struct Page {
  const char* url;
  const char* title;
  const char* markdown;  // as stored
  const char* reads;     // as read
};
const Page kPages[] = {
    {"https://zlib.test/manual", "Manual",
     "# Usage\n\n```\nif (ret == Z_STREAM_END) /* done */\n```\n",
     "# Usage\n\n```\nif (ret == Z_STREAM_END) /* done */\n```\n"},
    // An older capture: prose escapes even inside an identifier.
    {"https://zlib.test/faq", "FAQ", "Wait for Z\\_STREAM\\_END; a do\\-loop helps.\n",
     "Wait for Z_STREAM_END; a do-loop helps.\n"},
    {"https://other.test/cooking", "Cooking", "Bake the bread for an hour.\n",
     "Bake the bread for an hour.\n"},
};
struct File {
  const char* path;
  const char* text;
};
const File kFiles[] = {
    {"fonts/fontconfig.md", "fontconfig reads its configuration at start.\n"},
    {"glibc/loader.txt", "dl-find-object.c defines _dl_find_object for unwinding.\n"},
    {"glibc/pieces.md", "Find the dl object in the list.\n"},
    {"zlib/inflate.md", "inflate returns Z_STREAM_END at the end of the stream.\n"},
    {"misc/a.md", "Gardening in spring.\n"},
    {"misc/b.md", "Bicycle repair.\n"},
    {"misc/c.md", "Chess openings.\n"},
    {"misc/d.md", "Dancing lessons.\n"},
    {"misc/e.md", "Eel recipes.\n"},
    {"misc/f.md", "Fishing lines.\n"},
};

// A Garden with the tiny model, searched through the command path.
class SearchGardenTest : public ::testing::Test {
 protected:
  SearchGardenTest() : registry_(application_commands()), states_(make_headless_states()) {
    forget_web_index_cache();
    manage_helvodb_state(*states_, helvodb_directory(garden_.app()), nullptr);
    jobs()->model = std::make_shared<embedding::EmbeddingModelSlot>(testing::load_tiny_model);
    dispatcher_ = std::make_unique<Dispatcher>(registry_, AppHandle{garden_.app(), states_}, 2);
  }
  ~SearchGardenTest() override { indexing::wait_for_index_queue(*jobs(), 60s); }

  void put_note(const std::string& id, const std::string& title, const std::string& body) {
    garden_.put("notes/" + id + ".md", "---\nid: " + id + "\nkind: note\ntitle: " + title +
                                           "\nupdated_at: '2024-01-01T00:00:00Z'\n---\n\n" + body +
                                           "\n");
  }
  void capture(const std::string& url, const std::string& title, const std::string& markdown) {
    records::json::JsonWriter w;
    w.begin_object();
    w.key("request");
    w.begin_object();
    w.key("capture");
    w.begin_object();
    for (auto [k, v] : {std::pair<const char*, const std::string&>{"url", url},
                        {"title", title},
                        {"html", "<p>x</p>"},
                        {"markdown", markdown}}) {
      w.key(k);
      w.value(v);
    }
    w.key("resources");
    w.begin_array();
    w.end_array();
    w.end_object();
    w.key("save");
    w.value(true);
    w.key("expectedEpoch");
    w.value(std::uint64_t{0});
    w.end_object();
    w.end_object();
    ok("capture_web_page", w.take());
  }
  // Registers `repo_` and waits for its index.
  void register_repository() {
    const Value entry =
        ok("register_repository", R"({"request":{"path":")" + repo_.string() + R"("}})");
    repository_id_ = entry.find("id")->as_string();
    EXPECT_TRUE(indexing::wait_for_index_queue(*jobs(), 60s));
  }
  void set_semantic(bool enabled) {
    ok("set_semantic_search",
       std::string(R"({"request":{"enabled":)") + (enabled ? "true" : "false") + "}}");
  }

  std::shared_ptr<IndexJobs> jobs() { return states_->get<IndexJobs>(); }
  Value ok(const std::string& command, const std::string& args = "") {
    auto out = testing::call_command(*dispatcher_, command, args);
    EXPECT_TRUE(out.answer) << command << ": " << out.answer.error();
    return out.answer ? testing::parse_json(*out.answer) : Value();
  }
  Value search(const std::string& query) {
    records::json::JsonWriter w;
    w.begin_object();
    w.key("request");
    w.begin_object();
    w.key("query");
    w.value(query);
    w.key("today");
    w.value("2025-03-09");
    w.key("limit");
    w.value(std::uint64_t{100});
    w.end_object();
    w.end_object();
    return ok("search", w.take());
  }

  testing::TempGarden garden_{"tavlo-ranking"};
  fs::path repo_ = garden_.base() / "repo";
  CommandRegistry registry_;
  std::shared_ptr<StateRegistry> states_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::string repository_id_;
};

class SearchRankingTest : public SearchGardenTest {
 protected:
  SearchRankingTest() {
    for (const Note& n : kNotes) put_note(n.id, n.title, n.body);
    for (const Page& p : kPages) {
      capture(p.url, p.title, p.markdown);
      page_by_title_[p.title] = &p;
    }
    for (const File& f : kFiles) testing::put_file(repo_ / f.path, f.text);
    register_repository();
  }

  // What a reader finds in the document a hit points to.
  std::string document_of(const Value& hit) {
    const std::string type = hit.find("sourceType")->as_string();
    if (type == "note") {
      for (const Note& n : kNotes)
        if (hit.find("noteId")->as_string() == n.id) return std::string(n.title) + "\n" + n.body;
    } else if (type == "web") {
      const Page* page = page_by_title_.at(hit.find("title")->as_string());
      return std::string(page->title) + "\n" + page->url + "\n" + page->reads;
    } else {
      for (const File& f : kFiles)
        if (hit.find("path")->as_string() == f.path) return std::string(f.path) + "\n" + f.text;
    }
    ADD_FAILURE() << "unknown hit " << answer_text(hit);
    return "";
  }

  std::map<std::string, const Page*> page_by_title_;
};

struct Query {
  const char* text;
  std::vector<std::string> must_find;      // note ids, page titles or repository paths
  std::vector<std::string> must_not_find;  // by words; meaning may still find them
};

std::string name_of(const Value& hit) {
  const std::string type = hit.find("sourceType")->as_string();
  if (type == "note") return hit.find("noteId")->as_string();
  if (type == "web") return hit.find("title")->as_string();
  return hit.find("path")->as_string();
}

TEST_F(SearchRankingTest, HitsHoldingEveryWordRankAboveHitsHoldingNone) {
  const Query queries[] = {
      {"fontconfig", {"fc-readme", "fonts/fontconfig.md"}, {}},
      {"_dl_find_object", {"loader", "glibc/loader.txt"}, {"glibc/pieces.md", "plain"}},
      {"Z_STREAM_END", {"zlib", "Manual", "FAQ", "zlib/inflate.md"}, {}},
      {"do-loop", {"FAQ"}, {}},
      {"fontconfig readme", {"fc-readme"}, {}},
      // A note needs the words as one phrase; a repository file needs each word whole.
      {"find object", {"glibc/pieces.md", "glibc/loader.txt"}, {"plain", "loader"}},
      {"bread", {"shopping", "Cooking"}, {}},
  };
  for (const bool semantic : {false, true}) {
    set_semantic(semantic);
    for (const Query& q : queries) {
      SCOPED_TRACE(std::string(q.text) + (semantic ? " (semantic on)" : " (semantic off)"));
      const Value answer = search(q.text);
      EXPECT_EQ(answer_text(*answer.find("warnings")), "[]");
      const std::vector<std::string> words =
          domain::lowercase_query_words(domain::lowercase(q.text));
      std::optional<std::size_t> last_all;
      std::optional<std::size_t> first_none;
      std::vector<std::string> names;
      const auto& hits = answer.find("hits")->as_array();
      for (std::size_t i = 0; i < hits.size(); ++i) {
        names.push_back(name_of(hits[i]));
        const std::string doc = domain::lowercase(document_of(hits[i]));
        std::size_t held = 0;
        for (const std::string& w : words) held += doc.find(w) != std::string::npos ? 1 : 0;
        if (held == words.size()) last_all = i;
        if (held == 0 && !first_none) first_none = i;
      }
      if (last_all && first_none) {
        EXPECT_LT(*last_all, *first_none) << answer_text(answer);
      }
      for (const std::string& name : q.must_find)
        EXPECT_NE(std::ranges::find(names, name), names.end())
            << name << " " << answer_text(answer);
      for (const std::string& name : q.must_not_find)
        if (!semantic || name.find('/') == std::string::npos) {
          EXPECT_EQ(std::ranges::find(names, name), names.end())
              << name << " " << answer_text(answer);
        }
      // Semantic search adds hits by meaning only when it is on.
      if (!semantic)
        for (const Value& hit : hits) {
          const std::string doc = domain::lowercase(document_of(hit));
          for (const std::string& w : words)
            EXPECT_NE(doc.find(w), std::string::npos) << name_of(hit) << " lacks " << w;
        }
    }
  }
}

TEST_F(SearchRankingTest, ACapturedPageIsFoundByAnIdentifierInItsCode) {
  ok("set_semantic_search", R"({"request":{"enabled":false}})");
  const Value answer = search("Z_STREAM_END");
  std::map<std::string, Value> web;
  for (const Value& hit : answer.find("hits")->as_array())
    if (hit.find("sourceType")->as_string() == "web") web[hit.find("title")->as_string()] = hit;
  ASSERT_TRUE(web.contains("Manual")) << answer_text(answer);
  ASSERT_TRUE(web.contains("FAQ")) << answer_text(answer);
  // The preview is the line as a reader sees it, without the escapes.
  EXPECT_EQ(web["Manual"].find("preview")->as_string(), "if (ret == Z_STREAM_END) /* done */");
  EXPECT_EQ(web["Manual"].find("sourceLine")->as_unsigned(), 4u);
  EXPECT_EQ(web["FAQ"].find("preview")->as_string(), "Wait for Z_STREAM_END; a do-loop helps.");
  // The stored Markdown holds the code as written.
  bool stored = false;
  for (const auto& entry : fs::recursive_directory_iterator(garden_.dir() / "web"))
    if (entry.is_regular_file() &&
        testing::get_file(entry.path()).find("if (ret == Z_STREAM_END) /* done */") !=
            std::string::npos)
      stored = true;
  EXPECT_TRUE(stored);
}

// Word hits share one scale whatever their source: captured pages holding the query only in
// their text are not pushed below every file of a repository that holds it too, even when the
// repository alone has more hits than the answer has rows.
class WordHitScaleTest : public SearchGardenTest {
 protected:
  static constexpr int kFiles = 150;
  static constexpr int kTextPages = 6;
  WordHitScaleTest() {
    for (int i = 0; i < 3; ++i)
      put_note("n" + std::to_string(i), "Note " + std::to_string(i),
               "The garden plan, part " + std::to_string(i) + ".");
    capture("https://pages.test/planner", "Garden planner", "Beds and paths.\n");
    for (int i = 0; i < kTextPages; ++i)
      capture("https://pages.test/p" + std::to_string(i), "Page " + std::to_string(i),
              "The garden in May.\nWater the garden.\nA garden path.\n");
    for (int i = 0; i < kFiles; ++i)
      testing::put_file(
          repo_ / ("docs/f" + std::to_string(1000 + i) + ".md"),
          "Item " + std::to_string(i) + ": a garden is named once here, among other words.\n");
    register_repository();
  }
};

TEST_F(WordHitScaleTest, PagesHoldingTheWordRankAmongRepositoryFiles) {
  for (const bool semantic : {false, true}) {
    SCOPED_TRACE(semantic ? "semantic on" : "semantic off");
    set_semantic(semantic);
    const Value answer = search("garden");
    EXPECT_EQ(answer_text(*answer.find("warnings")), "[]");
    const auto& hits = answer.find("hits")->as_array();
    ASSERT_EQ(hits.size(), 100u);
    std::map<std::string, std::size_t> page_at;
    std::size_t notes = 0;
    std::optional<std::size_t> first_file;
    for (std::size_t i = 0; i < hits.size(); ++i) {
      const std::string type = hits[i].find("sourceType")->as_string();
      if (type == "web") page_at[hits[i].find("title")->as_string()] = i;
      if (type == "note") ++notes;
      if (type == "repository" && !first_file) first_file = i;
    }
    EXPECT_EQ(notes, 3u) << answer_text(answer);
    ASSERT_TRUE(first_file) << answer_text(answer);
    ASSERT_EQ(page_at.size(), static_cast<std::size_t>(kTextPages + 1)) << answer_text(answer);
    // The word in a title, and three times in a short text, outrank a file naming it once.
    for (const auto& [title, at] : page_at) EXPECT_LT(at, *first_file) << title;
  }
}

}  // namespace
}  // namespace ranking
}  // namespace tavlo::app
