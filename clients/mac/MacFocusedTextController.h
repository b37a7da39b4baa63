#pragma once

// The Mac end of dictation: the frontmost application is frozen as the
// destination when dictation starts, and the transcript is pasted there
// when it is ready, only if the same process is still in front. The check
// and the paste happen in one turn of the process's paste queue, so no
// other paste can bring another application forward in between. A paste
// reports that Command-V was posted; the text is not read back.
//
// Runs on the main executor.

#include <functional>
#include <optional>
#include <string>

#include "automation/PasteSequence.h"
#include "dictation/MacDictationControlling.h"
#include "observability/ObservabilityCenter.h"
#include "platform/workspace/Workspace.h"

namespace vesk::clients {

class MacFocusedTextController final : public dictation::MacDictationControlling {
public:
  static constexpr std::string_view fieldName = "Focused text field";

  using FrontmostApplication = std::function<std::optional<platform::RunningApplication>()>;

  // The paste sequence must outlive every insertion; an insertion does not
  // need the controller once started.
  MacFocusedTextController(FrontmostApplication frontmostApplication, automation::PasteSequence &pastes);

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
  observability::ObservabilityLog logger_{observability::ObservabilityDomain::dictation, "mac.dictation"};
  FrontmostApplication frontmostApplication_;
  automation::PasteSequence &pastes_;
};

} // namespace vesk::clients
