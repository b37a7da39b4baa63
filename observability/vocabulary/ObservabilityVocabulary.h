#pragma once

// The closed vocabulary of structured events: seven enumerations, the
// identifier type that carries every id into diagnostics, the counters of
// one Accessibility element search, and why a step failed. Events hold no
// free text but that one sentence, only these.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/EnumNames.h"
#include "core/JsonFwd.h"

namespace vesk::observability {

using core::EnumName;

// Which program recorded an event.
enum class ObservabilityRole { controller, host };
constexpr auto enumNames(ObservabilityRole) {
  using E = ObservabilityRole;
  return std::array{EnumName<E>{E::controller, "controller"}, EnumName<E>{E::host, "host"}};
}

// How serious an event is; chooses its system-log level.
enum class ObservabilitySeverity { debug, info, notice, warning, error, fault };
constexpr auto enumNames(ObservabilitySeverity) {
  using E = ObservabilitySeverity;
  return std::array{EnumName<E>{E::debug, "debug"},   EnumName<E>{E::info, "info"},
                    EnumName<E>{E::notice, "notice"}, EnumName<E>{E::warning, "warning"},
                    EnumName<E>{E::error, "error"},   EnumName<E>{E::fault, "fault"}};
}

// The area that recorded an event; also its system-log category.
enum class ObservabilityDomain {
  app,
  connection,
  control,
  wire,
  host,
  mac,
  codex,
  claude,
  cursor,
  dictation,
  audio,
  haptics,
};
constexpr auto enumNames(ObservabilityDomain) {
  using E = ObservabilityDomain;
  return std::array{EnumName<E>{E::app, "app"},         EnumName<E>{E::connection, "connection"},
                    EnumName<E>{E::control, "control"}, EnumName<E>{E::wire, "wire"},
                    EnumName<E>{E::host, "host"},       EnumName<E>{E::mac, "mac"},
                    EnumName<E>{E::codex, "codex"},     EnumName<E>{E::claude, "claude"},
                    EnumName<E>{E::cursor, "cursor"},   EnumName<E>{E::dictation, "dictation"},
                    EnumName<E>{E::audio, "audio"},     EnumName<E>{E::haptics, "haptics"}};
}

// What happened. The vocabulary is shared with the controller application;
// the host records only pairingCompleted, commandReceived, techniqueStarted,
// techniqueCompleted, resultSent, clientStateChanged, dictationStarted,
// dictationCompleted and diagnostic.
enum class ObservabilityEventName {
  appStarted,
  discoveryStarted,
  discoveryChanged,
  connectionAttempted,
  connectionChanged,
  reconnectScheduled,
  heartbeatTimedOut,
  pairingCompleted,
  controlRouted,
  controlBlocked,
  commandSent,
  commandReceived,
  techniqueStarted,
  techniqueCompleted,
  verificationCompleted,
  resultSent,
  resultReceived,
  clientStateChanged,
  dictationStarted,
  dictationCompleted,
  dictationFailed,
  diagnostic,
};
constexpr auto enumNames(ObservabilityEventName) {
  using E = ObservabilityEventName;
  return std::array{EnumName<E>{E::appStarted, "appStarted"},
                    EnumName<E>{E::discoveryStarted, "discoveryStarted"},
                    EnumName<E>{E::discoveryChanged, "discoveryChanged"},
                    EnumName<E>{E::connectionAttempted, "connectionAttempted"},
                    EnumName<E>{E::connectionChanged, "connectionChanged"},
                    EnumName<E>{E::reconnectScheduled, "reconnectScheduled"},
                    EnumName<E>{E::heartbeatTimedOut, "heartbeatTimedOut"},
                    EnumName<E>{E::pairingCompleted, "pairingCompleted"},
                    EnumName<E>{E::controlRouted, "controlRouted"},
                    EnumName<E>{E::controlBlocked, "controlBlocked"},
                    EnumName<E>{E::commandSent, "commandSent"},
                    EnumName<E>{E::commandReceived, "commandReceived"},
                    EnumName<E>{E::techniqueStarted, "techniqueStarted"},
                    EnumName<E>{E::techniqueCompleted, "techniqueCompleted"},
                    EnumName<E>{E::verificationCompleted, "verificationCompleted"},
                    EnumName<E>{E::resultSent, "resultSent"},
                    EnumName<E>{E::resultReceived, "resultReceived"},
                    EnumName<E>{E::clientStateChanged, "clientStateChanged"},
                    EnumName<E>{E::dictationStarted, "dictationStarted"},
                    EnumName<E>{E::dictationCompleted, "dictationCompleted"},
                    EnumName<E>{E::dictationFailed, "dictationFailed"},
                    EnumName<E>{E::diagnostic, "diagnostic"}};
}

// Where on a command's road an event arose.
enum class ObservabilityStage { controller, transport, host, client, verification, result };
constexpr auto enumNames(ObservabilityStage) {
  using E = ObservabilityStage;
  return std::array{EnumName<E>{E::controller, "controller"},
                    EnumName<E>{E::transport, "transport"},
                    EnumName<E>{E::host, "host"},
                    EnumName<E>{E::client, "client"},
                    EnumName<E>{E::verification, "verification"},
                    EnumName<E>{E::result, "result"}};
}

// How a step ended so far.
enum class ObservabilityOutcome { started, succeeded, failed, blocked, cancelled, unavailable };
constexpr auto enumNames(ObservabilityOutcome) {
  using E = ObservabilityOutcome;
  return std::array{
      EnumName<E>{E::started, "started"},     EnumName<E>{E::succeeded, "succeeded"},
      EnumName<E>{E::failed, "failed"},       EnumName<E>{E::blocked, "blocked"},
      EnumName<E>{E::cancelled, "cancelled"}, EnumName<E>{E::unavailable, "unavailable"}};
}

// The means by which the host acted or observed.
enum class ObservabilityTechnique {
  accessibility,
  keyboard,
  appleScript,
  appKit,
  network,
  localModel,
  persistedState,
  processObservation,
};
constexpr auto enumNames(ObservabilityTechnique) {
  using E = ObservabilityTechnique;
  return std::array{EnumName<E>{E::accessibility, "accessibility"},
                    EnumName<E>{E::keyboard, "keyboard"},
                    EnumName<E>{E::appleScript, "appleScript"},
                    EnumName<E>{E::appKit, "appKit"},
                    EnumName<E>{E::network, "network"},
                    EnumName<E>{E::localModel, "localModel"},
                    EnumName<E>{E::persistedState, "persistedState"},
                    EnumName<E>{E::processObservation, "processObservation"}};
}

// Every case of a vocabulary enumeration, in declaration order.
template <core::NamedEnum E> constexpr auto allCases() {
  constexpr auto names = enumNames(E{});
  std::array<E, names.size()> cases{};
  for (std::size_t i = 0; i < names.size(); ++i)
    cases[i] = names[i].value;
  return cases;
}

// An id that may enter diagnostics: 1 to 96 Unicode scalars, each a letter,
// mark or number or one of ".", "_", ":" and "-". Anything else is stored as
// "invalid", never shortened or cleaned, so that a log line or journal entry
// cannot carry free text (paths, names, message contents) by accident.
class ObservabilityIdentifier {
public:
  static constexpr std::size_t maximumScalars = 96;
  static constexpr std::string_view invalid = "invalid";

