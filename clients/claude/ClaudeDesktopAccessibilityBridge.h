#pragma once

// The one way the Claude client reaches Claude Desktop on this computer: it
// reads and presses Claude Desktop's interface elements through
// Accessibility, posts keys to Claude Desktop's process (never to the
// system's stream), opens its deep links, and launches or activates it.
//
// Threads: everything runs on the main executor. The caches and the
// navigation fields below are touched there only, so nothing is locked.
// The commands are core::Tasks awaited from the main executor; they
// suspend only at their waits on that executor's clock, at the launch's
// completion and at what they await.
//
// Cancellation: a command follows core::Task. Once its stop token is
// stopped, its next wait ends the command with `cancelled`; nothing after
// that wait runs, and the command's awaiter decides what is left to do.
//
// Lifetime: the services and the executor must outlive the bridge. A
// command still suspended when the bridge goes touches nothing of it when
// it resumes and fails with `actionFailed`.
//
// The four platform functions and the nine replacement hooks are fields a
// caller may set; the host leaves every hook unset. An operation with a
// hook calls it, when set, in place of its own Accessibility and key work.

#include <array>
#include <chrono>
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
#include "automation/InputInjector.h"
#include "automation/PasteSequence.h"
#include "clients/AccessibilitySearch.h"
#include "clients/claude/ClaudeDesktopControlError.h"
#include "clients/claude/ClaudeDesktopSearchReport.h"
#include "clients/claude/ClaudeDesktopValueTypes.h"
#include "core/Executor.h"
#include "core/Task.h"
#include "core/Time.h"
#include "domain/AgentModelDescriptor.h"
#include "domain/ClaudeAction.h"
#include "domain/DictationAction.h"
#include "observability/ObservabilityCenter.h"
#include "platform/accessibility/Accessibility.h"
#include "platform/input/InputEvents.h"
#include "platform/workspace/URLOpener.h"
#include "platform/workspace/Workspace.h"

namespace vesk::clients {

// Why a paste into Claude's composer failed: the bridge's own error, or the
// dictation failure `noPendingTranscript` for a blank text.
using ClaudePasteError = std::variant<ClaudeDesktopBridgeError, domain::DictationActionFailure>;
using ClaudePasteResult = core::Expected<dictation::ClaudeTranscriptPreparation, ClaudePasteError>;

// Opens one of Claude Desktop's links; a refusal is desktopMissing with the
// desktop's sentence why as its detail, where the desktop gives one.
ClaudeDesktopResult<void> openLink(const platform::URLOpener &open, std::string_view url);

class ClaudeDesktopAccessibilityBridge {
public:
  static constexpr std::string_view bundleIdentifier = "com.anthropic.claudefordesktop";

  // The keys the bridge posts, by virtual key code.
  static constexpr std::uint16_t returnKeyCode = 36;
  static constexpr std::uint16_t escapeKeyCode = 53;
  // With Control, the next task; with Control and Shift, the previous one.
  static constexpr std::uint16_t tabKeyCode = 48;
  // With Command, paste.
  static constexpr std::uint16_t vKeyCode = 9;
  // With Command, session slots 0 to 5 (the digits 1 to 6).
  static constexpr std::array<std::uint16_t, 6> slotKeyCodes{18, 19, 20, 21, 23, 22};

  // Bringing Claude Desktop forward: after an accepted activation it is
  // checked at once and then after each pause, this many times in all,
  // before it is launched instead; after a launch, the same with longer
  // pauses, before the command gives up.
  static constexpr core::Nanoseconds activationCheckInterval = std::chrono::milliseconds(25);
  static constexpr int activationChecks = 12;
  static constexpr core::Nanoseconds launchCheckInterval = std::chrono::milliseconds(50);
  static constexpr int launchChecks = 10;
  // How far pressNearestAncestor walks up.
  static constexpr int ancestorPressLimit = 10;
  // How far the main pane's walk from the composer goes up.
  static constexpr int mainPaneWalkLimit = 20;
  // How many elements focusedMenu examines, the focused one first.
  static constexpr int focusedMenuWalkLimit = 12;
  // How many roots the popups are searched from, the composer first.
  static constexpr int popupRootLimit = 8;
  // After a paste's settle, the composer's text is read this often, for at
  // most this long, until it holds the pasted text.
  static constexpr core::Nanoseconds pasteReadBackInterval = std::chrono::milliseconds(50);
  static constexpr core::Nanoseconds pasteReadBackLimit = std::chrono::seconds(1);

