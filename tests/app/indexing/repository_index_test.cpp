// Repositories indexed through the dispatcher with the tiny embedding model: a job reaches
// "ready" and the search answers path, lexical and semantic hits; an edit embeds only that file;
// an unchanged run writes nothing; removal deletes every collection and the generation; a search
// during embedding answers without the model; without model files the job fails.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../command_test_support.h"
#include "../indexing/embedding/tiny_model.h"
#include "app/commands/command_registry.h"
#include "app/commands/dispatcher.h"
#include "app/indexing/embedding/file_chunks.h"
#include "app/indexing/embedding/model_files.h"
#include "app/indexing/index_jobs.h"
#include "app/indexing/portable_import.h"
#include "app/indexing/repository_files.h"
#include "app/indexing/repository_index_job.h"
#include "app/setup/helvodb_service.h"
#include "app/state/managed_states.h"
#include "base/time.h"
#include "helvodb/database/database.h"
#include "helvodb_commands/helvodb_state.h"
#include "records/json/writer.h"
#include "support/files.h"
#include "support/json_text.h"
#include "support/temp_garden.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using records::json::Value;

// Lets a test compare a whole JSON value as text, for example "[]" for no warnings or "null" for
// an empty answer.
std::string text_of(const Value& value) {
  records::json::JsonWriter w;
  w.value(value);
  return w.take();
}

// Sets up a headless application on a temporary Garden. Tests put files under repo_, register it
// through the dispatcher and read the job's record once the queue is idle. The model slot and the
// progress sink are placed in IndexJobs before the dispatcher is built, so no command can start a
// job without them.
class RepositoryIndexTest : public ::testing::Test {
 protected:
  // The loader is a parameter so that a derived fixture can run the same setup with a model that
  // does not load.
  explicit RepositoryIndexTest(embedding::ModelLoader loader = testing::load_tiny_model)
      : registry_(application_commands()), states_(make_headless_states()) {
    manage_helvodb_state(*states_, helvodb_directory(garden_.app()), nullptr);
    jobs()->model = std::make_shared<embedding::EmbeddingModelSlot>(std::move(loader));
    jobs()->emit_progress = [this](const std::string& json) {
      // Progress can be reported from a thread other than the test's, so the list is appended to
      // under a lock.
      std::lock_guard lock(events_mutex_);
      events_.push_back(json);
    };
    dispatcher_ = std::make_unique<Dispatcher>(registry_, AppHandle{garden_.app(), states_}, 2);
  }
  // Lets queued jobs finish while the members still exist. The progress callback captures this and
  // uses events_mutex_ and events_, which are declared last and so destroyed first.
  ~RepositoryIndexTest() override { indexing::wait_for_index_queue(*jobs(), 60s); }

  std::shared_ptr<IndexJobs> jobs() { return states_->get<IndexJobs>(); }
  std::shared_ptr<helvodb::Database> database() {
    return *states_->get<helvodb_commands::HelvoDbState>()->database();
  }
  // A failed command is recorded as a non-fatal failure and yields a default Value. The error text
  // is read just when the expectation fails, since the streamed operands are not evaluated
  // otherwise.
  Value ok(const std::string& command, const std::string& args = "") {
    auto out = testing::call_command(*dispatcher_, command, args);
    EXPECT_TRUE(out.answer) << command << ": " << out.answer.error();
    return out.answer ? testing::parse_json(*out.answer) : Value();
  }
  // Registers (or re-indexes) and waits for the job's final record.
  Value index(const std::string& id) {
    // The id is pasted into the JSON without escaping, as are paths and queries in the helpers
    // below, so test values must hold no quotes or backslashes.
    ok("index_repository", R"({"request":{"repositoryId":")" + id + R"("}})");
    return settled(id);
  }
  // Waits for the whole queue, not for one job, then picks the repository's record out of the
  // status list. An id that is not listed gives a default Value. It can be called again at will,
  // since it starts no job itself.
  Value settled(const std::string& id) {
    EXPECT_TRUE(indexing::wait_for_index_queue(*jobs(), 60s));
    const Value status = ok("list_index_status");
    for (const Value& record : status.as_array())
      if (record.find("repositoryId")->as_string() == id) return record;
    return Value();
  }
  // Registration itself brings about the first index run. Waiting for it here lets a test change
  // files afterwards without racing the scan; files meant for the first run must be written before
  // the call.
  std::string register_repo() {
    const Value entry =
        ok("register_repository", R"({"request":{"path":")" + repo_.string() + R"("}})");
    const std::string id = entry.find("id")->as_string();
    settled(id);
    return id;
  }
  // Passes a fixed day, so the request is the same whenever the tests run.
  Value search(const std::string& query) {
    return ok("search", R"({"request":{"query":")" + query + R"(","today":"2025-03-09"}})");
  }
  std::set<std::string> collections() {
    auto names = database()->list_collections();
    return {names.begin(), names.end()};
  }
  // The stored bytes of the current generation; equal text before and after a run means that the
  // generation was left alone.
  std::string generation_text(const std::string& id) {
    return testing::get_file(*indexing::index_generation_path(garden_.app(), id));
  }

