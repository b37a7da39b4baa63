// The reader against a stand-in for the front-window program (a script
// that answers each walk asked as its mode file says: a line, nothing,
// garbage, or its end, and tells the windows' words the test appends to
// its file "said" as they come; it answers each sync, kept apart in its
// file "syncs", but where silent or where it fails them, after the words
// the test left in its file "before-sync"; and each ask, kept in its file
// "asks", with the line of its file "ask-answer", the ask's number for
// NUMBER, or nothing where there is none), on a real serial queue, with
// the main executor pumped. The reader's bound and pauses are the main
// executor's, so the virtual clock
// alone moves them: a slow script on a busy machine is waited for.
// The program itself, on a real accessibility bus, is the GNOME session's
// tests' (VESK_Nimbo_Helper/app/GnomeWaylandHostTests.cpp).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/stat.h>

#include "core/Executor.h"
#include "core/QueueFactory.h"
#include "platform/frontwindow/AtspiFrontWindowReader.h"
#include "platform/frontwindow/FrontWindowRule.h"
#include "test_support/Eventually.h"
#include "test_support/Files.h"
#include "test_support/ProcessEnded.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;
using vesk::testing::eventually;

constexpr const char *editor = R"({"processIdentifier":4242,"application":"gnome-text-editor",)"
                               R"("owner":":1.7","path":"/org/gnome/TextEditor/a11y/5","title":"notes"})";
constexpr const char *chat = R"({"processIdentifier":4343,"application":"chat",)"
                             R"("owner":":1.9","path":"/org/example/Chat/a11y/1","title":"room"})";
// A walk's answer: the windows found active, the silent applications.
std::string walkLine(const std::string &active, const std::string &silent = "") {
  return R"({"walk":{"applications":3,"active":[)" + active + R"(],"silent":[)" + silent + "]}}";
}
std::string saidLine(const std::string &window, bool active) {
  return R"({"said":{"active":)" + std::string(active ? "true" : "false") + R"(,"window":)" + window + "}}";
}
const std::string editorWindow = walkLine(editor);

void writeFile(const std::filesystem::path &path, const std::string &text) { std::ofstream(path) << text; }

class AtspiFrontWindowReaderTest : public ::testing::Test {
protected:
  AtspiFrontWindowReaderTest() {
    program = folder.path() / "front-window";
    writeFile(program, "#!/bin/sh\n"
                       "cd '" + folder.path().string() + "'\n"
                       "env > environment\n"
                       "echo \"$1\" > bound\n"
                       "echo \"$*\" >> arguments\n"
                       "echo $$ >> started\n"
                       ": > said\n"
                       "tail ---disable-inotify -s 0.02 -n +1 --pid=$$ -f said &\n"
                       "tail=$!\n"
                       "echo $tail >> tails\n"
                       "synced=0\n"
                       "while read line; do\n"
                       "  if [ \"$line\" = sync ]; then\n"
                       "    echo \"$line\" >> syncs\n"
                       "    [ \"$(cat mode)\" = silent ] && continue\n"
                       "    if [ \"$(cat mode)\" = sync-fails ]; then\n"
                       "      echo '{\"failure\":\"the accessibility bus did not answer the sync\"}'\n"
                       "      continue\n"
                       "    fi\n"
                       "    [ -e before-sync ] && cat before-sync && rm before-sync\n"
                       "    synced=$((synced + 1))\n"
                       "    echo \"{\\\"synced\\\":$synced}\"\n"
                       "    continue\n"
                       "  fi\n"
                       "  case $line in ask*)\n"
                       "    echo \"$line\" >> asks\n"
                       "    set -- $line\n"
                       "    [ -e ask-answer ] && sed \"s/NUMBER/$2/\" ask-answer\n"
                       "    continue ;;\n"
                       "  esac\n"
                       "  echo \"$line\" >> asked\n"
                       "  case $(cat mode) in\n"
                       "    answer) cat answer ;;\n"
                       "    garbage) echo 'not json' ;;\n"
                       "    long) head -c 70000 /dev/zero | tr '\\0' x ;;\n"
                       "    end) kill $tail; exit 0 ;;\n"
                       "  esac\n"
                       "done\n");
    ::chmod(program.c_str(), 0755);
    answer(editorWindow);
    // The window named, asked at a reading, is active and showing.
    writeFile(folder.path() / "ask-answer", inFront);
  }

  static constexpr const char *inFront =
      R"({"asked":{"number":NUMBER,"answer":"answered","error":"","states":[33554434,0]}})" "\n";

  void answer(const std::string &line) {
    writeFile(folder.path() / "answer", line + "\n");
    setMode("answer");
  }
  void setMode(const std::string &mode) { writeFile(folder.path() / "mode", mode + "\n"); }
  // A window's word, told by the stand-in as it comes.
  void say(const std::string &line) { std::ofstream(folder.path() / "said", std::ios::app) << line << "\n" << std::flush; }