  // "claude://claude.ai/new", the new chat that voice chat starts in.
  static const std::string &newChatURL();

  using TraceContext = std::optional<observability::ObservabilityTraceContext>;

  // The platform functions.
  using TrustCheck = std::function<bool()>;
  // The frontmost application's bundle identifier; none when there is none.
  using FrontmostBundleIdentifier = std::function<std::optional<std::string>()>;
  // Claude Desktop's process; none when it does not run.
  using ApplicationLookup = std::function<std::optional<pid_t>()>;
  // Opens a link (platform/workspace/URLOpener.h); a refusal fails with
  // desktopMissing, the desktop's sentence why as its detail.
  using URLOpener = platform::URLOpener;

  // The replacement hooks.
  // The sidebar's task titles top to bottom for the session titles given.
  using SidebarTaskTitleProvider =
      std::function<std::optional<std::vector<std::string>>(const std::vector<std::string> &sessionTitles)>;
  using SessionSlotInvoker = std::function<core::Task<ClaudeDesktopResult<void>>(std::int64_t slotIndex)>;
  using VisibleComposerTargetProvider = std::function<std::optional<ClaudeComposerTarget>()>;
  using VisibleComposerTargetPreparer = std::function<core::Task<ClaudeDesktopResult<ClaudeComposerTarget>>()>;
  using VisibleComposerSubmitter =
      std::function<core::Task<ClaudeDesktopResult<std::string>>(std::optional<ClaudeComposerTarget> target)>;
  using ComposerReturnKeyPoster = std::function<bool(std::uint16_t keyCode, pid_t processIdentifier)>;
  using ApprovalKeyPoster =
      std::function<bool(std::uint16_t keyCode, std::uint64_t eventFlags, pid_t processIdentifier)>;
  using AsyncCommand = std::function<core::Task<ClaudeDesktopResult<void>>()>;

  // Records through the process's shared diagnostics center, when one is
  // installed, in the claude domain.
  static AccessibilitySearchRecorder sharedCenterRecorder();

  // The platform functions default to these services: trust without a
  // prompt, the workspace's frontmost application, the first running
  // Claude Desktop that has not terminated, and the workspace's URL
  // opening. Search reports reach `recordSearch` on `mainExecutor`.
  // Pastes take turns with the host's other pastes through `pastes`, which
  // must outlive every paste.
  ClaudeDesktopAccessibilityBridge(platform::AccessibilityService &accessibility,
                                   platform::InputEventService &events, platform::Workspace &workspace,
                                   core::Executor &mainExecutor, automation::PasteSequence &pastes,
                                   AccessibilitySearchRecorder recordSearch = sharedCenterRecorder());
  ~ClaudeDesktopAccessibilityBridge();
  ClaudeDesktopAccessibilityBridge(const ClaudeDesktopAccessibilityBridge &) = delete;
  ClaudeDesktopAccessibilityBridge &operator=(const ClaudeDesktopAccessibilityBridge &) = delete;

  // ---- Bringing Claude Desktop forward --------------------------------
  // Returns at once when Claude Desktop runs and is in front. Otherwise
  // asks the running instance to activate with all its windows and waits
  // for it to come forward; an instance that refuses, does not come
  // forward in time or does not run is launched (opened without a new
  // instance), and waited for again. Fails with `desktopMissing` when it
  // is not installed, with the workspace's own error when the launch
  // fails, and with `actionFailed` when it never comes forward.
  core::Task<ClaudeDesktopResult<void>> activateClaude();

