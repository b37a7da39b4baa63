#pragma once

// The Mac end of dictation: the frontmost application is frozen as the
// destination when dictation starts, and the transcript is pasted there
// when it is ready, only if the same process is still in front. The check
// and the paste happen in one turn of the process's paste queue, so no
// other paste can bring another application forward in between. A paste
// reports that Command-V was posted; the text is not read back.
//
// Where the desktop names the window in front only through a reader
// (platform/frontwindow/FrontWindow.h: a Wayland window of an application
// that publishes accessibility), the destination is that window, kept
// with the target: the transcript goes in only while a reading made
// inside the turn finds the same window in front, so that another window
// of the same process that came forward is a changed target too. A
// reading that fails pastes nothing (the insertion cannot be vouched for).
// The unnamed window in front is a destination only where the reader
// could say that no window it names is in front, or where the
// accessibility bus is missing (as without a reader): a reader that failed
// while the bus was there refuses the capture, and an insertion whose
// reading fails so, or names a window, pastes nothing.
//
// Runs on the main executor.

#include <functional>
#include <optional>
#include <string>

#include "automation/PasteSequence.h"
#include "dictation/MacDictationControlling.h"
#include "observability/ObservabilityCenter.h"
#include "platform/frontwindow/FrontWindow.h"
#include "platform/workspace/Workspace.h"

namespace vesk::clients {

class MacFocusedTextController final : public dictation::MacDictationControlling {
public:
  static constexpr std::string_view fieldName = "Focused text field";

  using FrontmostApplication = std::function<std::optional<platform::RunningApplication>()>;

  // The paste sequence, and the reader of the window in front where there
  // is one (none: the application is the destination), must outlive every
  // insertion; an insertion does not need the controller once started.
  MacFocusedTextController(FrontmostApplication frontmostApplication, automation::PasteSequence &pastes,
                           platform::FrontWindowReader *frontWindows = nullptr);

  // The host's: the workspace's frontmost application; where no
  // application is named in front and the desktop has windows it does not
  // tell of (a Wayland window under GNOME), the window in front as an
  // application of process 0 with an empty bundle identifier, which the
  // paste reaches through the focus. `workspace` must outlive the result.
  static FrontmostApplication workspaceFrontmost(platform::Workspace &workspace);

  core::Expected<dictation::MacDictationTarget, domain::DictationActionError>
  captureTarget(const core::Uuid &requestID) override;
  core::Task<core::Expected<std::string, domain::DictationActionError>>
  insertText(std::string text, core::Uuid requestID, dictation::MacDictationTarget target) override;

private:
  // The window of the destination last frozen, with the application it
  // belongs to: one dictation at a time.
  struct CapturedWindow {
    std::int32_t processIdentifier = 0;
    std::string bundleIdentifier;
    std::string window;
  };

  observability::ObservabilityLog logger_{observability::ObservabilityDomain::dictation, "mac.dictation"};
  FrontmostApplication frontmostApplication_;
  automation::PasteSequence &pastes_;
  platform::FrontWindowReader *frontWindows_;
  std::optional<CapturedWindow> captured_;
};

} // namespace vesk::clients
