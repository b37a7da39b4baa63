#pragma once

// The composer bridge's tests: the fake ChatGPT window with its composer on
// the simulated desktop, a paste sequence and a bridge on one manual main
// executor with a still clock, and helpers that run the bridge's tasks on
// virtual time.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "automation/PasteSequence.h"
#include "clients/chatgpt/ChatGPTForegroundComposerBridge.h"
#include "clients/chatgpt/testing/FakeChatGPTComposer.h"
#include "clients/chatgpt/testing/FakeChatGPTWindow.h"
#include "core/Executor.h"
#include "core/Task.h"
#include "core/Uuid.h"
#include "platform/simulated/SimulatedDesktop.h"

namespace vesk::clients::chatgpt::testing {

// The window is 1,200 by 800 points at (100, 50): its lower half starts at
// y 450. Codex is frontmost, running and trusted until a test says not.
struct ComposerFixture {
  core::ManualExecutor main;
  platform::SimulatedDesktop desktop{main};
  FakeChatGPTWindow window{desktop, {100, 50, 1200, 800}};
  FakeChatGPTComposer composer{window, desktop};
  automation::PasteSequence pastes{main, desktop, desktop};
  bool trusted = true;
  bool running = true;
  // Set: what the frontmost application's bundle identifier reads as.
  std::optional<std::optional<std::string>> frontmostOverride;
  std::vector<ChatGPTComposerSearchEvent> events;
  std::unique_ptr<ChatGPTForegroundComposerBridge> bridge = makeBridge();

  std::unique_ptr<ChatGPTForegroundComposerBridge> makeBridge() {
    auto frontmost = ChatGPTForegroundComposerBridge::workspaceFrontmostBundleIdentifier(desktop);
    auto lookup = ChatGPTForegroundComposerBridge::runningApplicationLookup(desktop);
    return std::make_unique<ChatGPTForegroundComposerBridge>(
        [this, frontmost] { return frontmostOverride ? *frontmostOverride : frontmost(); },
        [this] { return trusted; }, [this, lookup] { return running ? lookup() : std::nullopt; }, desktop,
        desktop, pastes, main, [this](const ChatGPTComposerSearchEvent &event) { events.push_back(event); },
        [] { return core::Instant{}; });
  }

  static observability::ObservabilityTraceContext traceContext() {
    return observability::ObservabilityTraceContext(*core::Uuid::parse("6F1C2B7A-3D4E-4F50-8A9B-0C1D2E3F4A5B"));
  }

  // Runs the main executor, moving the virtual clock on in small steps,
  // until nothing is waiting any more.
  void settle() {
    main.runUntilIdle();
    for (int step = 0; step < 400 && main.pendingTimers() > 0; ++step) {
      main.advance(std::chrono::milliseconds(10));
      main.runUntilIdle();
    }
  }

  // Runs the task to its end on virtual time and gives its value.
  template <class T>
  T finish(core::Task<T> task) {
    std::optional<core::TaskResult<T>> result;
    core::start(main, std::move(task), [&result](core::TaskResult<T> ended) { result = std::move(ended); });
    settle();
    if (!result || !*result) {
      ADD_FAILURE() << "the task did not end with a value";
      std::abort();
    }
    return std::move(**result);
  }

  // The key-down events posted, with whether each carried Command.
  std::vector<std::pair<std::uint16_t, bool>> keyDowns() const {
    std::vector<std::pair<std::uint16_t, bool>> keys;
    for (const auto &posted : desktop.postedEvents())
      if (const auto *key = std::get_if<platform::KeyboardEvent>(&posted.event.body); key && key->keyDown)
        keys.emplace_back(key->keyCode, (posted.event.flags & platform::eventFlags::command) != 0);
    return keys;
  }
};

} // namespace vesk::clients::chatgpt::testing