  // Only for decoding, which replaces it; an identifier made from nothing
  // is "invalid".
  ObservabilityIdentifier() : rawValue_(invalid) {}
  explicit ObservabilityIdentifier(std::string_view rawValue) : rawValue_(sanitized(rawValue)) {}

  static std::string sanitized(std::string_view text);

  const std::string &rawValue() const { return rawValue_; }
  bool isInvalid() const { return rawValue_ == invalid; }

  friend bool operator==(const ObservabilityIdentifier &,
                         const ObservabilityIdentifier &) = default;

private:
  std::string rawValue_;
};
VESK_JSON_CODABLE(ObservabilityIdentifier);

// Why a step failed, in the sentence a person reads of it ("The screensaver
// refused to lock the screen: ..."), kept beside the step's failure code:
// the one text of an event that is not an identifier. It is made by the
// host from its own words (and another program's refusal, quoted), never
// from what a controller or a document holds. One line, at most
// maximumBytes, cut on a character and ended by "…", however it was
// written or read back.
class ObservabilityFailureCause {
public:
  static constexpr std::size_t maximumBytes = 400;

  // Only for decoding, which replaces it.
  ObservabilityFailureCause() = default;
  explicit ObservabilityFailureCause(std::string_view sentence);

  const std::string &text() const { return text_; }

  friend bool operator==(const ObservabilityFailureCause &, const ObservabilityFailureCause &) = default;

private:
  std::string text_;
};
VESK_JSON_CODABLE(ObservabilityFailureCause);

// The counters of one Accessibility element search.
struct ObservabilityAccessibilityMetrics {
  ObservabilityIdentifier selectorID;
  ObservabilityIdentifier searchOutcome;
  std::int64_t visitedCount = 0;
  std::int64_t attributeReadCount = 0;
  std::int64_t attributeFailureCount = 0;
  std::int64_t attempts = 0;
  bool budgetExhausted = false;

  ObservabilityAccessibilityMetrics() = default;
  // Sanitises the two ids and counts a negative count as 0. Decoding takes
  // the counts as they were written.
  ObservabilityAccessibilityMetrics(std::string_view selectorID, std::string_view searchOutcome,
                                    std::int64_t visitedCount, std::int64_t attributeReadCount,
                                    std::int64_t attributeFailureCount, std::int64_t attempts,
                                    bool budgetExhausted);

  friend bool operator==(const ObservabilityAccessibilityMetrics &,
                         const ObservabilityAccessibilityMetrics &) = default;
};
VESK_JSON_CODABLE(ObservabilityAccessibilityMetrics);

} // namespace vesk::observability

template <> struct std::hash<vesk::observability::ObservabilityIdentifier> {
  std::size_t operator()(const vesk::observability::ObservabilityIdentifier &id) const noexcept {
    return std::hash<std::string>()(id.rawValue());
  }
};
