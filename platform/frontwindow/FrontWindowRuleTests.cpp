// The front rule, step by step: the applications' words in either order,
// a newer word superseding the older, the walks a program answers (its
// start among them, with what was said before it kept), the window in
// front asked at a reading, the host's own open, silence and its bound.
// Each case is a run of steps and what the rule then decides.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/frontwindow/FrontWindowRule.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;
using Kind = FrontWindowRule::Decision::Kind;

struct Steps {
  FrontWindowRule rule;
  core::Instant now{};
};
using Step = std::function<void(Steps &)>;

FrontWindow window(const std::string &owner, int number) {
  FrontWindow made;
  made.processIdentifier = 100;
  made.applicationName = "app " + owner;
  made.window = owner + " /w/" + std::to_string(number);
  made.title = "window " + std::to_string(number);
  return made;
}
Step said(const std::string &owner, int number, bool active) {
  return [=](Steps &run) { run.rule.said(owner, window(owner, number), active); };
}
Step gone(const std::string &owner) {
  return [=](Steps &run) { run.rule.gone(owner); };
}
Step started() {
  return [](Steps &run) { run.rule.started(); };
}
Step newBus() {
  return [](Steps &run) { run.rule.forget(); };
}
// A walk's answer: the windows found active ("owner:number"), and the
// silent applications by their connections (named "app <owner>").
Step walked(std::vector<std::pair<std::string, int>> active, std::vector<std::string> silent) {
  return [=](Steps &run) {
    std::vector<std::pair<std::string, FrontWindow>> found;
    for (const auto &[owner, number] : active)
      found.emplace_back(owner, window(owner, number));
    std::vector<FrontWindowRule::Silent> quiet;
    for (const auto &owner : silent)
      quiet.push_back({owner, "app " + owner});
    run.rule.walked(found, quiet, run.now);
  };
}
// The window in front, asked at a reading, answered so.
Step asked(const std::string &owner, int number, FrontWindowRule::Answer answer) {
  return [=](Steps &run) { run.rule.answered(owner, window(owner, number).window, answer, run.now); };
}
// The host opened an application by its token: another one's process, or
// the one in front's (all the test's windows are process 100's).
Step opened(pid_t process) {
  return [=](Steps &run) { run.rule.opened(process, std::nullopt); };
}
Step after(std::chrono::milliseconds elapsed) {
  return [=](Steps &run) { run.now += elapsed; };
}

// What a decision says, in a word and its window or why.
std::string told(const FrontWindowRule::Decision &decision) {
  switch (decision.kind) {
  case Kind::window:
    return "window " + decision.window->window;
  case Kind::none:
    return "none";
  case Kind::ask:
    return "ask";
  case Kind::untold:
    return "untold: " + decision.why;
  }
  return "?";
}

