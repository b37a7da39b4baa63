/*
 * Tests the settings merge on strings first, then the registration on real files in a temporary
 * home, then the check of the event folder. The merge tests compare parsed JSON, except where
 * spacing, key order or escaping is the point, and there they compare text. The file tests also
 * look at inode, modification time, mode and links, because a needless rewrite could leave the
 * bytes equal. Changes by another program are simulated through registerClaudeHook's callback,
 * which runs between its two reads. The helpers at the top share one command, whose path holds an
 * apostrophe so that quoting is exercised throughout.
 */
#include "clients/claude/ClaudeHookRegistration.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/JsonCoding.h"
#include "test_support/Files.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk::clients;
namespace fs = std::filesystem;
namespace json = vesk::json;

// The shell form of /support/it's/ClaudeStatusHook.sh: the apostrophe closes the quotes, follows
// as \' and opens them again.
const std::string command = "'/support/it'\\''s/ClaudeStatusHook.sh'";
// The same command as it stands inside JSON text: each "/" becomes "\/" and the one backslash is
// doubled. It must be kept in step with `command`.
const std::string escapedCommand = "'\\/support\\/it'\\\\''s\\/ClaudeStatusHook.sh'";

void write(const fs::path &path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Records a failure but returns a null value, so the calling test goes on to its own comparisons.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// The entry the merge is expected to append. Parsing turns the "\/" back into "/", so it equals an
// entry built from `command`.
json::Value hostEntry() {
  return parsed(R"({"hooks":[{"type":"command","command":")" + std::string(escapedCommand) + R"("}]})");
}

// Whatever stands under "hooks" of the merged document.
json::Value mergedHooks(std::optional<std::string_view> settings) {
  auto merged = mergeClaudeHookRegistration(settings, command);
  EXPECT_TRUE(merged) << (merged ? "" : merged.error().message());
  // Gives null both for a failed merge and for one with nothing to add; a comparison with an
  // expected array then fails.
  if (!merged || !*merged)
    return json::Value();
  return parsed(**merged)["hooks"];
}

// Enough to tell whether a file was written at all: replacing it by another file changes the
// inode, and writing it in place changes the modification time, even when the bytes come out the
// same.
struct FileIdentity {
  std::string bytes;
  ino_t inode = 0;
  timespec modified{};
  friend bool operator==(const FileIdentity &a, const FileIdentity &b) {
    return a.bytes == b.bytes && a.inode == b.inode && a.modified.tv_sec == b.modified.tv_sec &&
           a.modified.tv_nsec == b.modified.tv_nsec;
  }
};
FileIdentity identity(const fs::path &path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return {vesk::testing::readWholeFile(path), info.st_ino, info.st_mtim};
}

TEST(ClaudeHookRegistration, WithoutAFileTheTenEventsGetTheHostsEntryPrettyWithEscapedSlashes) {
  auto merged = mergeClaudeHookRegistration(std::nullopt, command);
  ASSERT_TRUE(merged);
  ASSERT_TRUE(*merged);
  // Two spaces per level: "hooks" stands at 2, the event at 4 and its entry at 6. "command" comes
  // before "type" because keys are sorted, though the merge sets "type" first.
  std::string entry = "      {\n"
                      "        \"hooks\": [\n"
                      "          {\n"
                      "            \"command\": \"" + escapedCommand + "\",\n"
                      "            \"type\": \"command\"\n"
                      "          }\n"
                      "        ]\n"
                      "      }\n";
  std::string expected = "{\n  \"hooks\": {\n";
  // Sorted keys: not the order of registration.
  const char *sorted[] = {"Elicitation", "ElicitationResult", "Notification", "PermissionDenied",
                          "PermissionRequest", "SessionEnd", "SessionStart", "Stop", "StopFailure",
                          "UserPromptSubmit"};
  // A comma follows each event but the last, as JSON allows none before the closing brace.
  for (std::size_t i = 0; i < std::size(sorted); ++i)
    expected += "    \"" + std::string(sorted[i]) + "\": [\n" + entry + "    ]" + (i + 1 < std::size(sorted) ? ",\n" : "\n");
  expected += "  }\n}\n";
  EXPECT_EQ(**merged, expected);
}

TEST(ClaudeHookRegistration, TheMergeKeepsWhatIsThereAndAddsOnlyWhatIsMissing) {
  const std::string foreign = R"({"hooks":[{"type":"command","command":"other-tool --stop"}]})";
  const std::string unquoted = R"({"hooks":[{"type":"command","command":"/support/it's/ClaudeStatusHook.sh"}]})";
  const std::string ours = hostEntry().dump();
  // `entries` is the event's whole array in order, so an entry that is lost, doubled or moved
  // fails the comparison.
  struct Case {
    const char *name;
    std::string settings;
    const char *event;
    std::vector<json::Value> entries; // of `event` after the merge
  };
  // Two cases turn on what counts as registered. In [1, ours] the number spoils the entry, so the
  // host's is appended as a second one; in [x, ours] the command is found beside another and the
  // array stays as it was.
  const Case cases[] = {
      {"a foreign Stop entry stays first", R"({"hooks":{"Stop":[)" + foreign + "]}}", "Stop",
       {parsed(foreign), hostEntry()}},
      {"the path without its quotes is no registration", R"({"hooks":{"Stop":[)" + unquoted + "]}}", "Stop",
       {parsed(unquoted), hostEntry()}},
      {"an event holding an object is replaced", R"({"hooks":{"Stop":{"a":1}}})", "Stop", {hostEntry()}},
      {"hooks holding a string is replaced", R"({"hooks":"none"})", "SessionEnd", {hostEntry()}},
      {"an entry whose hooks hold a non-object does not count",
       R"({"hooks":{"Stop":[{"hooks":[1,{"type":"command","command":")" + escapedCommand + R"("}]}]}})", "Stop",
       {parsed(R"({"hooks":[1,{"type":"command","command":")" + escapedCommand + R"("}]})"), hostEntry()}},
      {"a command among others in one entry counts",
       R"({"hooks":{"Stop":[{"hooks":[{"command":"x"},{"command":")" + escapedCommand + R"("}]}]}})", "Stop",
       {parsed(R"({"hooks":[{"command":"x"},{"command":")" + escapedCommand + R"("}]})")}},
  };
  for (const auto &c : cases) {
    auto hooks = mergedHooks(c.settings);
    EXPECT_EQ(hooks[c.event], json::Value(c.entries)) << c.name;
    // The settings of each case mention at most one event, so the nine others must end up with the
    // host's entry alone.
    for (std::string_view event : claudeHookEventNames) {
      if (event != c.event) {
        EXPECT_EQ(hooks[std::string(event)], json::Value::array({hostEntry()})) << c.name << " " << event;
      }
    }
  }

  // Every other member keeps its value.
  const std::string others = R"({"env":{"PATH":"/a/b","n":1.5e-7,"big":12345678901234567890},)"
                             R"("model":"opus \u00e9\ud83d\ude00","hooks":{"Custom":[{"x":null}]},"z":[true,false,[]]})";
  auto merged = mergeClaudeHookRegistration(others, command);
  ASSERT_TRUE(merged && *merged);
  auto after = parsed(**merged);
  auto before = parsed(others);
  // "Custom" is not an event the host registers for, so it must come through the copy of "hooks"
  // unchanged, null included.
  EXPECT_EQ(after["hooks"]["Custom"], before["hooks"]["Custom"]);
  // "hooks" is expected to differ and is taken out of both sides. The rest is compared as values,
  // because the rewrite sorts keys and changes spacing.
  after.erase("hooks");
  before.erase("hooks");
  EXPECT_EQ(after, before);
  // Looks at the raw text, since parsing would hide whether the slash was escaped.
  EXPECT_NE(merged->value().find(R"("PATH": "\/a\/b")"), std::string::npos);
}

TEST(ClaudeHookRegistration, AFullyRegisteredFileNeedsNothingAndBadFilesAreRefused) {
  auto first = mergeClaudeHookRegistration(std::nullopt, command);
  ASSERT_TRUE(first && *first);
  // Feeding the merge its own output shows that it recognizes what it wrote, escaped slashes
  // included.
  auto again = mergeClaudeHookRegistration(**first, command);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "nothing to add";
  // Another command is missing everywhere.
  auto other = mergeClaudeHookRegistration(**first, "'/elsewhere/ClaudeStatusHook.sh'");
  ASSERT_TRUE(other && *other);

  struct Case {
    const char *name;
    std::string settings;
    ClaudeHookFailure failure;
  };
  // The NUL case passes its length, 2 + 1 + 7 = 10 bytes, because a string built from the literal
  // alone would end at the NUL. The last case has 8 bytes of JSON around the padding, so it is 8
  // past the limit although its value is exactly at it.
  const Case cases[] = {
      {"zero bytes", "", ClaudeHookFailure::settingsInvalid},
      {"not JSON", "{\"hooks\":", ClaudeHookFailure::settingsInvalid},
      {"a NUL byte", std::string("{}\0{\"a\":1}", 10), ClaudeHookFailure::settingsInvalid},
      {"an array", "[]", ClaudeHookFailure::settingsCorrupt},
      {"a string", "\"x\"", ClaudeHookFailure::settingsCorrupt},
      {"a number past any double", "{\"a\":1e400}", ClaudeHookFailure::settingsInvalid},
      {"over 16 MiB", "{\"a\":\"" + std::string(maximumClaudeSettingsBytes, 'x') + "\"}",
       ClaudeHookFailure::settingsTooLarge},
  };
  for (const auto &c : cases) {
    auto merged = mergeClaudeHookRegistration(c.settings, command);
    ASSERT_FALSE(merged) << c.name;
    EXPECT_EQ(merged.error().kind, c.failure) << c.name;
  }
}

// `home` is declared before `settings`, whose initializer uses it. The ".claude" folder is not
// made here, so that a test can start without one.
class ClaudeHookSettingsFile : public ::testing::Test {
protected:
  vesk::testing::TemporaryDirectory home;
  fs::path settings = home / ".claude" / "settings.json";
};

TEST_F(ClaudeHookSettingsFile, AMissingFileAndFolderAreCreatedAndASecondRunWritesNothing) {
  auto written = registerClaudeHook(settings, command);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_TRUE(*written);
  // The file must hold exactly what the pure merge gives for a missing file.
  EXPECT_EQ(vesk::testing::readWholeFile(settings), **mergeClaudeHookRegistration(std::nullopt, command));
  EXPECT_EQ(vesk::testing::permissionBits(settings), 0644u);

  // Taken after the first run, so a difference later can only come from the second.
  auto before = identity(settings);
  auto second = registerClaudeHook(settings, command);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(identity(settings), before) << "bytes, inode and modification time unchanged";
}

TEST_F(ClaudeHookSettingsFile, FilesThatCannotBeUsedFailAndStayUntouched) {
  fs::create_directories(settings.parent_path());
  struct Case {
    const char *name;
    std::string bytes;
    ClaudeHookFailure failure;
  };
  // The oversized file is all spaces, which would be settingsInvalid if parsed; settingsTooLarge
  // therefore shows that its size was refused first.
  const Case cases[] = {
      {"zero bytes", "", ClaudeHookFailure::settingsInvalid},
      {"invalid", "{\"hooks\": {", ClaudeHookFailure::settingsInvalid},
      {"an array", "[{\"hooks\": {}}]", ClaudeHookFailure::settingsCorrupt},
      {"over 16 MiB", std::string(maximumClaudeSettingsBytes + 1, ' '), ClaudeHookFailure::settingsTooLarge},
  };
  for (const auto &c : cases) {
    write(settings, c.bytes);
    auto before = identity(settings);
    auto written = registerClaudeHook(settings, command);
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error().kind, c.failure) << c.name;
    EXPECT_EQ(identity(settings), before) << c.name;
  }

  // A read error other than a missing file: a folder in the file's place.
  fs::remove(settings);
  // Reading a folder as a file fails with something other than "not found", so it must not be
  // mistaken for missing settings and started afresh.
  fs::create_directory(settings);
  auto unreadable = registerClaudeHook(settings, command);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, ClaudeHookFailure::settingsUnreadable);
  EXPECT_TRUE(fs::is_directory(settings));
  // No temporary file was left inside the folder either.
  EXPECT_TRUE(fs::is_empty(settings));
}

