/*
 * Brings Claude Desktop to the front and operates its controls through the accessibility API.
 * Activation asks a running process first, falls back to launching the app, and both ways poll
 * until Claude is frontmost. A control is pressed by the gentlest means that works: its own
 * action, then an ancestor's, then keyboard focus and Return. Other helpers read loosely typed
 * attributes, describe an open menu, clear the sidebar cache and hand search reports to the main
 * executor. Waiting coroutines share a flag with the destructor and must check it after each wait
 * before they touch a member.
 */
#include "clients/claude/ClaudeDesktopAccessibilityBridge.h"

#include <algorithm>
#include <utility>

#include "automation/AccessibilityElementOperations.h"
#include "core/Unicode.h"

namespace vesk::clients {

using platform::AccessibilityElement;
using platform::AccessibilityValue;
using Failure = ClaudeDesktopControlFailure;

const std::string &ClaudeDesktopAccessibilityBridge::newChatURL() {
  static const std::string url = "claude://claude.ai/new";
  return url;
}

AccessibilitySearchRecorder ClaudeDesktopAccessibilityBridge::sharedCenterRecorder() {
  return sharedCenterAccessibilitySearchRecorder(observability::ObservabilityDomain::claude);
}

// The lambdas capture the accessibility service and the workspace by reference, so both must
// outlive the bridge.
ClaudeDesktopAccessibilityBridge::ClaudeDesktopAccessibilityBridge(platform::AccessibilityService &accessibility,
                                                                   platform::InputEventService &events,
                                                                   platform::Workspace &workspace,
                                                                   core::Executor &mainExecutor,
                                                                   automation::PasteSequence &pastes,
                                                                   AccessibilitySearchRecorder recordSearch)
    : accessibilityTrusted([&accessibility] { return accessibility.isProcessTrusted(); }),
      frontmostBundleIdentifier([&workspace]() -> std::optional<std::string> {
        // Empty both when no application is in front and when the one in front has no bundle
        // identifier; either way isClaudeFrontmost() answers false.
        auto frontmost = workspace.frontmostApplication();
        return frontmost ? frontmost->bundleIdentifier : std::nullopt;
      }),
      runningApplication(runningApplicationProcessLookup(workspace, std::string(bundleIdentifier))),
      urlOpener(platform::workspaceURLOpener(workspace)),
      accessibility_(accessibility), events_(events), workspace_(workspace), mainExecutor_(mainExecutor),
      pastes_(pastes), recordSearch_(std::move(recordSearch)) {}

// An empty opener counts as a refusal. Every refusal becomes desktopMissing, with the opener's
// reason as its detail when it gave one.
ClaudeDesktopResult<void> openLink(const platform::URLOpener &open, std::string_view url) {
  auto opened = open ? open(url) : platform::URLOpening(core::Unexpected(platform::URLRefusal{}));
  if (!opened)
    return core::fail(ClaudeDesktopControlFailure::desktopMissing, opened.error().reason.value_or(""));
  return {};
}

// Waiting coroutines hold their own reference to the flag, so they can still read it once the
// bridge is gone.
ClaudeDesktopAccessibilityBridge::~ClaudeDesktopAccessibilityBridge() { *alive_ = false; }

bool ClaudeDesktopAccessibilityBridge::isClaudeFrontmost() const {
  return frontmostBundleIdentifier() == bundleIdentifier;
}

core::Task<ClaudeDesktopResult<void>> ClaudeDesktopAccessibilityBridge::activateClaude() {
  // The bridge may go while this waits; `alive` says so without touching it.
  std::shared_ptr<bool> alive = alive_;
  const std::optional<pid_t> process = runningApplication();
  if (process && isClaudeFrontmost())
    co_return ClaudeDesktopResult<void>{};

  // A refused activation goes straight to the launch.
  if (process && workspace_.activate(*process, platform::activationOptions::activateAllWindows)) {
    // The first check comes without a delay, so n checks wait n - 1 intervals at most. Running out
    // of checks is no failure yet: control falls through to the launch.
    for (int check = 1; check <= activationChecks; ++check) {
      if (check > 1) {
        co_await core::delay(activationCheckInterval);
        // Must come before isClaudeFrontmost(), which reads members of a bridge that may have been
        // destroyed during the delay.
        if (!*alive)
          co_return core::fail(Failure::actionFailed);
      }
      if (isClaudeFrontmost())
        co_return ClaudeDesktopResult<void>{};
    }
  }

  const std::optional<std::filesystem::path> url = workspace_.urlForApplication(bundleIdentifier);
  if (!url)
    co_return core::fail(Failure::desktopMissing);
  platform::OpenConfiguration configuration;
  configuration.activates = true;
  // Without a new instance, opening an app that already runs brings that one forward, which is
  // what the fallback from a refused activation needs.
  configuration.createsNewApplicationInstance = false;
  using Opened = core::Expected<std::optional<platform::RunningApplication>, platform::WorkspaceError>;
  // Takes the workspace by reference and the rest by value, and not `this`, so the callback itself
  // never reaches into the bridge.
  core::AwaitCallback<Opened>::Begin open = [&workspace = workspace_, url = *url,
                                            configuration](std::function<void(Opened)> done) {
    workspace.openApplication(url, configuration, std::move(done));
  };
  Opened opened = co_await core::awaitCallback<Opened>(std::move(open));
  if (!*alive)
    co_return core::fail(Failure::actionFailed);
  if (!opened)
    co_return core::Unexpected<ClaudeDesktopBridgeError>(std::move(opened).error());

  // A finished open does not mean that the window is in front yet, so the same polling follows,
  // with limits of its own for a launch.
  for (int check = 1; check <= launchChecks; ++check) {
    if (check > 1) {
      co_await core::delay(launchCheckInterval);
      if (!*alive)
        co_return core::fail(Failure::actionFailed);
    }
    if (isClaudeFrontmost())
      co_return ClaudeDesktopResult<void>{};
  }
  co_return core::fail(Failure::actionFailed);
}

// Performs only actions the element lists. AXPress goes first; if it is missing or fails, AXPick
// decides the result.
bool ClaudeDesktopAccessibilityBridge::pressElement(const AccessibilityElement &element) {
  const std::vector<std::string> names = automation::accessibilityActionNames(accessibility_, element);
  auto lists = [&names](std::string_view action) {
    return std::find(names.begin(), names.end(), action) != names.end();
  };
  if (lists("AXPress") && automation::performAccessibilityAction(accessibility_, "AXPress", element))
    return true;
  if (lists("AXPick"))
    return automation::performAccessibilityAction(accessibility_, "AXPick", element);
  return false;
}

// Begins with the parent, as the caller has already tried the element itself. It gives up at the
// top of the tree or after ancestorPressLimit steps, so a press cannot wander far from its target.
bool ClaudeDesktopAccessibilityBridge::pressNearestAncestor(const AccessibilityElement &element) {
  AccessibilityElement current = element;
  for (int step = 0; step < ancestorPressLimit; ++step) {
    auto parent = automation::accessibilityAttributeValue<AccessibilityElement>(accessibility_, "AXParent", current);
    if (!parent)
      return false;
    if (pressElement(*parent))
      return true;
    current = *parent;
  }
  return false;
}

bool ClaudeDesktopAccessibilityBridge::activateElement(const AccessibilityElement &element,
                                                       const AccessibilityElement &application,
                                                       pid_t processIdentifier) {
  if (pressElement(element) || pressNearestAncestor(element))
    return true;
  // Either way of focusing is enough; the second is tried only when the first fails. Without focus
  // the Return key would act on whatever control had it, so no key is sent then.
  const bool focused =
      automation::setAccessibilityAttributeValue(accessibility_, "AXFocusedUIElement", AccessibilityValue(element),
                                                 application) ||
      automation::setAccessibilityAttributeValue(accessibility_, "AXFocused", AccessibilityValue(true), element);
  if (!focused)
    return false;
  return postKey(automation::InjectedKeyStroke{returnKeyCode}, processIdentifier);
}

// Keeps "unknown" apart from false: a missing attribute or an unrecognised value gives nullopt. A
// number is true unless zero, and text is trimmed and lowercased first, so " Yes " is true, "0" is
// false and "on" is nullopt.
std::optional<bool> ClaudeDesktopAccessibilityBridge::boolAttribute(platform::AccessibilityService &accessibility,
                                                                    const AccessibilityElement &element,
                                                                    std::string_view attribute) {
  const std::optional<AccessibilityValue> value = accessibility.copyAttributeValue(element, attribute);
  if (!value)
    return std::nullopt;
  if (const bool *flag = std::get_if<bool>(&value->value))
    return *flag;
  if (const double *number = value->number())
    return *number != 0;
  if (const std::string *text = value->text()) {
    const std::string word = core::unicode::lowercased(core::unicode::trimmed(*text));
    if (word == "1" || word == "true" || word == "yes")
      return true;
    if (word == "0" || word == "false" || word == "no")
      return false;
  }
  return std::nullopt;
}

// Keeps the cached window context and drops just its sidebar. The retry time goes back to the
// distant past so that no earlier delay outlasts the reset.
void ClaudeDesktopAccessibilityBridge::resetSidebarCache() {
  cachedSidebarRows.clear();
  cachedSidebarCandidates.clear();
  cachedSidebarProcessIdentifier.reset();
  sidebarDiscoveryRetryAfter = core::distantPast();
  if (cachedWindowContext)
    cachedWindowContext->sidebar.reset();
}

// The title starts as the control's own and gives way to something more exact: for a slider its
// spoken value, so "High" reads "Effort: High", otherwise the selected option's title if the index
// is within the list.
domain::AgentComposerNavigationSnapshot
ClaudeDesktopAccessibilityBridge::navigationSnapshot(const ClaudeOpenNavigationSession &session,
                                                     std::optional<std::int64_t> selectedOptionIndex) {
  domain::AgentComposerNavigationSnapshot snapshot;
  snapshot.targetID = session.targetID();
  snapshot.title = session.controlTitle();
  const std::vector<ClaudeMenuOption> &options = session.options();
  if (const auto &slider = session.slider()) {
    auto text = automation::accessibilityAttributeValue<std::string>(accessibility_, "AXValueDescription", *slider);
    if (!text)
      text = automation::accessibilityAttributeValue<std::string>(accessibility_, "AXHelp", *slider);
    if (text && !text->empty())
      snapshot.title = "Effort: " + *text;
  } else if (selectedOptionIndex && *selectedOptionIndex >= 0 &&
             static_cast<std::uint64_t>(*selectedOptionIndex) < options.size()) {
    snapshot.title = options[static_cast<std::size_t>(*selectedOptionIndex)].title;
  }
  snapshot.isMenuOpen = true;
  snapshot.targetCount = 3;
  for (const auto &option : options)
    snapshot.optionTitles.push_back(option.title);
  snapshot.selectedOptionIndex = selectedOptionIndex;
  return snapshot;
}

void ClaudeDesktopAccessibilityBridge::reportSearch(const ClaudeDesktopSearchReport &report,
                                                    const TraceContext &trace) {
  // The event is built now and the recorder copied, so the posted work needs nothing of the bridge
  // and may run after it has gone.
  mainExecutor_.post([record = recordSearch_, event = claudeDesktopSearchEvent(report, trace)] {
    if (record)
      record(event);
  });
}

void ClaudeDesktopAccessibilityBridge::reportVoiceStartSearch(const automation::AccessibilitySearchMetrics &summed,
                                                              automation::AccessibilitySearchOutcome lastOutcome,
                                                              bool succeeded, const TraceContext &trace) {
  // With no attempt made there was no search to report.
  if (summed.attempts < 1)
    return;
  reportSearch(ClaudeDesktopSearchReport{"voice.start", succeeded, lastOutcome, summed}, trace);
}

// Addressed to one process rather than to whatever application is in front.
bool ClaudeDesktopAccessibilityBridge::postKey(const automation::InjectedKeyStroke &stroke, pid_t processIdentifier) {
  return automation::InputInjector::postKeyStroke(events_, stroke,
                                                  automation::AutomationTarget::process(processIdentifier));
}

} // namespace vesk::clients
