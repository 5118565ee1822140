// The web page commands through their bodies: saving an edited text, unsaving, captures beside
// saved texts, the browser's requests without a browser, page-title admission, and a Garden
// move while visits and texts are being written.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/command_registry.h"
#include "app/state/managed_states.h"
#include "app/web/web_capture.h"
#include "app/web/web_files.h"
#include "app/web/web_index.h"
#include "app/web/web_store.h"
#include "app/web_fetch/page_title.h"
#include "base/hash.h"
#include "command_test_support.h"
#include "domain/web_page_identity.h"
#include "records/json/text_reader.h"
#include "support/command_body.h"
#include "support/files.h"
#include "support/loopback_http.h"
#include "support/temp_garden.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;
using records::json::Value;

// Calls command bodies directly, from any thread, on one set of states.
class WebCommands {
 public:
  // The registry holds the application's own commands, and all calls on this object share one set
  // of states. Gates, counters and selections therefore act across calls and threads as they do
  // between real commands.
  explicit WebCommands(fs::path app_data)
      : registry_(application_commands()), app_{std::move(app_data), make_headless_states()} {}

  // Makes no expectation of its own, so it suits worker threads and cases where either outcome is
  // allowed. ok() and refused() add the expectation on top.
  CommandAnswer call(std::string_view command, const std::string& args) {
    return testing::call_command_body(registry_, app_, command, args);
  }
  Value ok(std::string_view command, const std::string& args) {
    CommandAnswer a = call(command, args);
    // The streamed message is evaluated only when the expectation fails, so error() is read only
    // if there is an error. refused() relies on the same for the answer's value.
    EXPECT_TRUE(a) << command << ": " << a.error();
    return a ? *records::json::parse(*a) : Value();
  }
  std::string refused(std::string_view command, const std::string& args) {
    CommandAnswer a = call(command, args);
    EXPECT_FALSE(a) << command << " answered " << *a;
    return a ? std::string() : a.error();
  }
  // Lets a test hold a gate, plant a selection or read a counter that the commands themselves use.
  StateRegistry& states() { return *app_.states; }

 private:
  CommandRegistry registry_;
  AppHandle app_;
};

std::string str(const Value& v, std::string_view key) {
  const Value* found = v.find(key);
  return found && found->is_string() ? found->as_string() : std::string("<none>");
}

// The JSON is joined from raw pieces without escaping, here and in the builders below, so
// arguments must not contain quotes, backslashes or control characters.
std::string visit(std::string_view url) {
  return R"({"request":{"url":")" + std::string(url) + R"(","title":"T"}})";
}
// The markdown is "captured" whatever the HTML is, so a test can tell a capture's own text from an
// edited one. Epoch 0 is accepted by a fresh set of states.
std::string capture(std::string_view url, std::string_view html, bool save,
                    std::uint64_t epoch = 0) {
  return R"({"request":{"capture":{"url":")" + std::string(url) + R"(","title":"T","html":")" +
         std::string(html) + R"(","markdown":"captured","resources":[]},"save":)" +
         (save ? "true" : "false") + R"(,"expectedEpoch":)" + std::to_string(epoch) + "}}";
}
std::string open(std::string_view id) { return R"({"request":{"id":")" + std::string(id) + "\"}}"; }
// The version is the one from the view the edit was based on; the command refuses the save when
// the page has changed since.
std::string save_text(std::string_view id, std::string_view content, std::string_view version) {
  return R"({"request":{"id":")" + std::string(id) + R"(","content":")" + std::string(content) +
         R"(","expectedVersion":")" + std::string(version) + "\"}}";
}
std::string unsave(std::string_view id, std::string_view version) {
  return R"({"request":{"id":")" + std::string(id) + R"(","expectedVersion":")" +
         std::string(version) + "\"}}";
}

// Each test gets a new fixture, and with it its own Garden and command states. Functions installed
// in the browser and title slots are not part of it, so a test that installs one must take it out
// again.
class WebCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { forget_web_index_cache(); }
  testing::TempGarden garden_;
  // Must stay declared after garden_, because members are initialised in declaration order and
  // this one reads the Garden's app folder.
  WebCommands web_{garden_.app()};
};

