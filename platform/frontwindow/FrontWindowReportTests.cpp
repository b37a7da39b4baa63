/*
 * Checks the reading of report lines and the lookup of an application's id in an object path, each
 * with a table of cases run through one loop. For the lines, the loop boils a report down to a
 * short text, empty where the line was refused, and compares that with the text the case expects.
 * Many refused cases differ from an accepted one in a single value, so that the rule under test is
 * what decides. The cases share only constant pieces of JSON, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/frontwindow/FrontWindowReport.h"

namespace vesk::platform {
namespace {

// Builds the inside of a JSON list, without its brackets, with a comma before each entry but the
// first. The owners run from ":1.0" upward, so no two entries are alike, and a count of 0 gives an
// empty text, which makes an empty list.
std::string silentOnes(std::size_t count) {
  std::string list;
  for (std::size_t index = 0; index < count; ++index)
    list += std::string(index ? "," : "") + R"({"owner":":1.)" + std::to_string(index) + R"(","application":"a","processIdentifier":7})";
  return list;
}

// Each line is read only when it holds one thing, and that thing within its
// bounds: what is read is told by its kind and, for a window, its process.
TEST(FrontWindowReport, ALineIsReadOnlyWhenItHoldsOneThingWhole) {
  struct Case {
    const char *name;
    std::string line;
    // "said 42", "walk 42" and "heard 42" (its first window's process, 0
    // for none), "gone", "synced 3", "asked 4 answered 2" (its first state
    // word, 0 for none), "failure"; empty for a line refused.
    std::string read;
  };
  // Holds a window's members without braces and without its process, so that a case can put its
  // own process in front, such as -7 or 4294967296. The owner ":1.4" matters to the cases of a
  // late answer, which must name the same connection.
  const std::string window = R"("application":"python3","owner":":1.4","path":"/org/example/Editor/a11y/1","title":"t")";
  const std::string active = R"({"processIdentifier":42,)" + window + "}";
  // Process 0 is accepted only for a window that is no longer active; the same text is refused in
  // an active word, a walk and a late answer.
  const std::string unasked = R"({"processIdentifier":0,)" + window + "}";
  // Takes the insides of both lists, so an empty text stands for an empty list. The count of
  // applications stays 2 whatever is listed, as the reader does not compare them.
  auto walk = [](const std::string &windows, const std::string &silent) {
    return R"({"walk":{"applications":2,"active":[)" + windows + R"(],"silent":[)" + silent + "]}}";
  };
  // Bounds are tried on both sides where it is cheap: 32 silent applications are read and 33 are
  // not. Those 33 take about two thousand bytes, far below the limit of a line, so it is the bound
  // on the list that refuses them. The title and the error are tried one byte past their 512.
  const Case cases[] = {
      {"a window became active", R"({"said":{"active":true,"window":)" + active + "}}", "said 42"},
      {"a window is no longer active, unasked", R"({"said":{"active":false,"window":)" + unasked + "}}", "said 0"},
      {"an active window without its process", R"({"said":{"active":true,"window":)" + unasked + "}}", ""},
      {"a negative process", R"({"said":{"active":false,"window":{"processIdentifier":-7,)" + window + "}}}", ""},
      {"a process past pid_t",
       R"({"said":{"active":true,"window":{"processIdentifier":4294967296,)" + window + "}}}", ""},
      {"no owner",
       R"({"said":{"active":true,"window":{"processIdentifier":42,"application":"a","owner":"","path":"/p","title":""}}})",
       ""},
      {"no path",
       R"({"said":{"active":true,"window":{"processIdentifier":42,"application":"a","owner":":1.4","path":"","title":""}}})",
       ""},
      {"a title past its bound",
       R"({"said":{"active":true,"window":{"processIdentifier":42,"application":"a","owner":":1.4","path":"/p","title":")" +
           std::string(maximumNameBytes + 1, 'x') + R"("}}})",
       ""},
      {"a missing field", R"({"said":{"active":true,"window":{"processIdentifier":42,"owner":":1.4","path":"/p"}}})",
       ""},
      {"a walk", walk(active, R"({"owner":":1.9","application":"chat","processIdentifier":43})"), "walk 42"},
      {"a silent application whose process is not known",
       walk("", R"({"owner":":1.9","application":"chat","processIdentifier":0})"), "walk 0"},
      {"a silent application's process below zero",
       walk("", R"({"owner":":1.9","application":"chat","processIdentifier":-1})"), ""},
      {"a walk that found none", walk("", ""), "walk 0"},
      {"a walk's window without its process", walk(unasked, ""), ""},
      {"a silent application without its connection", walk("", R"({"owner":"","application":"chat","processIdentifier":0})"), ""},
      {"as many silent applications as are told", walk("", silentOnes(maximumWalkSilent)), "walk 0"},
      {"more", walk("", silentOnes(maximumWalkSilent + 1)), ""},
      {"an application heard late", R"({"heard":{"owner":":1.4","active":[)" + active + "]}}", "heard 42"},
      {"heard late without an active window", R"({"heard":{"owner":":1.4","active":[]}})", "heard 0"},
      {"heard late telling another's window", R"({"heard":{"owner":":1.5","active":[)" + active + "]}}", ""},
      {"heard late, a window without its process", R"({"heard":{"owner":":1.4","active":[)" + unasked + "]}}", ""},
      {"heard late without its connection", R"({"heard":{"owner":"","active":[]}})", ""},
      {"an application gone", R"({"gone":":1.9"})", "gone"},
      {"gone without its connection", R"({"gone":""})", ""},
      {"a failure", R"({"failure":"the accessibility bus's registry did not answer"})", "failure"},
      {"a sync answered", R"({"synced":3})", "synced 3"},
      {"a sync numbered zero", R"({"synced":0})", ""},
      {"a sync numbered below zero", R"({"synced":-1})", ""},
      {"a sync that is not a number", R"({"synced":"3"})", ""},
      {"a sync beside an event", R"({"synced":3,"gone":":1.9"})", ""},
      {"an ask answered", R"({"asked":{"number":4,"answer":"answered","error":"","states":[2,16777216]}})",
       "asked 4 answered 2"},
      {"an ask refused", R"({"asked":{"number":5,"answer":"refused","error":"org.freedesktop.DBus.Error.UnknownObject","states":[]}})",
       "asked 5 refused 0"},
      {"an ask unanswered", R"({"asked":{"number":6,"answer":"silent","error":"","states":[]}})", "asked 6 silent 0"},
      {"an ask numbered zero", R"({"asked":{"number":0,"answer":"silent","error":"","states":[]}})", ""},
      {"an ask's answer of another word", R"({"asked":{"number":6,"answer":"maybe","error":"","states":[]}})", ""},
      {"an ask's states past their bound", R"({"asked":{"number":6,"answer":"answered","error":"","states":[1,2,3,4,5]}})",
       ""},
      {"an ask's error past its bound",
       R"({"asked":{"number":6,"answer":"refused","error":")" + std::string(maximumNameBytes + 1, 'x') +
           R"(","states":[]}})",
       ""},
      {"two things", R"({"gone":":1.9","failure":"x"})", ""},
      {"nothing", R"({"later":[1,2]})", ""},
      {"not an object", R"([1,2,3])", ""},
      {"not JSON", "walk", ""},
      {"nested past the bound", std::string(100, '[') + std::string(100, ']'), ""},
      {"too long", R"({"failure":")" + std::string(maximumReportBytes, 'x') + R"("})", ""},
  };
  for (const auto &c : cases) {
    // Names the case in a failure's message, as all of them share the one expectation below.
    SCOPED_TRACE(c.name);
    auto report = readFrontWindowReport(c.line);
    // Stays empty when the line is refused, which is what a refused case expects.
    std::string read;
    if (report) {
      // The order of these branches does not matter, since a report that was read holds exactly
      // one kind. The last branch needs no test of its own for the same reason: a kind added to
      // the report needs its branch before it, or it would be told as "failure".
      if (report->said)
        read = "said " + std::to_string(report->said->window.processIdentifier);
      else if (report->walk)
        read = "walk " + std::to_string(report->walk->active.empty() ? 0 : report->walk->active.front().processIdentifier);
      else if (report->heard)
        read = "heard " +
               std::to_string(report->heard->active.empty() ? 0 : report->heard->active.front().processIdentifier);
      else if (report->gone)
        read = "gone";
      else if (report->synced)
        read = "synced " + std::to_string(*report->synced);
      else if (report->asked)
        read = "asked " + std::to_string(report->asked->number) + " " + report->asked->answer + " " +
               std::to_string(report->asked->states.empty() ? 0 : report->asked->states.front());
      else
        read = "failure";
    }
    // Only the refusal is compared, not its reason; the reason is printed when a line that should
    // have been read was refused.
    EXPECT_EQ(read, c.read) << (report ? "" : report.error());
  }
}

// Covers the ids found and the ways a path carries none: a single element before the marker
// ("/Editor/a11y/1"), nothing before it ("/a11y/1"), no leading slash, and an empty path.
TEST(FrontWindowReport, AGtk4WindowsPathCarriesItsApplicationsId) {
  struct Case {
    const char *path;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"/org/example/Editor/a11y/6a96_74b2", "org.example.Editor"},
      {"/com/tarnel/vesknimbo/TestWindowLog/a11y/1", "com.tarnel.vesknimbo.TestWindowLog"},
      // GTK 3's bridge names its objects by number alone.
      {"/org/a11y/atspi/accessible/12", std::nullopt},
      {"/Editor/a11y/1", std::nullopt},
      {"/a11y/1", std::nullopt},
      {"org/example/Editor/a11y/1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    // Both sides are optionals, so an expected nullopt matches only a path without an id, not one
    // that gives an empty text.
    EXPECT_EQ(applicationIdFromPath(c.path), c.id);
  }
}

} // namespace
} // namespace vesk::platform
