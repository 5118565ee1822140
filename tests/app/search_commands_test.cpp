// The search and repository commands through the dispatcher, over a temporary Garden and
// application-data directory.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/command_registry.h"
#include "app/commands/dispatcher.h"
#include "app/indexing/garden_search.h"
#include "app/indexing/index_jobs.h"
#include "app/indexing/index_watcher.h"
#include "app/indexing/repository_files.h"
#include "app/setup/garden_cache_holder.h"
#include "app/setup/helvodb_service.h"
#include "app/state/managed_states.h"
#include "app/storage/notes/note_file.h"
#include "app/storage/notes/note_store.h"
#include "command_test_support.h"
#include "domain/note_identity.h"
#include "domain/note_search.h"
#include "domain/note_text.h"
#include "records/json/writer.h"
#include "records/search/search_hit.h"
#include "support/files.h"
#include "support/json_text.h"
#include "support/temp_garden.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using records::json::Value;

class SearchCommandsTest : public ::testing::Test {
 protected:
  SearchCommandsTest()
      : registry_(application_commands()),
        states_(make_headless_states()),
        dispatcher_(registry_, AppHandle{garden_.app(), states_}, 2) {
    manage_helvodb_state(*states_, helvodb_directory(garden_.app()), nullptr);
    jobs()->emit_progress = [this](const std::string& json) {
      std::lock_guard lock(events_mutex_);
      events_.push_back(json);
    };
  }
  ~SearchCommandsTest() override { indexing::wait_for_index_queue(*jobs(), 60s); }

  std::shared_ptr<IndexJobs> jobs() { return states_->get<IndexJobs>(); }
  testing::Outcome call(const std::string& command, const std::string& args) {
    return testing::call_command(dispatcher_, command, args);
  }
  Value ok(const std::string& command, const std::string& args) {
    auto out = call(command, args);
    EXPECT_TRUE(out.answer) << command << ": " << out.answer.error();
    return out.answer ? testing::parse_json(*out.answer) : Value();
  }
  std::string error(const std::string& command, const std::string& args) {
    auto out = call(command, args);
    EXPECT_FALSE(out.answer) << command << " answered " << *out.answer;
    return out.answer ? std::string() : out.answer.error();
  }
  void note(const std::string& id, const std::string& title, const std::string& body) {
    garden_.put("notes/" + id + ".md", "---\nid: " + id + "\nkind: note\ntitle: " + title +
                                           "\nupdated_at: '2024-01-01T00:00:00Z'\n---\n\n" + body +
                                           "\n");
  }
  std::vector<std::string> pending_events(const std::string& id) {
    std::lock_guard lock(events_mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.find(id) != std::string::npos && e.find("\"pending\"") != std::string::npos)
        out.push_back(e);
    return out;
  }

  testing::TempGarden garden_{"tavlo-search"};
  CommandRegistry registry_;
  std::shared_ptr<StateRegistry> states_;
  Dispatcher dispatcher_;
  std::mutex events_mutex_;
  std::vector<std::string> events_;
};

std::string text_of(const Value& value) {
  records::json::JsonWriter w;
  w.value(value);
  return w.take();
}

std::string search_args(const std::string& query, const std::string& extra = "") {
  return R"({"request":{"query":")" + query + R"(","today":"2025-03-09")" + extra + "}}";
}