TEST_F(ClaudeHookSettingsFile, ALinkedFileStaysALinkAndItsTargetKeepsItsMode) {
  fs::create_directories(home / "dotfiles");
  fs::create_directories(settings.parent_path());
  auto target = home / "dotfiles" / "claude-settings.json";
  write(target, R"({"model": "opus"})");
  ::chmod(target.c_str(), 0600);
  // The relative target is resolved from ".claude", where the link lies, not from the test's
  // working directory.
  fs::create_symlink("../dotfiles/claude-settings.json", settings);

  auto written = registerClaudeHook(settings, command);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_TRUE(*written);
  EXPECT_TRUE(fs::is_symlink(settings));
  EXPECT_EQ(fs::read_symlink(settings), "../dotfiles/claude-settings.json");
  // The 0600 set above must survive; the 0644 that registerClaudeHook passes is for new files.
  EXPECT_EQ(vesk::testing::permissionBits(target), 0600u);
  auto document = parsed(vesk::testing::readWholeFile(target));
  EXPECT_EQ(document["model"], "opus");
  EXPECT_EQ(document["hooks"]["Stop"], json::Value::array({hostEntry()}));
  // The replacement is prepared in the target's folder, so ".claude" must hold the link and no
  // temporary.
  for (const auto &entry : fs::directory_iterator(settings.parent_path()))
    EXPECT_EQ(entry.path(), settings) << "nothing is left beside the link";
}

