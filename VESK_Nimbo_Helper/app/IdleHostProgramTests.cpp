// The real host program at rest: with a controller connected, an external
// adapter running and the Claude, Codex and Cursor clients listing their
// tasks, a host to which nothing happens writes no file. Every write wears the disk of a computer that is on all
// day, and wakes whatever watches the folders it writes into.

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "VESK_Nimbo_Helper/testing/HostProgramSupport.h"
#include "VESK_Nimbo_Helper/testing/InstalledTestAdapter.h"
#include "clients/claude/testing/ClaudeSessionFiles.h"
#include "clients/codex/testing/CodexSessionLogTestSupport.h"
#include "clients/cursor/testing/CursorFixtures.h"
#include "clients/cursor/testing/FakeCursor.h"
#include "core/JsonCoding.h"
#include "test_support/BuildPaths.h"
#include "test_support/PropertyLists.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host {
namespace {

using Payload = wire::ControllerWirePayload;

// Every file created, written or moved into place anywhere below a folder,
// by path: each folder is watched, and each folder made later as soon as
// its creation is read.
class TreeWrites {
public:
  explicit TreeWrites(const std::filesystem::path &root) : descriptor_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(descriptor_, 0);
    watchTree(root);
  }
  ~TreeWrites() { ::close(descriptor_); }
  TreeWrites(const TreeWrites &) = delete;
  TreeWrites &operator=(const TreeWrites &) = delete;

  // The paths written since the last call, with how many events each had.
  std::map<std::string, int> take() {
    std::map<std::string, int> written;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      ssize_t length = ::read(descriptor_, buffer, sizeof buffer);
      if (length <= 0)
        return written;
      for (char *at = buffer; at < buffer + length;) {
        auto *event = reinterpret_cast<inotify_event *>(at);
        at += sizeof(inotify_event) + event->len;
        auto folder = folders_.find(event->wd);
        if (folder == folders_.end() || event->len == 0)
          continue;
        const auto path = folder->second / event->name;
        if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)))
          watchTree(path);
        ++written[path.string()];
      }
    }
  }

private:
  static constexpr std::uint32_t events = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_ATTRIB;

  void watchTree(const std::filesystem::path &root) {
    add(root);
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator walk(root, error), end; !error && walk != end;
         walk.increment(error))
      if (walk->is_directory(error) && !walk->is_symlink(error))
        add(walk->path());
  }

  void add(const std::filesystem::path &folder) {
    int watch = ::inotify_add_watch(descriptor_, folder.c_str(), events | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (watch >= 0)
      folders_[watch] = folder;
  }

  int descriptor_;
  std::map<int, std::filesystem::path> folders_;
};

constexpr int claudeSessions = 12;

const std::vector<std::string> cursorTasks = {"6f1c2a4e-1b7d-4c1e-9a55-0d3f6b2e8a01",
                                              "0f8fad5b-d9cb-469f-a165-70867728950e"};