  // ---- Element operations ---------------------------------------------
  // "AXPress" when the element lists it and it succeeds, else "AXPick"
  // when the element lists that; whether one was performed.
  bool pressElement(const platform::AccessibilityElement &element);
  // pressElement on each ancestor up "AXParent", nearest first, at most
  // ancestorPressLimit of them; true at the first success.
  bool pressNearestAncestor(const platform::AccessibilityElement &element);
  // Presses the element or its nearest pressable ancestor; failing that,
  // focuses it (the application's "AXFocusedUIElement", else the element's
  // "AXFocused") and posts Return to the process. False, and nothing
  // posted, when it can neither be pressed nor focused.
  bool activateElement(const platform::AccessibilityElement &element,
                       const platform::AccessibilityElement &application, pid_t processIdentifier);
  // The attribute as a Bool: a Bool as it is, a number by whether it is
  // non-zero, a text trimmed and lower-cased when it is "1", "true" or
  // "yes" (true) or "0", "false" or "no" (false). None for any other text,
  // any other type, or no value.
  static std::optional<bool> boolAttribute(platform::AccessibilityService &accessibility,
                                           const platform::AccessibilityElement &element,
                                           std::string_view attribute);

  // ---- Window context and the visible composer ------------------------
  // Claude's window with its composer: the cached context while its
  // process, window and composer text element hold; else a new one, from
  // the focused element upwards or one search of the window's lower half
  // (recorded as "composer" under `trace`). Sets "AXManualAccessibility"
  // on every call. None without a process, a window or one composer.
  std::optional<WindowContext> windowContext(const TraceContext &trace = std::nullopt);
  // Which task's composer is on screen, and the composer's state, while
  // Claude Desktop is in front and Accessibility is trusted; stores the
  // context it used.
  std::optional<ClaudeVisibleComposerInspection> inspectVisibleComposer(const TraceContext &trace = std::nullopt);
  // The task named by the URL carrier's "AXURL", looking the carrier up
  // (and storing it) when the context has none; `newTask` without one.
  ClaudeComposerTarget composerTarget(WindowContext &context);
  // The session id of a "claude.ai" URL: the path component after the
  // first "epitaxy".
  static std::optional<std::string> sessionIDFromURL(std::string_view url);
  // Pastes the trimmed text into the composer in the host's paste turn,
  // bringing Claude Desktop forward first when `activate` (else it must be
  // in front). `isVerified` tells whether the composer was seen holding the
  // text before the user's pasteboard contents went back.
  core::Task<ClaudePasteResult> pasteText(std::string text, bool activate);

  // ---- Composer popups and state --------------------------------------
  // The open menu of Claude: the focused element or one of its ancestors
  // with the role "AXMenu", at most focusedMenuWalkLimit examined.
  std::optional<platform::AccessibilityElement> focusedMenu();
  // The permission, model and effort popups among popups in search order:
  // the last whose text holds "effort", the one before it, and the last
  // mode-bearing one before that (which may be missing).
  std::optional<ClaudeComposerPopups> identifyComposerPopups(const std::vector<platform::AccessibilityElement> &popups);
  // The context's popups while the model and effort popups still are
  // popups; else searched from the composer upwards (never from the
  // window), storing the root, the fast-mode indicator and the three title
  // lists in the context, or clearing them all.
  std::optional<ClaudeComposerPopups> locateComposerPopups(WindowContext &context);
  // The titles the popup and Claude's open menu offer, as shown, each once.
  std::vector<std::string> popupOptionTitles(const std::optional<platform::AccessibilityElement> &popup);
  // The composer's model, effort and permission texts, fast mode and title
  // lists; none without popups.
  std::optional<ClaudeDesktopComposerState> composerState(WindowContext &context);

