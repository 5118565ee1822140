// The command table, the argument reader and the three execution classes.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/commands/command_registry.h"
#include "app/commands/dispatcher.h"
#include "app/commands/request_records.h"
#include "command_test_support.h"

namespace tavlo::app {
namespace {

using testing::call_command;
using testing::call_with_payload;
using testing::payload_of;

// Covers the path of a command from the table to its answer. The table tests check names, kinds
// and argument keys; the registry tests check how a body is bound to a table entry. The reader
// tests run small echoing bodies through a dispatcher and compare the exact answer or error text.
// The dispatcher tests use mutexes, barriers and latches to prove ordering and overlap without
// relying on sleeps, and the last test covers the responder that carries each answer back.
TEST(CommandTable, HoldsTheNinetyOneCommandsByKind) {
  const auto specs = application_command_specs();
  ASSERT_EQ(specs.size(), 91u);
  std::map<CommandKind, int> by_kind;
  std::set<std::string_view> names;
  for (const auto& s : specs) {
    ++by_kind[s.kind];
    // insert reports false in second when the name is already there, so a duplicate in the table
    // fails with its name.
    EXPECT_TRUE(names.insert(s.name).second) << s.name;
    EXPECT_GE(s.name.size(), kMinCommandName) << s.name;
    EXPECT_LE(s.name.size(), kMaxCommandName) << s.name;
    for (char c : s.name) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << s.name;
  }
  // The three counts add up to the 91 entries asserted above: 51 + 17 + 23. Moving a command to
  // another kind changes two of them.
  EXPECT_EQ(by_kind[CommandKind::sync], 51);
  EXPECT_EQ(by_kind[CommandKind::async], 17);
  EXPECT_EQ(by_kind[CommandKind::async_pool], 23);

  // Only the four top-level-key commands read something other than "request".
  std::map<std::string_view, std::vector<std::string_view>> other_keys;
  // Commands without keys are skipped as well, so the map holds just those that read something
  // under another name. Key order counts in the comparison.
  for (const auto& s : specs)
    if (!s.keys.empty() && s.keys != std::vector<std::string_view>{"request"})
      other_keys[s.name] = s.keys;
  const std::map<std::string_view, std::vector<std::string_view>> expected = {
      {"set_web_browser_chrome", {"browsing"}},
      {"poll_dictation", {"afterSequence"}},
      {"select_dictation_model", {"modelId", "language"}},
      {"download_dictation_model", {"modelId"}}};
  EXPECT_EQ(other_keys, expected);
}

// The list is a lower bound: a command that becomes available without being named here does not
// fail the test, but one that stops being available does.
TEST(CommandTable, OnlyLandedBodiesCountAsAvailable) {
  const CommandRegistry registry = application_commands();
  std::set<std::string_view> available;
  for (const auto& e : registry.entries())
    if (e.available) available.insert(e.spec.name);
  for (const char* landed :
       {"poll_dictation", "dictation_models", "list_notes", "save_note", "install_alpha_ui",
        "sync_now", "list_note_versions", "list_note_version_summaries", "read_note_version",
        "open_editing_note", "open_review_note", "list_note_review", "get_sync_status",
        "create_sync_garden", "search", "scan_repository", "register_repository",
        "list_index_status", "refresh_portable_indexes"})
    EXPECT_TRUE(available.contains(landed)) << landed;
}

TEST(CommandRegistry, DefiningRefusesUnknownNamesAndWrongArity) {
  CommandRegistry registry(application_command_specs());
  // "load_notes" is not in the table, so define throws instead of adding an entry.
  EXPECT_THROW(registry.define("load_notes", bind_args<>([](const CommandRequest&) {
                                 return CommandAnswer("null");
                               })),
               std::logic_error);
  // The name exists this time, but bind_args<> reads no argument while the table declares one key
  // for load_note. The mismatch is caught when the body is defined, before any call.
  EXPECT_THROW(registry.define("load_note", bind_args<>([](const CommandRequest&) {
                                 return CommandAnswer("null");
                               })),
               std::logic_error);
  EXPECT_NO_THROW(registry.define(
      "load_note", bind_args<LoadNoteRequest>([](const CommandRequest&, const LoadNoteRequest&) {
        return CommandAnswer("null");
      })));
  // Defining a body is what marks the entry as available; the two refused attempts above must not
  // keep a correct one from succeeding.
  EXPECT_TRUE(registry.find("load_note")->available);
}

// A small table whose bodies echo what they read, to see the reader's results.
class ArgumentReaderTest : public ::testing::Test {
 protected:
  // The registry is complete before the dispatcher receives it. The 2 is the number of threads in
  // each pool.
  ArgumentReaderTest() : registry_(make_registry()), dispatcher_(registry_, AppHandle{}, 2) {}