  AtspiFrontWindowReader::Options options() {
    AtspiFrontWindowReader::Options made;
    made.program = program;
    made.busAddress = [this]() -> core::Expected<std::string, std::string> { return busAddress; };
    made.environmentUnset = {"VESK_HOST_ONLY"};
    made.queues = core::systemQueues();
    made.name = [this](pid_t process, const std::string &name, const std::optional<std::string> &id) {
      named.push_back(std::to_string(process) + " " + name + " " + id.value_or("-"));
      return std::optional<std::string>(id.value_or(name) + ".desktop");
    };
    made.readBound = 500ms;
    made.callBound = 100ms;
    made.firstRetryDelay = 60s;
    return made;
  }

  // Reads once, pumping the main executor until it is answered.
  std::optional<FrontWindowRead> readNow(AtspiFrontWindowReader &reader) {
    std::optional<FrontWindowRead> answered;
    reader.read([&](const FrontWindowRead &read) { answered = read; });
    pumpUntil([&] { return answered.has_value(); });
    return answered;
  }
  // Reads once, and once the program was asked, lets the reading's bound
  // pass: for a program that does not answer.
  std::optional<FrontWindowRead> readPastTheBound(AtspiFrontWindowReader &reader, std::chrono::milliseconds bound) {
    std::optional<FrontWindowRead> answered;
    const auto asked = lines("asked").size();
    reader.read([&](const FrontWindowRead &read) { answered = read; });
    pumpUntil([&] { return lines("asked").size() > asked; });
    EXPECT_FALSE(answered) << said(answered);
    main.advance(bound);
    pumpUntil([&] { return answered.has_value(); });
    return answered;
  }
  // What a reading said, for a failure's message.
  static std::string said(const std::optional<FrontWindowRead> &read) {
    if (!read)
      return "no answer";
    if (!*read)
      return "failed: " + read->error().why;
    return read->value() ? "window " + read->value()->window : "no window";
  }
  bool pumpUntil(const std::function<bool()> &condition) {
    return eventually([&] {
      main.runUntilIdle();
      return condition();
    });
  }
  std::vector<std::string> lines(const char *file) {
    std::vector<std::string> read;
    std::ifstream stream(folder.path() / file);
    for (std::string line; std::getline(stream, line);)
      read.push_back(line);
    return read;
  }

  vesk::testing::TemporaryDirectory folder;
  std::filesystem::path program;
  core::Expected<std::string, std::string> busAddress = std::string("unix:path=/run/user/1000/at-spi/bus");
  std::vector<std::string> named;
  core::ManualExecutor main;
};

TEST_F(AtspiFrontWindowReaderTest, AWalkNamesTheActiveWindowsApplicationAndTheWindowItself) {
  AtspiFrontWindowReader reader(main, options());
  EXPECT_EQ(reader.lastRead(), std::nullopt) << "nothing is read before the first walk";
  main.runUntilIdle();
  auto read = readNow(reader);
  ASSERT_TRUE(read && *read) << said(read);
  ASSERT_TRUE(read->value());
  const FrontWindow &front = *read->value();
  EXPECT_EQ(front.processIdentifier, 4242);
  EXPECT_EQ(front.applicationName, "gnome-text-editor");
  EXPECT_EQ(front.applicationIdentifier, "org.gnome.TextEditor.desktop");
  EXPECT_EQ(front.window, ":1.7 /org/gnome/TextEditor/a11y/5");
  EXPECT_EQ(front.title, "notes");
  EXPECT_EQ(front.bus, 1u) << "the first bus read on";
  EXPECT_EQ(reader.lastRead(), front);
  std::optional<FrontWindow> elsewhere;
  std::thread([&] { elsewhere = reader.lastRead(); }).join();
  EXPECT_EQ(elsewhere, front) << "the copy, on another thread";
  // The namer heard the process, the name and the GApplication id.
  ASSERT_FALSE(named.empty());
  EXPECT_EQ(named.back(), "4242 gnome-text-editor org.gnome.TextEditor");

  // The program was given the bus, the call bound and the walk's (short
  // of the reading's by two calls), and not what the host keeps for
  // itself; it was started once, and walked once.
  const auto environment = vesk::testing::readWholeFile(folder.path() / "environment");
  EXPECT_NE(environment.find("AT_SPI_BUS_ADDRESS=unix:path=/run/user/1000/at-spi/bus\n"), std::string::npos);
  EXPECT_EQ(environment.find("VESK_HOST_ONLY="), std::string::npos);
  EXPECT_EQ(lines("arguments"), std::vector<std::string>{"100 300"});
  read = readNow(reader);
  ASSERT_TRUE(read && *read && read->value()) << said(read);
  EXPECT_EQ(lines("started").size(), 1u);
  EXPECT_EQ(lines("asked"), std::vector<std::string>{"walk"}) << "a reading answers from what was said";
}