  // ---- Caches and navigation ------------------------------------------
  // Empties the sidebar cache, allows the next discovery at once, and
  // drops the cached window context's sidebar (keeping the rest).
  void resetSidebarCache();
  // The published navigation state while `session` is open: its options'
  // titles, and as title "Effort: " and the slider's value description
  // (its help when it has none), the selected option's title, or else the
  // control's title.
  domain::AgentComposerNavigationSnapshot navigationSnapshot(const ClaudeOpenNavigationSession &session,
                                                             std::optional<std::int64_t> selectedOptionIndex);

  // ---- Search diagnostics ---------------------------------------------
  // Posts the report's recording, under the caller's trace, to the main
  // executor and returns at once: a search never waits for its record.
  void reportSearch(const ClaudeDesktopSearchReport &report, const TraceContext &trace);
  // Reports the voice start's tally under "voice.start": its metrics summed
  // over every lookup that gave a result, the outcome of the last such
  // lookup, and whether voice mode started. A tally of no attempts reports
  // nothing.
  void reportVoiceStartSearch(const automation::AccessibilitySearchMetrics &summed,
                              automation::AccessibilitySearchOutcome lastOutcome, bool succeeded,
                              const TraceContext &trace);

  // ---- Sidebar rows and task navigation (ClaudeDesktopSidebar.cpp) -----
  // A discovery that found no row blocks the next one this long.
  static constexpr core::Nanoseconds sidebarDiscoveryBackOff = std::chrono::seconds(10);
  // The sidebar toggle's and the task navigation's confirmation: checked
  // at once and then after each pause, this many times in all.
  static constexpr int confirmationChecks = 20;
  static constexpr core::Nanoseconds confirmationInterval = std::chrono::milliseconds(50);
  // The wait for a session's composer: a pause before each check, and two
  // matching checks in a row within this many.
  static constexpr int visibleSessionChecks = 12;
  static constexpr core::Nanoseconds visibleSessionInterval = std::chrono::milliseconds(50);

  // A cached row that still reads: the session title it names (as the
  // caller gave it), its frame and its place in the discovery.
  struct ResolvedSidebarRow {
    std::string title;
    platform::AccessibilityRect frame;
    std::int64_t discoveryOrder = 0;
  };

  // The titles of the sidebar's task rows, top to bottom, for the session
  // titles given in record order: from the cached rows while they resolve,
  // else from a new discovery (only while Claude Desktop is in front, and
  // not within sidebarDiscoveryBackOff of one that found nothing). None
  // when the sidebar cannot be read; empty for no titles.
  std::optional<std::vector<std::string>> sidebarRows(const std::vector<std::string> &sessionTitles);
  // The discovery: the window's "sidebar" and at most six task rows in it,
  // each naming a title; both searches recorded.
  std::vector<CachedSidebarRow> searchSidebar(pid_t processIdentifier, const std::vector<std::string> &sessionTitles);
  // The cached rows that still read and name a title, in screen order.
  std::vector<ResolvedSidebarRow> resolvedSidebarRows(const std::vector<std::string> &sessionTitles);
  // The title a row's label names: equal normal forms, or the label ending
  // in a space and the title ("pinned fix the build"); of several, the
  // longest normal form, then the earliest.
  static std::optional<std::string> matchingSidebarTitle(std::string_view label,
                                                         const std::vector<std::string> &sessionTitles);

