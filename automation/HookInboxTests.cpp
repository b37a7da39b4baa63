/*
 * Runs HookInbox on real temporary folders: files are dropped in by the generated script under
 * /bin/sh or by the test itself, and a handler records what it is handed and answers with a
 * HookIntake. start and deliverEventFiles wait for their listing, so tests read its results at
 * once; what arrives later through the watch is handled on the inbox's queue and has to be waited
 * for. Handlers that share plain state with the test thread during that time take a lock. The
 * inbox leaves event files alone, so whether one stays depends on the handler.
 */
#include "automation/HookInbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>

#include "automation/testing/AutomationTestSupport.h"
#include "automation/CommandRunner.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk::automation;
using namespace vesk::automation::testing;
namespace fs = std::filesystem;

// Runs the inbox's script with the real /bin/sh, the payload on its input.
AutomationResult<CommandResult> runHook(const fs::path &script, const std::string &payload) {
  CommandRunner runner;
  CommandRequest request;
  request.executable = "/bin/sh";
  request.arguments = {script.string()};
  request.input = vesk::core::Data::fromString(payload);
  request.timeout = 10;
  request.maximumOutputBytes = 4096;
  std::promise<AutomationResult<CommandResult>> promise;
  auto future = promise.get_future();
  // The callback fills a promise on this frame, so the result is waited for here, before the
  // runner and the promise go.
  runner.run(request, [&promise](auto result) { promise.set_value(std::move(result)); });
  return vesk::automation::testing::waitFor(future);
}

// "event." + the shell's process id + "." + six characters + ".json".
bool isNamedLikeADrop(const std::string &name) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  auto isAlphanumeric = [&](char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  if (!name.starts_with("event.") || !name.ends_with(".json"))
    return false;
  // Drops the 6 characters of "event." and the 5 of ".json": "event.10.aaaaaa.json" leaves
  // "10.aaaaaa", with its dot at 2 and 9 - 2 - 1 = 6 characters after it. In "event.json" the two
  // overlap: the count wraps, substr returns "json", and the missing dot refuses it below.
  std::string middle = name.substr(6, name.size() - 6 - 5);
  auto dot = middle.find('.');
  if (dot == 0 || dot == std::string::npos || middle.size() - dot - 1 != 6)
    return false;
  return std::all_of(middle.begin(), middle.begin() + static_cast<std::ptrdiff_t>(dot), isDigit) &&
         std::all_of(middle.begin() + static_cast<std::ptrdiff_t>(dot) + 1, middle.end(), isAlphanumeric);
}

mode_t modeOf(const fs::path &path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // Keeps the permission, set-id and sticky bits and drops the file type, so the result compares
  // with plain octal modes.
  return info.st_mode & 07777;
}

TEST(HookInbox, TheScriptIsExactAndQuotesItsRootEvenWithAnApostrophe) {
  // A single-quoted shell string cannot hold an apostrophe, so the quote is closed, an escaped
  // apostrophe added and the quote opened again.
  EXPECT_EQ(HookInbox::scriptText("/data/it's here"),
            "#!/bin/sh\n"
            "umask 077\n"
            "root='/data/it'\\''s here'\n"
            "tmp=$(/usr/bin/mktemp \"$root/.event.XXXXXX\") || exit 0\n"
            "/bin/cat > \"$tmp\" || { /bin/rm -f \"$tmp\"; exit 0; }\n"
            "/bin/mv \"$tmp\" \"$root/event.$$.${tmp##*.}.json\" >/dev/null 2>&1 || true");
}

