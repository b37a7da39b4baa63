/*
 * Checks how the sidebar state is decoded, cached and watched, using real files in a temporary
 * home folder. The decoding tests write a JSON text to the state file and read it back through a
 * fresh reader, so nothing cached carries over from one case to the next. The caching test keeps
 * one reader across several reads and shifts its clock, which decides whether a file just written
 * counts as settled. The monitor tests rename a finished file into the watched folder and wait on
 * a recorder, because the callback arrives on another thread.
 */
#include "clients/chatgpt/ChatGPTDesktopStateMonitor.h"
#include "clients/chatgpt/ChatGPTSidebarState.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "automation/ReadOnlyStorage.h"
#include "core/JsonCoding.h"
#include "test_support/Recorder.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk::clients;
using Mode = ChatGPTSidebarSortMode;

// The stream is a temporary, so the file is flushed and closed before this returns and a read that
// follows sees the whole text. Missing parent folders are created first, since opening the stream
// would not create them.
void writeFile(const std::filesystem::path &path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A home folder with the application's ".codex" folder in it.
struct Home {
  // The order of these members matters: each path is built from the member before it. Only paths
  // are made here, so the ".codex" folder does not exist on disk until writeFile or the test
  // itself creates it.
  vesk::testing::TemporaryDirectory home;
  std::filesystem::path codex = home / ".codex";
  std::filesystem::path stateFile = codex / ".codex-global-state.json";

  ChatGPTSidebarStateResult read(std::string_view text) {
    writeFile(stateFile, text);
    // A new reader for each call starts with an empty cache, so the result comes from the text
    // just written even when the previous text had the same size and was written a moment earlier.
    return ChatGPTSidebarStateReader(stateFile).read();
  }
};

TEST(ChatGPTSidebarPath, StandardisesLikeAFileURL) {
  struct Case {
    const char *path;
    const char *expected;
  };
  for (const auto &[path, expected] : {
           // In "/a/../.." the first ".." removes "a" and the second finds only the root, which
           // stays. A relative path has no root to stop at, so the leading ".." of "../x" is kept.
           // Names that merely begin with dots, such as "..b" and "...", are ordinary components.
           Case{"/a/b/..", "/a"},
           Case{"/a/b/../", "/a"},
           Case{"/a/./b/.", "/a/b"},
           Case{"/a/b/", "/a/b"},
           Case{"/", "/"},
           Case{"/..", "/"},
           Case{"/a/../..", "/"},
           Case{"/a//b", "/a/b"},
           Case{"/Users/me/project/../other/./x", "/Users/me/other/x"},
           Case{"/a/..b/c", "/a/..b/c"},
           Case{"/a/.../c", "/a/.../c"},
           Case{"relative/../x", "x"},
           Case{"../x", "../x"},
           Case{"", ""},
       })
    EXPECT_EQ(standardizedFilePath(path), expected) << path;
}

TEST(ChatGPTSidebarStateReader, ReadsEveryKeyOfAFullFile) {
  Home home;
  auto state = home.read(R"({
    "pinned-thread-ids": ["t3", "t1"],
    "project-order": ["p2", "p1"],
    "projectless-thread-ids": ["t9", "t8", "t9"],
    "local-projects": {
      "p1": {"name": "One", "rootPaths": ["/work/one/", "/work/x/../one-b"], "extra": 1},
      "p2": {"rootPaths": ["/work/two/sub/.."]}
    },
    "thread-project-assignments": {"t4": {"projectId": "p1"}, "t5": {"projectId": "p9"}},
    "electron-persisted-atom-state": {
      "flat-project-sidebar-preferences-v1": {"chatSortMode": "priority", "projectSortMode": "recent"},
      "unread-thread-ids-by-host-v1": {"local": ["t4", "t5"], "remote": ["t6"]}
    },
    "unrelated": [1, 2, 3]
  })");
  ASSERT_TRUE(state) << state.error().description();
  ChatGPTSidebarState expected;
  expected.pinnedThreadIDs = {"t3", "t1"};
  expected.projectOrder = {"p2", "p1"};
  // The file lists "t9" twice and out of order; the set holds it once, so unlike the pinned
  // threads these ids carry no sidebar order.
  expected.projectlessThreadIDs = {"t8", "t9"};
  // "p2" has no name in the file, so its id stands in for one. The roots are compared in
  // standardised form: "/work/x/../one-b" becomes "/work/one-b" and "/work/two/sub/.." becomes
  // "/work/two".
  expected.projectsByID = {{"p1", {"p1", "One", {"/work/one", "/work/one-b"}}},
                           {"p2", {"p2", "p2", {"/work/two"}}}};
  // "p9" is not among the local projects, yet its assignment is kept. Code that looks up an
  // assigned project must therefore expect an id that projectsByID lacks.
  expected.projectIDByThreadID = {{"t4", "p1"}, {"t5", "p9"}};
  expected.unreadThreadIDs = {"t4", "t5"};
  expected.chatSortMode = Mode::priority;
  expected.projectSortMode = Mode::recent;
  EXPECT_EQ(*state, expected);
}

