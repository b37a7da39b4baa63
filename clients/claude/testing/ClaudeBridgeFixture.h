#pragma once

// The bridge to Claude Desktop over the fake, on the simulated desktop and
// virtual time: the tests' common ground.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "clients/claude/ClaudeDesktopAccessibilityBridge.h"
#include "clients/claude/testing/FakeClaudeDesktop.h"
#include "core/Executor.h"
#include "core/Task.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::clients::claude::testing {

struct ClaudeBridgeFixture {
  core::ManualExecutor main;
  platform::SimulatedDesktop desktop{main};
  vesk::testing::TemporaryDirectory applications;
  FakeClaudeDesktop claude{desktop, applications.path()};
  automation::PasteSequence pastes{main, desktop, desktop};
  // What the bridge's search reports recorded, once the main executor ran.
  std::vector<AccessibilitySearchEvent> searchEvents;
  std::unique_ptr<ClaudeDesktopAccessibilityBridge> bridge = std::make_unique<ClaudeDesktopAccessibilityBridge>(
      desktop, desktop, desktop, main, pastes,
      [this](const AccessibilitySearchEvent &event) { searchEvents.push_back(event); });

  template <class T>
  struct Finished {
    T value;
    // Virtual time from the start to the end of the task.
    core::Nanoseconds elapsed{};
  };

  // Runs the task to its end on virtual time, a millisecond at a time, so
  // that each wait ends at its exact due instant.
  template <class T>
  Finished<T> finish(core::Task<T> task, std::stop_token stop = {}) {
    std::optional<core::TaskResult<T>> result;
    core::Instant started = main.now();
    core::Instant ended{};
    core::start(
        main, std::move(task),
        [&](core::TaskResult<T> outcome) {
          result = std::move(outcome);
          ended = main.now();
        },
        std::move(stop));
    main.runUntilIdle();
    for (int step = 0; step < 5000 && !result; ++step)
      main.advance(std::chrono::milliseconds(1));
    if (!result || !*result) {
      ADD_FAILURE() << "the task did not end with a value";
      std::abort();
    }
    return Finished<T>{std::move(**result), ended - started};
  }

  // Another application, in front.
  platform::SimulatedApplication &otherApplicationInFront() {
    auto &other = desktop.launch("com.example.editor", "Editor");
    desktop.bringToFront(other.processIdentifier());
    return other;
  }
};

} // namespace vesk::clients::claude::testing
