#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/frontwindow/FrontWindowReport.h"

namespace vesk::platform {
namespace {

std::string hung(const std::string &owner, std::int64_t askAgainIn, std::int64_t nextPause) {
  return R"({"owner":")" + owner + R"(","askAgainInMilliseconds":)" + std::to_string(askAgainIn) +
         R"(,"nextPauseMilliseconds":)" + std::to_string(nextPause) + "}";
}
std::string manyHung(std::size_t count) {
  std::string list;
  for (std::size_t index = 0; index < count; ++index)
    list += (index ? "," : "") + hung(":1." + std::to_string(index), 500, 1000);
  return list;
}

TEST(FrontWindowReport, ALineIsReadOnlyWhenItNamesItsWindowWhole) {
  struct Case {
    const char *name;
    std::string line;
    // The window's process, 0 for a report without a window; none when the
    // line is refused.
    std::optional<std::int64_t> process;
  };
  const std::string window = R"("application":"python3","owner":":1.4","path":"/org/example/Editor/a11y/1","title":"t")";
  const Case cases[] = {
      {"a window", R"({"applications":2,"front":{"processIdentifier":42,)" + window + "}}", 42},
      {"no window active", R"({"applications":2})", 0},
      {"the window asked alone", R"({"front":{"processIdentifier":42,)" + window + "}}", 42},
      {"a failure", R"({"failure":"the accessibility bus's registry did not answer"})", 0},
      {"unknown keys", R"({"applications":1,"later":[1,2]})", 0},
      {"no process", R"({"front":{"processIdentifier":0,)" + window + "}}", std::nullopt},
      {"a negative process", R"({"front":{"processIdentifier":-7,)" + window + "}}", std::nullopt},
      {"a process past pid_t", R"({"front":{"processIdentifier":4294967296,)" + window + "}}", std::nullopt},
      {"no owner",
       R"({"front":{"processIdentifier":42,"application":"a","owner":"","path":"/p","title":""}})",
       std::nullopt},
      {"no path",
       R"({"front":{"processIdentifier":42,"application":"a","owner":":1.4","path":"","title":""}})",
       std::nullopt},
      {"a missing field", R"({"front":{"processIdentifier":42,"owner":":1.4","path":"/p"}})", std::nullopt},
      {"a title of another type", R"({"front":{"processIdentifier":42,"application":"a","owner":":1.4","path":"/p","title":5}})",
       std::nullopt},
      {"not an object", R"([1,2,3])", std::nullopt},
      {"not JSON", "front", std::nullopt},
      {"nested past the bound", std::string(100, '[') + std::string(100, ']'), std::nullopt},
      {"too long", R"({"failure":")" + std::string(maximumReportBytes, 'x') + R"("})", std::nullopt},
      {"hung applications", R"({"applications":3,"hung":[)" + hung(":1.9", -200, 1000) + "," + hung(":1.12", 400, 2000) + "]}",
       0},
      {"a hung application without its connection", R"({"hung":[)" + hung("", 400, 1000) + "]}", std::nullopt},
      {"a hung application's connection past its bound",
       R"({"hung":[)" + hung(std::string(maximumOwnerBytes + 1, 'x'), 400, 1000) + "]}", std::nullopt},
      {"a pause past a minute", R"({"hung":[)" + hung(":1.9", 60'001, 1000) + "]}", std::nullopt},
      {"a pause ended long ago", R"({"hung":[)" + hung(":1.9", -60'001, 1000) + "]}", std::nullopt},
      {"a negative next pause", R"({"hung":[)" + hung(":1.9", 400, -1) + "]}", std::nullopt},
      {"more hung applications than are reported", R"({"hung":[)" + manyHung(maximumHungReported + 1) + "]}",
       std::nullopt},
      {"as many as are reported", R"({"hung":[)" + manyHung(maximumHungReported) + "]}", 0},
      {"an application that did not answer", R"({"applications":3,"unanswered":"gnome-text-editor"})", 0},
      {"an unanswered application beside a window",
       R"({"front":{"processIdentifier":42,)" + window + R"(},"unanswered":"python3"})", std::nullopt},
      {"an unanswered application without a name", R"({"unanswered":""})", std::nullopt},
      {"an unanswered application's name past its bound",
       R"({"unanswered":")" + std::string(maximumNameBytes + 1, 'x') + R"("})", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto report = readFrontWindowReport(c.line);
    if (!c.process) {
      EXPECT_FALSE(report);
      continue;
    }
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->front ? report->front->processIdentifier : 0, *c.process);
  }
}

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
    EXPECT_EQ(applicationIdFromPath(c.path), c.id);
  }
}

} // namespace
} // namespace vesk::platform
