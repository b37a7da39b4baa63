/*
 * Builds the value for an open composer control through two named factories over one private
 * constructor, which keeps a caller from passing both options and a slider.
 */
#include "clients/claude/ClaudeDesktopValueTypes.h"

#include <utility>

namespace vesk::clients {

// Takes its arguments by value and moves them into the members. Nothing is checked here; that
// options and slider exclude each other rests on the two factories.
ClaudeOpenNavigationSession::ClaudeOpenNavigationSession(std::string targetID, ClaudeComposerTarget composerTarget,
                                                         std::string controlTitle,
                                                         std::optional<platform::AccessibilityElement> control,
                                                         std::vector<ClaudeMenuOption> options,
                                                         std::optional<platform::AccessibilityElement> slider)
    : targetID_(std::move(targetID)), composerTarget_(std::move(composerTarget)),
      controlTitle_(std::move(controlTitle)), control_(std::move(control)), options_(std::move(options)),
      slider_(std::move(slider)) {}

// A menu whose options could not be read looks empty, like a slider session; the absent slider is
// what tells the two apart.
ClaudeOpenNavigationSession ClaudeOpenNavigationSession::menu(std::string targetID,
                                                              ClaudeComposerTarget composerTarget,
                                                              std::string controlTitle,
                                                              std::optional<platform::AccessibilityElement> control,
                                                              std::vector<ClaudeMenuOption> options) {
  return ClaudeOpenNavigationSession(std::move(targetID), std::move(composerTarget), std::move(controlTitle),
                                     std::move(control), std::move(options), std::nullopt);
}

// The slider is a plain element and not an optional, so a session made here has one for certain.
ClaudeOpenNavigationSession ClaudeOpenNavigationSession::effortSlider(
    std::string targetID, ClaudeComposerTarget composerTarget, std::string controlTitle,
    std::optional<platform::AccessibilityElement> control, platform::AccessibilityElement slider) {
  return ClaudeOpenNavigationSession(std::move(targetID), std::move(composerTarget), std::move(controlTitle),
                                     std::move(control), {}, std::move(slider));
}

} // namespace vesk::clients