TEST(HookInbox, APipedPayloadBecomesExactlyOnePrivateEventFileThatIsDelivered) {
  vesk::testing::TemporaryDirectory directory;
  // The explicit length carries the bytes past the NUL, where a string made from the bare literal
  // would end. A shell that expanded the payload would change its $( ) part.
  const std::string payload("{\"hook\":\"stop\"}\n\0binary $(not run) `nor this`", 44);
  for (const char *folder : {"inbox", "it's an inbox", "quote' \"and\" $HOME"}) {
    fs::path root = directory / folder / "Hook Inboxes" / "adapter";
    vesk::testing::Recorder<fs::path> deliveries;
    HookInbox inbox(root, [&deliveries](const HookEventFile &file) {
      // The file is left in place though answered as taken, so that its bytes and mode can be
      // checked below.
      deliveries.add(file.path());
      return HookIntake::taken;
    });
    ASSERT_TRUE(inbox.start()) << folder;
    EXPECT_EQ(vesk::automation::testing::readWholeFile(inbox.commandURL()),
              HookInbox::scriptText(root));
    EXPECT_EQ(modeOf(inbox.commandURL()), 0700u);

    auto ran = runHook(inbox.commandURL(), payload);
    ASSERT_TRUE(ran) << ran.error().detail;
    EXPECT_EQ(ran->terminationStatus, 0) << ran->stderr.view();

    std::vector<fs::path> entries;
    // The iterator reports hidden names too, so a temporary ".event." file left behind would raise
    // the count to 2.
    for (const auto &entry : fs::directory_iterator(root))
      if (entry.path().filename() != "receive.sh")
        entries.push_back(entry.path());
    ASSERT_EQ(entries.size(), 1u) << folder;
    const fs::path &event = entries.front();
    EXPECT_TRUE(isNamedLikeADrop(event.filename().string())) << event;
    EXPECT_EQ(modeOf(event), 0600u);
    EXPECT_EQ(vesk::automation::testing::readWholeFile(event), payload);
    EXPECT_TRUE(deliveries.waitForValue(event)) << folder;
  }
}

TEST(HookInbox, TheScriptSucceedsQuietlyWhenItsFolderIsGone) {
  vesk::testing::TemporaryDirectory directory;
  fs::path root = directory / "inbox";
  {
    // Leaving the scope stops the inbox but keeps its folder and script; the script is then copied
    // out, because the original goes with the folder.
    HookInbox inbox(root, [](const HookEventFile &) { return HookIntake::taken; });
    ASSERT_TRUE(inbox.start());
  }
  fs::path script = directory / "receive.sh";
  fs::copy_file(root / "receive.sh", script);
  fs::remove_all(root);
  auto ran = runHook(script, "payload");
  ASSERT_TRUE(ran) << ran.error().detail;
  // mktemp fails in the missing folder, and the script's "|| exit 0" turns that into success for
  // the program that ran the hook.
  EXPECT_EQ(ran->terminationStatus, 0);
  EXPECT_FALSE(fs::exists(root));
}

TEST(HookInbox, EventFilesPresentAtStartAreDeliveredDuringStartAndOthersNever) {
  vesk::testing::TemporaryDirectory directory;
  fs::path root = directory / "inbox";
  fs::create_directories(root);
  // Only the first two have "event." in front and ".json" at the end; the others differ in suffix,
  // a leading dot, prefix or the case of the first letter.
  for (const char *name : {"event.10.aaaaaa.json", "event.11.bbbbbb.json", "event.12.cccccc.txt",
                           ".event.dddddd", "other.json", "Event.13.eeeeee.json"})
    writeFile(root / name, "{}");
  vesk::testing::Recorder<fs::path> deliveries;
  HookInbox inbox(root, [&deliveries](const HookEventFile &file) {
      deliveries.add(file.path());
      return HookIntake::taken;
    });
  ASSERT_TRUE(inbox.start());
  auto delivered = deliveries.values();
  EXPECT_EQ(std::set<fs::path>(delivered.begin(), delivered.end()),
            (std::set<fs::path>{root / "event.10.aaaaaa.json", root / "event.11.bbbbbb.json"}));
  // The set above would hide a file handed over twice, so the count is checked as well.
  EXPECT_EQ(delivered.size(), 2u);

  // Each scan reports what is still there; removing it is the owner's part.
  inbox.deliverEventFiles();
  EXPECT_EQ(deliveries.values().size(), 4u);
  inbox.stop();
  inbox.stop();
}

