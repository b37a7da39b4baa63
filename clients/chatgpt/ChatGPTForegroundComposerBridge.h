#pragma once

// The host's hand on the composer of the ChatGPT desktop application while
// that application is in front: whether it is frontmost, pasting a dictated
// transcript into its composer, posting the composer's submit shortcut,
// finding the visible composer element through Accessibility, and walking
// the controls beside the composer (reasoning effort, permissions, add
// context and the like), opening, picking from and closing their menus.
//
// It never brings the application forward: every operation refuses to act
// while another application is frontmost.
//
// Everything runs on the main executor, like the Accessibility service.
// The short waits (the paste's settle, the controls' settle, the focus
// polls) are awaited delays on that executor, so its other work runs
// meanwhile; an operation whose bridge has gone during a wait ends
// with composerUnavailable and touches nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sys/types.h>

#include "automation/AccessibilitySemanticFinder.h"
#include "clients/AccessibilitySearch.h"
#include "automation/PasteSequence.h"
#include "core/Error.h"
#include "core/Executor.h"
#include "core/Task.h"
#include "core/Time.h"
#include "domain/AgentModelDescriptor.h"
#include "observability/ObservabilityCenter.h"
#include "observability/vocabulary/ObservabilityEvent.h"
#include "platform/accessibility/Accessibility.h"
#include "platform/input/InputEvents.h"

namespace vesk::platform {
class Workspace;
}

namespace vesk::clients {

enum class ChatGPTForegroundComposerFailure {
  accessibilityDenied,
  appUnavailable,
  composerUnavailable,
  insertionFailed,
  sendFailed,
};
// The texts the user reads.
std::string_view describe(ChatGPTForegroundComposerFailure failure);
using ChatGPTForegroundComposerError = core::Error<ChatGPTForegroundComposerFailure>;
template <class T>
using ChatGPTForegroundComposerResult = core::Expected<T, ChatGPTForegroundComposerError>;

// Where a foreground message goes: an existing thread or the new-task draft.
struct CodexMessageTargetExisting {
  static constexpr std::string_view caseName = "existing";
  std::string threadID;
  std::string title;
  friend bool operator==(const CodexMessageTargetExisting &, const CodexMessageTargetExisting &) = default;
};
struct CodexMessageTargetNewDraft {
  static constexpr std::string_view caseName = "newDraft";
  friend bool operator==(const CodexMessageTargetNewDraft &, const CodexMessageTargetNewDraft &) = default;
};
using CodexMessageTarget = std::variant<CodexMessageTargetExisting, CodexMessageTargetNewDraft>;

// One control beside the composer.
struct ComposerNavigationTarget {
  std::string id;    // stable: "reasoning", "permissions", ... or a fallback
  std::string title; // the label as shown, trimmed
  platform::AccessibilityElement element;
};

// The composer search recorded over the window.
using ChatGPTComposerSearchEvent = AccessibilitySearchEvent;

enum class ChatGPTComposerSearchFailure { notFrontmost, notTrusted, unavailable };

struct ChatGPTComposerFound {
  platform::AccessibilityElement application;
  platform::AccessibilityElement composer;
  pid_t processIdentifier = 0;
};

using ChatGPTComposerSearchResult = core::Expected<ChatGPTComposerFound, ChatGPTComposerSearchFailure>;

// A transcript that was pasted: the trimmed text, and whether the
// composer was read back holding it. Unverified still means that Command-V
// reached the process.
struct CodexPastedTranscript {
  std::string text;
  bool verified = false;
  friend bool operator==(const CodexPastedTranscript &, const CodexPastedTranscript &) = default;
};

// The control id for a normalised label, `index` being the number of
// controls accepted before it.
std::string composerNavigationTargetID(std::string_view normalizedLabel, std::string_view role,
                                       std::int64_t index);

// The visible composer of the desktop application and the controls beside
// it that composer navigation walks, as a client uses them.
class ChatGPTForegroundComposing {
public:
  using Navigation = core::Task<ChatGPTForegroundComposerResult<domain::AgentComposerNavigationSnapshot>>;
  virtual ~ChatGPTForegroundComposing() = default;
  virtual bool isCodexFrontmost() const = 0;
  virtual core::Task<ChatGPTForegroundComposerResult<CodexPastedTranscript>> pasteTranscript(std::string text) = 0;
  virtual ChatGPTForegroundComposerResult<void> postSubmitShortcut(bool useCommand) = 0;
  virtual const std::string &selectedNavigationTargetID() const = 0;
  virtual void setSelectedNavigationTargetID(std::string id) = 0;
  // A composer without the controls has none to walk: each fails with
  // `composerUnavailable`.
  virtual Navigation focusComposerControl(std::int64_t, std::optional<observability::ObservabilityTraceContext>) {
    co_return core::Unexpected(ChatGPTForegroundComposerError(ChatGPTForegroundComposerFailure::composerUnavailable));
  }
  virtual Navigation activateComposerControl(std::optional<observability::ObservabilityTraceContext>) {
    co_return core::Unexpected(ChatGPTForegroundComposerError(ChatGPTForegroundComposerFailure::composerUnavailable));
  }
  virtual Navigation closeComposerControl(std::optional<observability::ObservabilityTraceContext>) {
    co_return core::Unexpected(ChatGPTForegroundComposerError(ChatGPTForegroundComposerFailure::composerUnavailable));
  }
};

class ChatGPTForegroundComposerBridge final : public ChatGPTForegroundComposing {
public:
  static constexpr std::string_view bundleIdentifier = "com.openai.codex";
  static constexpr std::uint16_t returnKeyCode = 36;
  static constexpr std::uint16_t escapeKeyCode = 53;
  static constexpr std::uint16_t downArrowKeyCode = 125;
  static constexpr std::uint16_t upArrowKeyCode = 126;
  // How far one navigation may move: a controller's delta beyond this would
  // post that many keys on the main executor.
  static constexpr std::int64_t maximumNavigationDelta = 32;
  static constexpr core::Nanoseconds controlSettleDelay = std::chrono::milliseconds(120);
  static constexpr core::Nanoseconds focusPollInterval = std::chrono::milliseconds(30);
  static constexpr core::Nanoseconds focusPollLimit = std::chrono::milliseconds(500);
  // How long a pasted transcript is looked for in the composer after the
  // paste's settle, while the pasted text is still on the pasteboard.
  static constexpr core::Nanoseconds readBackPollInterval = std::chrono::milliseconds(30);
  static constexpr core::Nanoseconds readBackLimit = std::chrono::milliseconds(150);