  // Declared first, so the folders exist before the other members are built and outlive them at
  // destruction.
  testing::TempGarden garden_{"tavlo-repo-index"};
  fs::path repo_ = garden_.base() / "repo";
  // The dispatcher is built over the registry and the states, so both are declared before it and
  // destroyed after it.
  CommandRegistry registry_;
  std::shared_ptr<StateRegistry> states_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::mutex events_mutex_;
  std::vector<std::string> events_;
};

// Hits of a search answer: path -> the set of raw kinds seen.
std::vector<std::string> repository_paths(const Value& answer) {
  // Keeps the answer's order and any repeated path, and drops hits whose source is not a
  // repository, such as notes.
  std::vector<std::string> out;
  for (const Value& hit : answer.find("hits")->as_array())
    if (hit.find("sourceType")->as_string() == "repository")
      out.push_back(hit.find("path")->as_string());
  return out;
}

TEST_F(RepositoryIndexTest, ReadyWithPathLexicalAndSemanticHits) {
  testing::put_file(repo_ / "docs/zebra.md", "# Stripes\n\nThe okapi lives in forests.\n");
  testing::put_file(repo_ / "notes/plain.txt", "Nothing about animals here.\n");
  // A .log file is not an indexed kind, so the counts below stay at two files although its text
  // holds the word searched for later.
  testing::put_file(repo_ / "skip.log", "okapi okapi\n");
  const std::string id = register_repo();
  const Value ready = settled(id);
  EXPECT_EQ(ready.find("state")->as_string(), "ready") << text_of(ready);
  EXPECT_EQ(ready.find("filesSeen")->as_unsigned(), 2u);
  // Both files are short enough to make one chunk each, hence two embedded and two indexed.
  EXPECT_EQ(ready.find("chunksEmbedded")->as_unsigned(), 2u);
  EXPECT_EQ(ready.find("chunksIndexed")->as_unsigned(), 2u);
  EXPECT_EQ(collections().size(), 1u);

  // With semantic search off, only paths and words answer. Path: the query is in a path only.
  ok("set_semantic_search", R"({"request":{"enabled":false}})");
  Value answer = search("zebra");
  EXPECT_EQ(repository_paths(answer), std::vector<std::string>{"docs/zebra.md"});
  // A single path hit in first place scores 1/61, about 0.01639; the value is compared with a
  // tolerance because it is a floating-point number.
  EXPECT_NEAR(answer.find("hits")->as_array()[0].find("score")->number_as_double(), 1.0 / 61, 1e-7);
  EXPECT_EQ(ok("search_repository", R"({"request":{"query":"zebra"}})").as_array().size(), 1u);
  // Lexical: the word is in one file's text only.
  answer = search("okapi");
  EXPECT_EQ(repository_paths(answer), std::vector<std::string>{"docs/zebra.md"}) << text_of(answer);
  const Value& hit = answer.find("hits")->as_array()[0];
  EXPECT_EQ(hit.find("sourceLine")->as_unsigned(), 3u);
  EXPECT_EQ(hit.find("preview")->as_string(), "The okapi lives in forests.");
  EXPECT_EQ(hit.find("repositoryId")->as_string(), id);
  // The control for the semantic part below: with semantic search off, this same word finds
  // nothing.
  EXPECT_TRUE(repository_paths(search("unmatchedword")).empty());
  // Semantic: nearest chunks answer even a word no file holds.
  ok("set_semantic_search", R"({"request":{"enabled":true}})");
  answer = search("unmatchedword");
  auto paths = repository_paths(answer);
  // Sorted first, because which of the two chunks lies nearer is not what this test settles.
  std::ranges::sort(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"docs/zebra.md", "notes/plain.txt"}))
      << text_of(answer);
  EXPECT_EQ(text_of(*answer.find("warnings")), "[]");
}

