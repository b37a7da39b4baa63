// The Dictation page: its view-model drawn from dictation states, its
// size and percentage texts, and its choices in the window offscreen going
// through the real server to the real dictation service over a scripted
// engine, one action at a time.

#include <gtest/gtest.h>

#include <algorithm>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>

#include "VESK_Nimbo_Helper/window/DictationPage.h"
#include "VESK_Nimbo_Helper/window/FormView.h"
#include "VESK_Nimbo_Helper/window/HostWindow.h"
#include "VESK_Nimbo_Helper/window/HostWindowController.h"
#include "VESK_Nimbo_Helper/window/testing/WindowTestSupport.h"
#include "dictation/DictationService.h"
#include "dictation/testing/FakeDictationClients.h"
#include "dictation/testing/FakeLocalTranscriptionService.h"

namespace vesk::host::window {
namespace {

using domain::TranscriptionPhase;
using domain::TranscriptionProviderID;

// Local Whisper with two models, "base" selected, and both engines.
domain::TranscriptionStateSnapshot whisperState() {
  domain::TranscriptionStateSnapshot state;
  state.provider = TranscriptionProviderID::localWhisper;
  state.phase = TranscriptionPhase::idle;
  state.detail = "Local Whisper ready";
  state.providers = {{TranscriptionProviderID::localWhisper, "Local Whisper", "Runs on this computer.", true},
                     {TranscriptionProviderID::appleSpeech, "Apple Speech", "Uses the system's recogniser.", false}};
  // The byte counts give the sizes expected below: 147,951,465 is 147.95 MB, which at one digit is
  // 148.0 and so reads "148 MB", and 77,691,713 reads "77.7 MB".
  state.modelCatalog = {{"tiny", "Tiny", "ggml-tiny.bin", 77'691'713, false},
                        {"base", "Base", "ggml-base.bin", 147'951'465, false}};
  // A copy of the catalogue entry, so a case can change the catalogue and the selected model apart
  // from each other.
  state.model = state.modelCatalog[1];
  state.selectedInputDeviceID = "system-default";
  return state;
}

// A form as lines: each section as "[id|header|footer]" and each row as
// "id: title = value (tint) <action>", a picker as its options with the
// selected one starred and disabled ones in brackets.
std::vector<std::string> dictationLines(const FormModel &form) {
  std::vector<std::string> made;
  for (const auto &section : form.sections) {
    // The dash stands for a footer that is not set, which keeps it apart from one that is set but
    // empty.
    made.push_back("[" + section.id + "|" + section.header + "|" + (section.footer ? *section.footer : "-") + "]");
    for (const auto &row : section.rows) {
      std::string line = row.id + ": " + row.title + " = ";
      if (row.kind == FormRow::Kind::picker) {
        // A space follows each option, so expected picker lines end in one, and a picker without
        // options ends right after "= ".
        for (const auto &option : row.options)
          line += (option.enabled ? option.title : "(" + option.title + ")") +
                  (option.id == row.selection ? "*" : "") + " ";
      } else {
        line += row.value + " (" + std::string(describe(row.tint)) + ")";
      }
      // std::to_string writes six fraction digits, so 0.456 is expected as "bar 0.456000".
      if (row.kind == FormRow::Kind::progress)
        line += " bar " + std::to_string(row.progress);
      if (row.actionTitle)
        line += " <" + *row.actionTitle + (row.destructive ? "!" : "") + ">";
      made.push_back(line);
    }
  }
  return made;
}

// Builds the page's model from a state alone, with no window or server. The environment gets no
// poster, so callers read the rows and leave their callbacks alone.
FormModel drawnDictation(const domain::TranscriptionStateSnapshot &state,
                MicrophonePermission microphone = MicrophonePermission::granted) {
  HostWindowSnapshot snapshot;
  snapshot.dictation = state;
  snapshot.microphonePermission = microphone;
  // The Sound Server row is expected to show this name in the cases that list no input devices,
  // and the selected device's name in the one that does.
  snapshot.microphoneSource = "Built-in Audio";
  HostWindowEnvironment environment;
  environment.snapshot = std::make_shared<const HostWindowSnapshot>(snapshot);
  return dictationPage(environment);
}

// Each case edits the base state and compares the page's complete list of lines, so an extra row,
// a lost row or a changed order fails just as a wrong text does.
TEST(DictationPageModel, ShowsTheStateAsPublished) {
  const std::string engines = "engine: Engine = Local Whisper* (Apple Speech) ";
  const std::string models = "modelChoice: Model = Tiny Base* ";
  const std::string size = "downloadSize: Download Size = 148 MB (secondary)";
  const std::string pasting = "pasting:  = " + std::string(dictationPastingText) + " (secondary)";
  // The end of the page for cases that leave the devices and the transcript alone: with no device
  // listed and no active name the row falls back to "System default".
  const std::vector<std::string> input = {"[input|Input|-]", "microphone: Microphone = System default (secondary)",
                                          "permission: Sound Server = Built-in Audio (secondary)",
                                          "[pasting|Pasting|-]", pasting};
  struct Case {
    const char *what;
    std::function<void(domain::TranscriptionStateSnapshot &)> given;
    std::vector<std::string> expected;
  };
  // Joins a case's own lines with the shared end. `head` is taken by value, so it can be grown and
  // returned without touching the caller's list.
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail = {}) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const Case cases[] = {
      {"the selected model downloading", [](auto &s) { s.modelDownload = {{"base", 0.456, std::nullopt}}; },
       with({"[status||Local Whisper ready]", "status: Status = Idle (secondary)",
             "[engine|Engine|Runs on this computer.]",
             engines, models, size, "model: Downloading = 46% (secondary) bar 0.456000"},
            input)},
      {"another model downloading shows the installed state",
       [](auto &s) { s.modelDownload = {{"tiny", 0.5, std::nullopt}}; },
       with({"[status||Local Whisper ready]", "status: Status = Idle (secondary)",
             "[engine|Engine|Runs on this computer.]",
             engines, models, size, "model: Installed = No (orange) <Download>"},
            input)},
      {"a failed download of another model keeps its text",
       [](auto &s) { s.modelDownload = {{"tiny", 0.2, "The download failed."}}; },
       with({"[status||Local Whisper ready]", "status: Status = Idle (secondary)",
             "[engine|Engine|Runs on this computer.]",
             engines, models, size, "model: Installed = The download failed. (orange) <Download>"},
            input)},
      {"installed, from the catalogue, not from the model",
       [](auto &s) {
         // The two flags disagree on purpose: "Yes" can then only come from the catalogue entry.
         s.modelCatalog[1].isInstalled = true;
         s.model.isInstalled = false;
       },
       with({"[status||Local Whisper ready]", "status: Status = Idle (secondary)",
             "[engine|Engine|Runs on this computer.]",
             engines, models, size, "model: Installed = Yes (secondary) <Remove!>"},
            input)},
      {"a model the catalogue does not list",
       [](auto &s) {
         // The model claims to be installed, yet no catalogue entry has its id, so the row must
         // say "No" and no option gets the star. Its size of 0 reads "Zero KB".
         s.model = {"gone", "Gone", "ggml-gone.bin", 0, true};
         s.phase = TranscriptionPhase::modelMissing;
       },
       with({"[status||Local Whisper ready]", "status: Status = Model not installed (secondary)",
             "[engine|Engine|Runs on this computer.]", engines, "modelChoice: Model = Tiny Base ",
             "downloadSize: Download Size = Zero KB (secondary)", "model: Installed = No (orange) <Download>"},
            input)},
      {"Apple Speech hides the model rows",
       [](auto &s) {
         // Apple Speech is selected while unavailable, so it prints in brackets with the star
         // behind them. The empty detail is still a footer, hence "[status||]" and no dash.
         s.provider = TranscriptionProviderID::appleSpeech;
         s.phase = TranscriptionPhase::processing;
         s.detail = "";
       },
       with({"[status||]", "status: Status = Transcribing (secondary)",
             "[engine|Engine|Uses the system's recogniser.]", "engine: Engine = Local Whisper (Apple Speech)* "},
            input)},
      {"no provider entry matches: no footer",
       [](auto &s) {
         // With no providers the picker has no options, and the search for a footer finds nothing,
         // which prints as the dash.
         s.providers.clear();
         s.provider = TranscriptionProviderID::appleSpeech;
       },
       with({"[status||Local Whisper ready]", "status: Status = Idle (secondary)", "[engine|Engine|-]",
             "engine: Engine = "},
            input)},
      {"devices to choose, an active name, a transcript",
       [](auto &s) {
         s.provider = TranscriptionProviderID::appleSpeech;
         // Listed devices turn the microphone row into a picker, and its star follows
         // selectedInputDeviceID, not the flags in the device entries.
         s.inputDevices = {{"system-default", "System Default", true, true}, {"mic-2", "Studio Mic", true, false}};
         s.selectedInputDeviceID = "mic-2";
         s.activeInputDeviceName = "Studio Mic";
         s.pendingText = "hello there";
         s.phase = TranscriptionPhase::ready;
       },
       {"[status||Local Whisper ready]", "status: Status = Ready (secondary)",
        "[engine|Engine|Uses the system's recogniser.]", "engine: Engine = Local Whisper (Apple Speech)* ",
        "[input|Input|-]", "microphone: Microphone = System Default Studio Mic* ",
        "permission: Sound Server = Studio Mic (secondary)", "[pasting|Pasting|-]", pasting,
        "[transcript|Transcript|-]", "transcript:  = hello there (secondary)"}},
      {"no devices shows the active name; an empty transcript shows nothing",
       [](auto &s) {
         s.provider = TranscriptionProviderID::appleSpeech;
         s.activeInputDeviceName = "Built-in Microphone";
         // Set but empty, which must give the same page as no pending text: the expected lines end
         // with the Pasting section.
         s.pendingText = "";
       },
       {"[status||Local Whisper ready]", "status: Status = Idle (secondary)",
        "[engine|Engine|Uses the system's recogniser.]", "engine: Engine = Local Whisper (Apple Speech)* ",
        "[input|Input|-]", "microphone: Microphone = Built-in Microphone (secondary)",
        "permission: Sound Server = Built-in Audio (secondary)", "[pasting|Pasting|-]", pasting}},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.what);
    // Made anew for each case, so no case sees the edits of the one before.
    auto state = whisperState();
    entry.given(state);
    auto form = drawnDictation(state);
    EXPECT_EQ(form.title, "Dictation");
    EXPECT_EQ(dictationLines(form), entry.expected);
  }
}

