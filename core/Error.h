#pragma once

// The error model: a failure kind from a closed enumeration plus an optional
// detail. Each kind has one fixed English sentence (subject first, no
// trailing period), found by argument-dependent lookup of
// `std::string_view describe(Kind)` beside the enumeration. The message
// appends the detail after ": ". Callers branch on `kind`, never on text.

#include <string>
#include <string_view>
#include <utility>

#include "core/Expected.h"

namespace vesk::core {

template <class Kind>
struct Error {
  Kind kind{};
  std::string detail;

  Error() = default;
  Error(Kind k, std::string d = {}) : kind(k), detail(std::move(d)) {}

  std::string message() const {
    std::string text(describe(kind));
    if (!detail.empty()) {
      text += ": ";
      text += detail;
    }
    return text;
  }

  friend bool operator==(const Error &, const Error &) = default;
};

template <class Kind>
Unexpected<Error<Kind>> fail(Kind kind, std::string detail = {}) {
  return Unexpected<Error<Kind>>(Error<Kind>(kind, std::move(detail)));
}

// What a person reads when a service of the computer cannot act now, said
// one way wherever it is said: "<service> is not available: <reason>", with
// "are" after a plural subject ("Media keys are not available: no session
// bus"), the reason in the host's own words, starting in lower case
// ("the sound server went away"). Without a reason the sentence ends after
// "available".
std::string notAvailableSentence(std::string_view service, std::string_view reason);

// The text of errno `code`, as strerror gives it.
std::string systemErrorText(int code);

} // namespace vesk::core