TEST_F(RepositoryIndexTest, EditsReembedOneFileAndUnchangedRunsWriteNothing) {
  testing::put_file(repo_ / "a.md", "alpha text\n");
  testing::put_file(repo_ / "b.md", "beta text\n");
  const std::string id = register_repo();
  const std::string first = generation_text(id);
  const auto first_collections = collections();
  const fs::path generation_file = *indexing::index_generation_path(garden_.app(), id);
  // Kept beside the text, because a rewrite with identical bytes would leave the text equal but
  // move this time.
  const auto first_written = fs::last_write_time(generation_file);

  // Nothing changed (a new modification time only): no collection, no file written.
  fs::last_write_time(repo_ / "a.md", fs::last_write_time(repo_ / "a.md") + 5s);
  Value again = index(id);
  EXPECT_EQ(again.find("state")->as_string(), "ready");
  EXPECT_EQ(again.find("chunksEmbedded")->as_unsigned(), 0u);
  // chunksIndexed counts what the generation holds and chunksEmbedded what this run computed, so
  // an unchanged repository gives 2 and 0.
  EXPECT_EQ(again.find("chunksIndexed")->as_unsigned(), 2u);
  EXPECT_EQ(generation_text(id), first);
  EXPECT_EQ(fs::last_write_time(generation_file), first_written);  // not even rewritten
  EXPECT_EQ(collections(), first_collections);

  // One edit: only that file is embedded; the old generation's collection stays beside the new.
  testing::put_file(repo_ / "b.md", "beta text, longer now\n");
  Value edited = index(id);
  // The edited b.md is embedded while the chunk of a.md is reused: 1 embedded, 2 indexed.
  EXPECT_EQ(edited.find("chunksEmbedded")->as_unsigned(), 1u);
  EXPECT_EQ(edited.find("chunksIndexed")->as_unsigned(), 2u);
  EXPECT_NE(generation_text(id), first);
  EXPECT_EQ(collections().size(), 2u);
  // A third generation retires the first one's collection.
  testing::put_file(repo_ / "c.md", "gamma\n");
  EXPECT_EQ(index(id).find("chunksEmbedded")->as_unsigned(), 1u);
  const auto third = collections();
  // Still two: the second generation's collection and the third's. The loop below confirms that
  // the one dropped is the first.
  EXPECT_EQ(third.size(), 2u);
  for (const auto& name : first_collections) EXPECT_FALSE(third.contains(name));

  // Removal deletes every collection of the repository and its generation file.
  EXPECT_EQ(text_of(ok("remove_repository", R"({"request":{"id":")" + id + R"("}})")), "null");
  EXPECT_TRUE(collections().empty());
  EXPECT_FALSE(fs::exists(*indexing::index_generation_path(garden_.app(), id)));
}