TEST(FrontWindowRule, DecidesFromTheWindowsWordsTheWalksAndSilence) {
  struct Case {
    const char *name;
    std::vector<Step> steps;
    std::string expected;
  };
  const Case cases[] = {
      {"before its first walk a program asks", {started()}, "ask"},
      {"the last window that said it became active", {started(), walked({}, {}), said(":1.1", 1, true),
                                                      said(":1.2", 1, true)},
       "window :1.2 /w/1"},
      {"another application's window came forward first, the one before said so after",
       {started(), walked({}, {}), said(":1.1", 1, true), said(":1.2", 1, true), said(":1.1", 1, false)},
       "window :1.2 /w/1"},
      {"the one before said so first, the next came after",
       {started(), walked({}, {}), said(":1.1", 1, true), said(":1.1", 1, false), said(":1.2", 1, true)},
       "window :1.2 /w/1"},
      {"the window in front is no longer active and no other said it is: ask",
       {started(), walked({}, {}), said(":1.1", 1, true), said(":1.1", 1, false)}, "ask"},
      {"its application left, none other said it is: ask",
       {started(), walked({}, {}), said(":1.1", 1, true), gone(":1.1")}, "ask"},
      {"a window behind said it is no longer active: the one in front stays",
       {started(), walked({}, {}), said(":1.1", 1, true), said(":1.1", 2, true), said(":1.1", 1, false)},
       "window :1.1 /w/2"},
      {"asked, every application answered without an active window: the one nothing names",
       {started(), walked({}, {}), said(":1.1", 1, true), said(":1.1", 1, false), walked({}, {})}, "none"},
      {"asked, one did not answer: untold, naming it",
       {started(), walked({}, {}), said(":1.1", 1, true), said(":1.1", 1, false), walked({}, {":1.3"})},
       "untold: app :1.3 does not answer and may be in front"},
      {"two did not answer: both named",
       {started(), walked({}, {":1.3", ":1.4"})},
       "untold: app :1.3 and app :1.4 do not answer; either may be in front"},
      {"the silent one is untold until its bound", {started(), walked({}, {":1.3"}), after(4999ms)},
       "untold: app :1.3 does not answer and may be in front"},
      {"past its bound, the window nothing names", {started(), walked({}, {":1.3"}), after(5000ms)}, "none"},
      {"asked again, still silent: its bound runs from its first silence",
       {started(), walked({}, {":1.3"}), after(3000ms), walked({}, {":1.3"}), after(2000ms)}, "none"},
      {"asked again, it answered: the one nothing names",
       {started(), walked({}, {":1.3"}), walked({}, {})}, "none"},
      {"the silent one's window says it became active: named",
       {started(), walked({}, {":1.3"}), said(":1.3", 1, true)}, "window :1.3 /w/1"},
      {"a program started again, the application in front silent: what it said holds",
       {started(), walked({}, {}), said(":1.1", 1, true), started(), walked({}, {":1.1"})}, "window :1.1 /w/1"},
      {"a program started again, the application in front answered without it active",
       {started(), walked({}, {}), said(":1.1", 1, true), started(), walked({}, {})}, "none"},
      {"the host's start with the application in front silent",
       {started(), walked({}, {":1.1"})}, "untold: app :1.1 does not answer and may be in front"},
      {"a window found active over a silent application's word",
       {started(), walked({}, {}), said(":1.1", 1, true), started(), walked({{":1.2", 1}}, {":1.1"})},
       "window :1.2 /w/1"},
      {"a window the walk found active stays in front of an older word",
       {started(), walked({}, {}), said(":1.1", 1, true), started(), walked({{":1.1", 1}, {":1.2", 1}}, {})},
       "window :1.2 /w/1"},
      {"a new bus: nothing said before holds", {started(), walked({}, {}), said(":1.1", 1, true), newBus()}, "ask"},
      // A newer word supersedes the older for good: a window destroyed or
      // hidden while active never says otherwise.
      {"a window said active, another came forward, the first never said otherwise, the second went back: ask",
       {started(), walked({}, {}), said(":1.1", 1, true), said(":1.2", 1, true), said(":1.2", 1, false)}, "ask"},
      {"the newer word's application left: ask, not the older",
       {started(), walked({}, {}), said(":1.1", 1, true), said(":1.2", 1, true), gone(":1.2")}, "ask"},
      {"a dialog of the application came forward and was destroyed, its main window went back: ask",
       {started(), walked({}, {}), said(":1.1", 1, true), said(":1.1", 2, true), said(":1.1", 1, false),
        said(":1.1", 1, true), said(":1.1", 1, false)},
       "ask"},
      {"an older window's word again after the newer: it is in front again",
       {started(), walked({}, {}), said(":1.1", 1, true), said(":1.2", 1, true), said(":1.1", 1, true)},
       "window :1.1 /w/1"},
      // The window in front, asked at a reading.
      {"asked, it is active and showing: it stays",
       {started(), walked({}, {}), said(":1.1", 1, true), asked(":1.1", 1, FrontWindowRule::Answer::inFront)},
       "window :1.1 /w/1"},
      {"asked, it is not (or answered an error, a destroyed window): ask",
       {started(), walked({}, {}), said(":1.1", 1, true), asked(":1.1", 1, FrontWindowRule::Answer::notInFront)},
       "ask"},
      {"an answer about a window no longer in front changes nothing",
       {started(), walked({}, {}), said(":1.1", 1, true), said(":1.1", 2, true),
        asked(":1.1", 1, FrontWindowRule::Answer::notInFront)},
       "window :1.1 /w/2"},
      {"the named application silent: still named within its bound",
       {started(), walked({}, {}), said(":1.1", 1, true), asked(":1.1", 1, FrontWindowRule::Answer::unanswered),
        after(4999ms)},
       "window :1.1 /w/1"},
      {"the named application silent past 5 s: the window nothing names",
       {started(), walked({}, {}), said(":1.1", 1, true), asked(":1.1", 1, FrontWindowRule::Answer::unanswered),
        after(5000ms)},
       "none"},
      {"its bound runs from its first silence: asked again unanswered",
       {started(), walked({}, {}), said(":1.1", 1, true), asked(":1.1", 1, FrontWindowRule::Answer::unanswered),
        after(3000ms), asked(":1.1", 1, FrontWindowRule::Answer::unanswered), after(2000ms)},
       "none"},
      {"the named application answers again past its bound: named again",
       {started(), walked({}, {}), said(":1.1", 1, true), asked(":1.1", 1, FrontWindowRule::Answer::unanswered),
        after(6000ms), asked(":1.1", 1, FrontWindowRule::Answer::inFront)},
       "window :1.1 /w/1"},
      {"a program started again, the application in front silent past its bound: none",
       {started(), walked({}, {}), said(":1.1", 1, true), started(), walked({}, {":1.1"}), after(5000ms)}, "none"},
      // The host's open by token is a newer word that names no window.
      {"the host opened another application: the silent one in front is not named",
       {started(), walked({}, {}), said(":1.1", 1, true), asked(":1.1", 1, FrontWindowRule::Answer::unanswered),
        opened(200)},
       "none"},
      {"after the host's open the silent one is not \"may be in front\"",
       {started(), walked({}, {}), said(":1.1", 1, true), opened(200), walked({}, {":1.1"})}, "none"},
      {"the opened application's window says it came forward: named",
       {started(), walked({}, {}), said(":1.1", 1, true), opened(200), said(":1.2", 1, true)}, "window :1.2 /w/1"},
      {"after the open, a window said active and went back: the silent one may be in front again",
       {started(), walked({}, {}), opened(200), said(":1.2", 1, true), said(":1.2", 1, false), walked({}, {":1.1"})},
       "untold: app :1.1 does not answer and may be in front"},
      {"the host opened the application in front: its word stays",
       {started(), walked({}, {}), said(":1.1", 1, true), opened(100)}, "window :1.1 /w/1"},
  };
  for (const auto &testCase : cases) {
    Steps run;
    for (const auto &step : testCase.steps)
      step(run);
    EXPECT_EQ(told(run.rule.decide(run.now)), testCase.expected) << testCase.name;
  }
}