  // Whether Claude's window shows a button with this label.
  bool labelledButtonExists(std::string_view label, const TraceContext &trace = std::nullopt);
  // Presses the first control of the main pane labelled with one of the
  // labels, in their order (the control, else its nearest pressable
  // ancestor); whether one was pressed.
  bool pressFirstLabelledControl(const std::vector<std::string> &labels, const TraceContext &trace = std::nullopt);
  // Shows or hides the sidebar and waits until the other toggle label
  // shows: "Sidebar hidden" or "Sidebar shown". Claude Desktop must have
  // been brought forward first (activateClaude); toggleSidebar does both.
  core::Task<ClaudeDesktopResult<std::string>> runSidebarToggle(TraceContext trace = std::nullopt);
  // Control-Tab (forward) or Control-Shift-Tab, confirmed by a change of
  // the visible composer: "Next Claude task" or "Previous Claude task".
  core::Task<ClaudeDesktopResult<std::string>> navigateTask(bool forward, TraceContext trace = std::nullopt);
  // Command and the slot's digit (slots 0 to 5); with an expected session,
  // then waits for its composer.
  core::Task<ClaudeDesktopResult<void>> selectSessionSlot(std::int64_t slotIndex,
                                                          std::optional<std::string> expectedSessionID,
                                                          TraceContext trace = std::nullopt);
  // Until the visible composer shows the session at two checks in a row;
  // `sessionUnavailable` when it does not within visibleSessionChecks.
  core::Task<ClaudeDesktopResult<void>> waitForVisibleSession(std::string sessionID,
                                                              TraceContext trace = std::nullopt);
  // The time the discovery back-off follows.
  core::WallClock wallClock = core::systemWallClock();

  // ---- Composer controls, navigation and actions ----------------------
  // The shortcuts, with Command and Shift, that open the model menu, the
  // effort control and the permission menu.
  static constexpr std::uint16_t modelControlKeyCode = 34;
  static constexpr std::uint16_t effortControlKeyCode = 14;
  static constexpr std::uint16_t permissionControlKeyCode = 46;
  // The event flag of Command, as the approval key poster receives it.
  static constexpr std::uint64_t commandEventFlag = 0x100000;
  // Opening a control: the pause after the Escape, and the attempts to read
  // the opened control with the pause after each failed one.
  static constexpr core::Nanoseconds controlDismissSettle = std::chrono::milliseconds(25);
  static constexpr int controlOpenAttempts = 20;
  static constexpr core::Nanoseconds controlOpenAttemptInterval = std::chrono::milliseconds(25);
  // A chosen option or permission mode is looked for this often, at once
  // and after each pause.
  static constexpr int selectionChecks = 10;
  static constexpr core::Nanoseconds selectionCheckInterval = std::chrono::milliseconds(50);
  // How far one navigation may move: a controller's delta beyond this would
  // step the slider that many times on the main executor.
  static constexpr std::int64_t maximumNavigationDelta = 32;
  // After the new-task link, the visible composer is checked at once and
  // after each pause, this many times in all.
  static constexpr int newTaskChecks = 20;
  static constexpr core::Nanoseconds newTaskCheckInterval = std::chrono::milliseconds(100);
  // The pause after the Escape that readies the composer.
  static constexpr core::Nanoseconds preparationSettle = std::chrono::milliseconds(50);
  // Fast mode: the pauses after the Escape and after the model menu's
  // shortcut.
  static constexpr core::Nanoseconds fastModeDismissSettle = std::chrono::milliseconds(25);
  static constexpr core::Nanoseconds fastModeMenuSettle = std::chrono::milliseconds(75);

  // "claude://code/new", the composer of a new Claude Code task.
  static const std::string &newTaskURL();

