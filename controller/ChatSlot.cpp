/*
 * Turns chat and microphone states into the fixed titles, ranks and light settings shown for them,
 * and builds and codes the chat slots themselves. The switches have no default branch; the return
 * after each one answers for a value outside the enumerators.
 */
#include "controller/ChatSlot.h"

#include "core/JsonCoding.h"

namespace vesk::controller {

std::string_view title(ChatStatus status) {
  switch (status) {
  case ChatStatus::unassigned:
    return "No assigned chat";
  case ChatStatus::idle:
    return "Idle";
  case ChatStatus::thinking:
    return "Thinking";
  case ChatStatus::completedUnread:
    return "Complete with an unread update";
  case ChatStatus::requiresInput:
    return "Requires input";
  case ChatStatus::error:
    return "Error";
  }
  return {};
}

std::int64_t priorityRank(ChatStatus status) {
  switch (status) {
  case ChatStatus::requiresInput:
    return 0;
  case ChatStatus::completedUnread:
    return 1;
  case ChatStatus::thinking:
    return 2;
  case ChatStatus::error:
    return 3;
  case ChatStatus::idle:
    return 4;
  case ChatStatus::unassigned:
    return 5;
  }
  // Such a value ranks with the empty slots, behind every real status.
  return 5;
}

ChatSlot ChatSlot::unassigned(std::int64_t id) {
  // The lowest 64-bit number keeps the placeholder from counting as more recent than a chat whose
  // recency is 0 or negative.
  return ChatSlot{id, "Unassigned", "", ChatStatus::unassigned, false, std::numeric_limits<std::int64_t>::min()};
}

VESK_JSON_FIELDS(ChatSlot, id, title, project, status, isPinned, recency)

std::string_view title(MicrophonePhase phase) {
  switch (phase) {
  case MicrophonePhase::idle:
    return "Ready";
  case MicrophonePhase::recordingMomentary:
    return "Recording while held";
  case MicrophonePhase::recordingLatched:
    return "Hands-free recording";
  case MicrophonePhase::processing:
    return "Processing speech";
  case MicrophonePhase::ready:
    return "Prompt ready";
  }
  return {};
}

bool isRecording(MicrophonePhase phase) {
  return phase == MicrophonePhase::recordingMomentary || phase == MicrophonePhase::recordingLatched;
}

VoiceLightingPresentation VoiceLightingPresentation::forPhase(MicrophonePhase phase) {
  switch (phase) {
  case MicrophonePhase::idle:
    return {std::nullopt, false, false, 0};
  case MicrophonePhase::recordingMomentary:
  case MicrophonePhase::recordingLatched:
    // One turn takes about 5.9 seconds here (1 / 0.17) and about 3.8 while processing (1 / 0.26).
    return {VoiceLightingColorRole::seaGreen, true, false, 0.17};
  case MicrophonePhase::processing:
    return {VoiceLightingColorRole::white, true, false, 0.26};
  case MicrophonePhase::ready:
    // White as in processing, so only the steady light tells the two apart.
    return {VoiceLightingColorRole::white, false, true, 0};
  }
  return {};
}

} // namespace vesk::controller