  // The bundle identifier of the frontmost application, or none.
  using FrontmostBundleIdentifier = std::function<std::optional<std::string>()>;
  using TrustCheck = std::function<bool()>;
  // The running application's process, or none.
  using ApplicationLookup = std::function<std::optional<pid_t>()>;
  // Called on the main executor for every recorded search.
  using SearchRecorder = std::function<void(const ChatGPTComposerSearchEvent &)>;

  static FrontmostBundleIdentifier workspaceFrontmostBundleIdentifier(platform::Workspace &workspace);
  // The first running, not terminated application "com.openai.codex".
  static ApplicationLookup runningApplicationLookup(platform::Workspace &workspace);
  // Records through the process's shared diagnostics center, when one is
  // installed.
  static SearchRecorder sharedCenterRecorder();

  // The services, the paste sequence and the executor must outlive the
  // bridge and every task it returned.
  ChatGPTForegroundComposerBridge(FrontmostBundleIdentifier frontmostBundleIdentifier, TrustCheck accessibilityTrusted,
                                ApplicationLookup runningApplication, platform::AccessibilityService &accessibility,
                                platform::InputEventService &events, automation::PasteSequence &pastes,
                                core::Executor &mainExecutor, SearchRecorder recordSearch = sharedCenterRecorder(),
                                core::MonotonicClock clock = core::systemMonotonicClock());
  ~ChatGPTForegroundComposerBridge() override;
  ChatGPTForegroundComposerBridge(const ChatGPTForegroundComposerBridge &) = delete;
  ChatGPTForegroundComposerBridge &operator=(const ChatGPTForegroundComposerBridge &) = delete;

  bool isCodexFrontmost() const override;

  // Pastes the trimmed text into the frontmost Codex process in a turn of
  // the shared paste queue, checking inside the turn that Codex is in front.
  core::Task<ChatGPTForegroundComposerResult<CodexPastedTranscript>> pasteTranscript(std::string text) override;
  // Return, or Command-Return, to the frontmost Codex process.
  ChatGPTForegroundComposerResult<void> postSubmitShortcut(bool useCommand) override;
  // The visible composer of the focused Codex window. Only a window search
  // is recorded, with `trace`.
  ChatGPTComposerSearchResult
  findComposer(const std::optional<observability::ObservabilityTraceContext> &trace = std::nullopt);

