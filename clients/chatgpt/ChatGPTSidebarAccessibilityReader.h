#pragma once

// Reads the titles of the topmost task rows of the ChatGPT desktop
// application's sidebar, at most six, through Accessibility. The sidebar is
// found by role and geometry alone (no labels or identifiers), cached for
// the running process, checked cheaply on every read by counting its rows,
// and watched, so that a change in it reaches the Codex service.
//
// The Accessibility service is confined to the main executor, so the reader
// is too: every operation runs on the main executor, one at a time, which
// serialises them. Notifications arrive there as well.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "automation/AccessibilitySemanticFinder.h"
#include "clients/AccessibilitySearch.h"
#include "core/Executor.h"
#include "observability/vocabulary/ObservabilityEvent.h"
#include "platform/Subscription.h"
#include "platform/accessibility/Accessibility.h"

namespace vesk::platform {
class Workspace;
}

namespace vesk::clients {

// One recognised task row.
struct ChatGPTSidebarRow {
  std::string title; // normalised, never empty
  platform::AccessibilityRect frame; // the row's button
  std::int64_t discoveryOrder = 0;

  friend bool operator==(const ChatGPTSidebarRow &, const ChatGPTSidebarRow &) = default;
};

// The sidebar search recorded over the window.
using ChatGPTSidebarSearchEvent = AccessibilitySearchEvent;

// The sidebar's task rows read through Accessibility, as a client reads
// them; main executor only.
class ChatGPTSidebarRowsSource {
public:
  virtual ~ChatGPTSidebarRowsSource() = default;
  virtual std::optional<std::vector<std::string>>
  visibleTaskTitles(const std::optional<observability::ObservabilityTraceContext> &trace) = 0;
  virtual void stopObserving() = 0;
  virtual void setOnChange(std::function<void()> onChange) = 0;
};

class ChatGPTSidebarAccessibilityReader final : public ChatGPTSidebarRowsSource {
public:
  static constexpr std::size_t rowLimit = 6;
  static constexpr std::string_view bundleIdentifier = "com.openai.codex";

  using TrustCheck = std::function<bool()>;
  // The desktop application's process, or none when it is not running.
  using ApplicationLookup = std::function<std::optional<pid_t>()>;
  // Called on the main executor for every search event.
  using SearchRecorder = std::function<void(const ChatGPTSidebarSearchEvent &)>;

  // The first running, not terminated application "com.openai.codex".
  static ApplicationLookup runningApplicationLookup(platform::Workspace &workspace);
  // Records through the process's shared diagnostics center, when one is
  // installed.
  static SearchRecorder sharedCenterRecorder();

  // `accessibility` and `mainExecutor` must outlive the reader, which is
  // made, used and released on the main executor.
  ChatGPTSidebarAccessibilityReader(platform::AccessibilityService &accessibility, core::Executor &mainExecutor,
                                  TrustCheck accessibilityTrusted, ApplicationLookup runningApplication,
                                  SearchRecorder recordSearch = sharedCenterRecorder(),
                                  core::MonotonicClock clock = core::systemMonotonicClock());
  ~ChatGPTSidebarAccessibilityReader();
  ChatGPTSidebarAccessibilityReader(const ChatGPTSidebarAccessibilityReader &) = delete;
  ChatGPTSidebarAccessibilityReader &operator=(const ChatGPTSidebarAccessibilityReader &) = delete;

  // 1 to 6 titles top to bottom, or none: no permission, no application, no
  // sidebar, or no rows. `trace` is the caller's trace context, carried by
  // the search events.
  std::optional<std::vector<std::string>>
  visibleTaskTitles(const std::optional<observability::ObservabilityTraceContext> &trace = std::nullopt) override;

  // Forgets the sidebar and its observer, keeping the process; the next read
  // discovers the sidebar afresh (a thread was started, archived or
  // unarchived).
  void stopObserving() override;

  // Called on the main executor after every notification of the watched
  // elements.
  void setOnChange(std::function<void()> onChange) override { onChange_ = std::move(onChange); }

  // For tests and diagnostics: whether a sidebar is cached and watched.
  bool hasCachedSidebar() const { return cachedSidebar_.has_value(); }
  bool isObserving() const { return !observer_.empty(); }

private:
  struct CachedSidebar {
    platform::AccessibilityElement root;
    std::vector<platform::AccessibilityElement> taskLists;
    std::size_t discoveredRowCount = 0;
  };
  struct TaskLists {
    std::vector<platform::AccessibilityElement> lists;
    std::vector<ChatGPTSidebarRow> rows;
    automation::AccessibilitySemanticSearchResult search;
  };
  // What the observer's callbacks hold instead of the reader: cleared when
  // the reader goes, so a late notification finds nothing.
  struct WeakSelf {
    ChatGPTSidebarAccessibilityReader *reader = nullptr;
  };

  std::optional<CachedSidebar> discoverSidebar(pid_t processIdentifier,
                                               const std::optional<observability::ObservabilityTraceContext> &trace);
  TaskLists findTaskLists(const platform::AccessibilityElement &sidebar, platform::AccessibilityRect region);
  std::vector<ChatGPTSidebarRow> taskRows(const platform::AccessibilityElement &root,
                                        const std::vector<platform::AccessibilityElement> &taskLists);
  void installObserver(const std::vector<platform::AccessibilityElement> &elements);
  void handleNotification(std::string_view notification);
  void removeObserver();
  void reset();
  void recordSearch(std::string_view selectorID, bool found,
                    const std::vector<const automation::AccessibilitySemanticSearchResult *> &searches,
                    const std::optional<observability::ObservabilityTraceContext> &trace);

  platform::AccessibilityService &accessibility_;
  core::Executor &mainExecutor_;
  TrustCheck accessibilityTrusted_;
  ApplicationLookup runningApplication_;
  SearchRecorder recordSearch_;
  automation::AccessibilitySemanticFinder finder_;
  std::optional<pid_t> cachedProcessIdentifier_;
  std::optional<CachedSidebar> cachedSidebar_;
  std::vector<platform::Subscription> observer_; // empty: no observer
  std::function<void()> onChange_;
  std::shared_ptr<WeakSelf> self_;
};

// Row order: automation::sortRowsTopToBottom (tops more than 1 point apart
// sort top first; tops within 1 point keep their discovery order).
void sortCodexSidebarRows(std::vector<ChatGPTSidebarRow> &rows);

} // namespace vesk::clients