TEST(HookInbox, NewFoldersArePrivateAndAnExistingOneIsLeftAsItIs) {
  vesk::testing::TemporaryDirectory directory;
  fs::path existing = directory / "shared";
  // The mode create_directory gives depends on the umask, so chmod sets it outright.
  fs::create_directory(existing);
  ::chmod(existing.c_str(), 0755);
  fs::path root = existing / "made" / "inbox";
  HookInbox inbox(root, [](const HookEventFile &) { return HookIntake::taken; });
  ASSERT_TRUE(inbox.start());
  EXPECT_EQ(modeOf(existing), 0755u);
  EXPECT_EQ(modeOf(existing / "made"), 0700u);
  EXPECT_EQ(modeOf(root), 0700u);
}

TEST(HookInbox, AnInboxOrItsParentThatIsALinkIsRefused) {
  vesk::testing::TemporaryDirectory directory;
  const fs::path elsewhere = directory / "elsewhere";
  fs::create_directories(elsewhere / "inbox");
  struct Case {
    const char *what;
    fs::path root;
    fs::path link;
  };
  for (const Case &c : {Case{"the parent", directory / "Hook Inboxes" / "inbox", directory / "Hook Inboxes"},
                        Case{"the inbox", directory / "real" / "inbox", directory / "real" / "inbox"}}) {
    fs::create_directories(c.link.parent_path());
    // Either way the root leads to the real folder elsewhere/inbox, so a start that followed links
    // would get through and leave its script there.
    fs::create_directory_symlink(c.link.filename() == "inbox" ? elsewhere / "inbox" : elsewhere, c.link);
    HookInbox inbox(c.root, [](const HookEventFile &) { return HookIntake::taken; });
    auto started = inbox.start();
    ASSERT_FALSE(started) << c.what;
    EXPECT_EQ(started.error().detail, HookInbox::notAFolderText) << c.what;
    EXPECT_FALSE(fs::exists(elsewhere / "inbox" / "receive.sh")) << c.what << ": nothing is written through it";
  }
}

TEST(HookInbox, AnInboxSwappedForALinkHandsNothingOverFromWhereTheLinkLeads) {
  vesk::testing::TemporaryDirectory directory;
  const fs::path root = directory / "Hook Inboxes" / "inbox";
  const fs::path other = directory / "Claude Hook Events";
  fs::create_directories(other);
  writeFile(other / "event.1.aaaaaa.json", "a prompt");
  vesk::testing::Recorder<fs::path> deliveries;
  HookInbox inbox(root, [&deliveries](const HookEventFile &file) {
    deliveries.add(file.path());
    file.remove();
    return HookIntake::taken;
  });
  ASSERT_TRUE(inbox.start());
  // The inbox's descriptor stays with the moved folder while its path comes to name a link.
  // stillHeld looks at the path with lstat, finds no folder there and marks the inbox lost.
  fs::rename(root, directory / "Hook Inboxes" / "moved");
  fs::create_directory_symlink(other, root);
  // An event in the folder held, as a poke.
  writeFile(directory / "Hook Inboxes" / "moved" / "event.2.bbbbbb.json", "{}");
  inbox.deliverEventFiles();
  EXPECT_TRUE(deliveries.values().empty());
  EXPECT_TRUE(inbox.isLost());
  EXPECT_EQ(readWholeFile(other / "event.1.aaaaaa.json"), "a prompt");
  EXPECT_TRUE(fs::exists(directory / "Hook Inboxes" / "moved" / "event.2.bbbbbb.json"));
}

// As the script leaves an event: written under a hidden name, then moved
// in whole.
void dropEvent(const fs::path &root, const std::string &name, const std::string &bytes) {
  writeFile(root / ("." + name + ".part"), bytes);
  // The rename is reported as an arrival of the final name; the hidden name is reported on
  // creation too, but isEventFileName turns it down.
  fs::rename(root / ("." + name + ".part"), root / name);
}