TEST_F(RepositoryIndexTest, OversizedFilesAreSkippedAndSearchAnswersWhileTheModelIsBusy) {
  testing::put_file(repo_ / "big.md", "the den of the wombat\n");
  testing::put_file(repo_ / "small.md", "a small fox\n");
  const std::string id = register_repo();
  ASSERT_EQ(settled(id).find("state")->as_string(), "ready");

  // Grown past 20,544 tokens: skipped with a warning, its earlier entry (and hits) kept, the
  // rest indexed; the job does not fail.
  std::string big;
  // 20,545 words, one more than the limit of 20,544 tokens named above.
  for (int i = 0; i < 20545; ++i) big += "fox ";
  testing::put_file(repo_ / "big.md", big);
  testing::put_file(repo_ / "small.md", "a small fox, edited\n");
  const Value ready = index(id);
  EXPECT_EQ(ready.find("state")->as_string(), "ready") << text_of(ready);
  EXPECT_EQ(text_of(*ready.find("warnings")),
            R"(["Skipped oversized file (prior chunks retained): big.md"])");
  // small.md alone is counted in both numbers; the retained entry of big.md adds nothing to
  // chunksIndexed although it still answers searches.
  EXPECT_EQ(ready.find("chunksEmbedded")->as_unsigned(), 1u);
  EXPECT_EQ(ready.find("chunksIndexed")->as_unsigned(), 1u);
  ok("set_semantic_search", R"({"request":{"enabled":false}})");
  // The word is no longer in big.md on disk, so this hit can come from the retained entry alone.
  EXPECT_EQ(repository_paths(search("wombat")), std::vector<std::string>{"big.md"});
  EXPECT_EQ(repository_paths(search("edited")), std::vector<std::string>{"small.md"});
  ok("set_semantic_search", R"({"request":{"enabled":true}})");

  // While a file is being embedded the model is held: path and lexical hits, and the warning.
  auto slot = indexing::model_slot(*jobs());
  // The lease must live until the search has answered. The search has to notice that the model is
  // taken and go on without it, since waiting here would never end while this thread holds the
  // lease.
  auto lease = slot->lock();
  ASSERT_TRUE(lease);
  const Value answer = search("small");
  EXPECT_EQ(repository_paths(answer), std::vector<std::string>{"small.md"});
  EXPECT_EQ(text_of(*answer.find("warnings")),
            R"(["Semantic model is busy indexing; try again shortly"])");
}

// A second device on the same Garden folder, with its own application data and database.
struct OtherDevice {
  // The application folder is separate, but its location setting points at the first device's
  // Garden folder, so published indexes are what the two have in common.
  explicit OtherDevice(const testing::TempGarden& garden)
      : app(garden.base() / "app-b"),
        registry(application_commands()),
        states(make_headless_states()) {
    fs::create_directories(app);
    testing::point_location_at(app, garden.dir());
    manage_helvodb_state(*states, helvodb_directory(app), nullptr);
    // As in the fixture, the model is set before the dispatcher exists.
    states->get<IndexJobs>()->model =
        std::make_shared<embedding::EmbeddingModelSlot>(testing::load_tiny_model);
    dispatcher = std::make_unique<Dispatcher>(registry, AppHandle{app, states}, 2);
  }
  // Returns the raw outcome, for commands that are expected to fail; ok below turns a failure into
  // a test failure.
  testing::Outcome call(const std::string& command, const std::string& args = "") {
    return testing::call_command(*dispatcher, command, args);
  }
  Value ok(const std::string& command, const std::string& args = "") {
    auto out = call(command, args);
    EXPECT_TRUE(out.answer) << command << ": " << out.answer.error();
    return out.answer ? testing::parse_json(*out.answer) : Value();
  }