  // The composer's popups as controls: "model", "reasoning", then
  // "permissions" when that popup shows, titled by their trimmed texts.
  // Fails with `accessibilityDenied` without trust and `composerUnavailable`
  // without a process, a window context or popups; stores the context.
  ClaudeDesktopResult<std::vector<ClaudeComposerNavigationTarget>>
  composerNavigationTargets(const TraceContext &trace = std::nullopt);
  // Whether the composer now shows the option: "permissions" by the mode
  // the permission popup and the title name (two missing modes are equal),
  // "model" by the model popup's text, "reasoning" by the effort popup's
  // text without "Effort:"; false for any other id or when nothing can be
  // read. Stores the context it built.
  bool isComposerSelectionApplied(std::string_view targetID, std::string_view optionTitle,
                                  const TraceContext &trace = std::nullopt);
  // Dismisses any open menu, posts the control's shortcut and reads what
  // opened: the effort slider, or the options of the control's menu with
  // the current choice marked. Presses nothing. Fails with
  // `composerNavigationUnavailable` without a process or when nothing
  // opened in controlOpenAttempts attempts, and with `actionFailed` for an
  // unknown id or a refused shortcut.
  core::Task<ClaudeDesktopResult<ClaudeOpenNavigationSession>>
  openComposerControl(std::string targetID, ClaudeComposerTarget target, TraceContext trace = std::nullopt);
  // The selectable rows of the containers, each container read on its own,
  // then the first of every title (in normal form) kept.
  std::vector<ClaudeMenuOption> menuOptions(const std::vector<platform::AccessibilityElement> &containers);
  // The selectable rows of the root and its descendants.
  std::vector<ClaudeMenuOption> menuOptionsUnder(const platform::AccessibilityElement &root);
  // The row as an option, or none: menus, popups and static texts, hidden
  // and disabled rows, credit notices, the menu's headings and fast-mode
  // items, untitled rows and titles already in `seen` (normal forms, to
  // which the row's is added) are none.
  std::optional<ClaudeMenuOption> menuOption(const platform::AccessibilityElement &element,
                                             std::vector<std::string> &seen);

  // Moves the highlight of the open menu by `delta` (wrapping), or steps
  // the effort slider; `delta` is first clamped to ±maximumNavigationDelta.
  core::Task<ClaudeDesktopResult<domain::AgentComposerNavigationSnapshot>> navigateComposer(std::int64_t delta);
  // Confirms the open control when it is `targetID`'s (the named option,
  // else the highlighted one, or closes the slider); otherwise opens it,
  // and when `optionTitle` is given chooses that option (or steps the
  // slider to it) at once.
  core::Task<ClaudeDesktopResult<domain::AgentComposerNavigationSnapshot>>
  activateComposerControl(std::string targetID, std::optional<std::string> optionTitle,
                          TraceContext trace = std::nullopt);
  // Closes the open control with Escape, or answers the last one closed.
  core::Task<ClaudeDesktopResult<domain::AgentComposerNavigationSnapshot>> cancelComposerControl();

  // The sidebar command: brings Claude Desktop forward (its failure ends
  // the command), then runs the sidebar toggle and answers its text.
  core::Task<ClaudeDesktopResult<std::string>> toggleSidebar(TraceContext trace = std::nullopt);
  // Posts Return into Claude's composer; "Return sent to Claude", or the
  // submitter hook's text when that is set (it replaces everything).
  core::Task<ClaudeDesktopResult<std::string>> submitComposer();
  // Posts Return while Claude Desktop is in front, activating nothing.
  core::Task<ClaudeDesktopResult<void>> submitFrontmostComposer();
  // Command-Return or Escape to Claude's process, without activating it.
  core::Task<ClaudeDesktopResult<void>> respondToApproval(domain::ClaudeApprovalDecision decision);
  // Opens the new-task link and waits for the new task's composer.
  core::Task<ClaudeDesktopResult<void>> openNewTask(TraceContext trace = std::nullopt);
  // Dismisses menus, drops the open control and names the composer shown.
  core::Task<ClaudeDesktopResult<ClaudeComposerTarget>> prepareVisibleComposerTarget(TraceContext trace =
                                                                                         std::nullopt);
  // Chooses the permission popup's option titled `title` (in normal form)
  // and waits for the popup to show its mode. No control is open after it,
  // whatever its end.
  core::Task<ClaudeDesktopResult<void>> setPermissionMode(std::string title, ClaudeComposerTarget target,
                                                          TraceContext trace = std::nullopt);
  // Presses the model menu's Fast mode item. With `wanted`, a mode already
  // in that state is left as it is (the menu closed, nothing pressed).
  core::Task<ClaudeDesktopResult<void>> toggleFastMode(std::optional<bool> wanted = std::nullopt,
                                                       TraceContext trace = std::nullopt);