TEST_F(SearchCommandsTest, LimitsScoresDatesAndScope) {
  for (int i = 0; i < 130; ++i) note("n" + std::to_string(i), "Apple " + std::to_string(i), "pie");
  struct Case {
    std::string extra;
    std::size_t at_most;
    std::size_t at_least;
  };
  const Case cases[] = {{R"(,"limit":0)", 1, 1},
                        {R"(,"limit":500)", 100, 100},
                        {"", 20, 20},
                        {R"(,"limit":null)", 20, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    const Value answer = ok("search", search_args("apple", c.extra));
    const auto& hits = answer.find("hits")->as_array();
    EXPECT_LE(hits.size(), c.at_most);
    EXPECT_GE(hits.size(), c.at_least);
    ASSERT_FALSE(hits.empty());
    EXPECT_FLOAT_EQ(static_cast<float>(hits.front().find("score")->number_as_double()),
                    1.0f / 61.0f);
    EXPECT_EQ(hits.front().find("sourceType")->as_string(), "note");
  }
  EXPECT_EQ(error("search", R"({"request":{"query":"x","today":"2025-02-30"}})"),
            "daily date must be a valid YYYY-MM-DD date");
  EXPECT_NE(error("search", R"({"request":{"query":"x","today":"2025-03-09","limit":-1}})"), "");

  // A broken note is reported by a search that reads notes, and never with scope "web".
  garden_.put("notes/broken.md", std::string("---\nid: broken\n\xff\xfe---\n"));
  const Value all = ok("search", search_args("apple"));
  EXPECT_FALSE(all.find("warnings")->as_array().empty());
  const Value web = ok("search", search_args("apple", R"(,"scope":"web")"));
  EXPECT_TRUE(web.find("hits")->as_array().empty());
  EXPECT_TRUE(web.find("warnings")->as_array().empty());
}

TEST_F(SearchCommandsTest, PreferencesAndRecentSearches) {
  const fs::path config = garden_.app() / "config" / "search.yaml";
  EXPECT_EQ(text_of(ok("get_search_preferences", "{}")), R"({"semanticEnabled":true})");
  EXPECT_FALSE(fs::exists(config));
  ok("set_semantic_search", R"({"request":{"enabled":false}})");
  EXPECT_EQ(text_of(ok("get_search_preferences", "{}")), R"({"semanticEnabled":false})");
  testing::put_file(config, "semanticEnabled: maybe\n");
  EXPECT_NE(error("get_search_preferences", "{}"), "");
  EXPECT_NE(error("set_semantic_search", R"({"request":{"enabled":true}})"), "");
  EXPECT_EQ(testing::get_file(config), "semanticEnabled: maybe\n");

  for (const char* q : {"one", "two", "three", "four", "five", "  TWO ", "six", "   "})
    ok("record_recent_search", R"({"request":{"query":")" + std::string(q) + R"("}})");
  const Value recent = ok("list_recent_searches", "{}");
  std::vector<std::string> queries;
  for (const auto& r : recent.as_array()) queries.push_back(r.find("query")->as_string());
  EXPECT_EQ(queries, (std::vector<std::string>{"six", "TWO", "five", "four", "three"}));

  // An unreadable history is answered, never replaced.
  const fs::path history = garden_.app() / "recent-searches.yaml";
  testing::put_file(history, "{not: [a list");
  EXPECT_TRUE(error("list_recent_searches", "{}").starts_with("Invalid recent-searches.yaml: "));
  EXPECT_TRUE(error("record_recent_search", R"({"request":{"query":"x"}})")
                  .starts_with("Invalid recent-searches.yaml: "));
  EXPECT_EQ(testing::get_file(history), "{not: [a list");
}

TEST_F(SearchCommandsTest, SearchDocumentsKeepOneRecordPerTarget) {
  const std::string hit =
      R"({"id":"idea","title":"T","preview":"p","sourceType":"note","noteId":"idea","score":1})";
  ok("record_search_document", R"({"request":{"hit":)" + hit + R"(,"query":" first "}})");
  const Value list =
      ok("record_search_document", R"({"request":{"hit":)" + hit + R"(,"query":"second"}})");
  ASSERT_EQ(list.as_array().size(), 1u);
  EXPECT_EQ(list.as_array()[0].find("query")->as_string(), "second");
  EXPECT_EQ(error("record_search_document", R"({"request":{"hit":)" + hit + R"(,"query":"  "}})"),
            "A searched document requires a nonempty query");
  EXPECT_EQ(error("record_search_document",
                  R"({"request":{"hit":{"id":"x","title":"","preview":"","sourceType":"Note",)"
                  R"("noteId":"x","score":0},"query":"q"}})"),
            "Inconsistent search document target");
}

TEST_F(SearchCommandsTest, RegistryCommandsAndTheirSearchWarnings) {
  const fs::path repo = garden_.base() / "Repo";
  testing::put_file(repo / "guide.md", "# Guide\n");
  fs::create_directory_symlink(repo, garden_.base() / "link");

  const Value inspected =
      ok("inspect_repository",
         R"({"request":{"path":")" + (garden_.base() / "link").string() + R"("}})");
  EXPECT_EQ(inspected.find("path")->as_string(), fs::canonical(repo).string());
  EXPECT_EQ(inspected.find("name")->as_string(), "Repo");
  EXPECT_EQ(error("inspect_repository",
                  R"({"request":{"path":")" + (repo / "guide.md").string() + R"("}})"),
            "Repository path is not a directory");

  const Value added =
      ok("register_repository", R"({"request":{"path":")" + repo.string() + R"("}})");
  const std::string id = added.find("id")->as_string();
  EXPECT_TRUE(added.find("readOnly")->as_bool());
  EXPECT_EQ(added.find("indexStatus")->as_string(), "pending");
  EXPECT_EQ(
      error("register_repository", R"({"request":{"path":")" + (garden_.base() / "link").string() +
                                       R"(","readOnly":false}})"),
      "Repository is already registered");
  EXPECT_FALSE(pending_events(id).empty());

  // Never indexed (its job has not written a generation): the search names it; notes are
  // searched as always.
  ASSERT_TRUE(indexing::wait_for_index_queue(*jobs(), 60s));
  const fs::path generation = *indexing::index_generation_path(garden_.app(), id);
  fs::remove(generation);
  note("plain", "Guide to things", "text");
  const Value found = ok("search", search_args("guide"));
  ASSERT_EQ(found.find("hits")->as_array().size(), 1u);
  EXPECT_EQ(text_of(*found.find("warnings")), R"(["Repo is not indexed yet"])");

  EXPECT_EQ(error("index_repository", R"({"request":{"repositoryId":"nope"}})"),
            "Repository not found");
  ok("index_repository", R"({"request":{"repositoryId":")" + id + R"("}})");
  ASSERT_TRUE(indexing::wait_for_index_queue(*jobs(), 60s));
  // No model here: the words are indexed and the semantic half waits.
  const Value status = ok("list_index_status", "{}");
  ASSERT_EQ(status.as_array().size(), 1u);
  EXPECT_EQ(status.as_array()[0].find("state")->as_string(), "ready") << text_of(status);
  const Value indexed = ok("search", search_args("guide"));
  EXPECT_EQ(indexed.find("hits")->as_array().size(), 2u) << text_of(indexed);
  EXPECT_EQ(text_of(*indexed.find("warnings")),
            R"(["Repo: Semantic search of this repository waits for the model"])");

  const Value synced = ok("set_repository_index_sync",
                          R"({"request":{"repositoryId":")" + id + R"(","enabled":false}})");
  EXPECT_FALSE(synced.find("syncIndex")->as_bool());

  fs::rename(repo, garden_.base() / "moved");
  const Value listed = ok("list_repositories", "{}");
  EXPECT_EQ(listed.as_array()[0].find("indexStatus")->as_string(), "unavailable");
  EXPECT_EQ(text_of(*ok("search", search_args("guide")).find("warnings")),
            R"(["Repo is unavailable"])");

  EXPECT_TRUE(ok("remove_repository", R"({"request":{"id":")" + id + R"("}})").is_null());
  EXPECT_TRUE(ok("list_repositories", "{}").as_array().empty());
  EXPECT_TRUE(ok("list_index_status", "{}").as_array().empty());
  EXPECT_TRUE(ok("remove_repository", R"({"request":{"id":"never-registered"}})").is_null());
  EXPECT_EQ(error("remove_repository", R"({"request":{"id":"a/b"}})"),
            "repository id must be a non-empty filename component");
}