// The windows' words as they come: the copy and the observers follow them
// without a walk; the window in front saying it no longer is asks every
// application, and none found active is the window nothing names, which
// each reading asks again (a window that came forward while busy could not
// say so).
TEST_F(AtspiFrontWindowReaderTest, TheWindowsWordsAreFollowedAndTheFrontGoingAsksTheApplications) {
  AtspiFrontWindowReader reader(main, options());
  std::vector<std::optional<std::string>> changes;
  auto subscription = reader.observe([&](const std::optional<FrontWindow> &front) {
    changes.push_back(front ? std::optional(front->window) : std::nullopt);
  });
  // Three asked together share the first walk.
  int answered = 0;
  for (int ask = 0; ask < 3; ++ask)
    reader.read([&](const FrontWindowRead &read) {
      EXPECT_TRUE(read && read.value());
      ++answered;
    });
  ASSERT_TRUE(pumpUntil([&] { return answered == 3; }));
  EXPECT_EQ(lines("asked").size(), 1u);

  // Another application's window comes forward, its word before the one
  // behind says it went.
  say(saidLine(chat, true));
  say(saidLine(editor, false));
  ASSERT_TRUE(pumpUntil([&] { return changes.size() == 2; }));
  EXPECT_EQ(reader.lastRead()->window, ":1.9 /org/example/Chat/a11y/1");
  auto read = readNow(reader);
  ASSERT_TRUE(read && *read && read->value()) << said(read);
  EXPECT_EQ(read->value()->applicationName, "chat");
  EXPECT_EQ(lines("asked").size(), 1u);

  // It goes, and nothing said it came: the next reading asks them all.
  answer(walkLine(""));
  say(saidLine(chat, false));
  ASSERT_TRUE(pumpUntil([&] { return changes.size() == 3; }));
  read = readNow(reader);
  ASSERT_TRUE(read && *read) << said(read);
  EXPECT_EQ(read->value(), std::nullopt);
  EXPECT_EQ(lines("asked").size(), 2u);
  EXPECT_EQ(changes, (std::vector<std::optional<std::string>>{":1.7 /org/gnome/TextEditor/a11y/5",
                                                              ":1.9 /org/example/Chat/a11y/1", std::nullopt}));
  read = readNow(reader);
  EXPECT_EQ(lines("asked").size(), 3u) << "nothing named: each reading asks them all again";
}

// A reading waits for the program to tell all the bus gave it before the
// reading was asked: a window that came forward just before, told after
// the reading was asked but before the sync's answer, decides it. A sync
// that is not answered within the reading's bound fails it as a walk's
// does.
TEST_F(AtspiFrontWindowReaderTest, AWordToldBeforeTheSyncsAnswerDecidesTheReading) {
  AtspiFrontWindowReader reader(main, options());
  auto read = readNow(reader);
  ASSERT_TRUE(read && *read && read->value()) << said(read);
  EXPECT_EQ(read->value()->applicationName, "gnome-text-editor");

  writeFile(folder.path() / "before-sync", saidLine(chat, true) + "\n");
  read = readNow(reader);
  ASSERT_TRUE(read && *read && read->value()) << said(read);
  EXPECT_EQ(read->value()->window, ":1.9 /org/example/Chat/a11y/1");
  EXPECT_EQ(lines("asked").size(), 1u) << "no walk";
  EXPECT_EQ(lines("syncs").size(), 1u) << "the first reading walked, and the walk was in step";

  setMode("silent");
  std::optional<FrontWindowRead> answered;
  reader.read([&](const FrontWindowRead &made) { answered = made; });
  ASSERT_TRUE(pumpUntil([&] { return lines("syncs").size() == 2; }));
  main.runUntilIdle();
  EXPECT_FALSE(answered) << said(answered);
  main.advance(options().readBound);
  ASSERT_TRUE(pumpUntil([&] { return answered.has_value(); }));
  ASSERT_FALSE(*answered) << said(answered);
  EXPECT_EQ(answered->error(), (FrontWindowUnread{FrontWindowUnread::Kind::readingFailed,
                                                  "the accessibility bus did not answer within 500 ms"}));
  EXPECT_EQ(reader.programProcess(), 0);
}

// A program that ends between walks (killed, crashed) is started again at
// the next reading, whose walk keeps what was said of the applications
// that do not answer it: the window in front of a stopped application is
// still named. One that failed a walk is said, and waits its pause.
TEST_F(AtspiFrontWindowReaderTest, AProgramStartedAgainKeepsWhatTheSilentApplicationsSaid) {
  AtspiFrontWindowReader reader(main, options());
  ASSERT_TRUE(readNow(reader)->has_value());
  const pid_t first = reader.programProcess();
  ASSERT_GT(first, 0);
  answer(walkLine("", R"({"owner":":1.7","application":"gnome-text-editor","processIdentifier":4242})"));
  // The stand-in's own child, which tells the words, goes with it.
  ::kill(first, SIGKILL);
  ::kill(std::stoi(lines("tails").back()), SIGKILL);
  ASSERT_TRUE(pumpUntil([&] { return reader.programProcess() == 0; }));
  auto read = readNow(reader);
  ASSERT_TRUE(read && *read && read->value()) << said(read);
  EXPECT_EQ(read->value()->window, ":1.7 /org/gnome/TextEditor/a11y/5");
  EXPECT_EQ(lines("started").size(), 2u);
  EXPECT_EQ(lines("asked").size(), 2u);
}

