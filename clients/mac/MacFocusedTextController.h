#pragma once

// The Mac end of dictation: the window in front, read when dictation
// starts, is frozen as the destination, and the transcript is pasted there
// when it is ready, only if a reading made then finds the same application
// and window in front. The reading and the paste happen in one turn of the
// process's paste queue, so no other paste can bring another window
// forward in between. A paste reports that Command-V was posted; the text
// is not read back.
//
// Both readings are the workspace's one answer (Workspace::readFront):
// another window of the same application is a changed target too, where
// the desktop keys its windows; the window in front that the desktop does
// not name (a Wayland window under GNOME) is a destination, reached
// through the focus, as long as a reading still finds a window it does not
// name. A start where which window is in front cannot be told is refused
// ("unavailable", saying why), and so is one with nothing in front; a
// reading that cannot tell at the end (the application in front busy) is
// made again every `busyReadInterval` within the paste's read bound, and
// then decides as above.
//
// Where the desktop tells whether the window read a paste (X11, GNOME),
// words it did not read within the bound are kept to send
// (`insertionUnverified`, `holdsUnreadWords`): their key waits in the
// window unread and owns the clipboard (PasteSequence.h), so the next
// insertion of them (a "send") posts nothing and waits for that key's
// read, within the bound, answering as it was read; a read meanwhile was
// their paste (`onUnreadWordsRead`). Words for a window that stayed busy
// past the bound at the finish are left on the clipboard with no key, and
// a send pastes them. While any earlier key owns the clipboard unread, new
// words are held back, kept to send once it was read or given up (also
// where that key went unread while they waited for their turn). A
// dictation whose window changed pastes nothing: its words are left on the
// clipboard with no key (by its send, where they were held back), said
// once, as a minute's speech is worth more than the earlier clipboard.
// Kept words given up (a cancel, a new start) leave a waiting key's words
// where the key reads them, said once.
//
// Runs on the main executor.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "automation/PasteSequence.h"
#include "clients/mac/MacKeyPresses.h"
#include "dictation/MacDictationControlling.h"
#include "observability/ObservabilityCenter.h"

namespace vesk::clients {

class MacFocusedTextController final : public dictation::MacDictationControlling {
public:
  static constexpr std::string_view fieldName = "Focused text field";
  static constexpr std::chrono::milliseconds busyReadInterval{250};

  // The paste sequence must outlive every insertion, and what
  // `readFront` reads every reading; an insertion does not need the
  // controller once started.
  MacFocusedTextController(MacFrontReader readFront, automation::PasteSequence &pastes);

  core::Task<core::Expected<dictation::MacDictationTarget, domain::DictationActionError>>
  captureTarget(const core::Uuid &requestID) override;
  core::Task<core::Expected<std::string, domain::DictationActionError>>
  insertText(std::string text, core::Uuid requestID, dictation::MacDictationTarget target) override;
  bool holdsUnreadWords() const override;
  std::string keptWordsSentence() const override;
  void onUnreadWordsRead(std::function<void()> read) override;
  void dropUnreadWords() override;
  void onNotice(std::function<void(const std::string &line)> notice) override;

  struct KeptWords;

private:
  observability::ObservabilityLog logger_{observability::ObservabilityDomain::dictation, "mac.dictation"};
  MacFrontReader readFront_;
  automation::PasteSequence &pastes_;
  // The destination last frozen, with its window: one dictation at a time.
  std::shared_ptr<std::optional<MacFrontmostTarget>> captured_ =
      std::make_shared<std::optional<MacFrontmostTarget>>();
  std::shared_ptr<KeptWords> kept_;
};

} // namespace vesk::clients
