// The real program on a private X desktop (Xvfb with openbox), driven by
// the controller tool, dictating into a window of the tests' own that
// reads the paste when it is told to (vesk-test-window --paste-delay), as a
// busy window reads it late or never, and that, stopped, keeps its keys and
// handles each on waking, reading the clipboard then. A paste counts once
// the window read it: read 1 s after the key, the words arrive and the
// answer is success; never read, they stay on the clipboard, their key
// owning it: "send" posts nothing and answers as that key is read; read
// at 5 s, they were pasted once and nothing is left to send. Stopped, the
// window gets the words once whatever is pressed meanwhile: a send, a
// cancel, a new dictation (kept to send once the earlier words were
// read). In its own pid namespace its reads count as well; a dictation
// whose window changed leaves its words on the clipboard. The test's own
// clipboard client reads every new owner of the clipboard, as a clipboard
// history does: its reads are not the window's.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "VESK_Nimbo_Helper/testing/LinuxDesktopHost.h"
#include "adapters/testing/AdapterTestSupport.h"
#include "automation/testing/AutomationTestSupport.h"
#include "core/EnumNames.h"
#include "dictation/WhisperModelCatalog.h"
#include "platform/pasteboard/X11Pasteboard.h"
#include "platform/testing/XvfbDisplay.h"
#include "platform/x11/XcbConnection.h"
#include "test_support/BuildPaths.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host::dictation_read_host_tests {

using Payload = wire::ControllerWirePayload;
using platform::testing::eventually;
using platform::testing::XvfbDisplay;
using testing::LinuxDesktopHost;
using testing::payloadLine;

// Local Whisper with a stand-in for its program, which hears anything as
// "add a test", and a model file of the right size, in the host's settings
// below `home`.
void hearEverythingAsAddATest(const vesk::testing::TemporaryDirectory &home) {
  const auto whisper = home / "whisper-cli";
  automation::testing::writeScript(whisper, "while [ $# -gt 0 ]; do\n"
                                            "  case \"$1\" in -of) base=\"$2\"; shift;; esac\n"
                                            "  shift\n"
                                            "done\n"
                                            "printf 'add a test' > \"$base.txt\"\n");
  const auto model = home / "models" / "ggml-tiny.bin";
  std::filesystem::create_directories(model.parent_path());
  { std::ofstream(model).flush(); }
  std::filesystem::resize_file(model, dictation::WhisperModelCatalog::entry("tiny")->sizeBytes);
  adapters::testing::writeBytes(home / "config" / "vesk-nimbo" / "com.tarnel.vesknimbo.helper.json",
                                nlohmann::json({{"transcription.localWhisper.selectedModelID", "tiny"},
                                                {"transcription.localWhisper.executablePath", whisper.string()},
                                                {"transcription.localWhisper.modelPath", model.string()}})
                                    .dump());
}

// The dictation action's answer, as "ok: detail" or "code: detail".
std::string dictateAction(testing::ChildProcess &device, domain::DictationAction action) {
  const std::size_t before = testing::envelopesOf(device.lines.values()).size();
  device.writeLine(payloadLine(Payload::DictationAction{std::move(action)}));
  auto result = testing::waitForPayload<Payload::DictationActionResult>(device, before,
                                                                        [](const auto &) { return true; });
  if (!result)
    return "(no answer)";
  const std::string head = result->success ? "ok" : std::string(core::enumName(*result->failure));
  return head + ": " + result->detail.value_or("-");
}

// A test window's record, a line a key or a paste.
std::vector<std::string> linesOf(const std::filesystem::path &record) {
  std::ifstream file(record);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);)
    lines.push_back(line);
  return lines;
}

std::optional<std::string> clipboardText(platform::Pasteboard &pasteboard) {
  if (pasteboard.itemCount() == 0)
    return std::nullopt;
  auto bytes = pasteboard.data(0, platform::plainTextPasteboardType);
  if (!bytes)
    return std::nullopt;
  return std::string(bytes->view());
}