TEST_F(AtspiFrontWindowReaderTest, AProgramThatFailsAWalkIsEndedSaidAndStartedAgainOnlyAfterAPause) {
  struct Case {
    const char *name;
    const char *mode;
    std::string failure;
  };
  const Case cases[] = {
      {"never answers", "silent", "the accessibility bus did not answer within 500 ms"},
      {"answers what cannot be read", "garbage", "the front-window program's answer cannot be read: "},
      {"answers past the bound", "long", "the front-window program's answer is too long"},
      {"ends", "end", "the front-window program ended"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(folder.path() / "started");
    std::filesystem::remove(folder.path() / "asked");
    answer(editorWindow);
    AtspiFrontWindowReader reader(main, options());
    auto made = readNow(reader);
    ASSERT_TRUE(made && *made) << said(made);
    const pid_t first = reader.programProcess();
    ASSERT_GT(first, 0);

    // The window in front goes: the next reading walks.
    setMode(c.mode);
    say(saidLine(editor, false));
    ASSERT_TRUE(pumpUntil([&] { return reader.lastRead() == std::nullopt; }));
    auto read = c.mode == std::string("silent") ? readPastTheBound(reader, 500ms) : readNow(reader);
    ASSERT_TRUE(read && !*read) << said(read);
    EXPECT_EQ(read->error().why.substr(0, c.failure.size()), c.failure);
    EXPECT_EQ(read->error().kind, FrontWindowUnread::Kind::readingFailed);
    EXPECT_EQ(reader.lastRead(), std::nullopt) << "a failed reading leaves no window in front";
    EXPECT_EQ(reader.programProcess(), 0);
    EXPECT_TRUE(eventually([&] { return vesk::testing::processHasEnded(first); }));

    // Within the pause the next reading says the same, and starts nothing.
    answer(editorWindow);
    read = readNow(reader);
    ASSERT_TRUE(read);
    EXPECT_FALSE(*read) << said(read);
    EXPECT_EQ(lines("started").size(), 1u) << "started again within the pause";
  }
}

TEST_F(AtspiFrontWindowReaderTest, AfterThePauseTheProgramStartsAgainAndABusThatIsGoneStartsNothing) {
  auto made = options();
  made.firstRetryDelay = 100ms;
  busAddress = core::Unexpected(std::string("the accessibility bus is not running"));
  AtspiFrontWindowReader reader(main, made);
  auto read = readNow(reader);
  ASSERT_TRUE(read && !*read) << said(read);
  EXPECT_EQ(read->error(), (FrontWindowUnread{FrontWindowUnread::Kind::busMissing,
                                              "the accessibility bus is not running"}));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "started"));

  // The bus comes; within the pause the reading still waits for it.
  busAddress = std::string("unix:path=/run/user/1000/at-spi/bus");
  main.advance(99ms);
  read = readNow(reader);
  ASSERT_TRUE(read && !*read) << said(read);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "started"));
  main.advance(1ms);
  read = readNow(reader);
  ASSERT_TRUE(read && *read && read->value()) << said(read);
  EXPECT_EQ(lines("started").size(), 1u);
}

TEST_F(AtspiFrontWindowReaderTest, ARefusedQueueFailsTheReadingAndTheNextAsksAgain) {
  auto made = options();
  int asked = 0;
  made.queues = [&asked](std::string label) -> core::QueueMade {
    if (asked++ == 0)
      return core::Unexpected(core::ThreadRefused{EAGAIN});
    return core::makeSerialQueue(std::move(label));
  };
  AtspiFrontWindowReader reader(main, made);
  auto read = readNow(reader);
  ASSERT_TRUE(read);
  ASSERT_FALSE(*read);
  EXPECT_EQ(read->error().why, core::ThreadRefused{EAGAIN}.message());
  read = readNow(reader);
  ASSERT_TRUE(read && *read);
  EXPECT_TRUE(read->value());
  EXPECT_EQ(asked, 2);
}

TEST_F(AtspiFrontWindowReaderTest, TheReaderGoingEndsItsProgramAtOnceAndDropsTheAnswer) {
  setMode("silent");
  auto reader = std::make_unique<AtspiFrontWindowReader>(main, options());
  bool answered = false;
  reader->read([&](const FrontWindowRead &) { answered = true; });
  ASSERT_TRUE(pumpUntil([&] { return lines("asked").size() == 1; }));
  const pid_t program = reader->programProcess();
  ASSERT_GT(program, 0);
  // The walk's bound is the main executor's, whose clock stands still
  // here: an end that waited for the walk would never come, so the end
  // runs beside the test, and a clock moved past the bound lets a wrong one
  // finish as a failure rather than a hang.
  auto ended = std::async(std::launch::async, [&] { reader.reset(); });
  if (ended.wait_for(vesk::testing::eventBound) != std::future_status::ready) {
    ADD_FAILURE() << "the end waited for the walk's bound";
    main.advance(options().readBound);
  }
  ended.wait();
  EXPECT_TRUE(vesk::testing::processHasEnded(program));
  main.runUntilIdle();
  EXPECT_FALSE(answered);
}