  // Static because it runs while the fixture is still being constructed, so it cannot depend on
  // any member.
  static CommandRegistry make_registry() {
    CommandRegistry r(std::vector<CommandSpec>{
        {"load_note_by_id", CommandKind::sync, {"request"}, {}},
        {"open_web_page", CommandKind::async_pool, {"request"}, {}},
        {"trash_note", CommandKind::sync, {"request"}, {}},
        {"resolve_alpha_ui_boot", CommandKind::async, {}, {}},
        {"set_web_browser_chrome", CommandKind::sync, {"browsing"}, {}},
        {"fails_always", CommandKind::async, {}, {}},
        {"throws_always", CommandKind::sync, {}, {}},
    });
    // Echoes the id as JSON, so a successful answer carries its quotes: the id n1 comes back as
    // "n1" with them.
    r.define("load_note_by_id", bind_args<LoadNoteByIdRequest>(
                                    [](const CommandRequest&, const LoadNoteByIdRequest& req) {
                                      return json_answer(json::Value(req.id));
                                    }));
    r.define("open_web_page",
             bind_args<PageRequest>([](const CommandRequest&, const PageRequest& req) {
               json::Object o;
               o.set("id", json::Value(req.id));
               // An absent optional field is written as an explicit null, which lets the cases
               // tell "not given" apart from a given string.
               o.set("snapshotId", req.snapshot_id ? json::Value(*req.snapshot_id) : json::Value());
               return json_answer(json::Value(std::move(o)));
             }));
    r.define("trash_note",
             bind_args<TrashNoteRequest>([](const CommandRequest&, const TrashNoteRequest& req) {
               return json_answer(json::Value(req.id));
             }));
    r.define("resolve_alpha_ui_boot",
             bind_args<>([](const CommandRequest&) { return CommandAnswer("{\"ok\":true}"); }));
    // Binds a plain bool to the key's value, with no record around it, so a wrong type is reported
    // against the key itself.
    r.define("set_web_browser_chrome", bind_args<bool>([](const CommandRequest&, bool browsing) {
               return json_answer(json::Value(browsing));
             }));
    r.define("fails_always", bind_args<>([](const CommandRequest&) {
               return CommandAnswer(std::unexpected(std::string("Note not found")));
             }));
    // The return type is spelled out because a body that only throws would otherwise be deduced as
    // void and not fit a command answer.
    r.define("throws_always", bind_args<>([](const CommandRequest&) -> CommandAnswer {
               throw std::runtime_error("boom");
             }));
    return r;
  }