// The status line stays the service's; the host's reason goes in a row of
// its own beside it: what the engine lacks, then a missing microphone.
TEST(DictationPageModel, AReasonRowSaysWhatIsMissingBesideTheStatusLine) {
  // Both clauses begin in lower case. The expected rows raise only the letter that opens the whole
  // line, and the second clause keeps its small "no" after the semicolon.
  const std::string noTool = "no whisper-cli program (looked beside the host and in ~/.local/bin and /usr/bin)";
  const std::string noModel = "no Base model file (ggml-base.bin) in ~/.cache/whisper.cpp or in the Hugging Face cache";
  struct Case {
    const char *what;
    std::vector<std::string> reasons;
    // The table uses denied once and restricted once, since either one must add the microphone
    // clause, and granted must not.
    MicrophonePermission microphone;
    std::vector<std::string> expected; // the status section
  };
  const std::string unavailable = "[status||The dictation engine is unavailable]";
  const std::string status = "status: Status = Unavailable (secondary)";
  // A text row: the text is its title and its value.
  auto reason = [](const std::string &text) { return "reason: " + text + " = " + text + " (orange)"; };
  const Case cases[] = {
      {"nothing missing", {}, MicrophonePermission::granted, {unavailable, status}},
      {"no program", {noTool}, MicrophonePermission::granted,
       {unavailable, status,
        reason("No whisper-cli program (looked beside the host and in ~/.local/bin and /usr/bin)")}},
      {"no program, no model, no microphone", {noTool, noModel}, MicrophonePermission::denied,
       {unavailable, status,
        reason("No whisper-cli program (looked beside the host and in ~/.local/bin and /usr/bin); no Base model "
               "file (ggml-base.bin) in ~/.cache/whisper.cpp or in the Hugging Face cache; no microphone on the "
               "sound server")}},
      {"only no microphone", {}, MicrophonePermission::restricted,
       {unavailable, status, reason("No microphone on the sound server")}},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.what);
    auto state = whisperState();
    state.phase = TranscriptionPhase::unavailable;
    state.detail = "The dictation engine is unavailable";
    HostWindowSnapshot snapshot;
    snapshot.dictation = state;
    // Reasons travel in the snapshot beside the dictation state, not inside it, so this test fills
    // a snapshot itself where the other goes through drawnDictation().
    snapshot.dictationReasons = entry.reasons;
    snapshot.microphonePermission = entry.microphone;
    HostWindowEnvironment environment;
    environment.snapshot = std::make_shared<const HostWindowSnapshot>(snapshot);
    auto lines = dictationLines(dictationPage(environment));
    // The search starts behind the first line, the status section's own header, and stops at the
    // next line that opens with a bracket, the Engine section. Only the status section is
    // compared.
    auto statusEnd = std::find_if(lines.begin() + 1, lines.end(), [](const std::string &line) { return line[0] == '['; });
    EXPECT_EQ(std::vector<std::string>(lines.begin(), statusEnd), entry.expected);
  }
}