TEST_F(SearchCommandsTest, ScanCountsChangesAndRefusesBinaryFiles) {
  const fs::path repo = garden_.base() / "repo";
  testing::put_file(repo / "a.md", "a");
  testing::put_file(repo / "B.TXT", "b");
  testing::put_file(repo / "c.mdx", "not a candidate");
  testing::put_file(repo / ".hidden" / "h.markdown", "h");
  fs::create_symlink(repo / "a.md", repo / "link.md");
  const std::string id =
      ok("register_repository", R"({"request":{"path":")" + repo.string() + R"("}})")
          .find("id")
          ->as_string();
  const std::string args = R"({"request":{"repositoryId":")" + id + R"("}})";
  auto counts = [&](const Value& v) {
    return std::vector<double>{v.find("filesSeen")->number_as_double(),
                               v.find("filesChanged")->number_as_double(),
                               v.find("filesRemoved")->number_as_double()};
  };
  const Value first = ok("scan_repository", args);
  EXPECT_EQ(counts(first), (std::vector<double>{3, 3, 0}));
  EXPECT_EQ(text_of(*first.find("warnings")), "[]");
  EXPECT_EQ(first.find("state")->as_string(), "complete");
  EXPECT_EQ(first.find("indexState")->as_string(), "pending");
  EXPECT_EQ(counts(ok("scan_repository", args)), (std::vector<double>{3, 0, 0}));
  fs::rename(repo / "a.md", repo / "renamed.md");
  EXPECT_EQ(counts(ok("scan_repository", args)), (std::vector<double>{3, 1, 1}));
  testing::put_file(repo / "bad.md", std::string("nul\0byte", 8));
  EXPECT_EQ(error("scan_repository", args), "Cannot scan text file: " + (repo / "bad.md").string());
  EXPECT_EQ(error("scan_repository", R"({"request":{"repositoryId":"nope"}})"),
            "Repository not found");
}