  // The controls beside the composer. `delta` is clamped to
  // ±maximumNavigationDelta.
  Navigation
  focusComposerControl(std::int64_t delta,
                       std::optional<observability::ObservabilityTraceContext> trace = std::nullopt) override;
  Navigation
  activateComposerControl(std::optional<observability::ObservabilityTraceContext> trace = std::nullopt) override;
  Navigation
  closeComposerControl(std::optional<observability::ObservabilityTraceContext> trace = std::nullopt) override;

  const std::string &selectedNavigationTargetID() const override { return selectedNavigationTargetID_; }
  // The Codex service moves the selection back to "reasoning" when it
  // queues a task selection or a new task.
  void setSelectedNavigationTargetID(std::string id) override { selectedNavigationTargetID_ = std::move(id); }
  const std::string &lastInspectionDetail() const { return lastInspectionDetail_; }

  // For tests and diagnostics.
  bool hasCachedComposer() const { return cachedComposer_.has_value(); }
  bool hasCachedNavigationRoot() const { return cachedNavigationRoot_.has_value(); }
  const std::vector<ComposerNavigationTarget> &cachedNavigationTargets() const { return cachedNavigationTargets_; }

private:
  struct CachedComposer {
    pid_t processIdentifier = 0;
    platform::AccessibilityElement window;
    platform::AccessibilityElement composer;
  };
  struct NavigationTargets {
    ChatGPTComposerFound found;
    std::vector<ComposerNavigationTarget> targets;
  };
  using Snapshot = domain::AgentComposerNavigationSnapshot;

  bool isEditableText(const platform::AccessibilityElement &element);
  std::optional<platform::AccessibilityElement> focusedComposer(const platform::AccessibilityElement &application);
  ChatGPTForegroundComposerResult<NavigationTargets>
  navigationTargets(const std::optional<observability::ObservabilityTraceContext> &trace);
  std::vector<ComposerNavigationTarget> enumerateTargets(const platform::AccessibilityElement &root);
  bool cachedTargetsUsable();
  std::size_t currentTargetIndex(const std::vector<ComposerNavigationTarget> &targets) const;
  bool isFocused(const platform::AccessibilityElement &application, const platform::AccessibilityElement &element);
  core::Task<bool> focus(platform::AccessibilityElement application, platform::AccessibilityElement element);
  bool postKey(pid_t processIdentifier, std::uint16_t keyCode, bool command = false);
  bool readExpanded(const platform::AccessibilityElement &element);
  Snapshot snapshot(const ComposerNavigationTarget &target, std::size_t count);
  // Steps shared by activation and closing once the control has acted.
  Snapshot finishOnTarget(NavigationTargets acted, std::size_t actedIndex, std::string_view detailPrefix,
                          std::string_view openDetailPrefix,
                          const std::optional<observability::ObservabilityTraceContext> &trace);
  void recordSearch(bool accepted, const automation::AccessibilitySemanticSearchResult &search,
                    const std::optional<observability::ObservabilityTraceContext> &trace);

  FrontmostBundleIdentifier frontmostBundleIdentifier_;
  TrustCheck accessibilityTrusted_;
  ApplicationLookup runningApplication_;
  platform::AccessibilityService &accessibility_;
  platform::InputEventService &events_;
  automation::PasteSequence &pastes_;
  core::Executor &mainExecutor_;
  SearchRecorder recordSearch_;
  automation::AccessibilitySemanticFinder finder_;
  // Kept for the host's own diagnostics of this channel; nothing is
  // reported through it yet.
  observability::ObservabilityLog logger_{observability::ObservabilityDomain::codex, "codex.accessibility"};
  std::string selectedNavigationTargetID_ = "reasoning";
  std::optional<CachedComposer> cachedComposer_;
  std::optional<platform::AccessibilityElement> cachedNavigationRoot_;
  std::vector<ComposerNavigationTarget> cachedNavigationTargets_;
  std::string lastInspectionDetail_ = "not inspected";
  // Cleared when the bridge goes, so that a task resuming after a wait
  // knows not to touch it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace vesk::clients