  // Declared before the dispatcher, so it is built first and destroyed last. Swapping the two
  // would hand the dispatcher a registry that does not exist yet.
  CommandRegistry registry_;
  Dispatcher dispatcher_;
};

TEST_F(ArgumentReaderTest, ReadsArgumentsOrAnswersTheInvalidArgsText) {
  // ok selects the side that answer is compared with: JSON text for a success, the plain error
  // text for a refusal.
  struct Case {
    const char* command;
    const char* args;  // "" = no argument object
    bool ok;
    const char* answer;
  };
  // The texts are compared whole, so wording, key and command name are all part of the contract.
  // In the array form the position picks the field: ["n2"] fills id, while ["n2","extra"] has 2
  // elements for 1 field and is refused.
  const Case cases[] = {
      // object form; undeclared keys ignored
      {"load_note_by_id", R"({"request":{"id":"n1","other":3}})", true, R"("n1")"},
      // array form holding the fields in order
      {"load_note_by_id", R"({"request":["n2"]})", true, R"("n2")"},
      {"load_note_by_id", R"({"request":["n2","extra"]})", false,
       "invalid args `request` for command `load_note_by_id`: invalid length 2, expected fewer "
       "elements in array"},
      {"load_note_by_id", R"({"request":"n3"})", false,
       "invalid args `request` for command `load_note_by_id`: invalid type: string \"n3\", "
       "expected struct LoadNoteByIdRequest"},
      {"load_note_by_id", R"({"request":{"id":7}})", false,
       "invalid args `request` for command `load_note_by_id`: invalid type: integer `7`, "
       "expected a string"},
      {"load_note_by_id", "{}", false,
       "invalid args `request` for command `load_note_by_id`: command load_note_by_id missing "
       "required key request"},
      // no argument object at all reads as an empty one
      {"load_note_by_id", "", false,
       "invalid args `request` for command `load_note_by_id`: command load_note_by_id missing "
       "required key request"},
      {"trash_note", R"({"request":{"noteId":"x"}})", false,
       "invalid args `request` for command `trash_note`: missing field `id`"},
      {"open_web_page", R"({"request":{"id":"p"}})", true, R"({"id":"p","snapshotId":null})"},
      {"open_web_page", R"({"request":{"id":"p","snapshotId":"s"}})", true,
       R"({"id":"p","snapshotId":"s"})"},
      // an async command's argument fault is answered from its task
      {"open_web_page", R"({"request":{"snapshotId":"s"}})", false,
       "invalid args `request` for command `open_web_page`: missing field `id`"},
      {"resolve_alpha_ui_boot", R"({"request":{"currentOrigin":"tavlo://localhost"}})", true,
       R"({"ok":true})"},
      {"resolve_alpha_ui_boot", "{}", true, R"({"ok":true})"},
      {"resolve_alpha_ui_boot", "", true, R"({"ok":true})"},
      {"set_web_browser_chrome", R"({"browsing":true})", true, "true"},
      {"set_web_browser_chrome", R"({"browsing":"yes"})", false,
       "invalid args `browsing` for command `set_web_browser_chrome`: invalid type: string "
       "\"yes\", expected a boolean"},
      // a body's failure is its text, unchanged
      {"fails_always", "{}", false, "Note not found"},
      {"throws_always", "{}", false, "Command throws_always failed: boom"},
  };
  for (const auto& c : cases) {
    // Names the failing row in the output, since the cases share the assertions below.
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto out = call_command(dispatcher_, c.command, c.args);
    EXPECT_EQ(out.answers, 1);
    // Asserted, not just expected, because the next line reads the value or the error according to
    // ok, and that side must be the one present.
    ASSERT_EQ(out.answer.has_value(), c.ok) << (out.answer ? *out.answer : out.answer.error());
    EXPECT_EQ(c.ok ? *out.answer : out.answer.error(), c.answer);
  }
}

// Raw bytes have no keys to look up, so the refusal arises when a declared key is read and names
// that key. A command that declares none never gets that far.
TEST_F(ArgumentReaderTest, BytesPayloadIsRefusedPerKey) {
  auto out =
      call_with_payload(dispatcher_, "load_note_by_id", CommandPayload(RawBytes{"\x01\x02"}));
  ASSERT_FALSE(out.answer);
  EXPECT_EQ(out.answer.error(),
            "invalid args `request` for command `load_note_by_id`: command load_note_by_id "
            "expected a value for key request but the IPC call used a bytes payload");
  // A command without parameters reads nothing, so bytes do not matter to it.
  out = call_with_payload(dispatcher_, "resolve_alpha_ui_boot", CommandPayload(RawBytes{"x"}));
  EXPECT_TRUE(out.answer);
}

// A body that takes its argument moves it out of the call the dispatcher runs (the note's text is
// not copied); a shared payload is copied from and stays whole.
TEST(ArgumentReader, ATakenArgumentLeavesTheCallAndIsCopiedFromASharedPayload) {
  CommandRegistry registry(
      std::vector<CommandSpec>{{"save_editing_note", CommandKind::sync, {"request"}, {}}});
  registry.define("save_editing_note",
                  bind_args<TakenValue>([](const CommandRequest&, TakenValue taken) {
                    return json_answer(taken.value);
                  }));
  const CommandEntry& entry = *registry.find("save_editing_note");
  // Long enough to stand for a real note body, and compared whole after the move.
  const std::string text(100'000, 't');
  // Returns a copy of the value under "request". It dereferences the result of find, so the key
  // itself has to be present even after its value was taken.
  const auto request_of = [](const CommandPayload& payload) {
    return *std::get<json::Value>(payload).find("request");
  };

  CommandCall call;
  call.command = "save_editing_note";
  call.payload = payload_of(R"({"request":{"content":")" + text + R"("}})");
  CommandAnswer answer;
  // run_command is called directly, with no dispatcher or worker between, so the responder fills
  // the local answer before the checks below read it.
  call.responder = Responder([&answer](CommandAnswer a) { answer = std::move(a); });
  run_command(entry, call, AppHandle{});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, R"({"content":")" + text + R"("})");
  // The value was moved out and null left in its place. A copy would have left the full text here,
  // which is what this line tells apart.
  EXPECT_TRUE(request_of(call.payload).is_null());

  // Being const, this payload cannot be moved from, so the same body must take a copy.
  const CommandPayload shared = payload_of(R"({"request":"kept"})");
  AppHandle app;
  const CommandRequest request{"save_editing_note", shared, entry.spec.keys, app};
  // Calls the handler itself, without run_command and a responder, so its return value can be
  // compared directly.
  EXPECT_EQ(entry.body.handler(request), CommandAnswer(R"("kept")"));
  EXPECT_EQ(request_of(shared), json::Value("kept"));
}

// Lookup is exact: case, surrounding blanks, a missing or an extra letter each make a different
// name.
TEST(ApplicationCommands, NearMissNamesAreNotFoundAndRunNothing) {
  const CommandRegistry registry = application_commands();
  Dispatcher dispatcher(registry, AppHandle{}, 2);
  // The string with an embedded NUL is built with an explicit length of 10. Without it the text
  // would end at the NUL and become the valid name "load_note".
  for (const std::string& name : std::vector<std::string>{
           "Load_note", "load_note ", " load_note", "load_notes", "load_no", "", "note",
           std::string(33, 'a'), std::string("load_note\0", 10), "plugin:event|emit"}) {
    auto out = call_command(dispatcher, name, "{}");
    ASSERT_FALSE(out.answer) << name;
    // The name is echoed unchanged, NUL included. For the empty name the text therefore has two
    // blanks in a row: "Command  not found".
    EXPECT_EQ(out.answer.error(), "Command " + name + " not found");
  }
}

TEST(ApplicationCommands, ScaffoldsReadArgumentsThenSayNotAvailable) {
  const CommandRegistry registry = application_commands();
  // The handle is empty because the expected texts all come from reading the arguments, which
  // needs no application state.
  Dispatcher dispatcher(registry, AppHandle{}, 2);
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  // Commands of families that have not landed yet; argument faults are still answered first.
  const Case cases[] = {
      {"load_note", "{}",
       "invalid args `request` for command `load_note`: command load_note missing required key "
       "request"},
      {"trash_note", R"({"request":{"noteId":"x"}})",
       "invalid args `request` for command `trash_note`: missing field `id`"},
      {"index_repository", R"({"request":{}})",
       "invalid args `request` for command `index_repository`: missing field `repositoryId`"},
      // records whose fields arrive with the body: the key must still be there
      {"create_sync_garden", "{}",
       "invalid args `request` for command `create_sync_garden`: command create_sync_garden "
       "missing required key request"},
      {"create_sync_garden", R"({"request":{}})",
       "invalid args `request` for command `create_sync_garden`: missing field `relayUrl`"},
  };
  // A call without the key and a call with the key but an incomplete record give different texts,
  // and create_sync_garden appears once for each.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto out = call_command(dispatcher, c.command, c.args);
    ASSERT_FALSE(out.answer);
    EXPECT_EQ(out.answer.error(), c.error);
  }
}

// Sync commands keep their order on one worker that is not the delivering thread; async
// commands run concurrently on the pool.
TEST(Dispatcher, SyncCommandsRunInOrderOnOneDedicatedWorker) {
  // Guards both containers. The test expects a single worker, but if calls did run on several
  // threads, the lock lets that show up as a failed check and not as a data race.
  std::mutex m;
  std::vector<std::uint64_t> order;
  std::set<std::thread::id> threads;
  CommandRegistry registry(
      std::vector<CommandSpec>{{"record_order", CommandKind::sync, {"n"}, {}}});
  registry.define("record_order",
                  bind_args<std::uint64_t>([&](const CommandRequest&, std::uint64_t n) {
                    std::lock_guard lock(m);
                    order.push_back(n);
                    threads.insert(std::this_thread::get_id());
                    return CommandAnswer("null");
                  }));
  // Declared outside the block below because responders may still count while the dispatcher
  // drains at its end. It is atomic since they need not run on this thread.
  std::atomic<int> answered{0};
  {
    Dispatcher dispatcher(registry, AppHandle{}, 4);
    // Calls are handed over without waiting for answers, so a queue can build up behind the
    // worker. Each carries its own index, which makes the expected order simply 0 to 499.
    for (std::uint64_t i = 0; i < 500; ++i) {
      json::Object args;
      args.set("n", json::Value(i));
      CommandCall call{"main", "tavlo://localhost/", "record_order", json::Value(std::move(args)),
                       Responder([&](CommandAnswer) { ++answered; })};
      // The gate must let this label and origin through; a refused call would otherwise show up
      // later as a confusing gap in the order.
      ASSERT_TRUE(guard_ipc_origin(dispatcher, std::move(call)));
    }
  }  // the dispatcher drains before it is destroyed
  EXPECT_EQ(answered.load(), 500);
  ASSERT_EQ(order.size(), 500u);
  // Safe to read without the lock: the dispatcher is gone, and with it the threads that wrote
  // here.
  for (std::uint64_t i = 0; i < 500; ++i) EXPECT_EQ(order[i], i);
  // One thread id across 500 calls shows that there is a single worker; the next check shows that
  // it is not the thread that delivered them.
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST(Dispatcher, AsyncCommandsRunConcurrentlyOnThePool) {
  // Each call waits at a barrier for the other: both finish only when they overlap.
  std::barrier meet(2);
  // One command of each asynchronous kind, so the overlap is shown between a task and pooled work,
  // not between two calls of the same kind.
  CommandRegistry registry(
      std::vector<CommandSpec>{{"meet_async", CommandKind::async, {}, {}},
                               {"meet_pooled", CommandKind::async_pool, {}, {}}});
  // Both commands share this body, and so the same barrier. A body that ran alone would stay in
  // the wait, and its answer would never come.
  auto body = bind_args<>([&](const CommandRequest&) {
    meet.arrive_and_wait();
    return CommandAnswer("null");
  });
  registry.define("meet_async", body);
  registry.define("meet_pooled", body);
  Dispatcher dispatcher(registry, AppHandle{}, 2);
  std::promise<void> first_done;
  CommandCall first{"main", "tavlo://localhost/", "meet_async", json::Value(),
                    Responder([&](CommandAnswer) { first_done.set_value(); })};
  // Sent without waiting. Waiting here would block, because the first body cannot finish before
  // the second has arrived.
  ASSERT_TRUE(guard_ipc_origin(dispatcher, std::move(first)));
  // Blocks this thread until the pooled command answers. If the two could not overlap, the helper
  // would give up after 10 seconds and throw.
  auto out = call_command(dispatcher, "meet_pooled", "{}");
  EXPECT_TRUE(out.answer);
  // The barrier frees both bodies together but says nothing about which answer is delivered first,
  // so the first one gets a bounded wait of its own.
  EXPECT_EQ(first_done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// Blocking work and async tasks have pools of their own: a pool full of held bodies of one kind
// leaves the other kind answering.
TEST(Dispatcher, BlockingWorkAndAsyncTasksNeverHoldEachOtherUp) {
  // Pairs the kind whose threads are blocked with a command of the other kind, which must still
  // answer. The loop runs both directions.
  struct Case {
    CommandKind held;
    const char* free_command;
  };
  for (const Case c :
       {Case{CommandKind::async_pool, "answer_async"}, Case{CommandKind::async, "answer_pooled"}}) {
    SCOPED_TRACE(c.free_command);
    // Used for the pool size, the latch and the number of held calls. These must agree: fewer
    // calls than the latch expects would leave the test waiting at it, and a larger pool would
    // keep a thread free.
    constexpr std::size_t kThreads = 2;
    std::latch started(kThreads);
    std::promise<void> release;
    // A shared future, because several bodies wait for the same release and a plain future allows
    // one consumer.
    std::shared_future<void> released = release.get_future().share();
    std::promise<CommandAnswer> answered;  // outlives the dispatcher, which may answer late
    CommandRegistry registry(
        std::vector<CommandSpec>{{"hold_thread", c.held, {}, {}},
                                 {"answer_async", CommandKind::async, {}, {}},
                                 {"answer_pooled", CommandKind::async_pool, {}, {}}});
    registry.define("hold_thread", bind_args<>([&](const CommandRequest&) {
                      // Counted down before blocking, so the latch opens once the bodies are
                      // running, not merely queued.
                      started.count_down();
                      released.wait();
                      return CommandAnswer("null");
                    }));
    auto answer = bind_args<>([](const CommandRequest&) { return CommandAnswer("1"); });
    registry.define("answer_async", answer);
    registry.define("answer_pooled", answer);
    std::atomic<int> held_answers{0};
    Dispatcher dispatcher(registry, AppHandle{}, kThreads);
    // Released before the dispatcher drains, whatever the checks below find.
    struct Releaser {
      std::promise<void>& release;
      // Locals are destroyed in reverse order, so this runs before the dispatcher's destructor. If
      // an assertion returned early without it, the dispatcher would drain bodies that wait for a
      // release that never comes.
      ~Releaser() { release.set_value(); }
    } releaser{release};
    // Fills the pool: with 2 threads and 2 held calls, a further command of the same kind would
    // find no free thread.
    for (std::size_t i = 0; i < kThreads; ++i) {
      CommandCall call{"main", "tavlo://localhost/", "hold_thread", json::Value(),
                       Responder([&](CommandAnswer) { ++held_answers; })};
      ASSERT_TRUE(guard_ipc_origin(dispatcher, std::move(call)));
    }
    started.wait();  // every thread of the held kind's pool is taken
    CommandCall call{"main", "tavlo://localhost/", c.free_command, json::Value(),
                     Responder([&](CommandAnswer a) { answered.set_value(std::move(a)); })};
    ASSERT_TRUE(guard_ipc_origin(dispatcher, std::move(call)));
    auto future = answered.get_future();
    // Five seconds is the limit for a failure, not a delay: a working dispatcher makes the future
    // ready at once. Being an assertion, it also keeps get() below from blocking forever.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(*future.get(), "1");
    // Still 0, so the other command answered while the held bodies were blocked, and not because
    // they had finished first.
    EXPECT_EQ(held_answers.load(), 0);
  }
}

// Each block ends the life of one responder, because part of the behaviour lies in its destructor.
// The vector lives outside the blocks to catch what is delivered there.
TEST(Responder, AnswersOnceAndNeverLeavesACallerWaiting) {
  std::vector<CommandAnswer> got;
  {
    Responder r([&](CommandAnswer a) { got.push_back(std::move(a)); });
    r.resolve("1");
    // The responder is already used up, so this has no effect: the vector keeps a single entry,
    // holding "1".
    r.reject("late");
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0], "1");
  got.clear();
  {
    // Destroyed without an answer, it delivers an error by itself, so a dropped call still reaches
    // its caller.
    Responder r([&](CommandAnswer a) { got.push_back(std::move(a)); });
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0]);
  got.clear();
  {
    Responder r([&](CommandAnswer a) { got.push_back(std::move(a)); });
    // release gives up the duty to answer: the destructor then stays silent and the vector remains
    // empty, in contrast to the block above.
    r.release();
  }
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace tavlo::app
