#pragma once

// The Codex service for tests of its composer and dictation actions: the
// real composer bridge over the fake ChatGPT window and composer on the
// simulated desktop, the scripted dictation engine, and recording doubles
// for every other collaborator, all on one manual main executor.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/chatgpt/testing/ComposerBridgeTestSupport.h"
#include "clients/codex/testing/CodexServiceTestSupport.h"

namespace vesk::clients::codex::testing {

// The service's view of the real bridge, counting the navigations.
class BridgeComposer final : public ChatGPTForegroundComposing {
public:
  explicit BridgeComposer(ChatGPTForegroundComposerBridge &bridge) : bridge_(bridge) {}
  bool isCodexFrontmost() const override { return bridge_.isCodexFrontmost(); }
  core::Task<ChatGPTForegroundComposerResult<CodexPastedTranscript>> pasteTranscript(std::string text) override {
    return bridge_.pasteTranscript(std::move(text));
  }
  ChatGPTForegroundComposerResult<void> postSubmitShortcut(bool useCommand) override {
    return bridge_.postSubmitShortcut(useCommand);
  }
  const std::string &selectedNavigationTargetID() const override { return bridge_.selectedNavigationTargetID(); }
  void setSelectedNavigationTargetID(std::string id) override { bridge_.setSelectedNavigationTargetID(std::move(id)); }
  Navigation focusComposerControl(std::int64_t delta,
                                  std::optional<observability::ObservabilityTraceContext> trace) override {
    ++navigations;
    return bridge_.focusComposerControl(delta, std::move(trace));
  }
  Navigation activateComposerControl(std::optional<observability::ObservabilityTraceContext> trace) override {
    ++navigations;
    return bridge_.activateComposerControl(std::move(trace));
  }
  Navigation closeComposerControl(std::optional<observability::ObservabilityTraceContext> trace) override {
    ++navigations;
    return bridge_.closeComposerControl(std::move(trace));
  }
  int navigations = 0;

private:
  ChatGPTForegroundComposerBridge &bridge_;
};

// Slots "t0".."t2" titled "Task 0".."Task 2"; Codex frontmost, running and
// trusted until a test says not.
struct CodexDictationFixture : chatgpt::testing::ComposerFixture {
  CodexDictationFixture() {
    CodexServiceHarness harness(main, desktop, defaults, log);
    harness.dependencies.foregroundComposer = bridgeComposer;
    harness.dependencies.transcription = engine;
    service = harness.make();
    service->onSnapshot = [this](const domain::CodexStateSnapshot &snapshot) { published.push_back(snapshot); };
    service->onActionResult = [this](const domain::CodexActionResult &result) { results.push_back(result); };
    auto candidate = service->snapshot();
    for (int index = 0; index < 3; ++index) {
      domain::CodexThreadDescriptor slot;
      slot.id = "t" + std::to_string(index);
      slot.title = "Task " + std::to_string(index);
      slot.cwd = "/work";
      slot.phase = domain::CodexThreadPhase::idle;
      candidate.agentSlots.push_back(slot);
    }
    candidate.mappingRevision = 7;
    service->publishSnapshot(std::move(candidate));
  }
  ~CodexDictationFixture() {
    service->stop();
    settle();
    service.reset();
    settle();
  }

  // Runs the action through the queue to its result.
  domain::CodexActionResult run(domain::CodexAction action) {
    auto requestID = core::Uuid::random();
    service->handle(std::move(action), requestID);
    settle();
    for (const auto &result : results)
      if (result.requestID == requestID)
        return result;
    ADD_FAILURE() << "no result";
    return {};
  }
  // A slot press without bringing the window forward.
  domain::CodexActionResult select(std::int64_t index) {
    return run(domain::CodexActionActivateAgentSlot{index, "t" + std::to_string(index), 7, false});
  }
  void renameSlot(std::size_t index, std::string title) {
    auto candidate = service->snapshot();
    candidate.agentSlots.at(index).title = std::move(title);
    service->publishSnapshot(std::move(candidate));
  }
  void putOtherApplicationInFront() { frontmostOverride = std::optional<std::string>("com.apple.finder"); }
  static std::string defaultMessage(domain::CodexActionFailure failure) {
    return std::string(domain::defaultMessage(failure));
  }

  platform::MemoryUserDefaults defaults;
  CallLog log = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<BridgeComposer> bridgeComposer = std::make_shared<BridgeComposer>(*bridge);
  std::shared_ptr<dictation::testing::FakeLocalTranscriptionService> engine =
      std::make_shared<dictation::testing::FakeLocalTranscriptionService>();
  std::vector<domain::CodexStateSnapshot> published;
  std::vector<domain::CodexActionResult> results;
  std::shared_ptr<CodexIntegrationService> service;
};

} // namespace vesk::clients::codex::testing