// How the readings went, as the reader tells it: "made", "busMissing" or
// "readingFailed", with " on a new bus" for the first reading on one.
std::string healthWord(const std::optional<FrontWindowUnread> &failure, bool newBus) {
  std::string word = !failure ? "made"
                     : failure->kind == FrontWindowUnread::Kind::busMissing ? "busMissing"
                                                                            : "readingFailed";
  return word + (newBus ? " on a new bus" : "");
}

// A walk that failed is told apart by whether the bus is there: a program
// that ended while it was is a failed reading, one whose bus went is a
// missing bus, which the reader waits for; a bus found after none, or at
// another address, is a new bus, on which nothing said before holds. Only
// changes are told.
TEST_F(AtspiFrontWindowReaderTest, AFailedWalkIsToldApartByTheBusAndANewBusIsTold) {
  auto made = options();
  made.firstRetryDelay = 50ms;
  std::vector<std::string> told;
  made.onHealth = [&told](const std::optional<FrontWindowUnread> &failure, bool newBus) {
    told.push_back(healthWord(failure, newBus));
  };
  AtspiFrontWindowReader reader(main, made);
  auto readAgainUntilMade = [&] {
    main.advance(made.firstRetryDelay);
    auto read = readNow(reader);
    EXPECT_TRUE(read && *read) << said(read);
    return read && *read;
  };
  // The program's walk ends it: the window in front went, and a reading
  // walks.
  auto failAWalk = [&] {
    setMode("end");
    say(saidLine(editor, false));
    EXPECT_TRUE(pumpUntil([&] { return reader.lastRead() == std::nullopt; }));
    auto read = readNow(reader);
    EXPECT_TRUE(read && !*read) << said(read);
  };
  ASSERT_TRUE(readNow(reader)->has_value());
  EXPECT_EQ(reader.lastFailure(), std::nullopt);

  failAWalk();
  EXPECT_EQ(reader.lastFailure(),
            (FrontWindowUnread{FrontWindowUnread::Kind::readingFailed, "the front-window program ended"}));
  answer(editorWindow);
  ASSERT_TRUE(readAgainUntilMade());
  EXPECT_EQ(reader.lastFailure(), std::nullopt);

  // The bus goes with the program.
  busAddress = core::Unexpected(std::string("the accessibility bus is not running"));
  failAWalk();
  EXPECT_EQ(reader.lastFailure(),
            (FrontWindowUnread{FrontWindowUnread::Kind::busMissing, "the accessibility bus is not running"}));
  answer(walkLine(""));
  ASSERT_FALSE(*readNow(reader)) << "still missing";
  // Another bus: the window said active on the first is not kept.
  busAddress = std::string("unix:path=/run/user/1000/at-spi/bus,guid=2");
  main.advance(made.firstRetryDelay * 2);
  auto read = readNow(reader);
  ASSERT_TRUE(read && *read) << said(read);
  EXPECT_EQ(read->value(), std::nullopt);
  EXPECT_EQ(told, (std::vector<std::string>{"readingFailed", "made", "busMissing", "made on a new bus"}));

  // Missing at the reader's start, as the host found it: the first bus
  // found is a new one.
  made.before = FrontWindowUnread{FrontWindowUnread::Kind::busMissing, "the accessibility bus is not running"};
  told.clear();
  answer(editorWindow);
  AtspiFrontWindowReader late(main, made);
  EXPECT_EQ(late.lastFailure(), made.before) << "before its first reading";
  read = readNow(late);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(late.lastFailure(), std::nullopt);
  EXPECT_EQ(told, std::vector<std::string>{"made on a new bus"});
}

