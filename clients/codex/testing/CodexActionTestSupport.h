#pragma once

// The Codex service over recording doubles, for tests of its actions: the
// slots come from a snapshot published through the service, the results
// are collected in order, and a scriptable message preview stands in for
// the one that reads the session logs.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/codex/testing/CodexServiceTestSupport.h"

namespace vesk::clients::codex::testing {

// The real shortcut controller on the simulated desktop: trusted, with the
// test's clock and sleeps on the executor it runs on.
inline std::shared_ptr<ChatGPTKeyboardShortcutController>
simulatedShortcutController(const std::filesystem::path &codexHome, platform::UserDefaults &defaults,
                            core::ManualExecutor &main, platform::SimulatedDesktop &desktop) {
  using Controller = ChatGPTKeyboardShortcutController;
  return std::make_shared<Controller>(codexHome, defaults, [] { return true; }, Controller::runningChatGPT(desktop),
                                      Controller::workspaceLaunch(desktop), Controller::AcceleratorIsUsable{},
                                      Controller::inputEventPoster(desktop), Controller::executorSleep(),
                                      main.clock().wallClock(), Controller::workspaceActivate(desktop));
}

class CodexActionTest : public ::testing::Test {
protected:
  CodexActionTest() { build(); }
  // Lets every task of the service end: the executor must not be left
  // holding a task's resumption, or its frame would never be freed.
  void TearDown() override { release(); }

  void release() {
    if (!service)
      return;
    service->stop();
    main.runUntilIdle();
    service.reset();
    main.runUntilIdle();
  }

  void build() {
    release();
    CodexServiceHarness harness(main, desktop, defaults, log);
    harness.dependencies.threadOpener = opener ? opener : recordingOpener;
    harness.dependencies.foregroundComposer = composer;
    harness.dependencies.keyboardShortcuts = shortcuts ? shortcuts : recordingShortcuts;
    harness.dependencies.transcription = transcription;
    service = harness.make();
    service->onSnapshot = [published = published](const domain::CodexStateSnapshot &snapshot) {
      published->push_back(snapshot);
    };
    service->onActionResult = [results = results, log = log](const domain::CodexActionResult &result) {
      results->push_back(result);
      log->push_back("result:" + result.message);
    };
  }

  // Slots "t0", "t1", ... titled "Task 0", "Task 1", ..., at this revision.
  void publishSlots(std::size_t count, std::uint64_t revision = 7) {
    auto candidate = service->snapshot();
    candidate.agentSlots.clear();
    for (std::size_t index = 0; index < count; ++index) {
      domain::CodexThreadDescriptor slot;
      slot.id = "t" + std::to_string(index);
      slot.title = "Task " + std::to_string(index);
      slot.cwd = "/work";
      slot.updatedAt = core::dateFromSecondsSince1970(1'600'000'000.0 + static_cast<double>(index));
      slot.phase = domain::CodexThreadPhase::idle;
      candidate.agentSlots.push_back(slot);
    }
    candidate.mappingRevision = revision;
    service->publishSnapshot(std::move(candidate));
  }

  // Hands the action over with a fresh request id and returns the id.
  core::Uuid handle(domain::CodexAction action) {
    auto requestID = core::Uuid::random();
    service->handle(std::move(action), requestID);
    return requestID;
  }

  // The result for the request, when one was reported.
  std::optional<domain::CodexActionResult> resultFor(const core::Uuid &requestID) const {
    for (const auto &result : *results)
      if (result.requestID == requestID)
        return result;
    return std::nullopt;
  }

  static domain::CodexActionActivateAgentSlot agentSlot(std::int64_t index, bool focus, std::uint64_t revision = 7) {
    return domain::CodexActionActivateAgentSlot{index, "t" + std::to_string(index), revision, focus};
  }

  core::ManualExecutor main;
  platform::SimulatedDesktop desktop{main};
  platform::MemoryUserDefaults defaults;
  CallLog log = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<RecordingOpener> recordingOpener = std::make_shared<RecordingOpener>(log);
  std::shared_ptr<RecordingShortcuts> recordingShortcuts = std::make_shared<RecordingShortcuts>(log);
  // Set before `build` to use other channels.
  std::shared_ptr<ChatGPTThreadOpening> opener;
  std::shared_ptr<ChatGPTKeyboardShortcutControlling> shortcuts;
  std::shared_ptr<AbsentComposer> composer = std::make_shared<AbsentComposer>();
  std::shared_ptr<dictation::testing::FakeLocalTranscriptionService> transcription =
      std::make_shared<dictation::testing::FakeLocalTranscriptionService>();
  std::shared_ptr<std::vector<domain::CodexStateSnapshot>> published =
      std::make_shared<std::vector<domain::CodexStateSnapshot>>();
  std::shared_ptr<std::vector<domain::CodexActionResult>> results =
      std::make_shared<std::vector<domain::CodexActionResult>>();
  std::shared_ptr<CodexIntegrationService> service;
};

} // namespace vesk::clients::codex::testing