class SlowReaderHost : public ::testing::Test {
protected:
  void SetUp() override {
    auto started = XvfbDisplay::start();
    if (!started)
      VESK_SKIP_OR_FAIL_XVFB(started.error());
    display_ = std::move(*started);
    tell("never");
    std::ofstream(record_).flush();
    auto reader = display_->spawn({vesk::testing::buildPath("VESK_TEST_WINDOW"), "--title", "Notes", "--class",
                                   "VeskPasteReader", "--record", record_.string(), "--paste-delay",
                                   delay_.string()});
    ASSERT_TRUE(reader) << reader.error();
    reader_ = std::move(*reader);
    auto window = display_->managedWindowOf(reader_, true);
    ASSERT_TRUE(window) << window.error();

    // What the user copied in another program, which also reads every new
    // owner of the clipboard, as a clipboard history does.
    auto connection = platform::XcbConnection::open(display_->displayName());
    ASSERT_TRUE(connection) << connection.error();
    connection_ = std::move(*connection);
    auto users = platform::X11Pasteboard::start(connection_);
    ASSERT_TRUE(users) << users.error();
    users_ = std::move(*users);
    users_->clearContents();
    ASSERT_TRUE(users_->setString("the user's copy", platform::plainTextPasteboardType));
    hearEverythingAsAddATest(home_);
  }

  void TearDown() override {
    users_.reset();
    wake();
    reader_.end();
  }

  // The window stops as a busy one does, and wakes.
  void stop() { ::kill(reader_.pid(), SIGSTOP); }
  void wake() {
    if (reader_.pid() > 0)
      ::kill(reader_.pid(), SIGCONT);
  }

  // What the reader does at its next paste key: "never", or the
  // milliseconds after it that it reads.
  void tell(const std::string &delay) { std::ofstream(delay_) << delay << "\n"; }

  std::vector<std::string> recorded() const { return linesOf(record_); }
  std::size_t pastes() const { return pastesOf("add a test"); }
  std::size_t pastesOf(const std::string &text) const {
    auto lines = recorded();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "pasted " + text));
  }
  bool clipboardHolds(const std::string &text) {
    return eventually([&] { return clipboardText(*users_) == text; });
  }
  // The dictation state the controller was sent last, from `from` on.
  std::optional<domain::TranscriptionStateSnapshot> stateSent(testing::ChildProcess &device, std::size_t from,
                                                              domain::TranscriptionPhase phase) {
    return testing::waitForPayload<Payload::DictationState>(
        device, from, [phase](const auto &state) { return state.phase == phase; });
  }

  vesk::testing::TemporaryDirectory home_;
  std::unique_ptr<XvfbDisplay> display_;
  std::filesystem::path delay_ = home_ / "reader-delay";
  std::filesystem::path record_ = home_ / "reader-record";
  platform::testing::FixtureProcess reader_;
  std::shared_ptr<platform::XcbConnection> connection_;
  std::unique_ptr<platform::X11Pasteboard> users_;
};