TEST_F(ClaudeHookSettingsFile, AChangeMadeWhileMergingIsMergedOnceMoreAndKept) {
  fs::create_directories(settings.parent_path());
  write(settings, R"({"model": "opus"})");
  // Another program adds a member between the merge and the write.
  auto written = registerClaudeHook(settings, command, [&] {
    // Adds a member and a foreign Stop entry that the first merge never saw; writing that merge's
    // text would lose both.
    write(settings, R"({"model": "opus", "theme": "dark", "hooks": {"Stop": [{"hooks": [{"command": "x"}]}]}})");
  });
  ASSERT_TRUE(written);
  EXPECT_TRUE(*written);
  auto document = parsed(vesk::testing::readWholeFile(settings));
  EXPECT_EQ(document["theme"], "dark");
  // The foreign entry comes first, which shows that the second merge started from the new bytes
  // and appended to them.
  EXPECT_EQ(document["hooks"]["Stop"], parsed(R"([{"hooks": [{"command": "x"}]}, )" + hostEntry().dump() + "]"));

  // A change that registers the command itself leaves nothing to write.
  const std::string registered = **mergeClaudeHookRegistration(std::string_view("{}"), command);
  write(settings, "{}");
  // The first merge of {} has text to write, but the second finds the command under every event
  // and gives none, so the result is false.
  auto nothing = registerClaudeHook(settings, command, [&] { write(settings, registered); });
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  EXPECT_EQ(vesk::testing::readWholeFile(settings), registered);

  // One that breaks the file fails the registration unwritten.
  write(settings, "{}");
  // The first read was valid, so this failure comes from the second merge, and the other program's
  // "[1]" must stay in place.
  auto broken = registerClaudeHook(settings, command, [&] { write(settings, "[1]"); });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ClaudeHookFailure::settingsCorrupt);
  EXPECT_EQ(vesk::testing::readWholeFile(settings), "[1]");
}

