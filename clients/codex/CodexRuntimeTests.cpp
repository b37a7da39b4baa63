/*
 * Checks the version read and the runtime lookup against fake bundles on disk. The version cases
 * mostly script the fake runtime, run it through the real command runner and compare the text or
 * the failure; one test hands results straight to the parsing function. The lookup cases arrange
 * the bundle's files in different ways and record which path reaches the verifier. Each table row
 * builds a fresh bundle, so no file or launch record carries over.
 */
#include "clients/codex/CodexRuntime.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "clients/codex/testing/CodexTestSupport.h"
#include "core/EventLoop.h"
#include "test_support/Recorder.h"

namespace {

using namespace vesk;
using namespace vesk::clients;
using vesk::clients::codex::testing::FakeCodexBundle;
using vesk::clients::codex::testing::jsonValue;

// Runs the read on a queue of its own and blocks until the one result arrives. The outer result
// says whether the task itself completed and is unwrapped here; the inner one, with the version or
// the failure, goes to the caller.
CodexResult<std::string> readVersion(const std::filesystem::path &executable) {
  core::SerialQueue queue("version test");
  automation::CommandRunner runner;
  vesk::testing::Recorder<core::TaskResult<CodexResult<std::string>>> results;
  core::start(queue, readCodexRuntimeVersion(runner, executable),
              [&results](core::TaskResult<CodexResult<std::string>> result) { results.add(std::move(result)); });
  EXPECT_TRUE(results.waitForCount(1));
  // The callback may still be returning on the queue when the count is reached. The sync waits for
  // it before the recorder it refers to is destroyed.
  queue.sync();
  auto result = results.values().front();
  EXPECT_TRUE(result);
  return *result;
}

TEST(CodexRuntimeVersion, JoinsAndTrimsWhatTheRuntimePrintsOrFailsOnAStatus) {
  struct Case {
    const char *name;
    const char *script;
    // No value means that the read must fail; an empty string is a valid version, as the empty
    // output shows.
    std::optional<std::string> version;
  };
  // In the joined case " 1.0" and " beta \n" become " 1.0 beta \n". Trimming takes the ends and
  // keeps the inner space, which leaves "1.0 beta".
  const Case cases[] = {
      {"standard error only", R"({"version":{"stderr":"codex-cli 0.9.1\n","status":0}})", "codex-cli 0.9.1"},
      {"a trailing line feed", R"({"version":{"stdout":"0.4.2\n"}})", "0.4.2"},
      {"output then error, joined", R"({"version":{"stdout":" 1.0","stderr":" beta \n"}})", "1.0 beta"},
      {"empty output", R"({"version":{"stdout":""}})", ""},
      {"status 2", R"({"version":{"stdout":"0.4.2\n","status":2}})", std::nullopt},
  };
  for (const auto &c : cases) {
    FakeCodexBundle bundle;
    bundle.installFake();
    bundle.writeScript(c.script);
    auto version = readVersion(bundle.runtime());
    if (c.version) {
      ASSERT_TRUE(version) << c.name << ": " << version.error().description();
      EXPECT_EQ(*version, *c.version) << c.name;
    } else {
      ASSERT_FALSE(version) << c.name;
      EXPECT_EQ(version.error().kind, CodexAppServerFailure::processFailed);
      EXPECT_EQ(version.error().description(),
                "Codex App Server failed: Could not read the bundled Codex runtime version");
    }
    // The runtime ran once, with the one argument and nothing inherited.
    auto runs = bundle.records("fake-launches.jsonl");
    ASSERT_EQ(runs.size(), 1u) << c.name;
    EXPECT_EQ(runs[0].asObject()->at("arguments"), jsonValue(R"(["--version"])"));
    EXPECT_EQ(runs[0].asObject()->at("environment"), jsonValue("[]"));
  }
}

TEST(CodexRuntimeVersion, OutputThatIsNotUtf8ReadsAsUnknown) {
  automation::CommandResult result;
  // The byte 0xFF cannot occur in UTF-8, so the readable "1.0" before it does not save the text.
  result.stdout = core::Data::fromString("1.0\xFF");
  EXPECT_EQ(*codexRuntimeVersion(result), "Unknown");
  result.stdout = {};
  // 0xC3 opens a two-byte sequence and its second byte is absent. With standard output emptied,
  // standard error alone must cause the answer.
  result.stderr = core::Data::fromString("\xC3");
  EXPECT_EQ(*codexRuntimeVersion(result), "Unknown");
}

TEST(CodexRuntimeVersion, TheRunnersOwnFailureArrivesUnchanged) {
  FakeCodexBundle bundle;
  // Nothing exists at this path, so there is no exit status to judge and the runner's own error
  // must come through.
  auto version = readVersion(bundle.folder() / "no-such-runtime");
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().kind, CodexAppServerFailure::automationFailed);
  ASSERT_TRUE(version.error().automationError);
  EXPECT_EQ(version.error().description(), version.error().automationError->description());
}