  fs::path app;
  CommandRegistry registry;
  std::shared_ptr<StateRegistry> states;
  // Declared last and so destroyed first, while the registry and the states it was built with are
  // still there.
  std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(RepositoryIndexTest, AnotherDeviceImportsThePublishedIndex) {
  testing::put_file(repo_ / "docs/zebra.md", "# Stripes\n\nThe okapi lives in forests.\n");
  testing::put_file(repo_ / "plain.txt", "Nothing here.\n");
  const std::string id = register_repo();
  // Turning sync on leads to the published index whose warning line the next wait reads.
  ok("set_repository_index_sync", R"({"request":{"repositoryId":")" + id + R"(","enabled":true}})");
  const Value published = settled(id);
  // The match stops at the opening bracket, so the detail that follows the file count is left
  // open.
  EXPECT_TRUE(text_of(*published.find("warnings"))
                  .starts_with(R"(["Portable index published: 2 of 2 files ()"))
      << text_of(published);

  // B's start-up check imports silently; the command then finds the same generation.
  OtherDevice b(garden_);
  // No value means nothing to report; a problem would come back as one line of text, as at the end
  // of this test.
  EXPECT_EQ(indexing::check_portable_indexes(b.app, nullptr, *b.states->get<IndexJobs>()),
            std::nullopt);
  auto stored = indexing::read_imported_portable_sources(b.app);
  ASSERT_TRUE(stored && stored->size() == 1u);
  EXPECT_EQ((*stored)[0].source_id, id);
  const Value imported = b.ok("refresh_portable_indexes");
  ASSERT_EQ(imported.find("sources")->as_array().size(), 1u) << text_of(imported);
  const Value& source = imported.find("sources")->as_array()[0];
  EXPECT_EQ(source.find("sourceId")->as_string(), id);
  EXPECT_EQ(source.find("sourceName")->as_string(), "repo");
  EXPECT_EQ(source.find("filesAvailable")->as_unsigned(), 2u);
  EXPECT_EQ(text_of(*imported.find("warnings")), "[]");
  // Remembered so that the failed refresh below can be shown to leave this generation in place.
  const std::string generation = source.find("generationId")->as_string();

  // B has no such repository of its own: the document comes from the imported index.
  const Value document = b.ok("open_repository_file", R"({"request":{"repositoryId":")" + id +
                                                          R"(","path":"docs/zebra.md"}})");
  EXPECT_EQ(document.find("title")->as_string(), "docs/zebra.md");
  EXPECT_EQ(document.find("content")->as_string(), "# Stripes\n\nThe okapi lives in forests.\n");
  // A known source with an unknown path gives its own message, not an empty document.
  EXPECT_EQ(b.call("open_repository_file",
                   R"({"request":{"repositoryId":")" + id + R"(","path":"missing.md"}})")
                .answer.error(),
            "Portable source document not found");
  // And B's search reads the imported collection.
  b.ok("set_semantic_search", R"({"request":{"enabled":false}})");
  const Value found = b.ok("search", R"({"request":{"query":"okapi","today":"2025-03-09"}})");
  EXPECT_EQ(repository_paths(found), std::vector<std::string>{"docs/zebra.md"}) << text_of(found);

  // A publishes again (a new generation id over the same objects); one object is then damaged:
  // B keeps what it imported before.
  ok("index_repository", R"({"request":{"repositoryId":")" + id + R"("}})");
  settled(id);
  const fs::path objects = garden_.dir() / ".tavlo/indexes/repositories" / id / "objects";
  fs::path object;
  // Ends with whichever object the iterator gives last; the choice does not matter, because the
  // expected message is built from that object's name.
  for (const auto& entry : fs::directory_iterator(objects)) object = entry.path();
  std::string bytes = testing::get_file(object);
  // Flips one bit in the middle and keeps the length, so the damage has to be found by checksum
  // and not by size.
  bytes[bytes.size() / 2] ^= 0x01;
  testing::put_file(object, bytes);
  const Value kept = b.ok("refresh_portable_indexes");
  ASSERT_EQ(kept.find("sources")->as_array().size(), 1u);
  EXPECT_EQ(kept.find("sources")->as_array()[0].find("generationId")->as_string(), generation);
  EXPECT_EQ(text_of(*kept.find("warnings")),
            "[\"" + id + ": Portable index object checksum mismatch: " +
                object.filename().string().substr(0, 64) + "; previous portable index retained\"]");
  // Reads a document after the failed refresh, to show that the retained index is still usable and
  // not merely listed.
  EXPECT_EQ(b.ok("open_repository_file",
                 R"({"request":{"repositoryId":")" + id + R"(","path":"plain.txt"}})")
                .find("content")
                ->as_string(),
            "Nothing here.\n");

  // An unreadable stored list: the start-up check answers its one line and the command the same
  // failure; the list is not overwritten.
  const fs::path list = indexing::imported_sources_path(b.app);
  // Cut-off JSON: the file exists but cannot be parsed, which must be told apart from having no
  // imported sources.
  testing::put_file(list, "[{");
  const auto line = indexing::check_portable_indexes(b.app, nullptr, *b.states->get<IndexJobs>());
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("Portable indexes need attention: Invalid index manifest: "))
      << *line;
  // The start-up line is the command's own error behind a fixed prefix, so both routes report the
  // same cause.
  EXPECT_EQ("Portable indexes need attention: " + b.call("refresh_portable_indexes").answer.error(),
            *line);
  // The unreadable bytes must survive both attempts; treating them as an empty list and saving it
  // would lose the stored sources.
  EXPECT_EQ(testing::get_file(list), "[{");
}