TEST_F(SlowReaderHost, WordsAreInsertedOnceTheWindowReadsThemAndKeptToSendWhileItDoesNot) {
  LinuxDesktopHost host(home_.path(), {.display = *display_});
  ASSERT_TRUE(host.pair("phone-R", "R Phone"));
  auto &device = host.device();
  const auto start = domain::DictationActionStartFromController{domain::ClientID::mac()};
  const auto finish = domain::DictationActionFinishFromController{testing::uploadedSilence(1600), "wav"};

  // Read a second after the key: inserted, the user's copy back after.
  tell("1000");
  ASSERT_EQ(dictateAction(device, start), "ok: Listening in VeskPasteReader");
  EXPECT_EQ(dictateAction(device, finish), "ok: Text inserted in VeskPasteReader");
  EXPECT_EQ(pastes(), 1u) << ::testing::PrintToString(recorded());
  EXPECT_TRUE(clipboardHolds("the user's copy")) << clipboardText(*users_).value_or("(none)");

  // Read at 5 s, past the bound: that read was the paste; nothing is left
  // to send, and the user's copy comes back.
  tell("5000");
  ASSERT_EQ(dictateAction(device, start), "ok: Listening in VeskPasteReader");
  EXPECT_EQ(dictateAction(device, finish), "insertionUnverified: finish (controller mic): insertionUnverified");
  std::size_t from = testing::envelopesOf(device.lines.values()).size();
  EXPECT_EQ(host.waitForLine("VeskPasteReader read "), "the dictated text after all; nothing is kept to send");
  EXPECT_EQ(pastes(), 2u) << ::testing::PrintToString(recorded());
  EXPECT_TRUE(stateSent(device, from, domain::TranscriptionPhase::idle));
  EXPECT_TRUE(clipboardHolds("the user's copy")) << clipboardText(*users_).value_or("(none)");
  EXPECT_EQ(dictateAction(device, domain::DictationActionSendPending{}),
            "noPendingTranscript: send: noPendingTranscript");
  EXPECT_EQ(pastes(), 2u) << ::testing::PrintToString(recorded());

  // Never read: the words stay on the clipboard for their key, and wait to
  // be sent; a send posts nothing while the key is unread, and the stop
  // names the window that did not read them.
  tell("never");
  ASSERT_EQ(dictateAction(device, start), "ok: Listening in VeskPasteReader");
  from = testing::envelopesOf(device.lines.values()).size();
  EXPECT_EQ(dictateAction(device, finish), "insertionUnverified: finish (controller mic): insertionUnverified");
  EXPECT_EQ(host.waitForLine("VeskPasteReader did not read "),
            "the dictated text within 3 s; it is left on the clipboard and kept to send again");
  auto ready = stateSent(device, from, domain::TranscriptionPhase::ready);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->pendingText, "add a test");
  EXPECT_TRUE(clipboardHolds("add a test")) << clipboardText(*users_).value_or("(none)");
  const auto keys = [this] {
    auto lines = recorded();
    return std::count(lines.begin(), lines.end(), "Control+v");
  };
  EXPECT_EQ(keys(), 3);
  tell("0");
  EXPECT_EQ(dictateAction(device, domain::DictationActionSendPending{}), "insertionUnverified: send: insertionUnverified");
  EXPECT_EQ(keys(), 3) << "a second key";
  EXPECT_TRUE(clipboardHolds("add a test")) << clipboardText(*users_).value_or("(none)");
  EXPECT_TRUE(host.quit());
  EXPECT_EQ(host.waitForLine("VeskPasteReader had not read "),
            "the dictated words at the stop; they and the earlier clipboard contents go with the host");
}

