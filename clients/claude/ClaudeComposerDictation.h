#pragma once

// The two composer commands the Claude service's dictation operations run
// besides the bridge commands its actions use: pasting a transcript and
// sending the composer in front. Behind an interface of their own so that
// the service's tests may hand a double; the host hands the live bridge's.

#include <memory>
#include <string>

#include "clients/claude/ClaudeDesktopAccessibilityBridge.h"
#include "core/Task.h"

namespace vesk::clients {

class ClaudeComposerDictating {
public:
  virtual ~ClaudeComposerDictating() = default;
  // The bridge operations of the same names.
  virtual core::Task<ClaudePasteResult> pasteText(std::string text, bool activate) = 0;
  virtual core::Task<ClaudeDesktopResult<void>> submitFrontmostComposer() = 0;
};

class ClaudeBridgeComposerDictation final : public ClaudeComposerDictating {
public:
  explicit ClaudeBridgeComposerDictation(std::shared_ptr<ClaudeDesktopAccessibilityBridge> bridge)
      : bridge_(std::move(bridge)) {}
  core::Task<ClaudePasteResult> pasteText(std::string text, bool activate) override {
    return bridge_->pasteText(std::move(text), activate);
  }
  core::Task<ClaudeDesktopResult<void>> submitFrontmostComposer() override {
    return bridge_->submitFrontmostComposer();
  }

private:
  std::shared_ptr<ClaudeDesktopAccessibilityBridge> bridge_;
};

} // namespace vesk::clients