// Claude Desktop installed with its session records and Claude Code's
// transcripts; the ChatGPT application with the fake Codex runtime listing
// three threads, each with a session log; Cursor with two tasks, their
// transcripts and a renderer log.
void writeUsersData(const std::filesystem::path &home) {
  namespace claude = clients::claude::testing;
  vesk::testing::writeApplicationBundle(home / "bundles" / "Claude.app",
                                        {{"CFBundleIdentifier", std::string("com.anthropic.claudefordesktop")},
                                         {"CFBundleName", std::string("Claude")},
                                         {"CFBundleShortVersionString", std::string("1.0.0")}},
                                        vesk::testing::PropertyListFormat::xml);
  const auto support = home / "Library" / "Application Support" / "Claude";
  for (int index = 0; index < claudeSessions; ++index) {
    const std::string cli = "cli-" + std::to_string(index);
    auto record = claude::claudeSessionRecord("local_" + std::to_string(index), 1'700'000'000'000.0 + index, cli);
    record.title = "Task " + std::to_string(index);
    claude::writeClaudeTestFile(support / "claude-code-sessions" / ("local_" + std::to_string(index) + ".json"),
                                claude::claudeSessionRecordText(record));
    claude::writeClaudeTestFile(
        home / ".claude" / "projects" / "-src" / (cli + ".jsonl"),
        R"({"type":"user","timestamp":"2025-06-01T12:00:00.000Z","message":{"content":[{"type":"text","text":"Go"}]}})"
        "\n"
        R"({"type":"assistant","timestamp":"2025-06-01T12:00:05.000Z","message":{"stop_reason":"end_turn","content":[{"type":"text","text":"Done"}]}})"
        "\n");
  }
  claude::writeClaudeTestFile(home / "Library" / "Logs" / "Claude" / "main.log", "Starting\n");

  const auto chatGPT = home / "bundles" / "ChatGPT.app";
  vesk::testing::writeApplicationBundle(
      chatGPT, {{"CFBundleIdentifier", std::string("com.openai.codex")}, {"CFBundleName", std::string("ChatGPT")}},
      vesk::testing::PropertyListFormat::xml, vesk::testing::PropertyListURLTypes{{"codex"}});
  const auto resources = chatGPT / "Contents" / "Resources";
  std::filesystem::create_directories(resources);
  std::filesystem::copy_file(vesk::testing::buildPath("VESK_FAKE_CODEX_APP_SERVER"), resources / "codex");
  std::ofstream(resources / "fake-script.json") << R"({"methods":{
    "account/read":[{"result":{"requiresOpenaiAuth":false}}],
    "thread/list":[{"result":{"data":[
      {"id":"t2","name":"Task 2","recencyAt":30,"cwd":"/src"},
      {"id":"t1","name":"Task 1","recencyAt":20,"cwd":"/src"},
      {"id":"t0","name":"Task 0","recencyAt":10,"cwd":"/src"}]}}]}})";
  std::filesystem::create_directories(home / ".codex");
  std::ofstream(home / ".codex" / ".codex-global-state.json") << R"({"projectless-thread-ids":["t0","t1","t2"]})";
  namespace codex = clients::codex::testing;
  for (const char *thread : {"t0", "t1", "t2"}) {
    const auto log = home / ".codex" / "sessions" / "2026" / "01" / "02" /
                     (std::string("rollout-2026-01-02T10-00-00-") + thread + ".jsonl");
    std::filesystem::create_directories(log.parent_path());
    std::ofstream(log) << codex::joinedLines({codex::userMessage("Run the tests"), codex::taskStarted("turn1"),
                                             codex::assistantMessage("final", codex::outputText("All green")),
                                             codex::taskComplete("turn1")});
  }

  namespace cursor = clients::cursor::testing;
  std::vector<cursor::CursorHeaderRow> rows;
  for (std::size_t index = 0; index < cursorTasks.size(); ++index) {
    const auto order = static_cast<std::int64_t>(index);
    cursor::CursorHeaderRow row(cursorTasks[index], "w1", 1'700'000'000'000, 1'700'000'100'000 - order * 1000,
                                100 - order);
    row.header = cursor::agentHeader(cursorTasks[index], "\"name\":\"Task " + std::to_string(index) + "\"");
    rows.push_back(row);
  }
  cursor::CursorHome cursorHome(home);
  cursorHome.writeRegistry(rows);
  for (const auto &task : cursorTasks)
    cursorHome.writeTranscript("src", task, R"({"role":"user","message":{"content":[{"type":"text","text":"Go"}]}})"
                                            "\n");
  cursor::appendToFile(cursorHome.rendererLog("20250405T100000"),
                       cursor::wakelockAcquiredLine("2025-04-05 10:00:00.000", "1", cursorTasks[0]) +
                           cursor::wakelockReleasedLine("2025-04-05 10:00:05.000", "1", cursorTasks[0]));
  cursor::writeCursorBundle(home / "bundles" / "Cursor.app", "1.4.2");

  std::ofstream(home / "desktop.json")
      << R"({"accessibilityTrusted": true, "installedApplications": [)"
      << R"({"location": "/Applications/Cursor.app", "bundleFolder": )"
      << *json::encode((home / "bundles" / "Cursor.app").string(), json::Style::plain) << "}, "
      << R"({"location": "/Applications/Claude.app", "bundleFolder": )"
      << *json::encode((home / "bundles" / "Claude.app").string(), json::Style::plain) << "}, "
      << R"({"location": "/Applications/ChatGPT.app", "bundleFolder": )"
      << *json::encode(chatGPT.string(), json::Style::plain) << "}]}";
}

TEST(IdleHostProgram, WritesNoFileWhileNothingChanges) {
  vesk::testing::TemporaryDirectory home;
  writeUsersData(home.path());
  // An approved and enabled external adapter, answering every refresh.
  testing::InstalledTestAdapter adapter(
      home.path(), {{"methods", {{"adapter.refresh", {{"result", testing::testAdapterSnapshot(1, "Ready")}}}}}});
  testing::HostProcess host(home.path(),
                            {"VESK_NIMBO_DESKTOP_DESCRIPTION=" + (home.path() / "desktop.json").string()});
  auto paired = testing::pairedControllerTool(host, home.path(), "phone-I", "Idle Phone");
  ASSERT_TRUE(paired);
  testing::ChildProcess &device = *paired;

  // Both clients have read what the user has.
  auto listed = [&device](domain::ClientID client, std::size_t count) {
    return testing::waitForPayload<Payload::ClientState>(device, 0, [&](const domain::ClientStateSnapshot &state) {
      return state.clientID == client && state.resources.size() == count;
    });
  };
  ASSERT_TRUE(listed(domain::ClientID::claude(), claudeSessions));
  ASSERT_TRUE(listed(domain::ClientID::codex(), 3));
  ASSERT_TRUE(listed(domain::ClientID::cursor(), cursorTasks.size()));
  ASSERT_TRUE(listed(domain::ClientID(adapter.clientID()), 1));
  // The fake Codex runtime keeps each request it gets in a file of its own
  // (the host asks for the thread list as it polls), and the test adapter
  // each line it gets, in the data folder the host gives it: those files
  // are theirs, not the host's.
  TreeWrites writes(home.path());
  const std::string adapterData = adapter.dataDirectory().string() + "/";
  auto hostWrites = [&] {
    auto written = writes.take();
    std::erase_if(written, [&adapterData](const auto &entry) {
      return entry.first.ends_with("/fake-received.jsonl") || entry.first.starts_with(adapterData);
    });
    return written;
  };
  // The start's own writes (the hook's install, the support files, the
  // first journal) come first: the idle time begins after a second without
  // any (or after 30 s, on a machine too loaded to give one; a writer that
  // never rests is then seen below). Then nothing happens for five seconds,
  // which is all an idle host is.
  for (auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < bound;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (hostWrites().empty())
      break;
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const auto written = hostWrites();
  std::string report;
  for (const auto &[path, count] : written)
    report += std::filesystem::relative(path, home.path()).string() + " (" + std::to_string(count) + ")\n";
  EXPECT_TRUE(written.empty()) << report;
}

} // namespace
} // namespace vesk::host