TEST(ClaudeHookEventFolder, OnlyAPrivateRealFolderOfThisUserPasses) {
  vesk::testing::TemporaryDirectory support;
  auto folder = support / "Claude Hook Events";
  auto missing = checkClaudeHookEventFolder(folder);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ClaudeHookFailure::eventFolderUnavailable);

  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  // A folder of this user's with a wider mode is corrected, not refused: 0755 passes and is 0700
  // afterwards.
  ASSERT_TRUE(checkClaudeHookEventFolder(folder));
  EXPECT_EQ(vesk::testing::permissionBits(folder), 0700u);

  fs::create_directory(support / "real");
  fs::create_symlink("real", support / "link");
  write(support / "file", "x");
  // The link leads to a real folder this user owns, so it is refused only for being a link; the
  // file is refused for not being a folder.
  for (const char *name : {"link", "file"}) {
    auto refused = checkClaudeHookEventFolder(support / name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().kind, ClaudeHookFailure::eventFolderUnavailable) << name;
  }

  // Giving a folder away takes root, so other users skip the ownership part after the checks above
  // have run.
  if (::geteuid() != 0)
    GTEST_SKIP() << "a folder of another user needs root to make";
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  auto foreign = checkClaudeHookEventFolder(folder);
  ASSERT_FALSE(foreign);
  // Root could have set the mode of this folder, so the failure comes from the owner check and not
  // from a denied mode change.
  EXPECT_EQ(foreign.error().kind, ClaudeHookFailure::eventFolderNotPrivate);
}

} // namespace