TEST(CodexRuntimeLookup, FindsTheExecutableInsideTheApplicationOnly) {
  struct Case {
    const char *name;
    std::function<void(FakeCodexBundle &)> arrange;
    // The expected path, relative to the bundle's folder; none for missing.
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"the runtime in place", [](FakeCodexBundle &b) { b.installFake(); }, "ChatGPT.app/Contents/Resources/codex"},
      {"not installed", [](FakeCodexBundle &b) { b.copyFake(b.runtime()); }, std::nullopt},
      {"no file in the bundle", [](FakeCodexBundle &b) { b.install(); }, std::nullopt},
      {"no execute permission",
       [](FakeCodexBundle &b) {
         b.installFake();
         // The file stays regular, so the execute check has to refuse it.
         std::filesystem::permissions(b.runtime(), std::filesystem::perms::owner_read |
                                                       std::filesystem::perms::owner_write);
       },
       std::nullopt},
      {"a folder named codex",
       [](FakeCodexBundle &b) {
         // A folder can pass an execute check, so this case rests on the regular-file test.
         std::filesystem::create_directories(b.runtime());
         b.install();
       },
       std::nullopt},
      {"a link inside the bundle resolves",
       [](FakeCodexBundle &b) {
         b.copyFake(b.bundle() / "Contents" / "MacOS" / "codex-real");
         // The link is relative to Contents/Resources. The path expected back is its target, not
         // the link.
         std::filesystem::create_symlink("../MacOS/codex-real", b.runtime());
         b.install();
       },
       "ChatGPT.app/Contents/MacOS/codex-real"},
      {"a link leaving the bundle",
       [](FakeCodexBundle &b) {
         // The target exists, so the refusal has to come from the containment check.
         b.copyFake(b.folder() / "elsewhere" / "codex");
         std::filesystem::create_symlink(b.folder() / "elsewhere" / "codex", b.runtime());
         b.install();
       },
       std::nullopt},
      {"a link to a sibling whose name extends the bundle's",
       [](FakeCodexBundle &b) {
         // "ChatGPT.app-evil" begins with "ChatGPT.app", so a bare prefix comparison would accept
         // it; the "-" where a slash must stand refuses it.
         b.copyFake(b.folder() / "ChatGPT.app-evil" / "codex");
         std::filesystem::create_symlink(b.folder() / "ChatGPT.app-evil" / "codex", b.runtime());
         b.install();
       },
       std::nullopt},
      {"a dangling link",
       [](FakeCodexBundle &b) {
         // stat follows the link and fails, so the lookup ends before any link is resolved.
         std::filesystem::create_symlink("../MacOS/absent", b.runtime());
         b.install();
       },
       std::nullopt},
  };
  for (const auto &c : cases) {
    FakeCodexBundle bundle;
    c.arrange(bundle);
    // Keeps every path the verifier sees: exactly the resolved one on success, and none when an
    // earlier check refuses.
    std::vector<std::filesystem::path> verified;
    auto found = locateCodexRuntime(bundle.workspace(), [&verified](const std::filesystem::path &path) {
      verified.push_back(path);
      return true;
    });
    if (c.found) {
      ASSERT_TRUE(found) << c.name;
      // The temporary folder may itself lie behind a link, so it is made canonical as the lookup's
      // result is.
      auto expected = std::filesystem::canonical(bundle.folder()) / *c.found;
      EXPECT_EQ(*found, expected) << c.name;
      EXPECT_EQ(verified, std::vector<std::filesystem::path>{expected}) << c.name;
    } else {
      ASSERT_FALSE(found) << c.name;
      EXPECT_EQ(found.error().kind, CodexAppServerFailure::executableMissing) << c.name;
      EXPECT_EQ(found.error().description(), "ChatGPT's bundled Codex runtime was not found");
      EXPECT_TRUE(verified.empty()) << c.name;
    }
  }
}

// The bundle is complete, so the refusal alone causes the failure, and it has the same kind as a
// missing file.
TEST(CodexRuntimeLookup, ARefusingVerifierMakesTheRuntimeMissing) {
  FakeCodexBundle bundle;
  bundle.installFake();
  auto found = locateCodexRuntime(bundle.workspace(), [](const std::filesystem::path &) { return false; });
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind, CodexAppServerFailure::executableMissing);
  EXPECT_TRUE(acceptEveryCodexRuntime(bundle.runtime()));
}

} // namespace