  // ---- Voice chat (ClaudeDesktopVoiceChat.cpp) ------------------------
  // How long the start waits for the new chat's "Chat" radio button, and
  // then for it to read selected once pressed.
  static constexpr core::Nanoseconds chatModeWait = std::chrono::seconds(2);
  static constexpr core::Nanoseconds chatSelectedWait = std::chrono::milliseconds(500);
  // The attempts to press "Use voice mode": the pause after a lookup that
  // found no single button, the window in which a press is confirmed, and
  // the last wait after the final press.
  static constexpr int voiceStartAttempts = 5;
  static constexpr core::Nanoseconds voiceLookupPause = std::chrono::milliseconds(100);
  static constexpr core::Nanoseconds voiceConfirmationWindow = std::chrono::milliseconds(100);
  static constexpr core::Nanoseconds voiceFinalWait = std::chrono::seconds(1);
  // Every voice search's bounds, and how many elements the walk from the
  // focus up to the new-chat page examines.
  static constexpr std::int64_t voiceSearchDepth = 18;
  static constexpr std::int64_t voiceSearchVisits = 512;
  static constexpr int newChatRootWalkLimit = 32;
  // Between two passes of a polling wait: a pause on the main executor's
  // clock, so that the executor's other work runs and the clock moves.
  static constexpr core::Nanoseconds voicePollPause = std::chrono::milliseconds(5);

  // Stops voice chat with Escape when the last command started it, else
  // starts it (`nextVoiceActionIsStop`, which follows the commands, never
  // Claude Desktop). The starter hook, when set, replaces all of it. Fails
  // with `accessibilityDenied` without trust, `desktopMissing` when the
  // new-chat link is refused and `voiceChatUnavailable` otherwise.
  core::Task<ClaudeDesktopResult<void>> toggleVoiceChat(TraceContext trace = std::nullopt);
  // Opens the new chat, selects its Chat mode and starts voice mode.
  core::Task<ClaudeDesktopResult<void>> startVoiceChat(TraceContext trace);
  // Waits for the one "Chat" radio button (reported as "voice.chat") and,
  // unless it reads selected, presses it and waits for it to.
  core::Task<ClaudeDesktopResult<void>> selectChatMode(TraceContext trace);
  // Whether the one "Chat" radio button reads selected within `timeout`
  // (reported as "voice.chatSelected").
  core::Task<bool> waitForChatSelected(core::Nanoseconds timeout, TraceContext trace);
  // Presses "Use voice mode" until voice mode shows, in voiceStartAttempts
  // attempts; the attempts' searches are reported together as "voice.start".
  core::Task<bool> startVoiceMode(TraceContext trace);
  // The one search for an element of this role and label inside the
  // new-chat page that holds the focus; none when no search could run.
  std::optional<automation::AccessibilitySemanticSearchResult> findNewChatElement(std::string_view role,
                                                                                  std::string_view title);
  // The focused element or the nearest of its ancestors whose "AXURL" is
  // the new chat's page; none at the window or after newChatRootWalkLimit.
  std::optional<platform::AccessibilityElement> newChatRoot(const platform::AccessibilityElement &focused,
                                                            const platform::AccessibilityElement &window);
  // Whether Claude's window shows the button that ends voice mode.
  bool isVoiceModeActive();
  core::Task<bool> waitForVoiceModeActive(core::Nanoseconds timeout);

  // ---- Platform functions ---------------------------------------------
  TrustCheck accessibilityTrusted;
  FrontmostBundleIdentifier frontmostBundleIdentifier;
  ApplicationLookup runningApplication;
  URLOpener urlOpener;