// The end of a silence by its bound is taken once, and only where it was
// what held the window untold.
TEST(FrontWindowRule, ASilencePastItsBoundIsTakenOnce) {
  Steps run;
  run.rule.started();
  run.rule.walked({}, {{":1.3", "Editor"}}, run.now);
  EXPECT_EQ(run.rule.takeLapsed(run.now + 4999ms), std::nullopt);
  EXPECT_EQ(run.rule.takeLapsed(run.now + 5000ms), "Editor does not answer and may be in front");
  EXPECT_EQ(run.rule.takeLapsed(run.now + 6000ms), std::nullopt);

  Steps named;
  named.rule.started();
  named.rule.walked({{":1.1", window(":1.1", 1)}}, {{":1.3", "Editor"}}, named.now);
  EXPECT_EQ(named.rule.takeLapsed(named.now + 5000ms), std::nullopt) << "a window was named meanwhile";

  // The window in front held by its silence: its end is said once too.
  Steps held;
  held.rule.started();
  held.rule.walked({}, {}, held.now);
  held.rule.said(":1.1", window(":1.1", 1), true);
  held.rule.answered(":1.1", window(":1.1", 1).window, FrontWindowRule::Answer::unanswered, held.now);
  EXPECT_EQ(held.rule.takeLapsed(held.now + 4999ms), std::nullopt);
  EXPECT_EQ(held.rule.takeLapsed(held.now + 5000ms), "app :1.1 does not answer and may be in front");
  EXPECT_EQ(held.rule.takeLapsed(held.now + 6000ms), std::nullopt);
}

// What the rule holds is bounded however many windows or applications
// speak: one word an application, the newest replacing its older, and at
// most `maximumApplications` applications, the one heard from longest ago
// dropped first and never the one in front. A walk does not wait for the
// silent ones past their bound.
TEST(FrontWindowRule, HoldsOneWordAnApplicationAndABoundedNumberOfApplications) {
  FrontWindowRule rule;
  rule.started();
  rule.walked({}, {}, {});
  for (int number = 1; number <= 10'000; ++number)
    rule.said(":1.1", window(":1.1", number), true);
  EXPECT_EQ(rule.held(), 1u);
  EXPECT_EQ(rule.decide({}).window->window, ":1.1 /w/10000");

  // The window in front silent (held), and ever more silent applications
  // beside it: the one in front is the one heard from longest ago, and is
  // kept.
  rule.said(":1.2", window(":1.2", 1), true);
  for (int number = 3; number < 3 + 2 * static_cast<int>(FrontWindowRule::maximumApplications); ++number)
    rule.walked({}, {{":1.2", "front"}, {":1." + std::to_string(number), "silent"}}, {});
  EXPECT_EQ(rule.held(), FrontWindowRule::maximumApplications);
  EXPECT_EQ(told(rule.decide({})), "window :1.2 /w/1");

  FrontWindowRule silent;
  silent.started();
  silent.walked({}, {{":1.3", "Editor"}}, {});
  silent.walked({}, {{":1.3", "Editor"}, {":1.4", "Chat"}}, core::Instant{} + 3000ms);
  EXPECT_TRUE(silent.notAwaited(core::Instant{} + 4999ms).empty());
  EXPECT_EQ(silent.notAwaited(core::Instant{} + 5000ms), std::vector<std::string>{":1.3"});
  silent.opened(200, std::nullopt);
  EXPECT_EQ(silent.notAwaited(core::Instant{} + 5000ms), (std::vector<std::string>{":1.3", ":1.4"}))
      << "after the host's open, no silence holds anything";
}

} // namespace
} // namespace vesk::platform