// The same application with a loader that looks for the default model's files with downloading
// switched off. The temporary Garden holds none, so loading fails and jobs run without embeddings.
class NoModelTest : public RepositoryIndexTest {
 protected:
  NoModelTest()
      : RepositoryIndexTest([](const fs::path& models) {
          return embedding::load_model_files(models, embedding::default_embedding_model(),
                                             embedding::ModelDownload{false, {}, {}});
        }) {}
};

// Offline, with no model installed: the repository's words are indexed and found, its semantic
// half waits and says so in one line, and no search takes long.
TEST_F(NoModelTest, WordsAreIndexedAndFoundWhileTheSemanticHalfWaits) {
  testing::put_file(repo_ / "guide.md", "apple guide\n\nuse _dl_find_object here\n");
  testing::put_file(repo_ / "other.md", "pears only\n");
  // A note that also matches "apple", so that query has a hit outside the repository; the check
  // below counts repository paths alone.
  garden_.put("notes/n1.md",
              "---\nid: n1\nkind: note\ntitle: Apple\nupdated_at: '2024-01-01T00:00:00Z'\n---\n\n"
              "pie\n");
  const std::string id = register_repo();
  const Value ready = settled(id);
  // A missing model does not fail the job: the state is ready and the wait appears as a warning,
  // with nothing embedded and no collection made.
  EXPECT_EQ(ready.find("state")->as_string(), "ready") << text_of(ready);
  EXPECT_EQ(text_of(*ready.find("warnings")),
            R"(["Semantic search of this repository waits for the model"])");
  EXPECT_EQ(ready.find("chunksEmbedded")->as_unsigned(), 0u);
  EXPECT_TRUE(collections().empty());
  // One query for each way to match by words or path: a plain word, an identifier with
  // underscores, a word of the other file, and a file name.
  for (const char* query : {"apple", "_dl_find_object", "pears", "guide.md"}) {
    SCOPED_TRACE(query);
    const auto start = std::chrono::steady_clock::now();
    const Value answer = search(query);
    // Bounds each search, so an attempt to fetch or wait for the model within the request would
    // show up here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_EQ(text_of(*answer.find("warnings")),
              R"(["repo: Semantic search of this repository waits for the model"])");
    EXPECT_FALSE(repository_paths(answer).empty()) << text_of(answer);
  }
  EXPECT_EQ(repository_paths(search("_dl_find_object")), std::vector<std::string>{"guide.md"});
  // Nothing changed and still no model: the words-only generation stands as it is.
  const std::string before = generation_text(id);
  EXPECT_EQ(index(id).find("state")->as_string(), "ready");
  // Equal text shows that a run without the model does not publish a new generation merely because
  // embeddings are lacking.
  EXPECT_EQ(generation_text(id), before);
  // Semantic search switched off: no line about the model.
  ok("set_semantic_search", R"({"request":{"enabled":false}})");
  EXPECT_EQ(text_of(*search("apple").find("warnings")), "[]");
}

