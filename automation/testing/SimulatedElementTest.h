#pragma once

// A fixture for tests that read one element at a time: each element goes
// under one simulated application, and is read through a search node whose
// counter the test inspects.

#include <gtest/gtest.h>

#include <memory>

#include "automation/AccessibilitySemanticNode.h"
#include "core/Executor.h"
#include "platform/simulated/SimulatedDesktop.h"

namespace vesk::automation::testing {

class SimulatedElementTest : public ::testing::Test {
protected:
  core::ManualExecutor main;
  platform::SimulatedDesktop desktop{main};
  std::shared_ptr<AccessibilitySearchCounter> counter = std::make_shared<AccessibilitySearchCounter>();

  // Puts `element` under the application (launched on first use) and
  // forgets the calls made so far, so that a test counts only its own.
  platform::SimulatedElementRef add(platform::SimulatedElementRef element) {
    if (!app)
      app = &desktop.launch("com.example.chat", "Chat");
    app->root()->child(element);
    desktop.clearAccessibilityCalls();
    return element;
  }
  AccessibilitySemanticNode node(const platform::SimulatedElementRef &element) {
    return AccessibilitySemanticNode(desktop, element->reference(), counter);
  }

  platform::SimulatedApplication *app = nullptr;
};

} // namespace vesk::automation::testing
