#pragma once

// The values shared by every automation primitive: the kind of a failure, the
// error that carries it, and where synthesized input goes.
//
// An AutomationError is a core::Error of AutomationFailure: `message()` is
// the kind's sentence followed by the detail, for logs; `description()`, the
// text for people, is the detail alone, one fixed sentence per place that
// raises it. A system call's own failure that a primitive passes on (a
// missing file, a refused connection, a failed read) is an AutomationError
// too, with the errno in `errorNumber` and the system's text as the detail,
// so every primitive returns one error type.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/EnumNames.h"
#include "core/Error.h"
#include "core/Expected.h"
#include "core/JsonFwd.h"

namespace vesk::automation {

enum class AutomationFailure {
  permissionDenied,
  targetUnavailable,
  invalidRequest,
  unsupported,
  creationFailed,
  launchFailed,
  timeout,
  cancelled,
  outputLimitExceeded,
  protocolViolation,
  verificationFailed,
  ioFailure,
};

constexpr auto enumNames(AutomationFailure) {
  using core::EnumName;
  using F = AutomationFailure;
  return std::array{
      EnumName<F>{F::permissionDenied, "permissionDenied"},
      EnumName<F>{F::targetUnavailable, "targetUnavailable"},
      EnumName<F>{F::invalidRequest, "invalidRequest"},
      EnumName<F>{F::unsupported, "unsupported"},
      EnumName<F>{F::creationFailed, "creationFailed"},
      EnumName<F>{F::launchFailed, "launchFailed"},
      EnumName<F>{F::timeout, "timeout"},
      EnumName<F>{F::cancelled, "cancelled"},
      EnumName<F>{F::outputLimitExceeded, "outputLimitExceeded"},
      EnumName<F>{F::protocolViolation, "protocolViolation"},
      EnumName<F>{F::verificationFailed, "verificationFailed"},
      EnumName<F>{F::ioFailure, "ioFailure"},
  };
}

std::string_view describe(AutomationFailure failure);

struct AutomationError : core::Error<AutomationFailure> {
  AutomationError() : core::Error<AutomationFailure>(AutomationFailure::ioFailure) {}
  // `detail` is one English sentence, subject first, no trailing period.
  AutomationError(AutomationFailure failure, std::string detail, int number = 0)
      : core::Error<AutomationFailure>(failure, std::move(detail)), errorNumber(number) {}

  // The errno of a system call whose failure is passed on unchanged; 0 when
  // the primitive itself detected the failure.
  int errorNumber = 0;

  // The text for people: the detail alone, with no kind prefixed.
  const std::string &description() const { return detail; }

  friend bool operator==(const AutomationError &, const AutomationError &) = default;
};

template <class T>
using AutomationResult = core::Expected<T, AutomationError>;

inline core::Unexpected<AutomationError> automationFailure(AutomationFailure failure,
                                                           std::string detail) {
  return core::Unexpected(AutomationError(failure, std::move(detail)));
}

// A system call's failure, passed on: the kind says what callers may branch
// on (a missing or refusing target, a missing permission, a cancellation, a
// timeout, anything else an I/O failure), the detail is `subject` (a path,
// when one helps) followed by ": " and the system's text.
AutomationError systemFailure(int errorNumber, std::string_view subject = {});

// Where synthesized input goes: one process only, or the system's event
// stream, where the frontmost application receives it. It has no JSON form.
struct AutomationTarget {
  struct Process {
    std::int32_t processIdentifier = 0;
    friend bool operator==(const Process &, const Process &) = default;
  };
  struct Global {
    friend bool operator==(const Global &, const Global &) = default;
  };

  std::variant<Process, Global> value = Global{};

  static AutomationTarget process(std::int32_t processIdentifier) {
    return AutomationTarget{Process{processIdentifier}};
  }
  static AutomationTarget global() { return AutomationTarget{Global{}}; }

  // The process identifier of a `process` target; none for `global`.
  std::optional<std::int32_t> processIdentifier() const {
    if (const auto *target = std::get_if<Process>(&value))
      return target->processIdentifier;
    return std::nullopt;
  }
  bool isGlobal() const { return std::holds_alternative<Global>(value); }

  friend bool operator==(const AutomationTarget &, const AutomationTarget &) = default;
};

} // namespace vesk::automation