TEST_F(SearchCommandsTest, OpenRepositoryFileKeepsInsideTheRepository) {
  const fs::path repo = garden_.base() / "repo";
  testing::put_file(repo / "docs" / "a.md", "alpha\n");
  testing::put_file(garden_.base() / "outside.md", "secret");
  fs::create_directory_symlink(repo / "docs", repo / "linked");
  fs::create_directory(repo / "dir");
  testing::put_file(repo / "big.md", std::string(2'097'153, 'x'));
  const std::string id =
      ok("register_repository", R"({"request":{"path":")" + repo.string() + R"("}})")
          .find("id")
          ->as_string();
  auto open = [&](const std::string& path) {
    return call("open_repository_file",
                R"({"request":{"repositoryId":")" + id + R"(","path":")" + path + R"("}})");
  };
  for (const char* same : {"docs/a.md", "docs//a.md", "docs/./a.md", "docs/a.md/"}) {
    auto out = open(same);
    ASSERT_TRUE(out.answer) << same << ": " << out.answer.error();
    const Value doc = testing::parse_json(*out.answer);
    EXPECT_EQ(doc.find("content")->as_string(), "alpha\n");
    EXPECT_EQ(doc.find("title")->as_string(), "a.md");
    EXPECT_EQ(doc.find("path")->as_string(), same);
  }
  // Every failure falls back to the portable indexes, of which this device has none.
  for (const char* refused : {"/etc/passwd", "./docs/a.md", "../outside.md", "docs\\\\a.md", "",
                              "linked/a.md", "dir", "missing.md", "big.md"}) {
    auto out = open(refused);
    ASSERT_FALSE(out.answer) << refused;
    EXPECT_EQ(out.answer.error(), "Portable source not found") << refused;
  }
}

TEST_F(SearchCommandsTest, TwentyChangesInOneWindowQueueOnce) {
  const fs::path repo = garden_.base() / "watched";
  fs::create_directories(repo);
  const std::string id =
      ok("register_repository", R"({"request":{"path":")" + repo.string() + R"("}})")
          .find("id")
          ->as_string();
  ASSERT_TRUE(indexing::wait_for_index_queue(*jobs(), 60s));
  ASSERT_TRUE(indexing::start_index_watcher({garden_.app(), jobs()}, 3s));
  const std::size_t before = pending_events(id).size();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i)
    testing::put_file(repo / ("f" + std::to_string(i) + ".md"), "change");
  if (std::chrono::steady_clock::now() - start >= 3s)
    GTEST_SKIP() << "twenty small writes took longer than the window on this machine";
  for (int i = 0; i < 600 && pending_events(id).size() == before; ++i)
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(3500ms);  // a second window would have closed by now
  EXPECT_EQ(pending_events(id).size(), before + 1);
  // A sibling folder whose name only begins with the repository's name is not watched.
  testing::put_file(garden_.base() / "watched2" / "x.md", "x");
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(pending_events(id).size(), before + 1);
}