// A value of the wrong type costs only the part it belongs to, and the read still succeeds. What
// is lost differs by shape: a string list with one bad element is dropped whole, while a project
// or assignment map loses just the bad entries.
TEST(ChatGPTSidebarStateReader, WrongTypesBelowTheTopLevelFallBackWithoutFailing) {
  Home home;
  const ChatGPTSidebarState empty;
  struct Case {
    const char *name;
    const char *json;
    ChatGPTSidebarState expected;
  };
  ChatGPTSidebarState pinnedOnly;
  pinnedOnly.pinnedThreadIDs = {"a"};
  // The name 5 is not a string, so the id "p" is used, and the 7 among the roots empties the whole
  // root list. The project itself survives because its value is an object.
  ChatGPTSidebarState namedByID;
  namedByID.projectsByID = {{"p", {"p", "p", {}}}};
  // Of the four assignments only "t2" has an object with a string "projectId"; "t1" holds a
  // number, "t3" is a bare string and "t4" is an empty object.
  ChatGPTSidebarState assignedOnce;
  assignedOnce.projectIDByThreadID = {{"t2", "p"}};
  for (const auto &[name, json, expected] : {
           Case{"an empty object", "{}", empty},
           Case{"a mixed array counts as wrong as a whole",
                R"({"pinned-thread-ids": ["a", 1], "project-order": ["p", null]})", empty},
           Case{"an array where a string list belongs", R"({"projectless-thread-ids": "t1"})", empty},
           Case{"arrays read beside wrong ones",
                R"({"pinned-thread-ids": ["a"], "project-order": {"p": 1}})", pinnedOnly},
           Case{"a project given as a string is skipped", R"({"local-projects": {"q": "x"}})", empty},
           Case{"a project without a name or roots",
                R"({"local-projects": {"p": {"name": 5, "rootPaths": ["/a", 7]}}})", namedByID},
           Case{"local projects as an array", R"({"local-projects": [{"name": "x"}]})", empty},
           Case{"an assignment with a number or no object is skipped",
                R"({"thread-project-assignments": {"t1": {"projectId": 4}, "t2": {"projectId": "p"},
                    "t3": "p", "t4": {}}})",
                assignedOnce},
           Case{"sort modes compare exactly",
                R"({"electron-persisted-atom-state": {"flat-project-sidebar-preferences-v1":
                    {"chatSortMode": "Priority", "projectSortMode": ["priority"]}}})",
                empty},
           Case{"preferences that are not an object",
                R"({"electron-persisted-atom-state": {"flat-project-sidebar-preferences-v1": "priority"}})",
                empty},
           Case{"the unread set outside the atom state is not read",
                R"({"unread-thread-ids-by-host-v1": {"local": ["t1"]}})", empty},
           Case{"the unread set of another host is not read",
                R"({"electron-persisted-atom-state": {"unread-thread-ids-by-host-v1": {"remote": ["t1"]}}})",
                empty},
           Case{"an unread list with a number in it",
                R"({"electron-persisted-atom-state": {"unread-thread-ids-by-host-v1": {"local": ["t1", 2]}}})",
                empty},
           Case{"the atom state as an array", R"({"electron-persisted-atom-state": []})", empty},
       }) {
    auto state = home.read(json);
    ASSERT_TRUE(state) << name << ": " << state.error().description();
    EXPECT_EQ(*state, expected) << name;
  }
}