// Stopped past the bound: the words wait on the clipboard for the key the
// window keeps. A send while it is still stopped posts nothing and, unread
// within its 3 s, keeps them; one during which it wakes answers once the
// window read them. The window's text is the words once, never the user's
// copy; the user's copy comes back after. The test's clipboard client read
// each new owner meanwhile, which counted for nothing.
TEST_F(SlowReaderHost, ASendWhileTheWindowIsStoppedPostsNothingAndItsWakeReadsTheWordsOnce) {
  LinuxDesktopHost host(home_.path(), {.display = *display_});
  ASSERT_TRUE(host.pair("phone-S", "S Phone"));
  auto &device = host.device();
  tell("0");
  ASSERT_EQ(dictateAction(device, domain::DictationActionStartFromController{domain::ClientID::mac()}),
            "ok: Listening in VeskPasteReader");
  stop();
  EXPECT_EQ(dictateAction(device, domain::DictationActionFinishFromController{testing::uploadedSilence(1600), "wav"}),
            "insertionUnverified: finish (controller mic): insertionUnverified");
  EXPECT_EQ(host.waitForLine("VeskPasteReader did not read "),
            "the dictated text within 3 s; it is left on the clipboard and kept to send again");
  EXPECT_TRUE(clipboardHolds("add a test")) << clipboardText(*users_).value_or("(none)");

  EXPECT_EQ(dictateAction(device, domain::DictationActionSendPending{}), "insertionUnverified: send: insertionUnverified");
  EXPECT_TRUE(clipboardHolds("add a test")) << clipboardText(*users_).value_or("(none)");

  std::thread waking([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    wake();
  });
  const std::size_t from = testing::envelopesOf(device.lines.values()).size();
  EXPECT_EQ(dictateAction(device, domain::DictationActionSendPending{}), "ok: Text inserted in VeskPasteReader");
  waking.join();
  EXPECT_TRUE(stateSent(device, from, domain::TranscriptionPhase::idle));
  EXPECT_TRUE(clipboardHolds("the user's copy")) << clipboardText(*users_).value_or("(none)");
  EXPECT_EQ(dictateAction(device, domain::DictationActionSendPending{}),
            "noPendingTranscript: send: noPendingTranscript");
  EXPECT_TRUE(host.quit());
  EXPECT_EQ(pastes(), 1u) << ::testing::PrintToString(recorded());
  EXPECT_EQ(pastesOf("the user's copy"), 0u) << ::testing::PrintToString(recorded());
}

// Cancel while the stopped window has not read: the words stay for its
// key, said once, never the user's copy. A new dictation meanwhile is kept
// to send, said once, and sent once the window read the earlier words.
TEST_F(SlowReaderHost, ACancelOrANewDictationWhileTheWindowIsStoppedNeverPastesTheUsersCopy) {
  LinuxDesktopHost host(home_.path(), {.display = *display_});
  ASSERT_TRUE(host.pair("phone-C", "C Phone"));
  auto &device = host.device();
  const auto start = domain::DictationActionStartFromController{domain::ClientID::mac()};
  const auto finish = domain::DictationActionFinishFromController{testing::uploadedSilence(1600), "wav"};
  tell("0");
  ASSERT_EQ(dictateAction(device, start), "ok: Listening in VeskPasteReader");
  stop();
  EXPECT_EQ(dictateAction(device, finish), "insertionUnverified: finish (controller mic): insertionUnverified");
  EXPECT_EQ(dictateAction(device, domain::DictationActionCancel{}), "ok: Dictation cancelled");
  EXPECT_EQ(host.waitForLine("The dictated words stay on the clipboard for VeskPasteReader"),
            "'s paste, which it has not read yet; the earlier clipboard contents come back once it has, or 60 s "
            "after the paste");
  EXPECT_TRUE(clipboardHolds("add a test")) << clipboardText(*users_).value_or("(none)");

  // A new dictation: its words wait in the host.
  ASSERT_EQ(dictateAction(device, start), "ok: Listening in VeskPasteReader");
  EXPECT_EQ(dictateAction(device, finish), "insertionUnverified: finish (controller mic): insertionUnverified");
  EXPECT_EQ(host.waitForLine("VeskPasteReader has not read "),
            "the dictated words pasted before; these are kept to send once it has");

  wake();
  EXPECT_TRUE(eventually([&] { return pastes() == 1; })) << ::testing::PrintToString(recorded());
  EXPECT_TRUE(clipboardHolds("the user's copy")) << clipboardText(*users_).value_or("(none)");
  EXPECT_EQ(dictateAction(device, domain::DictationActionSendPending{}), "ok: Text inserted in VeskPasteReader");
  EXPECT_TRUE(clipboardHolds("the user's copy")) << clipboardText(*users_).value_or("(none)");
  EXPECT_TRUE(host.quit());
  EXPECT_EQ(pastes(), 2u) << ::testing::PrintToString(recorded());
  EXPECT_EQ(pastesOf("the user's copy"), 0u) << ::testing::PrintToString(recorded());
}