TEST_F(WebCommandsTest, SavingTextOfAnUnsavedCaptureSavesTheCaptureFirst) {
  const Value captured =
      web_.ok("capture_web_page", capture("https://example.com/p", "<p>c</p>", false));
  const std::string id = str(captured.find("page") ? *captured.find("page") : Value(), "id");
  const std::string snapshot = str(captured, "snapshotId");
  EXPECT_FALSE(captured.find("saved")->as_bool());
  const fs::path cache = web_cache_root(garden_.app(), testing::kGardenId);
  // Both cache files are read before the save, so that the comparison further down can show the
  // save copied the capture and did not move or rewrite it.
  const std::string cached_json = testing::get_file(cache / "cache" / (id + ".json"));
  const std::string cached_text = testing::get_file(cache / "index" / (id + ".md"));

  // One call leaves two results: the capture becomes a saved version with its JSON and text, and
  // the edit goes into a separate file named by the page id alone.
  const Value saved = web_.ok("save_web_text", save_text(id, "mine", str(captured, "version")));
  EXPECT_EQ(str(saved, "content"), "mine");
  EXPECT_TRUE(saved.find("edited")->as_bool());
  EXPECT_TRUE(saved.find("saved")->as_bool());
  EXPECT_EQ(str(saved, "snapshotId"), snapshot);
  ASSERT_EQ(saved.find("versions")->as_array().size(), 1u);
  EXPECT_EQ(str(saved.find("versions")->as_array()[0], "id"), snapshot);
  EXPECT_TRUE(garden_.has("web/save/" + id + "/" + snapshot + ".json"));
  // The edit does not overwrite the capture's text, which keeps "captured" in the file that
  // carries the snapshot id.
  EXPECT_EQ(parse_web_markdown(garden_.get("web/index/" + id + "-" + snapshot + ".md"))->content,
            "captured");
  auto edited = parse_web_markdown(garden_.get("web/index/" + id + ".md"));
  ASSERT_TRUE(edited);
  EXPECT_TRUE(edited->metadata.edited);
  EXPECT_EQ(edited->content, "mine");
  EXPECT_EQ(testing::get_file(cache / "cache" / (id + ".json")), cached_json) << "cache untouched";
  EXPECT_EQ(testing::get_file(cache / "index" / (id + ".md")), cached_text);

  // The version the edit was made on is gone: a second edit on it writes nothing.
  const std::string before = garden_.get("web/index/" + id + ".md");
  EXPECT_EQ(web_.refused("save_web_text", save_text(id, "again", str(captured, "version"))),
            "The saved web text changed. Your edits remain pending; reopen or copy them before "
            "retrying.");
  EXPECT_EQ(garden_.get("web/index/" + id + ".md"), before);

  // A later unsaved capture of the page shows the saved text, with its cache available.
  const Value again =
      web_.ok("capture_web_page", capture("https://example.com/p", "<p>d</p>", false));
  // The new capture goes to the cache only. The edited text still ranks first, so the view answers
  // with it.
  EXPECT_EQ(str(again, "content"), "mine");
  EXPECT_TRUE(again.find("cacheAvailable")->as_bool());
}

// A page with visits only has no capture to save first, so the edit gets a null snapshot id and
// the version list stays empty.
TEST_F(WebCommandsTest, SavingTextOfAVisitOnlyPageAndTheTextLimit) {
  const Value page = web_.ok("record_web_visit", visit("https://example.com/v"));
  const std::string id = str(page, "id");
  const std::string version = str(web_.ok("open_web_page", open(id)), "version");
  EXPECT_EQ(web_.refused("save_web_text",
                         save_text(id, std::string(records::kMaxWebTextBytes + 1, 'x'), version)),
            "Web Markdown exceeds 256 KiB");
  EXPECT_FALSE(garden_.has("web/index/" + id + ".md"));
  // The refused save changed nothing, so the same version is still valid here. A text of exactly
  // the limit is accepted.
  const Value saved =
      web_.ok("save_web_text", save_text(id, std::string(records::kMaxWebTextBytes, 'x'), version));
  EXPECT_TRUE(saved.find("snapshotId")->is_null());
  EXPECT_TRUE(saved.find("edited")->as_bool());
  EXPECT_TRUE(saved.find("versions")->as_array().empty());
}

