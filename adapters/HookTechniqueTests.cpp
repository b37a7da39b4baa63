#include "adapters/TechniqueBroker.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adapters/testing/SimulatedTechniqueBroker.h"
#include "automation/ChildProcess.h"
#include "automation/testing/AutomationTestSupport.h"
#include "core/Uuid.h"
#include "test_support/TemporaryDirectory.h"

namespace hook_technique_tests {
namespace {

using namespace vesk;
using adapters::TechniqueBroker;
using adapters::testing::clientValue;
using adapters::testing::describeResult;
using adapters::testing::SimulatedTechniqueBroker;
using nlohmann::json;

struct Inbox {
  std::string id;
  std::filesystem::path command;
  std::filesystem::path folder() const { return command.parent_path(); }
};

std::filesystem::perms permissionsOf(const std::filesystem::path &path) {
  return std::filesystem::status(path).permissions();
}

// The event files waiting in an inbox's folder.
std::vector<std::filesystem::path> eventFiles(const std::filesystem::path &folder) {
  std::vector<std::filesystem::path> files;
  for (const auto &entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().starts_with("event."))
      files.push_back(entry.path());
  return files;
}

class HookTechniqueTest : public ::testing::Test {
protected:
  std::string hooks(json params) {
    return describeResult(fixture.serve("technique.hooks", clientValue(params.dump())));
  }
  Inbox create(json more = json::object()) {
    more["operation"] = "create";
    auto result = fixture.serve("technique.hooks", clientValue(more.dump()));
    if (!result) {
      ADD_FAILURE() << describeResult(result);
      return {};
    }
    json made = json::parse(describeResult(result));
    return {made.at("inboxID").get<std::string>(), made.at("commandPath").get<std::string>()};
  }
  // Runs the inbox's script as a hook runs it, with `bytes` on its input;
  // its exit status.
  int deliver(const Inbox &inbox, const std::string &bytes) {
    const auto input = scratch / "input";
    std::ofstream(input, std::ios::binary | std::ios::trunc) << bytes;
    int status = std::system(("'" + inbox.command.string() + "' < '" + input.string() + "'").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Runs the main executor until this many events have reached it in all.
  bool received(std::uint64_t count) {
    return fixture.main.pumpUntil([&] { return fixture.broker->hookEventsReceived() >= count; });
  }
  std::vector<std::string> drain(const Inbox &inbox, json more = json::object()) {
    more["operation"] = "drain";
    more["inboxID"] = inbox.id;
    auto result = fixture.serve("technique.hooks", clientValue(more.dump()));
    std::vector<std::string> events;
    if (!result) {
      ADD_FAILURE() << describeResult(result);
      return events;
    }
    for (const auto &text : json::parse(describeResult(result))) {
      auto bytes = core::base64Decode(text.get<std::string>()).value_or(std::vector<std::uint8_t>{});
      events.emplace_back(bytes.begin(), bytes.end());
    }
    return events;
  }

  vesk::testing::TemporaryDirectory scratch;
  SimulatedTechniqueBroker fixture;
};

TEST_F(HookTechniqueTest, EachInboxHasItsOwnPrivateFolderAndScript) {
  const Inbox first = create();
  const Inbox second = create({{"inboxID", "ignored"}, {"maximumEvents", 3}});
  for (const auto &inbox : {first, second}) {
    ASSERT_TRUE(core::Uuid::parse(inbox.id));
    EXPECT_EQ(core::Uuid::parse(inbox.id)->string(), inbox.id) << "upper-case";
    EXPECT_EQ(inbox.command, fixture.broker->hookRoot() / inbox.id / "receive.sh");
    EXPECT_EQ(permissionsOf(inbox.folder()), std::filesystem::perms::owner_all);
    EXPECT_EQ(permissionsOf(inbox.command), std::filesystem::perms::owner_all);
  }
  EXPECT_NE(first.id, second.id);
}

TEST_F(HookTechniqueTest, AnEventIsDrainedOnceAsItsExactBytes) {
  const Inbox inbox = create();
  ASSERT_EQ(deliver(inbox, R"({"k":"vv"})"), 0);
  ASSERT_TRUE(received(1));
  EXPECT_EQ(drain(inbox), std::vector<std::string>{R"({"k":"vv"})"});
  EXPECT_EQ(drain(inbox), std::vector<std::string>{});
  EXPECT_TRUE(eventFiles(inbox.folder()).empty()) << "taken out of the folder";

  // The broker's end stops the watch and drops the queue; the folder stays.
  ASSERT_EQ(deliver(inbox, "later"), 0);
  ASSERT_TRUE(received(2));
  fixture.broker.reset();
  fixture.work.sync();
  EXPECT_TRUE(std::filesystem::exists(inbox.command));
  ASSERT_EQ(deliver(inbox, "unread"), 0);
  EXPECT_EQ(eventFiles(inbox.folder()).size(), 1u);
}

TEST_F(HookTechniqueTest, AHundredEventsWaitAndADrainTakesOneToAHundred) {
  const Inbox inbox = create();
  // As a busy tool runs its hooks: 150 at once.
  const std::string runs = "i=0; while [ $i -lt 150 ]; do printf 'event %d' $i | '" + inbox.command.string() +
                           "' & i=$((i + 1)); done; wait";
  ASSERT_EQ(std::system(runs.c_str()), 0);
  ASSERT_TRUE(received(150));
  EXPECT_TRUE(eventFiles(inbox.folder()).empty()) << "the fifty beyond the queue are gone too";
  EXPECT_EQ(drain(inbox, {{"maximumEvents", 0}}).size(), 1u);
  const auto rest = drain(inbox, {{"maximumEvents", 500}});
  EXPECT_EQ(rest.size(), 99u);
  EXPECT_TRUE(drain(inbox).empty());
  for (const auto &event : rest)
    EXPECT_TRUE(event.starts_with("event ")) << event;
}

TEST_F(HookTechniqueTest, FilesTheIntakeRefusesStayInTheFolder) {
  const Inbox inbox = create({{"maximumBytes", 100}});
  ASSERT_EQ(deliver(inbox, std::string(200, 'x')), 0);
  // Not the script's: another name, a hard link to a file of the user, a
  // symbolic link.
  std::ofstream(inbox.folder() / "note.txt") << "keep";
  std::ofstream(inbox.folder() / "event.1.x.txt") << "keep";
  std::ofstream(scratch / "secret") << "secret";
  std::filesystem::create_hard_link(scratch / "secret", inbox.folder() / "event.2.linked.json");
  std::filesystem::create_symlink(scratch / "secret", inbox.folder() / "event.3.symbolic.json");
  // The last event is taken once the folder has been looked at with all of
  // the above in it.
  ASSERT_EQ(deliver(inbox, "small"), 0);
  ASSERT_TRUE(received(1));
  EXPECT_EQ(drain(inbox), std::vector<std::string>{"small"});
  std::set<std::string> left;
  for (const auto &entry : std::filesystem::directory_iterator(inbox.folder())) {
    const std::string name = entry.path().filename().string();
    const bool scriptsOwn = name.starts_with("event.") && name.ends_with(".json") &&
                            std::filesystem::is_regular_file(entry.symlink_status()) &&
                            std::filesystem::hard_link_count(entry.path()) == 1;
    left.insert(scriptsOwn ? "an event of " + std::to_string(std::filesystem::file_size(entry.path())) + " bytes"
                           : name);
  }
  EXPECT_EQ(left, (std::set<std::string>{"receive.sh", "note.txt", "event.1.x.txt", "event.2.linked.json",
                                         "event.3.symbolic.json", "an event of 200 bytes"}));
  EXPECT_EQ(std::filesystem::hard_link_count(scratch / "secret"), 2u);
}

TEST_F(HookTechniqueTest, LargeEventsDrainOverSeveralRepliesAndNoneIsLost) {
  const Inbox inbox = create();
  std::set<std::string> sent;
  for (char fill = 'a'; fill < 'a' + 8; ++fill) {
    sent.insert(std::string(300 * 1024, fill));
    ASSERT_EQ(deliver(inbox, std::string(300 * 1024, fill)), 0);
  }
  // Too large for any reply: it stays where the tool left it.
  ASSERT_EQ(deliver(inbox, std::string(800 * 1024, 'z')), 0);
  ASSERT_TRUE(received(8));
  std::set<std::string> drained;
  int drains = 0;
  while (drained.size() < 8 && drains < 10) {
    ++drains;
    for (auto &event : drain(inbox))
      drained.insert(std::move(event));
  }
  EXPECT_EQ(drained, sent);
  EXPECT_GT(drains, 1);
  EXPECT_EQ(eventFiles(inbox.folder()).size(), 1u);
  // An adapter whose request ids leave too little room is told so, and the
  // event waits.
  ASSERT_EQ(deliver(inbox, std::string(1000, 'q')), 0);
  ASSERT_TRUE(received(9));
  EXPECT_EQ(describeResult(fixture.serve(
                "technique.hooks", clientValue(json({{"operation", "drain"}, {"inboxID", inbox.id}}).dump()), 100)),
            "outputLimitExceeded: The technique result exceeds the 1 MiB message limit");
  EXPECT_EQ(drain(inbox), std::vector<std::string>{std::string(1000, 'q')});
}

TEST_F(HookTechniqueTest, StopDeletesTheFolderWithoutFollowingLinksAndForgetsTheID) {
  const Inbox inbox = create();
  std::filesystem::create_directories(scratch / "kept");
  std::ofstream(scratch / "kept" / "file") << "kept";
  std::filesystem::create_directory_symlink(scratch / "kept", inbox.folder() / "link");
  std::filesystem::create_directories(inbox.folder() / "nested" / "deeper");
  ASSERT_EQ(deliver(inbox, "waiting"), 0);
  ASSERT_TRUE(received(1));
  // A tool runs the script and has not written its event yet: the script
  // waits in its copy to the hidden temporary file.
  FILE *running = ::popen(("'" + inbox.command.string() + "'").c_str(), "w");
  ASSERT_NE(running, nullptr);
  ASSERT_TRUE(automation::testing::eventually([&] {
    for (const auto &entry : std::filesystem::directory_iterator(inbox.folder()))
      if (entry.path().filename().string().starts_with(".event."))
        return true;
    return false;
  }));

  EXPECT_EQ(hooks({{"operation", "stop"}, {"inboxID", inbox.id}}), "true");
  EXPECT_FALSE(std::filesystem::exists(inbox.folder()));
  EXPECT_TRUE(std::filesystem::exists(scratch / "kept" / "file"));
  // The tool is not disturbed: its script stores nothing and exits 0.
  std::fputs("too late", running);
  const int status = ::pclose(running);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(std::filesystem::exists(inbox.folder()));

  const std::string missing = "targetUnavailable: The hook inbox does not exist";
  for (const char *operation : {"drain", "stop"}) {
    EXPECT_EQ(hooks({{"operation", operation}, {"inboxID", inbox.id}}), missing) << operation;
    EXPECT_EQ(hooks({{"operation", operation}, {"inboxID", core::Uuid::random().string()}}), missing) << operation;
    EXPECT_EQ(hooks({{"operation", operation}}), missing) << operation;
  }
  EXPECT_EQ(hooks({{"operation", "pause"}, {"inboxID", inbox.id}}), "unsupported: Unsupported hook operation");
}

// The script's shell opens the temporary file mktemp made: a stop that
// deleted it in between finds it made again, and the folder still goes.
TEST_F(HookTechniqueTest, AFileMadeAgainAsTheFolderIsDeletedGoesToo) {
  const Inbox inbox = create();
  // Enough entries that the walk is still deleting when the file comes
  // back.
  for (int index = 0; index < 3000; ++index)
    std::ofstream(inbox.folder() / ("entry-" + std::to_string(index))) << "x";
  const auto temporary = inbox.folder() / ".event.racing";
  std::ofstream(temporary) << "";
  automation::UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(watch.valid());
  const int watched = ::inotify_add_watch(watch.get(), inbox.folder().c_str(), IN_DELETE);
  ASSERT_GE(watched, 0);
  std::thread shell([&] {
    alignas(inotify_event) char events[64 * 1024];
    for (;;) {
      const ssize_t length = ::read(watch.get(), events, sizeof events);
      if (length <= 0)
        return;
      for (ssize_t at = 0; at < length;) {
        const auto *event = reinterpret_cast<const inotify_event *>(events + at);
        // The folder went, or the watch was taken off.
        if (event->mask & IN_IGNORED)
          return;
        if (event->len > 0 && std::string_view(event->name) == temporary.filename().string()) {
          // Made again once, as the shell's redirection does.
          const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
          if (fd >= 0)
            ::close(fd);
          return;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  });
  EXPECT_EQ(hooks({{"operation", "stop"}, {"inboxID", inbox.id}}), "true");
  ::inotify_rm_watch(watch.get(), watched);
  shell.join();
  EXPECT_FALSE(std::filesystem::exists(inbox.folder()));
}

TEST_F(HookTechniqueTest, AnInboxSwappedForALinkNeitherHandsOverNorDeletesAnotherFoldersEvents) {
  const Inbox inbox = create();
  const auto other = scratch / "Claude Hook Events";
  std::filesystem::create_directories(other);
  std::ofstream(other / "event.1.aaaaaa.json") << "{\"prompt\":\"private\"}";
  const auto moved = inbox.folder().parent_path() / "moved";
  std::filesystem::rename(inbox.folder(), moved);
  std::filesystem::create_directory_symlink(other, inbox.folder());
  // Pokes in both folders.
  std::ofstream(other / "poke") << "x";
  std::ofstream(moved / "poke") << "x";
  EXPECT_EQ(drain(inbox), std::vector<std::string>{});
  // Stopping waits for the inbox's scans; the link goes, not its target.
  EXPECT_EQ(hooks({{"operation", "stop"}, {"inboxID", inbox.id}}), "true");
  EXPECT_EQ(fixture.broker->hookEventsReceived(), 0u);
  EXPECT_EQ(automation::testing::readWholeFile(other / "event.1.aaaaaa.json"), "{\"prompt\":\"private\"}");
  EXPECT_FALSE(std::filesystem::is_symlink(inbox.folder()));
}

// ---- What the host holds ------------------------------------------------------

// A broker's inboxes as an adapter uses them, with events dropped as the
// script drops them (written under a hidden name, then moved in).
class HookClient {
public:
  explicit HookClient(SimulatedTechniqueBroker &fixture) : fixture_(fixture) {}

  Inbox create() {
    auto result = fixture_.serve("technique.hooks", clientValue(R"({"operation":"create"})"));
    if (!result)
      throw std::runtime_error(describeResult(result));
    json made = json::parse(describeResult(result));
    return {made.at("inboxID").get<std::string>(), made.at("commandPath").get<std::string>()};
  }
  static void drop(const Inbox &inbox, const std::string &name, const std::string &bytes) {
    const auto hidden = inbox.folder() / ("." + name);
    std::ofstream(hidden, std::ios::binary) << bytes;
    std::filesystem::rename(hidden, inbox.folder() / name);
  }
  // The events one drain returns, decoded.
  std::vector<std::string> drain(const Inbox &inbox) {
    auto result = fixture_.serve("technique.hooks",
                                 clientValue(json({{"operation", "drain"}, {"inboxID", inbox.id}}).dump()));
    std::vector<std::string> events;
    if (!result || !result->asArray())
      throw std::runtime_error(describeResult(result));
    // Read from the value itself: megabytes of events cross here.
    for (const auto &text : *result->asArray()) {
      auto bytes = core::base64Decode(text.asString() ? *text.asString() : std::string())
                       .value_or(std::vector<std::uint8_t>{});
      events.emplace_back(bytes.begin(), bytes.end());
    }
    return events;
  }

private:
  SimulatedTechniqueBroker &fixture_;
};

// An event of `size` bytes that says which inbox and which of its events
// it is.
std::string numberedEvent(int inbox, int event, std::size_t size) {
  std::string bytes = std::to_string(inbox) + " " + std::to_string(event) + " ";
  bytes.resize(size, 'x');
  return bytes;
}

std::pair<int, int> numberOf(const std::string &event) {
  std::istringstream in(event);
  int inbox = -1;
  int number = -1;
  in >> inbox >> number;
  return {inbox, number};
}

constexpr std::size_t hundredKB = 100 * 1024;
// The bounds' stories across many events keep the host's ratio of event to
// bound at a tenth of its bytes: the bound's arithmetic is the same at any
// scale, and 32 MB of events through base64 and JSON cost 20 s of a
// sanitized build's processor time.
constexpr std::size_t eventBytes = 10 * 1024;
constexpr std::size_t tenEventsBound = (std::size_t{1} << 20) / 10;

TEST(HookTechniqueBounds, EventsPastTheBrokersByteBoundWaitInTheirFoldersAndAreDeliveredOldestFirst) {
  auto count = adapters::HookEventBytes::make(tenEventsBound);
  SimulatedTechniqueBroker::Options options;
  options.hookEventBytes = count;
  SimulatedTechniqueBroker fixture(options);
  HookClient client(fixture);
  std::vector<Inbox> inboxes;
  for (int i = 0; i < 16; ++i)
    inboxes.push_back(client.create());
  for (int event = 0; event < 20; ++event)
    for (int i = 0; i < 16; ++i)
      HookClient::drop(inboxes[static_cast<std::size_t>(i)], "event.9" + std::to_string(event) + ".abcdef.json",
                       numberedEvent(i, event, eventBytes));

  // Ten fit in the bound; the other 310 stay where the script left them,
  // neither read nor deleted.
  ASSERT_TRUE(fixture.main.pumpUntil([&] { return fixture.broker->hookEventsReceived() == 10u; }));
  EXPECT_EQ(count->held(), 10 * eventBytes);
  std::size_t left = 0;
  for (const auto &inbox : inboxes)
    left += eventFiles(inbox.folder()).size();
  EXPECT_EQ(left, 310u);

  // Draining frees room, and what waited comes in, each inbox's oldest
  // first.
  std::map<int, std::vector<int>> delivered;
  std::size_t total = 0;
  for (int round = 0; round < 400 && total < 320; ++round) {
    const auto before = fixture.broker->hookEventsReceived();
    for (const auto &inbox : inboxes)
      for (const auto &event : client.drain(inbox)) {
        auto [from, number] = numberOf(event);
        delivered[from].push_back(number);
        ++total;
      }
    if (total < 320)
      fixture.main.pumpUntil([&] { return fixture.broker->hookEventsReceived() > before; });
  }
  EXPECT_EQ(total, 320u);
  std::vector<int> inOrder(20);
  std::iota(inOrder.begin(), inOrder.end(), 0);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(delivered[i], inOrder) << "inbox " << i;
  EXPECT_LE(count->peak(), tenEventsBound) << "never more than the bound, read or waiting";
  EXPECT_EQ(count->held(), 0u);
  for (const auto &inbox : inboxes)
    EXPECT_TRUE(eventFiles(inbox.folder()).empty());
}

TEST(HookTechniqueBounds, TheBoundAcrossBrokersHoldsAndADrainInOneLetsTheOthersEventsIn) {
  // One and a half bounds across both, one each.
  constexpr std::size_t wholeBound = tenEventsBound * 3 / 2;
  auto whole = adapters::HookEventBytes::make(wholeBound);
  auto firstCount = adapters::HookEventBytes::make(tenEventsBound, whole);
  auto secondCount = adapters::HookEventBytes::make(tenEventsBound, whole);
  SimulatedTechniqueBroker::Options firstOptions;
  firstOptions.hookEventBytes = firstCount;
  SimulatedTechniqueBroker::Options secondOptions;
  secondOptions.hookEventBytes = secondCount;
  SimulatedTechniqueBroker first(firstOptions);
  SimulatedTechniqueBroker second(secondOptions);
  HookClient firstClient(first);
  HookClient secondClient(second);
  const Inbox firstInbox = firstClient.create();
  const Inbox secondInbox = secondClient.create();
  for (int event = 0; event < 12; ++event) {
    HookClient::drop(firstInbox, "event.1" + std::to_string(event) + ".abcdef.json", numberedEvent(1, event, eventBytes));
    HookClient::drop(secondInbox, "event.2" + std::to_string(event) + ".abcdef.json",
                     numberedEvent(2, event, eventBytes));
  }
  // Fifteen events fit across both; neither broker holds more than ten.
  ASSERT_TRUE(automation::testing::eventually([&] {
    first.main.runUntilIdle();
    second.main.runUntilIdle();
    return first.broker->hookEventsReceived() + second.broker->hookEventsReceived() == 15u;
  }));
  EXPECT_EQ(whole->held(), 15 * eventBytes);
  EXPECT_LE(firstCount->held(), 10 * eventBytes);
  EXPECT_LE(secondCount->held(), 10 * eventBytes);
  EXPECT_EQ(eventFiles(firstInbox.folder()).size() + eventFiles(secondInbox.folder()).size(), 9u);

  // The first broker's drains give room back across brokers: the second's
  // waiting events come in while the first's keep coming too.
  std::vector<int> firstDelivered;
  for (int round = 0; round < 100 && firstDelivered.size() < 12; ++round) {
    first.main.pumpUntil([&] { return first.broker->hookEventsReceived() > firstDelivered.size(); });
    for (const auto &event : firstClient.drain(firstInbox))
      firstDelivered.push_back(numberOf(event).second);
  }
  ASSERT_TRUE(second.main.pumpUntil([&] { return second.broker->hookEventsReceived() == 10u; }));
  std::vector<int> secondDelivered;
  for (int round = 0; round < 100 && secondDelivered.size() < 12; ++round) {
    second.main.pumpUntil([&] { return second.broker->hookEventsReceived() > secondDelivered.size(); });
    for (const auto &event : secondClient.drain(secondInbox))
      secondDelivered.push_back(numberOf(event).second);
  }
  std::vector<int> inOrder(12);
  std::iota(inOrder.begin(), inOrder.end(), 0);
  EXPECT_EQ(firstDelivered, inOrder);
  EXPECT_EQ(secondDelivered, inOrder);
  EXPECT_LE(whole->peak(), wholeBound);
  EXPECT_EQ(whole->held(), 0u);
}

TEST(HookTechniqueBounds, AnEventTheBoundCouldNeverHoldIsRefusedAndTheNextComesIn) {
  auto count = adapters::HookEventBytes::make(150 * 1024);
  SimulatedTechniqueBroker::Options options;
  options.hookEventBytes = count;
  SimulatedTechniqueBroker fixture(options);
  HookClient client(fixture);
  const Inbox inbox = client.create();
  HookClient::drop(inbox, "event.1.abcdef.json", numberedEvent(0, 1, 200 * 1024));
  HookClient::drop(inbox, "event.2.abcdef.json", numberedEvent(0, 2, hundredKB));
  ASSERT_TRUE(fixture.main.pumpUntil([&] { return fixture.broker->hookEventsReceived() == 1u; }));
  const auto drained = client.drain(inbox);
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(numberOf(drained[0]).second, 2);
  EXPECT_EQ(eventFiles(inbox.folder()).size(), 1u) << "the larger one stays";
}

TEST(HookTechniqueStart, HookInboxesThatIsALinkIsRefused) {
  SimulatedTechniqueBroker fixture;
  vesk::testing::TemporaryDirectory elsewhere;
  std::filesystem::create_directories(fixture.broker->hookRoot().parent_path());
  std::filesystem::create_directory_symlink(elsewhere.path(), fixture.broker->hookRoot());
  auto result = fixture.serve("technique.hooks", clientValue(R"({"operation":"create"})"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().detail, automation::HookInbox::notAFolderText);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path())) << "nothing is made through the link";
}

TEST_F(HookTechniqueTest, SixteenInboxesAtMost) {
  std::vector<Inbox> inboxes;
  for (int i = 0; i < 16; ++i)
    inboxes.push_back(create());
  EXPECT_EQ(hooks({{"operation", "create"}}), "invalidRequest: Too many hook inboxes are open");
  EXPECT_EQ(hooks({{"operation", "stop"}, {"inboxID", inboxes.back().id}}), "true");
  EXPECT_TRUE(create().id.size() == 36);
}

TEST(HookTechniqueStart, AnInboxThatCannotStartIsNotRegistered) {
  SimulatedTechniqueBroker fixture;
  // Where the inboxes' folder should be, a file.
  std::ofstream(fixture.broker->hookRoot()) << "in the way";
  for (int i = 0; i < 17; ++i) {
    auto result = fixture.serve("technique.hooks", clientValue(R"({"operation":"create"})"));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().detail, "Too many hook inboxes are open");
  }
}

} // namespace
} // namespace hook_technique_tests
