// The search and repository commands through the dispatcher, over a temporary Garden and
// application-data directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "app/storage/garden/garden_caches.h"
#include "app/storage/notes/note_file.h"
#include "app/storage/notes/note_store.h"
#include "base/call_counts.h"
#include "command_test_support.h"
#include "domain/note_identity.h"
#include "domain/note_search.h"
#include "domain/note_text.h"
#include "records/json/text_reader.h"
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

// The "search" request for `query` (any text) on 2025-03-09; `extra` adds keys.
std::string search_args(const std::string& query, const std::string& extra = "") {
  records::json::JsonWriter w;
  w.value(query);
  return R"({"request":{"query":)" + w.take() + R"(,"today":"2025-03-09")" + extra + "}}";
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

// The commands over a Garden as the window's run has them: with the Garden's caches.
struct CachedRun {
  explicit CachedRun(const char* name)
      : garden{name},
        registry(application_commands()),
        states(make_headless_states()),
        dispatcher(registry, AppHandle{garden.app(), states, nullptr, make_garden_cache_holder()},
                   2) {
    manage_helvodb_state(*states, helvodb_directory(garden.app()), nullptr);
  }
  testing::TempGarden garden;
  CommandRegistry registry;
  std::shared_ptr<StateRegistry> states;
  Dispatcher dispatcher;
};

// The "save_note" request of the editor for a plain note.
std::string editor_save_args(const std::string& id, const std::string& title,
                             const std::string& content) {
  records::json::JsonWriter w;
  w.begin_object();
  w.key("request");
  w.begin_object();
  w.key("document");
  w.begin_object();
  for (const auto& [key, value] : {std::pair<const char*, std::string>{"id", id},
                                   {"kind", "note"},
                                   {"title", title},
                                   {"content", content},
                                   {"updatedAt", "2025-01-01T00:00:00Z"}}) {
    w.key(key);
    w.value(value);
  }
  w.key("date");
  w.null();
  w.end_object();
  w.end_object();
  w.end_object();
  return w.take();
}

// Saves, trashes and restores through the commands, and edits of other programs (in place, a
// same-size rewrite with its old times put back, a rename over the file, removals, renames,
// whole folders moved away and back), right after the searches that read the files: every
// answer equals the reference's. Seeded; the seed is printed (NOTE_SEARCH_SEED=N repeats one).
TEST(NoteSearchAcrossEdits, AnswersWhatAFreshReadingAnswers) {
  const unsigned seed = std::getenv("NOTE_SEARCH_SEED")
                            ? static_cast<unsigned>(std::stoul(std::getenv("NOTE_SEARCH_SEED")))
                            : std::random_device{}();
  std::printf("NoteSearchAcrossEdits seed %u\n", seed);
  std::mt19937 rng(seed);
  CachedRun run("tavlo-search-diff");
  const testing::TempGarden& garden = run.garden;
  Dispatcher& dispatcher = run.dispatcher;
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
  auto note_text = [&](const std::string& id) {
    std::string title = pick(1 + rng() % 2);
    std::ranges::replace(title, '\n', ' ');
    std::ranges::replace(title, '\r', ' ');
    std::ranges::replace(title, '#', 'h');
    title = std::string(domain::trim_white_space(title));
    return "---\nid: " + id + "\nkind: note\ntitle: '" + title + "'\nupdated_at: '2024-01-0" +
           std::to_string(1 + rng() % 9) + "T00:00:00Z'\n---\n\n" + pick(rng() % 30);
  };
  auto write_note = [&](int i) {
    const std::string id = "n" + std::to_string(i);
    garden.put("notes/" + id + ".md", note_text(id));
  };
  auto write_daily = [&](const std::string& dir, const char* day) {
    garden.put(dir + "/" + day + ".md",
               std::string("---\nid: ") + day + "\nkind: daily\ndate: " + day +
                   "\nupdated_at: '2024-01-01T00:00:00Z'\n---\n\n" + pick(5));
  };
  auto call =
      [&](const char* command,
          const std::function<void(records::json::JsonWriter&)>& body) -> std::optional<Value> {
    records::json::JsonWriter w;
    w.begin_object();
    w.key("request");
    w.begin_object();
    body(w);
    w.end_object();
    w.end_object();
    auto answer = testing::call_command(dispatcher, command, w.take());
    if (!answer.answer) return std::nullopt;
    auto parsed = records::json::parse(*answer.answer);
    return parsed ? std::optional<Value>(std::move(*parsed)) : std::nullopt;
  };
  for (int i = 0; i < 40; ++i) write_note(i);
  for (const char* day : {"2025-03-08", "2025-03-09"}) write_daily("daily", day);
  const fs::path notes = garden.dir() / "notes";
  std::vector<std::string> trashed;  // Trash entry ids
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int q = 0; q < 5; ++q) {
      std::string query = q == 0 ? "today" : pick(1 + rng() % 2);
      std::ranges::replace(query, '\r', ' ');
      auto answer =
          testing::call_command(dispatcher, "search", search_args(query, R"(,"limit":100)"));
      ASSERT_TRUE(answer.answer) << answer.answer.error();
      EXPECT_EQ(*answer.answer, reference_search(garden, query, "2025-03-09")) << "query " << query;
    }
    // No pause: each edit lands within the same clock tick as the search before it.
    for (int k = 0; k < 6; ++k) {
      const int i = static_cast<int>(rng() % 44);
      const std::string id = "n" + std::to_string(i);
      const fs::path file = notes / (id + ".md");
      std::error_code ec;
      switch (rng() % 11) {
        case 0:  // rewritten in place
          write_note(i);
          break;
        case 1: {  // the same number of bytes changed in place, its times put back
          struct stat before {};
          if (::stat(file.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) break;
          std::string text = testing::get_file(file);
          const std::size_t at = text.find("\n---\n\n");
          if (at == std::string::npos || text.size() < at + 11) break;
          text.replace(at + 6, 5, "alpha");
          {
            std::ofstream out(file, std::ios::binary | std::ios::in | std::ios::out);
            out << text;
          }
          const struct timespec times[2] = {before.st_atim, before.st_mtim};
          ::utimensat(AT_FDCWD, file.c_str(), times, 0);
          break;
        }
        case 2: {  // a new file renamed over the note, as editors save
          testing::put_file(notes / ("." + id + ".md.tmp"), note_text(id));
          fs::rename(notes / ("." + id + ".md.tmp"), file, ec);
          break;
        }
        case 3:  // removed
          fs::remove(file, ec);
          break;
        case 4:  // broken
          garden.put("notes/" + id + ".md", "---\nid: [unclosed\nkind: note\n---\n\nbroken");
          break;
        case 5:  // saved by the editor's command
          testing::call_command(dispatcher, "save_note",
                                editor_save_args(id, "Saved " + pick(1), pick(1 + rng() % 8)));
          break;
        case 6:  // to the Trash
          if (auto entry = call("trash_note",
                                [&](records::json::JsonWriter& w) {
                                  w.key("id");
                                  w.value(id);
                                });
              entry && entry->find("id") && entry->find("id")->is_string())
            trashed.push_back(entry->find("id")->as_string());
          break;
        case 7:  // back from the Trash
          if (!trashed.empty()) {
            const std::string entry = trashed[rng() % trashed.size()];
            call("restore_note", [&](records::json::JsonWriter& w) {
              w.key("id");
              w.value(entry);
            });
            std::erase(trashed, entry);
          }
          break;
        case 8:  // renamed by another program: to another note's name, or away from ".md"
          fs::rename(file,
                     rng() % 2 ? notes / ("n" + std::to_string(rng() % 44) + ".md")
                               : notes / (id + ".txt"),
                     ec);
          break;
        case 9:  // the daily notes' folder moved away; later a new one made, or the old one back
          if (fs::exists(garden.dir() / "daily")) {
            fs::remove_all(garden.dir() / "daily.away", ec);
            fs::rename(garden.dir() / "daily", garden.dir() / "daily.away", ec);
          } else if (rng() % 2) {
            write_daily("daily", "2025-03-07");
          } else {
            fs::rename(garden.dir() / "daily.away", garden.dir() / "daily", ec);
          }
          break;
        case 10:  // a daily note's identity in both folders, or a folder named like a note
          if (rng() % 2)
            write_daily("notes", "2025-03-08");
          else
            fs::create_directories(notes / (id + ".md"), ec);
          break;
      }
    }
  }
}