// A walk that found no window and an application that did not answer:
// which window is in front cannot be told, naming it as one that may be in
// front; the reader itself is well (nothing told of its health). Each
// reading meanwhile asks again, and names the window once it answers; one
// silent past its bound no longer holds it: that end is said once.
TEST_F(AtspiFrontWindowReaderTest, AnApplicationThatDoesNotAnswerHoldsTheWindowUntoldWithinItsBound) {
  auto made = options();
  std::vector<std::string> told;
  made.onHealth = [&told](const std::optional<FrontWindowUnread> &failure, bool newBus) {
    told.push_back(healthWord(failure, newBus));
  };
  std::vector<std::string> ended;
  made.onSilenceEnded = [&ended](const std::string &why) { ended.push_back(why); };
  // Named as every other answer names it: by its desktop entry.
  made.entryName = [](const std::string &identifier) {
    return identifier == "gnome-text-editor.desktop" ? std::optional<std::string>("Text Editor") : std::nullopt;
  };
  answer(walkLine("", R"({"owner":":1.7","application":"gnome-text-editor","processIdentifier":4242})"));
  AtspiFrontWindowReader reader(main, made);
  const FrontWindowUnread untold{FrontWindowUnread::Kind::unanswered,
                                 "Text Editor does not answer and may be in front"};
  auto read = readNow(reader);
  ASSERT_TRUE(read && !*read) << said(read);
  EXPECT_EQ(read->error(), untold);
  EXPECT_EQ(reader.lastFailure(), std::nullopt);
  read = readNow(reader);
  ASSERT_TRUE(read && !*read) << said(read);
  EXPECT_EQ(lines("asked").size(), 2u) << "asked again";
  answer(editorWindow);
  read = readNow(reader);
  ASSERT_TRUE(read && *read && read->value()) << said(read);
  EXPECT_EQ(lines("started").size(), 1u);

  // Silent from here on: past its bound, the window nothing names.
  answer(walkLine("", R"({"owner":":1.7","application":"gnome-text-editor","processIdentifier":4242})"));
  say(saidLine(editor, false));
  ASSERT_TRUE(pumpUntil([&] { return reader.lastRead() == std::nullopt; }));
  read = readNow(reader);
  ASSERT_TRUE(read && !*read) << said(read);
  main.advance(FrontWindowRule::silenceBound - 1ms);
  read = readNow(reader);
  ASSERT_TRUE(read && !*read) << said(read);
  EXPECT_TRUE(ended.empty());
  main.advance(1ms);
  read = readNow(reader);
  ASSERT_TRUE(read && *read) << said(read);
  EXPECT_EQ(read->value(), std::nullopt);
  read = readNow(reader);
  EXPECT_EQ(ended, std::vector<std::string>{untold.why});
  EXPECT_TRUE(told.empty()) << ::testing::PrintToString(told);
}

// Past its bound a silent application is not waited for: the walk of a
// reading names it as one it need not wait for, and where it answers
// later, the program's word of it names its window again (a frozen
// application that comes back says nothing of a window that stayed
// active).
TEST_F(AtspiFrontWindowReaderTest, AWalkDoesNotWaitForOneSilentPastItsBoundAndHearsItLater) {
  const std::string silentEditor = R"({"owner":":1.7","application":"gnome-text-editor","processIdentifier":4242})";
  answer(walkLine("", silentEditor));
  AtspiFrontWindowReader reader(main, options());
  auto read = readNow(reader);
  ASSERT_TRUE(read && !*read) << said(read);
  EXPECT_EQ(lines("asked").back(), "walk") << "within its bound it is waited for";
  main.advance(FrontWindowRule::silenceBound);
  read = readNow(reader);
  ASSERT_TRUE(read && *read) << said(read);
  EXPECT_EQ(read->value(), std::nullopt);
  EXPECT_EQ(lines("asked").back(), "walk :1.7");

  say(R"({"heard":{"owner":":1.7","active":[)" + std::string(editor) + "]}}");
  ASSERT_TRUE(pumpUntil([&] { return reader.lastRead().has_value(); }));
  EXPECT_EQ(reader.lastRead()->window, ":1.7 /org/gnome/TextEditor/a11y/5");
}

// A reading ends within its bound whatever it waits for: a program that
// fails the sync it was asked fails the readings at once, with its reason,
// as one that did not answer it; one killed while a sync waits is started
// again, and its walk, which does not answer, is not given a bound of its
// own at the reading's cost.
TEST_F(AtspiFrontWindowReaderTest, AReadingEndsWithinItsBoundWhateverTheProgramDoes) {
  {
    AtspiFrontWindowReader reader(main, options());
    ASSERT_TRUE(readNow(reader)->has_value());
    setMode("sync-fails");
    auto read = readNow(reader);
    ASSERT_TRUE(read && !*read) << said(read);
    EXPECT_EQ(read->error(), (FrontWindowUnread{FrontWindowUnread::Kind::readingFailed,
                                                "the accessibility bus did not answer the sync"}));
    EXPECT_EQ(reader.lastFailure(), read->error());
    read = readNow(reader);
    ASSERT_TRUE(read && !*read) << said(read);
    EXPECT_EQ(lines("started").size(), 1u) << "not started again within the pause";
  }

  std::filesystem::remove(folder.path() / "started");
  answer(editorWindow);
  AtspiFrontWindowReader reader(main, options());
  ASSERT_TRUE(readNow(reader)->has_value());
  const pid_t first = reader.programProcess();
  setMode("silent");
  std::optional<FrontWindowRead> answered;
  const auto syncs = lines("syncs").size();
  reader.read([&](const FrontWindowRead &made) { answered = made; });
  ASSERT_TRUE(pumpUntil([&] { return lines("syncs").size() > syncs; }));
  main.advance(400ms);
  ::kill(first, SIGKILL);
  ::kill(std::stoi(lines("tails").back()), SIGKILL);
  ASSERT_TRUE(pumpUntil([&] { return lines("started").size() == 2; })) << "started again at once";
  main.runUntilIdle();
  EXPECT_FALSE(answered) << said(answered);
  main.advance(100ms);
  ASSERT_TRUE(pumpUntil([&] { return answered.has_value(); }));
  ASSERT_FALSE(*answered) << said(answered);
  EXPECT_EQ(answered->error(), (FrontWindowUnread{FrontWindowUnread::Kind::readingFailed,
                                                  "the accessibility bus did not answer within 500 ms"}));
}