// A model whose loading hangs (a download on a slow network) never holds a search up.
TEST(RepositoryIndexOffline, NoSearchWaitsOnADownload) {
  // Set by the loader and polled by the test thread, hence atomic. The loader captures it by
  // reference, so it is declared before everything that could call the loader.
  std::atomic<bool> loading{false};
  // Stands for a download that hangs: it announces itself, sleeps two seconds and then fails. The
  // other loader fails at once, so a search that consults it is not delayed.
  auto slow = [&](const fs::path&) -> Result<embedding::EmbeddingModel> {
    loading = true;
    std::this_thread::sleep_for(2s);
    return fail(ErrorKind::unavailable, "cannot reach the model hub");
  };
  auto cached = [](const fs::path&) -> Result<embedding::EmbeddingModel> {
    return fail(ErrorKind::unavailable, "no model files");
  };
  testing::TempGarden garden{"tavlo-download"};
  const CommandRegistry registry = application_commands();
  auto states = make_headless_states();
  manage_helvodb_state(*states, helvodb_directory(garden.app()), nullptr);
  auto jobs = states->get<IndexJobs>();
  // The slot gets both loaders, the slow one first; it is in place before the dispatcher can start
  // a job.
  jobs->model = std::make_shared<embedding::EmbeddingModelSlot>(slow, cached);
  Dispatcher dispatcher(registry, AppHandle{garden.app(), states}, 2);
  const fs::path repo = garden.base() / "repo";
  testing::put_file(repo / "a.md", "walnut\n");
  ASSERT_TRUE(testing::call_command(dispatcher, "register_repository",
                                    R"({"request":{"path":")" + repo.string() + R"("}})")
                  .answer);
  while (!loading) std::this_thread::sleep_for(5ms);
  // The loop above has seen the loader start, so this search falls into its two-second sleep. Had
  // it waited for the loader, the 500 ms bound would be exceeded.
  const auto start = std::chrono::steady_clock::now();
  auto answer = testing::call_command(dispatcher, "search",
                                      R"({"request":{"query":"walnut","today":"2025-03-09"}})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  // Asks for an answer without looking at its hits, because the job may not have stored the words
  // yet.
  ASSERT_TRUE(answer.answer);
  // Once the loader has failed the job goes on without it, so an idle queue means that the words
  // are stored.
  EXPECT_TRUE(indexing::wait_for_index_queue(*jobs, 60s));
  // Then the words are there.
  answer = testing::call_command(dispatcher, "search",
                                 R"({"request":{"query":"walnut","today":"2025-03-09"}})");
  ASSERT_TRUE(answer.answer);
  EXPECT_NE(answer.answer->find(R"("path":"a.md")"), std::string::npos) << *answer.answer;
  EXPECT_NE(answer.answer->find("repo: Semantic search of this repository waits for the model"),
            std::string::npos)
      << *answer.answer;
}

TEST_F(RepositoryIndexTest, TheBudgetIsCheckedForTheWholeSourceBeforeAnyEmbedding) {
  // 4,100 files of one chunk each: 4 chunks too many, found by the tokenizer alone.
  for (int i = 0; i < 4100; ++i)
    testing::put_file(repo_ / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".md"),
                      "note " + std::to_string(i) + "\n");
  // The files are spread 100 to a folder, d0 to d40, with file numbers running from 0 to 4099.
  const std::string id = register_repo();
  const Value failed = settled(id);
  EXPECT_EQ(failed.find("state")->as_string(), "failed") << text_of(failed);
  // Zero shows that the total was checked before the first embedding. A check made along the way
  // would have embedded some chunks before failing.
  EXPECT_EQ(failed.find("chunksEmbedded")->as_unsigned(), 0u);
  const std::string error = failed.find("error")->as_string();
  EXPECT_TRUE(
      error.starts_with("Index exceeds its bounded working-data limit (16 MiB / 4,096 "
                        "chunks)."))
      << error;
  // 4,100 chunks less the limit of 4,096 leaves the 4 named in the message.
  EXPECT_NE(error.find(" and 4,100 chunks (4 chunks over the chunk limit)."), std::string::npos)
      << error;
  EXPECT_TRUE(collections().empty());
}

// The calling thread without the right to read every file, as an ordinary user is: the tests
// may run as root, for whom a folder of mode 000 is readable.
void without_read_override(const std::function<void()>& body) {
  // Linux keeps capabilities per thread, and a raw capset call changes the calling thread alone.
  // Running the body on a thread of its own confines the loss to it, so the test thread keeps its
  // rights without any restoring.
  std::thread worker([&] {
    struct {
      // A pid of 0 means the calling thread.
      std::uint32_t version, pid;
    } header{0x20080522, 0};  // _LINUX_CAPABILITY_VERSION_3
    struct {
      // Version 3 of this interface passes the 64-bit capability sets as two 32-bit halves, hence
      // two elements. Both bits cleared below are in the first.
      std::uint32_t effective, permitted, inheritable;
    } data[2]{};
    if (::syscall(SYS_capget, &header, data) == 0) {
      // Capabilities 1 and 2, so the mask is binary 110: the first overrides file permission
      // checks, the second overrides them for reading files and searching folders.
      constexpr std::uint32_t kDacOverride = 1u << 1, kDacReadSearch = 1u << 2;
      // Lowers the effective set alone. For an ordinary user the bits are normally clear already
      // and this changes nothing.
      data[0].effective &= ~(kDacOverride | kDacReadSearch);
      (void)::syscall(SYS_capset, &header, data);
    }
    body();
  });
  // Joining before the return keeps body and what it captures by reference alive for as long as
  // the thread uses them.
  worker.join();
}