TEST_F(WebCommandsTest, AnUnreadableEditedTextIsReportedOnOpenAndKeptBeforeASaveReplacesIt) {
  const std::string id = str(web_.ok("record_web_visit", visit("https://example.com/e")), "id");
  const std::string path = "web/index/" + id + ".md";
  web_.ok("save_web_text",
          save_text(id, "my edit", str(web_.ok("open_web_page", open(id)), "version")));
  const Value intact = web_.ok("open_web_page", open(id));
  // For a readable text the key is absent altogether, not present with a null.
  EXPECT_EQ(intact.find("notice"), nullptr);
  struct Case {
    const char* what;
    std::string bytes;
    // Only the beginning of the reason is compared. An empty string means the check stops after
    // the path and colon.
    std::string reason;
  };
  const std::string good = garden_.get(path);
  // The first case appends one bad byte to a valid file, so the reported index equals the old
  // length: after 100 good bytes it would be 100. The second is valid text that lacks the page
  // header.
  const std::vector<Case> cases = {
      {"not UTF-8", good + "\xff",
       "invalid utf-8 sequence of 1 bytes from index " + std::to_string(good.size())},
      {"no page text file", "my edit, without its header", ""},
  };
  // Each round overwrites the file with its own bytes, so the new edit left by the round before
  // does not affect it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    garden_.put(path, c.bytes);
    const Value opened = web_.ok("open_web_page", open(id));
    const std::string notice = str(opened, "notice");
    EXPECT_TRUE(
        notice.starts_with("The edited text of this page cannot be read and was left "
                           "untouched: " +
                           path + ": " + c.reason))
        << notice;
    EXPECT_TRUE(notice.ends_with(". Saving a new text keeps a copy of it first.")) << notice;
    EXPECT_EQ(garden_.get(path), c.bytes);  // opening changes nothing
    // Opening an unreadable text still yields a version, and a save on that version is accepted,
    // so the page stays editable.
    web_.ok("save_web_text", save_text(id, "new edit", str(opened, "version")));
    // The copy is named by the hash of the damaged bytes, so the two cases end up in two separate
    // files.
    EXPECT_EQ(garden_.get("versions/originals/" + blake3_hex(c.bytes) + ".md"), c.bytes);
    EXPECT_EQ(parse_web_markdown(garden_.get(path))->content, "new edit");
    EXPECT_EQ(web_.ok("open_web_page", open(id)).find("notice"), nullptr);
  }
}

TEST_F(WebCommandsTest, UnsavingRemovesThePagesSavedFilesAndKeepsItListed) {
  // A page captured and saved without any visit, beside another page's saved text.
  const Value a = web_.ok("capture_web_page", capture("https://example.com/a", "<p>a</p>", true));
  // A second saved capture of the same URL adds a version to the page. The unsave calls below use
  // the version answered here, after both captures.
  const Value a2 = web_.ok("capture_web_page", capture("https://example.com/a", "<p>a2</p>", true));
  const Value b = web_.ok("capture_web_page", capture("https://example.com/b", "<p>b</p>", true));
  const std::string id = str(*a.find("page"), "id");
  const std::string other = str(*b.find("page"), "id");
  EXPECT_EQ(a2.find("versions")->as_array().size(), 2u);
  EXPECT_EQ(str(a2, "content"), "captured");

  // Stray files of the page refuse the unsave before anything changes.
  garden_.put("web/index/" + id + "-notes.md", "x");
  // The name starts with the page id but its tail is no snapshot id. The refusal leaves the page's
  // version valid, which is why the same one serves for the next two attempts.
  EXPECT_EQ(web_.refused("unsave_web_page", unsave(id, str(a2, "version"))),
            "Invalid web page or snapshot identity");
  fs::remove(garden_.dir() / ("web/index/" + id + "-notes.md"));
  garden_.put("web/save/" + id + "/notes.txt", "x");
  EXPECT_EQ(web_.refused("unsave_web_page", unsave(id, str(a2, "version"))),
            "Invalid saved Web original filename");
  fs::remove(garden_.dir() / ("web/save/" + id + "/notes.txt"));
  EXPECT_TRUE(garden_.has("web/save/" + id));

  const Value after = web_.ok("unsave_web_page", unsave(id, str(a2, "version")));
  EXPECT_FALSE(after.find("saved")->as_bool());
  EXPECT_TRUE(after.find("versions")->as_array().empty());
  EXPECT_FALSE(garden_.has("web/save/" + id));
  // Checking the prefix covers both kinds of text file, the edited one and those with a snapshot
  // id.
  for (const auto& e : fs::directory_iterator(garden_.dir() / "web/index")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(id)) << e.path();
  }
  EXPECT_TRUE(garden_.has("web/save/" + other)) << "another page's files stay";
  // The page had no visit: one was written, so the page is still listed.
  int visits = 0;
  for (const auto& e : fs::directory_iterator(garden_.dir() / "web/history")) {
    visits += e.path().filename().string().starts_with(id) ? 1 : 0;
  }
  EXPECT_EQ(visits, 1);
  const Value listed = web_.ok("list_web_pages", "");
  // The first page is now listed through its visit alone, beside the other page, which is still
  // saved.
  EXPECT_EQ(listed.find("pages")->as_array().size(), 2u);

  // Unsaving a page that shows nothing saved answers the view and changes nothing.
  const Value again = web_.ok("unsave_web_page", unsave(id, str(after, "version")));
  EXPECT_EQ(str(again, "version"), str(after, "version"));
}

