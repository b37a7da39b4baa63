#pragma once

// The chats shown in the slots, with their state, and the controller's
// microphone key with the light it shows.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/EnumNames.h"
#include "core/JsonFwd.h"

namespace vesk::controller {

// Stored as its raw string; a string that names no status fails to decode.
enum class ChatStatus { unassigned, idle, thinking, completedUnread, requiresInput, error };
constexpr auto enumNames(ChatStatus) {
  using S = ChatStatus;
  using N = core::EnumName<S>;
  return std::array{N{S::unassigned, "unassigned"},
                    N{S::idle, "idle"},
                    N{S::thinking, "thinking"},
                    N{S::completedUnread, "completedUnread"},
                    N{S::requiresInput, "requiresInput"},
                    N{S::error, "error"}};
}
inline constexpr std::array allChatStatuses{ChatStatus::unassigned,      ChatStatus::idle,
                                            ChatStatus::thinking,        ChatStatus::completedUnread,
                                            ChatStatus::requiresInput,   ChatStatus::error};
std::string_view title(ChatStatus status);
// Urgency, lowest first: needs input, unread result, working, failed, idle,
// empty slot.
std::int64_t priorityRank(ChatStatus status);

struct ChatSlot {
  std::int64_t id = 0;
  std::string title;
  std::string project; // empty when none
  ChatStatus status = ChatStatus::unassigned;
  bool isPinned = false;
  // Larger is more recent.
  std::int64_t recency = 0;

  // The placeholder of an empty slot, older than any real chat.
  static ChatSlot unassigned(std::int64_t id);

  friend bool operator==(const ChatSlot &, const ChatSlot &) = default;
};
// Strict: exactly the six keys, all required.
VESK_JSON_CODABLE(ChatSlot);

enum class MicrophonePhase { idle, recordingMomentary, recordingLatched, processing, ready };
constexpr auto enumNames(MicrophonePhase) {
  using P = MicrophonePhase;
  using N = core::EnumName<P>;
  return std::array{N{P::idle, "idle"}, N{P::recordingMomentary, "recordingMomentary"},
                    N{P::recordingLatched, "recordingLatched"}, N{P::processing, "processing"},
                    N{P::ready, "ready"}};
}
inline constexpr std::array allMicrophonePhases{MicrophonePhase::idle, MicrophonePhase::recordingMomentary,
                                                MicrophonePhase::recordingLatched, MicrophonePhase::processing,
                                                MicrophonePhase::ready};
// Note that idle is "Ready" and ready is "Prompt ready".
std::string_view title(MicrophonePhase phase);
bool isRecording(MicrophonePhase phase);

enum class VoiceLightingColorRole { seaGreen, white };

struct VoiceLightingPresentation {
  std::optional<VoiceLightingColorRole> colorRole; // absent: the light is off
  bool isMoving = false;                           // runs around the key
  bool isSolid = false;                            // lit steadily
  double revolutionsPerSecond = 0;

  static VoiceLightingPresentation forPhase(MicrophonePhase phase);

  friend bool operator==(const VoiceLightingPresentation &, const VoiceLightingPresentation &) = default;
};

} // namespace vesk::controller