// A run reads an unchanged Garden once: a second search parses no note and checks no id, and
// after one note is changed in place by another program only that note is read again. The
// notes are two seconds old when the first search reads them: that first listing of all reads
// before the folders' watch starts, and a file whose change time is newer than that may have
// changed after its read, so the look after it reads it again.
TEST(NoteSearchAcrossEdits, AnUnchangedGardenIsReadOnce) {
  CachedRun run("tavlo-search-once");
  const testing::TempGarden& garden = run.garden;
  Dispatcher& dispatcher = run.dispatcher;
  for (int i = 0; i < 300; ++i)
    garden.put("notes/n" + std::to_string(i) + ".md",
               "---\nid: n" + std::to_string(i) +
                   "\nkind: note\nupdated_at: '2024-01-01T00:00:00Z'\n---\n\nplain words " +
                   (i % 30 == 0 ? "wombat" : "") + "\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(2'100));
  auto search = [&](const std::string& query) {
    auto answer =
        testing::call_command(dispatcher, "search", search_args(query, R"(,"limit":100)"));
    EXPECT_TRUE(answer.answer) << answer.answer.error();
    return answer.answer ? *answer.answer : std::string();
  };
  const std::string first = search("wombat");
  EXPECT_EQ(first, reference_search(garden, "wombat", "2025-03-09"));
  {
    const CallCounter parses(CountedCall::note_file_parse);
    const CallCounter ids(CountedCall::note_id_check);
    EXPECT_EQ(search("wombat"), first);
    EXPECT_EQ(parses.count(), 0u);
    EXPECT_EQ(ids.count(), 0u);
  }
  {
    std::ofstream(garden.dir() / "notes" / "n7.md", std::ios::binary | std::ios::app) << "wombat\n";
    const CallCounter parses(CountedCall::note_file_parse);
    const CallCounter ids(CountedCall::note_id_check);
    const std::string after = search("wombat");
    EXPECT_EQ(parses.count(), 1u);
    // The changed note alone is read and prepared again (its id checked by each), also though
    // the first search left its parses and prepared notes unindexed.
    EXPECT_LE(ids.count(), 2u);
    EXPECT_NE(after, first);
    EXPECT_EQ(after, reference_search(garden, "wombat", "2025-03-09"));
  }
}

// A new run's first search takes the notes an earlier run saved and reads only the files changed
// since (other programs' edits of the same size within the second, with the old times put
// back, renames, removals, additions), and answers what a fresh reading answers. Seeded.
TEST(NoteSearchAcrossEdits, ANewRunsFirstSearchAnswersAsAFreshReading) {
  const unsigned seed = std::random_device{}();
  std::printf("saved index search seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  testing::TempGarden garden("tavlo-search-saved");
  // One run of the app over the Garden: its own states and caches, gone at its end.
  struct AppRun {
    explicit AppRun(const testing::TempGarden& garden)
        : registry(application_commands()),
          states(make_headless_states()),
          dispatcher(registry, AppHandle{garden.app(), states, nullptr, make_garden_cache_holder()},
                     2) {
      manage_helvodb_state(*states, helvodb_directory(garden.app()), nullptr);
    }
    CommandRegistry registry;
    std::shared_ptr<StateRegistry> states;
    Dispatcher dispatcher;
  };
  const std::vector<std::string> words = {"alpha", "Beta", "GAMMA", "straße", "ΣΑΣ", "wombat"};
  auto body = [&] {
    std::string out;
    for (int n = 1 + static_cast<int>(rng() % 12); n > 0; --n)
      out += words[rng() % words.size()] + (rng() % 4 ? " " : "\n");
    return out;
  };
  auto note = [&](const std::string& id) {
    return "---\nid: " + id + "\nkind: note\ntitle: '" + words[rng() % words.size()] +
           "'\nupdated_at: '2024-01-0" + std::to_string(1 + rng() % 9) + "T00:00:00Z'\n---\n\n" +
           body();
  };
  for (int i = 0; i < 80; ++i)
    garden.put("notes/n" + std::to_string(i) + ".md", note("n" + std::to_string(i)));
  std::this_thread::sleep_for(std::chrono::milliseconds(2'100));  // settled: the run saves them
  int next = 80;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> queries = {"alpha", "beta", "STRASSE", "σας", "wombat gamma"};
    for (std::size_t q = 0; q < queries.size(); ++q) {
      const CallCounter parses(CountedCall::note_file_parse);
      std::string answered;
      {
        AppRun run(garden);
        const auto answer = testing::call_command(run.dispatcher, "search",
                                                  search_args(queries[q], R"(,"limit":100)"));
        ASSERT_TRUE(answer.answer) << answer.answer.error();
        answered = *answer.answer;
      }
      // The runs after the first read no note (it saved them), but for the files changed
      // within the last two seconds, which are never saved: at most twelve edits a round.
      if (q > 0) {
        EXPECT_LE(parses.count(), 12u * static_cast<unsigned>(round)) << queries[q];
      }
      EXPECT_EQ(answered, reference_search(garden, queries[q], "2025-03-09")) << queries[q];
    }
    // Outside edits between runs.
    for (int n = 0; n < 12; ++n) {
      const fs::path file = garden.dir() / "notes" / ("n" + std::to_string(rng() % next) + ".md");
      std::error_code ec;
      if (!fs::exists(file, ec)) continue;
      switch (rng() % 4) {
        case 0: {  // the same size, in place, its modification time put back
          struct stat before {};
          ASSERT_EQ(::stat(file.c_str(), &before), 0);
          std::string text = testing::get_file(file);
          const std::size_t at = text.rfind(' ');
          if (at == std::string::npos || at < text.find("\n---", 4)) break;
          text[at] = '\n';
          std::FILE* f = std::fopen(file.c_str(), "r+");
          ASSERT_NE(f, nullptr);
          ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
          std::fclose(f);
          const struct timespec times[2] = {before.st_atim, before.st_mtim};
          ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
          break;
        }
        case 1:
          fs::remove(file, ec);
          break;
        case 2: {
          const std::string id = "n" + std::to_string(next++);
          fs::rename(file, garden.dir() / "notes" / (id + ".md"), ec);
          break;
        }
        default: {
          const std::string id = "n" + std::to_string(next++);
          garden.put("notes/" + id + ".md", note(id));
          break;
        }
      }
    }
  }
}

// The search that matches each note as the listing takes it in (the memo holds none: a Garden's
// first search) against the one that matches after the listing, over generated Gardens of good,
// broken and odd notes (names the id rules refuse, files that are not UTF-8, unclosed front
// matter, no front matter, a byte-order mark, non-ASCII and CR LF bodies, daily notes, a daily
// identity in both folders), listed by a Garden with caches (the watched listing, with and
// without a saved index) and without: the same answer, warnings and their order included.
// Seeded; the seed is printed (TAVLO_TEST_SEED=N repeats one).
TEST(NoteSearchAcrossEdits, MatchingAsListedAnswersAsMatchingAfter) {
  const unsigned seed = std::getenv("TAVLO_TEST_SEED")
                            ? static_cast<unsigned>(std::stoul(std::getenv("TAVLO_TEST_SEED")))
                            : std::random_device{}();
  std::printf("matching as listed seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::vector<std::string> words = {"alpha", "Beta",     "straße", "ΣΑΣ",   "wombat",
                                          "#tag",  "İstanbul", "x_y",    "today", "2025-03-09"};
  auto text = [&](int n) {
    std::string out;
    for (; n > 0; --n)
      out += words[rng() % words.size()] + (rng() % 4 ? " " : rng() % 2 ? "\r\n" : "\n");
    return out;
  };
  const std::vector<std::string> queries = {"wombat", "alpha beta", "STRASSE", "#tag", "σας",
                                            "today",  "x_y",        "a\nb",    "Note", "istanbul"};
  for (int garden_round = 0; garden_round < 6; ++garden_round) {
    SCOPED_TRACE("garden " + std::to_string(garden_round));
    testing::TempGarden garden("tavlo-search-visit");
    const int notes = 20 + static_cast<int>(rng() % 600);
    for (int i = 0; i < notes; ++i) {
      std::string id = "n" + std::to_string(i);
      // A name the id rules refuse (the listing reports it, as it does the other bad files).
      const bool refused = rng() % 40 == 0;
      const unsigned kind = refused ? 99 : rng() % 40;
      if (refused) id += "\x01";
      std::string body = text(static_cast<int>(rng() % 40));
      // A refused id is the file's name alone: the front matter would refuse the byte itself.
      std::string file = (refused ? "---" : "---\nid: " + id) + "\nkind: note\ntitle: '" +
                         words[rng() % 5] + "'\nupdated_at: '2024-01-0" +
                         std::to_string(1 + rng() % 9) + "T00:00:00Z'\n---\n\n" + body;
      if (kind == 1) file = "---\nid: [unclosed\nkind: note\n---\n\nbroken";
      if (kind == 2) file += "\xff\xfe";            // not UTF-8
      if (kind == 3) file = body;                   // no front matter
      if (kind == 4) file = "\xEF\xBB\xBF" + file;  // a byte-order mark
      garden.put("notes/" + id + ".md", file);
    }
    for (const char* day : {"2025-03-08", "2025-03-09"})
      garden.put(std::string("daily/") + day + ".md",
                 std::string("---\nid: ") + day + "\nkind: daily\ndate: " + day +
                     "\nupdated_at: '2024-01-01T00:00:00Z'\n---\n\n" + text(5));
    if (rng() % 2)
      garden.put("notes/2025-03-08.md",
                 "---\nid: 2025-03-08\nkind: daily\ndate: 2025-03-08\n"
                 "updated_at: '2024-01-01T00:00:00Z'\n---\n\nboth\n");
    const fs::path saved = garden.app() / "saved-index";
    // One search over new caches (or none): `visiting` hands the listing the search's visit.
    auto search = [&](const std::string& query, bool cached, bool visiting,
                      bool with_index) -> std::string {
      GardenCacheHolder holder;
      const GardenRoot root = cached ? with_garden_caches(garden.root(), &holder) : garden.root();
      indexing::GardenSearchInputs inputs;
      inputs.app_data_dir = garden.app();
      inputs.notes = [&](ListingVisit* visit) -> Result<indexing::NotesToMatch> {
        if (!visiting) visit = nullptr;
        auto listing =
            TAVLO_TRY(list_shared_note_files(root, with_index ? saved : fs::path(), visit));
        return indexing::notes_to_match(
            cached ? garden_cache<indexing::NoteSearchMemo>(root) : nullptr, std::move(listing),
            visit ? std::move(visit->answers) : std::vector<const void*>{});
      };
      indexing::SearchRequest request{query, 100, "2025-03-09", std::nullopt};
      auto results = indexing::search_garden(inputs, request);
      if (!results) return "error: " + results.error().message;
      return indexing::search_results_to_json(*results);
    };
    if (garden_round == 1) std::this_thread::sleep_for(2'100ms);  // settled: saved by the run
    for (int q = 0; q < 4; ++q) {
      const std::string& query = queries[rng() % queries.size()];
      const bool with_index = rng() % 2;
      const std::string after = search(query, false, false, false);
      EXPECT_FALSE(after.starts_with("error: ")) << query << ": " << after;
      EXPECT_EQ(search(query, false, true, false), after) << "no caches, " << query;
      EXPECT_EQ(search(query, true, true, with_index), after) << "caches, " << query;
      EXPECT_EQ(search(query, true, false, with_index), after) << "caches, plain, " << query;
    }
  }
}

// Searches side by side over one run's Garden: the run's first ones, each preparing the notes no
// search has prepared yet as it matches them, and those after outside edits, which prepare the
// changed notes alone. Each answers what a fresh reading answers. Seeded.
TEST(NoteSearchAcrossEdits, SearchesSideBySideAnswerAsAFreshReading) {
  const unsigned seed = std::random_device{}();
  std::printf("side-by-side search seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  CachedRun run("tavlo-search-side");
  const testing::TempGarden& garden = run.garden;
  const std::vector<std::string> words = {"alpha", "Beta", "straße", "ΣΑΣ", "wombat", "#tag"};
  auto write_note = [&](int i) {
    std::string body;
    for (int n = 1 + static_cast<int>(rng() % 20); n > 0; --n)
      body += words[rng() % words.size()] + (rng() % 5 ? " " : "\n");
    const std::string id = "n" + std::to_string(i);
    garden.put("notes/" + id + ".md", "---\nid: " + id + "\nkind: note\ntitle: '" +
                                          words[rng() % 4] + "'\nupdated_at: '2024-01-0" +
                                          std::to_string(1 + rng() % 9) + "T00:00:00Z'\n---\n\n" +
                                          body);
  };
  constexpr int kNotes = 400;
  for (int i = 0; i < kNotes; ++i) write_note(i);
  const std::vector<std::string> queries = {"wombat", "alpha beta", "STRASSE", "#tag", "σας"};
  for (int round = 0; round < 4; ++round) {
    if (round > 0)
      for (int n = 0; n < 15; ++n) write_note(static_cast<int>(rng() % kNotes));
    std::vector<std::string> answers(8);
    std::vector<std::thread> searches;
    for (std::size_t t = 0; t < answers.size(); ++t)
      searches.emplace_back([&, t] {
        auto answer = testing::call_command(
            run.dispatcher, "search", search_args(queries[t % queries.size()], R"(,"limit":100)"));
        answers[t] = answer.answer ? *answer.answer : "refused: " + answer.answer.error();
      });
    for (std::thread& search : searches) search.join();
    for (std::size_t t = 0; t < answers.size(); ++t) {
      const std::string& query = queries[t % queries.size()];
      EXPECT_EQ(answers[t], reference_search(garden, query, "2025-03-09"))
          << "round " << round << ", query " << query;
    }
  }
}

}  // namespace
}  // namespace tavlo::app