// An ask is one line to the program, about a window the reader named or
// its application alone, answered as the application answered within the
// ask's bound on the main executor's clock: its states, its error (told
// apart from silence), or nothing, after which a late answer is dropped.
// Where no program runs, or the ask's bus is not the program's, nothing is
// asked; an ask whose program ends is answered so.
TEST_F(AtspiFrontWindowReaderTest, AnAskIsAnsweredAsTheApplicationAnsweredWithinItsBound) {
  AtspiFrontWindowReader reader(main, options());
  std::vector<FrontWindowAnswer> answers;
  auto ask = [&](const FrontWindowAsk &asked) {
    reader.ask(asked, [&](const FrontWindowAnswer &answer) { answers.push_back(answer); });
  };
  const auto about = FrontWindowAsk::aboutWindow(":1.7 /org/gnome/TextEditor/a11y/5", 1, 250ms);
  EXPECT_EQ(about.application, ":1.7");
  EXPECT_EQ(about.window, "/org/gnome/TextEditor/a11y/5");

  ask(about);
  EXPECT_TRUE(answers.empty()) << "never during the call";
  ASSERT_TRUE(pumpUntil([&] { return answers.size() == 1; }));
  EXPECT_EQ(answers.back().kind, FrontWindowAnswer::Kind::unasked) << "no program runs yet";
  ASSERT_TRUE(readNow(reader)->has_value());

  struct Case {
    const char *name;
    FrontWindowAsk asked;
    std::string line;
    std::string sent;
    FrontWindowAnswer::Kind kind;
    std::string why;
  };
  const Case cases[] = {
      {"its window's states", about,
       R"({"asked":{"number":NUMBER,"answer":"answered","error":"","states":[33554434,0]}})",
       "ask 2 250 :1.7 /org/gnome/TextEditor/a11y/5", FrontWindowAnswer::Kind::answered, ""},
      {"a window that is gone", about,
       R"({"asked":{"number":NUMBER,"answer":"refused","error":"org.freedesktop.DBus.Error.UnknownObject","states":[]}})",
       "ask 3 250 :1.7 /org/gnome/TextEditor/a11y/5", FrontWindowAnswer::Kind::refused,
       "org.freedesktop.DBus.Error.UnknownObject"},
      {"the application alone, which answers",
       FrontWindowAsk::aboutApplication(":1.7 /org/gnome/TextEditor/a11y/5", 1, 100ms),
       R"({"asked":{"number":NUMBER,"answer":"answered","error":"","states":[0,0]}})", "ask 4 100 :1.7",
       FrontWindowAnswer::Kind::answered, ""},
      {"silent in the program's own bound", about,
       R"({"asked":{"number":NUMBER,"answer":"silent","error":"","states":[]}})",
       "ask 5 250 :1.7 /org/gnome/TextEditor/a11y/5", FrontWindowAnswer::Kind::silent, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(folder.path() / "ask-answer", c.line + "\n");
    answers.clear();
    ask(c.asked);
    ASSERT_TRUE(pumpUntil([&] { return answers.size() == 1; }));
    EXPECT_EQ(lines("asks").back(), c.sent);
    EXPECT_EQ(answers.back().kind, c.kind);
    EXPECT_EQ(answers.back().why, c.why);
  }
  EXPECT_TRUE(answers.back().states.empty());

  // The states, as the bus numbers them.
  writeFile(folder.path() / "ask-answer",
            R"({"asked":{"number":NUMBER,"answer":"answered","error":"","states":[33554434,0]}})" "\n");
  answers.clear();
  ask(about);
  ASSERT_TRUE(pumpUntil([&] { return answers.size() == 1; }));
  EXPECT_TRUE(answers.back().has(AccessibleState::active));
  EXPECT_TRUE(answers.back().has(AccessibleState::showing));
  EXPECT_FALSE(answers.back().has(AccessibleState::visible));

  // No answer: silent once the bound passed, and the late one dropped.
  std::filesystem::remove(folder.path() / "ask-answer");
  answers.clear();
  ask(about);
  ASSERT_TRUE(pumpUntil([&] { return lines("asks").size() == 6; }));
  main.runUntilIdle();
  EXPECT_TRUE(answers.empty());
  main.advance(249ms);
  EXPECT_TRUE(answers.empty()) << "within the bound";
  main.advance(1ms);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers.back().kind, FrontWindowAnswer::Kind::silent);
  say(R"({"asked":{"number":7,"answer":"answered","error":"","states":[2,0]}})");
  say(saidLine(chat, true));
  ASSERT_TRUE(pumpUntil([&] { return reader.lastRead() && reader.lastRead()->applicationName == "chat"; }));
  EXPECT_EQ(answers.size(), 1u) << "the late answer is dropped";

  // Another bus's window is not asked; an ask whose program ends is
  // answered so.
  answers.clear();
  ask(FrontWindowAsk::aboutWindow(":1.7 /org/gnome/TextEditor/a11y/5", 2, 250ms));
  ASSERT_TRUE(pumpUntil([&] { return answers.size() == 1; }));
  EXPECT_EQ(answers.back().kind, FrontWindowAnswer::Kind::unasked);
  EXPECT_EQ(lines("asks").size(), 6u);
  answers.clear();
  ask(about);
  ASSERT_TRUE(pumpUntil([&] { return lines("asks").size() == 7; }));
  ::kill(reader.programProcess(), SIGKILL);
  ::kill(std::stoi(lines("tails").back()), SIGKILL);
  ASSERT_TRUE(pumpUntil([&] { return answers.size() == 1; }));
  EXPECT_EQ(answers.back().kind, FrontWindowAnswer::Kind::unasked);
  EXPECT_EQ(answers.back().why, "the front-window program ended");
}