TEST(HookInbox, EventFilesPresentAtStartComeOldestFirstByModificationTimeThenName) {
  vesk::testing::TemporaryDirectory directory;
  const fs::path root = directory / "inbox";
  fs::create_directories(root);
  // Names say nothing of the order (a process id and a random suffix):
  // times run against the names, two differ in their nanoseconds alone,
  // and the last two share their time, which their names then break.
  std::vector<std::string> expected;
  for (int i = 0; i < 150; ++i) {
    // Names count down from event.1149 to event.1000 while the times go up, so sorting by name
    // alone would give nearly the reverse.
    const std::string name = "event." + std::to_string(1000 + 149 - i) + ".abcdef.json";
    writeFile(root / name, std::to_string(i));
    // File 147 gets second 1,700,000,147 and 500,000,147 ns; files 148 and 149 get that same
    // second and 900,000,000 ns, so they tie exactly and differ from 147 only below the second.
    const timespec when{1'700'000'000 + (i >= 148 ? 147 : i), i >= 148 ? 900'000'000 : 500'000'000 + i};
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / name).c_str(), times, 0), 0);
    expected.push_back(name);
  }
  // File 148 is event.1001 and file 149 is event.1000, so the tie puts 149 first.
  std::swap(expected[148], expected[149]);
  std::vector<std::string> delivered;
  HookInbox inbox(root, [&delivered](const HookEventFile &file) {
    delivered.push_back(file.name);
    return HookIntake::taken;
  });
  ASSERT_TRUE(inbox.start());
  EXPECT_EQ(delivered, expected);
}

TEST(HookInbox, ARefusedFileIsLookedAtAgainOnlyWhenItIsNamedAgain) {
  vesk::testing::TemporaryDirectory directory;
  const fs::path root = directory / "inbox";
  std::mutex lock;
  std::map<std::string, int> looks;
  vesk::testing::Recorder<std::string> taken;
  HookInbox inbox(root, [&](const HookEventFile &file) {
    {
      std::lock_guard guard(lock);
      ++looks[file.name];
    }
    if (file.name.find("refused") != std::string::npos)
      return HookIntake::refused;
    file.remove();
    taken.add(file.name);
    return HookIntake::taken;
  });
  ASSERT_TRUE(inbox.start());
  auto looked = [&] {
    std::lock_guard guard(lock);
    return looks;
  };
  // A thousand names stay under maximumWaitingNames (4096), so their number forces no listing,
  // which would look at refused files again.
  for (int i = 0; i < 1000; ++i)
    dropEvent(root, "event.refused." + std::to_string(i) + ".json", "too large");
  ASSERT_TRUE(eventually([&] { return looked().size() == 1000u; }));
  // Pokes: files come and go beside them, and the intake deletes what it
  // takes.
  for (int i = 0; i < 200; ++i) {
    // The creation is reported but the name is not an event file's, and the removal is not among
    // folderArrivalEvents.
    writeFile(root / ("poke." + std::to_string(i)), "x");
    fs::remove(root / ("poke." + std::to_string(i)));
    if (i % 50 == 0)
      dropEvent(root, "event.taken." + std::to_string(i) + ".json", "{}");
  }
  // Names are handed over in the order reported, so once this last one is taken, everything
  // dropped before it has been dealt with.
  dropEvent(root, "event.fresh.json", "{}");
  ASSERT_TRUE(taken.waitForValue("event.fresh.json")) << "a fresh event is still delivered";
  int refusedLooks = 0;
  for (const auto &[name, count] : looked())
    if (name.find("refused") != std::string::npos)
      refusedLooks += count;
  EXPECT_EQ(refusedLooks, 1000) << "each refused file once, when it was named";
  // Named again (moved in anew): looked at again, once.
  fs::rename(root / "event.refused.7.json", directory / "aside.json");
  // Moving the file out is no arrival; moving it back in is, and its name left waiting_ after the
  // first look, so it is handed over anew.
  fs::rename(directory / "aside.json", root / "event.refused.7.json");
  dropEvent(root, "event.after.json", "{}");
  ASSERT_TRUE(taken.waitForValue("event.after.json"));
  EXPECT_EQ(looked()["event.refused.7.json"], 2);
  // A neighbour still at 1 shows that the folder was not listed again.
  EXPECT_EQ(looked()["event.refused.8.json"], 1);
}