TEST(ChatGPTSidebarStateReader, FailsWithTheUserFacingTexts) {
  Home home;
  // Nothing has been written yet, so this reads a path whose folder does not exist either.
  EXPECT_EQ(ChatGPTSidebarStateReader(home.stateFile).read().error().description(),
            "ChatGPT desktop state is unavailable");
  // These texts are valid JSON, so they get past the parser and fail on the type of the top level,
  // "[{}]" included: an object inside an array does not count.
  for (const char *top : {"[]", "[{}]", "3", "\"text\"", "null", "true"}) {
    auto state = home.read(top);
    ASSERT_FALSE(state) << top;
    EXPECT_EQ(state.error().kind, ChatGPTSidebarStateFailure::invalidFormat) << top;
    EXPECT_EQ(state.error().description(), "ChatGPT desktop state has an unsupported format") << top;
  }
  // An empty file is a parse error, not an empty state, and "{} {}" fails because text follows the
  // first complete value.
  for (const char *text : {"", "{", "{\"a\": }", "not json", "{} {}"}) {
    auto state = home.read(text);
    ASSERT_FALSE(state) << text;
    EXPECT_EQ(state.error().kind, ChatGPTSidebarStateFailure::invalidJSON) << text;
    // The parser's own text reaches the user, not a sentence of ours.
    auto parsed = vesk::json::parse(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(state.error().description(), parsed.error().message()) << text;
  }
  // A folder where the file belongs cannot be read either.
  std::filesystem::remove(home.stateFile);
  std::filesystem::create_directories(home.stateFile);
  EXPECT_EQ(ChatGPTSidebarStateReader(home.stateFile).read().error().kind,
            ChatGPTSidebarStateFailure::unavailable);
}

// The reader's clock runs this far ahead of the real one: ten seconds lets
// every write settle at once, zero keeps a file just written unsettled.
ChatGPTSidebarStateReader readerAhead(const std::filesystem::path &path, vesk::core::Seconds ahead) {
  // The offset is captured by value, because the reader keeps the clock and calls it after this
  // function has returned.
  return ChatGPTSidebarStateReader(path, [ahead] { return std::chrono::system_clock::now() + ahead; });
}

// A failed read gives a marker that no test file contains, so it cannot be mistaken for a state
// with no pinned threads.
std::vector<std::string> pinnedOf(const ChatGPTSidebarStateResult &state) {
  return state ? state->pinnedThreadIDs : std::vector<std::string>{"(unreadable)"};
}

TEST(ChatGPTSidebarStateReader, AnUnchangedFileIsDecodedOnceAndEveryChangeIsSeenAtTheNextRead) {
  Home quiet;
  writeFile(quiet.stateFile, R"({"pinned-thread-ids":["a"]})");
  auto settled = readerAhead(quiet.stateFile, std::chrono::seconds(10));
  for (int poll = 0; poll < 4; ++poll)
    EXPECT_EQ(pinnedOf(settled.read()), std::vector<std::string>{"a"});
  // Four polls cost one decoding. The clock running ahead matters here: the file was written a
  // moment ago and would otherwise still count as unsettled.
  EXPECT_EQ(settled.decodings(), 1u);

  struct Case {
    const char *name;
    const char *before;
    std::function<void(const std::filesystem::path &)> change;
    // Only a rewrite of the same size may keep every field of the file's
    // identity, so only it depends on the reader distrusting a fresh file.
    vesk::core::Seconds ahead;
  };
  // Each case must end with "b" pinned. The first starts as a text without its closing brace, so
  // the first read fails and the cached failure has to give way once the brace is appended.
  const std::vector<Case> cases{
      {"a writer finishing the file by appending", R"({"pinned-thread-ids":["b"])",
       [](const auto &path) { std::ofstream(path, std::ios::app) << "}"; }, std::chrono::seconds(10)},
      {"rewritten in place, same size, within one clock tick", R"({"pinned-thread-ids":["x"]})",
       [](const auto &path) {
         // Opening for both input and output does not truncate, so the bytes are overwritten in
         // the same file. Both texts have the same length, which leaves the size unchanged as
         // well.
         std::fstream(path, std::ios::in | std::ios::out | std::ios::binary) << R"({"pinned-thread-ids":["b"]})";
       },
       std::chrono::seconds(0)},
      {"replaced by rename", R"({"pinned-thread-ids":["x"]})",
       [](const auto &path) {
         writeFile(path.parent_path() / "next.json", R"({"pinned-thread-ids":["b"]})");
         std::filesystem::rename(path.parent_path() / "next.json", path);
       },
       std::chrono::seconds(10)},
  };
  for (const auto &change : cases) {
    SCOPED_TRACE(change.name);
    Home home;
    writeFile(home.stateFile, change.before);
    auto reader = readerAhead(home.stateFile, change.ahead);
    auto first = reader.read();
    // If the first read already gave "b", the check after the change would pass without showing
    // that anything was read again.
    ASSERT_NE(pinnedOf(first), std::vector<std::string>{"b"});
    change.change(home.stateFile);
    EXPECT_EQ(pinnedOf(reader.read()), std::vector<std::string>{"b"});
  }

  // A file that appears after a read that found none.
  Home missing;
  auto reader = readerAhead(missing.stateFile, std::chrono::seconds(10));
  EXPECT_FALSE(reader.read());
  EXPECT_FALSE(reader.read());
  // A failed read is cached like a successful one: two reads of the missing file count as one
  // decoding, and the file's appearance ends that.
  EXPECT_EQ(reader.decodings(), 1u);
  writeFile(missing.stateFile, R"({"pinned-thread-ids":["b"]})");
  EXPECT_EQ(pinnedOf(reader.read()), std::vector<std::string>{"b"});
}

TEST(ChatGPTSidebarStateReader, TheDefaultFileIsInTheHomeCodexFolder) {
  const auto &url = ChatGPTSidebarStateReader::defaultStateURL();
  EXPECT_EQ(url.filename(), ".codex-global-state.json");
  EXPECT_EQ(url.parent_path().filename(), ".codex");
  EXPECT_EQ(ChatGPTSidebarStateReader().stateURL(), url);
}

// Calls of a monitor's callback, with the thread each came on.
struct Calls {
  vesk::testing::Recorder<std::thread::id> recorder;
  std::function<void()> handler() {
    return [this] { recorder.add(std::this_thread::get_id()); };
  }
};

// Replaces the state file the way the application does: written beside the
// folder, then renamed into it.
void replaceByRename(Home &home, std::string_view text) {
  // Staging inside the temporary home but outside ".codex" means the watched folder sees only the
  // finished file arrive. The ".codex" folder must already exist, since writeFile creates only the
  // staged file's parent and the rename throws without a target folder.
  auto staged = home.home / "staged.json";
  writeFile(staged, text);
  std::filesystem::rename(staged, home.stateFile);
}

TEST(ChatGPTDesktopStateMonitor, ReportsAReplacedStateFileOnTheObserversQueue) {
  Home home;
  std::filesystem::create_directories(home.codex);
  ChatGPTDesktopStateMonitor monitor(home.codex);
  Calls calls;
  monitor.start(calls.handler());
  ASSERT_TRUE(monitor.isWatching());
  replaceByRename(home, "{}");
  // An assertion that ends the test is needed here, because front() on an empty list of values
  // would be undefined.
  ASSERT_TRUE(calls.recorder.waitForCount(1));
  EXPECT_NE(calls.recorder.values().front(), std::this_thread::get_id());
  // The file replaced once more is seen too: the folder, not the file, is watched.
  replaceByRename(home, "{\"pinned-thread-ids\": []}");
  EXPECT_TRUE(calls.recorder.waitForCount(2));
}

TEST(ChatGPTDesktopStateMonitor, StartingAgainReplacesTheObserver) {
  Home home;
  std::filesystem::create_directories(home.codex);
  ChatGPTDesktopStateMonitor monitor(home.codex);
  Calls first;
  Calls second;
  monitor.start(first.handler());
  monitor.start(second.handler());
  replaceByRename(home, "{}");
  // Waiting for the second observer shows that the change was delivered, which gives the zero
  // count of the first one its meaning.
  ASSERT_TRUE(second.recorder.waitForCount(1));
  // The first observer was stopped before the second began, so it can no
  // longer be called at all.
  EXPECT_EQ(first.recorder.count(), 0u);
}

TEST(ChatGPTDesktopStateMonitor, AMissingFolderLeavesNoObserverUntilTheNextStart) {
  Home home;
  ChatGPTDesktopStateMonitor monitor(home.codex);
  Calls calls;
  monitor.start(calls.handler());
  // Starting on a missing folder neither creates it nor waits for it to appear. The monitor stays
  // usable, and a later start succeeds once the folder exists.
  EXPECT_FALSE(monitor.isWatching());
  std::filesystem::create_directories(home.codex);
  monitor.start(calls.handler());
  EXPECT_TRUE(monitor.isWatching());
  replaceByRename(home, "{}");
  EXPECT_TRUE(calls.recorder.waitForCount(1));
}

TEST(ChatGPTDesktopStateMonitor, NoCallbackAfterStopOrRelease) {
  Home home;
  std::filesystem::create_directories(home.codex);
  Calls calls;
  // A witness watching the same folder shows when a change was delivered.
  Calls witness;
  vesk::automation::ReadOnlyFileObserver witnessObserver(home.codex, witness.handler());
  ASSERT_TRUE(witnessObserver.start());
  {
    // This monitor is started and never stopped by hand, so leaving the scope tests that
    // destruction alone ends its callbacks.
    ChatGPTDesktopStateMonitor released(home.codex);
    released.start(calls.handler());
  }
  ChatGPTDesktopStateMonitor monitor(home.codex);
  monitor.start(calls.handler());
  monitor.stop();
  EXPECT_FALSE(monitor.isWatching());
  // Stopping a monitor that is already stopped must be harmless.
  monitor.stop();
  replaceByRename(home, "{}");
  // Absence of a callback proves nothing until the change has been reported somewhere, so the
  // witness has to fire before the count is checked.
  ASSERT_TRUE(witness.recorder.waitForCount(1));
  EXPECT_EQ(calls.recorder.count(), 0u);
}

} // namespace