// At a reading an action waits on, the window named is asked, beside the
// sync, whether it is still active and showing: so, it stays named; hidden
// while active (not showing) or gone (an error), its word is dropped and
// every application asked. Silent within the ask's 100 ms, it stays named
// for 5 s of its silence (asked again at each reading, which does not wait
// for it again), then the window nothing names, said once.
TEST_F(AtspiFrontWindowReaderTest, TheWindowNamedIsAskedAtEachReadingAndStaysNamedForItsSilencesBound) {
  auto made = options();
  std::vector<std::string> ended;
  made.onSilenceEnded = [&ended](const std::string &why) { ended.push_back(why); };
  AtspiFrontWindowReader reader(main, made);
  ASSERT_TRUE(readNow(reader)->has_value());
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "asks")) << "a walk's window is not asked again";
  auto read = readNow(reader);
  ASSERT_TRUE(read && *read && read->value()) << said(read);
  ASSERT_EQ(lines("asks").size(), 1u);
  EXPECT_EQ(lines("asks").back().substr(lines("asks").back().find(" 100 ")), " 100 :1.7 /org/gnome/TextEditor/a11y/5");

  struct Case {
    const char *name;
    std::string answer;
  };
  const Case cases[] = {
      {"active, not showing (hidden while active)",
       R"({"asked":{"number":NUMBER,"answer":"answered","error":"","states":[2,0]}})"},
      {"gone", R"({"asked":{"number":NUMBER,"answer":"refused","error":"org.freedesktop.DBus.Error.UnknownObject","states":[]}})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    say(saidLine(editor, true));
    ASSERT_TRUE(pumpUntil([&] { return reader.lastRead().has_value(); }));
    answer(walkLine(""));
    writeFile(folder.path() / "ask-answer", c.answer + "\n");
    const auto walks = lines("asked").size();
    read = readNow(reader);
    ASSERT_TRUE(read && *read) << said(read);
    EXPECT_EQ(read->value(), std::nullopt);
    EXPECT_EQ(lines("asked").size(), walks + 1) << "every application asked";
  }

  // Silent: named for its bound, then not.
  say(saidLine(editor, true));
  ASSERT_TRUE(pumpUntil([&] { return reader.lastRead().has_value(); }));
  std::filesystem::remove(folder.path() / "ask-answer");
  std::optional<FrontWindowRead> answered;
  auto asks = lines("asks").size();
  reader.read([&](const FrontWindowRead &given) { answered = given; });
  ASSERT_TRUE(pumpUntil([&] { return lines("asks").size() > asks; }));
  main.runUntilIdle();
  EXPECT_FALSE(answered) << "waits for the window's answer";
  main.advance(99ms);
  EXPECT_FALSE(answered);
  main.advance(1ms);
  ASSERT_TRUE(pumpUntil([&] { return answered.has_value(); }));
  ASSERT_TRUE(*answered && answered->value()) << said(answered);
  asks = lines("asks").size();
  read = readNow(reader);
  ASSERT_TRUE(read && *read && read->value()) << "not waited for again: " << said(read);
  // The reading does not wait for the ask, so the program may write it down
  // after the answer.
  EXPECT_TRUE(pumpUntil([&] { return lines("asks").size() == asks + 1; })) << "asked again";
  main.advance(FrontWindowRule::silenceBound - 100ms);
  answer(walkLine("", R"({"owner":":1.7","application":"gnome-text-editor","processIdentifier":4242})"));
  read = readNow(reader);
  ASSERT_TRUE(read && *read) << said(read);
  EXPECT_EQ(read->value(), std::nullopt);
  EXPECT_EQ(lines("asked").back(), "walk :1.7") << "past its bound it is not waited for";
  read = readNow(reader);
  EXPECT_EQ(ended, std::vector<std::string>{"gnome-text-editor does not answer and may be in front"});
}

} // namespace
} // namespace vesk::platform