TEST(DictationPageModel, PhaseTexts) {
  // One line for each case of the switch in dictationPhaseText; a new phase needs an entry in
  // both.
  const std::pair<TranscriptionPhase, const char *> cases[] = {
      {TranscriptionPhase::unavailable, "Unavailable"}, {TranscriptionPhase::modelMissing, "Model not installed"},
      {TranscriptionPhase::idle, "Idle"},               {TranscriptionPhase::recording, "Recording"},
      {TranscriptionPhase::processing, "Transcribing"}, {TranscriptionPhase::ready, "Ready"},
      {TranscriptionPhase::failed, "Failed"}};
  for (const auto &[phase, text] : cases)
    EXPECT_EQ(dictationPhaseText(phase), text);
}

TEST(DictationPageModel, SizesAndPercentagesInTheLocale) {
  struct Case {
    std::uint64_t bytes;
    const char *locale;
    const char *text;
  };
  // The sizes sit around the rounding edges: 1499 bytes are 1.499 KB and show as 1, 1500 show as
  // 2; 999,499 round to 999 and stay in KB, while 999,999 would round to 1000 and so move to MB.
  // The last entry checks the decimal comma of the German locale.
  const Case sizes[] = {
      {0, "en_US", "Zero KB"},
      {1, "en_US", "1 byte"},
      {999, "en_US", "999 bytes"},
      {1000, "en_US", "1 KB"},
      {1499, "en_US", "1 KB"},
      {1500, "en_US", "2 KB"},
      {999'499, "en_US", "999 KB"},
      {999'999, "en_US", "1 MB"},
      {1'000'000, "en_US", "1 MB"},
      {1'500'000, "en_US", "1.5 MB"},
      {77'691'713, "en_US", "77.7 MB"},
      {574'041'195, "en_US", "574 MB"},
      {1'234'567'890, "en_US", "1.23 GB"},
      {2'000'000'000, "en_US", "2 GB"},
      {1'500'000, "de_DE", "1,5 MB"},
  };
  for (const auto &entry : sizes)
    EXPECT_EQ(fileSizeText(entry.bytes, entry.locale), entry.text) << entry.bytes << " " << entry.locale;
  // 0.456 is 45.6 percent and rounds up; 0 and 1 are the ends of the range, which the clamp must
  // let through unchanged.
  EXPECT_EQ(percentText(0.456, "en_US"), "46%");
  EXPECT_EQ(percentText(0, "en_US"), "0%");
  EXPECT_EQ(percentText(1, "en_US"), "100%");
}

// The window offscreen on the real server, whose dictation service is the
// real one over the scripted engine; the engine's states reach the server
// as the Codex client's reports do.
struct DictationInWindow : ::testing::Test, host::testing::InProcessServer {
  // Puts the parts together in the order they need one another: engine state, server options,
  // server, bridge, controller, and last the page to show. Everything runs on the one manual
  // executor, so posted work waits until a test drains it.
  DictationInWindow() {
    testing::qtApplication();
    transcription->publish(whisperState());
    transcription->setOnStateChange([this](const domain::TranscriptionStateSnapshot &state) {
      // The handler is installed before build(main) runs, so a state may be reported while there
      // is no server to tell.
      if (server)
        server->broadcastDictationState(state);
    });
    // Filled in before build(main), so that the server gets the simulated desktop and a dictation
    // service that works on this fixture's engine.
    options.adjust = [this](HelperServerEnvironment &environment) {
      environment.workspace = &desktop;
      environment.audioInput = &desktop;
      environment.dictation = dictation::DictationService::make(
          {main, transcription, std::make_shared<dictation::testing::FakeCodexDictation>(log),
           std::make_shared<dictation::testing::FakeClaudeDictation>(log),
           std::make_shared<dictation::testing::FakeMacDictation>(log),
           std::make_shared<dictation::testing::FakeCursorDictation>(log), {}});
    };
    build(main);
    bridge = HostWindowBridge::make(main, main, HostServices{*server, desktop, desktop, opener});
    // The poster comes from the bridge and has to be in the environment before the controller is
    // made from it; without one the page's callbacks do nothing.
    window.post = bridge->poster();
    controller = std::make_shared<HostWindowController>(window, [this](core::Work work) { main.post(work); });
    // Set before attach(), so a snapshot sent from then on finds its receiver.
    bridge->setSnapshotHandler([this](std::shared_ptr<const HostWindowSnapshot> snapshot) {
      controller->snapshotArrived(std::move(snapshot));
    });
    server->start();
    bridge->attach();
    controller->show();
    // Drained before the page is opened, so the work queued by the start, the attach and the show
    // has run by the time the window is used.
    main.runUntilIdle();
    shown().navigate(HostSection::dictation());
  }
  // Takes things down against the order they were built. Detaching comes first; the controller
  // goes while bridge and server still exist; and the bridge is released before the server,
  // because its HostServices refer to that server.
  ~DictationInWindow() override {
    bridge->detach();
    controller.reset();
    // Widgets released with deleteLater() die only when this event is delivered. Sending it here
    // ends them before the server stops.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    server->stop();
    // Runs what is still queued while the server and the bridge are alive, so no such work is left
    // to touch them once they are gone.
    main.runUntilIdle();
    bridge.reset();
    server.reset();
  }
  HostWindow &shown() { return *controller->window(); }
  // Finds a row's widget by its object name, or null when the page has no such row, which is how
  // the tests see that a row is gone. It searches anew on each call, so no pointer is kept across
  // a change of the page.
  QWidget *row(const char *id) {
    return shown().page().findChild<QWidget *>(QString("row:") + id);
  }
  QComboBox *picker(const char *id) { return row(id) ? row(id)->findChild<QComboBox *>("picker") : nullptr; }
  // Chooses the option titled `title` as the user does, then lets the
  // posted action run.
  void choose(const char *id, const char *title) {
    auto *menu = picker(id);
    ASSERT_NE(menu, nullptr) << id;
    const int index = menu->findText(title);
    ASSERT_GE(index, 0) << title;
    // Setting the index alone is not a user's choice to Qt: QComboBox emits activated() only for
    // the user, so it is emitted here by hand.
    menu->setCurrentIndex(index);
    Q_EMIT menu->activated(index);
    // Checked before the queue is drained, when the posted action has not run yet: the menu must
    // already be back on the published value rather than on the one just picked.
    EXPECT_EQ(menu->currentIndex(), selectedIndex(id)) << "the menu shows the published value at once";
    main.runUntilIdle();
  }
  // Position of the published selection in the page's model. It gives -1 when no option matches,
  // the same index QComboBox has with nothing selected. The row must exist.
  int selectedIndex(const char *id) {
    const auto *model = shown().page().model().row(id);
    for (std::size_t i = 0; i < model->options.size(); ++i)
      if (model->options[i].id == model->selection)
        return static_cast<int>(i);
    return -1;
  }
  // A real click on the row's button, then a drain so the posted action reaches the service. The
  // row and its button must be there; use row() first where that is in doubt.
  void press(const char *id) {
    QTest::mouseClick(row(id)->findChild<QPushButton *>("action"), Qt::LeftButton);
    main.runUntilIdle();
  }
  // The engine's calls that change something, in order.
  std::vector<std::string> changes() const {
    // Calls that begin with "refresh" are left out, so the expected lists hold only what the
    // choices caused.
    std::vector<std::string> made;
    for (const auto &call : transcription->calls())
      if (!call.starts_with("refresh"))
        made.push_back(call);
    return made;
  }

  // Declared first because the desktop is built on it, and so also destroyed after the other
  // members of this fixture.
  core::ManualExecutor main;
  platform::SimulatedDesktop desktop{main};
  clients::HostWindowOpener opener;
  dictation::testing::DictationCallLog log;
  std::shared_ptr<dictation::testing::FakeLocalTranscriptionService> transcription =
      std::make_shared<dictation::testing::FakeLocalTranscriptionService>();
  std::shared_ptr<HostWindowBridge> bridge;
  HostWindowEnvironment window;
  std::shared_ptr<HostWindowController> controller;
};

TEST_F(DictationInWindow, ChoicesReachTheDictationServiceAndThePageFollowsThePublishedState) {
  ASSERT_NE(picker("engine"), nullptr);
  EXPECT_EQ(picker("engine")->currentText(), "Local Whisper");
  // The unavailable engine cannot be chosen from the menu.
  auto *items = qobject_cast<QStandardItemModel *>(picker("engine")->model());
  ASSERT_NE(items, nullptr);
  // Item 1 is Apple Speech, the second provider in whisperState() and unavailable there.
  EXPECT_FALSE(items->item(1)->isEnabled());
  EXPECT_EQ(row("downloadSize")->findChild<QLabel *>("value")->text(), "148 MB");

  // A model choice the engine does not take springs back.
  choose("modelChoice", "Tiny");
  // The call did reach the engine, but the scripted engine publishes no new state for it, so the
  // page has nothing to follow and stays on "Base".
  EXPECT_EQ(changes(), std::vector<std::string>{"selectModel:tiny"});
  EXPECT_EQ(picker("modelChoice")->currentText(), "Base");

  // "Download" sends the selected model at once; the engine's progress shows.
  press("model");
  EXPECT_EQ(changes(), (std::vector<std::string>{"selectModel:tiny", "startModelDownload:base"}));
  // This state is carried on and edited through the rest of the test; each publish sends it whole.
  auto state = whisperState();
  state.modelDownload = {{"base", 0.25, std::nullopt}};
  transcription->publish(state);
  main.runUntilIdle();
  EXPECT_EQ(row("model")->findChild<QLabel *>("value")->text(), "25%");
  // The bar is expected to count in thousandths: a fraction of 0.25 gives 250, while the label
  // beside it reads 25%.
  EXPECT_EQ(row("model")->findChild<QProgressBar *>("bar")->value(), 250);

  // A selected model the catalogue does not list: its download is refused
  // and never reaches the engine.
  auto unlisted = whisperState();
  // Made from a fresh base state, so the edits in `state` survive for the steps that follow.
  unlisted.model = {"gone", "Gone", "ggml-gone.bin", 0, false};
  transcription->publish(unlisted);
  main.runUntilIdle();
  EXPECT_EQ(row("model")->findChild<QLabel *>("value")->text(), "No");
  press("model");
  // Still the call from the first press, which shows that the second press added none.
  EXPECT_EQ(changes().back(), "startModelDownload:base");

  // Installed: "Remove" sends at once, with no dialog.
  state.modelDownload.reset();
  state.modelCatalog[1].isInstalled = true;
  transcription->publish(state);
  main.runUntilIdle();
  press("model");
  EXPECT_EQ(changes().back(), "removeModel:base");
  EXPECT_EQ(shown().page().dialog(), nullptr);

  // An engine choice shows once the state carries it, and the model rows
  // go.
  state.providers[1].isAvailable = true;
  transcription->publish(state);
  main.runUntilIdle();
  choose("engine", "Apple Speech");
  EXPECT_EQ(changes().back(), "selectProvider:appleSpeech");
  EXPECT_EQ(picker("engine")->currentText(), "Local Whisper") << "not yet published";
  // The test plays the engine's part here and publishes the new provider itself; only then may the
  // menu move and the model rows disappear.
  state.provider = TranscriptionProviderID::appleSpeech;
  transcription->publish(state);
  main.runUntilIdle();
  EXPECT_EQ(picker("engine")->currentText(), "Apple Speech");
  EXPECT_EQ(row("modelChoice"), nullptr);
  EXPECT_EQ(row("downloadSize"), nullptr);

  // The microphone, with devices listed.
  state.inputDevices = {{"system-default", "System Default", true, true}, {"mic-2", "Studio Mic", true, false}};
  transcription->publish(state);
  main.runUntilIdle();
  choose("microphone", "Studio Mic");
  EXPECT_EQ(changes().back(), "selectInputDevice:mic-2");
}

TEST_F(DictationInWindow, APageChoiceTakesTheControllersRoadAndItsStateReachesTheController) {
  using Payload = wire::ControllerWirePayload;
  // The device is paired before it connects, and the same "A" is used in its connection and in its
  // hello.
  ASSERT_TRUE(server->pairing().complete(host::testing::pairingRequest("A", "123456", "Phone A")));
  server->syncPairingState();
  auto controllerWire = std::make_shared<host::testing::FakeConnection>("device:A");
  server->acceptConnection(controllerWire);
  std::uint64_t sequence = 0;
  // Sends a payload as the controller would, each envelope with a fresh id and the next sequence
  // number. The id is returned so that a later answer can be matched to its request.
  auto send = [&](Payload payload) {
    wire::ControllerWireEnvelope envelope;
    envelope.protocolMajor = 34;
    envelope.messageID = core::Uuid::random();
    envelope.sentAt = main.clock().wallNow();
    envelope.sequence = ++sequence;
    envelope.payload = std::move(payload);
    server->handleEnvelope(envelope, controllerWire);
    return envelope.messageID;
  };
  domain::DeviceHello hello;
  hello.deviceID = "A";
  hello.deviceName = "Phone A";
  hello.softwareVersion = domain::ControllerSoftwareVersion{"2.0", "17"};
  send(Payload::Hello{hello});
  main.runUntilIdle();
  // Drops what the hello brought, so the results collected below belong to the two choices.
  controllerWire->sent.clear();

  // The controller's choice, then the page's: one queue, in order.
  const auto asked = send(Payload::DictationAction{domain::DictationActionSelectModel{"tiny"}});
  choose("modelChoice", "Tiny");
  main.runUntilIdle();
  // Both choices name the same model, so it is the two equal entries that show neither was dropped
  // or merged.
  EXPECT_EQ(changes(), (std::vector<std::string>{"selectModel:tiny", "selectModel:tiny"}));
  std::vector<core::Uuid> answered;
  for (const auto &sent : controllerWire->sent)
    if (const auto *result = sent.payload.get<Payload::DictationActionResult>())
      answered.push_back(result->body.requestID);
  // Comparing the complete list, not just looking for `asked`, is what proves that no second
  // result was sent.
  EXPECT_EQ(answered, std::vector<core::Uuid>{asked}) << "the page's own result goes to no controller";

  // The engine takes the model: the controller is told, and the page shows it.
  controllerWire->sent.clear();
  // Both the selected id and the size come from state.model, so replacing the model by the
  // catalogue's first entry moves the menu to "Tiny" and the size to 77.7 MB.
  auto state = whisperState();
  state.model = state.modelCatalog[0];
  transcription->publish(state);
  main.runUntilIdle();
  // The list was cleared just before the publish, so a state found here can only be the new one.
  const auto *broadcast = controllerWire->last<Payload::DictationState>();
  ASSERT_NE(broadcast, nullptr);
  EXPECT_EQ(broadcast->body.model.id, "tiny");
  EXPECT_EQ(picker("modelChoice")->currentText(), "Tiny");
  EXPECT_EQ(row("downloadSize")->findChild<QLabel *>("value")->text(), "77.7 MB");
}

} // namespace
} // namespace vesk::host::window
