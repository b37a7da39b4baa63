#pragma once

// What the Claude status observer knows of one session: its phase and when
// the observer recorded it, and the tool permissions still awaiting the
// user. Their JSON form is the status journal's.

#include <array>
#include <string>

#include "core/EnumNames.h"
#include "core/JsonFwd.h"
#include "core/Time.h"

namespace vesk::clients {

enum class ClaudeObservedPhase {
  idle,               // nothing runs; also a session never observed
  active,             // a prompt or answer went in, or background tasks still run
  waitingForApproval, // a tool permission awaits the user
  waitingForInput,    // the agent asks the user a question
  completedUnread,    // a turn finished and the task was not viewed since
  failed,             // a turn stopped with a failure, or the record carries an error
};

constexpr auto enumNames(ClaudeObservedPhase) {
  using E = ClaudeObservedPhase;
  using core::EnumName;
  return std::array{EnumName<E>{E::idle, "idle"},
                    EnumName<E>{E::active, "active"},
                    EnumName<E>{E::waitingForApproval, "waitingForApproval"},
                    EnumName<E>{E::waitingForInput, "waitingForInput"},
                    EnumName<E>{E::completedUnread, "completedUnread"},
                    EnumName<E>{E::failed, "failed"}};
}

// A phase and the observer's clock when it was recorded (never a time taken
// from an event or a log line). In JSON {"phase", "updatedAt"}, the time in
// seconds since 2001-01-01T00:00:00Z with its fraction, as the journal has
// always stored it (not the kit's milliseconds since 1970).
struct ClaudeObservedState {
  ClaudeObservedPhase phase = ClaudeObservedPhase::idle;
  core::Date updatedAt;
  friend bool operator==(const ClaudeObservedState &, const ClaudeObservedState &) = default;
};
VESK_JSON_CODABLE(ClaudeObservedState);

// An open tool-permission request of a local session.
struct ClaudePendingPermission {
  std::string localSessionID;
  std::string toolName;
  friend bool operator==(const ClaudePendingPermission &, const ClaudePendingPermission &) = default;
};
VESK_JSON_CODABLE(ClaudePendingPermission);

} // namespace vesk::clients
