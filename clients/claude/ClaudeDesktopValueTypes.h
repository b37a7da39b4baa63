#pragma once

// The values the Accessibility bridge to Claude Desktop hands between its
// operations: the window context (the elements of Claude's window that
// matter, the composer above all), what the visible composer shows, the
// composer's popups and their menus, and a cached sidebar row.
//
// Elements are platform::AccessibilityElement references, equal when they
// name the same interface element; a value keeps its elements usable for
// as long as it is held.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "dictation/ClaudeDictationControlling.h"
#include "platform/accessibility/Accessibility.h"

namespace vesk::clients {

using dictation::ClaudeComposerTarget;

// The composer's popup buttons ("AXPopUpButton"), in this order.
struct ClaudeComposerPopups {
  // None when the composer shows no permission-mode popup.
  std::optional<platform::AccessibilityElement> permission;
  platform::AccessibilityElement model;
  platform::AccessibilityElement effort;

  friend bool operator==(const ClaudeComposerPopups &, const ClaudeComposerPopups &) = default;
};

// Claude Desktop's window as the composer operations see it. A freshly
// built context has the first six fields; the composer's popups fill the
// rest in place, and the sidebar reading keeps `sidebar`.
struct WindowContext {
  // A fresh context: the first six fields, the rest empty.
  WindowContext(pid_t processIdentifier, platform::AccessibilityElement application,
                platform::AccessibilityElement window, platform::AccessibilityElement composer,
                platform::AccessibilityElement mainPane, std::optional<platform::AccessibilityElement> urlCarrier)
      : processIdentifier(processIdentifier), application(std::move(application)), window(std::move(window)),
        composer(std::move(composer)), mainPane(std::move(mainPane)), urlCarrier(std::move(urlCarrier)) {}

  pid_t processIdentifier = 0;
  platform::AccessibilityElement application;
  // The focused window, else the main window.
  platform::AccessibilityElement window;
  // The composer's text element.
  platform::AccessibilityElement composer;
  // The element directly under the window on the composer's chain of
  // ancestors: the root of most searches in the composer's area.
  platform::AccessibilityElement mainPane;
  // The nearest element above the composer that carries an "AXURL", which
  // names the task on screen.
  std::optional<platform::AccessibilityElement> urlCarrier;
  // The composer or the ancestor under which its popups were found.
  std::optional<platform::AccessibilityElement> composerRoot;
  std::optional<ClaudeComposerPopups> controls;
  // The element whose label says whether Fast mode is on.
  std::optional<platform::AccessibilityElement> fastModeIndicator;
  std::vector<std::string> modelTitles;
  std::vector<std::string> effortTitles;
  std::vector<std::string> permissionTitles;
  std::optional<platform::AccessibilityElement> sidebar;

  friend bool operator==(const WindowContext &, const WindowContext &) = default;
};

// The composer's controls as read; equal when all seven fields are.
struct ClaudeDesktopComposerState {
  std::optional<std::string> modelTitle;
  // Without its "Effort:" prefix, trimmed.
  std::optional<std::string> effortTitle;
  // None when the composer shows no permission popup.
  std::optional<std::string> permissionTitle;
  bool isFastModeEnabled = false;
  std::vector<std::string> modelTitles;
  std::vector<std::string> effortTitles;
  std::vector<std::string> permissionTitles;

  friend bool operator==(const ClaudeDesktopComposerState &, const ClaudeDesktopComposerState &) = default;
};

// Which composer is on screen and, when its controls could be read, their
// state (none as well when a replacement hook named the target).
struct ClaudeVisibleComposerInspection {
  ClaudeComposerTarget target;
  std::optional<ClaudeDesktopComposerState> composerState;

  friend bool operator==(const ClaudeVisibleComposerInspection &, const ClaudeVisibleComposerInspection &) = default;
};

// One popup as a composer control.
struct ClaudeComposerNavigationTarget {
  // "model", "reasoning" or "permissions".
  std::string id;
  // The popup's combined text, trimmed.
  std::string title;
  platform::AccessibilityElement element;

  friend bool operator==(const ClaudeComposerNavigationTarget &, const ClaudeComposerNavigationTarget &) = default;
};

// One selectable row of an open composer menu.
struct ClaudeMenuOption {
  // The row's title as the menu shows it.
  std::string title;
  platform::AccessibilityElement element;
  // The row is the current choice.
  bool isSelected = false;

  friend bool operator==(const ClaudeMenuOption &, const ClaudeMenuOption &) = default;
};

// One open composer control: a menu with its options, or the effort
// slider, never both.
class ClaudeOpenNavigationSession {
public:
  // A menu; its options in menu order (none read is an empty list).
  static ClaudeOpenNavigationSession menu(std::string targetID, ClaudeComposerTarget composerTarget,
                                          std::string controlTitle,
                                          std::optional<platform::AccessibilityElement> control,
                                          std::vector<ClaudeMenuOption> options);
  // The effort slider of "reasoning".
  static ClaudeOpenNavigationSession effortSlider(std::string targetID, ClaudeComposerTarget composerTarget,
                                                  std::string controlTitle,
                                                  std::optional<platform::AccessibilityElement> control,
                                                  platform::AccessibilityElement slider);

  // "model", "reasoning" or "permissions".
  const std::string &targetID() const { return targetID_; }
  // The composer the control belongs to.
  const ClaudeComposerTarget &composerTarget() const { return composerTarget_; }
  // The title shown for the control: "Permissions", "Effort", or the
  // target id capitalized.
  const std::string &controlTitle() const { return controlTitle_; }
  // The control's popup button, when one was found.
  const std::optional<platform::AccessibilityElement> &control() const { return control_; }
  // Empty for the slider.
  const std::vector<ClaudeMenuOption> &options() const { return options_; }
  // Present only for the slider.
  const std::optional<platform::AccessibilityElement> &slider() const { return slider_; }

  friend bool operator==(const ClaudeOpenNavigationSession &, const ClaudeOpenNavigationSession &) = default;

private:
  ClaudeOpenNavigationSession(std::string targetID, ClaudeComposerTarget composerTarget, std::string controlTitle,
                              std::optional<platform::AccessibilityElement> control,
                              std::vector<ClaudeMenuOption> options,
                              std::optional<platform::AccessibilityElement> slider);

  std::string targetID_;
  ClaudeComposerTarget composerTarget_;
  std::string controlTitle_;
  std::optional<platform::AccessibilityElement> control_;
  std::vector<ClaudeMenuOption> options_;
  std::optional<platform::AccessibilityElement> slider_;
};

// One task row of the sidebar, as the last sidebar discovery found it.
struct CachedSidebarRow {
  // The row's button.
  platform::AccessibilityElement element;
  // Its place among the matches of the search that found it.
  std::int64_t discoveryOrder = 0;

  friend bool operator==(const CachedSidebarRow &, const CachedSidebarRow &) = default;
};

} // namespace vesk::clients
