#pragma once

// Accessibility on an X desktop, reduced to what the window actions need:
// Linux has no way to read another application's element tree through this
// interface (its own accessibility bus speaks another model), so the only
// elements are an application (by process) and its top-level windows, as
// the window manager manages them.
//
// An application element answers "AXRole" ("AXApplication"),
// "AXFocusedWindow" (the active window when it is the process's),
// "AXMainWindow" (its topmost window that is not minimised) and
// "AXWindows" (its windows, the topmost first). A window element answers
// "AXRole" ("AXWindow"), "AXSubrole" ("AXStandardWindow"), "AXPosition" and
// "AXSize" (its outer frame, decoration included, with the primary
// monitor's top left as origin) and "AXMinimized"; those three are
// settable: a move or resize goes to the window manager
// (_NET_MOVERESIZE_WINDOW, after making a maximised or full-screen window
// normal), minimising is ICCCM's iconic state, and un-minimising activates
// the window. A write is read back at once as written, until the window
// manager's answer replaces it (X11ClientWindows). Every other attribute,
// action and notification gives none or false.
//
// Whether the host is trusted with the windows is the desktop's to decide
// (LinuxDesktop: where the input it posts reaches them), given as a
// function.
//
// Threads: reads answer from the shared copy of the desktop at once, from
// any thread; writes are queued for the X connection's thread.

#include <functional>
#include <memory>

#include "platform/accessibility/Accessibility.h"
#include "platform/workspace/X11ClientWindows.h"

namespace vesk::platform {

class X11WindowAccessibility final : public AccessibilityService {
public:
  X11WindowAccessibility(std::shared_ptr<X11ClientWindows> windows, std::function<bool()> trusted);

  bool isProcessTrusted() override;
  // There is no prompt to show: the same answer.
  bool isProcessTrustedWithPrompt() override;
  AccessibilityElement applicationElement(pid_t processIdentifier) override;
  std::optional<AccessibilityValue> copyAttributeValue(const AccessibilityElement &element,
                                                       std::string_view attribute) override;
  std::optional<std::vector<AccessibilityValue>>
  copyMultipleAttributeValues(const AccessibilityElement &element,
                              const std::vector<std::string> &attributes) override;
  std::optional<std::int64_t> attributeValueCount(const AccessibilityElement &element,
                                                  std::string_view attribute) override;
  std::optional<AccessibilityValue> copyAttributeValues(const AccessibilityElement &element,
                                                        std::string_view attribute, std::int64_t index,
                                                        std::int64_t maximumCount) override;
  std::optional<bool> isAttributeSettable(const AccessibilityElement &element,
                                          std::string_view attribute) override;
  bool setAttributeValue(const AccessibilityElement &element, std::string_view attribute,
                         const AccessibilityValue &value) override;
  std::optional<AccessibilityValue> copyActionNames(const AccessibilityElement &element) override;
  bool performAction(const AccessibilityElement &element, std::string_view action) override;
  Subscription observe(const AccessibilityElement &element, std::string_view notification,
                       AccessibilityNotificationHandler handler) override;

  // The X window of a window element; none for any other element.
  static std::optional<xcb_window_t> windowOf(const AccessibilityElement &element);

private:
  AccessibilityElement windowElement(xcb_window_t window) const;
  std::optional<std::vector<AccessibilityElement>> windowList(const AccessibilityElement &element);

  std::shared_ptr<X11ClientWindows> windows_;
  std::function<bool()> trusted_;
};

} // namespace vesk::platform
