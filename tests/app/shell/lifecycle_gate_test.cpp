/*
 * Drives a LifecycleGate through sequences of close, exit, complete and cancel events and checks
 * its answer and its two slots after each one. A scenario is a table of Step rows that
 * run_scenario replays on a fresh gate, with the time passed in as seconds after t0, so no test
 * has to wait. In the usual path a request is pending while the UI is asked, becomes completed
 * when the UI answers, and is used up by the next matching event.
 */
#include "app/state/lifecycle_gate.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavlo::app {
namespace {

using Clock = LifecycleGate::Clock;
using enum GateVerdict;

constexpr std::string_view kClose = R"({"request":"close"})";
constexpr std::string_view kQuit = R"({"request":"quit"})";

// The gate gets its time as an argument, so a fixed origin makes the checks around the limit
// exact.
const Clock::time_point t0{};

// The payload must be one JSON object whose request member is the string close or quit. Other
// members are skipped, but a repeated request key, trailing text or a value that is not a string
// gives nullopt.
TEST(LifecycleCompletionTest, ReadsOnlyTheTwoRequests) {
  struct Case {
    std::string_view text;
    std::optional<LifecycleRequest> expected;
  };
  const std::vector<Case> cases = {
      {kClose, LifecycleRequest::close},
      {R"( {"other": [1, {"x": 2}], "request": "quit"} )", LifecycleRequest::quit},
      {R"({"request":"minimize"})", std::nullopt},
      {R"({"request":"close","request":"close"})", std::nullopt},  // repeated key
      {R"({})", std::nullopt},
      {R"("close")", std::nullopt},
      {"close", std::nullopt},
      {R"({"request":"close"} x)", std::nullopt},
      {R"({"request":1})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_lifecycle_completion(c.text), c.expected) << c.text;
  EXPECT_EQ(guard_transition_payload(LifecycleRequest::quit), R"({"request":"quit"})");
  EXPECT_EQ(kLifecycleGatePoisoned, "lifecycle gate poisoned");  // what a poisoned gate answers
}

// One step of a scenario: an event, and what the gate must answer and hold afterwards.
struct Step {
  // close_other sends the label "settings" instead of "main", and exit_no_main tells the gate that
  // no main window exists.
  enum Kind { close_main, close_other, exit_main, exit_no_main, complete, cancel, close_failed };
  Kind kind;
  std::string_view payload = {};  // complete / cancel
  bool listening = true;
  int seconds = 0;  // time of the event after t0
  // Compared only for close and exit steps, as action is only for complete steps; pending and
  // completed are compared after every step.
  GateVerdict verdict = proceed;
  CompletionAction action = CompletionAction::none;
  std::optional<LifecycleRequest> pending = std::nullopt;
  std::optional<LifecycleRequest> completed = std::nullopt;
};

void run_scenario(const char* name, const std::vector<Step>& steps) {
  // One gate serves the whole scenario, so each step starts from the slots the step before it
  // left.
  LifecycleGate gate;
  int index = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(name) + " step " + std::to_string(index++));
    const auto now = t0 + std::chrono::seconds(s.seconds);
    switch (s.kind) {
      case Step::close_main:
      case Step::close_other: {
        auto v = gate.on_close_requested(s.kind == Step::close_main ? "main" : "settings",
                                         s.listening, now);
        // A failed ASSERT returns from run_scenario only: the remaining steps are skipped, but the
        // calling test goes on to its next scenario.
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(*v, s.verdict);
        break;
      }
      case Step::exit_main:
      case Step::exit_no_main: {
        auto v = gate.on_exit_requested(s.kind == Step::exit_main, s.listening, now);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(*v, s.verdict);
        break;
      }
      case Step::complete: {
        auto a = gate.on_complete(s.payload);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(*a, s.action);
        break;
      }
      case Step::cancel:
        ASSERT_TRUE(gate.on_cancel(s.payload).has_value());
        break;
      case Step::close_failed:
        ASSERT_TRUE(gate.on_close_failed().has_value());
        break;
    }
    auto slots = gate.slots();
    ASSERT_TRUE(slots.has_value());
    EXPECT_EQ(slots->pending, s.pending);
    EXPECT_EQ(slots->completed, s.completed);
  }
}

constexpr auto kC = LifecycleRequest::close;
constexpr auto kQ = LifecycleRequest::quit;

TEST(LifecycleGateTest, StateTable) {
  // There is one pending slot for both kinds of request, so an exit two seconds after an
  // unanswered close is held as well and does not replace the close.
  run_scenario("close asks once, second close held silently",
               {{Step::close_main, {}, true, 0, hold_and_ask_ui, {}, kC, {}},
                {Step::close_main, {}, true, 1, hold, {}, kC, {}},
                {Step::exit_main, {}, true, 2, hold, {}, kC, {}}});
  // The completion moves close from pending to completed and tells the caller to close the main
  // window. The close event that follows finds the completed mark, proceeds and clears it; without
  // the mark the UI would be asked again.
  run_scenario("completed close closes without a second transition",
               {{Step::close_main, {}, true, 0, hold_and_ask_ui, {}, kC, {}},
                {Step::complete, kClose, true, 0, proceed, CompletionAction::close_main, {}, kC},
                {Step::close_main, {}, true, 0, proceed, {}, {}, {}}});
  // The completed quit keeps its slot while a close is asked about. The exit that follows is held
  // with the close still pending, and it clears the completed quit all the same.
  run_scenario("completed quit exits once; a completed quit never lets a close through",
               {{Step::exit_main, {}, true, 0, hold_and_ask_ui, {}, kQ, {}},
                {Step::complete, kQuit, true, 0, proceed, CompletionAction::exit, {}, kQ},
                {Step::close_main, {}, true, 0, hold_and_ask_ui, {}, kC, kQ},
                {Step::exit_main, {}, true, 0, hold, {}, kC, {}}});
  // A completion counts only for the request that is pending, so a quit answer leaves the pending
  // close in place and returns no action.
  run_scenario("completing quit while close is pending does nothing",
               {{Step::close_main, {}, true, 0, hold_and_ask_ui, {}, kC, {}},
                {Step::complete, kQuit, true, 0, proceed, CompletionAction::none, kC, {}}});
  // A cancel must name the pending request: quit leaves the close pending, while close clears it.
  run_scenario("cancel clears pending; the next close asks again",
               {{Step::close_main, {}, true, 0, hold_and_ask_ui, {}, kC, {}},
                {Step::cancel, kQuit, true, 0, proceed, {}, kC, {}},
                {Step::cancel, kClose, true, 0, proceed, {}, {}, {}},
                {Step::close_main, {}, true, 1, hold_and_ask_ui, {}, kC, {}}});
  run_scenario("unreadable payloads are ignored",
               {{Step::close_main, {}, true, 0, hold_and_ask_ui, {}, kC, {}},
                {Step::complete, R"({"request":"minimize"})", true, 0, proceed, {}, kC, {}},
                {Step::complete, "close", true, 0, proceed, {}, kC, {}}});
  run_scenario("other windows and an exit without main are not held",
               {{Step::close_other, {}, true, 0, proceed, {}, {}, {}},
                {Step::exit_no_main, {}, true, 0, proceed, {}, {}, {}}});
  // The failure has to clear the completed mark. If it stayed, the next close would proceed
  // without the UI being asked.
  run_scenario("a failed close after completion asks the UI again",
               {{Step::close_main, {}, true, 0, hold_and_ask_ui, {}, kC, {}},
                {Step::complete, kClose, true, 0, proceed, CompletionAction::close_main, {}, kC},
                {Step::close_failed, {}, true, 0, proceed, {}, {}, {}},
                {Step::close_main, {}, true, 0, hold_and_ask_ui, {}, kC, {}}});
}

// With no listener the gate lets the event through at once and drops a request that was pending,
// since nobody is left to answer it.
TEST(LifecycleGateTest, AUiThatDoesNotListenCannotHoldTheWindow) {
  run_scenario("never listened", {{Step::close_main, {}, false, 0, proceed, {}, {}, {}},
                                  {Step::exit_main, {}, false, 0, proceed, {}, {}, {}}});
  run_scenario("listened, asked, then crashed (listener gone)",
               {{Step::close_main, {}, true, 0, hold_and_ask_ui, {}, kC, {}},
                {Step::close_main, {}, false, 1, proceed, {}, {}, {}}});
}

// The wait runs from the first unanswered request and ends at exactly the limit: limit - 1 seconds
// still holds, limit asks the user. The held close at limit - 1 does not restart it, or the close
// one second later would be held too. Asking the user leaves the request pending, so the exit five
// seconds later asks again.
TEST(LifecycleGateTest, AnUnansweredRequestAsksTheUserAfterTheLimit) {
  const int limit = static_cast<int>(LifecycleGate::kUnansweredLimit.count());
  run_scenario("close", {{Step::close_main, {}, true, 0, hold_and_ask_ui, {}, kC, {}},
                         {Step::close_main, {}, true, limit - 1, hold, {}, kC, {}},
                         {Step::close_main, {}, true, limit, ask_user, {}, kC, {}},
                         {Step::exit_main, {}, true, limit + 5, ask_user, {}, kC, {}}});

  LifecycleGate gate;
  // An expected that holds an error never equals a plain verdict, so these comparisons also check
  // that the call succeeded.
  ASSERT_EQ(gate.on_exit_requested(true, true, t0), hold_and_ask_ui);
  ASSERT_EQ(gate.on_exit_requested(true, true, t0 + LifecycleGate::kUnansweredLimit), ask_user);
  // Abandoning drops the request without marking it completed, so both slots end up empty.
  ASSERT_TRUE(gate.abandon_pending().has_value());  // the user chose to quit anyway
  auto slots = gate.slots();
  EXPECT_EQ(slots->pending, std::nullopt);
  EXPECT_EQ(slots->completed, std::nullopt);
}

}  // namespace
}  // namespace tavlo::app