  // ---- Replacement hooks (unset: the bridge does the work itself) -----
  // Replaces the whole sidebar reading.
  SidebarTaskTitleProvider sidebarTaskTitleProvider;
  // Replaces the keyboard selection of a session slot.
  SessionSlotInvoker sessionSlotInvoker;
  // Replaces the reading of the visible composer's target.
  VisibleComposerTargetProvider visibleComposerTargetProvider;
  // Replaces the preparation of the visible composer before a settings
  // change.
  VisibleComposerTargetPreparer visibleComposerTargetPreparer;
  // Replaces the submission of the composer.
  VisibleComposerSubmitter visibleComposerSubmitter;
  // Replaces the posting of Return into the composer.
  ComposerReturnKeyPoster composerReturnKeyPoster;
  // Replaces the posting of the approval keys.
  ApprovalKeyPoster approvalKeyPoster;
  // Replaces the fast-mode toggle.
  AsyncCommand fastModeToggler;
  // Replaces the whole voice command.
  AsyncCommand voiceChatStarter;

  // ---- State the operations share (main executor only) ----------------
  observability::ObservabilityLog logger{observability::ObservabilityDomain::claude, "claude.accessibility"};
  // The composer control that composer navigation starts from.
  std::string selectedNavigationTargetID = "reasoning";
  // The composer menu or slider that navigation has open, and its
  // highlighted option.
  std::optional<ClaudeOpenNavigationSession> openNavigationSession;
  std::optional<std::int64_t> selectedNavigationOptionIndex;
  // The sidebar rows the last discovery found, the normalised and sorted
  // session titles they were found for, and the process they belong to.
  std::vector<CachedSidebarRow> cachedSidebarRows;
  std::vector<std::string> cachedSidebarCandidates;
  std::optional<pid_t> cachedSidebarProcessIdentifier;
  // No discovery runs before this, after one that found nothing.
  core::Date sidebarDiscoveryRetryAfter = core::distantPast();
  // The last window context, reused while it stays valid.
  std::optional<WindowContext> cachedWindowContext;
  // Whether the next voice command stops voice chat.
  bool nextVoiceActionIsStop = false;

private:
  // ---- Composer controls ----------------------------------------------
  // One reading of what a control's shortcut opened; none when nothing did.
  std::optional<ClaudeOpenNavigationSession>
  readOpenedControl(const std::string &targetID, const ClaudeComposerTarget &target,
                    const std::optional<platform::AccessibilityElement> &listedPopup, const TraceContext &trace);
  // The awaited activation's failure, or `actionFailed` when it did not
  // end or the bridge went while it ran; none when Claude Desktop came
  // forward.
  static std::optional<ClaudeDesktopBridgeError>
  activationFailure(core::TaskResult<ClaudeDesktopResult<void>> &activated, bool bridgeAlive);
  // Forgets the open control and its highlight.
  void closeNavigationSession();
  // Presses the open control's option, waits for the composer to show it
  // and closes the control; the control stays open when that fails.
  core::Task<ClaudeDesktopResult<domain::AgentComposerNavigationSnapshot>>
  confirmNavigationOption(ClaudeMenuOption option, TraceContext trace);
  // Closes the open slider with Escape and answers its last title.
  ClaudeDesktopResult<domain::AgentComposerNavigationSnapshot> closeNavigationSlider();
  // Steps the open slider, one action at a time, until its value text is
  // `title`; closes it either way.
  ClaudeDesktopResult<domain::AgentComposerNavigationSnapshot> stepNavigationSlider(std::string_view title);

  bool isClaudeFrontmost() const;
  // To Claude Desktop's process only, never to the system's stream.
  bool postKey(const automation::InjectedKeyStroke &stroke, pid_t processIdentifier);
  // After a paste: whether the window context's composer comes to hold the
  // text within pasteReadBackLimit.
  core::Task<bool> readBackPaste(std::shared_ptr<bool> alive, std::string text);

  platform::AccessibilityService &accessibility_;
  platform::InputEventService &events_;
  platform::Workspace &workspace_;
  core::Executor &mainExecutor_;
  automation::PasteSequence &pastes_;
  AccessibilitySearchRecorder recordSearch_;
  // Cleared when the bridge goes, so that a command resuming after a wait
  // knows not to touch it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace vesk::clients