TEST_F(RepositoryIndexTest, AnUnreadableFolderIsSkippedAndNamed) {
  testing::put_file(repo_ / "open.md", "visible walnut\n");
  testing::put_file(repo_ / "locked" / "inside.md", "hidden hazelnut\n");
  // The first run happens while the folder is readable, which creates the earlier entry that the
  // second run has to keep.
  const std::string id = register_repo();
  ASSERT_EQ(settled(id).find("state")->as_string(), "ready");
  fs::permissions(repo_ / "locked", fs::perms::none);
  testing::put_file(repo_ / "open.md", "visible walnut, edited\n");
  domain::RepositoryIndexProgress progress = domain::new_index_progress(id, now_utc());
  Result<void> ran;
  without_read_override([&] {
    // Called directly and not through the dispatcher, because the job must run on the thread whose
    // read rights were lowered; a queue worker would still have them.
    ran = indexing::run_repository_index_job({garden_.app(), jobs()}, id,
                                             indexing::current_index_epoch(*jobs(), id), progress);
  });
  // Restored before the first assertion, since an early return would otherwise leave a folder that
  // the temporary Garden's cleanup may be unable to enter.
  fs::permissions(repo_ / "locked", fs::perms::owner_all);
  ASSERT_TRUE(ran) << ran.error().message;
  ASSERT_EQ(progress.warnings.size(), 1u);
  // Matches up to the colon after the folder name, leaving open the reason that follows it.
  EXPECT_TRUE(progress.warnings[0].starts_with(
      "Skipped unreadable folder (prior chunks retained): locked: "))
      << progress.warnings[0];
  // The folder's earlier entry is kept, the rest is indexed anew.
  ok("set_semantic_search", R"({"request":{"enabled":false}})");
  EXPECT_EQ(repository_paths(search("hazelnut")), std::vector<std::string>{"locked/inside.md"});
  EXPECT_EQ(repository_paths(search("edited")), std::vector<std::string>{"open.md"});
}

TEST_F(RepositoryIndexTest, AHugeFileIsSkippedByTheScanAndTheIndexJob) {
  testing::put_file(repo_ / "small.md", "chestnut\n");
  {
    // 2 GiB, sparse: nothing is written.
    std::ofstream huge(repo_ / "dump.txt");
  }
  // Extends the closed, empty file to 2,147,483,648 bytes. The scope above ends first so that the
  // stream is closed before the size changes.
  fs::resize_file(repo_ / "dump.txt", 2ull << 30);
  const std::string id = register_repo();
  const Value ready = settled(id);
  EXPECT_EQ(ready.find("state")->as_string(), "ready");
  // The wording about prior chunks is the same even on a first run, when the file has none.
  EXPECT_EQ(text_of(*ready.find("warnings")),
            R"(["Skipped oversized file (prior chunks retained): dump.txt"])");
  const Value scan = ok("scan_repository", R"({"request":{"repositoryId":")" + id + R"("}})");
  // The scan counts small.md alone, and its warning leaves out the part about prior chunks.
  EXPECT_EQ(scan.find("filesSeen")->as_unsigned(), 1u) << text_of(scan);
  EXPECT_EQ(text_of(*scan.find("warnings")), R"(["Skipped oversized file: dump.txt"])");
}

TEST_F(RepositoryIndexTest, ARepositoryWithoutIndexedKindsSaysWhichKindsCount) {
  testing::put_file(repo_ / "main.c", "int main;\n");
  // .mdx begins like .md but is another extension, so a check by prefix would wrongly count this
  // file.
  testing::put_file(repo_ / "notes.mdx", "not a candidate\n");
  const std::string id = register_repo();
  const Value ready = settled(id);
  // Finding nothing to index is not a failure: the job ends as ready with a count of 0, and the
  // warning explains the empty result.
  EXPECT_EQ(ready.find("state")->as_string(), "ready");
  EXPECT_EQ(ready.find("filesSeen")->as_unsigned(), 0u);
  EXPECT_EQ(text_of(*ready.find("warnings")),
            R"(["No .md, .markdown or .txt files were found; only these kinds are indexed"])");
}

}  // namespace
}  // namespace tavlo::app
