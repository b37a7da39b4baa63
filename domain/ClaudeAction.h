/*
 * Declares one struct for each request and joins them in the ClaudeAction variant. In JSON a
 * request is an object whose single case key is the struct's caseName and whose value holds the
 * fields, so {"openNewTask":{}} is a complete request. Structs with fields are declared codable
 * here and list those fields in the source file, while the two without fields need neither step.
 * Changing a caseName or a member name therefore changes what both sides of the exchange must
 * write.
 */
#pragma once

// The requests that the Claude Desktop service carries out. The session ids
// are the ids of the session descriptors; the option titles and command ids
// come from the controller and are matched, never run.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/EnumNames.h"
#include "core/JsonFwd.h"

namespace vesk::domain {

enum class ClaudeApprovalDecision { approve, decline };
// These strings are the JSON form and are matched with their case, so "decline" is read and
// "Decline" is refused. A new decision needs its own pair here.
constexpr auto enumNames(ClaudeApprovalDecision) {
  using E = core::EnumName<ClaudeApprovalDecision>;
  return std::array{E{ClaudeApprovalDecision::approve, "approve"},
                    E{ClaudeApprovalDecision::decline, "decline"}};
}

struct ClaudeActionActivateSession {
  static constexpr std::string_view caseName = "activateSession";
  // Must be a JSON number; the text "1" is refused.
  std::int64_t slotIndex = 0;
  std::string sessionID;
  // Uses the whole unsigned range, up to 18446744073709551615, so it must not pass through a
  // signed integer or a double on its way to or from JSON.
  std::uint64_t mappingRevision = 0;
  bool focusWindow = false;
  friend bool operator==(const ClaudeActionActivateSession &,
                         const ClaudeActionActivateSession &) = default;
};
VESK_JSON_CODABLE(ClaudeActionActivateSession);

// Written as an empty object; null or an array in its place is refused.
struct ClaudeActionOpenNewTask {
  static constexpr std::string_view caseName = "openNewTask";
  friend bool operator==(const ClaudeActionOpenNewTask &, const ClaudeActionOpenNewTask &) = default;
};

struct ClaudeActionSubmitComposer {
  static constexpr std::string_view caseName = "submitComposer";
  // A missing key and an explicit null both read as nullopt, and nullopt is written by leaving the
  // key out.
  std::optional<std::string> sessionID;
  friend bool operator==(const ClaudeActionSubmitComposer &,
                         const ClaudeActionSubmitComposer &) = default;
};
VESK_JSON_CODABLE(ClaudeActionSubmitComposer);

struct ClaudeActionRespondToApproval {
  static constexpr std::string_view caseName = "respondToApproval";
  std::optional<std::string> sessionID;
  // Value initialisation gives the first enumerator, approve. Decoding does not fall back on it: a
  // response without a decision is refused, so order matters only for objects built in code.
  ClaudeApprovalDecision decision{};
  friend bool operator==(const ClaudeActionRespondToApproval &,
                         const ClaudeActionRespondToApproval &) = default;
};
VESK_JSON_CODABLE(ClaudeActionRespondToApproval);

struct ClaudeActionRequestTaskPreview {
  static constexpr std::string_view caseName = "requestTaskPreview";
  // Required, unlike the session id of a submit or an approval; a request without it is refused.
  std::string sessionID;
  friend bool operator==(const ClaudeActionRequestTaskPreview &,
                         const ClaudeActionRequestTaskPreview &) = default;
};
VESK_JSON_CODABLE(ClaudeActionRequestTaskPreview);

// Neither value is optional, so a request to change one of them carries the other as well.
struct ClaudeActionUpdateSessionSettings {
  static constexpr std::string_view caseName = "updateSessionSettings";
  std::string modelID;
  std::string reasoningEffort;
  friend bool operator==(const ClaudeActionUpdateSessionSettings &,
                         const ClaudeActionUpdateSessionSettings &) = default;
};
VESK_JSON_CODABLE(ClaudeActionUpdateSessionSettings);

struct ClaudeActionUpdatePermissions {
  static constexpr std::string_view caseName = "updatePermissions";
  std::string permissionID;
  friend bool operator==(const ClaudeActionUpdatePermissions &,
                         const ClaudeActionUpdatePermissions &) = default;
};
VESK_JSON_CODABLE(ClaudeActionUpdatePermissions);

struct ClaudeActionUpdateFastMode {
  static constexpr std::string_view caseName = "updateFastMode";
  // False is written out as {"enabled":false} and is not treated as an absent value.
  bool enabled = false;
  friend bool operator==(const ClaudeActionUpdateFastMode &,
                         const ClaudeActionUpdateFastMode &) = default;
};
VESK_JSON_CODABLE(ClaudeActionUpdateFastMode);

struct ClaudeActionNavigateComposer {
  static constexpr std::string_view caseName = "navigateComposer";
  // Signed, so a step can go either way; even the lowest 64-bit value keeps its exact digits in
  // JSON.
  std::int64_t delta = 0;
  friend bool operator==(const ClaudeActionNavigateComposer &,
                         const ClaudeActionNavigateComposer &) = default;
};
VESK_JSON_CODABLE(ClaudeActionNavigateComposer);

struct ClaudeActionActivateComposerControl {
  static constexpr std::string_view caseName = "activateComposerControl";
  // Required even when an option title is given, since the title alone does not say which control
  // it belongs to.
  std::string targetID;
  // Left out when the request names only the control, as in {"targetID":"model"}.
  std::optional<std::string> optionTitle;
  friend bool operator==(const ClaudeActionActivateComposerControl &,
                         const ClaudeActionActivateComposerControl &) = default;
};
VESK_JSON_CODABLE(ClaudeActionActivateComposerControl);

struct ClaudeActionCancelComposerControl {
  static constexpr std::string_view caseName = "cancelComposerControl";
  friend bool operator==(const ClaudeActionCancelComposerControl &,
                         const ClaudeActionCancelComposerControl &) = default;
};

struct ClaudeActionInvokeDesktopCommand {
  static constexpr std::string_view caseName = "invokeDesktopCommand";
  std::string commandID;
  friend bool operator==(const ClaudeActionInvokeDesktopCommand &,
                         const ClaudeActionInvokeDesktopCommand &) = default;
};
VESK_JSON_CODABLE(ClaudeActionInvokeDesktopCommand);

using ClaudeAction =
    std::variant<ClaudeActionActivateSession, ClaudeActionOpenNewTask, ClaudeActionSubmitComposer,
                 ClaudeActionRespondToApproval, ClaudeActionRequestTaskPreview,
                 ClaudeActionUpdateSessionSettings, ClaudeActionUpdatePermissions,
                 ClaudeActionUpdateFastMode, ClaudeActionNavigateComposer,
                 ClaudeActionActivateComposerControl, ClaudeActionCancelComposerControl,
                 ClaudeActionInvokeDesktopCommand>;

} // namespace vesk::domain
