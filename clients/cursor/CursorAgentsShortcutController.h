#pragma once

// Driving Cursor the way a user at the keyboard does: Cursor is brought to
// the front and its agent shortcuts go to its process by process
// identifier, never to the system's stream. Command with 1 to 6 selects the
// task in that place of Cursor's agents list, Command-Return approves its
// pending action and Escape declines it, Command-V pastes into the focused
// composer, Return submits it, Command-N opens a new task. Nothing is read
// back from Cursor: the only checks are whether an event could be posted.
//
// Main executor only. The controller keeps no state between calls.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/Task.h"
#include "dictation/CursorDictationControlling.h"
#include "domain/ClientStateSnapshot.h"

namespace vesk::automation {
class PasteSequence;
}

namespace vesk::platform {
class InputEventService;
class Workspace;
} // namespace vesk::platform

namespace vesk::clients {

// The Cursor client's errors: its own, a bare dictation failure (the paste
// only), a cancelled activation wait, or another error an override raises.
using CursorAgentsError = dictation::CursorDictationError;
template <class T>
using CursorAgentsResult = core::Expected<T, CursorAgentsError>;

inline constexpr const char *cursorBundleIdentifier = "com.todesktop.230313mzl4w4u92";
inline constexpr const char *cursorApplicationLocation = "/Applications/Cursor.app";
inline constexpr const char *cursorNewTaskResourceID = "__cursor_new_task__";
inline constexpr const char *cursorNotInSlotsMessage = "That Cursor task is not in the first six task slots";

// Where a task id sits among the first six resources; none when it is not
// among them.
std::optional<std::int64_t> taskSlotIndex(const std::string &id, const std::vector<domain::ClientResource> &resources);

// The operations the Cursor service, its actions and dictation use. A slot
// index is 0 to 5; none names the new-task composer.
class CursorAgentsControlling {
public:
  virtual ~CursorAgentsControlling() = default;

  // Brings Cursor to the front; its process identifier.
  virtual core::Task<CursorAgentsResult<std::int32_t>> activateCursor(bool requiresInputControl) = 0;
  virtual core::Task<CursorAgentsResult<void>> selectTask(std::int64_t slotIndex) = 0;
  virtual core::Task<CursorAgentsResult<void>> respondToApproval(std::int64_t slotIndex, bool decline) = 0;
  // Pastes the trimmed text into the composer unsent; Cursor's process
  // identifier.
  virtual core::Task<CursorAgentsResult<std::int32_t>> insertTranscript(std::string text,
                                                                        std::optional<std::int64_t> slotIndex) = 0;
  virtual core::Task<CursorAgentsResult<void>> submitComposer(std::optional<std::int64_t> slotIndex) = 0;
  virtual core::Task<CursorAgentsResult<void>> startNewTask() = 0;
};

class CursorAgentsShortcutController final : public CursorAgentsControlling {
public:
  // The platform's Command flag, the one modifier used.
  static constexpr std::uint64_t commandFlag = 0x100000;
  static constexpr std::uint16_t returnKeyCode = 36;
  static constexpr std::uint16_t escapeKeyCode = 53;
  static constexpr std::uint16_t vKeyCode = 9;
  static constexpr std::uint16_t nKeyCode = 45;
  // The digit keys 1 to 6 on the ANSI layout: 5 and 6 are 23 and 22.
  static constexpr std::array<std::uint16_t, 6> taskSlotKeyCodes{18, 19, 20, 21, 23, 22};
  static constexpr core::Nanoseconds activationWait = std::chrono::milliseconds(50);
  static constexpr core::Nanoseconds slotShortcutWait = std::chrono::milliseconds(50);

  using InputControlTrusted = std::function<bool()>;
  // Replaces the whole activation step (no trust check, no activator, no
  // wait).
  using ActivationOverride = std::function<core::Task<CursorAgentsResult<std::int32_t>>()>;
  using KeyPoster = std::function<bool(std::uint16_t keyCode, std::uint64_t flags, std::int32_t processIdentifier)>;

  // The workspace, the event service and the paste sequence (the process's
  // one paste queue) must outlive the controller and its operations.
  CursorAgentsShortcutController(platform::Workspace &workspace, platform::InputEventService &events,
                                 automation::PasteSequence &pastes, InputControlTrusted inputControlTrusted,
                                 ActivationOverride activationOverride = {}, KeyPoster keyPosterOverride = {});

  core::Task<CursorAgentsResult<std::int32_t>> activateCursor(bool requiresInputControl) override;
  core::Task<CursorAgentsResult<void>> selectTask(std::int64_t slotIndex) override;
  core::Task<CursorAgentsResult<void>> respondToApproval(std::int64_t slotIndex, bool decline) override;
  core::Task<CursorAgentsResult<std::int32_t>> insertTranscript(std::string text,
                                                                std::optional<std::int64_t> slotIndex) override;
  core::Task<CursorAgentsResult<void>> submitComposer(std::optional<std::int64_t> slotIndex) override;
  core::Task<CursorAgentsResult<void>> startNewTask() override;

private:
  struct Parts {
    platform::Workspace &workspace;
    platform::InputEventService &events;
    automation::PasteSequence &pastes;
    InputControlTrusted inputControlTrusted;
    ActivationOverride activationOverride;
    KeyPoster keyPosterOverride;

    bool post(std::uint16_t keyCode, std::uint64_t flags, std::int32_t processIdentifier) const;
  };
  static core::Task<CursorAgentsResult<std::int32_t>> activate(std::shared_ptr<const Parts> parts,
                                                               bool requiresInputControl);
  static core::Task<CursorAgentsResult<void>> select(std::shared_ptr<const Parts> parts, std::int64_t slotIndex);
  static core::Task<CursorAgentsResult<void>> respond(std::shared_ptr<const Parts> parts, std::int64_t slotIndex,
                                                      bool decline);
  static core::Task<CursorAgentsResult<std::int32_t>> insert(std::shared_ptr<const Parts> parts, std::string text,
                                                             std::optional<std::int64_t> slotIndex);
  static core::Task<CursorAgentsResult<void>> submit(std::shared_ptr<const Parts> parts,
                                                     std::optional<std::int64_t> slotIndex);
  static core::Task<CursorAgentsResult<void>> newTask(std::shared_ptr<const Parts> parts);

  std::shared_ptr<const Parts> parts_;
};

} // namespace vesk::clients