// The search as it answered before it kept anything between calls: every note file read, parsed,
// validated and matched afresh.
std::string reference_search(const testing::TempGarden& garden, const std::string& query,
                             const std::string& today) {
  indexing::SearchResults results;
  domain::SearchCandidates candidates;
  const std::string trimmed(domain::trim_white_space(query));
  if (trimmed.empty()) return indexing::search_results_to_json(results);  // no note is read
  auto listing = list_note_files(garden.root());
  if (!listing) return "error: " + listing.error().message;
  for (const auto& failure : listing->failures)
    results.warnings.push_back(failure.path + ": " + failure.reason);
  for (auto& note : listing->notes) {
    if (!domain::check_note_id(note.id)) return "error: id";
    const std::string id = note.id;
    auto valid = validate_note_document(std::move(note));
    if (!valid) {
      auto path = note_file_path(garden.root(), id);
      results.warnings.push_back((path ? *path : id) + ": " + valid.error().message);
      continue;
    }
    domain::match_note_for_query(candidates, *valid, trimmed, today);
  }
  for (const auto& hit : domain::rank_note_hits(std::move(candidates), 100))
    results.hits.push_back(records::search_hit_from_typed(hit));
  return indexing::search_results_to_json(results);
}

// Saves and outside edits between searches, over a Garden whose unchanged notes the run keeps:
// every answer equals the reference's. Seeded; the seed is printed.
TEST(NoteSearchAcrossEdits, AnswersWhatAFreshReadingAnswers) {
  const unsigned seed = std::random_device{}();
  std::printf("NoteSearchAcrossEdits seed %u\n", seed);
  std::mt19937 rng(seed);
  testing::TempGarden garden{"tavlo-search-diff"};
  const CommandRegistry registry = application_commands();
  auto states = make_headless_states();
  manage_helvodb_state(*states, helvodb_directory(garden.app()), nullptr);
  Dispatcher dispatcher(registry,
                        AppHandle{garden.app(), states, nullptr, make_garden_cache_holder()}, 2);
  const std::vector<std::string> words = {
      "alpha", "Beta", "GAMMA", "delta",    "straße", "STRASSE",   "ΣΑΣ", "σας", "x_y", "do-loop",
      "#tag",  "#Tag", "émile", "İstanbul", "today",  "yesterday", "",    "  ",  "\t"};
  auto pick = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      out += words[rng() % words.size()];
      out += (rng() % 5 == 0) ? (rng() % 2 ? "\r\n" : "\n") : " ";
    }
    return out;
  };
  auto write_note = [&](int i) {
    const std::string id = "n" + std::to_string(i);
    std::string title = pick(1 + rng() % 2);
    std::ranges::replace(title, '\n', ' ');
    std::ranges::replace(title, '\r', ' ');
    std::ranges::replace(title, '#', 'h');
    title = std::string(domain::trim_white_space(title));
    garden.put("notes/" + id + ".md",
               "---\nid: " + id + "\nkind: note\ntitle: '" + title + "'\nupdated_at: '2024-01-0" +
                   std::to_string(1 + rng() % 9) + "T00:00:00Z'\n---\n\n" + pick(rng() % 30));
  };
  for (int i = 0; i < 40; ++i) write_note(i);
  for (const char* day : {"2025-03-08", "2025-03-09"})
    garden.put(std::string("daily/") + day + ".md",
               std::string("---\nid: ") + day + "\nkind: daily\ndate: " + day +
                   "\nupdated_at: '2024-01-01T00:00:00Z'\n---\n\n" + pick(5));
  // The run keeps a parse once the file has settled.
  std::this_thread::sleep_for(2100ms);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int q = 0; q < 6; ++q) {
      std::string query = q == 0 ? "today" : pick(1 + rng() % 2);
      std::ranges::replace(query, '\r', ' ');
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
      auto answer = testing::call_command(dispatcher, "search", w.take());
      ASSERT_TRUE(answer.answer) << answer.answer.error();
      EXPECT_EQ(*answer.answer, reference_search(garden, query, "2025-03-09")) << "query " << query;
    }
    // Edits: rewritten notes, a removed one, a new one, a note made invalid, one repaired.
    for (int k = 0; k < 4; ++k) write_note(static_cast<int>(rng() % 40));
    std::error_code ec;
    fs::remove(garden.dir() / "notes" / ("n" + std::to_string(rng() % 40) + ".md"), ec);
    write_note(40 + round);
    garden.put("notes/n" + std::to_string(rng() % 40) + ".md",
               "---\nid: [unclosed\nkind: note\n---\n\nbroken");
  }
}

}  // namespace
}  // namespace tavlo::app