TEST(HookInbox, AnOwnerWithoutRoomHoldsTheFilesBackInTheirOrderUntilItResumes) {
  vesk::testing::TemporaryDirectory directory;
  const fs::path root = directory / "inbox";
  std::mutex lock;
  bool room = false;
  int calls = 0;
  std::function<void()> resume;
  std::vector<std::string> taken;
  HookInbox inbox(root, [&](const HookEventFile &file) {
    std::lock_guard guard(lock);
    ++calls;
    if (!room) {
      resume = file.resume;
      return HookIntake::waitForRoom;
    }
    file.remove();
    taken.push_back(file.name);
    return HookIntake::taken;
  });
  ASSERT_TRUE(inbox.start());
  // Once a file is answered with waitForRoom, names that arrive queue up behind it without a call
  // to the handler.
  for (int i = 0; i < 5; ++i)
    dropEvent(root, "event." + std::to_string(i) + ".json", "{}");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(lock);
    return static_cast<bool>(resume);
  }));
  std::function<void()> resumeNow;
  {
    std::lock_guard guard(lock);
    // Room is made before the resume: the pass it posts would otherwise be told to wait again,
    // with no further resume to wake it.
    room = true;
    resumeNow = resume;
  }
  resumeNow();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(lock);
    return taken.size() == 5u;
  }));
  // Declared after the inbox, so the lock is released before the inbox's destructor waits for its
  // queue.
  std::lock_guard guard(lock);
  EXPECT_EQ(taken, (std::vector<std::string>{"event.0.json", "event.1.json", "event.2.json", "event.3.json",
                                             "event.4.json"}));
  EXPECT_EQ(calls, 6) << "asked once while there was no room, then once a file";
}

TEST(HookInbox, AFolderThatCannotBeMadeIsTheFileSystemsError) {
  vesk::testing::TemporaryDirectory directory;
  writeFile(directory / "file", "x");
  // The inbox's parent is a plain file, so no folder can be made below it, and the system's error
  // number must reach the caller.
  HookInbox inbox(directory / "file" / "inbox", [](const HookEventFile &) { return HookIntake::taken; });
  auto started = inbox.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().errorNumber, ENOTDIR);
}

// A queue the system refuses fails the start in words, with nothing made
// yet; a later start, once a thread can be had, delivers what waited.
TEST(HookInbox, AStartWhoseThreadIsRefusedFailsInWordsAndTheNextStartDelivers) {
  vesk::testing::TemporaryDirectory directory;
  fs::path root = directory / "inbox";
  // The factory reads this flag at each call, so one inbox can be refused a queue first and given
  // one later.
  bool refuse = true;
  vesk::testing::Recorder<fs::path> deliveries;
  HookInbox inbox(
      root,
      [&deliveries](const HookEventFile &file) {
        deliveries.add(file.path());
        return HookIntake::taken;
      },
      [&refuse](std::string label) -> vesk::core::QueueMade {
        if (refuse)
          return vesk::core::Unexpected(vesk::core::ThreadRefused{EAGAIN});
        return vesk::core::makeSerialQueue(std::move(label));
      });
  auto started = inbox.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, AutomationFailure::creationFailed);
  EXPECT_EQ(started.error().detail, "The hook inbox could not start: the system refused a new thread (Resource "
                                    "temporarily unavailable); too many processes for this user?");
  // start makes its queue before it touches the file system, so a refusal leaves no folder behind.
  EXPECT_FALSE(fs::exists(root));
  // With no queue this returns at once; there is nothing to run a listing that it could wait for.
  inbox.deliverEventFiles();

  fs::create_directories(root);
  writeFile(root / "event.10.aaaaaa.json", "{}");
  refuse = false;
  // queue_ is still empty after the refusal, so start asks the factory again, and its listing
  // finds the file written before.
  ASSERT_TRUE(inbox.start());
  EXPECT_EQ(deliveries.values(), std::vector<fs::path>{root / "event.10.aaaaaa.json"});
  inbox.stop();
}

} // namespace