// A window in a pid namespace of its own (as Flatpak and bubblewrap run
// programs) says a process number of that namespace: its read still
// counts, as the X server knows its client.
TEST_F(SlowReaderHost, AWindowInItsOwnPidNamespaceReadsTheWordsAsItsOwn) {
  if (::access("/usr/bin/bwrap", X_OK) != 0)
    GTEST_SKIP() << "bwrap is not installed (the Debian package bubblewrap)";
  const auto record = home_ / "sandboxed-record";
  std::ofstream(record).flush();
  auto sandboxed = display_->spawn({"/usr/bin/bwrap", "--unshare-pid", "--die-with-parent", "--dev-bind", "/", "/",
                                    vesk::testing::buildPath("VESK_TEST_WINDOW"), "--title", "Sandboxed", "--class",
                                    "VeskSandboxed", "--record", record.string()});
  ASSERT_TRUE(sandboxed) << sandboxed.error();
  auto window = display_->managedWindowOf(*sandboxed, true, std::string("Sandboxed"));
  ASSERT_TRUE(window) << window.error() << sandboxed->log();
  LinuxDesktopHost host(home_.path(), {.display = *display_});
  ASSERT_TRUE(host.pair("phone-N", "N Phone"));
  auto &device = host.device();
  ASSERT_EQ(dictateAction(device, domain::DictationActionStartFromController{domain::ClientID::mac()}),
            "ok: Listening in VeskSandboxed");
  EXPECT_EQ(dictateAction(device, domain::DictationActionFinishFromController{testing::uploadedSilence(1600), "wav"}),
            "ok: Text inserted in VeskSandboxed");
  EXPECT_TRUE(clipboardHolds("the user's copy")) << clipboardText(*users_).value_or("(none)");
  EXPECT_TRUE(host.quit());
  const auto lines = linesOf(record);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "pasted add a test"), 1) << ::testing::PrintToString(lines);
}

// Another window came forward before the finish: nothing is pasted, no key
// is sent, the dictation ends as a changed target does, and the words are
// left on the clipboard, said once.
TEST_F(SlowReaderHost, ADictationWhoseWindowChangedLeavesItsWordsOnTheClipboard) {
  LinuxDesktopHost host(home_.path(), {.display = *display_});
  ASSERT_TRUE(host.pair("phone-T", "T Phone"));
  auto &device = host.device();
  tell("0");
  ASSERT_EQ(dictateAction(device, domain::DictationActionStartFromController{domain::ClientID::mac()}),
            "ok: Listening in VeskPasteReader");
  const auto record = home_ / "other-record";
  std::ofstream(record).flush();
  auto other = display_->spawn({vesk::testing::buildPath("VESK_TEST_WINDOW"), "--title", "Other", "--class",
                                "VeskOther", "--record", record.string()});
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(display_->managedWindowOf(*other, true));
  const std::size_t from = testing::envelopesOf(device.lines.values()).size();
  EXPECT_EQ(dictateAction(device, domain::DictationActionFinishFromController{testing::uploadedSilence(1600), "wav"}),
            "targetChanged: finish (controller mic): targetChanged");
  EXPECT_EQ(host.waitForLine("The window changed before the words could be pasted"), "; they are on the clipboard.");
  EXPECT_TRUE(testing::waitForPayload<Payload::DictationState>(device, from, [](const auto &state) {
    return state.phase == domain::TranscriptionPhase::idle && state.detail == "Dictation cancelled";
  }));
  EXPECT_TRUE(clipboardHolds("add a test")) << clipboardText(*users_).value_or("(none)");
  EXPECT_TRUE(host.quit());
  EXPECT_TRUE(recorded().empty()) << ::testing::PrintToString(recorded());
  EXPECT_TRUE(linesOf(record).empty());
}

} // namespace vesk::host::dictation_read_host_tests