TEST_F(WebCommandsTest, BrowserRequestsAreCheckedWithoutABrowser) {
  struct Case {
    const char* args;
    const char* answer;  // success text, or "!" + the error (a leading "~" only checks the start)
  };
  // A request may be an object or an array in field order: six elements pass, five are refused. An
  // unknown key is ignored, while a string for x is not accepted. The open cases go from missing
  // URL to refused scheme to a good URL that stops at the absent window.
  const Case cases[] = {
      {R"({"request":{}})",
       "~invalid args `request` for command `web_browser`: missing field `action`"},
      {R"({"request":{"action":"show","x":"1"}})",
       "~invalid args `request` for command `web_browser`"},
      {R"({"request":["show",null,1,2,3,4]})", "null"},
      {R"({"request":["show",null,1,2,3]})", "~invalid args `request` for command `web_browser`"},
      {R"({"request":{"action":"show","extra":1}})", "null"},
      {R"({"request":{"action":"jump"}})", "!Unknown browser action"},
      {R"({"request":{"action":"open"}})", "!Missing browser URL"},
      {R"({"request":{"action":"open","url":"ftp://x"}})",
       "!Web pages require an HTTP or HTTPS URL without credentials"},
      {R"({"request":{"action":"open","url":"https://example.com"}})",
       "!Main window is unavailable"},
      {R"({"request":{"action":"close"}})", "{}"},
      {R"({"request":{"action":"state"}})", "null"},
  };
  for (const Case& c : cases) {
    CommandAnswer a = web_.call("web_browser", c.args);
    const std::string got = a ? *a : "!" + a.error();
    if (c.answer[0] == '~') {
      // Adds the "!" that marks an error and skips the tilde, so a "~" entry can match only a
      // refusal.
      EXPECT_TRUE(got.starts_with(std::string("!") + (c.answer + 1))) << c.args << " -> " << got;
    } else {
      EXPECT_EQ(got, c.answer) << c.args;
    }
  }
  // With a browser handed over, it receives the action with its URL in canonical form.
  std::string seen;
  // The function keeps a reference to the local string, so it has to be removed before this test
  // returns.
  install_web_browser_slot(
      [&](const BrowserAction& action) -> std::expected<std::string, std::string> {
        seen = action.action + " " + action.url.value_or("");
        return std::string("{}");
      });
  EXPECT_EQ(web_.call("web_browser", R"({"request":{"action":"open","url":" HTTP://A.example "}})")
                .value_or("refused"),
            "{}");
  install_web_browser_slot({});
  // The blanks around the URL are gone, scheme and host are in lower case, and the bare host has
  // gained a slash.
  EXPECT_EQ(seen, "open http://a.example/");

  EXPECT_EQ(web_.call("set_web_browser_chrome", R"({"browsing":true})").value_or("refused"),
            "null");
  EXPECT_TRUE(web_.refused("set_web_browser_chrome", "{}").starts_with("invalid args `browsing`"));
}

TEST_F(WebCommandsTest, PageTitleLookupsAreAdmittedTwoAtATime) {
  std::promise<void> release;
  // A shared future lets both fetches wait for the same signal; a plain future can be consumed
  // only once.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  install_page_title_fetch_slot([&, released](const std::string& url, auto) {
    ++started;
    released.wait();
    return std::expected<std::string, std::string>("<title>" + url + "</title>");
  });
  const std::string request = R"({"request":{"url":"https://example.com/"}})";
  // Each call blocks inside the fetch, so both need their own thread while the test thread makes
  // the third.
  auto first =
      std::async(std::launch::async, [&] { return web_.call("read_link_title_page", request); });
  auto second =
      std::async(std::launch::async, [&] { return web_.call("read_link_title_page", request); });
  while (started.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop above has seen both fetches start, so both places are certainly taken. The third call
  // is refused at once and does not wait for the release.
  EXPECT_EQ(web_.refused("read_link_title_page", request),
            "Two page title requests are already running");
  // Has to come before the get() calls, because neither fetch returns until it is set.
  release.set_value();
  EXPECT_EQ(first.get().value_or("refused"), R"({"html":"<title>https://example.com/</title>"})");
  EXPECT_TRUE(second.get());
  // The slots are free again once the fetches ended.
  for (int i = 0; i < 50 && web_.states().get<LinkTitleReader>()->running->load() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(web_.call("read_link_title_page", request));
  install_page_title_fetch_slot([](const std::string&, auto) {
    return std::expected<std::string, std::string>(std::unexpected("Page title lookup timed out"));
  });
  // An error from the fetch becomes the command's error word for word, whereas an empty slot gives
  // the command's own message.
  EXPECT_EQ(web_.refused("read_link_title_page", request), "Page title lookup timed out");
  install_page_title_fetch_slot({});
  EXPECT_EQ(web_.refused("read_link_title_page", request),
            "Command read_link_title_page is not available yet");
}

// The real lookup against a server that trickles one byte every 200 ms: the command gives up at
// 5 s, and the slot stays taken until the lookup itself ends.
TEST_F(WebCommandsTest, ATricklingTitleServerTimesOutAndHoldsItsSlot) {
  // At one byte every 200 ms the 200-byte body alone would take 40 s, far beyond the 5 s limit.
  testing::LoopbackHttp server([](const std::string&) {
    return testing::http_answer(200, {"Content-Type: text/html"}, std::string(200, 'x'));
  });
  server.trickle(std::chrono::milliseconds(200));
  // The seam answers the name lookup itself, so the made-up host needs no real DNS.
  NetSeam seam =
      server.seam([](std::string_view) { return std::vector<std::string>{"93.184.216.34"}; });
  install_page_title_fetch_slot([seam](const std::string& url, auto admitted) {
    auto html = fetch_page_title(url, admitted, seam);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the worker ends after the wait
    return html ? std::expected<std::string, std::string>(*html)
                : std::unexpected(html.error().message);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(web_.refused("read_link_title_page", R"({"request":{"url":"http://slow.test/"}})"),
            "Page title lookup timed out");
  // Allows half a second on top of the 5 s wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5500));
  auto running = web_.states().get<LinkTitleReader>()->running;
  // The extra 500 ms in the fetch function matter here: without them the lookup could end at about
  // the same moment as the command, and the count might already be 0.
  EXPECT_EQ(running->load(), 1u);
  // Waits up to 3 s for the worker to finish, which also keeps the local server alive while the
  // lookup may still use it.
  for (int i = 0; i < 300 && running->load() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(running->load(), 0u);
  install_page_title_fetch_slot({});
}

// What may change while a capture downloads (it holds no lock then) is checked once it has the
// locks: here the capture is held at SyncGate while the change happens.
TEST_F(WebCommandsTest, ACaptureNoticesAClearingOrAnotherGardenWhileItWaited) {
  // This is the same gate the commands lock, so holding it here stops a capture at that point.
  auto sync = web_.states().get<SyncGate>();
  const std::string page_id = domain::web_page_identity("https://example.com/held");
  {
    auto held = sync->mutex.lock();
    ASSERT_TRUE(held);
    // Started only after the gate is held, and on its own thread, since the call cannot return
    // before the unlock.
    auto capturing = std::async(std::launch::async, [&] {
      return web_.call("capture_web_page", capture("https://example.com/held", "<p>h</p>", false));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // it reads the epoch as 0
    ASSERT_TRUE(web_.call("clear_web_cache", ""));  // WebMutationGate alone: not held up
    // Must precede get(): the capture waits for the gate and the test would wait for the capture,
    // so neither would go on.
    held->unlock();
    const CommandAnswer answer = capturing.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Capture was canceled by cache clearing");
  }
  // The cancellation comes before any write, so neither a visit nor a cache file is left.
  EXPECT_FALSE(garden_.has("web/history"));
  EXPECT_FALSE(fs::exists(web_cache_root(garden_.app(), testing::kGardenId) / "cache"));

  // The Garden switched to another folder with another identity while the capture waited.
  const fs::path other = garden_.base() / "other";
  // The marker gives the second folder an identity of its own, so the switch is to a different
  // Garden and not just to a new path.
  testing::put_file(other / ".tavlo/garden.yaml",
                    testing::garden_marker_text("01890a5d-ac96-774b-bcce-b302099a8057"));
  {
    auto held = sync->mutex.lock();
    ASSERT_TRUE(held);
    auto capturing = std::async(std::launch::async, [&] {
      return web_.call("capture_web_page", capture("https://example.com/held", "<p>h</p>", true));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The location changes while the capture waits, so it began with one Garden and finds another
    // once it has the gate.
    testing::point_location_at(garden_.app(), other);
    held->unlock();
    const CommandAnswer answer = capturing.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Garden changed while capturing this page");
  }
  // The capture asked to be saved, yet neither the old Garden nor the new one receives the page.
  EXPECT_FALSE(garden_.has("web/save/" + page_id));
  EXPECT_FALSE(fs::exists(other / "web"));
}

// Threads record visits and save texts while the Garden moves to another folder: every write
// answered as a success must be in the Garden it ends up in.
TEST(WebGardenMove, NoAnsweredWriteIsLeftBehind) {
  forget_web_index_cache();
  testing::TempGarden garden("tavlo-web-move");
  const fs::path dest = garden.base() / "moved";
  fs::create_directories(dest);
  WebCommands web(garden.app());
  {
    // The selection is planted directly under "move", the id the activation request passes below.
    // The lock is needed because the commands use the same map.
    auto* selections = web.states().get<GardenSelections>().get();
    std::lock_guard<std::mutex> lock(selections->mutex);
    records::json::Object selection;
    selection.set("path", Value(dest.string()));
    selection.set("displayName", Value(std::string("moved")));
    selections->selections["move"] = Value(std::move(selection));
  }

  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  // Guards the two containers below; the stop flag and the write count are atomic and need no
  // lock.
  std::mutex mutex;
  // A multiset, because a page is visited many times and each answered visit must be found as a
  // file of its own.
  std::multiset<std::string> visits;         // page ids of answered visits
  std::map<std::string, std::string> texts;  // page id -> last answered text
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, as the loop variable changes while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        // Each thread has five pages of its own: thread 2 at step 7 uses "2/2". No other thread
        // writes to them, so the last answered text of a page is well defined.
        const std::string url =
            "https://example.com/" + std::to_string(t) + "/" + std::to_string(i % 5);
        CommandAnswer a = web.call("record_web_visit", visit(url));
        if (!a) continue;  // the Garden may be between folders: refused, not lost
        const std::string id = str(*records::json::parse(*a), "id");
        {
          std::lock_guard<std::mutex> lock(mutex);
          visits.insert(id);
        }
        ++writes;
        // Texts are saved on odd steps only. Steps 1, 3, 5, 7 and 9 hit pages 1, 3, 0, 2 and 4, so
        // every page gets its turn.
        if (i % 2 == 0) continue;
        CommandAnswer view = web.call("open_web_page", open(id));
        if (!view) continue;
        const std::string content = "text " + std::to_string(t) + " " + std::to_string(i);
        CommandAnswer saved = web.call(
            "save_web_text", save_text(id, content, str(*records::json::parse(*view), "version")));
        // Only an answered save is recorded. After a refusal the file is expected to hold the text
        // answered before it.
        if (saved) {
          std::lock_guard<std::mutex> lock(mutex);
          texts[id] = content;
        }
      }
    });
  }
  while (writes.load() < 40) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // At least 40 visits exist by now, so the move has files to carry over while the threads go on
  // writing.
  const Value moved = web.ok("activate_garden_destination",
                             R"({"request":{"selectionId":"move","useExisting":false}})");
  // Another 40 visits must be answered after the move, so the new folder is also tested with fresh
  // writes.
  const int at_move = writes.load();
  while (writes.load() < at_move + 40) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop = true;
  // After the joins nothing writes any more, so the containers and the folder can be read without
  // the mutex.
  for (std::thread& t : threads) t.join();

  std::multiset<std::string> found;
  for (const auto& e : fs::directory_iterator(dest / "web/history")) {
    // The first 64 characters of a visit's file name are its page id. Comparing multisets reveals
    // a lost visit as well as one carried over twice.
    found.insert(e.path().filename().string().substr(0, 64));
  }
  EXPECT_EQ(found, visits) << "every answered visit is in the moved Garden, once";
  for (const auto& [id, content] : texts) {
    auto text = parse_web_markdown(testing::get_file(dest / "web/index" / (id + ".md")));
    ASSERT_TRUE(text) << id;
    EXPECT_EQ(text->content, content) << id;
  }
  // The loop above would pass on an empty map, so this makes sure at least one text was really
  // checked.
  EXPECT_GT(texts.size(), 0u);
}

}  // namespace
}  // namespace tavlo::app
